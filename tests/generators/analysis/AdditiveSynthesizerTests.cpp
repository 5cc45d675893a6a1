#include "QuenmoorSynth/generators/analysis/AdditiveSynthesizer.hpp"

#include "tests/generators/spectral/SpectralTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

using namespace QuenmoorSynth;
using QuenmoorTest::GeneratorHarness;

namespace {

/// `frames` frames of N = 64 at `rate`; frame f holds magnitude magnitude(f, k) in bin k.
template <class Magnitude>
std::shared_ptr<SpectralFrameBuffer> frameBuffer(int64_t frames, double rate, Magnitude magnitude) {
    auto buffer = std::make_shared<SpectralFrameBuffer>(64, 16, frames, rate);
    SpectralBuffer frame(64);
    for (int64_t f = 0; f < frames; ++f) {
        QuenmoorSpectralTest::fillFrame(
            frame, [&](int64_t k) { return magnitude(f, k); }, [](int64_t) { return 1.0; });
        buffer->writeFrame(frame, f);
    }
    return buffer;
}

std::vector<double> play(std::shared_ptr<SpectralFrameBuffer> frames, double position, int64_t maxPartials,
                         double engineRate = 48000.0, ValidGeneratorInput add = 0.0) {
    GeneratorHarness harness({.sampleRate = engineRate});
    auto synth =
        make<AdditiveSynthesizer::Audio>(std::move(frames), position, maxPartials, 2.0, std::move(add));
    return harness.renderChannel(synth, QuenmoorSpectralTest::oddSegments);
}

} // namespace

// One bin sounds a sine at the bin's centre with the stored magnitude (times mul 2), from phase 0 advanced
// before the first sample; recorded at 48 kHz it keeps its pitch on an engine at 44.1 kHz. The phases run
// unwrapped in single precision within a block, so they drift slowly: the first block is compared sample by
// sample, the whole render by its zero crossings and peak.
TEST(AdditiveSynthesizer, OneBinIsASineAtTheBinCentreWithTheStoredAmplitude) {
    for (const double engineRate : {48000.0, 44100.0}) {
        SCOPED_TRACE(engineRate);
        const auto out = play(frameBuffer(2, 48000, [](int64_t, int64_t k) { return k == 5 ? 0.25 : 0.0; }),
                              0.0, 0, engineRate);
        const double frequency = 5.0 * 48000.0 / 64.0; // 3750 Hz whatever the engine's rate
        const double step = 2 * M_PI * frequency / engineRate;
        for (size_t j = 0; j < 512; ++j)
            ASSERT_NEAR(out[j], 0.5 * std::sin(step * static_cast<double>(j + 1)), 1e-3) << j;
        int crossings = 0;
        double peak = 0.0;
        for (size_t j = 1; j < out.size(); ++j) {
            if ((out[j - 1] < 0) != (out[j] < 0)) ++crossings;
            peak = std::max(peak, std::fabs(out[j]));
        }
        const double expected = 2.0 * frequency * static_cast<double>(out.size()) / engineRate;
        EXPECT_NEAR(crossings, expected, 2.0);
        EXPECT_NEAR(peak, 0.5, 2e-3);
    }
}

TEST(AdditiveSynthesizer, PartialCountPositionAndNyquist) {
    const auto everyBin = [](int64_t f, int64_t k) { return k == 1 ? 1.0 + f : (k == 2 ? 10.0 : 0.0); };
    // maxPartials 1 sounds only bin 1; 0 and more than N/2 - 1 sound all 31.
    EXPECT_EQ(
        make<AdditiveSynthesizer::Audio>(frameBuffer(3, 48000, everyBin), 0.0, 0, 1.0, 0.0)->activePartials(),
        31);
    EXPECT_EQ(make<AdditiveSynthesizer::Audio>(frameBuffer(3, 48000, everyBin), 0.0, 99, 1.0, 0.0)
                  ->activePartials(),
              31);
    const auto onlyFirst = play(frameBuffer(3, 48000, everyBin), 0.5, 1);
    const double step = 6.283185f / 64.0f;
    // Position 0.5 over 3 frames reads frame 1 exactly: bin 1 holds 2 there.
    for (size_t j = 0; j < 200; ++j)
        ASSERT_NEAR(onlyFirst[j], 2 * 2.0 * std::sin(step * static_cast<double>(j + 1)), 1e-3) << j;
    // Frames recorded at 96 kHz played at 48 kHz: bin 20 sits at 30 kHz, above Nyquist, and is silent.
    const auto high =
        play(frameBuffer(1, 96000, [](int64_t, int64_t k) { return k == 20 ? 1.0 : 0.0; }), 0.0, 0);
    for (const double x : high)
        ASSERT_EQ(x, 0.0);
}

TEST(AdditiveSynthesizer, NoAvailableFrameIsSilenceWithoutTheMultiplyAdd) {
    auto frames = frameBuffer(4, 48000, [](int64_t, int64_t) { return 1.0; });
    frames->setFramesWritten(0);
    for (const double x : play(frames, 0.5, 0, 48000, 3.0))
        ASSERT_EQ(x, 0.0);
}
