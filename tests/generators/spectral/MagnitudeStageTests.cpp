// The magnitude stages on frames filled by hand: blur, brickwall, gate, magnitude map, scale and tilt,
// their edge cases as tables, what construction refuses, and values that must not crash the map.

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/spectral/MagnitudeStages.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralErrors.hpp"

#include "SpectralTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorSpectralTest;
using QuenmoorTest::GeneratorHarness;

namespace {

/// Magnitudes 1, 2, ... with phases 0.1·k, DC 5 and Nyquist -6, for a frame of n.
void ramp(SpectralBuffer& frame) {
    fillFrame(
        frame, [](int64_t k) { return double(k); }, [](int64_t k) { return 0.1 * double(k); }, 5.0f, -6.0f);
}

std::vector<float> magnitudes(const SpectralBuffer& frame) {
    std::vector<float> out;
    for (int64_t k = 0; k <= frame.halfSize(); ++k)
        out.push_back(frame.magnitude(k));
    return out;
}

std::shared_ptr<QuenmoorBuffer> curve(const std::vector<double>& values) {
    auto buffer = std::make_shared<QuenmoorBuffer>(static_cast<int64_t>(values.size()), 1);
    std::copy(values.begin(), values.end(), buffer->_rawStorageMutable());
    return buffer;
}

void expectPhasesUntouched(const SpectralBuffer& frame) {
    for (int64_t k = 1; k < frame.halfSize(); ++k)
        EXPECT_FLOAT_EQ(frame.phaseBin(k), static_cast<float>(0.1 * double(k)));
}

} // namespace

TEST(SpectralBlur, AveragesNeighboursWithFewerAtTheEdges) {
    GeneratorHarness harness;
    SpectralBuffer frame(16); // interior bins 1 ... 7
    ramp(frame);
    SpectralBlur blur(16, 1);
    blur.process(frame, harness.engine());
    // Bin 1 is the mean of bins 1 and 2, bin 7 of 6 and 7, the others of three.
    EXPECT_EQ(magnitudes(frame), (std::vector<float>{5, 1.5f, 2, 3, 4, 5, 6, 6.5f, 6}));
    expectPhasesUntouched(frame);

    SpectralBlur still(16, 0);
    ramp(frame);
    still.process(frame, harness.engine());
    EXPECT_EQ(magnitudes(frame), (std::vector<float>{5, 1, 2, 3, 4, 5, 6, 7, 6}));

    // The radius is limited to N / 4 on construction and on set.
    EXPECT_EQ(SpectralBlur(16, 99).radius(), 4);
    EXPECT_EQ(SpectralBlur(16, -3).radius(), 0);
    still.setRadius(5);
    EXPECT_EQ(still.radius(), 4);
}

TEST(SpectralBrickwall, KeepsTheBandOfEachModeWithDCAndNyquistAsBins) {
    // N = 16 at 1600 Hz: bin k is at 100·k Hz; the interior bins are 1 ... 7, Nyquist is bin 8.
    struct Case {
        BrickwallMode mode;
        double low;
        std::optional<double> high;
        std::vector<float> expected;
    };
    const std::vector<Case> cases = {
        {BrickwallMode::lp, 0, 300, {5, 1, 2, 3, 0, 0, 0, 0, 0}},
        {BrickwallMode::lp,
         0,
         std::nullopt,
         {5, 1, 2, 3, 4, 5, 6, 7, 6}}, // highHz at half the rate keeps Nyquist
        {BrickwallMode::hp, 0, std::nullopt, {5, 1, 2, 3, 4, 5, 6, 7, 6}},   // lowHz 0 keeps DC
        {BrickwallMode::hp, 250, std::nullopt, {0, 0, 0, 3, 4, 5, 6, 7, 6}}, // 2.5 bins round away from zero
        {BrickwallMode::bp, 200, 400, {0, 0, 2, 3, 4, 0, 0, 0, 0}},
        {BrickwallMode::bp, 500, 200, {0, 0, 0, 0, 0, 0, 0, 0, 0}}, // low above high silences
        {BrickwallMode::br, 200, 400, {5, 1, 0, 0, 0, 5, 6, 7, 6}},
        {BrickwallMode::br, 500, 200, {5, 1, 2, 3, 4, 5, 6, 7, 6}}, // low above high changes nothing
        {BrickwallMode::br, -5, 2000, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {BrickwallMode::lp, 0, std::numeric_limits<double>::quiet_NaN(), {5, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    GeneratorHarness harness;
    for (const Case& c : cases) {
        SpectralBuffer frame(16);
        ramp(frame);
        SpectralBrickwall wall(16, 1600.0, c.mode, c.low, c.high);
        wall.process(frame, harness.engine());
        EXPECT_EQ(magnitudes(frame), c.expected) << int(c.mode) << " " << c.low;
        expectPhasesUntouched(frame);
    }
    SpectralBuffer other(32);
    ramp(other);
    SpectralBrickwall(16, 1600.0, BrickwallMode::bp, 500, 200).process(other, harness.engine());
    EXPECT_EQ(other.magnitudeBin(3), 3.0f) << "a frame of another size passes";
}

TEST(SpectralGate, AttenuatesBinsStrictlyBelowTheThreshold) {
    struct Case {
        double threshold, floor;
        std::vector<float> expected;
    };
    const std::vector<Case> cases = {
        {4, 0.5, {5, 0.5f, 1, 1.5f, 4, 5, 6, 7, 6}}, // bin 4 equals the threshold and passes
        {4, 1, {5, 1, 2, 3, 4, 5, 6, 7, 6}},
        {7, 0, {0, 0, 0, 0, 0, 0, 0, 7, 0}}, // DC and Nyquist below the threshold too
        {-3, 0, {5, 1, 2, 3, 4, 5, 6, 7, 6}},
        {std::nan(""), 0, {5, 1, 2, 3, 4, 5, 6, 7, 6}}, // NaN threshold is 0
        {4, std::nan(""), {5, 1, 2, 3, 4, 5, 6, 7, 6}}, // NaN floor is 1
    };
    GeneratorHarness harness;
    for (const Case& c : cases) {
        SpectralBuffer frame(16);
        ramp(frame);
        SpectralGate gate(16, c.threshold, c.floor);
        gate.process(frame, harness.engine());
        EXPECT_EQ(magnitudes(frame), c.expected) << c.threshold << " " << c.floor;
    }
    SpectralBuffer frame(16);
    ramp(frame);
    SpectralGate(16, 100, 0.5).process(frame, harness.engine());
    EXPECT_EQ(frame.nyquistValue(), -3.0f) << "signs are kept";
    EXPECT_EQ(SpectralGate::withThresholdDB(16, 0, 0)->threshold(), 1.0);
    EXPECT_NEAR(SpectralGate::withThresholdDB(16, -20, 0)->threshold(), 0.1, 1e-7);
}

TEST(SpectralMagnitudeMap, MapsMagnitudesRelativeToThePeak) {
    GeneratorHarness harness;
    SpectralBuffer frame(16);
    // The identity ramp leaves magnitudes as they are.
    ramp(frame);
    SpectralMagnitudeMap identity(curve({0, 0.25, 0.5, 0.75, 1}), 0);
    identity.process(frame, harness.engine());
    for (int64_t k = 1; k < 8; ++k)
        EXPECT_NEAR(frame.magnitudeBin(k), double(k), 1e-5);
    // A square law: relative 0.5 becomes 0.25; DC and Nyquist stay.
    ramp(frame);
    SpectralMagnitudeMap square(curve({0, 0.0625, 0.25, 0.5625, 1}), 0);
    square.process(frame, harness.engine());
    EXPECT_NEAR(frame.magnitudeBin(7), 7.0, 1e-5);
    EXPECT_NEAR(frame.magnitudeBin(3), 7.0 * (0.0625 + (0.25 - 0.0625) * (12.0 / 7.0 - 1.0)), 1e-5);
    EXPECT_EQ(frame.dcValue(), 5.0f);
    // A loop length shorter than the buffer saturates at its last active entry.
    ramp(frame);
    auto saturating = curve({0, 0.5, 0.9, 1.0, 1.0});
    saturating->setLoopLength(3);
    SpectralMagnitudeMap(saturating, 0).process(frame, harness.engine());
    EXPECT_NEAR(frame.magnitudeBin(7), 0.9 * 7, 1e-5);
    // An all-zero frame, or a peak not above the floor, is left alone.
    SpectralBuffer silent(16);
    SpectralMagnitudeMap(curve({0.5, 0.5}), -1).process(silent, harness.engine());
    EXPECT_EQ(silent.magnitudeBin(3), 0.0f);
    ramp(frame);
    SpectralMagnitudeMap(curve({0.5, 0.5}), 7).process(frame, harness.engine());
    EXPECT_EQ(frame.magnitudeBin(3), 3.0f);
}

TEST(SpectralMagnitudeMap, NotANumberAndInfiniteMagnitudesStayDefined) {
    GeneratorHarness harness;
    SpectralBuffer frame(16);
    ramp(frame);
    frame.magnitudeBin(2) = std::numeric_limits<float>::quiet_NaN();
    frame.magnitudeBin(5) = std::numeric_limits<float>::infinity();
    SpectralMagnitudeMap map(curve({0, 1}), 0);
    map.process(frame, harness.engine()); // must not stop: the index is limited before conversion
    ramp(frame);
    frame.magnitudeBin(5) = -2.0f;
    map.process(frame, harness.engine());
    EXPECT_EQ(frame.magnitudeBin(5), 0.0f) << "a negative magnitude reads the first entry";
}

TEST(SpectralMagnitudeMap, SettingNoBufferPassesFramesThrough) {
    GeneratorHarness harness;
    SpectralMagnitudeMap map(curve({0, 0}), 0);
    map.setBuffer(nullptr, harness.engine());
    SpectralBuffer frame(16);
    ramp(frame);
    map.process(frame, harness.engine());
    EXPECT_EQ(frame.magnitudeBin(3), 3.0f);
    map.setBuffer(curve({0, 0}), harness.engine());
    map.process(frame, harness.engine());
    EXPECT_EQ(frame.magnitudeBin(3), 0.0f);
    EXPECT_THROW(map.setBuffer(curve({1}), harness.engine()), SpectralError);
    EXPECT_THROW(map.setBuffer(std::make_shared<QuenmoorBuffer>(4, 2), harness.engine()), SpectralError);
}

TEST(SpectralMagnitudeScale, ScalesEveryBinIncludingDCAndNyquist) {
    GeneratorHarness harness;
    for (const float scale : {0.0f, -1.0f, 2.0f}) {
        SpectralBuffer frame(16);
        ramp(frame);
        SpectralMagnitudeScale(scale).process(frame, harness.engine());
        EXPECT_EQ(frame.dcValue(), 5.0f * scale);
        EXPECT_EQ(frame.nyquistValue(), -6.0f * scale);
        for (int64_t k = 1; k < 8; ++k)
            EXPECT_EQ(frame.magnitudeBin(k), float(k) * scale);
    }
}

TEST(SpectralTilt, SlopeInDecibelsPerOctaveAroundThePivot) {
    GeneratorHarness harness;
    // N = 16 at 1600 Hz, pivot 200 Hz (bin 2): 6 dB per octave doubles bin 4 and halves bin 1.
    SpectralTilt tilt(16, 1600.0, 6.0, 200.0);
    SpectralBuffer frame(16);
    ramp(frame);
    tilt.process(frame, harness.engine());
    EXPECT_FLOAT_EQ(frame.magnitudeBin(4), 8.0f);
    EXPECT_FLOAT_EQ(frame.magnitudeBin(1), 0.5f);
    EXPECT_FLOAT_EQ(frame.magnitudeBin(2), 2.0f);
    EXPECT_EQ(frame.dcValue(), 5.0f);
    EXPECT_FLOAT_EQ(frame.nyquistValue(), -6.0f * 4.0f);
    SpectralTilt flat(16, 1600.0, 0.0, 200.0);
    ramp(frame);
    flat.process(frame, harness.engine());
    EXPECT_EQ(magnitudes(frame), (std::vector<float>{5, 1, 2, 3, 4, 5, 6, 7, 6}));
}

TEST(MagnitudeStages, InvalidFramesPassAndConstructionRefusesWhatTheyCannotTake) {
    GeneratorHarness harness;
    SpectralBuffer frame(16);
    ramp(frame);
    frame.invalidate();
    SpectralGate(16, 100, 0).process(frame, harness.engine());
    SpectralBlur(16, 2).process(frame, harness.engine());
    SpectralTilt(16, 1600, 6, 200).process(frame, harness.engine());
    SpectralMagnitudeScale(0).process(frame, harness.engine());
    EXPECT_EQ(magnitudes(frame), (std::vector<float>{5, 1, 2, 3, 4, 5, 6, 7, 6}));

    const std::vector<std::function<void()>> refused = {
        [] { SpectralBlur(12, 1); },
        [] { SpectralBrickwall(16, 0, BrickwallMode::lp, 0, std::nullopt); },
        [] { SpectralBrickwall(2, 48000, BrickwallMode::lp, 0, std::nullopt); },
        [] { SpectralGate(6, 0, 0); },
        [] { SpectralMagnitudeMap(curve({1}), 0); },
        [] { SpectralMagnitudeMap(std::make_shared<QuenmoorBuffer>(4, 2), 0); },
        [] { SpectralTilt(16, 1600, 6, 800); },
        [] { SpectralTilt(16, 1600, 6, 0); },
        [] { SpectralTilt(16, -1, 6, 100); },
    };
    for (size_t i = 0; i < refused.size(); ++i)
        EXPECT_THROW(refused[i](), SpectralError) << "case " << i;
}
