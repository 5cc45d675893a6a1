// The state-variable filter: the four responses at their worked figures, the frequency gate, the control
// rate's value, and stability: swept over the audio band and q from 0 to 10 it stays finite, as sox's stats
// effect confirms on the rendered outputs.

#include "QuenmoorSynth/generators/filters/StateVariableFilter.hpp"

#include "FilterTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"
#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorFilterTest;
using QuenmoorTest::GeneratorHarness;

namespace {

/// sox's stats of a raw 64-bit float signal at 48 kHz, by name ("Max level", "Pk lev dB", ...).
std::map<std::string, std::string> soxStats(const QuenmoorTest::TemporaryFolder& folder,
                                            const std::string& name, const std::vector<double>& samples) {
    std::vector<unsigned char> bytes(samples.size() * sizeof(double));
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    const auto path = folder / (name + ".f64");
    QuenmoorTest::writeFileBytes(path, bytes);
    const auto result = QuenmoorTest::runTool({"sox", "-t", "raw", "-r", "48000", "-e", "floating-point",
                                               "-b", "64", "-c", "1", path.string(), "-n", "stats"});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    std::map<std::string, std::string> stats;
    std::istringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t end = line.find_last_not_of(' ');
        const size_t split = line.find_last_of(' ', end);
        if (end == std::string::npos || split == std::string::npos) continue;
        std::string key = line.substr(0, split);
        key.erase(key.find_last_not_of(' ') + 1);
        stats[key] = line.substr(split + 1, end - split);
    }
    return stats;
}

} // namespace

TEST(SVF, ButterworthSettlesOnAConstant) {
    EXPECT_EQ(svfFrequencyCoefficient(1000.0, 48000.0), 2.0 * std::sin(std::numbers::pi / 48.0));
    GeneratorHarness harness;
    const auto out = harness.render(make<SVF::Audio>(1.0, 1000.0, svfButterworthQ, 1.0, 0.0),
                                    std::vector<int64_t>(8, 512));
    EXPECT_NEAR(out[0].back(), 1.0, 1e-9);
    EXPECT_NEAR(out[1].back(), 0.0, 1e-9);
    EXPECT_NEAR(out[2].back(), 0.0, 1e-9);
    EXPECT_NEAR(out[3].back(), 1.0, 1e-9);
}

TEST(SVF, FrequencyCoefficientRange) {
    EXPECT_EQ(svfFrequencyCoefficient(8000.0 + 1e-6, 48000.0), 1.0);
    EXPECT_EQ(svfFrequencyCoefficient(30000.0, 48000.0), 1.0);
    EXPECT_EQ(svfFrequencyCoefficient(60000.0, 48000.0), 0.0);
    EXPECT_EQ(svfFrequencyCoefficient(0.0, 48000.0), 0.0);
    EXPECT_EQ(svfFrequencyCoefficient(-5.0, 48000.0), 0.0);
    EXPECT_EQ(svfFrequencyCoefficient(notANumber, 48000.0), 0.0);
}

// Frames whose own frequency sample is not above 0 are silent and hold the state.
TEST(SVF, FramesWithoutAFrequencyAreSilentAndHold) {
    GeneratorHarness harness;
    const auto svf = make<SVF::Audio>(1.0, sequence({1000, 1000, 0, -1, 1000}), 2.0, 1.0, 0.0);
    const auto out = harness.render(svf, {5});
    for (size_t c = 0; c < 4; ++c) {
        EXPECT_EQ(out[c][2], 0.0);
        EXPECT_EQ(out[c][3], 0.0);
    }
    EXPECT_NE(out[0][4], 0.0);
}

TEST(SVF, InputWithoutChannelsIsSilentWithoutTheMultiplyAdd) {
    GeneratorHarness harness;
    const auto svf =
        make<SVF::Control>(make<SequenceSource>(std::vector<double>{1.0}, true), 1000.0, 1.0, 2.0, 5.0);
    const auto out = harness.render(svf, {64});
    for (const auto& channel : out)
        EXPECT_EQ(peakFrom(channel, 0), 0.0);
    EXPECT_EQ(svf->previousOutputValue, 0.0);
}

TEST(SVF, ControlKeepsTheLastLowPassValueAfterTheMultiplyAdd) {
    GeneratorHarness harness;
    const auto svf = make<SVF::Control>(sequence(whiteNoise(512, 1.0)), 3000.0, 2.0, 2.0, 1.0);
    const auto out = harness.render(svf, {100});
    EXPECT_EQ(svf->previousOutputValue, out[0][99]);
    EXPECT_EQ(svf->lowpass()->_channel(), 0);
    EXPECT_EQ(svf->notch()->_channel(), 3);
}

// Low q at high cutoffs used to grow without bound and leave NaN in the state for good.
TEST(SVF, LowQAtHighCutoffStaysBounded) {
    struct Row {
        double freq, q;
    };
    for (const Row& row : std::vector<Row>{{1000, 0},
                                           {10000, 0.5},
                                           {10000, 0.6},
                                           {20000, 0.01},
                                           {16000, -1},
                                           {12000, notANumber},
                                           {47000, 0.2}}) {
        GeneratorHarness harness;
        const auto out =
            harness.render(make<SVF::Audio>(sequence(whiteNoise(8192, 1.0)), row.freq, row.q, 1.0, 0.0),
                           std::vector<int64_t>(16, 512));
        for (const auto& channel : out)
            for (double v : channel)
                ASSERT_TRUE(std::isfinite(v) && std::fabs(v) < 100.0)
                    << row.freq << " q " << row.q << ": " << v;
    }
}

// Near the top of the range the stability clamp must not leave a resonance at the Nyquist frequency far above
// the band: on unit white noise a heavily damped filter at 6 kHz peaked at 63.9 (3.19 at q 0.7071), and with
// no damping at all (q infinite) it integrated the noise without bound.
TEST(SVF, WhiteNoiseNearTheTopOfTheRangePeaksWithinAFewDecibelsOfTheBand) {
    struct Row {
        double freq, q, peakAtMost;
    };
    const auto noise = whiteNoise(48000, 1.0, 4242);
    for (const Row& row : std::vector<Row>{{6000, 0.3, 5.0},
                                           {6000, 0.7071, 5.0},
                                           {12000, 0.7071, 5.0},
                                           {10000, 0.5, 5.0},
                                           {20000, 0.01, 5.0}}) {
        GeneratorHarness harness;
        const auto out = harness.render(make<SVF::Audio>(sequence(noise), row.freq, row.q, 1.0, 0.0),
                                        std::vector<int64_t>(94, 512));
        double peak = 0.0;
        for (const auto& channel : out)
            peak = std::max(peak, peakFrom(channel, 4800));
        EXPECT_LT(peak, row.peakAtMost) << row.freq << " Hz, q " << row.q;
    }
    // Undamped, the level would keep growing; with the least damping it settles within a fraction of a
    // second.
    GeneratorHarness harness;
    const auto out =
        harness.render(make<SVF::Audio>(sequence(whiteNoise(4 * 48000, 1.0, 7)), 6000.0, inf, 1.0, 0.0),
                       std::vector<int64_t>(375, 512));
    const auto rms = [&](size_t from, size_t to) {
        double sum = 0.0;
        for (size_t n = from; n < to; ++n)
            sum += out[2][n] * out[2][n];
        return std::sqrt(sum / static_cast<double>(to - from));
    };
    const double early = rms(48000, 96000), late = rms(144000, 192000);
    EXPECT_LT(late, 1.2 * early) << "band-pass RMS " << early << " then " << late;
}

// A non-finite input restarts the filter from rest instead of poisoning it.
TEST(SVF, NonFiniteStateIsReset) {
    GeneratorHarness harness;
    std::vector<double> input(1024, 0.5);
    input[10] = notANumber;
    input[20] = inf;
    const auto svf = make<SVF::Audio>(sequence(input), 500.0, 1.0, 1.0, 0.0);
    const auto out = harness.render(svf, {512, 512});
    EXPECT_EQ(out[0][10], 0.0);
    for (size_t n = 21; n < 1024; ++n)
        ASSERT_TRUE(std::isfinite(out[0][n]) && std::isfinite(out[1][n])) << n;
    EXPECT_NEAR(out[0].back(), 0.5, 1e-6);
}

TEST(SVF, SweptOverTheBandAndQStaysFiniteBySoxStats) {
    constexpr size_t length = 48000 * 4;
    std::vector<double> freqs(length), qs(length);
    for (size_t n = 0; n < length; ++n) {
        const double t = static_cast<double>(n) / static_cast<double>(length);
        freqs[n] = 20.0 * std::pow(1000.0, std::fmod(t * 7.0, 1.0)); // 20 Hz to 20 kHz, seven times
        qs[n] = 10.0 * t;                                            // 0 to 10
    }
    GeneratorHarness harness;
    const auto svf =
        make<SVF::Audio>(sequence(whiteNoise(length, 1.0, 5)), sequence(freqs), sequence(qs), 1.0, 0.0);
    const auto out = harness.render(svf, std::vector<int64_t>(length / 512, 512));
    QuenmoorTest::TemporaryFolder folder;
    const char* names[] = {"lowpass", "highpass", "bandpass", "notch"};
    for (size_t c = 0; c < 4; ++c) {
        for (double v : out[c])
            ASSERT_TRUE(std::isfinite(v)) << names[c];
        const auto stats = soxStats(folder, names[c], out[c]);
        ASSERT_TRUE(stats.count("Max level")) << names[c];
        const double peak = std::stod(stats.at("Pk lev dB"));
        EXPECT_TRUE(std::isfinite(peak)) << names[c];
        EXPECT_LT(peak, 40.0) << names[c];
        EXPECT_GT(peak, -40.0) << names[c];
    }
}
