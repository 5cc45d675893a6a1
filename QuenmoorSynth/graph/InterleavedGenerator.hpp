#pragma once

// Generators of one class computed together. A recursive kernel (a filter section: each output waits for the
// previous ones) is bound by the latency of its recursion, not by its arithmetic; several generators of the
// class run in one loop, sample by sample side by side, do the work of one in about the time of one. A class
// that can do this derives from InterleavedGenerator as well as GeneratorBase; a long sum of such generators
// (`a + b + c + ...`, see BinaryOpGenerator) asks it to compute consecutive terms of the sum together.
//
// The results are those of computing each generator on its own, bit for bit, and the inputs are read in the
// same order: each member's inputs, member by member, before any member's kernel runs (a kernel has no effect
// that another member's inputs could see).
//
// The engine also computes the sources of consecutive synthesizers together (one voice per synthesizer, each
// adding its source into buses of its own; see Group.cpp). A member computed ahead of the synthesizers before
// it must not read what they write in the same segment, so each generator says what its computation reads
// besides its own state (`_computationReads`): the engine groups only sources whose answer it can check.

#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace QuenmoorSynth {

/// What one computation of a generator reads that another synthesizer's evaluation could change within the
/// segment. Tables and other data that only the owner thread writes do not count; audio buses do.
struct ComputationReads {
    enum class Kind : uint8_t {
        /// Its own state and plain numbers only.
        ownStateOnly,
        /// Besides its own state, the audio buses lowerBus ..< upperBus, fixed at construction.
        audioBuses,
        /// Anything: inputs read through closures or other generators it cannot vouch for.
        unknown,
    };

    Kind kind = Kind::unknown;
    int64_t lowerBus = 0;
    int64_t upperBus = 0;

    static ComputationReads ownState() noexcept { return {Kind::ownStateOnly, 0, 0}; }
    static ComputationReads buses(int64_t lower, int64_t upper) noexcept {
        return lower < upper ? ComputationReads{Kind::audioBuses, lower, upper} : ownState();
    }
    static ComputationReads anything() noexcept { return {}; }

    /// Whether anything it reads lies in the audio buses lower ..< upper (always, when unknown).
    bool touches(int64_t lower, int64_t upper) const noexcept {
        if (kind == Kind::unknown) return true;
        return kind == Kind::audioBuses && lowerBus < upper && lower < upperBus;
    }
};

class InterleavedGenerator {
public:
    /// Most generators computed in one pass. Eight: a filter section's recursion (a multiply and two
    /// subtractions per sample) takes long enough that four sections to an AVX2 register, two registers in
    /// one loop, are needed to cover it.
    static constexpr int64_t maxMembers = 8;

    /// What a computation of this generator reads besides its own state; decided from inputs fixed at
    /// construction, so the answer never changes. Conservative: unknown whenever it cannot tell.
    virtual ComputationReads _computationReads() const noexcept = 0;

    /// Computes this segment's block of those of `members` (this generator's class, in the order their
    /// consumer would pull them) that can be computed together and have not been computed in this segment,
    /// and leaves each in its result cache. Members it does not compute (inputs that must be read per pull,
    /// a modulated parameter) are left untouched for their consumer's pull. count >= 1.
    virtual void _computeInterleaved(const SynthGraph& graph, int64_t count, GeneratorBase* const* members,
                                     int64_t memberCount) = 0;

protected:
    ~InterleavedGenerator() = default;
};

/// What reading `input` reads besides the reader's own state: nothing for a plain number, what its generator
/// says for a generator that can say, anything for the rest (closures, providers, other generators).
ComputationReads inputReads(const ValidGeneratorInput& input) noexcept;

/// What reading both reads: anything when either may read anything, else the buses both read (the range
/// that covers them).
ComputationReads combinedReads(ComputationReads a, ComputationReads b) noexcept;

/// What reading all of `inputs` reads: combinedReads over each one's inputReads.
ComputationReads inputsReads(std::span<const ValidGeneratorInput* const> inputs) noexcept;

/// An input that can be computed at any moment of the segment: a generator of a class that computes side by
/// side and reads only its own state, with its side-by-side form; both null for any other input. Resolved
/// once, when the reader is made.
struct FreelyComputed {
    GeneratorBase* generator = nullptr;
    InterleavedGenerator* computer = nullptr;
};
FreelyComputed freelyComputed(const ValidGeneratorInput& input) noexcept;

/// Computes side by side those of `inputs` that have not been computed in this segment, so that the
/// consumer's pulls find their blocks: each class's members, in order, up to maxMembers per call. Null
/// entries are left to their pulls. A caller gathers the same input of several generators computed together
/// (their frequencies, their amplitudes) and hands them over here first.
void computeTogether(const SynthGraph& graph, int64_t count, const FreelyComputed* inputs,
                     int64_t inputCount);

/// The side-by-side form of a class whose own kernel is one cheap pass over its inputs (the math families):
/// what costs is the inputs, so those are computed side by side, slot by slot over the members (`inputs[i]`
/// holds member i's `inputCount` inputs, null entries where a slot is not freely computed), and then each
/// member not yet computed in this segment is pulled on its own. Every block is the one its own pull would
/// give.
void computeAfterInputs(const SynthGraph& graph, int64_t count, GeneratorBase* const* members,
                        const FreelyComputed* const* inputs, int64_t memberCount, int64_t inputCount);

/// The side-by-side form computeAfterInputs gives, for a class `Member` (the most derived class, which
/// derives from this one after the base that holds its inputs) with `inputCount` inputs: what they read and
/// their free forms are decided when the member is made; members that read more than their own state are left
/// to their pulls.
template <class Member, size_t inputCount>
class InputsComputedTogether : public InterleavedGenerator {
public:
    explicit InputsComputedTogether(const std::array<const ValidGeneratorInput*, inputCount>& inputs) noexcept
        : _freeInputs(freeForms(inputs))
        , _reads(inputsReads(inputs)) {}

    /// The inputs where they can be computed at any moment of the segment, in slot order.
    const std::array<FreelyComputed, inputCount> _freeInputs;

    void _computeInterleaved(const SynthGraph& graph, int64_t count, GeneratorBase* const* members,
                             int64_t memberCount) override {
        GeneratorBase* chosen[maxMembers];
        const FreelyComputed* inputs[maxMembers];
        int64_t n = 0;
        for (int64_t m = 0; m < memberCount && n < maxMembers; ++m) {
            Member* member = static_cast<Member*>(members[m]);
            const InputsComputedTogether& form = *member;
            if (form._reads.kind != ComputationReads::Kind::ownStateOnly) continue;
            chosen[n] = member;
            inputs[n++] = form._freeInputs.data();
        }
        computeAfterInputs(graph, count, chosen, inputs, n, static_cast<int64_t>(inputCount));
    }

    ComputationReads _computationReads() const noexcept override { return _reads; }

private:
    /// What its inputs read.
    const ComputationReads _reads;

    static std::array<FreelyComputed, inputCount>
    freeForms(const std::array<const ValidGeneratorInput*, inputCount>& inputs) noexcept {
        std::array<FreelyComputed, inputCount> free;
        for (size_t s = 0; s < inputCount; ++s)
            free[s] = freelyComputed(*inputs[s]);
        return free;
    }
};

/// Whether `member` is among the first `count` already chosen: a consumer can hand the same generator over
/// twice (a sum reading one voice in two places), and a side-by-side form computes each member once.
template <class Member>
bool isAmong(Member* const* chosen, int64_t count, const GeneratorBase* member) noexcept {
    for (int64_t i = 0; i < count; ++i)
        if (chosen[i] == member) return true;
    return false;
}

/// A plain number (not a closure, a provider or a generator): what side-by-side forms read once per block.
inline bool isPlainNumber(const ValidGeneratorInput& input) noexcept {
    return input.kind() == ValidGeneratorInput::Kind::number ||
           input.kind() == ValidGeneratorInput::Kind::integer;
}

} // namespace QuenmoorSynth
