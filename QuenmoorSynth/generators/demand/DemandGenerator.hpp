#pragma once

// The demand source interface: an object that hands out Double values one at a time when a Demand
// generator (Demand.hpp) is triggered. `nextValue()` gives the next value or nothing once the source has
// ended, `reset()` starts it over, `isExhausted()` tells whether it has ended. Sources are shared through
// std::shared_ptr: one source may sit in a Demand generator and in several combining sources at once, and a
// pull or a reset through any holder moves it for all.
//
// Inside a Demand generator a source runs on the thread that renders its synthesizer: `nextValue()`,
// `reset()` and `isExhausted()` allocate nothing, take no lock and never throw. A source must not be pulled
// by two threads at once.

#include <cstdint>
#include <optional>
#include <vector>

namespace QuenmoorSynth {

/// Most values `DemandGenerator::samples` gathers in one call: the list is allocated as it grows, so the
/// count is bounded before anything is allocated.
inline constexpr int64_t demandMaxSampleCount = int64_t{1} << 24;

class DemandGenerator {
public:
    virtual ~DemandGenerator() = default;

    /// The next value, or nothing once the source has ended.
    virtual std::optional<double> nextValue() = 0;
    /// Starts the source over.
    virtual void reset() = 0;
    /// Whether the source will yield nothing more.
    virtual bool isExhausted() const = 0;

    /// Up to `count` values: `nextValue()` called until it yields nothing or `count` values are gathered.
    /// Owner thread only (it allocates). A count below 0 or above demandMaxSampleCount throws PatternError.
    std::vector<double> samples(int64_t count);
};

} // namespace QuenmoorSynth
