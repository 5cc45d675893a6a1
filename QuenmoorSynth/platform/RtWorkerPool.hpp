#pragma once

// Pre-spawned workers for the audio thread's parallel-for (a parallel group renders its children through
// it). The calling thread takes part in the work and waits for its end; the call neither allocates nor
// locks, and the workers carry the audio-thread mark while they run indices and compute with denormals
// flushed to zero.
//
// Internal: the engine's (parallel groups and the engine's lifecycle).

#include "QuenmoorSynth/platform/FunctionRef.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace QuenmoorSynth {

class RtWorkerPool {
public:
    /// Starts `workerCount` (>= 0) threads; they sleep until work arrives. Call off the audio thread.
    explicit RtWorkerPool(int64_t workerCount);
    /// Stops and joins the workers; no parallel-for may be running.
    ~RtWorkerPool();
    RtWorkerPool(const RtWorkerPool&) = delete;
    RtWorkerPool& operator=(const RtWorkerPool&) = delete;

    /// The process-wide pool, with one worker fewer than the machine has cores (at least one). Made on first
    /// use: touch it off the audio thread (when an engine starts) before the audio thread calls it.
    static RtWorkerPool& shared();

    int64_t workerCount() const noexcept { return static_cast<int64_t>(workers_.size()); }

    /// Calls `body(index)` once for every index in 0 ..< count, spread over the calling thread and the
    /// workers, and returns when all calls have returned. The body must not throw. When the pool is busy
    /// with another caller's loop (another engine, or a nested call from a body), the calling thread runs
    /// every index itself rather than wait for the pool.
    void parallelFor(int64_t count, FunctionRef<void(int64_t)> body) noexcept;

private:
    void workerLoop() noexcept;
    void runIndices() noexcept;

    std::vector<std::thread> workers_;

    // The loop being run; written by the caller only while no worker is inside it (see parallelFor).
    FunctionRef<void(int64_t)>* body_ = nullptr;
    int64_t count_ = 0;

    alignas(64) std::atomic<bool> busy_{false};
    alignas(64) std::atomic<uint32_t> generation_{0}; // futex word the workers sleep on
    std::atomic<uint32_t> sleepingWorkers_{0};
    std::atomic<bool> jobOpen_{false};
    std::atomic<bool> stopping_{false};
    alignas(64) std::atomic<int64_t> nextIndex_{0};
    alignas(64) std::atomic<int64_t> finishedIndices_{0};
    std::atomic<uint32_t> allFinished_{0}; // futex word the caller sleeps on
    std::atomic<bool> callerSleeping_{false};
    alignas(64) std::atomic<int64_t> workersInside_{0};
};

} // namespace QuenmoorSynth
