/*
 * Exercises AUv3RingBuffer, a multichannel frame queue of fixed capacity, on a single thread.
 * Writes copy frames from a list of bus pointers, optionally starting at a later bus, and reads
 * take them out in the same order for as many channels as asked. Callers must check the free and
 * written frame counts first, since going beyond either ends the program instead of returning an
 * error. The tests cover capacity rounding, wrapping, channel mismatches, reset, these fatal
 * checks and freedom from allocation.
 */
#include "QuenmoorSynth/control/AUv3RingBuffer.hpp"

#include "QuenmoorSynth/platform/AudioThread.hpp"
#include "tests/support/AllocationTrap.hpp"

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <vector>

using namespace QuenmoorSynth;

TEST(AUv3RingBuffer, CapacityRoundsUpToAPowerOfTwo) {
    struct Case {
        int64_t asked, capacity;
    };
    for (Case c : {Case{1000, 1024}, Case{1, 1}, Case{2048, 2048}, Case{3, 4}}) {
        AUv3RingBuffer ring(2, c.asked);
        EXPECT_EQ(ring.capacity(), c.capacity);
        // With a power-of-two capacity, a running index can be wrapped by a bitwise AND: for 1024
        // slots the mask is 1023.
        EXPECT_EQ(ring.mask(), c.capacity - 1);
        EXPECT_EQ(ring.availableToWrite(), c.capacity);
    }
}

TEST(AUv3RingBuffer, StreamsAcrossTheWrapKeepingEveryFrameInOrder) {
    AUv3RingBuffer ring(2, 8);
    float next = 0;
    float expected = 0;
    std::array<float, 5> left{}, right{};
    // Blocks of 5 written, 3 read at a time: the indices wrap many times over.
    for (int round = 0; round < 20; ++round) {
        // A write is skipped when fewer than 5 slots are free, which means at least 4 of the 8
        // frames are waiting, so the read of 3 below cannot run short.
        if (ring.availableToWrite() >= 5) {
            for (size_t i = 0; i < 5; ++i) {
                left[i] = next;
                // Negating the right channel makes swapped or mixed channels visible.
                right[i] = -next;
                ++next;
            }
            const std::array<const float*, 2> sources = {left.data(), right.data()};
            ring.write(sources, 5);
        }
        std::array<float, 3> outLeft{}, outRight{};
        const std::array<float*, 2> destinations = {outLeft.data(), outRight.data()};
        ring.read(destinations, 2, 3);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(outLeft[i], expected);
            EXPECT_EQ(outRight[i], -expected);
            ++expected;
        }
    }
}

TEST(AUv3RingBuffer, WritesOnlyTheChannelsBothSidesHaveButCountsTheFrames) {
    AUv3RingBuffer ring(3, 4);
    std::vector<float> buses[4] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}};
    const std::array<const float*, 4> pointers = {buses[0].data(), buses[1].data(), buses[2].data(),
                                                  buses[3].data()};
    // From bus 2, two channels asked: channel 2 keeps its zeros.
    ring.write(pointers, 2, 2, 2);
    EXPECT_EQ(ring.availableToRead(), 2);
    // The destinations start at 9, so the zeros expected in c must have been written by the read.
    std::array<float, 2> a{9, 9}, b{9, 9}, c{9, 9};
    const std::array<float*, 3> destinations = {a.data(), b.data(), c.data()};
    ring.read(destinations, 3, 2);
    EXPECT_EQ(a, (std::array<float, 2>{3, 3}));
    EXPECT_EQ(b, (std::array<float, 2>{4, 4}));
    EXPECT_EQ(c, (std::array<float, 2>{0, 0}));

    ring.write(pointers, 0, 3, 2);
    ring.reset();
    EXPECT_EQ(ring.availableToRead(), 0);
    ring.write(pointers, 0, 1, 1); // one frame of channel 0 only; channel 1 reads the zeros reset left
    ring.read(destinations, 2, 1);
    EXPECT_EQ(a[0], 1.0f);
    EXPECT_EQ(b[0], 0.0f);
}

TEST(AUv3RingBuffer, OverflowUnderflowAndMissingBusesStopTheProgram) {
    AUv3RingBuffer ring(1, 4);
    std::vector<float> samples(8, 1.0f);
    const std::array<const float*, 1> sources = {samples.data()};
    std::array<float*, 1> destinations = {samples.data()};
    EXPECT_DEATH(ring.write(sources, 5), "beyond the free frames");
    // A death test runs its statement in a child process, so the ring here is still empty after
    // the refused write, and reading a single frame is already too much.
    EXPECT_DEATH(ring.read(destinations, 1, 1), "beyond the written frames");
    // The list holds one pointer, at index 0, so starting at bus 1 points past its end.
    EXPECT_DEATH(ring.write(sources, 1, 1, 1), "bus that does not exist");
    EXPECT_DEATH(AUv3RingBuffer(0, 4), "channel");
    EXPECT_DEATH(AUv3RingBuffer(1, 0), "capacity");
}

TEST(AUv3RingBuffer, WritesAndReadsAllocateNothing) {
    AUv3RingBuffer ring(2, 512);
    std::vector<float> left(256, 0.5f), right(256, -0.5f);
    const std::array<const float*, 2> sources = {left.data(), right.data()};
    const std::array<float*, 2> destinations = {left.data(), right.data()};
    QuenmoorTest::AllocationTrapScope trap;
    {
        // The audio mark covers only the ring calls and ends with this block, before the
        // expectations run.
        AudioThreadScope audio;
        for (int i = 0; i < 10; ++i) {
            ring.write(sources, 0, 2, 256);
            // The two reads take 100 + 156 = 256 frames, exactly what was written, so the ring is
            // empty again before the next round.
            ring.read(destinations, 2, 100);
            ring.read(destinations, 2, 156);
        }
        ring.reset();
    }
    EXPECT_EQ(trap.counts().allocations, 0);
    EXPECT_EQ(trap.counts().frees, 0);
}
