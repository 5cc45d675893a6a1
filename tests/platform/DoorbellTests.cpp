/*
 * Checks that a Doorbell counts rings until a consumer collects them. ring adds to the count,
 * while take, wait and waitFor return what has gathered and leave zero behind. A ring made before
 * the wait is therefore still seen, and several rings can end a single wait. Ringing happens
 * inside an AudioThreadScope where allocation matters.
 */
#include "QuenmoorSynth/platform/AudioThread.hpp"
#include "QuenmoorSynth/platform/Doorbell.hpp"
#include "tests/support/AllocationTrap.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace QuenmoorSynth;
using namespace std::chrono_literals;

TEST(Doorbell, RingBeforeTheWaitIsNotLost) {
    Doorbell bell;
    EXPECT_EQ(bell.take(), 0u);
    EXPECT_EQ(bell.waitFor(1ms), 0u);
    bell.ring();
    EXPECT_EQ(bell.wait(), 1u);
    EXPECT_EQ(bell.take(), 0u);
}

TEST(Doorbell, ManyRingsCoalesceIntoOneWake) {
    Doorbell bell;
    for (int ring = 0; ring < 10; ++ring)
        bell.ring();
    EXPECT_EQ(bell.waitFor(1s), 10u);
    EXPECT_EQ(bell.waitFor(1ms), 0u);
}

TEST(Doorbell, RingingNeitherAllocatesNorFrees) {
    Doorbell bell;
    QuenmoorTest::AllocationTrapScope trap;
    {
        AudioThreadScope audioThread;
        for (int ring = 0; ring < 100; ++ring)
            bell.ring();
    }
    EXPECT_EQ(trap.counts().allocations, 0);
    EXPECT_EQ(trap.counts().frees, 0);
    EXPECT_EQ(bell.take(), 100u);
}

TEST(DoorbellConcurrency, SleepingConsumerWakesForEveryBurstAndMissesNothing) {
    Doorbell bell;
    constexpr uint32_t rings = 20000;
    std::atomic<uint32_t> pushed{0};
    std::thread producer([&] {
        AudioThreadScope audioThread;
        for (uint32_t ring = 0; ring < rings; ++ring) {
            // The push is counted before the ring, so the consumer can never have taken more rings
            // than `pushed` shows.
            pushed.fetch_add(1, std::memory_order_release);
            bell.ring();
            if (ring % 1000 == 0) std::this_thread::sleep_for(100us); // let the consumer fall asleep
        }
    });
    uint32_t taken = 0, wakes = 0;
    while (taken < rings) {
        const uint32_t count = bell.waitFor(5s);
        // waitFor returns 0 on a timeout, which here means five seconds without a ring although
        // some are still due.
        ASSERT_GT(count, 0u) << "a ring was lost: the consumer slept through it";
        taken += count;
        ++wakes;
        // Every ring the consumer took was preceded by its push.
        EXPECT_LE(taken, pushed.load(std::memory_order_acquire));
    }
    producer.join();
    EXPECT_EQ(taken, rings);
    // A wait that collects several rings counts as one wake, so fewer wakes than rings proves that
    // some were merged.
    EXPECT_LT(wakes, rings); // rings coalesced
    EXPECT_EQ(bell.take(), 0u);
}
