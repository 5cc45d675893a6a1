#pragma once

// The time routines wait on. Deadlines, pause accounting and the context's `now` read a time source, and
// every sleep of a routine thread goes through it. The library's own source is the monotonic clock
// (steadyRoutineTime()); a test hands a routine a virtual one instead and checks scheduling and drift
// exactly.

#include <condition_variable>
#include <memory>
#include <mutex>

namespace QuenmoorSynth {

class RoutineTimeSource {
public:
    virtual ~RoutineTimeSource();
    /// Seconds on a monotonic timeline with an arbitrary origin.
    virtual double now() = 0;
    /// Sleeps the calling thread for `seconds` (finite, >= 0, at most a slice of 10 ms in the library's use).
    virtual void sleep(double seconds) = 0;
    /// Waits on `condition` with `lock` held for at most `seconds`; a notification may end it earlier.
    virtual void waitOn(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                        double seconds) = 0;
};

/// The process-wide monotonic source (CLOCK_MONOTONIC through std::chrono::steady_clock).
std::shared_ptr<RoutineTimeSource> steadyRoutineTime();

} // namespace QuenmoorSynth
