/*
 * Tests the triode stage by its sound and by its inner values. Sines, constants and silence are
 * rendered to check symmetry, the removal of DC and the decay of the coupling filter, while the
 * cached pole and the filter memory are read directly. Input, drive, bias and oversampling factor
 * go to the stage in that order. Several tests render two stages and compare them, so both must
 * start fresh and get the same input.
 */
#include "QuenmoorSynth/generators/shaping/TriodeStage.hpp"

#include "QuenmoorSynth/generators/shaping/ShapingError.hpp"
#include "tests/generators/triggers/ControlTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorControlTest;

namespace {

// Each phase is computed from the index and not accumulated, so long signals do not drift. At 1000
// Hz and 48 kHz the first peak is sample 12, a quarter of the 48-sample period.
std::vector<double> sine(double frequency, double amplitude, int64_t frames, double sampleRate = 48000.0) {
    std::vector<double> values(static_cast<size_t>(frames));
    for (int64_t i = 0; i < frames; ++i)
        values[static_cast<size_t>(i)] =
            amplitude * std::sin(2.0 * M_PI * frequency * static_cast<double>(i) / sampleRate);
    return values;
}

} // namespace

TEST(TriodeStage, RefusesOversamplingFactorsOtherThanTwoOrFour) {
    // 8 is refused although it is a power of two, and 1, which would mean no oversampling, is
    // refused as well.
    for (int64_t factor : {0, 1, 3, 8, -2})
        EXPECT_THROW(make<TriodeStage>(0.0, 1.0, 0.0, factor), ShapingError) << factor;
    EXPECT_NO_THROW(make<TriodeStage>(0.0, 1.0, 0.0, 2));
    EXPECT_NO_THROW(make<TriodeStage>(0.0, 1.0, 0.0, 4));
}

TEST(TriodeStage, ABiasedSineHasNoDCAfterTheCouplingFilter) {
    // 1000 Hz at 48 kHz: whole periods of 48 samples. After 1 s the coupling high-pass has settled.
    for (int64_t factor : {2, 4}) {
        SCOPED_TRACE(factor);
        const int64_t frames = 96000;
        const std::vector<double> out = renderInSegments(
            [&] { return make<TriodeStage>(sequence(sine(1000.0, 0.8, frames)), 3.0, 0.5, factor); }, frames,
            512);
        double sum = 0.0;
        double peak = 0.0;
        // Only the last 48000 samples count. They span 1000 whole periods, so the wave itself
        // cancels out of the sum and what remains is its DC offset.
        for (int64_t i = frames - 48000; i < frames; ++i) {
            sum += out[static_cast<size_t>(i)];
            peak = std::max(peak, std::fabs(out[static_cast<size_t>(i)]));
        }
        EXPECT_LT(std::fabs(sum / 48000.0), 1e-4);
        // Keeps a silent output from passing the DC check.
        EXPECT_GT(peak, 0.5);
    }
}

// The two renders use segments of 37 and 64 samples, so the comparison also requires the output
// not to depend on the block length.
TEST(TriodeStage, UnbiasedStageIsOddSymmetricAndSilenceStaysSilent) {
    const std::vector<double> up = renderInSegments(
        [] { return make<TriodeStage>(sequence(sine(500.0, 0.5, 2048)), 1.0, 0.0, 2); }, 2048, 37);
    std::vector<double> inverted = sine(500.0, 0.5, 2048);
    for (double& x : inverted)
        x = -x;
    const std::vector<double> down =
        renderInSegments([&] { return make<TriodeStage>(sequence(inverted), 1.0, 0.0, 2); }, 2048, 64);
    for (size_t i = 0; i < up.size(); ++i)
        ASSERT_NEAR(up[i], -down[i], 1e-15) << i;
    // Silence in, exact silence out (shape(0) = 0 with any bias).
    EXPECT_EQ(renderInSegments([] { return make<TriodeStage>(0.0, 4.0, 0.7, 4); }, 1024, 512),
              std::vector<double>(1024, 0.0));
}

// A constant behind a high-pass must die away, which makes the pole visible as the ratio of
// neighbouring samples.
TEST(TriodeStage, ConstantInputDecaysWithTheCouplingPole) {
    QuenmoorTest::GeneratorHarness harness;
    auto stage = make<TriodeStage>(0.25, 1.0, 0.0, 2);
    const std::vector<double> out = harness.renderChannel(stage, {512, 512});
    // The exponent is about -221.05 / 48000 = -0.0046053, which gives 0.9954053. The pole is read
    // after rendering, once the stage has met the harness's sample rate.
    EXPECT_EQ(stage->_cachedCouplingPole, std::exp(-2.0 * M_PI * 35.18169266243239 / 48000.0));
    EXPECT_NEAR(stage->_cachedCouplingPole, 0.99540531, 1e-8);
    // Once the halfband filters have settled, each sample is pole x the one before.
    for (size_t i = 100; i < out.size(); ++i)
        ASSERT_NEAR(out[i], stage->_cachedCouplingPole * out[i - 1], 1e-12) << i;
    // An output of zeros would satisfy the ratio check too, so the signal must still be clearly
    // present here.
    EXPECT_GT(out[100], 0.1);
    QuenmoorTest::GeneratorHarness at44k({.sampleRate = 44100.0});
    auto other = make<TriodeStage>(0.25, 1.0, 0.0, 2);
    at44k.render(other, {64});
    // The corner frequency stays fixed and the pole moves with the sample rate: at 44100 Hz the
    // exponent is about -0.0050125, and the pole 0.995.
    EXPECT_NEAR(other->_cachedCouplingPole, 0.995, 1e-15);
}

TEST(TriodeStage, DriveAndBiasGeneratorsContributeTheirLastSample) {
    QuenmoorTest::GeneratorHarness harness;
    std::vector<double> drive(64, 100.0);
    // The other 63 samples are 100, so using any of them, or an average, would distort far more
    // than the fixed drive of 1 and break the exact equality.
    drive.back() = 1.0;
    auto modulated = make<TriodeStage>(sequence(sine(1000.0, 0.5, 64)), sequence(drive), 0.0, 2);
    auto fixed = make<TriodeStage>(sequence(sine(1000.0, 0.5, 64)), 1.0, 0.0, 2);
    EXPECT_EQ(harness.renderChannel(modulated, {64}), harness.renderChannel(fixed, {64}));
}

TEST(TriodeStage, AStateThatStopsBeingFiniteStartsAgainFromRest) {
    QuenmoorTest::GeneratorHarness harness;
    std::vector<double> input(64, 0.1);
    // In a recursive filter a NaN feeds itself: NaN times the pole is NaN, so without a reset one
    // bad sample would silence or spoil everything after it.
    input[10] = std::numeric_limits<double>::quiet_NaN();
    auto stage = make<TriodeStage>(sequence(input), 1.0, 0.0, 2);
    harness.render(stage, {64});
    EXPECT_EQ(stage->_dcY1, 0.0);
    // The 64 input values are used up and zeros follow. Exact zeros in the output show that no
    // remainder of the earlier block is left in the filters.
    EXPECT_EQ(harness.renderChannel(stage, {64}), std::vector<double>(64, 0.0));
}

TEST(TriodeStage, NoAllocationOnTheAudioThread) {
    QuenmoorTest::GeneratorHarness harness;
    // Drive and bias each take a turn as a generator, and both oversampling factors are pulled.
    const auto counts = harness.allocationsWhilePulling(
        {make<TriodeStage>(sequence(sine(300, 0.5, 2000)), sequence({2.0}), 0.3, 2),
         make<TriodeStage>(sequence(sine(300, 0.5, 2000)), 2.0, sequence({0.3}), 4),
         make<TriodeStage>(noChannel(), 2.0, 0.0, 4)},
        {512, 37, 64});
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.frees, 0);
}
