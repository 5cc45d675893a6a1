/*
 * Tests shaping through a lookup table: the lookup itself, the audio and control generators built
 * on it, and the replacement of a table while it is in use. Tables are small enough for results to
 * be worked out by hand. A replacement goes through setTable with the harness's engine and is
 * heard at the next render, so the tests alternate the two calls.
 */
#include "QuenmoorSynth/generators/shaping/Waveshaper.hpp"

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/shaping/ShapingError.hpp"
#include "tests/generators/triggers/ControlTestSupport.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorControlTest;

namespace {

// The number of frames is the number of values divided by the channels: four values in two
// channels make two frames.
std::shared_ptr<QuenmoorBuffer> table(const std::vector<double>& values, int64_t channels = 1) {
    auto buffer = std::make_shared<QuenmoorBuffer>(static_cast<int64_t>(values.size()) / channels, channels);
    buffer->setRangeValues(values, 0);
    return buffer;
}

} // namespace

// An x from -1 to 1 maps to position (x + 1) / 2 x (n - 1), with linear interpolation between
// entries. In the five-entry table 0.25 lands at 2.5 and gives 25; in the four-entry table 0 lands
// at 1.5 and gives 15. Values outside the range take the nearest end, and NaN reads the last
// entry.
TEST(Waveshaper, LookupTable) {
    const double notANumber = std::numeric_limits<double>::quiet_NaN();
    const auto identity = table({-1, 1});
    const auto inverse = table({1, -1});
    const auto odd = table({0, 10, 20, 30, 40});
    const auto even = table({0, 10, 20, 30});
    struct Case {
        std::shared_ptr<QuenmoorBuffer> table;
        double x;
        double y;
    };
    const std::vector<Case> cases = {
        {identity, 0.25, 0.25}, {identity, -1, -1}, {identity, 1, 1},
        {identity, 3, 1},       {identity, -3, -1}, {identity, notANumber, 1},
        {inverse, 0.5, -0.5},   {odd, 0, 20},       {odd, 1, 40},
        {odd, -1, 0},           {even, 0, 15},      {odd, 0.25, 25},
    };
    for (const Case& c : cases)
        EXPECT_EQ(waveshaperLookup(*c.table, c.table->count(), c.x), c.y) << c.x;
}

TEST(Waveshaper, AudioShapesEverySampleAcrossBlockBoundaries) {
    const auto curve = table({-1, 1});
    expectTable(
        [&](const LeadIn& in) {
            // With mul 2 and add 1 the identity table gives 0.5 x 2 + 1 = 2, while the inputs 2
            // and -2 are held at the table's ends and give 3 and -1.
            return make<Waveshaper::Audio>(curve, in({0.5, 2, -2, -0.25}), 2.0, 1.0);
        },
        {2, 3, -1, 0.5}, 1.0);
    // A standard curve: hard clipping.
    auto clip = std::make_shared<QuenmoorBuffer>(1025, 1);
    // With 1025 entries, 0.5 falls exactly on index 768, so no interpolation error enters the
    // comparison.
    clip->fillWaveshaper(WaveshapeKind::hardClip());
    expectSamples(
        [&] {
            return make<Waveshaper::Audio>(clip, sequence({0.5, 1.5, -1.5}), 1.0, 0.0);
        },
        {0.5, 1, -1});
}

// A table needs at least two frames and exactly one channel, and the constructor does not accept a
// null table.
TEST(Waveshaper, RefusesTablesOfTheWrongShape) {
    EXPECT_THROW(make<Waveshaper::Audio>(table({1}), 0.0, 1.0, 0.0), ShapingError);
    EXPECT_THROW(make<Waveshaper::Audio>(table({1, 2, 3, 4}, 2), 0.0, 1.0, 0.0), ShapingError);
    EXPECT_THROW(make<Waveshaper::Control>(nullptr, 0.0, 1.0, 0.0), ShapingError);
    QuenmoorTest::GeneratorHarness harness;
    auto shaper = make<Waveshaper::Audio>(table({0, 1, 2}), 1.0, 1.0, 0.0);
    // Two entries would do for a new shaper, but a replacement must have the length of the table
    // it replaces, here three.
    EXPECT_THROW(shaper->setTable(table({0, 1}), harness.engine()), ShapingError);
    // The refused call leaves the old table in place: an input of 1 reads its last entry, 2.
    EXPECT_EQ(harness.renderChannel(shaper, {4}), std::vector<double>(4, 2.0));
}

// The input stays at 1, so the output is always the last entry of the table in use and tells which
// one that is.
TEST(Waveshaper, TableReplacementAndSilence) {
    QuenmoorTest::GeneratorHarness harness;
    auto first = table({0, 1});
    auto shaper = make<Waveshaper::Audio>(first, 1.0, 1.0, 0.0);
    EXPECT_EQ(harness.renderChannel(shaper, {8}).back(), 1.0);
    // Nine replacements between two computations: the ninth finds the queue full; the eighth wins.
    for (int k = 1; k <= 9; ++k)
        shaper->setTable(table({0, static_cast<double>(10 * k)}), harness.engine());
    // The eighth table ends in 8 x 10 = 80; the ninth would have given 90.
    EXPECT_EQ(harness.renderChannel(shaper, {8}).back(), 80.0);
    EXPECT_TRUE(harness.engine()._killQueueOverflowed().load());
    harness.engine().drainFreeQueue();
    // An invalidated table gives silence (before mul and add) from the next computation on...
    auto current = table({0, 5});
    shaper->setTable(current, harness.engine());
    EXPECT_EQ(harness.renderChannel(shaper, {8}).back(), 5.0);
    // The shaper still holds this table, so the render after it has to notice the change by
    // itself, with no call to setTable.
    current->invalidate();
    EXPECT_EQ(harness.renderChannel(shaper, {8}), std::vector<double>(8, 0.0));
    // ... and so does an empty slot.
    shaper->setTable(table({0, 7}), harness.engine());
    EXPECT_EQ(harness.renderChannel(shaper, {8}).back(), 7.0);
    // Unlike the constructor, setTable accepts null and empties the slot.
    shaper->setTable(nullptr, harness.engine());
    EXPECT_EQ(harness.renderChannel(shaper, {8}), std::vector<double>(8, 0.0));
}

TEST(Waveshaper, ControlRampsPerControlBlock) {
    QuenmoorTest::GeneratorHarness harness({.controlBlockSize = 64});
    auto shaper = make<Waveshaper::Control>(table({-1, 1}), 0.5, 2.0, 0.0);
    const std::vector<double> samples = harness.renderChannel(shaper, {128});
    // The table passes 0.5 through and mul makes it 1.0. The first control block climbs from 0 in
    // steps of 1/64; the second starts at its target and stays flat.
    EXPECT_DOUBLE_EQ(samples[0], 1.0 / 64);
    EXPECT_EQ(samples[63], 1.0);
    EXPECT_EQ(samples[127], 1.0);
    // The value reached is kept as the starting point of the next ramp.
    EXPECT_EQ(shaper->previousOutputValue, 1.0);
}

TEST(Waveshaper, NoAllocationOnTheAudioThread) {
    QuenmoorTest::GeneratorHarness harness;
    // Pulls the audio form with a generator as input and the control form with a constant.
    const auto counts = harness.allocationsWhilePulling(
        {make<Waveshaper::Audio>(table({-1, 0, 1}), sequence({0.3}), 1.0, 0.0),
         make<Waveshaper::Control>(table({-1, 0, 1}), 0.3, 1.0, 0.5)},
        {512, 37, 64});
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.frees, 0);
}
