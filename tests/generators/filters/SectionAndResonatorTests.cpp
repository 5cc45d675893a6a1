// Direct-form sections, two-pole resonators and the formant resonator: worked impulse responses, the sign
// conventions, the flush rule, the coefficient formulas and what modulated parameters do.

#include "QuenmoorSynth/generators/filters/Resonators.hpp"
#include "QuenmoorSynth/generators/filters/Sections.hpp"

#include "FilterTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorFilterTest;
using QuenmoorTest::GeneratorHarness;

namespace {

// The length must be at least 1, because the first sample is written without a check.
std::vector<double> impulse(size_t length) {
    std::vector<double> samples(length, 0.0);
    samples[0] = 1.0;
    return samples;
}

// Covers the half-open range from `from` up to but not including `to`, which must not exceed the
// size. An empty range gives 0. A sample that is not a number is skipped, since std::max keeps its
// first argument when the comparison is false.
double peakBetween(const std::vector<double>& samples, size_t from, size_t to) {
    double peak = 0.0;
    for (size_t n = from; n < to; ++n)
        peak = std::max(peak, std::fabs(samples[n]));
    return peak;
}

} // namespace

// The first-order section adds its feedback, the second-order one subtracts it.
TEST(Sections, FeedbackSignsOfTheTwoSections) {
    GeneratorHarness h1, h2;
    // With a feedback of 0.5 the first-order section gives 1, 0.5, 0.25 and so on. The cut after
    // three samples makes the fourth depend on the memory carried into the next block.
    const auto first =
        h1.renderChannel(make<FirstOrderSection>(sequence(impulse(8)), 1.0, 0.0, 0.5, 1.0, 0.0), {3, 5});
    // The same 0.5 is subtracted here, giving 1, -0.5, 0.25. Passing a coefficient from one
    // section to the other without changing its sign would turn a decaying tone into an
    // alternating one.
    const auto second = h2.renderChannel(
        make<SecondOrderSection>(sequence(impulse(8)), 1.0, 0.0, 0.0, 0.5, 0.0, 1.0, 0.0), {3, 5});
    for (size_t n = 0; n < 8; ++n) {
        // Powers of one half are exact in binary, so no tolerance is needed.
        EXPECT_EQ(first[n], std::pow(0.5, n)) << n;
        EXPECT_EQ(second[n], std::pow(-0.5, n)) << n;
    }
}

TEST(Sections, UnitGainPassesAndMovingAverageCrossesBlocks) {
    const auto noise = whiteNoise(300, 1.0);
    GeneratorHarness h1, h2, h3;
    EXPECT_EQ(
        h1.renderChannel(make<FirstOrderSection>(sequence(noise), 1.0, 0.0, 0.0, 1.0, 0.0), {1, 7, 63, 229}),
        noise);
    EXPECT_EQ(
        h2.renderChannel(make<SecondOrderSection>(sequence(noise), 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0), {300}),
        noise);
    const double third = 1.0 / 3.0;
    // The two blocks of one sample are shorter than the section's two-sample memory. The older
    // input must move along across both boundaries, or the third average would miss noise[0].
    const auto average =
        h3.renderChannel(make<SecondOrderSection>(sequence(noise), third, third, third, 0.0, 0.0, 1.0, 0.0),
                         {1, 1, 7, 63, 228});
    // Starts at 2 because the first two outputs average over zeros that stand before the input.
    for (size_t n = 2; n < noise.size(); ++n)
        ASSERT_NEAR(average[n], (noise[n] + noise[n - 1] + noise[n - 2]) / 3.0, 1e-15) << n;
}

// A tiny output is written as computed; only the memory kept at the end of a block is flushed.
TEST(Sections, OnlyTheStoredOutputMemoryIsFlushed) {
    GeneratorHarness whole, split;
    const auto a =
        whole.renderChannel(make<FirstOrderSection>(sequence({1e-31, 0, 0}), 1.0, 0.0, 1.0, 1.0, 0.0), {3});
    // The one-sample block ends with 1e-31 in memory, which is stored as 0. The next block has
    // zero input and a feedback of 1, so it stays at 0, whereas the unsplit run keeps holding
    // 1e-31.
    const auto b = split.renderChannel(
        make<FirstOrderSection>(sequence({1e-31, 0, 0}), 1.0, 0.0, 1.0, 1.0, 0.0), {1, 2});
    EXPECT_EQ(a, (std::vector<double>{1e-31, 1e-31, 1e-31}));
    EXPECT_EQ(b, (std::vector<double>{1e-31, 0.0, 0.0}));
}

TEST(Sections, CoefficientSignalsAreReadPerSample) {
    GeneratorHarness harness;
    const auto section = make<FirstOrderSection>(sequence({1, 1, 1, 1}), sequence({1, 2, 3, 4}), 0.0,
                                                 sequence({0, 0, 1, 0}), 1.0, 0.0);
    // Traced: 1·1 = 1, then 2·1 = 2, then 3·1 + 1·2 = 5, then 4·1 + 0·5 = 4. The third value needs
    // the feedback of its own sample and the output just before it.
    EXPECT_EQ(harness.renderChannel(section, {4}), (std::vector<double>{1, 2, 5, 4}));
}

TEST(ResonatingFilter, WorkedCoefficientsAndSixtyDecibelRing) {
    const ResonatorCoeffs c = resonatingCoefficients(1000.0, 1.0, 48000.0);
    // na2 is the square of the pole radius R, where R raised to the number of samples in the decay
    // time is 0.001: for 1 s at 48000 Hz, R = exp(-6.907755 / 48000). The input gain b0 is 1 - R.
    EXPECT_EQ(std::sqrt(c.na2), 0.9998560987864609);
    EXPECT_NEAR(c.b0, 0.00014390121353913266, 1e-19);
    // A decay time of zero or less makes R 0, so the gain is 1 and the input passes without
    // ringing.
    EXPECT_EQ(resonatingCoefficients(440.0, 0.0, 48000.0).b0, 1.0);
    EXPECT_EQ(resonatingCoefficients(440.0, -3.0, 48000.0).b0, 1.0);
    EXPECT_EQ(resonatingCoefficients(0.0, 1.0, 48000.0).na1, resonatingCoefficients(0.1, 1.0, 48000.0).na1);

    GeneratorHarness harness;
    const auto ring = make<ResonatingFilter>(sequence(impulse(50000)), 1000.0, 1.0, 1.0, 0.0);
    // 98 blocks of 512 are 50176 frames, enough to reach the second window, which ends at 48096.
    const auto out = harness.renderChannel(ring, std::vector<int64_t>(98, 512));
    // One period of 1000 Hz is 48 samples, so each window of 96 holds two periods and catches the
    // crest whatever the phase. The windows start one second apart, the decay time, hence the
    // ratio of 0.001.
    const double start = peakBetween(out, 0, 96);
    const double after = peakBetween(out, 48000, 48096);
    EXPECT_NEAR(after / start, 0.001, 0.001 * 0.01);
}

TEST(RingingFilter, BandwidthSetsThePoleRadius) {
    // R is 1 - π · bandwidth / sampleRate, here 1 - π · 100 / 48000 ≈ 0.993455, a straight line
    // and not an exponential.
    EXPECT_EQ(std::sqrt(ringingCoefficients(1000.0, 100.0, 48000.0).na2), 0.9934550153050212);
    // R is held at 0.9999 at most so that the ring always dies away. A bandwidth of 1.5 Hz would
    // give about 0.999902, just above the limit, and zero or negative widths would reach 1 or
    // more.
    for (double narrow : {1.5, 0.0, -10.0, 0.001})
        EXPECT_EQ(ringingCoefficients(1000.0, narrow, 48000.0).na2, 0.9999 * 0.9999) << narrow;
    // A bandwidth past sr/π, or one that is not a number, rings not at all: R is 0, where it once went
    // negative and rang 12 Hz wide at sr/2 − f.
    for (double wide : {15279.0, 30600.0, 40000.0, 1e9, notANumber}) {
        // 48000 / π is about 15278.87, so 15279 is the first whole bandwidth for which the
        // straight line falls below zero. Both feedback terms must vanish, which leaves a plain
        // gain.
        const ResonatorCoeffs c = ringingCoefficients(1000.0, wide, 48000.0);
        EXPECT_EQ(c.na2, 0.0) << wide;
        EXPECT_EQ(c.na1, 0.0) << wide;
    }
    // Wider bandwidths ring shorter: R never grows again as the bandwidth does.
    double previous = 1.0;
    // The sweep passes the point where R reaches 0 and stays there, so neighbours may be equal and
    // the check allows it. The starting value of 1 lies above the limit of 0.9999.
    for (double bandwidth = 100.0; bandwidth <= 48000.0; bandwidth += 100.0) {
        const double r = std::sqrt(ringingCoefficients(1000.0, bandwidth, 48000.0).na2);
        EXPECT_LE(r, previous) << bandwidth;
        previous = r;
    }
}

// Only the first and last values of a modulated parameter's block count.
TEST(TwoPoleResonators, ModulatedParametersInterpolateBetweenTheBlockEnds) {
    const auto noise = whiteNoise(512, 1.0);
    GeneratorHarness h1, h2, h3;
    // The two frequency signals differ only in their two middle frames, by thousands of hertz;
    // reading either frame would make the outputs differ.
    const auto a = h1.renderChannel(
        make<ResonatingFilter>(sequence(noise), sequence({100, 9000, 9000, 200}), 0.1, 1.0, 0.0), {4});
    const auto b = h2.renderChannel(
        make<ResonatingFilter>(sequence(noise), sequence({100, 150, 170, 200}), 0.1, 1.0, 0.0), {4});
    EXPECT_EQ(a, b);
    // a count of one uses the start set only
    const auto c =
        h3.renderChannel(make<RingingFilter>(sequence(noise), sequence({300, 7000}), 20.0, 1.0, 0.0), {1});
    // The memories are still zero at the first sample, so the output is the input times b0 alone,
    // and b0 shows which frequency was used: 300 and not 7000.
    EXPECT_EQ(c[0], noise[0] * ringingCoefficients(300.0, 20.0, 48000.0).b0);
}

TEST(TwoPoleResonators, ConstantParametersAreCachedUntilTheyChange) {
    GeneratorHarness harness;
    const auto ring = make<RingingFilter>(sequence(whiteNoise(64, 1.0)), 440.0, 30.0, 1.0, 0.0);
    harness.renderChannel(ring, {32});
    // The cached coefficients belong to this frequency, second parameter (here the bandwidth) and
    // sample rate together. A change that makes them depend on anything else has to extend the
    // comparison as well.
    EXPECT_EQ(ring->prevFreq, 440.0);
    EXPECT_EQ(ring->prevSecond, 30.0);
    EXPECT_EQ(ring->prevSampleRate, 48000.0);
    EXPECT_EQ(ring->cached.b0, ringingCoefficients(440.0, 30.0, 48000.0).b0);
}

TEST(Formlet, DifferenceOfTwoResonators) {
    GeneratorHarness h1, h2;
    const auto same = h1.renderChannel(
        make<Formlet::Audio>(sequence(whiteNoise(512, 1.0)), 500.0, 0.1, 0.1, 1.0, 0.0), {512});
    // With equal times both resonators compute the same numbers, so their difference is exactly 0
    // and not merely small.
    EXPECT_EQ(peakFrom(same, 0), 0.0);
    const auto out =
        h2.renderChannel(make<Formlet::Audio>(sequence(impulse(512)), 500.0, 0.001, 0.1, 1.0, 0.0), {512});
    const double ra = std::sqrt(resonatingCoefficients(500.0, 0.001, 48000.0).na2);
    const double rd = std::sqrt(resonatingCoefficients(500.0, 0.1, 48000.0).na2);
    // Each resonator's first output is its gain 1 - R, so the difference (1 - rd) - (1 - ra) is ra
    // - rd. Here ra is about 0.866 and rd about 0.9986, which makes the first sample about -0.133.
    EXPECT_NEAR(out[0], ra - rd, 1e-15);
    EXPECT_LT(out[0], 0.0);
}

TEST(Formlet, SwappedTimesNegateTheOutput) {
    const auto noise = whiteNoise(1024, 1.0);
    GeneratorHarness h1, h2;
    // A frequency signal is used so that the negation is also checked on the path that
    // interpolates coefficients. Exact equality requires both resonators to be computed by the
    // same operations in the same order.
    const auto a = h1.renderChannel(
        make<Formlet::Audio>(sequence(noise), sequence({300, 400}), 0.01, 0.2, 1.0, 0.0), {512, 512});
    const auto b = h2.renderChannel(
        make<Formlet::Audio>(sequence(noise), sequence({300, 400}), 0.2, 0.01, 1.0, 0.0), {512, 512});
    for (size_t n = 0; n < a.size(); ++n)
        ASSERT_EQ(a[n], -b[n]) << n;
}

// The control variant steps once per segment at sr / blockSize (93.75 steps per second here).
TEST(Formlet, ControlStepsOncePerSegment) {
    GeneratorHarness harness;
    const auto formlet = make<Formlet::Control>(1.0, 2.0, 0.05, 1.0, 1.0, 0.0);
    const auto out = harness.renderChannel(formlet, {100, 412});
    const double ra = std::sqrt(resonatingCoefficients(2.0, 0.05, 93.75).na2);
    const double rd = std::sqrt(resonatingCoefficients(2.0, 1.0, 93.75).na2);
    // On the first step both memories are zero and the input is 1, so the output is the decay
    // resonator's gain minus the attack resonator's, each computed at 93.75 steps per second.
    const double first = (1.0 - rd) - (1.0 - ra);
    EXPECT_NEAR(out[0], first, 1e-15);
    // The first segment covers frames 0 to 99 and holds one value. Frame 100 starts the second
    // step, which is then held to frame 511, although the two segments have different lengths.
    EXPECT_EQ(out[99], out[0]);
    EXPECT_NE(out[100], out[0]);
    EXPECT_EQ(out[511], out[100]);
}
