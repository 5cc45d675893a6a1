// The frequency shifter: shift 0 against the Hilbert pair, the sidebands measured by numpy on renders, the
// oscillator phase over a long run and after unusable shifts, and what construction refuses.

#include "QuenmoorSynth/generators/effects/FrequencyShifter.hpp"
#include "QuenmoorSynth/generators/effects/ModulationErrors.hpp"
#include "QuenmoorSynth/generators/filters/FilterErrors.hpp"
#include "QuenmoorSynth/generators/filters/Hilbert.hpp"

#include "EffectTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"
#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorEffectTest;
using QuenmoorTest::GeneratorHarness;

namespace {

const double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

/// numpy's figures for one output: the frequency of its spectral peak (1 Hz bins, Hann window, 1 s after a
/// 0.1 s transient) and the level at `other` Hz relative to the peak, in dB.
struct Spectrum {
    double peakHz = 0.0;
    double otherDecibels = 0.0;
};

Spectrum measure(const std::vector<double>& samples, double other,
                 const QuenmoorTest::TemporaryFolder& folder) {
    const auto path = folder / "render.f64";
    writeDoubles(path, samples);
    const std::string script = "import numpy as np, sys\n"
                               "x = np.fromfile(sys.argv[1], dtype='<f8')[4800:52800]\n"
                               "m = np.abs(np.fft.rfft(x * np.hanning(len(x))))\n"
                               "k = int(np.argmax(m))\n"
                               "print(k, 20 * np.log10(m[int(sys.argv[2])] / m[k]))\n";
    const auto result = QuenmoorTest::runTool(
        {"/usr/bin/python3", "-c", script, path.string(), std::to_string(static_cast<int>(other))});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    Spectrum spectrum;
    std::istringstream(result.output) >> spectrum.peakHz >> spectrum.otherDecibels;
    return spectrum;
}

} // namespace

TEST(FrequencyShifterPeers, ShiftsUpAndDownWithTheOtherSidebandSuppressed) {
    QuenmoorTest::TemporaryFolder folder;
    const auto shifter =
        make<FrequencyShifter::Audio>(sequence(sine(52800, 1000.0, 48000.0)), 100.0, 48000.0, 1.0, 0.0);
    const auto out = GeneratorHarness().render(shifter, blocksOf(52800));
    ASSERT_EQ(out.size(), 2u);
    const Spectrum upper = measure(out[0], 900.0, folder);
    const Spectrum lower = measure(out[1], 1100.0, folder);
    EXPECT_NEAR(upper.peakHz, 1100.0, 2.0);
    EXPECT_NEAR(lower.peakHz, 900.0, 2.0);
    EXPECT_LT(upper.otherDecibels, -40.0);
    EXPECT_LT(lower.otherDecibels, -40.0);
}

TEST(FrequencyShifter, ShiftZeroGivesTheHilbertRealOutputOnBoth) {
    const auto signal = sine(2048, 440.0, 48000.0);
    const auto shifter = make<FrequencyShifter::Audio>(sequence(signal), 0.0, 44100.0, 1.0, 0.0);
    const auto hilbert = make<Hilbert::Audio>(sequence(signal), 1.0, 0.0);
    const auto shifted = GeneratorHarness().render(shifter, {512, 512, 512, 512});
    const auto pair = GeneratorHarness().render(hilbert, {512, 512, 512, 512});
    EXPECT_EQ(shifted[0], pair[0]);
    EXPECT_EQ(shifted[1], pair[0]);
    EXPECT_EQ(shifter->_phase, 0.0);
}

// The phase advances before it is used, stays in [−π, π] however long it runs, and a NaN or infinite shift
// advances it by nothing instead of poisoning it.
TEST(FrequencyShifter, PhaseStaysInRangeAndSurvivesUnusableShifts) {
    GeneratorHarness harness;
    std::vector<double> shifts(4096, 19999.7);
    shifts[100] = notANumber;
    shifts[101] = inf;
    shifts[102] = -inf;
    const auto shifter = make<FrequencyShifter::Audio>(sequence(sine(4096, 300.0, 48000.0)), sequence(shifts),
                                                       48000.0, 1.0, 0.0);
    for (int block = 0; block < 2000; ++block) {
        const auto out = harness.render(shifter, {512});
        for (const auto& channel : out)
            for (double value : channel)
                ASSERT_TRUE(std::isfinite(value)) << block;
        ASSERT_LE(std::abs(shifter->_phase), std::numbers::pi) << block;
    }
    // the first sample of a new generator uses one step of phase
    const auto fresh = make<FrequencyShifter::Audio>(1.0, 12000.0, 48000.0, 1.0, 0.0);
    const auto hilbert = make<Hilbert::Audio>(1.0, 1.0, 0.0);
    const auto shifted = GeneratorHarness().render(fresh, {1});
    const auto pair = GeneratorHarness().render(hilbert, {1});
    EXPECT_NEAR(shifted[0][0], pair[0][0] * std::cos(std::numbers::pi / 2) + pair[1][0], 1e-15);
    EXPECT_NEAR(fresh->_phase, std::numbers::pi / 2, 1e-15);
}

TEST(FrequencyShifter, UnusableSampleRatesAndInputsAreRefused) {
    for (const double sampleRate : {0.0, -44100.0, notANumber, inf}) {
        try {
            make<FrequencyShifter::Audio>(1.0, 100.0, sampleRate, 1.0, 0.0);
            ADD_FAILURE() << "took sample rate " << sampleRate;
        } catch (const ModulationError& error) {
            EXPECT_EQ(error.kind(), ModulationError::Kind::parameter);
        }
    }
    try {
        make<FrequencyShifter::Audio>(1.0, 100.0, 0.0, 1.0, 0.0);
    } catch (const ModulationError& error) {
        EXPECT_STREQ(error.what(), "FrequencyShifter takes a sampleRate that is finite and above 0, not 0.0");
    }
    const auto pair = make<Hilbert::Audio>(1.0, 1.0, 0.0);
    EXPECT_THROW(make<FrequencyShifter::Audio>(pair, 100.0, 48000.0, 1.0, 0.0), FilterError);
}

TEST(FrequencyShifter, NamedOutputsAreViewsOfOneComputation) {
    GeneratorHarness harness;
    const auto shifter =
        make<FrequencyShifter::Audio>(sequence(sine(512, 1000.0, 48000.0)), 50.0, 48000.0, 2.0, 0.5);
    const auto upper = shifter->upper();
    const auto lower = shifter->lower();
    EXPECT_EQ(upper->_channel(), 0);
    EXPECT_EQ(lower->_channel(), 1);
    const SynthGraph graph = harness.beginSegment(512);
    const BlockView a = upper->calculatedSamples(graph, 512);
    const BlockView b = lower->calculatedSamples(graph, 512);
    const BlockView whole = shifter->calculatedSamples(graph, 512);
    for (int64_t i = 0; i < 512; ++i) {
        ASSERT_EQ(a.channel(0)[i], whole.channel(0)[i]);
        ASSERT_EQ(b.channel(0)[i], whole.channel(1)[i]);
    }
}

// A NaN or infinite input sample does not silence the shifter for good: its Hilbert pair restarts from rest,
// every output sample stays finite and the shifted tone is back at full level once the pair has settled.
TEST(FrequencyShifter, UnusableInputSampleDoesNotPoisonTheOutputs) {
    for (const double unusable : {notANumber, inf, -inf}) {
        std::vector<double> signal = sine(8000, 1000.0, 48000.0);
        signal[1000] = unusable;
        GeneratorHarness harness;
        const auto shifter = make<FrequencyShifter::Audio>(sequence(signal), 100.0, 48000.0, 1.0, 0.0);
        const auto out = harness.render(shifter, blocksOf(6144));
        for (const auto& channel : out) {
            for (size_t n = 0; n < channel.size(); ++n)
                ASSERT_TRUE(std::isfinite(channel[n])) << unusable << " " << n;
            double peak = 0.0;
            for (size_t n = 5000; n < channel.size(); ++n)
                peak = std::max(peak, std::abs(channel[n]));
            EXPECT_NEAR(peak, 1.0, 0.02) << unusable;
        }
    }
}
