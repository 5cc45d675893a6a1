// The morphing wavetable oscillator: the crossfade between neighbouring tables and its ends, the phase offset
// that never accumulates, reads across the end of a table of any length, phases and positions that are not
// finite, invalidated tables, the control rate's chunks, and the sets it refuses.

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/buffers/WavetableSet.hpp"
#include "QuenmoorSynth/generators/oscillators/OscTable.hpp"
#include "QuenmoorSynth/generators/oscillators/OscillatorTableError.hpp"
#include "QuenmoorSynth/generators/oscillators/WavetableMorph.hpp"

#include "OscillatorTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorOscillatorTest;
using QuenmoorTest::GeneratorHarness;

namespace {

using Tables = std::vector<std::shared_ptr<QuenmoorBuffer>>;

std::shared_ptr<QuenmoorBuffer> constantTable(double value, int64_t n = 8) {
    auto table = std::make_shared<QuenmoorBuffer>(n, 1);
    table->fill(value);
    return table;
}

/// Frame i holds i.
std::shared_ptr<QuenmoorBuffer> rampTable(int64_t n = 8) {
    auto table = std::make_shared<QuenmoorBuffer>(n, 1);
    for (int64_t i = 0; i < n; ++i)
        table->setValue(static_cast<double>(i), i, 0);
    return table;
}

std::shared_ptr<QuenmoorBuffer> noiseTable(int64_t n, uint32_t seed) {
    auto table = std::make_shared<QuenmoorBuffer>(n, 1);
    const std::vector<double> values = uniformNoise(static_cast<size_t>(n), -1.0, 1.0, seed);
    for (int64_t i = 0; i < n; ++i)
        table->setValue(values[static_cast<size_t>(i)], i, 0);
    return table;
}

/// Three constant tables 1, 2 and 4, still (frequency 0), at the given positions.
std::shared_ptr<WavetableMorph::Audio> steps(ValidGeneratorInput position, ValidGeneratorInput add = 0.0) {
    return make<WavetableMorph::Audio>(Tables{constantTable(1.0), constantTable(2.0), constantTable(4.0)},
                                       0.0, std::move(position), 0.0, TableInterpolation::linear, 1.0,
                                       std::move(add));
}

} // namespace

TEST(WavetableMorph, CrossfadesBetweenNeighbouringTables) {
    struct Case {
        double position, expected;
    };
    for (const Case& c : std::vector<Case>{
             {0, 1}, {0.5, 1.5}, {1, 2}, {1.5, 3}, {1.75, 3.5}, {2, 4}, {-1, 1}, {-1e300, 1}, {5, 4}}) {
        GeneratorHarness harness;
        EXPECT_EQ(harness.renderChannel(steps(c.position), {3}), std::vector<double>(3, c.expected))
            << c.position;
    }
    GeneratorHarness perFrame;
    EXPECT_EQ(perFrame.renderChannel(steps(sequence({0, 0.25, 1, 2, 3})), {5}),
              (std::vector<double>{1, 1.25, 2, 4, 4}));

    // Whole waves: position 0 plays table 0 alone, 1.5 the average of tables 1 and 2, 2 table 2 alone.
    const Tables waves = {noiseTable(1000, 1), noiseTable(1000, 2), noiseTable(1000, 3)};
    const auto play = [&](double position, const Tables& tables) {
        GeneratorHarness harness;
        return harness.renderChannel(
            make<WavetableMorph::Audio>(tables, 317.0, position, 0.0, TableInterpolation::cubic, 1.0, 0.0),
            {512, 512});
    };
    const auto alone = [&](const std::shared_ptr<QuenmoorBuffer>& table) {
        GeneratorHarness harness;
        return harness.renderChannel(
            make<OscTable::Audio>(table, 317.0, 0.0, TableInterpolation::cubic, 1.0, 0.0), {512, 512});
    };
    EXPECT_TRUE(sameSamples(play(0.0, waves), alone(waves[0])));
    EXPECT_TRUE(sameSamples(play(2.0, waves), alone(waves[2])));
    const auto middle = play(1.5, waves);
    const auto one = alone(waves[1]);
    const auto two = alone(waves[2]);
    for (size_t n = 0; n < middle.size(); ++n)
        ASSERT_NEAR(middle[n], 0.5 * (one[n] + two[n]), 1e-15) << n;
}

TEST(WavetableMorph, ThePhaseOffsetIsAddedWhereTheTablesAreRead) {
    auto sine = std::make_shared<QuenmoorBuffer>(1024, 1);
    sine->fillSine();
    GeneratorHarness quarter;
    EXPECT_EQ(quarter.renderChannel(make<WavetableMorph::Audio>(Tables{sine, sine}, 0.0, 0.7, 0.25,
                                                                TableInterpolation::none, 1.0, 0.0),
                                    {4}),
              std::vector<double>(4, 1.0));
    // Two ramps at 6000 Hz (one frame per sample on eight frames): the offset shifts the reading, never the
    // running phase.
    const auto ramp = rampTable();
    GeneratorHarness harness;
    EXPECT_EQ(harness.renderChannel(make<WavetableMorph::Audio>(Tables{ramp, ramp}, 6000.0, 0.5,
                                                                sequence({0.0, 0.5}),
                                                                TableInterpolation::none, 1.0, 0.0),
                                    {4}),
              (std::vector<double>{0, 5, 2, 7}));
}

// N = 1000 (no power of two) with cubic reading at 999.5 reads frames 998, 999, 0 and 1.
TEST(WavetableMorph, CubicReadsWrapAroundTheEndOfAnyLength) {
    const auto table = noiseTable(1000, 7);
    GeneratorHarness harness;
    // 47976 Hz moves the phase by exactly 999.5 frames per sample.
    const auto out =
        harness.renderChannel(make<WavetableMorph::Audio>(Tables{table, constantTable(0.0, 1000)}, 47976.0,
                                                          0.0, 0.0, TableInterpolation::cubic, 1.0, 0.0),
                              {2});
    const double a = (*table)[998], b = (*table)[999], c = (*table)[0], d = (*table)[1];
    EXPECT_EQ(out[0], (*table)[0]);
    EXPECT_NEAR(out[1], catmullRomCubic(a, b, c, d, 0.5), 1e-15);
}

// A phase or a position that is not finite never becomes an index: that frame is 0 and the next finite values
// play on, the running phase starting again from 0 when it was lost.
TEST(WavetableMorph, NonFinitePhasesAndPositionsOutputZeroAndPlayOn) {
    const auto ramp = rampTable();
    const auto render = [&](ValidGeneratorInput freq, ValidGeneratorInput position,
                            ValidGeneratorInput offset, int64_t frames) {
        GeneratorHarness harness;
        return harness.renderChannel(make<WavetableMorph::Audio>(Tables{ramp, ramp}, std::move(freq),
                                                                 std::move(position), std::move(offset),
                                                                 TableInterpolation::none, 1.0, 0.0),
                                     {frames});
    };
    EXPECT_EQ(render(sequence({6000.0, notANumber, 6000.0, 6000.0}), 0.0, 0.0, 4),
              (std::vector<double>{0, 1, 0, 1}));
    EXPECT_EQ(render(sequence({6000.0, inf, 6000.0, 6000.0}), 0.0, 0.0, 4),
              (std::vector<double>{0, 1, 0, 1}));
    EXPECT_EQ(render(6000.0, 0.0, sequence({0.0, notANumber, 0.0, inf, 0.0}), 5),
              (std::vector<double>{0, 0, 2, 0, 4}));
    GeneratorHarness positions;
    EXPECT_EQ(positions.renderChannel(steps(sequence({0.0, notANumber, 1.0, inf, -inf, 2.0})), {6}),
              (std::vector<double>{1, 0, 2, 0, 0, 4}));

    // Control rate (a chunk per segment here): a chunk whose phase is lost ramps to 0; the next starts from
    // phase 0 again.
    GeneratorHarness control({.controlBlockSize = 4});
    const auto out = control.renderChannel(
        make<WavetableMorph::Control>(Tables{ramp, ramp}, sequence({inf, 0, 0, 0, 6000, 0, 0, 0}), 0.0, 0.0,
                                      TableInterpolation::none, 1.0, 0.0),
        {4, 4});
    EXPECT_EQ(out, (std::vector<double>{0, 0, 0, 0, 1, 2, 3, 4}));
}

TEST(WavetableMorph, AnInvalidTableSilencesTheWholeSet) {
    const auto ramp = rampTable();
    auto second = rampTable();
    GeneratorHarness harness;
    const auto audio = make<WavetableMorph::Audio>(Tables{ramp, second}, 6000.0, 0.0, 0.0,
                                                   TableInterpolation::none, 2.0, 0.5);
    EXPECT_EQ(harness.renderChannel(audio, {3}), (std::vector<double>{0.5, 2.5, 4.5}));
    second->invalidate();
    // Audio rate: zeros through the multiply-add, the phase held.
    EXPECT_EQ(harness.renderChannel(audio, {3}), std::vector<double>(3, 0.5));
    EXPECT_EQ(audio->_phase, 3.0);

    // Control rate: a ramp to 0 while the phase keeps moving.
    GeneratorHarness controlHarness({.controlBlockSize = 4});
    const auto control = make<WavetableMorph::Control>(Tables{rampTable(), second}, 6000.0, 0.0, 0.0,
                                                       TableInterpolation::none, 1.0, 0.0);
    EXPECT_EQ(controlHarness.renderChannel(control, {8}), std::vector<double>(8, 0.0));
    EXPECT_EQ(control->_phase, 0.0); // eight frames on, once round the eight-frame table
    GeneratorHarness stepHarness({.controlBlockSize = 4});
    const auto stepping = make<WavetableMorph::Control>(Tables{rampTable(), second}, 6000.0, 0.0, 0.0,
                                                        TableInterpolation::none, 1.0, 0.0);
    stepHarness.renderChannel(stepping, {3});
    EXPECT_EQ(stepping->_phase, 3.0);
}

// The control rate reads every input once per chunk and ramps to the morph at the advanced phase: with the
// position at 0 it is the control-rate table oscillator on table 0, and the audio rate the audio-rate one.
TEST(WavetableMorph, AtPositionZeroItIsTheTableOscillatorOfTheFirstTable) {
    const auto first = noiseTable(600, 11);
    const Tables tables = {first, noiseTable(600, 12), noiseTable(600, 13)};
    GeneratorHarness a({.controlBlockSize = 16}), b({.controlBlockSize = 16});
    EXPECT_TRUE(sameSamples(
        a.renderChannel(
            make<WavetableMorph::Control>(tables, 441.0, 0.0, 0.0, TableInterpolation::linear, 1.0, 0.0),
            {512, 100}),
        b.renderChannel(make<OscTable::Control>(first, 441.0, 0.0, TableInterpolation::linear, 1.0, 0.0),
                        {512, 100})));
    const auto freqs = [] { return sequence(uniformNoise(331, -3000.0, 9000.0, 14)); };
    GeneratorHarness c, d;
    EXPECT_TRUE(sameSamples(
        c.renderChannel(
            make<WavetableMorph::Audio>(tables, freqs(), 0.0, 0.0, TableInterpolation::cubic, 1.0, 0.0),
            {512, 100}),
        d.renderChannel(make<OscTable::Audio>(first, freqs(), 0.0, TableInterpolation::cubic, 1.0, 0.0),
                        {512, 100})));
}

TEST(WavetableMorph, PlaysTheBuffersOfAWavetableSet) {
    const auto from = noiseTable(256, 21), to = noiseTable(256, 22);
    const WavetableSet set = WavetableSet::interpolating(*from, *to, 5);
    GeneratorHarness harness, reference;
    // Position 3.5 of five steps from `from` to `to` is 7/8 of the way.
    const auto out = harness.renderChannel(
        make<WavetableMorph::Audio>(set.buffers(), 0.0, 3.5, 0.0, TableInterpolation::none, 1.0, 0.0), {1});
    EXPECT_NEAR(out[0], (*from)[0] + ((*to)[0] - (*from)[0]) * 0.875, 1e-15);
}

TEST(WavetableMorph, SetsOfFewerThanTwoOrUnequalTablesAreRefusedWithAnError) {
    EXPECT_THROW(
        make<WavetableMorph::Audio>(Tables{rampTable()}, 1.0, 0.0, 0.0, TableInterpolation::none, 1.0, 0.0),
        OscillatorTableError);
    EXPECT_THROW(make<WavetableMorph::Audio>(Tables{rampTable(8), rampTable(9)}, 1.0, 0.0, 0.0,
                                             TableInterpolation::none, 1.0, 0.0),
                 OscillatorTableError);
    EXPECT_THROW(make<WavetableMorph::Control>(Tables{rampTable(), std::make_shared<QuenmoorBuffer>(8, 2)},
                                               1.0, 0.0, 0.0, TableInterpolation::none, 1.0, 0.0),
                 OscillatorTableError);
    EXPECT_THROW(make<WavetableMorph::Audio>(Tables{rampTable(), nullptr}, 1.0, 0.0, 0.0,
                                             TableInterpolation::none, 1.0, 0.0),
                 OscillatorTableError);
}
