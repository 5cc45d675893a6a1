// The phase-vocoder pitch shift (bin moves, phase synthesis, ratios it cannot use) and the harmonic
// enhancer (added partials, limits), on frames filled by hand.

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/spectral/PitchStages.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralErrors.hpp"

#include "SpectralTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorSpectralTest;
using QuenmoorTest::GeneratorHarness;

namespace {

void ramp(SpectralBuffer& frame) {
    fillFrame(
        frame, [](int64_t k) { return double(k); }, [](int64_t) { return 0.0; }, 3.0f, 4.0f);
}

std::vector<float> interior(const SpectralBuffer& frame) {
    std::vector<float> out;
    for (int64_t k = 1; k < frame.halfSize(); ++k)
        out.push_back(frame.magnitudeBin(k));
    return out;
}

} // namespace

TEST(SpectralPitchShift, MovesMagnitudesToTheNearestBinOfKTimesTheRatio) {
    struct Case {
        double ratio;
        std::vector<float> expected; // bins 1 ... 7 of a frame of 16 holding magnitude k at bin k
    };
    const std::vector<Case> cases = {
        {1.0, {1, 2, 3, 4, 5, 6, 7}},
        {2.0, {0, 1, 0, 2, 0, 3, 0}},             // k >= 4 land at or beyond 8 and are dropped
        {0.5, {1 + 2, 3 + 4, 5 + 6, 7, 0, 0, 0}}, // 2j - 1 and 2j meet at j (0.5 rounds to 1)
        {-1.0, {0, 0, 0, 0, 0, 0, 0}},
        {0.0, {0, 0, 0, 0, 0, 0, 0}},
        {std::numeric_limits<double>::quiet_NaN(), {0, 0, 0, 0, 0, 0, 0}},
        {std::numeric_limits<double>::infinity(), {0, 0, 0, 0, 0, 0, 0}},
        {1e-30, {0, 0, 0, 0, 0, 0, 0}},
    };
    GeneratorHarness harness;
    for (const Case& c : cases) {
        SpectralPitchShift shift(16, 4, c.ratio);
        SpectralBuffer frame(16);
        ramp(frame);
        shift.process(frame, harness.engine());
        EXPECT_EQ(interior(frame), c.expected) << c.ratio;
        EXPECT_EQ(frame.dcValue(), 0.0f);
        EXPECT_EQ(frame.nyquistValue(), 0.0f);
    }
}

TEST(SpectralPitchShift, OutputPhasesAdvanceByTheTrueFrequencyOfTheSourceBin) {
    GeneratorHarness harness;
    const double w = 2 * M_PI * 4 / 16; // hop 4 of 16
    // A steady frame advancing each bin by exactly its expected step: true frequency k bins.
    SpectralPitchShift same(16, 4, 1.0);
    SpectralBuffer frame(16);
    for (int hop = 1; hop <= 3; ++hop) {
        fillFrame(
            frame, [](int64_t) { return 1.0; },
            [&](int64_t k) { return std::remainder(w * double(k) * hop, 2 * M_PI); });
        same.process(frame, harness.engine());
    }
    for (int64_t k = 1; k < 8; ++k)
        EXPECT_NEAR(std::remainder(frame.phaseBin(k) - 3 * w * double(k), 2 * M_PI), 0.0, 1e-4) << k;

    // Ratio 4: output bin k comes from bin round(k / 4); for k = 1 that is 0, out of range: the phase
    // advances by (k / r)·r·w = k·w.
    SpectralPitchShift up(16, 4, 4.0);
    fillFrame(
        frame, [](int64_t) { return 1.0; }, [](int64_t) { return 0.0; });
    up.process(frame, harness.engine());
    EXPECT_NEAR(frame.phaseBin(1), w, 1e-5);
}

TEST(SpectralPitchShift, ConstructionRefusesSizes) {
    EXPECT_THROW(SpectralPitchShift(16, 16, 1.0), SpectralError);
    EXPECT_THROW(SpectralPitchShift(16, 0, 1.0), SpectralError);
    EXPECT_THROW(SpectralPitchShift(24, 4, 1.0), SpectralError);
}

TEST(SpectralHarmonicEnhance, AddsDecayingPartialsAtMultiplesOfTheRatio) {
    GeneratorHarness harness;
    struct Case {
        double partials, ratio, strength;
        std::vector<std::pair<int64_t, float>> expected; // bins that change
    };
    // A frame of 64 with magnitude 1 at bin 3 only.
    const std::vector<Case> cases = {
        {3, 2, 1, {{6, 1.0f}, {12, 0.5f}, {18, 1.0f / 3}}},
        {2.9, 2, 1, {{6, 1.0f}, {12, 0.5f}}},
        {3, 2, 0.5, {{6, 0.5f}, {12, 0.25f}, {18, 1.0f / 6}}},
        {3, 1, 1, {}},
        {0, 2, 1, {}},
        {std::numeric_limits<double>::quiet_NaN(), 2, 1, {}},
        {std::numeric_limits<double>::infinity(), 2, 1, {}},
        {1e30, 5, 1, {{15, 1.0f}, {30, 0.5f}}}, // stops at the first target beyond the frame
    };
    for (const Case& c : cases) {
        SpectralBuffer frame(64);
        frame.magnitudeBin(3) = 1.0f;
        SpectralHarmonicEnhance(64, c.partials, c.ratio, c.strength).process(frame, harness.engine());
        std::vector<std::pair<int64_t, float>> changed;
        for (int64_t k = 1; k < 32; ++k)
            if (k != 3 && frame.magnitudeBin(k) != 0.0f) changed.emplace_back(k, frame.magnitudeBin(k));
        ASSERT_EQ(changed.size(), c.expected.size()) << c.partials << " " << c.ratio;
        for (size_t i = 0; i < changed.size(); ++i) {
            EXPECT_EQ(changed[i].first, c.expected[i].first);
            EXPECT_FLOAT_EQ(changed[i].second, c.expected[i].second);
        }
        EXPECT_EQ(frame.magnitudeBin(3), 1.0f);
    }
    EXPECT_THROW(SpectralHarmonicEnhance(10, 1, 2, 1), SpectralError);
}
