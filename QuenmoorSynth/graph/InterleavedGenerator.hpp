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

#include "QuenmoorSynth/graph/Generator.hpp"

#include <cstdint>

namespace QuenmoorSynth {

class InterleavedGenerator {
public:
    /// Most generators computed in one pass. Eight: a filter section's recursion (a multiply and two
    /// subtractions per sample) takes long enough that four sections to an AVX2 register, two registers in
    /// one loop, are needed to cover it.
    static constexpr int64_t maxMembers = 8;

    /// Computes this segment's block of those of `members` (this generator's class, in the order their
    /// consumer would pull them) that can be computed together and have not been computed in this segment,
    /// and leaves each in its result cache. Members it does not compute (inputs that must be read per pull,
    /// a modulated parameter) are left untouched for their consumer's pull. count >= 1.
    virtual void _computeInterleaved(const SynthGraph& graph, int64_t count, GeneratorBase* const* members,
                                     int64_t memberCount) = 0;

protected:
    ~InterleavedGenerator() = default;
};

} // namespace QuenmoorSynth
