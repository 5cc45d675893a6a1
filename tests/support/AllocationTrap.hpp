#pragma once

// The allocation trap. Every test binary replaces global operator new and delete with counting versions;
// calls made while onAudioThread() is true are counted, so a render test can assert that the audio thread
// (and the parallel-group workers, which carry the same mark) neither allocates nor frees.

#include <cstdint>

namespace QuenmoorTest {

struct AllocationCounts {
    int64_t allocations = 0;
    int64_t frees = 0;
};

class AllocationTrap {
public:
    /// Zeroes the counters.
    static void reset() noexcept;
    /// Calls of operator new / operator delete made on marked threads since the last reset.
    static AllocationCounts counts() noexcept;
};

/// Resets the counters on construction; `counts()` reads what happened since.
class AllocationTrapScope {
public:
    AllocationTrapScope() noexcept { AllocationTrap::reset(); }
    AllocationCounts counts() const noexcept { return AllocationTrap::counts(); }
};

} // namespace QuenmoorTest
