#pragma once

// Generators that add into a running sum. A long sum of cheap generators (`a + b + c + ...` of a thousand
// oscillators) spends more time writing each term's result block and reading it back than computing it: a
// thousand blocks do not fit in the caches, where one running sum does. A class that can add its samples
// straight into a sum derives from AccumulatingGenerator as well as GeneratorBase; a sum whose terms nobody
// else holds (see BinaryOpGenerator) then asks consecutive terms of its chain to add themselves, several at a
// time, into its own block instead of computing blocks of their own.
//
// This is an optional form of the generator contract; every generator still computes through its result
// block when pulled. The sum is the one the chain would compute, bit for bit: the terms' samples are exactly
// those of their blocks, added one term after the other in the chain's order, and each term reads its inputs
// as its own computation would, term by term.

#include "QuenmoorSynth/graph/Generator.hpp"

#include <cstdint>

namespace QuenmoorSynth {

class AccumulatingGenerator {
public:
    /// Most terms added in one pass: as many as InterleavedGenerator computes together.
    static constexpr int64_t maxMembers = 8;

    /// Whether this generator can add into a sum: decided once, from inputs fixed at construction (a
    /// generator input read per sample usually rules it out).
    virtual bool _accumulates() const noexcept = 0;

    /// Adds this segment's samples of `members` (generators of this class that accumulate, in the chain's
    /// order) to `sum`: sum[k] = sum[k] + x[k] for each member in turn, x[k] the sample its own block would
    /// hold. Members keep no block; the caller marks them computed for the segment. 1 <= count, and sum holds
    /// count samples.
    virtual void _accumulateInto(const SynthGraph& graph, int64_t count, GeneratorBase* const* members,
                                 int64_t memberCount, double* sum) = 0;

protected:
    ~AccumulatingGenerator() = default;
};

} // namespace QuenmoorSynth
