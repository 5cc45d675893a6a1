#include "QuenmoorSynth/platform/RtWorkerPool.hpp"

#include "QuenmoorSynth/platform/AudioThread.hpp"
#include "QuenmoorSynth/platform/Defaults.hpp"
#include "QuenmoorSynth/platform/Futex.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"

#include <algorithm>
#include <climits>

#include <pthread.h>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

// How a loop is handed over without locks:
// - The caller claims the pool (busy_), writes the loop's fields, opens the job (jobOpen_) and bumps
//   generation_, waking sleeping workers.
// - Everybody, the caller included, takes indices from nextIndex_ and adds what it finished to
//   finishedIndices_; whoever finishes the last index raises allFinished_.
// - A worker enters a job by counting itself in workersInside_ and only then checking that the job is open;
//   the caller, once all indices are finished, closes the job and waits until workersInside_ is 0. Both
//   sides use sequentially consistent operations, so a worker either sees the job closed or is seen inside
//   it: no worker reads the loop's fields (which point into the caller's frame) after the call returned,
//   and the next caller writes them only when nobody is inside.

namespace QuenmoorSynth {

namespace {
constexpr int workerSpinsBeforeSleep = 512;
constexpr int callerSpinsBeforeSleep = 4096;
constexpr int spinsBeforeYield = 64;

inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}
} // namespace

RtWorkerPool::RtWorkerPool(int64_t workerCount) {
    QM_PRECONDITION(workerCount >= 0, "a worker pool cannot have a negative number of workers");
    workers_.reserve(static_cast<std::size_t>(workerCount));
    for (int64_t index = 0; index < workerCount; ++index)
        workers_.emplace_back([this] { workerLoop(); });
}

RtWorkerPool::~RtWorkerPool() {
    QM_PRECONDITION(!busy_.load(), "a worker pool was destroyed while a parallel-for was running");
    stopping_.store(true);
    generation_.fetch_add(1);
    detail::futexWake(generation_, INT_MAX);
    for (auto& worker : workers_)
        worker.join();
}

RtWorkerPool& RtWorkerPool::shared() {
    static RtWorkerPool pool(
        std::max<int64_t>(1, static_cast<int64_t>(std::thread::hardware_concurrency()) - 1));
    return pool;
}

void RtWorkerPool::runIndices() noexcept {
    const int64_t count = count_;
    const FunctionRef<void(int64_t)>& body = *body_;
    int64_t finished = 0;
    for (;;) {
        const int64_t index = nextIndex_.fetch_add(1, std::memory_order_relaxed);
        if (index >= count) break;
        body(index);
        ++finished;
    }
    if (finished == 0) return;
    if (finishedIndices_.fetch_add(finished, std::memory_order_acq_rel) + finished == count) {
        allFinished_.store(1);
        if (callerSleeping_.load()) detail::futexWake(allFinished_, 1);
    }
}

void RtWorkerPool::parallelFor(int64_t count, FunctionRef<void(int64_t)> body) noexcept {
    if (count <= 0) return;
    if (count == 1 || workers_.empty() || busy_.exchange(true, std::memory_order_acquire)) {
        for (int64_t index = 0; index < count; ++index)
            body(index);
        return;
    }

    body_ = &body;
    count_ = count;
    nextIndex_.store(0, std::memory_order_relaxed);
    finishedIndices_.store(0, std::memory_order_relaxed);
    allFinished_.store(0, std::memory_order_relaxed);
    jobOpen_.store(true);
    generation_.fetch_add(1);
    if (sleepingWorkers_.load() > 0) detail::futexWake(generation_, INT_MAX);

    runIndices();

    for (int spin = 0; allFinished_.load() == 0 && spin < callerSpinsBeforeSleep; ++spin)
        cpuRelax();
    if (allFinished_.load() == 0) {
        callerSleeping_.store(true);
        while (allFinished_.load() == 0)
            detail::futexWait(allFinished_, 0, nullptr);
        callerSleeping_.store(false);
    }

    jobOpen_.store(false);
    for (int spin = 0; workersInside_.load() != 0; ++spin) {
        if (spin < spinsBeforeYield)
            cpuRelax();
        else
            std::this_thread::yield();
    }
    busy_.store(false, std::memory_order_release);
}

void RtWorkerPool::workerLoop() noexcept {
    pthread_setname_np(pthread_self(), "qm.rtworker");
    (void)quenmoor_enable_flush_to_zero();
    uint32_t seen = 0; // the generation when the pool was made: a loop started before this thread ran counts
    for (;;) {
        int spin = 0;
        uint32_t current;
        while ((current = generation_.load()) == seen) {
            if (spin++ < workerSpinsBeforeSleep) {
                cpuRelax();
                continue;
            }
            sleepingWorkers_.fetch_add(1);
            detail::futexWait(generation_, seen, nullptr);
            sleepingWorkers_.fetch_sub(1);
        }
        if (stopping_.load()) return;
        seen = current;

        workersInside_.fetch_add(1);
        if (jobOpen_.load()) {
            AudioThreadScope audioThread;
            runIndices();
        }
        workersInside_.fetch_sub(1);
    }
}

} // namespace QuenmoorSynth
