#pragma once

// The allocation trap. Every test binary replaces global operator new and delete with counting versions;
// calls made while onAudioThread() is true are counted, so a render test can assert that the audio thread
// (and the parallel-group workers, which carry the same mark) neither allocates nor frees.

#include <cstddef>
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
    /// The bytes this thread holds through operator new: what it allocated less what it freed, each block
    /// as large as the allocator made it. A difference of two readings is what the code in between kept.
    static int64_t bytesHeldByThisThread() noexcept;
    /// The bytes the C library's allocator has handed out and not taken back, for the whole process: every
    /// arena and every mapped block, so what libraries allocate with malloc themselves (FFTW's plans and
    /// buffers) counts beside operator new. Meaningful while no other thread allocates.
    static int64_t bytesHeldByTheProcess() noexcept;
};

/// Resets the counters on construction; `counts()` reads what happened since.
class AllocationTrapScope {
public:
    AllocationTrapScope() noexcept { AllocationTrap::reset(); }
    AllocationCounts counts() const noexcept { return AllocationTrap::counts(); }
};

/// While it lives, a single allocation larger than `bytes` fails with std::bad_alloc on any thread, so that a
/// test meets an oversized allocation as an error instead of the machine committing the memory. Not nested.
class AllocationCeilingScope {
public:
    explicit AllocationCeilingScope(std::size_t bytes) noexcept;
    ~AllocationCeilingScope();
    AllocationCeilingScope(const AllocationCeilingScope&) = delete;
    AllocationCeilingScope& operator=(const AllocationCeilingScope&) = delete;

    /// The largest single allocation asked for while the scope lived, refused ones included.
    std::size_t largestRequest() const noexcept;
};

} // namespace QuenmoorTest
