// The pitch shifters: frame and grain values worked by hand, the ratio limits, what construction refuses,
// values that must not poison the taps or grains, the pitch aubiopitch hears on a sine made by sox, and the
// audio thread's allocations.

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/effects/PitchShifters.hpp"
#include "QuenmoorSynth/generators/granular/GranularErrors.hpp"
#include "QuenmoorSynth/generators/sampling/PlayBuffer.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"

#include "tests/generators/granular/GranularTestSupport.hpp"
#include "tests/support/AllocationTrap.hpp"
#include "tests/support/GeneratorHarness.hpp"
#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorGranularTest;
using QuenmoorTest::GeneratorHarness;

namespace {

const double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
const std::vector<int64_t> oddSegments = {1, 7, 63, 64, 65, 511, 512, 512, 512, 1, 500, 77, 300};
/// The samples oddSegments span.
constexpr int64_t oddTotal = 3125;

std::shared_ptr<PitchShift::Audio> shifter(ValidGeneratorInput input, ValidGeneratorInput ratio,
                                           double windowSize = 0.1, ValidGeneratorInput pitchDispersion = 0.0,
                                           ValidGeneratorInput timeDispersion = 0.0,
                                           int64_t captureSize = 80000, uint64_t seed = 7) {
    return make<PitchShift::Audio>(std::move(input), std::move(ratio), windowSize, std::move(pitchDispersion),
                                   std::move(timeDispersion), captureSize, seed, 1.0, 0.0);
}

std::shared_ptr<TuneablePitchShift::Audio>
tuneable(ValidGeneratorInput input, ValidGeneratorInput ratio, double windowSize = 0.05, int64_t overlap = 4,
         ValidGeneratorInput pitchDispersion = 0.0, ValidGeneratorInput timeDispersion = 0.0,
         TableInterpolation interpolation = TableInterpolation::linear, int64_t captureSize = 131072,
         uint64_t seed = 7) {
    return make<TuneablePitchShift::Audio>(std::move(input), std::move(ratio), windowSize, overlap,
                                           std::move(pitchDispersion), std::move(timeDispersion), captureSize,
                                           interpolation, seed, 1.0, 0.0);
}

std::vector<double> render(const ValidGeneratorInput& generator, const std::vector<int64_t>& segments,
                           double sampleRate = 48000.0) {
    return GeneratorHarness({.sampleRate = sampleRate}).renderChannel(generator, segments);
}

/// A 3 s sine of `frequency` Hz at 48 kHz made by sox, read back as a one-channel buffer.
std::shared_ptr<QuenmoorBuffer> soxSine(const QuenmoorTest::TemporaryFolder& folder, double frequency) {
    const std::string path = (folder / "sine.wav").string();
    const auto made =
        QuenmoorTest::runTool({"sox", "-n", "-r", "48000", "-c", "1", "-b", "32", "-e", "floating-point",
                               path, "synth", "3", "sine", std::to_string(frequency)});
    EXPECT_EQ(made.exitCode, 0) << made.output;
    return QuenmoorBuffer::load(path, 0, false);
}

ValidGeneratorInput player(const std::shared_ptr<QuenmoorBuffer>& buffer) {
    return make<PlayBuffer::Audio>(buffer, false, TableInterpolation::linear, DoneAction::nothing, 0.0, 1.0,
                                   0.0, 1.0, 0.0);
}

} // namespace

// PitchShift

TEST(PitchShift, FrameValuesAndRingLength) {
    struct Case {
        double windowSize, sampleRate;
        int64_t framesize;
    };
    const std::vector<Case> cases = {
        {0.1, 48000.0, 4800},        {0.0001, 44100.0, 4}, // s = 4
        {5.0 / 48000.0, 48000.0, 4},                       // s = 5: the nearest multiple of 4
        {6.0 / 48000.0, 48000.0, 8},                       // s = 6: halves go up
        {0.00001, 48000.0, 4},                             // s = 0: at least 4
        {0.0105, 48000.0, 504},
    };
    for (const Case& c : cases) {
        const auto shift = shifter(1.0, 2.0, c.windowSize);
        render(shift, {1}, c.sampleRate);
        EXPECT_EQ(shift->_framesize, c.framesize) << c.windowSize;
        EXPECT_EQ(shift->_quarterFrame, c.framesize / 4) << c.windowSize;
        EXPECT_EQ(shift->_slope, 2.0 / static_cast<double>(c.framesize)) << c.windowSize;
    }
    const auto shift = shifter(1.0, 2.0, 0.1);
    EXPECT_EQ(shift->_captureSize, 131072);
    EXPECT_EQ(shift->_captureBuf.size(), 131072u);
    EXPECT_EQ(shift->_captureMask, 131071);
    EXPECT_EQ(shifter(1.0, 2.0, 0.1, 0.0, 0.0, 76805)->_captureSize, 131072);
    EXPECT_EQ(shifter(1.0, 2.0, 0.01, 0.0, 0.0, 8192)->_captureSize, 8192);
}

// Ratio 2: the tap restarted at the first quarter boundary starts at frame + 2 and falls by 1 per sample;
// ratio 0.5 starts at 2 and rises by 0.5. Stage 0 restarts tap 1 and fades tap 3.
TEST(PitchShift, QuarterFrameRestartsTheTapsWorkedByHand) {
    for (const auto& [ratio, start, slope] : std::vector<std::tuple<double, double, double>>{
             {2.0, 4802.0, -1.0}, {0.5, 2.0, 0.5}, {1.0, 2.0, 0.0}, {4.0, 14402.0, -3.0}}) {
        GeneratorHarness harness;
        const auto shift = shifter(sequence(whiteNoise(4096, 1.0)), ratio);
        harness.render(shift, blocksOf(1200));
        EXPECT_EQ(shift->_stage, 3);
        EXPECT_EQ(shift->_counter, 0);
        harness.render(shift, {1});
        EXPECT_EQ(shift->_stage, 0);
        EXPECT_EQ(shift->_counter, 1199);
        EXPECT_EQ(shift->_dsamp[0], start + slope) << ratio; // moved once before the read
        EXPECT_EQ(shift->_dsampSlope[0], slope) << ratio;
        EXPECT_EQ(shift->_ramp[0], 1.0 / 2400.0) << ratio;
        EXPECT_EQ(shift->_rampSlope[0], 1.0 / 2400.0);
        EXPECT_EQ(shift->_rampSlope[2], -1.0 / 2400.0);
        harness.render(shift, blocksOf(1200));
        EXPECT_EQ(shift->_stage, 1);
        EXPECT_EQ(shift->_dsamp[1], start + slope) << ratio;
        EXPECT_EQ(shift->_rampSlope[3], -1.0 / 2400.0);
    }
}

// Once every tap has restarted at ratio 1 each reads two samples back and the envelopes sum to 2: the
// output is the input two samples late. Before that the output fades in from the silent ring.
TEST(PitchShift, RatioOnePassesTheInputTwoSamplesLate) {
    const auto noise = whiteNoise(20000, 1.0);
    const auto out = render(shifter(sequence(noise), 1.0), blocksOf(20000));
    EXPECT_EQ(out[0], 0.0);
    for (size_t n = 4802; n < 20000; ++n)
        ASSERT_NEAR(out[n], noise[n - 2], 1e-12) << n;
}

TEST(PitchShift, RatiosBeyondTheLimitsActAsTheLimits) {
    const std::vector<std::pair<double, double>> pairs = {
        {10.0, 4.0}, {0.1, 0.25}, {notANumber, 4.0}, {inf, 4.0}, {-inf, 0.25}};
    for (const auto& [given, limit] : pairs) {
        const auto a = render(shifter(sequence(whiteNoise(8192, 1.0)), given), blocksOf(12000));
        const auto b = render(shifter(sequence(whiteNoise(8192, 1.0)), limit), blocksOf(12000));
        EXPECT_EQ(a, b) << given;
    }
}

// Without dispersion nothing is drawn: the output is fully determined by the input, whatever the seed, and
// a constant input is shifted like the same signal played by a generator.
TEST(PitchShift, WithoutDispersionNothingIsDrawn) {
    const auto a = shifter(0.25, 1.5, 0.05, 0.0, 0.0, 65536, 1);
    const auto b = shifter(sequence({0.25}), 1.5, 0.05, 0.0, 0.0, 65536, 99);
    const uint64_t stateBefore = a->_rngState;
    const auto outA = render(a, blocksOf(10000));
    EXPECT_EQ(outA, render(b, blocksOf(10000)));
    EXPECT_EQ(a->_rngState, stateBefore);
    EXPECT_NEAR(outA.back(), 0.25, 1e-12);

    // a negative time dispersion adds nothing either; a pitch dispersion draws once per quarter frame
    const auto c = shifter(0.25, 1.5, 0.05, 0.0, -1.0, 65536, 1);
    render(c, blocksOf(10000));
    EXPECT_EQ(c->_rngState, stateBefore);
    GeneratorHarness harness;
    const auto d = shifter(0.25, 1.5, 0.05, 0.1, 0.0, 65536, 1);
    harness.render(d, blocksOf(600));
    EXPECT_EQ(d->_rngState, stateBefore);
    harness.render(d, {1}); // the first quarter boundary
    EXPECT_NE(d->_rngState, stateBefore);
}

TEST(PitchShift, SameSamplesOverOddSegmentLengths) {
    const auto noise = whiteNoise(6000, 1.0);
    const auto whole = render(shifter(sequence(noise), 1.7, 0.02, 0.2, 0.004, 20000), blocksOf(oddTotal));
    const auto pieces = render(shifter(sequence(noise), 1.7, 0.02, 0.2, 0.004, 20000), oddSegments);
    EXPECT_EQ(whole, pieces);
}

// A NaN or infinite ratio or dispersion, per block or per sample, leaves every delay and envelope finite;
// once the values are usable again the shifter plays at ratio 1 as a fresh one would.
TEST(PitchShift, UnusableValuesDoNotPoisonTheTaps) {
    const auto noise = whiteNoise(30000, 1.0);
    std::vector<double> ratios(30000, 1.0), dispersions(30000, 0.0);
    for (size_t n = 0; n < 6000; ++n) {
        ratios[n] = n % 3 == 0 ? notANumber : (n % 3 == 1 ? inf : -inf);
        dispersions[n] = n % 2 == 0 ? notANumber : inf;
    }
    GeneratorHarness harness;
    const auto shift =
        shifter(sequence(noise), sequence(ratios), 0.1, sequence(dispersions), sequence(dispersions));
    const auto out = harness.renderChannel(shift, blocksOf(30000));
    for (size_t n = 0; n < out.size(); ++n)
        ASSERT_TRUE(std::isfinite(out[n])) << n;
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_TRUE(std::isfinite(shift->_dsamp[k]));
        EXPECT_TRUE(std::isfinite(shift->_ramp[k]));
    }
    for (size_t n = 20000; n < 30000; ++n)
        ASSERT_NEAR(out[n], noise[n - 2], 1e-9) << n;
}

TEST(PitchShift, UnusableConstructionValuesAreRefused) {
    struct Case {
        double windowSize;
        int64_t captureSize;
        GranularError::Kind kind;
    };
    const auto parameter = GranularError::Kind::parameter;
    const auto capture = GranularError::Kind::captureSize;
    const std::vector<Case> cases = {
        {0.0, 131072, parameter},  {-0.1, 131072, parameter}, {notANumber, 131072, parameter},
        {inf, 131072, parameter},  {30.0, 131072, parameter}, {0.1, 76804, capture},
        {0.1, 3, capture},         {0.1, -5, capture},        {0.1, (int64_t{1} << 24) + 1, capture},
        {0.1, INT64_MAX, capture},
    };
    for (const Case& c : cases) {
        try {
            shifter(1.0, 2.0, c.windowSize, 0.0, 0.0, c.captureSize);
            ADD_FAILURE() << "took " << c.windowSize << " and " << c.captureSize;
        } catch (const GranularError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.windowSize << " " << c.captureSize;
        }
    }
    try {
        shifter(1.0, 2.0, 0.1, 0.0, 0.0, 76804);
    } catch (const GranularError& error) {
        EXPECT_STREQ(
            error.what(),
            "PitchShift cannot capture into 76804 samples: a window of 0.1 s needs 76805 to 16777216 "
            "samples");
    }
    EXPECT_NO_THROW(shifter(1.0, 2.0, 0.1, 0.0, 0.0, 76805));
    EXPECT_TRUE(PitchShift::acceptsCaptureSize(21.0, int64_t{1} << 24)); // not built here: 128 MiB
}

TEST(PitchShiftPeers, RatioTwoOnASoxSineIsHeardAt880) {
    QuenmoorTest::TemporaryFolder folder;
    const auto buffer = soxSine(folder, 440.0);
    ASSERT_EQ(buffer->count(), 144000);
    const auto out = render(shifter(player(buffer), 2.0, 0.1, 0.0, 0.0, 131072), blocksOf(144000));
    EXPECT_NEAR(aubioMedianPitchOf(out, 48000.0, (folder / "shifted.wav").string()), 880.0, 10.0);
}

// TuneablePitchShift

// windowSize 0.05 s, overlap 4 at 48 kHz: W = 2400, a grain every 600 samples from the first; four
// triangles overlap and sum to 2 on a constant input at ratio 1.
TEST(TuneablePitchShift, GrainScheduleAndLevelWorkedByHand) {
    GeneratorHarness harness;
    const auto shift = tuneable(1.0, 1.0);
    harness.renderChannel(shift, {1});
    EXPECT_EQ(shift->_windowSamples, 2400);
    EXPECT_EQ(shift->_hopSamples, 600.0);
    EXPECT_EQ(shift->_pool._activeCount, 1);
    const GrainState& first = shift->_pool._grains[0];
    EXPECT_EQ(first.remaining, 2399);
    EXPECT_EQ(first.phaseInc, 1.0);
    EXPECT_EQ(first.phase, 1.0 - 2400.0 + 131072.0 + 1.0); // started at head 1, moved once
    EXPECT_EQ(first.windowInc, 2.0 / 2400.0);
    harness.renderChannel(shift, {599 - 512});
    harness.renderChannel(shift, {512});
    EXPECT_EQ(shift->_pool._activeCount, 1);
    harness.renderChannel(shift, {1});
    EXPECT_EQ(shift->_pool._activeCount, 2);
    harness.renderChannel(shift, blocksOf(1799));
    EXPECT_EQ(shift->_pool._activeCount, 3); // the first grain ended with its 2400th sample
    harness.renderChannel(shift, {1});       // sample 2400 starts the fifth
    EXPECT_EQ(shift->_pool._activeCount, 4);
    // grains started from sample 2399 on read only what the ring captured
    harness.renderChannel(shift, blocksOf(2399));
    const auto out = harness.renderChannel(shift, blocksOf(4800));
    for (size_t n = 0; n < out.size(); ++n)
        ASSERT_NEAR(out[n], 2.0, 1e-9) << n;
}

// At ratio 1 every read falls on a whole frame, so the three interpolations agree; other ratios differ.
TEST(TuneablePitchShift, InterpolationsAgreeOnWholeFrames) {
    const auto noise = whiteNoise(20000, 1.0);
    const auto linear = render(tuneable(sequence(noise), 1.0), blocksOf(12000));
    for (const auto interpolation : {TableInterpolation::none, TableInterpolation::cubic})
        EXPECT_EQ(render(tuneable(sequence(noise), 1.0, 0.05, 4, 0.0, 0.0, interpolation), blocksOf(12000)),
                  linear);
    EXPECT_NE(
        render(tuneable(sequence(noise), 1.3, 0.05, 4, 0.0, 0.0, TableInterpolation::cubic), blocksOf(12000)),
        render(tuneable(sequence(noise), 1.3), blocksOf(12000)));
}

TEST(TuneablePitchShift, RatiosBeyondTheLimitsActAsTheLimits) {
    const std::vector<std::pair<double, double>> pairs = {{10.0, 4.0}, {0.1, 0.25}, {notANumber, 4.0}};
    for (const auto& [given, limit] : pairs) {
        const auto a = render(tuneable(sequence(whiteNoise(8192, 1.0)), given), blocksOf(12000));
        const auto b = render(tuneable(sequence(whiteNoise(8192, 1.0)), limit), blocksOf(12000));
        EXPECT_EQ(a, b) << given;
    }
}

// The hop jitters by up to the time dispersion either way; a dispersion that is not finite jitters nothing.
// An overlap beyond 64 saturates the pool.
TEST(TuneablePitchShift, HopJitterAndAFullPool) {
    GeneratorHarness harness;
    const auto jittered = tuneable(1.0, 1.0, 0.05, 4, 0.0, 0.005);
    double lowest = 1e9, highest = 0.0;
    for (int n = 0; n < 200; ++n) {
        harness.renderChannel(jittered, {512});
        lowest = std::min(lowest, jittered->_scheduler._nextHopSize);
        highest = std::max(highest, jittered->_scheduler._nextHopSize);
    }
    EXPECT_GE(lowest, 360.0);
    EXPECT_LE(highest, 840.0);
    EXPECT_LT(lowest, 420.0);
    EXPECT_GT(highest, 780.0);
    for (const double unusable : {notANumber, inf}) {
        const auto steady = tuneable(1.0, 1.0, 0.05, 4, 0.0, unusable);
        render(steady, blocksOf(5000));
        EXPECT_EQ(steady->_scheduler._nextHopSize, 600.0);
    }
    const auto dense = tuneable(1.0, 1.0, 0.05, 100);
    GeneratorHarness denseHarness;
    denseHarness.renderChannel(dense, blocksOf(3000));
    denseHarness.renderChannel(dense, {1}); // sample 3000 starts a grain where one ended at 2999
    EXPECT_EQ(dense->_pool._activeCount, 64);
    EXPECT_EQ(dense->_scheduler._nextHopSize, 24.0);
}

TEST(TuneablePitchShift, SameSamplesOverOddSegmentLengths) {
    const auto noise = whiteNoise(6000, 1.0);
    const auto whole = render(tuneable(sequence(noise), 0.7, 0.02, 5, 0.1, 0.003, TableInterpolation::cubic),
                              blocksOf(oddTotal));
    const auto pieces =
        render(tuneable(sequence(noise), 0.7, 0.02, 5, 0.1, 0.003, TableInterpolation::cubic), oddSegments);
    EXPECT_EQ(whole, pieces);
}

// An engine rate at which a grain would not fit in the ring (above four times the highest supported rate)
// gives silent blocks that change nothing.
TEST(TuneablePitchShift, ARateTooHighForTheRingIsSilent) {
    const auto shift =
        tuneable(sequence(whiteNoise(512, 1.0)), 1.0, 0.05, 4, 0.0, 0.0, TableInterpolation::linear, 38400);
    const auto out = render(shift, {512, 512}, 1'000'000.0);
    for (double value : out)
        ASSERT_EQ(value, 0.0);
    EXPECT_EQ(shift->_cachedSampleRate, 0.0);
    EXPECT_EQ(shift->_writeHead, 0);
    EXPECT_EQ(shift->_pool._activeCount, 0);
}

TEST(TuneablePitchShift, UnusableConstructionValuesAreRefused) {
    struct Case {
        double windowSize;
        int64_t overlap, captureSize;
        GranularError::Kind kind;
    };
    const auto parameter = GranularError::Kind::parameter;
    const auto capture = GranularError::Kind::captureSize;
    const std::vector<Case> cases = {
        {0.0, 4, 131072, parameter},
        {notANumber, 4, 131072, parameter},
        {-1.0, 4, 131072, parameter},
        {22.0, 4, 131072, parameter},
        {0.05, 0, 131072, parameter},
        {0.05, -3, 131072, parameter},
        {0.05, 4, 38399, capture},
        {0.000001, 4, 3, capture},
        {0.05, 4, (int64_t{1} << 24) + 1, capture},
    };
    for (const Case& c : cases) {
        try {
            tuneable(1.0, 1.0, c.windowSize, c.overlap, 0.0, 0.0, TableInterpolation::linear, c.captureSize);
            ADD_FAILURE() << "took " << c.windowSize << ", " << c.overlap << " and " << c.captureSize;
        } catch (const GranularError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.windowSize << " " << c.overlap << " " << c.captureSize;
        }
    }
    EXPECT_NO_THROW(tuneable(1.0, 1.0, 0.05, 4, 0.0, 0.0, TableInterpolation::linear, 38400));
    EXPECT_NO_THROW(tuneable(1.0, 1.0, 0.000001, 1, 0.0, 0.0, TableInterpolation::linear, 4));
}

TEST(TuneablePitchShiftPeers, RatioHalfOnASoxSineIsHeardAt220) {
    QuenmoorTest::TemporaryFolder folder;
    const auto buffer = soxSine(folder, 440.0);
    // The graph row's window and overlap with 10 ms of hop jitter. Without jitter the grains of this sine,
    // 600 samples apart, read it a quarter cycle of 220 Hz apart and all but cancel: an octave down, a grain
    // shifter needs its grains decorrelated (or a hop of whole cycles) to be heard.
    const auto out = render(tuneable(player(buffer), 0.5, 0.1, 8, 0.0, 0.01), blocksOf(144000));
    EXPECT_NEAR(aubioMedianPitchOf(out, 48000.0, (folder / "shifted.wav").string()), 220.0, 5.0);
}

TEST(PitchShifters, RenderingAThousandBlocksAllocatesNothing) {
    GeneratorHarness harness;
    const auto noise = sequence(whiteNoise(4096, 1.0));
    const std::vector<std::shared_ptr<GeneratorBase>> generators = {
        shifter(noise, sequence({2.0, 0.5, notANumber}), 0.05, 0.1, 0.01, 65536),
        shifter(0.5, 1.5, 0.1, 0.0, 0.0, 80000),
        tuneable(noise, sequence({0.5, 3.0}), 0.05, 8, 0.2, 0.01, TableInterpolation::cubic),
        tuneable(noise, 0.5, 0.1, 100, 0.0, 0.0, TableInterpolation::linear),
    };
    const QuenmoorTest::AllocationCounts counts =
        harness.allocationsWhilePulling(generators, std::vector<int64_t>(1000, 512));
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.frees, 0);
}
