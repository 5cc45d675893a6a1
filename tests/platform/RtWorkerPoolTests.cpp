/*
 * Checks that a parallel loop runs its body exactly once for each index, shared between the caller
 * and the pool's workers, without allocating. A pool of two workers gives three threads with the
 * caller, and two tests hold three indices at a barrier so that each thread must take one. Where
 * the pool is busy or has no workers, the loop runs on the calling thread instead.
 */
#include "QuenmoorSynth/platform/AudioThread.hpp"
#include "QuenmoorSynth/platform/RtWorkerPool.hpp"
#include "tests/support/AllocationTrap.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cfloat>
#include <thread>
#include <vector>

using namespace QuenmoorSynth;

TEST(RtWorkerPoolConcurrency, EveryIndexExactlyOnceWithoutAllocating) {
    RtWorkerPool pool(3);
    constexpr int64_t count = 1000;
    std::vector<std::atomic<int>> visits(count);
    std::atomic<int> onMarkedThreads{0};
    QuenmoorTest::AllocationTrapScope trap;
    {
        AudioThreadScope audioThread;
        for (int round = 0; round < 20; ++round)
            pool.parallelFor(count, [&](int64_t index) {
                // Relaxed order is enough: each counter stands alone and is read after the loops
                // have returned.
                visits[static_cast<std::size_t>(index)].fetch_add(1, std::memory_order_relaxed);
                if (onAudioThread()) onMarkedThreads.fetch_add(1, std::memory_order_relaxed);
            });
    }
    EXPECT_EQ(trap.counts().allocations, 0);
    EXPECT_EQ(trap.counts().frees, 0);
    for (int64_t index = 0; index < count; ++index)
        ASSERT_EQ(visits[static_cast<std::size_t>(index)].load(), 20) << index;
    // All 20,000 calls ran on marked threads. The trap counts only marked threads, so without this
    // the zero counts above would say nothing about the workers.
    EXPECT_EQ(onMarkedThreads.load(), 20 * count);
}

TEST(RtWorkerPoolConcurrency, WorkersTakePartAndDropTheMarkAfterwards) {
    RtWorkerPool pool(2);
    std::atomic<int> waiting{0};
    std::array<std::atomic<std::thread::id>, 3> ranOn{};
    // Three indices that wait for each other can only finish when three threads run them at once.
    pool.parallelFor(3, [&](int64_t index) {
        ranOn[static_cast<std::size_t>(index)] = std::this_thread::get_id();
        waiting.fetch_add(1);
        // With a thread missing, this wait never ends, so the failure shows as a hang and not as a
        // failed check.
        while (waiting.load() < 3)
            std::this_thread::yield();
    });
    EXPECT_NE(ranOn[0].load(), ranOn[1].load());
    EXPECT_NE(ranOn[1].load(), ranOn[2].load());
    EXPECT_NE(ranOn[0].load(), ranOn[2].load());
    EXPECT_FALSE(onAudioThread());
}

TEST(RtWorkerPoolConcurrency, WorkersFlushDenormalsToZero) {
    RtWorkerPool pool(2);
    std::atomic<int> waiting{0};
    // Plain arrays suffice: each index writes its own slot, and the slots are read only after the
    // loop returns.
    std::array<double, 3> products{};
    std::array<bool, 3> onCaller{};
    const auto caller = std::this_thread::get_id();
    pool.parallelFor(3, [&](int64_t index) {
        waiting.fetch_add(1);
        while (waiting.load() < 3)
            std::this_thread::yield();
        volatile double small = DBL_MIN;
        volatile double half = 0.5;
        products[static_cast<std::size_t>(index)] = small * half;
        onCaller[static_cast<std::size_t>(index)] = std::this_thread::get_id() == caller;
    });
    for (std::size_t index = 0; index < 3; ++index) {
        // The caller's product is skipped, because its floating-point mode is its own and the
        // check concerns the workers.
        if (!onCaller[index]) {
            EXPECT_EQ(products[index], 0.0) << index;
        }
    }
}

TEST(RtWorkerPoolConcurrency, BusyPoolAndNestedCallsRunOnTheCaller) {
    RtWorkerPool pool(2);
    std::atomic<int64_t> sum{0};
    // A nested loop finds the pool busy and runs on the thread that asked for it.
    pool.parallelFor(4, [&](int64_t outer) {
        const auto self = std::this_thread::get_id();
        pool.parallelFor(10, [&](int64_t inner) {
            EXPECT_EQ(std::this_thread::get_id(), self);
            // With inner from 0 to 9, outer * 10 + inner gives each number from 0 to 39 once, so a
            // lost or repeated call would change the sum of 39 * 40 / 2 = 780.
            sum.fetch_add(outer * 10 + inner);
        });
    });
    EXPECT_EQ(sum.load(), 780); // 0 + 1 + ... + 39

    // Two callers at once: both complete every index.
    std::vector<std::atomic<int>> visits(2 * 500);
    // The offsets 0 and 500 give each caller its own half of the counters, so an index missed by
    // one cannot be made up by the other. Each counter must end at its caller's 50 rounds.
    auto caller = [&](int64_t offset) {
        for (int round = 0; round < 50; ++round)
            pool.parallelFor(500, [&](int64_t index) { visits[static_cast<std::size_t>(offset + index)]++; });
    };
    std::thread first(caller, 0), second(caller, 500);
    first.join();
    second.join();
    for (auto& visit : visits)
        ASSERT_EQ(visit.load(), 50);
}

TEST(RtWorkerPoolConcurrency, EmptyPoolAndTinyLoopsRunInline) {
    RtWorkerPool empty(0);
    std::vector<int> order;
    // The unguarded push_back relies on the loop staying on this thread, which also gives the
    // ascending order.
    empty.parallelFor(5, [&](int64_t index) { order.push_back(static_cast<int>(index)); });
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    // A count of zero or below never calls the body, so the size stays 5.
    empty.parallelFor(0, [&](int64_t) { order.push_back(-1); });
    empty.parallelFor(-3, [&](int64_t) { order.push_back(-1); });
    EXPECT_EQ(order.size(), 5u);
    EXPECT_GE(RtWorkerPool::shared().workerCount(), 1);
}
