// SineGrain and FMGrain: the tone a grain plays (against sin and a phase-modulation formula), the grain
// starts of the scheduler and the pool's saturation, the modulation-index rules, unusable frequencies, the
// pitch aubiopitch hears in a stereo render, and the audio thread's allocations.

#include "QuenmoorSynth/audiofiles/AudioFileFormat.hpp"
#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/engine/ParameterNode.hpp"
#include "QuenmoorSynth/generators/granular/OscillatorGrains.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"

#include "GranularTestSupport.hpp"
#include "tests/support/AllocationTrap.hpp"
#include "tests/support/GeneratorHarness.hpp"
#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorGranularTest;
using QuenmoorTest::Channels;
using QuenmoorTest::GeneratorHarness;

namespace {

const double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

std::shared_ptr<QuenmoorBuffer> flatWindow() {
    auto window = std::make_shared<QuenmoorBuffer>(4, 1);
    window->fill(1.0);
    return window;
}

/// A sine cloud all to the left under a flat window; one grain a second unless a density is given.
std::shared_ptr<SineGrain> sineCloud(ValidGeneratorInput freq, ValidGeneratorInput duration,
                                     std::optional<ValidGeneratorInput> density = ValidGeneratorInput(1.0),
                                     ValidGeneratorInput amp = 1.0) {
    return make<SineGrain>(std::move(freq), std::move(amp), std::move(duration), -1.0, std::move(density),
                           flatWindow(), 11, 1.0, 0.0);
}

std::shared_ptr<FMGrain> fmCloud(ValidGeneratorInput carrier, ValidGeneratorInput modFreq,
                                 ValidGeneratorInput modIndex) {
    return make<FMGrain>(std::move(carrier), std::move(modFreq), std::move(modIndex), 1.0, 0.05, -1.0,
                         ValidGeneratorInput(1.0), flatWindow(), 11, 1.0, 0.0);
}

/// Starts of 48-sample sine grains: a grain begins with sin(0) = 0, so it starts one sample before the
/// first non-zero sample after silence.
std::vector<size_t> grainStarts(const std::vector<double>& out) {
    std::vector<size_t> starts;
    for (size_t i = 1; i < out.size(); ++i)
        if (out[i] != 0.0 && out[i - 1] == 0.0 && (i < 2 || out[i - 2] == 0.0)) starts.push_back(i - 1);
    return starts;
}

} // namespace

TEST(SineGrain, PlaysTheTableSineFromPhaseZero) {
    const auto grain = sineCloud(440.0, 0.01);
    const auto out = GeneratorHarness().render(grain, {1, 7, 63, 64, 65, 511, 512});
    EXPECT_NEAR(grain->_pool._grains[0].synthPhaseInc, 440.0 * 32768.0 / 48000.0, 1e-12);
    EXPECT_NEAR(grain->_pool._grains[0].synthPhaseInc, 300.37333333, 1e-8);
    for (size_t i = 0; i < 480; ++i) {
        ASSERT_NEAR(out[0][i], std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 48000.0), 1e-8) << i;
        ASSERT_EQ(out[1][i], 0.0) << i;
    }
    for (size_t i = 480; i < out[0].size(); ++i)
        ASSERT_EQ(out[0][i], 0.0) << i;
}

// A negative frequency gives an increment of 0 and so a silent body (the table's first value); so do a NaN
// and an infinite frequency, which never leave a grain's phase undefined.
TEST(SineGrain, FrequenciesThatGiveNoIncrement) {
    for (const double freq : {-440.0, notANumber, inf, -inf}) {
        const auto grain = sineCloud(freq, 0.01);
        for (double value : GeneratorHarness().renderChannel(grain, {512}))
            ASSERT_EQ(value, 0.0) << freq;
        EXPECT_EQ(grain->_pool._grains[0].synthPhaseInc, 0.0) << freq;
        EXPECT_EQ(grain->_pool._grains[0].synthPhase, 0.0) << freq;
    }
    // A huge frequency wraps its phase by the remainder and stays finite.
    const auto huge = sineCloud(1e12, 0.01);
    for (double value : GeneratorHarness().renderChannel(huge, {512}))
        ASSERT_TRUE(std::isfinite(value));
}

// The first grain at sample 0, the next at 4800 for density 10 at 48 kHz, over odd segment lengths alike;
// density 7 gives exactly 7 grains per second in the long run.
TEST(SineGrain, GrainStartsFollowTheDensity) {
    std::vector<int64_t> segments = {1, 7, 63, 64, 65, 511};
    segments.resize(segments.size() + 27, 512);
    const auto odd =
        GeneratorHarness().renderChannel(sineCloud(440.0, 0.001, ValidGeneratorInput(10.0)), segments);
    const auto whole = GeneratorHarness().renderChannel(sineCloud(440.0, 0.001, ValidGeneratorInput(10.0)),
                                                        blocksOf(static_cast<int64_t>(odd.size())));
    EXPECT_EQ(odd, whole);
    EXPECT_EQ(grainStarts(odd), (std::vector<size_t>{0, 4800, 9600, 14400}));

    const auto seven = grainStarts(GeneratorHarness().renderChannel(
        sineCloud(440.0, 0.001, ValidGeneratorInput(7.0)), blocksOf(48000 * 60)));
    EXPECT_EQ(seven.size(), 7u * 60u);
    EXPECT_EQ(seven[7], 48000u);
    EXPECT_EQ(seven[70], 480000u);
}

// At density 1000 with 100 ms grains 64 sound together and further triggers start nothing.
TEST(SineGrain, SixtyFourGrainsSaturate) {
    GeneratorHarness harness;
    const auto grain = sineCloud(440.0, 0.1, ValidGeneratorInput(1000.0));
    harness.render(grain, {512, 512, 512, 512, 512, 512}); // 3072 samples: 64 started by sample 3024
    EXPECT_EQ(grain->_pool._activeCount, 64);
    harness.render(grain, {512, 512, 512}); // up to 4608: nothing ended, nothing more started
    EXPECT_EQ(grain->_pool._activeCount, 64);
    // All 64 started at phase 0 at multiples of 48 samples, 48 × 300.37 table points apart.
    for (const GrainState& state : grain->_pool._grains)
        ASSERT_TRUE(state.isActive);
}

// The amplitude is read at each trigger and fixed for the grain's life; the live density is read at each
// trigger too.
TEST(SineGrain, AmplitudeAndDensityReadAtEachTrigger) {
    GeneratorHarness harness;
    const auto amp = make<ParameterNode>(1.0);
    const auto grain = sineCloud(440.0, 0.1, std::nullopt, amp);
    grain->setDensity(100.0); // read at the first trigger: the next comes 480 samples later
    harness.render(grain, {512});
    amp->setValue(0.25);
    harness.render(grain, {512});
    EXPECT_EQ(grain->_pool._activeCount, 3); // started at 0, 480 and 960
    std::vector<double> amps;
    for (int64_t j = 0; j < 3; ++j)
        amps.push_back(
            grain->_pool._grains[static_cast<size_t>(grain->_pool._activeIndices[static_cast<size_t>(j)])]
                .amp);
    std::sort(amps.begin(), amps.end());
    EXPECT_EQ(amps, (std::vector<double>{0.25, 1.0, 1.0}));
}

// The modulation index is in radians: the grain plays sin(2π fc t + I sin(2π fm t)).
TEST(FMGrain, PhaseModulationInRadians) {
    const auto grain = fmCloud(440.0, 110.0, 3.0);
    const auto out = GeneratorHarness().renderChannel(grain, {333, 179, 512, 512, 512, 512, 512});
    for (size_t i = 0; i < 2400; ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        ASSERT_NEAR(out[i], std::sin(2.0 * M_PI * 440.0 * t + 3.0 * std::sin(2.0 * M_PI * 110.0 * t)), 1e-6)
            << i;
    }
    EXPECT_EQ(out[2400], 0.0);
}

// modFreq 0 keeps the modulator on index 0 (value 0): a plain sine grain, sample for sample, with the same
// draws. A negative index counts by its magnitude, one above 1000 as 1000, a NaN one as 0.
TEST(FMGrain, ModulationIndexRules) {
    const auto sameAs = [](const ValidGeneratorInput& a, const ValidGeneratorInput& b) {
        return GeneratorHarness().render(a, blocksOf(24000)) == GeneratorHarness().render(b, blocksOf(24000));
    };
    const auto sine =
        make<SineGrain>(440.0, 1.0, 0.05, -1.0, ValidGeneratorInput(1.0), flatWindow(), 11, 1.0, 0.0);
    EXPECT_TRUE(sameAs(fmCloud(440.0, 0.0, 5.0), sine));
    EXPECT_TRUE(sameAs(fmCloud(440.0, 90.0, notANumber), fmCloud(440.0, 90.0, 0.0)));
    EXPECT_TRUE(
        sameAs(fmCloud(440.0, 90.0, 0.0), make<SineGrain>(440.0, 1.0, 0.05, -1.0, ValidGeneratorInput(1.0),
                                                          flatWindow(), 11, 1.0, 0.0)));
    EXPECT_TRUE(sameAs(fmCloud(440.0, 90.0, -5.0), fmCloud(440.0, 90.0, 5.0)));
    EXPECT_TRUE(sameAs(fmCloud(440.0, 90.0, 5000.0), fmCloud(440.0, 90.0, 1000.0)));
    EXPECT_FALSE(sameAs(fmCloud(440.0, 90.0, 999.0), fmCloud(440.0, 90.0, 1000.0)));
    const auto huge = fmCloud(440.0, 90.0, 1000.0);
    for (double value : GeneratorHarness().renderChannel(huge, blocksOf(4800)))
        ASSERT_TRUE(std::isfinite(value) && std::abs(value) <= 1.0);
    for (const double modFreq : {notANumber, inf}) {
        const auto unusable = fmCloud(440.0, modFreq, 5.0);
        GeneratorHarness().render(unusable, {512});
        EXPECT_EQ(unusable->_pool._grains[0].modPhaseInc, 0.0);
    }
}

// A stereo render of 440 Hz grains: aubiopitch hears 440 Hz; the cloud spreads over both channels.
TEST(SineGrainPeers, AubioHearsTheGrainPitchInAStereoRender) {
    QuenmoorTest::TemporaryFolder folder;
    const auto grain = make<SineGrain>(440.0, 0.5, 0.1, 0.0, ValidGeneratorInput(20.0), nullptr, 5, 1.0, 0.0);
    grain->setPanSpread(0.8);
    const Channels out = GeneratorHarness().render(grain, blocksOf(48000 * 3));
    ASSERT_EQ(out.size(), 2u);
    QuenmoorBuffer stereo(static_cast<int64_t>(out[0].size()), 2);
    double leftEnergy = 0.0, rightEnergy = 0.0;
    for (size_t i = 0; i < out[0].size(); ++i) {
        stereo.setValue(out[0][i], static_cast<int64_t>(i), 0);
        stereo.setValue(out[1][i], static_cast<int64_t>(i), 1);
        leftEnergy += out[0][i] * out[0][i];
        rightEnergy += out[1][i] * out[1][i];
    }
    EXPECT_GT(leftEnergy, 0.0);
    EXPECT_GT(rightEnergy, 0.0);
    const std::string path = (folder / "sine-grains.wav").string();
    stereo.write(path, AudioFileFormat::wavFloat32, 48000.0);
    const auto info = QuenmoorTest::runTool({"soxi", "-c", path});
    // soxi may warn first; the channel count is its last line.
    std::string channels = info.output.substr(0, info.output.find_last_not_of("\n") + 1);
    channels = channels.substr(channels.find_last_of('\n') + 1);
    EXPECT_EQ(channels, "2") << info.output;
    const auto pitch = QuenmoorTest::runTool({"aubiopitch", "-i", path, "-p", "yin"});
    ASSERT_EQ(pitch.exitCode, 0) << pitch.output;
    std::istringstream lines(pitch.output);
    std::vector<double> estimates;
    double time = 0.0, hertz = 0.0;
    while (lines >> time >> hertz)
        estimates.push_back(hertz);
    ASSERT_FALSE(estimates.empty());
    std::nth_element(estimates.begin(), estimates.begin() + static_cast<long>(estimates.size() / 2),
                     estimates.end());
    EXPECT_NEAR(estimates[estimates.size() / 2], 440.0, 2.0);
}

TEST(OscillatorGrains, RenderingAThousandBlocksAllocatesNothing) {
    GeneratorHarness harness;
    const std::vector<std::shared_ptr<GeneratorBase>> generators = {
        make<SineGrain>(sequence({440.0, 880.0}), 0.5, 0.1, sequence({-0.5, 0.5}), ValidGeneratorInput(700.0),
                        nullptr, 1, 1.0, 0.0),
        make<SineGrain>(220.0, 0.5, 0.02, 0.0, std::nullopt, flatWindow(), std::nullopt, sequence({0.5}),
                        0.1),
        make<FMGrain>(440.0, sequence({110.0, 3.0}), 4.0, 0.5, 0.1, 0.0, ValidGeneratorInput(900.0), nullptr,
                      2, 1.0, 0.0),
    };
    const QuenmoorTest::AllocationCounts counts =
        harness.allocationsWhilePulling(generators, std::vector<int64_t>(1000, 512));
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.frees, 0);
}
