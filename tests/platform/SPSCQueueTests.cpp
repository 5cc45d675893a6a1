/*
 * Exercises a bounded ring between one producer and one consumer, a variant for shared owners, and
 * the arena that keeps objects alive on purpose. A full ring refuses an element and leaves it with
 * the caller, and an empty one returns no value. The variant for shared owners differs when full:
 * it still reports the refusal, but the object is kept alive and counted as leaked. One test runs
 * the two ends on separate threads.
 */
#include "QuenmoorSynth/platform/LeakArena.hpp"
#include "QuenmoorSynth/platform/SPSCQueue.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

using namespace QuenmoorSynth;

TEST(SPSCQueue, CapacityOneTakesOneElementUntilDequeued) {
    SPSCQueue<int> queue(1);
    EXPECT_TRUE(queue.enqueue(7));
    EXPECT_FALSE(queue.enqueue(8));
    EXPECT_EQ(queue.dequeue(), 7);
    EXPECT_TRUE(queue.enqueue(9));
    EXPECT_EQ(queue.dequeue(), 9);
    EXPECT_EQ(queue.dequeue(), std::nullopt);
}

TEST(SPSCQueue, FullRingRefusesAndKeepsItsContents) {
    SPSCQueue<int> queue(4);
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(queue.enqueue(i));
    EXPECT_FALSE(queue.enqueue(99));
    EXPECT_EQ(queue.size(), 4);
    // Taking out 0 frees room for exactly one element, so 4 fits, 5 is refused, and 1 to 4 come
    // out in order.
    EXPECT_EQ(queue.dequeue(), 0);
    EXPECT_TRUE(queue.enqueue(4));
    EXPECT_FALSE(queue.enqueue(5));
    for (int expected = 1; expected <= 4; ++expected)
        EXPECT_EQ(queue.dequeue(), expected);
}

TEST(SPSCQueue, RefusedElementIsNeitherConsumedNorDestroyed) {
    SPSCQueue<std::unique_ptr<int>> queue(1);
    EXPECT_TRUE(queue.enqueue(std::make_unique<int>(1)));
    auto spare = std::make_unique<int>(2);
    EXPECT_FALSE(queue.enqueue(std::move(spare)));
    // std::move is only a cast, so the pointer is still here as long as enqueue does not move from
    // it when it refuses.
    ASSERT_NE(spare, nullptr);
    EXPECT_EQ(*spare, 2);
}

TEST(SPSCQueue, EmptyDequeueChangesNothing) {
    SPSCQueue<int> queue(2);
    EXPECT_EQ(queue.dequeue(), std::nullopt);
    EXPECT_EQ(queue.size(), 0);
    // Had the empty dequeue moved the read position, the ring would now take the wrong number of
    // elements; it must take two and refuse the third.
    EXPECT_TRUE(queue.enqueue(1));
    EXPECT_TRUE(queue.enqueue(2));
    EXPECT_FALSE(queue.enqueue(3));
}

TEST(SPSCQueue, OrderHoldsAcrossManyWrapArounds) {
    SPSCQueue<int64_t> queue(8);
    int64_t next = 0;
    for (int64_t i = 0; i < 1000; ++i) {
        ASSERT_TRUE(queue.enqueue(i));
        // Draining after every third element keeps at most 3 of the 8 slots in use while the
        // positions wrap 125 times. Element 999 is left for the drain after the loop.
        if (i % 3 == 2) {
            while (auto value = queue.dequeue())
                ASSERT_EQ(*value, next++);
        }
    }
    while (auto value = queue.dequeue())
        ASSERT_EQ(*value, next++);
    EXPECT_EQ(next, 1000);
}

TEST(SPSCQueue, DequeuedSlotNoLongerHoldsTheElement) {
    SPSCQueue<std::shared_ptr<int>> queue(2);
    auto object = std::make_shared<int>(5);
    std::weak_ptr<int> watch = object;
    EXPECT_TRUE(queue.enqueue(std::move(object)));
    auto taken = queue.dequeue();
    ASSERT_TRUE(taken.has_value());
    // This drops the last known owner, so the object expires only if the slot kept no copy.
    taken.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(RetainQueue, FullRingKeepsTheObjectAliveForGood) {
    RetainQueue<int> queue(1);
    auto first = std::make_shared<int>(1);
    auto second = std::make_shared<int>(2);
    // The count spans the whole process, so the test compares against its value beforehand.
    const int64_t leakedBefore = LeakArena::leakedCount();
    EXPECT_TRUE(queue.enqueue(first));
    EXPECT_EQ(first.use_count(), 2);
    EXPECT_FALSE(queue.enqueue(second));
    EXPECT_EQ(second.use_count(), 2); // the retain taken for the ring is never given back
    EXPECT_EQ(LeakArena::leakedCount(), leakedBefore + 1);
    auto taken = queue.dequeue();
    ASSERT_TRUE(taken.has_value());
    taken->reset();
    EXPECT_EQ(first.use_count(), 1);
}

TEST(SPSCQueueConcurrency, TenMillionElementsKeepTheirOrderAcrossTwoThreads) {
    SPSCQueue<int64_t> queue(1024);
    constexpr int64_t count = 10'000'000;
    std::thread producer([&] {
        for (int64_t i = 0; i < count;) {
            // The number advances only once accepted, so a full ring means trying the same one
            // again.
            if (queue.enqueue(i)) ++i;
        }
    });
    int64_t expected = 0;
    bool inOrder = true;
    while (expected < count) {
        if (auto value = queue.dequeue()) {
            // A flag instead of an assertion: returning early would destroy a thread not yet
            // joined, which ends the program.
            inOrder = inOrder && *value == expected;
            ++expected;
        }
    }
    producer.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(queue.dequeue(), std::nullopt);
}

using SPSCQueueDeathTest = ::testing::Test;

TEST(SPSCQueueDeathTest, CapacityThatIsNotAPowerOfTwoStopsTheProgram) {
    // This style runs the test binary afresh for each death check, rather than continuing in a
    // bare fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int64_t capacity : {int64_t{0}, int64_t{-4}, int64_t{3}, int64_t{1000}}) {
        EXPECT_DEATH({ SPSCQueue<int> queue(capacity); }, "power of two") << capacity;
    }
}

TEST(LeakArena, ForgottenOwnersStayReachableSoOnlyRealLeaksAreReported) {
    std::weak_ptr<int> weak;
    {
        auto object = std::make_shared<int>(42);
        weak = object;
        LeakArena::forget(std::move(object));
    }
    // The local owner was moved away and its scope has ended, so the object can only be alive
    // through the arena.
    ASSERT_FALSE(weak.expired());
    EXPECT_EQ(*weak.lock(), 42);
#if defined(__SANITIZE_ADDRESS__)
    // The arena is where the leak checker finds it: kept on purpose, not leaked.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}
