// The sine oscillator: start phases, the wrap, the three table readings, the control-rate chunks, an
// invalidated table and the recovery from a frequency that is not finite.

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/generators/oscillators/OscSin.hpp"
#include "QuenmoorSynth/generators/oscillators/OscillatorTableError.hpp"

#include "OscillatorTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorOscillatorTest;
using QuenmoorTest::GeneratorHarness;

namespace {

constexpr auto none = TableInterpolation::none;
constexpr auto linear = TableInterpolation::linear;
constexpr auto cubic = TableInterpolation::cubic;

std::shared_ptr<OscSin::Audio> sine(ValidGeneratorInput freq, double phase, TableInterpolation interpolation,
                                    std::shared_ptr<QuenmoorBuffer> table = nullptr) {
    return make<OscSin::Audio>(std::move(freq), phase, interpolation, std::move(table), 1.0, 0.0);
}

/// A table of `n` points whose point i is i * i (distinct, so every read shows which points it used).
std::shared_ptr<QuenmoorBuffer> squaresTable(int64_t n) {
    auto table = std::make_shared<QuenmoorBuffer>(n, 1);
    table->fill([](int64_t i, int64_t) { return static_cast<double>(i * i); });
    return table;
}

} // namespace

TEST(OscSin, DefaultTableIsOneSinePeriodMadeOnce) {
    const auto& table = oscSinDefaultTable();
    ASSERT_EQ(table->count(), 32768);
    ASSERT_EQ(table->channelCount(), 1);
    EXPECT_EQ((*table)[0], 0.0);
    EXPECT_EQ((*table)[8192], 1.0);
    EXPECT_EQ((*table)[24576], -1.0);
    EXPECT_EQ(sine(440.0, 0.0, none)->_sineTable, table);

    std::vector<std::thread> threads;
    std::vector<QuenmoorBuffer*> seen(4);
    for (size_t t = 0; t < seen.size(); ++t)
        threads.emplace_back([&seen, t] { seen[t] = oscSinDefaultTable().get(); });
    for (auto& thread : threads)
        thread.join();
    for (QuenmoorBuffer* buffer : seen)
        EXPECT_EQ(buffer, table.get());
}

TEST(OscSin, StartPhases) {
    struct Case {
        double phase;
        double frame;
        double firstSample;
    };
    for (const Case& c : std::vector<Case>{{0.25, 8192, 1.0},
                                           {0.0, 0, 0.0},
                                           {1.0, 0, 0.0},
                                           {2.0, 0, 0.0},
                                           {-1.0, 0, 0.0},
                                           {-0.25, 24576, -1.0},
                                           {notANumber, 0, 0.0},
                                           {inf, 0, 0.0}}) {
        GeneratorHarness harness;
        auto oscillator = sine(1234.5, c.phase, none);
        EXPECT_EQ(oscillator->_phase, c.frame) << c.phase;
        EXPECT_TRUE(sameDouble(harness.renderChannel(oscillator, {1})[0], c.firstSample)) << c.phase;
    }
}

TEST(OscSin, WorkedSamples) {
    GeneratorHarness harness;
    // sin(pi) in doubles, the table's middle frame.
    const double middle = (*oscSinDefaultTable())[16384];
    // Frequency 0 holds the start value; half the sample rate alternates between opposite frames.
    EXPECT_TRUE(sameSamples(harness.renderChannel(sine(0.0, 0.25, none), {5}), {1, 1, 1, 1, 1}));
    EXPECT_TRUE(sameSamples(harness.renderChannel(sine(24000.0, 0.25, none), {6}), {1, -1, 1, -1, 1, -1}));
    // Increments of a table or more are brought back by the remainder.
    EXPECT_TRUE(
        sameSamples(harness.renderChannel(sine(48000.0 * 3.25, 0.0, none), {5}), {0, 1, middle, -1, 0}));
    // A negative frequency runs backwards and wraps below 0 to the top of the table.
    auto backwards = sine(-12000.0, 0.0, none);
    EXPECT_TRUE(sameSamples(harness.renderChannel(backwards, {5}), {0, -1, middle, 1, 0}));
    // A generator frequency is read per sample; one without a channel leaves the phase where it is.
    EXPECT_TRUE(sameSamples(harness.renderChannel(sine(sequence({12000.0, 0.0}), 0.0, none), {5}),
                            {0, 1, 1, middle, middle}));
    auto still = sine(withoutChannels(), 0.25, none);
    EXPECT_TRUE(sameSamples(harness.renderChannel(still, {4}), {1, 1, 1, 1}));
    EXPECT_EQ(still->_phase, 8192.0);
}

TEST(OscSin, TableReadingsWrapTheirNeighbours) {
    // An 8-point table of i^2; a frequency of 48000 / 8 / 4 steps a quarter frame per sample.
    const double quarter = 48000.0 / 8.0 / 4.0;
    const auto table = squaresTable(8);
    const auto cubicAt = [](double a, double b, double c, double d, double f) {
        return 0.5 * (((2.0 * b + (c - a) * f) + (((2.0 * a - 5.0 * b) + 4.0 * c) - d) * (f * f)) +
                      (((3.0 * b - a) - 3.0 * c) + d) * (f * f * f));
    };
    GeneratorHarness harness;
    // Start at frame 6.5 (phase 6.5 / 8): the reads cross the end of the table.
    const auto noneSamples = harness.renderChannel(sine(quarter, 6.5 / 8, none, table), {8});
    EXPECT_TRUE(sameSamples(noneSamples, {36, 36, 49, 49, 49, 49, 0, 0}));
    const auto linearSamples = harness.renderChannel(sine(quarter, 6.5 / 8, linear, table), {8});
    EXPECT_TRUE(sameSamples(linearSamples, {42.5, 45.75, 49, 36.75, 24.5, 12.25, 0, 0.25}));
    const auto cubicSamples = harness.renderChannel(sine(quarter, 6.5 / 8, cubic, table), {8});
    EXPECT_EQ(cubicSamples[0], cubicAt(25, 36, 49, 0, 0.5)) << "frames 5, 6, 7, 0";
    EXPECT_EQ(cubicSamples[2], cubicAt(36, 49, 0, 1, 0.0)) << "frames 6, 7, 0, 1";
    EXPECT_EQ(cubicSamples[3], cubicAt(36, 49, 0, 1, 0.25)) << "frames 6, 7, 0, 1";
    EXPECT_EQ(cubicSamples[7], cubicAt(49, 0, 1, 4, 0.25)) << "frames 7, 0, 1, 2";
}

TEST(OscSin, ControlRateRampsPerControlBlock) {
    // 750 Hz at 48 kHz advances exactly one table per 64-frame chunk.
    GeneratorHarness harness({.controlBlockSize = 64});
    auto control = make<OscSin::Control>(750.0, 0.25, none, nullptr, 1.0, 0.0);
    const auto samples = harness.renderChannel(control, {512, 128});
    for (int k = 0; k < 64; ++k)
        ASSERT_EQ(samples[k], (k + 1) / 64.0) << k;
    for (size_t k = 64; k < samples.size(); ++k)
        ASSERT_EQ(samples[k], 1.0) << k;
    EXPECT_EQ(control->previousOutputValue, 1.0);

    // 375 Hz is half a table per chunk: the chunks alternate between -1 and +1, each ramped.
    GeneratorHarness second({.controlBlockSize = 64});
    auto alternating = make<OscSin::Control>(375.0, 0.25, none, nullptr, 2.0, 1.0);
    const auto ramps = second.renderChannel(alternating, {128});
    EXPECT_EQ(ramps[0], 2.0 * (-1.0 / 64) + 1.0);
    EXPECT_EQ(ramps[63], 2.0 * -1.0 + 1.0);
    EXPECT_EQ(ramps[64], 2.0 * (2.0 / 64 - 1.0) + 1.0);
    EXPECT_EQ(ramps[127], 2.0 * 1.0 + 1.0);
    EXPECT_EQ(alternating->_rampTarget, 1.0);
    EXPECT_EQ(alternating->previousOutputValue, 3.0);
}

TEST(OscSin, InvalidatedTableIsSilent) {
    auto table = std::make_shared<QuenmoorBuffer>(1024, 1);
    table->fillSine();
    table->invalidate();
    GeneratorHarness harness;
    auto audioOscillator = make<OscSin::Audio>(440.0, 0.3, cubic, table, 2.0, 1.0);
    const double phaseBefore = audioOscillator->_phase;
    for (double s : harness.renderChannel(audioOscillator, {512}))
        ASSERT_EQ(s, 0.0);
    EXPECT_EQ(audioOscillator->_phase, phaseBefore);

    auto controlOscillator = make<OscSin::Control>(440.0, 0.3, cubic, table, 2.0, 1.0);
    const auto samples = harness.renderChannel(controlOscillator, {512, 512});
    EXPECT_EQ(samples.back(), 1.0);
    EXPECT_EQ(controlOscillator->previousOutputValue, 1.0);
    EXPECT_NE(controlOscillator->_phase, 0.3 * 1024) << "the phase keeps moving";
}

TEST(OscSin, NonFiniteFrequencyResetsThePhaseAndTheNextFiniteOnePlaysOn) {
    GeneratorHarness harness;
    const std::vector<double> freqs = {12000.0, notANumber, 12000.0, 12000.0, -inf, 12000.0, inf, 12000.0};
    for (TableInterpolation interpolation : {none, linear, cubic}) {
        auto oscillator = sine(sequence(freqs), 0.0, interpolation);
        const auto samples = harness.renderChannel(oscillator, {8});
        EXPECT_TRUE(sameSamples(samples, {0, 1, 0, 1, (*oscSinDefaultTable())[16384], 0, 1, 0}));
    }
    auto constantNaN = sine(notANumber, 0.25, linear);
    EXPECT_TRUE(sameSamples(harness.renderChannel(constantNaN, {3}), {1, 0, 0}));
    EXPECT_EQ(constantNaN->_phase, 0.0);

    auto control = make<OscSin::Control>(sequence({notANumber, 12000.0}), 0.5, none, nullptr, 1.0, 0.0);
    harness.renderChannel(control, {1});
    EXPECT_EQ(control->_phase, 0.0);
    harness.renderChannel(control, {1});
    EXPECT_EQ(control->_phase, 8192.0);
}

TEST(OscSin, RefusesTablesOfTheWrongShape) {
    EXPECT_THROW(sine(440.0, 0.0, none, std::make_shared<QuenmoorBuffer>(1000, 1)), OscillatorTableError);
    EXPECT_THROW(sine(440.0, 0.0, none, std::make_shared<QuenmoorBuffer>(1024, 2)), OscillatorTableError);
}
