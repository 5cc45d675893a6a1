/*
 * Checks the one-pole lag smoothers and the slew limiter, mostly by running the same recurrence by
 * hand beside the generator and comparing each sample. The lags move a stored state towards the
 * input with a coefficient c from sixtyDecibelCoefficient, as y = c·y + (1 - c)·x, while the slew
 * limits the change per sample to a rate. Audio variants step once per sample and control variants
 * once per segment, holding the result. Hand-written recurrences must keep the generators' order
 * of operations, because most are compared without a tolerance. Some tests set or read the stored
 * state directly, and it carries over between render calls on the same generator.
 */
#include "QuenmoorSynth/generators/filters/FilterInputs.hpp"
#include "QuenmoorSynth/generators/filters/LagSmoothers.hpp"
#include "QuenmoorSynth/generators/filters/Slew.hpp"

#include "FilterTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorFilterTest;
using QuenmoorTest::GeneratorHarness;

// The coefficient is exp(-6.907755 / steps), with steps = seconds · rate, so that 0.001 of a
// distance is left after the given time. Zero, negative and not-a-number times give 0, an
// immediate jump; positive times under one step count as one step; an infinite time gives 1, which
// never moves.
TEST(SixtyDecibelCoefficient, WorkedValues) {
    struct Row {
        double seconds, rate, expected;
    };
    const std::vector<Row> rows = {
        {0.0, 48000, 0.0},
        {-1.0, 48000, 0.0},
        {notANumber, 48000, 0.0},
        {1.0 / 48000.0, 48000, 0.0010000000000000002}, // one step
        {1e-9, 48000, 0.0010000000000000002},          // shorter than one step
        {inf, 48000, 1.0},
        {0.5, 48000, std::exp(-6.907755278982137 / 24000.0)},
    };
    for (const Row& row : rows)
        EXPECT_TRUE(sameDouble(sixtyDecibelCoefficient(row.seconds, row.rate), row.expected)) << row.seconds;
}

// After `time` seconds a unit step has been followed to 0.999; every sample is 1 - c^n.
TEST(Lag, AudioStepReachesTheSixtyDecibelPointAfterTheTime) {
    GeneratorHarness harness;
    const auto lag = make<Lag::Audio>(1.0, 0.01, 1.0, 0.0);
    // 0.01 s are 480 samples, so the second segment ends exactly at the sample that must reach
    // 0.999, and the third begins from the state stored there.
    const std::vector<double> out = harness.renderChannel(lag, {100, 380, 20});
    const double c = std::exp(-6.907755278982137 / 480.0);
    double power = 1.0;
    for (size_t n = 0; n < out.size(); ++n) {
        // Multiplied before the comparison because sample 0 has already taken one step: out[n] is
        // 1 - c^(n+1), and out[479] has taken 480.
        power *= c;
        ASSERT_NEAR(out[n], 1.0 - power, 1e-13) << n;
    }
    EXPECT_NEAR(out[479], 0.999, 1e-12);
}

TEST(Lag, TimeEdgeCases) {
    struct Row {
        double time;
        std::vector<double> expected; // for the input 2, 4, 4
    };
    // The coefficient of a single step, used for the 1e-6 s row since that time is shorter than
    // the 20.8 µs between samples. Its outputs are about 1.998, 3.997998 and 3.999998.
    const double c = 0.0010000000000000002;
    const std::vector<Row> rows = {
        {0.0, {2, 4, 4}},
        {-3.0, {2, 4, 4}},
        {notANumber, {2, 4, 4}},
        {inf, {0, 0, 0}},
        {1e-6,
         {(1 - c) * 2, c * (1 - c) * 2 + (1 - c) * 4, c * (c * (1 - c) * 2 + (1 - c) * 4) + (1 - c) * 4}},
    };
    for (const Row& row : rows) {
        // A new generator for each row starts from a state of 0, which the infinite time needs: it
        // holds the starting state and so gives zeros.
        GeneratorHarness harness;
        const auto out =
            harness.renderChannel(make<Lag::Audio>(sequence({2, 4, 4}), row.time, 1.0, 0.0), {3});
        for (size_t n = 0; n < 3; ++n)
            EXPECT_TRUE(sameDouble(out[n], row.expected[n])) << "time " << row.time << " sample " << n;
    }
}

TEST(Lag, GeneratorTimeIsReadPerSample) {
    GeneratorHarness harness;
    const auto times = sequence({0.0, 1e-3, 2e-3, 2e-3, 2e-3, 2e-3});
    const auto lag = make<Lag::Audio>(1.0, times, 1.0, 0.0);
    const auto out = harness.renderChannel(lag, {6});
    double y = 0.0;
    // Repeats the values of the time signal above; the two lists have to be changed together.
    const double tn[] = {0.0, 1e-3, 2e-3, 2e-3, 2e-3, 2e-3};
    for (size_t n = 0; n < 6; ++n) {
        const double c = sixtyDecibelCoefficient(tn[n], 48000.0);
        y = c * y + (1 - c) * 1.0;
        EXPECT_TRUE(sameDouble(out[n], y)) << n;
    }
}

TEST(Lag, InputWithoutChannelsReadsAsZeros) {
    GeneratorHarness harness;
    const auto none = make<SequenceSource>(std::vector<double>{1}, true);
    // The time of 0 passes the input straight through, so a 0 read in place of the missing channel
    // gives 0·2 + 0.5. Had the source's value 1 been read, the result would be 2.5.
    EXPECT_EQ(harness.renderChannel(make<Lag::Audio>(none, 0.0, 2.0, 0.5), {3}),
              (std::vector<double>(3, 0.5)));
}

TEST(Lag, StateBelowTheDenormalGuardIsStoredAsZero) {
    GeneratorHarness harness;
    // Coefficient 0.5 (60 dB in ~9.97 samples): a state of 3e-30 halves to 7.5e-31 in two samples.
    const double time = -6.907755278982137 / std::log(0.5) / 48000.0;
    const auto lag = make<Lag::Audio>(0.0, time, 1.0, 0.0);
    // Sets the memory from which the next block starts. The two samples are then 1.5e-30 and
    // 7.5e-31, and only the second, the one to be stored, lies below 1e-30.
    lag->y1 = 3e-30;
    const auto out = harness.renderChannel(lag, {2});
    EXPECT_GT(out[1], 0.0);
    EXPECT_LT(out[1], 1e-30);
    EXPECT_EQ(lag->y1, 0.0);
    lag->y1 = notANumber;
    EXPECT_TRUE(std::isnan(harness.renderChannel(lag, {1})[0])); // the frame shows it, not hidden
    EXPECT_EQ(lag->y1, 0.0);                                     // and the memory starts again from rest
}

TEST(Lag, CountZeroLeavesTheAudioClassAlone) {
    GeneratorHarness harness;
    const auto lag = make<Lag::Audio>(1.0, 0.01, 1.0, 0.0);
    lag->y1 = 0.25;
    const SynthGraph graph = harness.beginSegment(0);
    // Called directly with a count of 0. The input of 1 would pull the state up from 0.25 if even
    // one step were taken, as the control variant does for an empty segment.
    lag->calculatedSamples(graph, 0);
    EXPECT_EQ(lag->y1, 0.25);
}

// One step per segment with R = sampleRate / blockSize, held over the segment; the step happens even for an
// empty segment.
TEST(Lag, ControlStepsOncePerSegment) {
    GeneratorHarness harness({.blockSize = 512});
    const auto lag = make<Lag::Control>(1.0, 0.1, 2.0, 1.0);
    // The lag time of 0.1 s is 9.375 steps at 93.75 steps per second, which makes c about 0.479
    // and the first output about 2.043.
    const double c = std::exp(-6.907755278982137 / (0.1 * 48000.0 / 512.0));
    const auto first = harness.renderChannel(lag, {100});
    EXPECT_EQ(first, std::vector<double>(100, (1 - c) * 2.0 + 1.0));
    // The held value is stored after scaling and offset, while y1 keeps the unscaled state.
    EXPECT_EQ(lag->previousOutputValue, (1 - c) * 2.0 + 1.0);
    // The empty segment advances y1 to its second step but leaves the held value at the first. The
    // seven frames that follow therefore show the third step.
    harness.renderChannel(lag, {0});
    EXPECT_EQ(lag->y1, c * (1 - c) + (1 - c));
    EXPECT_EQ(lag->previousOutputValue, (1 - c) * 2.0 + 1.0);
    const auto third = harness.renderChannel(lag, {7});
    const double y3 = c * (c * (1 - c) + (1 - c)) + (1 - c);
    EXPECT_EQ(third, std::vector<double>(7, y3 * 2.0 + 1.0));
}

TEST(Lag2, CascadesTwoEqualSections) {
    GeneratorHarness harness;
    const auto out = harness.renderChannel(make<Lag2::Audio>(sequence({1, 3, -2, 5}), 1e-4, 1.0, 0.0), {4});
    const double c = sixtyDecibelCoefficient(1e-4, 48000.0);
    double a = 0, y = 0;
    const double xs[] = {1, 3, -2, 5};
    for (size_t n = 0; n < 4; ++n) {
        a = c * a + (1 - c) * xs[n];
        // The second section reads the value of `a` just updated in this sample. Swapping the two
        // lines would delay the cascade by one sample.
        y = c * y + (1 - c) * a;
        EXPECT_TRUE(sameDouble(out[n], y)) << n;
    }
}

// Rising (a tie included) uses lagUp, falling uses lagDown, sample by sample.
TEST(LagUpDown, ChoosesTheTimeByDirection) {
    GeneratorHarness harness;
    const double up = 1e-4, down = 1e-3;
    const auto lag = make<LagUpDown::Audio>(sequence({0, 1, 1, -1, -1}), up, down, 1.0, 0.0);
    const auto out = harness.renderChannel(lag, {5});
    const double cUp = sixtyDecibelCoefficient(up, 48000), cDown = sixtyDecibelCoefficient(down, 48000);
    double y = 0.0;
    const double xs[] = {0, 1, 1, -1, -1};
    for (size_t n = 0; n < 5; ++n) {
        // The direction is decided against the state before this sample's update. With 48 steps
        // for falling against 4.8 for rising, a wrong choice shows at once.
        const double c = y <= xs[n] ? cUp : cDown;
        y = c * y + (1 - c) * xs[n];
        EXPECT_TRUE(sameDouble(out[n], y)) << n;
    }
    // the tie at n = 0 took the rising coefficient: 0 stays 0 either way, so look at a falling state instead
    EXPECT_LT(out[3], out[2]);
}

// Each section of Lag2UpDown compares its own input with its own state: after a short pulse the first section
// falls while the second, still below it, keeps rising.
TEST(Lag2UpDown, SectionsChooseTheirDirectionIndependently) {
    GeneratorHarness harness;
    const double up = 1e-3, down = 2e-3;
    std::vector<double> xs = {1, 1, 1, 0, 0, 0};
    const auto out = harness.renderChannel(make<Lag2UpDown::Audio>(sequence(xs), up, down, 1.0, 0.0), {6});
    const double cUp = sixtyDecibelCoefficient(up, 48000), cDown = sixtyDecibelCoefficient(down, 48000);
    double a = 0, y = 0;
    bool secondRoseWhileFirstFell = false;
    for (size_t n = 0; n < xs.size(); ++n) {
        const double previousA = a, previousY = y;
        // Both conditions compare the old `a`, because the whole right side is evaluated before
        // the assignment.
        a = (a <= xs[n] ? cUp : cDown) * a + (1 - (a <= xs[n] ? cUp : cDown)) * xs[n];
        // The second section compares its state with the new output of the first, not with xs[n].
        // At n = 3 the input is 0, yet `y` rises from about 0.090 to 0.121 while `a` falls from
        // about 0.351 to 0.326.
        const double c2 = y <= a ? cUp : cDown;
        y = c2 * y + (1 - c2) * a;
        EXPECT_TRUE(sameDouble(out[n], y)) << n;
        secondRoseWhileFirstFell = secondRoseWhileFirstFell || (a < previousA && y > previousY);
    }
    EXPECT_TRUE(secondRoseWhileFirstFell);
}

TEST(LagUpDown, ControlReadsBothTimesAndStepsOnce) {
    GeneratorHarness harness;
    const auto lag = make<Lag2UpDown::Control>(1.0, 0.0, 1.0, 1.0, 0.0);
    EXPECT_EQ(harness.renderChannel(lag, {64}), std::vector<double>(64, 1.0)); // rising: lagUp 0 jumps
    // The time for the other direction is 10 s here, so choosing it would leave the output close
    // to 0 after the single step.
    const auto falling = make<LagUpDown::Control>(-1.0, 10.0, 0.0, 1.0, 0.0);
    EXPECT_EQ(harness.renderChannel(falling, {64}), std::vector<double>(64, -1.0)); // falling: lagDown 0
}

TEST(Slew, FirstSampleJumpsThenRampsAtTheRate) {
    GeneratorHarness harness;
    std::vector<double> xs(60, 1.0);
    xs[0] = 0.0;
    // 1000 units per second are 1/48 per sample, so a step from 0 to 1 takes 48 samples and then
    // stays at the input.
    const auto slew = make<Slew::Audio>(sequence(xs), 1000.0, 1000.0, 1.0, 0.0);
    const auto out = harness.renderChannel(slew, {60});
    EXPECT_EQ(out[0], 0.0);
    for (size_t n = 1; n < 48; ++n)
        EXPECT_NEAR(out[n], static_cast<double>(n) / 48.0, 1e-12) << n;
    EXPECT_EQ(out[48], 1.0);
    EXPECT_EQ(out[59], 1.0);

    // The first sample takes the input whatever the rates are. With both rates at 0 nothing moves
    // afterwards, so 0.7 stays while the input swings both ways.
    const auto frozen = make<Slew::Audio>(sequence({0.7, 5, -5, 3}), 0.0, 0.0, 1.0, 0.0);
    EXPECT_EQ(harness.renderChannel(frozen, {4}), std::vector<double>(4, 0.7));
}

TEST(Slew, RatesArePerSampleAndAMissingRateBlockIsZero) {
    GeneratorHarness harness;
    // 4800 per second allows 0.1 per sample. The rises at samples 1 and 2 use it, and the rate of
    // 0 from sample 3 on holds 0.2.
    const auto rates = sequence({4800.0, 4800.0, 4800.0, 0.0, 0.0, 0.0});
    const auto slew = make<Slew::Audio>(sequence({0, 1, 1, 1, 1, 1}), rates, 0.0, 1.0, 0.0);
    EXPECT_EQ(harness.renderChannel(slew, {6}), (std::vector<double>{0, 0.1, 0.2, 0.2, 0.2, 0.2}));
    // a rate generator whose block has no channel gives rate 0 for the whole block
    const auto none = make<SequenceSource>(std::vector<double>{1}, true);
    const auto stuck = make<Slew::Audio>(sequence({0, 1, 1}), none, 0.0, 1.0, 0.0);
    EXPECT_EQ(harness.renderChannel(stuck, {3}), (std::vector<double>{0, 0, 0}));
}

TEST(Slew, NegativeRatePullsTheBoundPastTheState) {
    GeneratorHarness harness;
    // The largest allowed rise becomes -0.1 per sample, so the upper bound lies below the state
    // and drags it down although the input is above.
    const auto slew = make<Slew::Audio>(sequence({0, 1, 1}), -4800.0, 0.0, 1.0, 0.0);
    const auto out = harness.renderChannel(slew, {3});
    EXPECT_EQ(out[0], 0.0);
    EXPECT_NEAR(out[1], -0.1, 1e-15);
    EXPECT_NEAR(out[2], -0.2, 1e-15);
}

TEST(Slew, TinyValuesAreNotFlushed) {
    GeneratorHarness harness;
    const auto slew = make<Slew::Audio>(1e-35, 1.0, 1.0, 1.0, 0.0);
    harness.renderChannel(slew, {4});
    // 1e-35 is smaller than the values the lag tests see stored as 0; the slew keeps its state
    // unchanged.
    EXPECT_EQ(slew->_state, 1e-35);
}

TEST(Slew, ControlRisesByRateTimesBlockPerSegment) {
    GeneratorHarness harness({.blockSize = 512});
    const auto slew = make<Slew::Control>(1.0, 1.0, 1.0, 1.0, 0.0);
    // The state is set by hand and marked as started; otherwise the first step would jump straight
    // to 1 and show no ramp. One step then rises by 1.0 · 512 / 48000, about 0.0107.
    slew->_state = 0.0;
    slew->_initialized = true;
    EXPECT_EQ(harness.renderChannel(slew, {512}), std::vector<double>(512, 512.0 / 48000.0));
    const auto fresh = make<Slew::Control>(0.25, 0.0, 0.0, 2.0, 0.0);
    EXPECT_EQ(harness.renderChannel(fresh, {3}), std::vector<double>(3, 0.5)); // the first step jumps
    EXPECT_EQ(fresh->previousOutputValue, 0.5);
}
