/*
 * Lets generators of one concrete type be computed in a shared pass when computing them early
 * cannot change what they read. The read functions classify what an input depends on, and
 * freelyComputed lets through only interleaved generators that depend on their own state alone.
 * computeAfterInputs gathers such inputs across several members, has computeTogether group and
 * compute them, then computes the members themselves. The segment serial, compared with the one
 * stored in each generator, tells which work is already done.
 */
#include "QuenmoorSynth/graph/InterleavedGenerator.hpp"

#include "QuenmoorSynth/graph/RenderTiming.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"

#include <algorithm>
#include <typeinfo>

namespace QuenmoorSynth {

ComputationReads inputReads(const ValidGeneratorInput& input) noexcept {
    switch (input.kind()) {
    case ValidGeneratorInput::Kind::number:
    case ValidGeneratorInput::Kind::integer:
        return ComputationReads::ownState();
    case ValidGeneratorInput::Kind::generator:
        if (const auto* interleaved = dynamic_cast<const InterleavedGenerator*>(input.generator()))
            return interleaved->_computationReads();
        return ComputationReads::anything();
    default:
        // A closure or provider runs arbitrary code, so nothing can be ruled out.
        return ComputationReads::anything();
    }
}

ComputationReads combinedReads(ComputationReads a, ComputationReads b) noexcept {
    using Kind = ComputationReads::Kind;
    if (a.kind == Kind::unknown || b.kind == Kind::unknown) return ComputationReads::anything();
    if (a.kind == Kind::ownStateOnly) return b;
    if (b.kind == Kind::ownStateOnly) return a;
    // The result is the range enclosing both: bounds 2 to 4 and 10 to 12 give 2 to 12. It may name
    // buses neither side reads, but it leaves none out.
    return ComputationReads::buses(std::min(a.lowerBus, b.lowerBus), std::max(a.upperBus, b.upperBus));
}

ComputationReads inputsReads(std::span<const ValidGeneratorInput* const> inputs) noexcept {
    // Own state is the neutral start: it adds nothing to a combination, and is the answer for an
    // empty list.
    ComputationReads reads = ComputationReads::ownState();
    for (const ValidGeneratorInput* input : inputs)
        reads = combinedReads(reads, inputReads(*input));
    return reads;
}

FreelyComputed freelyComputed(const ValidGeneratorInput& input) noexcept {
    if (!input.isGenerator()) return {};
    auto* computer = dynamic_cast<InterleavedGenerator*>(input.generator());
    // The empty result has a null generator, which computeTogether skips.
    if (computer == nullptr || computer->_computationReads().kind != ComputationReads::Kind::ownStateOnly)
        return {};
    return {input.generator(), computer};
}

void computeTogether(const SynthGraph& graph, int64_t count, const FreelyComputed* inputs,
                     int64_t inputCount) {
    const uint64_t serial = graph.timing->segmentSerial();
    bool taken[InterleavedGenerator::maxMembers * 4] = {};
    const int64_t n = std::min<int64_t>(inputCount, InterleavedGenerator::maxMembers * 4);
    for (int64_t i = 0; i < n; ++i) {
        GeneratorBase* first = inputs[i].generator;
        if (taken[i] || first == nullptr || first->_segmentSerial == serial) continue;
        const std::type_info& type = typeid(*first);
        GeneratorBase* members[InterleavedGenerator::maxMembers] = {first};
        int64_t memberCount = 1;
        // A full group ends the search; matching inputs left over stay untaken, so a later turn of
        // the outer loop can start another group with them.
        for (int64_t j = i + 1; j < n && memberCount < InterleavedGenerator::maxMembers; ++j) {
            GeneratorBase* other = inputs[j].generator;
            if (taken[j] || other == nullptr || typeid(*other) != type) continue;
            members[memberCount++] = other;
            taken[j] = true;
        }
        // A lone generator gains nothing from a shared pass and is left to compute when it is
        // read.
        if (memberCount > 1) inputs[i].computer->_computeInterleaved(graph, count, members, memberCount);
    }
}

void computeAfterInputs(const SynthGraph& graph, int64_t count, GeneratorBase* const* members,
                        const FreelyComputed* const* inputs, int64_t memberCount, int64_t inputCount) {
    if (count < 1) return;
    const uint64_t serial = graph.timing->segmentSerial();
    const int64_t n = std::min<int64_t>(memberCount, InterleavedGenerator::maxMembers);
    FreelyComputed slot[InterleavedGenerator::maxMembers];
    for (int64_t s = 0; s < inputCount; ++s) {
        bool any = false;
        for (int64_t i = 0; i < n; ++i) {
            // A member already computed this segment gets an empty slot, so no input is computed
            // on its behalf.
            slot[i] = members[i]->_segmentSerial == serial ? FreelyComputed{} : inputs[i][s];
            any = any || slot[i].generator != nullptr;
        }
        if (any) computeTogether(graph, count, slot, n);
    }
    for (int64_t i = 0; i < n; ++i)
        if (members[i]->_segmentSerial != serial) members[i]->calculatedSamples(graph, count);
}

} // namespace QuenmoorSynth
