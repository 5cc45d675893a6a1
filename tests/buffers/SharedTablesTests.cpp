/*
 * Checks the three wavetables that a SharedTables set hands out through shared pointers: their
 * size and format, their values at quarter and half periods, and how long they live. Each test
 * builds its own set, so no state passes between tests. The values pin a periodic layout, in which
 * index 32768 would be index 0 again and is therefore not stored.
 */
#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/buffers/SharedTables.hpp"
#include "QuenmoorSynth/platform/Defaults.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace QuenmoorSynth;

TEST(SharedTables, ThreeOneChannelTablesOfTheDefaultSize) {
    const SharedTables tables;
    for (const auto* table :
         {tables.sineTable().get(), tables.hanningTable().get(), tables.triangleTable().get()}) {
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(table->count(), quenmoorDefaultTableSize);
        EXPECT_EQ(table->count(), 32768);
        EXPECT_EQ(table->channelCount(), 1);
        EXPECT_EQ(table->loopLength(), 32768);
        EXPECT_FALSE(table->sampleRate().has_value());
    }
    EXPECT_NE(tables.sineTable(), tables.hanningTable());
    EXPECT_NE(tables.hanningTable(), tables.triangleTable());
}

TEST(SharedTables, LandmarksOfEachShape) {
    const SharedTables tables;
    const QuenmoorBuffer& sine = *tables.sineTable();
    const QuenmoorBuffer& hann = *tables.hanningTable();
    const QuenmoorBuffer& triangle = *tables.triangleTable();
    EXPECT_EQ(sine[0], 0.0);
    // Index 8192 is a quarter of 32768, so the phase is pi/2 and the sine rounds to exactly 1. At
    // 16384 the phase is pi, which a double cannot hold exactly, hence the tolerance on that line.
    EXPECT_EQ(sine[8192], 1.0);
    EXPECT_NEAR(sine[16384], 0.0, 1e-15);
    EXPECT_EQ(sine[24576], -1.0);
    EXPECT_EQ(hann[0], 0.0);
    EXPECT_EQ(hann[16384], 1.0);
    EXPECT_NEAR(hann[8192], 0.5, 1e-15);
    EXPECT_EQ(triangle[0], 0.0);
    EXPECT_EQ(triangle[16384], 1.0);
    EXPECT_EQ(triangle[8192], 0.5);
    EXPECT_EQ(triangle[32767], 1.0 / 16384.0); // falls back towards 0 at the end of the period
    // Periodic: the last sample steps towards the first as every other step does.
    EXPECT_NEAR(sine[32767], -std::sin(2.0 * M_PI / 32768.0), 1e-15);
}

TEST(SharedTables, EachInstanceHasItsOwnTablesAndKeepsThemWhileShared) {
    std::shared_ptr<QuenmoorBuffer> kept;
    {
        const SharedTables first;
        const SharedTables second;
        EXPECT_NE(first.sineTable(), second.sineTable());
        kept = first.sineTable();
    }
    EXPECT_EQ((*kept)[8192], 1.0); // the caller's share outlives the set
}
