/*
 * Checks spectral features against values worked out by hand, mostly on frames filled bin by bin.
 * Each feature is pulled as a control generator, whose output ramps across a segment, so a
 * feature's value is read from the segment's last sample. The flux test instead runs noise through
 * a real chain, since flux depends on when hops fall between segments. Tests about ramps or
 * earlier frames keep one harness and one generator over several renders, because the state
 * carried between segments is what they examine.
 */
#include "QuenmoorSynth/generators/analysis/SpectralFeatures.hpp"

#include "tests/generators/spectral/SpectralTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using QuenmoorSpectralTest::fillFrame;
using QuenmoorTest::GeneratorHarness;

namespace {

constexpr double rate = 48000.0;
constexpr int64_t n = 64;
// 48000 / 64 = 750 Hz, so the bins run from 0 (DC) to 32 (24000 Hz).
constexpr double binWidth = rate / n;

/// Every feature over one frame, by name.
struct Features {
    std::shared_ptr<GeneratorBase> centroid, spread, entropy, flatness, rolloff;
};

// All five generators share the one frame, and the initialisers must stay in the order of the
// struct's fields.
Features featuresOf(const std::shared_ptr<SpectralBuffer>& frame, double rolloff = 0.95) {
    return {make<SpectralCentroid::Control>(frame, rate, 1.0, 0.0),
            make<SpectralSpread::Control>(frame, rate, 1.0, 0.0),
            make<SpectralEntropy::Control>(frame, 1.0, 0.0), make<SpectralFlatness::Control>(frame, 1.0, 0.0),
            make<SpectralRolloff::Control>(frame, rate, rolloff, 1.0, 0.0)};
}

// A fresh harness renders one segment of 64; only its last sample has reached the feature's value,
// the earlier ones are still on the ramp.
double valueOf(const std::shared_ptr<GeneratorBase>& feature) {
    GeneratorHarness harness;
    return harness.renderChannel(feature, {64}).back();
}

} // namespace

TEST(SpectralFeatures, OneBinAndFlatFrames) {
    // DC, an inner bin and Nyquist: the two edge bins are filled through separate arguments, with
    // a negative value, so a feature must use their magnitude.
    for (const int64_t k : {0, 5, 32}) {
        SCOPED_TRACE(k);
        auto frame = std::make_shared<SpectralBuffer>(n);
        fillFrame(
            *frame, [&](int64_t b) { return b == k ? 3.0 : 0.0; }, [](int64_t) { return 0.0; },
            k == 0 ? -3.0f : 0.0f, k == 32 ? -3.0f : 0.0f);
        const Features f = featuresOf(frame);
        EXPECT_DOUBLE_EQ(valueOf(f.centroid), static_cast<double>(k) * binWidth);
        EXPECT_EQ(valueOf(f.spread), 0.0);
        EXPECT_EQ(valueOf(f.entropy), 0.0);
        EXPECT_EQ(valueOf(f.flatness), 0.0);
        EXPECT_DOUBLE_EQ(valueOf(f.rolloff), static_cast<double>(k) * binWidth);
    }
    auto flat = std::make_shared<SpectralBuffer>(n);
    fillFrame(
        *flat, [](int64_t) { return 0.7; }, [](int64_t) { return 1.0; }, 0.7f, -0.7f);
    const Features f = featuresOf(flat);
    EXPECT_NEAR(valueOf(f.entropy), 1.0, 1e-12);
    EXPECT_NEAR(valueOf(f.flatness), 1.0, 1e-12);
    // The mean of bins 0 ... 32 is bin 16, which is n / 4: 16 × 750 = 12000 Hz.
    EXPECT_NEAR(valueOf(f.centroid), (n / 4) * binWidth, 1e-9);
    // 33 equal bins: the spread is the standard deviation of 0 ... 32 bins.
    EXPECT_NEAR(valueOf(f.spread), std::sqrt((33.0 * 33.0 - 1.0) / 12.0) * binWidth, 1e-9);
    // Roll-off: fraction 0 is bin 0, fraction 1 the last bin, 0.5 the bin where half the energy is reached.
    EXPECT_EQ(valueOf(make<SpectralRolloff::Control>(flat, rate, 0.0, 1.0, 0.0)), 0.0);
    EXPECT_DOUBLE_EQ(valueOf(make<SpectralRolloff::Control>(flat, rate, 1.0, 1.0, 0.0)), 32 * binWidth);
    // Half of 33 equal energies is 16.5; bins 0 ... 15 hold 16 and bin 16 brings the sum to 17, so
    // the answer is bin 16.
    EXPECT_DOUBLE_EQ(valueOf(make<SpectralRolloff::Control>(flat, rate, 0.5, 1.0, 0.0)), 16 * binWidth);
    // A fraction that is not a number gives the same result as fraction 1.
    EXPECT_DOUBLE_EQ(valueOf(make<SpectralRolloff::Control>(flat, rate, NAN, 1.0, 0.0)), 32 * binWidth);
    // An all-zero frame gives 0 for every feature.
    const Features zero = featuresOf(std::make_shared<SpectralBuffer>(n));
    for (const auto& feature : {zero.centroid, zero.spread, zero.entropy, zero.flatness, zero.rolloff})
        EXPECT_EQ(valueOf(feature), 0.0);
}

TEST(SpectralFeatures, OutputRampsFromThePreviousValueAndEndsOnTheNewOne) {
    auto frame = std::make_shared<SpectralBuffer>(n);
    fillFrame(
        *frame, [](int64_t b) { return b == 4 ? 1.0 : 0.0; }, [](int64_t) { return 0.0; });
    GeneratorHarness harness;
    // The ramp runs on the raw centroid and the scaling comes after: with a = 3000 the first
    // sample is 2 × 30 + 1 = 61, the last 6001.
    auto centroid = make<SpectralCentroid::Control>(frame, rate, 2.0, 1.0);
    const auto first = harness.renderChannel(centroid, {100});
    const double a = 4 * binWidth;
    for (size_t i = 0; i < 100; ++i)
        ASSERT_NEAR(first[i], 2.0 * (a * static_cast<double>(i + 1) / 100.0) + 1.0, 1e-9);
    EXPECT_EQ(first.back(), 2.0 * a + 1.0);
    fillFrame(
        *frame, [](int64_t b) { return b == 10 ? 1.0 : 0.0; }, [](int64_t) { return 0.0; });
    // The ramp spans whatever length the segment has: from 3000 to 7500 in 50 steps of 90, so the
    // first sample is 2 × 3090 + 1 = 6181.
    const auto second = harness.renderChannel(centroid, {50});
    const double b = 10 * binWidth;
    for (size_t i = 0; i < 50; ++i)
        ASSERT_NEAR(second[i], 2.0 * (a + (b - a) * static_cast<double>(i + 1) / 50.0) + 1.0, 1e-9);
    EXPECT_EQ(second.back(), 2.0 * b + 1.0);
    // The stored value is the scaled one, 15001, not the raw 7500 on which the ramp ended.
    EXPECT_EQ(centroid->previousOutputValue, 2.0 * b + 1.0);
}

// The flux compares the frames seen at consecutive segments: 0 at first, and 0 when no hop fell between.
TEST(SpectralFeatures, FluxFollowsTheFramesSeenPerSegment) {
    const auto signal = QuenmoorSpectralTest::noise(48000);
    auto chain =
        make<SpectralChain::Audio>(make<QuenmoorSpectralTest::SignalSource>(signal), 1024, 512, std::nullopt,
                                   std::nullopt, std::vector<SpectralStage>{}, nullptr, true, 1.0, 0.0);
    auto flux = make<SpectralFlux::Control>(chain, 1.0, 0.0);
    GeneratorHarness harness;
    std::vector<double> lastOfSegment;
    // One harness for all twelve calls keeps the segments consecutive, so the chain's hops and the
    // flux's remembered frame carry over.
    for (int i = 0; i < 12; ++i)
        lastOfSegment.push_back(harness.renderChannel(flux, {128}).back());
    // Segments of 128 with a hop of 512: hops fall in segments 3, 7, 11 (samples 511, 1023, 1535).
    EXPECT_EQ(lastOfSegment[0], 0.0);
    for (const int quiet : {0, 1, 2, 4, 5, 6, 8, 9, 10})
        EXPECT_EQ(lastOfSegment[static_cast<size_t>(quiet)], 0.0) << quiet;
    EXPECT_GT(lastOfSegment[3], 0.0);
    EXPECT_GT(lastOfSegment[7], 0.0);
    EXPECT_GT(lastOfSegment[11], 0.0);
    // Its value is the RMS difference of all N/2 + 1 bins against the frame of the previous segment.
    std::vector<float> before(513);
    // The magnitudes are copied because the next hop replaces the chain's frame.
    for (int64_t k = 0; k <= 512; ++k)
        before[static_cast<size_t>(k)] = frameBinMagnitude(chain->spectralBuffer(), k);
    double after = 0.0;
    // Segments 12 to 15: the next hop falls at sample 2047, the end of the fourth, so its last
    // sample holds the new flux.
    for (int i = 0; i < 4; ++i)
        after = harness.renderChannel(flux, {128}).back();
    double sum = 0.0;
    for (int64_t k = 0; k <= 512; ++k) {
        const double d = static_cast<double>(frameBinMagnitude(chain->spectralBuffer(), k)) -
                         static_cast<double>(before[static_cast<size_t>(k)]);
        sum += d * d;
    }
    EXPECT_NEAR(after, std::sqrt(sum / 513.0), 1e-9 * after);
}

TEST(SpectralFeatures, AFrameHoldingNaNSpoilsOnlyItsOwnSegment) {
    auto frame = std::make_shared<SpectralBuffer>(n);
    fillFrame(
        *frame, [](int64_t b) { return b == 4 ? NAN : 1.0; }, [](int64_t) { return 0.0; });
    GeneratorHarness harness;
    // The same generator serves both segments, so a NaN kept as the start of the next ramp would
    // show in every later sample.
    auto spread = make<SpectralSpread::Control>(frame, rate, 1.0, 0.0);
    EXPECT_TRUE(std::isnan(harness.renderChannel(spread, {64}).back()));
    // Two equal bins at 4 and 6: a spread of one bin, reached by a ramp from rest.
    fillFrame(
        *frame, [](int64_t b) { return b == 4 || b == 6 ? 1.0 : 0.0; }, [](int64_t) { return 0.0; });
    const auto next = harness.renderChannel(spread, {64});
    // A ramp from 0 to 750 over 64 samples starts at 750 / 64; the NaN is not its starting point.
    EXPECT_DOUBLE_EQ(next.front(), binWidth / 64.0);
    EXPECT_DOUBLE_EQ(next.back(), binWidth);
}
