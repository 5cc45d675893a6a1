#include "QuenmoorSynth/generators/analysis/AnalysisErrors.hpp"
#include "QuenmoorSynth/generators/analysis/FreqTracker.hpp"
#include "QuenmoorSynth/generators/oscillators/BandLimitedOscillators.hpp"

#include "AnalysisTestSupport.hpp"
#include "tests/generators/spectral/SpectralTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <sstream>
#include <vector>

using namespace QuenmoorSynth;
using QuenmoorAnalysisTest::median;
using QuenmoorSpectralTest::SignalSource;
using QuenmoorTest::Channels;
using QuenmoorTest::GeneratorHarness;

namespace {

std::shared_ptr<FreqTracker> trackerOver(const std::vector<double>& signal, int64_t fftSize,
                                         std::optional<int64_t> hop, double minFreq, double maxFreq,
                                         int64_t decimation = 1) {
    return make<FreqTracker>(make<SignalSource>(signal), fftSize, hop, minFreq, maxFreq, decimation);
}

Channels renderSeconds(const std::shared_ptr<FreqTracker>& tracker, double seconds) {
    GeneratorHarness harness;
    return harness.render(tracker, std::vector<int64_t>(static_cast<size_t>(seconds * 48000 / 512), 512));
}

/// The held values of one channel at every 256th sample from `from` on.
std::vector<double> heldFrom(const std::vector<double>& channel, size_t from) {
    std::vector<double> values;
    for (size_t i = from; i < channel.size(); i += 256)
        values.push_back(channel[i]);
    return values;
}

} // namespace

// The refinement fits the dip of the difference itself: a parabola through d' read 440.02 and 1000.2 Hz.
TEST(FreqTracker, SinesAreFoundWithTheRefinedLagAndFullConfidence) {
    struct Case {
        double frequency, expected, tolerance;
    };
    for (const Case& c : {Case{440.0, 440.0, 0.01}, Case{1000.0, 1000.0, 0.01}}) {
        SCOPED_TRACE(c.frequency);
        const auto out = renderSeconds(
            trackerOver(QuenmoorSpectralTest::sine(48000, c.frequency), 512, 256, 80, 2000), 0.5);
        const auto freqs = heldFrom(out[0], 1024);
        EXPECT_NEAR(median(freqs), c.expected, c.tolerance);
        for (const double confidence : heldFrom(out[1], 1024))
            ASSERT_GT(confidence, 0.999);
    }
}

TEST(FreqTracker, OutputsAreZeroUntilTheFirstHopAndHeldBetweenHops) {
    GeneratorHarness harness;
    auto tracker = trackerOver(QuenmoorSpectralTest::sine(48000, 440.0), 512, 100, 80, 2000, 2);
    const Channels out = harness.render(tracker, QuenmoorSpectralTest::oddSegments);
    // The first analysis comes after hop × decimation = 200 input samples, then every 200.
    for (size_t i = 0; i < 199; ++i)
        ASSERT_EQ(out[0][i], 0.0) << i;
    EXPECT_NE(out[0][199], 0.0);
    for (size_t i = 200; i + 1 < out[0].size(); ++i)
        if ((i + 1) % 200 != 0) {
            ASSERT_EQ(out[0][i], out[0][i - 1]) << i;
            ASSERT_EQ(out[1][i], out[1][i - 1]) << i;
        }
    // Whole blocks give the same samples as awkward segments.
    auto again = trackerOver(QuenmoorSpectralTest::sine(48000, 440.0), 512, 100, 80, 2000, 2);
    int64_t total = 0;
    for (const int64_t length : QuenmoorSpectralTest::oddSegments)
        total += length;
    std::vector<int64_t> blocks(static_cast<size_t>(total / 512), 512);
    blocks.push_back(total % 512);
    EXPECT_EQ(GeneratorHarness().render(again, blocks), out);
}

TEST(FreqTracker, RangeDecimationAndSilence) {
    // At 48 kHz with N = 512 the longest lag is 255: nothing below 48000 / 255 = 188.2 Hz can be found, and a
    // 100 Hz sine ends on that longest lag, unrefined.
    const auto low = QuenmoorSpectralTest::sine(48000, 100.0);
    const auto direct = renderSeconds(trackerOver(low, 512, 256, 80, 2000), 0.5);
    EXPECT_EQ(direct[0].back(), 48000.0 / 255.0);
    // Decimating by 4 analyses at 12 kHz, where 100 Hz is lag 120.
    const auto decimated = renderSeconds(trackerOver(low, 512, 256, 80, 2000, 4), 0.5);
    EXPECT_NEAR(decimated[0].back(), 100.0, 0.1);
    // A pitch just outside the range (440.02 Hz against a maxFreq of 440) is 0 Hz with confidence 0, not the
    // nearest allowed value.
    const auto outside =
        renderSeconds(trackerOver(QuenmoorSpectralTest::sine(48000, 440.0), 512, 256, 80, 440), 0.5);
    EXPECT_EQ(outside[0].back(), 0.0);
    EXPECT_EQ(outside[1].back(), 0.0);
    // Silence: d' is 1 everywhere, the minimum sits at τmin = 24, and 48000 / 24 is exactly maxFreq.
    const auto silent = renderSeconds(trackerOver({}, 512, 256, 80, 2000), 0.1);
    EXPECT_EQ(silent[0].back(), 2000.0);
    EXPECT_EQ(silent[1].back(), 0.0);
    // An input whose block has no channel is analysed as silence too.
    GeneratorHarness harness;
    auto empty = make<FreqTracker>(ValidGeneratorInput(0.0), 512, std::nullopt, 80, 2000, 1);
    EXPECT_EQ(empty->hopSize(), 256);
    EXPECT_EQ(harness.render(empty, {512, 512})[0].back(), 2000.0);
}

TEST(FreqTracker, RefusesSizesAndRangesItCannotAnalyse) {
    struct Case {
        int64_t fftSize;
        std::optional<int64_t> hop;
        double minFreq, maxFreq;
        int64_t decimation;
        const char* name;
    };
    const std::vector<Case> cases = {
        {32, std::nullopt, 80, 2000, 1, "fftSize"},
        {1024, std::nullopt, 80, 2000, 1, "fftSize"},
        {384, std::nullopt, 80, 2000, 1, "fftSize"},
        {512, 0, 80, 2000, 1, "hopSize"},
        {512, 513, 80, 2000, 1, "hopSize"},
        {512, 256, 0, 2000, 1, "minFreq"},
        {512, 256, 80, 80, 1, "maxFreq"},
        {512, 256, NAN, 2000, 1, "minFreq"},
        {512, 256, 80, INFINITY, 1, "maxFreq"},
        {512, 256, 80, 2000, 0, "decimation"},
    };
    for (const Case& c : cases) {
        try {
            make<FreqTracker>(0.0, c.fftSize, c.hop, c.minFreq, c.maxFreq, c.decimation);
            ADD_FAILURE() << "built with " << c.name << " out of range";
        } catch (const AnalysisError& error) {
            EXPECT_EQ(error.name(), c.name) << error.what();
        }
    }
    EXPECT_NO_THROW(make<FreqTracker>(0.0, 64, 1, 80, 2000, 1));
    EXPECT_NO_THROW(make<FreqTracker>(0.0, 512, 512, 80, 2000, 1));
}

// aubio's yin with the same window, hop and threshold hears the same pitch within a cent (it has no range,
// so the sine stays well inside ours; its parabola through d' reads 1 kHz 0.4 cents sharp, where ours reads
// the tone).
TEST(FreqTrackerPeers, AubiopitchAgreesOnSines) {
    if (!QuenmoorAnalysisTest::havePrograms({"sox", "aubiopitch"}))
        GTEST_SKIP() << "sox or aubiopitch is not installed";
    QuenmoorTest::TemporaryFolder folder;
    for (const double frequency : {440.0, 1000.0}) {
        SCOPED_TRACE(frequency);
        const auto name = "sine" + std::to_string(static_cast<int>(frequency)) + ".wav";
        const auto signal = QuenmoorAnalysisTest::soxSignal(
            folder, name, {"synth", "2", "sine", std::to_string(frequency), "vol", "0.5"});
        const auto ours = renderSeconds(trackerOver(signal, 512, 256, 80, 2000), 2.0);
        const double ourMedian = median(heldFrom(ours[0], 4800));
        const auto result =
            QuenmoorTest::runTool({"aubiopitch", "-i", (folder / name).string(), "-p", "yin", "-B", "512",
                                   "-H", "256", "-l", "0.1", "-s", "-200", "-u", "Hz"});
        ASSERT_EQ(result.exitCode, 0) << result.output;
        std::vector<double> theirs;
        std::istringstream lines(result.output);
        double time = 0;
        double pitch = 0;
        while (lines >> time >> pitch)
            if (time >= 0.1 && time <= 1.9) theirs.push_back(pitch);
        ASSERT_GT(theirs.size(), 100u);
        EXPECT_NEAR(1200.0 * std::log2(ourMedian / median(theirs)), 0.0, 1.0);
        EXPECT_NEAR(ourMedian, frequency, 0.01);
    }
}

// An absent decimation follows the engine's rate: the smallest that brings a period of minFreq within the
// window with a lag to spare, so at fftSize 512 and 60 Hz an analysis rate of 12 to 15 kHz. It renders as
// that decimation given, at each rate; a decimation given is kept, window limit and all.
TEST(FreqTracker, AnAbsentDecimationFollowsTheSampleRate) {
    struct Case {
        double sampleRate;
        int64_t expected;
    };
    for (const Case& c :
         {Case{44100.0, 3}, Case{48000.0, 4}, Case{96000.0, 7}, Case{192000.0, 13}, Case{8000.0, 1}}) {
        SCOPED_TRACE(c.sampleRate);
        EXPECT_EQ(FreqTracker::decimationFor(c.sampleRate, 512, 60.0), c.expected);
        // 60 Hz lies within the longest lag at that rate, and one decimation less would not reach it.
        EXPECT_LE(c.sampleRate / static_cast<double>(c.expected) / 60.0, 254.0);
        if (c.expected > 1) {
            EXPECT_GT(c.sampleRate / static_cast<double>(c.expected - 1) / 60.0, 254.0);
        }
        const auto signal =
            QuenmoorSpectralTest::sine(static_cast<int64_t>(c.sampleRate / 2), 65.0, c.sampleRate);
        const auto render = [&](std::optional<int64_t> decimation) {
            GeneratorHarness harness({.sampleRate = c.sampleRate});
            return harness.render(
                make<FreqTracker>(make<SignalSource>(signal), 512, 256, 60.0, 3000.0, decimation),
                std::vector<int64_t>(static_cast<size_t>(c.sampleRate / 1024), 512));
        };
        const Channels chosen = render(std::nullopt);
        EXPECT_EQ(chosen, render(c.expected));
        EXPECT_NEAR(chosen[0].back(), 65.0, 65.0 * 0.006);
    }
    EXPECT_EQ(FreqTracker::decimationFor(48000.0, 512, 200.0), 1);
    EXPECT_EQ(FreqTracker::decimationFor(48000.0, 64, 60.0), 27);
    // Given, it stays: undecimated at 48 kHz the window ends at 188 Hz, so 100 Hz is out of reach.
    const auto given = make<FreqTracker>(make<SignalSource>(QuenmoorSpectralTest::sine(24000, 100.0)), 512,
                                         256, 60.0, 3000.0, 1);
    EXPECT_EQ(given->decimation(), std::optional<int64_t>(1));
    EXPECT_GT(renderSeconds(given, 0.5)[0].back(), 180.0);
}

// Bright tones at the defaults (fftSize 512, minFreq 60, maxFreq 3000, the decimation following the rate):
// every reading once the ring is full lies within 10 cents of the tone, at full confidence. Kept samples
// without a low-pass folded the sawtooth's partials onto one another and the search found a multiple of the
// period (1 kHz read 334 Hz at 96 kHz, 2 kHz 668 Hz at 44.1 kHz); a period between two lags was passed over
// for twice its length; and the parabola through d' read 2 kHz 15 to 20 cents sharp.
TEST(FreqTracker, SawtoothsAtTheDefaultsReadWithinTenCentsAtEveryRate) {
    for (const double sampleRate : {44100.0, 48000.0, 96000.0}) {
        for (const double frequency : {65.0, 440.0, 1000.0, 2000.0}) {
            SCOPED_TRACE(testing::Message() << frequency << " Hz at " << sampleRate << " Hz");
            GeneratorHarness harness({.sampleRate = sampleRate});
            auto tracker = make<FreqTracker>(make<OscSawtooth::Audio>(frequency, 0.0, 0.5, 0.0), 512, 64,
                                             60.0, 3000.0, std::nullopt);
            const auto blocks = static_cast<size_t>(0.5 * sampleRate / 512);
            const Channels out = harness.render(tracker, std::vector<int64_t>(blocks, 512));
            double worst = 0.0;
            for (size_t i = static_cast<size_t>(0.2 * sampleRate); i < out[0].size(); i += 64) {
                ASSERT_GT(out[0][i], 0.0) << i;
                worst = std::max(worst, std::fabs(1200.0 * std::log2(out[0][i] / frequency)));
                ASSERT_GT(out[1][i], 0.9) << i;
            }
            EXPECT_LT(worst, 10.0);
        }
    }
}

namespace {

/// A bowed note: a fundamental with three weaker partials, vibrato of ±20 cents at 5.5 Hz, a slow swell and
/// bow noise 30 dB down; one second at `sampleRate`.
std::vector<double> bowedNote(double frequency, double sampleRate) {
    const auto count = static_cast<size_t>(sampleRate);
    const auto bow = QuenmoorSpectralTest::noise(static_cast<int64_t>(count), 0.016, 17);
    std::vector<double> out(count);
    double phase = 0.0;
    for (size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / sampleRate;
        const double f = frequency * std::pow(2.0, 0.2 / 12.0 * std::sin(2.0 * std::numbers::pi * 5.5 * t));
        phase += 2.0 * std::numbers::pi * f / sampleRate;
        const double swell = 0.35 + 0.1 * std::sin(2.0 * std::numbers::pi * 1.3 * t);
        double sample = 0.0;
        for (int k = 1; k <= 4; ++k)
            sample += std::sin(k * phase + 0.7 * k) / (k * k);
        out[i] = swell * sample + bow[i];
    }
    return out;
}

} // namespace

// A bright note of 2637 Hz (E7) is 4.55 samples a period at the 12 kHz the defaults analyse 48 kHz at: its
// dip falls between two lags, and the parabola through d' there stayed above the threshold whenever vibrato
// or bow noise lifted it a little, so the search went on to twice the period and read the note an octave
// low, at full confidence. The dip's depth is that of the cosine the refinement fits: every reading is in
// the note's octave at each rate.
TEST(FreqTracker, ABrightBowedNoteReadsInItsOctaveAtEveryRate) {
    for (const double sampleRate : {44100.0, 48000.0, 96000.0}) {
        SCOPED_TRACE(sampleRate);
        GeneratorHarness harness({.sampleRate = sampleRate});
        auto tracker = make<FreqTracker>(make<SignalSource>(bowedNote(2637.0, sampleRate)), 512, 128, 60.0,
                                         3000.0, std::nullopt);
        const auto blocks = static_cast<size_t>(sampleRate / 512);
        const Channels out = harness.render(tracker, std::vector<int64_t>(blocks, 512));
        int readings = 0;
        int outOfOctave = 0;
        for (size_t i = static_cast<size_t>(0.1 * sampleRate); i < out[0].size(); i += 128) {
            ++readings;
            const double cents = 1200.0 * std::log2(out[0][i] / 2637.0);
            if (!(std::fabs(cents) < 600.0)) ++outOfOctave;
        }
        EXPECT_GT(readings, 300);
        EXPECT_EQ(outOfOctave, 0);
    }
}
