/*
 * Puts allocators of fixed size through reserve, allocate and release, and checks the bus indices,
 * free flags and errors they answer with. Where hardware buses matter, reserveHardwareBuses comes
 * first, because it sets where the private audio buses begin; control buses have no reserved part
 * and start at 0. Requests that cannot be met must throw a BusAllocatorError, while a release must
 * cope with odd ranges. The last test needs no allocator and pins how a ValidBus reports its kind
 * and channel count.
 */
#include "QuenmoorSynth/engine/BusAllocator.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace QuenmoorSynth;

TEST(BusAllocator, FirstAudioAllocationsSkipTheHardwareOutputs) {
    BusAllocator allocator(128, 4096);
    allocator.reserveHardwareBuses(2, 0);
    EXPECT_EQ(allocator.allocateAudioBus(2), AudioBus(2, 2));
    EXPECT_EQ(allocator.allocateAudioBus(2), AudioBus(4, 2));
}

TEST(BusAllocator, FirstFitMovesPastATakenEntry) {
    BusAllocator allocator(128, 16);
    allocator.reserveHardwareBuses(2, 0);
    const AudioBus first = allocator.allocateAudioBus(2);
    allocator.allocateAudioBus(2);
    // Leaves a gap of two in front of the taken pair 4-5. Three channels need one unbroken run and
    // land on 6-8; the single channel then goes back to the lowest gap.
    allocator.releaseAudioBus(first);
    EXPECT_EQ(allocator.allocateAudioBus(3).index, 6); // 2-3 are free but bus 4 is taken
    EXPECT_EQ(allocator.allocateAudioBus(1).index, 2);
}

TEST(BusAllocator, WholeControlRangeThenNothingLeft) {
    BusAllocator allocator(128, 4096);
    EXPECT_EQ(allocator.allocateControlBus(4096).index, 0);
    try {
        allocator.allocateControlBus(1);
        FAIL() << "expected noFreeBus";
    } catch (const BusAllocatorError& error) {
        EXPECT_EQ(error, BusAllocatorError(BusAllocatorError::Kind::noFreeBus, 1));
        EXPECT_STREQ(error.what(), "noFreeBus(channelCount: 1)");
    }
}

TEST(BusAllocator, RequestsThatCannotBeServedAreErrors) {
    BusAllocator allocator(8, 8);
    // The 2 + 2 hardware buses leave 4-7. So 5 exceeds the private run, 9 exceeds the whole list,
    // and the largest int64_t would overflow if it were added to a start index.
    allocator.reserveHardwareBuses(2, 2);
    struct Case {
        int64_t count;
        BusAllocatorError::Kind kind;
    };
    for (const Case c :
         {Case{5, BusAllocatorError::Kind::noFreeBus}, Case{9, BusAllocatorError::Kind::noFreeBus},
          Case{0, BusAllocatorError::Kind::invalidChannelCount},
          Case{-3, BusAllocatorError::Kind::invalidChannelCount},
          Case{std::numeric_limits<int64_t>::max(), BusAllocatorError::Kind::noFreeBus}}) {
        try {
            allocator.allocateAudioBus(c.count);
            ADD_FAILURE() << "count " << c.count << " was allocated";
        } catch (const BusAllocatorError& error) {
            EXPECT_EQ(error.kind(), c.kind) << "count " << c.count;
            EXPECT_EQ(error.channelCount(), c.count);
        }
    }
    // The failed requests took nothing: the four private buses are still one free run.
    EXPECT_EQ(allocator.allocateAudioBus(4).index, 4);
}

TEST(BusAllocator, ReleaseFreesOnlyThePrivatePartThatExists) {
    BusAllocator allocator(8, 4);
    allocator.reserveHardwareBuses(2, 1);
    // Takes all of 3-7, so a true flag below can only come from a release.
    EXPECT_EQ(allocator.allocateAudioBus(5).index, 3);
    allocator.releaseAudioBus(AudioBus(0, 5)); // covers hardware 0-2 and private 3-4
    for (int64_t i = 0; i < 3; ++i)
        EXPECT_FALSE(allocator.isAudioBusFree(i)) << i;
    EXPECT_TRUE(allocator.isAudioBusFree(3));
    EXPECT_TRUE(allocator.isAudioBusFree(4));
    EXPECT_FALSE(allocator.isAudioBusFree(5));
    allocator.releaseAudioBus(AudioBus(6, 10)); // runs past the last bus
    EXPECT_TRUE(allocator.isAudioBusFree(6));
    EXPECT_TRUE(allocator.isAudioBusFree(7));
    EXPECT_FALSE(allocator.isAudioBusFree(5));
}

TEST(BusAllocator, ReleaseOfHandlesFromOutsideInputNeverFails) {
    BusAllocator allocator(8, 4);
    allocator.reserveHardwareBuses(2, 0);
    allocator.allocateAudioBus(6);
    allocator.allocateControlBus(4);
    // Overflowing, negative and out-of-range handles: skipped or clamped, never fatal.
    allocator.releaseAudioBus(AudioBus(7, std::numeric_limits<int64_t>::max()));
    // Reaches -1, 0 and 1, all below the first private bus, so bus 2 must stay taken.
    allocator.releaseAudioBus(AudioBus(-1, 3));
    allocator.releaseAudioBus(AudioBus(3, 0));
    allocator.releaseAudioBus(AudioBus(100, 1));
    // 2 plus this count does not fit in int64_t. The range has to end at the last bus, which frees
    // 2 and 3 and leaves 1 taken.
    allocator.releaseControlBus(ControlBus(2, std::numeric_limits<int64_t>::max()));
    EXPECT_TRUE(allocator.isAudioBusFree(7));
    EXPECT_FALSE(allocator.isAudioBusFree(6));
    EXPECT_FALSE(allocator.isAudioBusFree(2));
    EXPECT_FALSE(allocator.isControlBusFree(1));
    EXPECT_TRUE(allocator.isControlBusFree(2));
    EXPECT_TRUE(allocator.isControlBusFree(3));
}

TEST(BusAllocator, ReservingHardwareAgainFreesEveryPrivateAudioBus) {
    BusAllocator allocator(128, 4096);
    allocator.reserveHardwareBuses(2, 0);
    allocator.allocateAudioBus(10);
    allocator.allocateControlBus(3);
    allocator.reserveHardwareBuses(4, 2);
    EXPECT_EQ(allocator.hardwareAudioEnd(), 6);
    // If the old ten-channel run 2-11 were still held, the answer would be 12.
    EXPECT_EQ(allocator.allocateAudioBus(1).index, 6);
    EXPECT_EQ(allocator.allocateControlBus(1).index, 3); // control list untouched
}

TEST(BusAllocator, HardwareBeyondTheBusCountTakesEveryBus) {
    BusAllocator allocator(4, 1);
    // 4 + 4 exceeds the 4 existing buses, so no private bus remains.
    allocator.reserveHardwareBuses(4, 4);
    EXPECT_THROW(allocator.allocateAudioBus(1), BusAllocatorError);
}

TEST(ValidBus, PlainIndexHasUnspecifiedChannelCount) {
    const ValidBus plain(5);
    EXPECT_EQ(plain.index(), 5);
    // The largest int64_t marks a count that was not given; effectiveChannelCount turns it into 1,
    // as it does an explicit 0.
    EXPECT_EQ(plain.channelCount(), 9223372036854775807);
    EXPECT_EQ(plain.kind(), ValidBus::Kind::plainIndex);
    EXPECT_EQ(plain.effectiveChannelCount(), 1);
    EXPECT_EQ(ValidBus(AudioBus(3, 2)).effectiveChannelCount(), 2);
    EXPECT_EQ(ValidBus(ControlBus(3, 0)).effectiveChannelCount(), 1);
    EXPECT_EQ(ValidBus(ControlBus(3, 0)).kind(), ValidBus::Kind::control);
}
