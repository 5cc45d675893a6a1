#pragma once

// A main executor pumped by hand, for tests and headless hosts. Posted work waits in a queue until a thread
// pumps it; the thread that pumps is the main thread (before the first pump, the thread that made the
// executor is).

#include "QuenmoorSynth/platform/MainExecutor.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace QuenmoorSynth {

class ManualMainExecutor final : public MainExecutor {
public:
    ManualMainExecutor();
    /// Work still queued is destroyed unrun; a runSync caller waiting for it gets a MainExecutorError.
    ~ManualMainExecutor() override;

    void post(std::function<void()> work) override;
    bool isMainThread() const noexcept override;

    /// Makes the calling thread the main thread and runs, in posting order, the work that was queued when the
    /// call began; work posted meanwhile waits for the next pump, so work that re-posts itself cannot trap
    /// the caller. Returns how many items ran. An exception thrown by an item propagates after the item left
    /// the queue.
    int64_t runPending();

    /// Makes the calling thread the main thread and runs posted work as it arrives, until `done()` is true
    /// (checked before each item and after each wake-up) or `timeout` passed. Returns `done()`. Lets a test's
    /// main thread serve workers that hop to it synchronously while it waits for them.
    bool runUntil(FunctionRef<bool()> done, std::chrono::milliseconds timeout) override;

    /// Number of items waiting.
    int64_t pendingCount() const;

private:
    std::function<void()> takeFront();

    mutable std::mutex lock_;
    std::condition_variable workArrived_;
    std::deque<std::function<void()>> queue_;
    std::atomic<std::thread::id> mainThread_;
};

} // namespace QuenmoorSynth
