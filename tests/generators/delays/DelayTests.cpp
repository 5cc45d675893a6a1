// Delay lines, combs and all-pass delays: ring sizing and its limits, the read modes, exact delays of an
// impulse, the feedback rules, and sox's delay effect as an outside peer.

#include "QuenmoorSynth/audiofiles/WavFile.hpp"
#include "QuenmoorSynth/generators/delays/CombFilters.hpp"
#include "QuenmoorSynth/generators/delays/DelayLines.hpp"
#include "QuenmoorSynth/generators/filters/FilterErrors.hpp"

#include "tests/generators/filters/FilterTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"
#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorFilterTest;
using QuenmoorTest::GeneratorHarness;

namespace {

constexpr double sr = 48000.0;

std::vector<double> impulse(size_t length, size_t at = 0) {
    std::vector<double> samples(length, 0.0);
    samples[at] = 1.0;
    return samples;
}

std::vector<double> ramp(size_t length) {
    std::vector<double> samples(length);
    for (size_t n = 0; n < length; ++n)
        samples[n] = static_cast<double>(n + 1);
    return samples;
}

/// A delay of `samples` at the harness rate, in seconds.
double seconds(double samples) {
    return samples / sr;
}

} // namespace

// The ring has to be larger than the longest delay, because tap 0, the current input, takes a slot
// too: 1023 samples fit in 1024, but 1024 need 2048. The smallest size is 2, even for a longest
// delay of 0 or a rate of 0. Fractions round up, so 1e-9 s counts as 1 sample.
TEST(DelayRing, SizesAreThePowerOfTwoAboveTheLongestDelay) {
    struct Row {
        double maxDelay, sampleRate;
        int64_t maxDelaySamples, size;
    };
    for (const Row& row : std::vector<Row>{{1.0, 48000.0, 48000, 65536},
                                           {1023.0, 1.0, 1023, 1024},
                                           {1024.0, 1.0, 1024, 2048},
                                           {0.0, 48000.0, 0, 2},
                                           {1.0, 0.0, 0, 2},
                                           {1e-9, 48000.0, 1, 2}}) {
        const DelayLine line(0.0, row.maxDelay, 0.0, row.sampleRate, DelayInterpolation::none, 1.0, 0.0);
        EXPECT_EQ(line.ring.maxDelaySamples, row.maxDelaySamples) << row.maxDelay << " " << row.sampleRate;
        EXPECT_EQ(line.ring.size(), row.size) << row.maxDelay << " " << row.sampleRate;
    }
    // 60 s at 192 kHz is 11,520,000 samples, exactly the limit and still accepted; the next test
    // refuses 61 s at that rate.
    EXPECT_EQ(delayLengthSamples(60.0, 192000.0), delayMaxLengthSamples);
}

// Sizes from graph text or user code are bounded before anything is allocated.
TEST(DelayRing, UnusableLengthsThrowBeforeAllocating) {
    // The pairs cover NaN, infinite and negative operands, products over the limit such as 1e6 s
    // at 48 kHz, and two finite values whose product overflows to infinity.
    const std::vector<std::pair<double, double>> refused = {
        {notANumber, 48000.0}, {inf, 48000.0},  {-0.1, 48000.0},
        {1.0, notANumber},     {1.0, -48000.0}, {1.0, inf},
        {61.0, 192000.0},      {1e6, 48000.0},  {1e300, 1e300}};
    for (const auto& [maxDelay, rate] : refused) {
        EXPECT_FALSE(delayLengthSamples(maxDelay, rate)) << maxDelay << " " << rate;
        // Gives the kind of the FilterError that `build` throws, or an empty optional if it throws
        // nothing, so a constructor that accepts the length fails the comparison. Both returns
        // must deduce the same optional type.
        const auto kindOf = [](auto build) {
            try {
                build();
            } catch (const FilterError& error) {
                return std::optional(error.kind());
            }
            return std::optional<FilterError::Kind>();
        };
        EXPECT_EQ(
            kindOf([&] { make<DelayLine>(0.0, maxDelay, 0.1, rate, DelayInterpolation::none, 1.0, 0.0); }),
            FilterError::Kind::delayLength);
        EXPECT_EQ(kindOf([&] {
                      make<DelayLineFeedback>(0.0, maxDelay, 0.1, 1.0, 0.001, rate, DelayInterpolation::cubic,
                                              1.0, 0.0);
                  }),
                  FilterError::Kind::delayLength);
        EXPECT_EQ(kindOf([&] {
                      make<CombFilter>(0.0, maxDelay, 0.1, 1.0, rate, DelayInterpolation::linear, 1.0, 0.0);
                  }),
                  FilterError::Kind::delayLength);
        EXPECT_EQ(kindOf([&] {
                      make<AllpassFilter>(0.0, maxDelay, 0.1, 1.0, rate, DelayInterpolation::linear, 1.0,
                                          0.0);
                  }),
                  FilterError::Kind::delayLength);
    }
}

// `none` drops the fraction, so 2.7 reads 2 back. `linear` at 1.5 averages taps 1 and 2: frame 1
// gives (1 + 0) / 2 = 0.5. `cubic` at 1.5 weighs taps 0 to 3 by -1/16, 9/16, 9/16 and -1/16: frame
// 1 gives -2/16 + 9/16 = 0.4375. It needs a tap on the newer side of the interval it reads, so its
// delay cannot go below 1.
TEST(DelayLine, ReadModesAtWholeAndFractionalDelays) {
    struct Row {
        DelayInterpolation mode;
        double delaySamples;
        std::vector<double> expected; // over the input 1, 2, 3, ... from a silent ring
    };
    const std::vector<Row> rows = {
        {DelayInterpolation::none, 1.0, {0, 1, 2, 3, 4}},
        {DelayInterpolation::none, 2.7, {0, 0, 1, 2, 3}},
        {DelayInterpolation::linear, 1.5, {0, 0.5, 1.5, 2.5, 3.5}},
        {DelayInterpolation::linear, 2.0, {0, 0, 1, 2, 3}},
        // tap 0 is the current input: a delay of 0 passes the signal, half a sample averages two inputs
        {DelayInterpolation::none, 0.0, {1, 2, 3, 4, 5}},
        {DelayInterpolation::linear, 0.5, {0.5, 1.5, 2.5, 3.5, 4.5}},
        {DelayInterpolation::cubic, 2.0, {0, 0, 1, 2, 3}},
        {DelayInterpolation::cubic, 1.5, {-0.0625, 0.4375, 1.5, 2.5, 3.5}},
        {DelayInterpolation::allpass, 3.0, {0, 0, 0, 1, 2}},
        {DelayInterpolation::cubic, 0.0, {0, 1, 2, 3, 4}}, // smallest delay 1
        {DelayInterpolation::allpass, 0.2, {0, 1, 2, 3, 4}},
    };
    for (const Row& row : rows) {
        GeneratorHarness harness;
        const auto line =
            make<DelayLine>(sequence(ramp(5)), 0.01, seconds(row.delaySamples), sr, row.mode, 1.0, 0.0);
        // The break after two frames falls inside most of the delays, so the ring and its position
        // have to carry over from one segment to the next.
        const auto out = harness.renderChannel(line, {2, 3});
        for (size_t n = 0; n < 5; ++n)
            EXPECT_NEAR(out[n], row.expected[n], 1e-12)
                << static_cast<int>(row.mode) << " delay " << row.delaySamples << " frame " << n;
    }
}

TEST(DelayLine, AllpassReadAtAFractionFollowsItsRecursion) {
    GeneratorHarness harness;
    const auto line =
        make<DelayLine>(sequence(ramp(6)), 0.01, seconds(1.5), sr, DelayInterpolation::allpass, 1.0, 0.0);
    const auto out = harness.renderChannel(line, {6});
    // The coefficient is (1 - f) / (1 + f) with the fraction f = 0.5, which gives 1/3.
    const double eta = 0.5 / 1.5;
    double s = 0.0;
    const auto tap = [](int64_t n, int64_t back) {
        return n - back >= 0 ? static_cast<double>(n - back + 1) : 0.0;
    };
    for (int64_t n = 0; n < 6; ++n) {
        // The s on the right is still the previous output. Frame 1 gives 0 + (1 - 0) / 3 = 0.333
        // and frame 2 gives 1 + (2 - 0.333) / 3 = 1.556.
        s = tap(n, 2) + eta * (tap(n, 1) - s);
        EXPECT_NEAR(out[static_cast<size_t>(n)], s, 1e-12) << n;
    }
}

TEST(DelayLine, ClampsDelaysToTheRing) {
    struct Row {
        double delaySeconds;
        size_t echoAt;
    };
    // maxDelay 0.01 s: 480 samples; 2 s reads 480 back; negative and NaN delays read the current input.
    for (const Row& row :
         std::vector<Row>{{2.0, 480}, {inf, 480}, {-1.0, 0}, {notANumber, 0}, {seconds(37), 37}}) {
        GeneratorHarness harness;
        // A longest delay of 480 samples takes a ring of 512. Rendering 1024 frames goes round it
        // twice, so an impulse read again one turn later would appear 512 frames after its echo
        // and fail the exact comparison.
        const auto line = make<DelayLine>(sequence(impulse(2048)), 0.01, row.delaySeconds, sr,
                                          DelayInterpolation::none, 1.0, 0.0);
        const auto out = harness.renderChannel(line, {512, 512});
        for (size_t n = 0; n < out.size(); ++n)
            ASSERT_EQ(out[n], n == row.echoAt ? 1.0 : 0.0) << row.delaySeconds << " frame " << n;
    }
}

// A delay that sweeps through 0 never reads what the ring held one ring length earlier: on a ramp, a linear
// read at D samples is the ramp D samples back.
TEST(DelayLine, ModulatedDelayThroughZeroReadsNoStaleSamples) {
    GeneratorHarness harness;
    std::vector<double> delays;
    // The sweep runs between -3 and 3 samples, and its negative half has to clamp to 0. The
    // longest delay, 1e-4 s, is 4.8 samples, rounded up to 5 in a ring of only 8, so a stale read
    // would be off by 8 on the ramp.
    for (int n = 0; n < 4096; ++n)
        delays.push_back(seconds(3.0 * std::sin(n * 0.01)));
    const auto line = make<DelayLine>(sequence(ramp(4096)), 1e-4, sequence(delays), sr,
                                      DelayInterpolation::linear, 1.0, 0.0);
    const auto out = harness.renderChannel(line, std::vector<int64_t>(8, 512));
    for (size_t n = 8; n < out.size(); ++n) {
        const double D = std::min(5.0, std::max(0.0, delays[n] * sr));
        ASSERT_NEAR(out[n], static_cast<double>(n + 1) - D, 1e-9) << n;
    }
}

// A delay generator that delivers no channel is read once, as a constant (0 here: the current input).
TEST(DelayLine, DelayGeneratorWithoutChannelsIsReadAsAConstant) {
    GeneratorHarness harness;
    const auto none = make<SequenceSource>(std::vector<double>{1.0}, true);
    const auto line = make<DelayLine>(sequence(ramp(5)), 0.01, none, sr, DelayInterpolation::none, 1.0, 0.0);
    EXPECT_EQ(harness.renderChannel(line, {5}), (std::vector<double>{1, 2, 3, 4, 5}));
}

TEST(DelayLineFeedback, EchoesFallToTheTargetAmplitude) {
    struct Row {
        double decay, target, delay;
        double g;
    };
    // The loop gain is target^(delay / decay): 0.001^(0.1 / 1) = 0.501, so ten trips in one second
    // reach 0.001. Targets of 1 or more would give echoes that never fade, and are held at 0.9999.
    // A decay, target or delay of 0 turns the feedback off.
    const double tenth = std::exp(std::log(0.001) * 0.1);
    for (const Row& row : std::vector<Row>{{1.0, 0.001, 0.1, tenth},
                                           {1.0, 1.0, 0.1, 0.9999},
                                           {1.0, 5.0, 0.1, 0.9999},
                                           {0.0, 0.001, 0.1, 0.0},
                                           {1.0, 0.0, 0.1, 0.0},
                                           {1.0, 0.001, 0.0, 0.0}}) {
        GeneratorHarness harness;
        const auto line = make<DelayLineFeedback>(sequence(impulse(20000)), 0.2, row.delay, row.decay,
                                                  row.target, sr, DelayInterpolation::none, 1.0, 0.0);
        const auto out = harness.renderChannel(line, std::vector<int64_t>(30, 512));
        // With feedback the shortest delay is one sample, because what goes into the ring depends
        // on what was just read from it. A delay of 0 therefore still echoes once, at frame 1.
        const size_t d = row.delay > 0.0 ? 4800 : 1;
        EXPECT_EQ(line->_cachedFeedback, row.g) << row.decay << " " << row.target << " " << row.delay;
        EXPECT_EQ(out[0], 0.0);
        EXPECT_EQ(out[d], 1.0);
        EXPECT_NEAR(out[2 * d], row.g, 1e-15);
        EXPECT_NEAR(out[3 * d], row.g * row.g, 1e-15);
    }
    EXPECT_NEAR(std::exp(std::log(0.001) * 0.1), 0.501187, 1e-6);
}

TEST(DelayLineFeedback, RingValuesBelowTheGuardAreStoredAsZero) {
    GeneratorHarness harness;
    // After one sample of delay 1e-31 would come back at frame 1, and with a loop gain this close
    // to 1 it would hardly fade. The comparison is exact, so it would show.
    const auto line = make<DelayLineFeedback>(sequence({1e-31, 0, 0, 0}), 0.01, seconds(1), 1.0, 0.5, sr,
                                              DelayInterpolation::none, 1.0, 0.0);
    const auto out = harness.renderChannel(line, {4});
    EXPECT_EQ(out, (std::vector<double>{0, 0, 0, 0}));
}

TEST(CombFilter, ImpulseEchoesWithTheLoopGain) {
    // g = 0.5 with a delay of 10 samples: T = ln 0.001 · d / ln 0.5
    const double d = seconds(10);
    // This solves g = 0.001^(d / T) for T, which comes to about 0.00208 s.
    const double T = std::log(0.001) * d / std::log(0.5);
    GeneratorHarness combHarness, allpassHarness;
    const auto comb =
        make<CombFilter>(sequence(impulse(64)), 0.01, d, T, sr, DelayInterpolation::none, 1.0, 0.0);
    const auto allpass =
        make<AllpassFilter>(sequence(impulse(64)), 0.01, d, T, sr, DelayInterpolation::none, 1.0, 0.0);
    const auto c = combHarness.renderChannel(comb, {7, 25});
    const auto a = allpassHarness.renderChannel(allpass, {7, 25});
    for (size_t n = 0; n < c.size(); ++n) {
        const double combExpected = n == 0 ? 1.0 : n == 10 ? 0.5 : n == 20 ? 0.25 : n == 30 ? 0.125 : 0.0;
        // The all-pass starts with -g times the input, here -0.5. Its first echo is 1 - g * g =
        // 0.75, and each later one is g times the one before: 0.375, then 0.1875.
        const double allpassExpected = n == 0    ? -0.5
                                       : n == 10 ? 0.75
                                       : n == 20 ? 0.375
                                       : n == 30 ? 0.1875
                                                 : 0.0;
        EXPECT_NEAR(c[n], combExpected, 1e-15) << n;
        EXPECT_NEAR(a[n], allpassExpected, 1e-15) << n;
    }
}

TEST(CombFilter, LoopGainFollowsTheSixtyDecibelRule) {
    // 0.001^(0.05 / 1) = 0.708. A negative decay time passes its sign to the gain, so the echoes
    // alternate in sign but fade equally fast. A delay that is not positive, a decay time of 0, or
    // NaN in either gives a gain of 0, which keeps NaN out of the loop.
    EXPECT_NEAR(combLoopGain(0.05, 1.0), 0.707946, 1e-6);
    EXPECT_NEAR(combLoopGain(0.05, -1.0), -0.707946, 1e-6);
    EXPECT_EQ(combLoopGain(0.0, 1.0), 0.0);
    EXPECT_EQ(combLoopGain(-0.1, 1.0), 0.0);
    EXPECT_EQ(combLoopGain(notANumber, 1.0), 0.0);
    EXPECT_EQ(combLoopGain(0.05, 0.0), 0.0);
    EXPECT_EQ(combLoopGain(0.05, notANumber), 0.0);
    // decay time 0: the comb passes its input, the all-pass is a plain delay
    GeneratorHarness h1, h2;
    const auto noise = whiteNoise(600, 1.0);
    EXPECT_EQ(h1.renderChannel(make<CombFilter>(sequence(noise), 0.01, seconds(5), 0.0, sr,
                                                DelayInterpolation::none, 1.0, 0.0),
                               {300, 300}),
              noise);
    const auto delayed = h2.renderChannel(
        make<AllpassFilter>(sequence(noise), 0.01, seconds(5), 0.0, sr, DelayInterpolation::none, 1.0, 0.0),
        {300, 300});
    for (size_t n = 5; n < 600; ++n)
        ASSERT_EQ(delayed[n], noise[n - 5]);
}

// A modulated delay takes each sample's own gain; the cache keeps the last constant values.
TEST(CombFilter, ModulatedParametersComputeTheGainPerSample) {
    GeneratorHarness harness;
    const auto comb = make<CombFilter>(sequence(impulse(64)), 0.01, sequence({seconds(2), seconds(3)}), 1.0,
                                       sr, DelayInterpolation::none, 1.0, 0.0);
    const auto out = harness.renderChannel(comb, {8});
    // frames alternate delays 2 and 3: the impulse comes back at frame 2 (delay 2), then 5, 7 …
    EXPECT_EQ(out[0], 1.0);
    EXPECT_NEAR(out[2], combLoopGain(seconds(2), 1.0), 1e-15);
    // Gains worked out per sample are not written to the cache. No constant delay was seen here,
    // so both fields keep the values they had before the render.
    EXPECT_EQ(comb->prevDelaySecs, -1.0);
    EXPECT_EQ(comb->cachedG, 0.0);
}

// sox's delay effect pads the start with silence: with no interpolation ours is the same signal.
TEST(DelayLineAgainstSox, TenthOfASecondMatchesSoxDelay) {
    QuenmoorTest::TemporaryFolder folder;
    const int64_t length = 48000;
    std::vector<float> narrow(static_cast<size_t>(length));
    const auto noise = whiteNoise(static_cast<size_t>(length), 0.5, 7);
    // Our line gets these same floats further down, so the rounding from double to float does not
    // count as a difference between the two delays.
    for (size_t n = 0; n < narrow.size(); ++n)
        narrow[n] = static_cast<float>(noise[n]);
    {
        // The inner block destroys the writer before sox opens the file.
        WavFileWriter writer(folder / "in.wav", 1, sr, WavEncoding::float32);
        writer.write(narrow, length);
    }
    // -D turns off dither, which would add noise to the output. Raw 64-bit floats have no header,
    // so the bytes can be copied straight into doubles.
    const auto result =
        QuenmoorTest::runTool({"sox", "-D", "-V1", (folder / "in.wav").string(), "-t", "raw", "-e",
                               "floating-point", "-b", "64", (folder / "out.f64").string(), "delay", "0.1"});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    const auto bytes = QuenmoorTest::readFileBytes(folder / "out.f64");
    std::vector<double> theirs(bytes.size() / sizeof(double));
    std::memcpy(theirs.data(), bytes.data(), theirs.size() * sizeof(double));
    // sox may return more frames than it was given, since the silence goes in front. Only our
    // frames are compared, and this check keeps that index in range.
    ASSERT_GE(theirs.size(), static_cast<size_t>(length));

    GeneratorHarness harness;
    const auto line = make<DelayLine>(sequence(std::vector<double>(narrow.begin(), narrow.end())), 0.1, 0.1,
                                      sr, DelayInterpolation::none, 1.0, 0.0);
    std::vector<int64_t> segments(static_cast<size_t>(length / 512), 512);
    segments.push_back(length % 512);
    const auto ours = harness.renderChannel(line, segments);
    double difference = 0.0;
    for (size_t n = 0; n < ours.size(); ++n)
        difference = std::max(difference, std::fabs(ours[n] - theirs[n]));
    EXPECT_EQ(ours[4800], static_cast<double>(narrow[0]));
    const double level = peakFrom(ours, 0);
    ASSERT_GT(level, 0.1);
    // The largest difference is taken relative to our peak; -150 dB is a factor of about 3e-8. The
    // floor of 1e-300 keeps the logarithm finite when both signals agree exactly.
    EXPECT_LT(20.0 * std::log10(std::max(difference, 1e-300) / level), -150.0);
}
