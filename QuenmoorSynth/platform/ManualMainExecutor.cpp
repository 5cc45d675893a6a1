/*
 * Work posted from other threads collects in a mutex-guarded queue until a thread pumps it with
 * runPending or runUntil. Both pumps first record the calling thread as the main thread, the value
 * isMainThread compares against, then take items through takeFront and run them with the lock
 * released, so an item may post again without deadlocking.
 */
#include "QuenmoorSynth/platform/ManualMainExecutor.hpp"

#include <algorithm>

namespace QuenmoorSynth {

ManualMainExecutor::ManualMainExecutor()
    : mainThread_(std::this_thread::get_id()) {}

ManualMainExecutor::~ManualMainExecutor() {
    std::deque<std::function<void()>> abandoned;
    {
        std::lock_guard guard(lock_);
        abandoned.swap(queue_);
    }
    // Destroyed outside the lock: destroying a synchronous hop's work wakes its waiter.
}

void ManualMainExecutor::post(std::function<void()> work) {
    {
        std::lock_guard guard(lock_);
        queue_.push_back(std::move(work));
    }
    workArrived_.notify_all();
}

bool ManualMainExecutor::isMainThread() const noexcept {
    return mainThread_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

std::function<void()> ManualMainExecutor::takeFront() {
    std::lock_guard guard(lock_);
    if (queue_.empty()) return {};
    auto work = std::move(queue_.front());
    queue_.pop_front();
    return work;
}

int64_t ManualMainExecutor::runPending() {
    mainThread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    int64_t due = pendingCount();
    int64_t ran = 0;
    for (; ran < due; ++ran) {
        auto work = takeFront();
        // An item that pumps the queue itself can leave fewer than `due` items, so an empty result
        // ends the loop early.
        if (!work) break;
        work();
    }
    return ran;
}

bool ManualMainExecutor::runUntil(FunctionRef<bool()> done, std::chrono::milliseconds timeout) {
    mainThread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (auto work = takeFront()) {
            work();
        } else {
            std::unique_lock guard(lock_);
            // Woken by new work; `done()` may also turn true without any work (a worker finishing), so the
            // wait is sliced to re-check it.
            const auto slice =
                std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(2));
            // The predicate is tested under the lock before sleeping, so work posted since
            // takeFront found the queue empty is not missed.
            workArrived_.wait_until(guard, slice, [&] { return !queue_.empty(); });
        }
        // Checked after an item or a wait, so a zero timeout can still run one item, and a long
        // item is never cut short.
        if (std::chrono::steady_clock::now() >= deadline) return done();
    }
    return true;
}

int64_t ManualMainExecutor::pendingCount() const {
    std::lock_guard guard(lock_);
    return static_cast<int64_t>(queue_.size());
}

} // namespace QuenmoorSynth
