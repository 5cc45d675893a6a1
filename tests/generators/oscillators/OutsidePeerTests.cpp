// The oscillators judged by outside programs: sox measures the level of a rendered sine, aubio its pitch,
// and numpy (tools/alias_measure.py) how much of a high note's energy is aliasing.

#include "QuenmoorSynth/audiofiles/WavFile.hpp"
#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/generators/oscillators/BandLimitedOscillators.hpp"
#include "QuenmoorSynth/generators/oscillators/Klang.hpp"
#include "QuenmoorSynth/generators/oscillators/OscSin.hpp"
#include "QuenmoorSynth/generators/oscillators/OscillatorBase.hpp"
#include "QuenmoorSynth/generators/oscillators/WavetableMorph.hpp"
#include "QuenmoorSynth/generators/spatial/DistancePanners.hpp"
#include "QuenmoorSynth/generators/spatial/FourChannelPanners.hpp"

#include "OscillatorTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorOscillatorTest;
using QuenmoorTest::GeneratorHarness;

namespace {

// The harness and the WAV headers share this rate. aliasDecibels passes the script a literal
// 48000, so the two must change together.
constexpr double sampleRate = 48000.0;

/// n samples of channel 0, in whole blocks of 512.
std::vector<double> renderSamples(const ValidGeneratorInput& generator, int64_t n) {
    GeneratorHarness harness({.sampleRate = sampleRate});
    // For example, 48000 samples become 93 blocks of 512 and a last one of 384, while 32768
    // samples are exactly 64 blocks.
    std::vector<int64_t> segments(static_cast<size_t>(n / 512), 512);
    if (n % 512 != 0) segments.push_back(n % 512);
    return harness.renderChannel(generator, segments);
}

/// The number after `label` in sox's stats output; NaN when it is missing.
double soxStat(const std::string& output, const std::string& label) {
    // The first match counts, and the stream skips the padding before the number. A NaN for a
    // missing label fails every EXPECT_NEAR, so it can't pass unnoticed.
    const size_t at = output.find(label);
    if (at == std::string::npos) return notANumber;
    std::istringstream rest(output.substr(at + label.size()));
    double value = notANumber;
    rest >> value;
    return value;
}

/// The aliased share of the energy of a tone at `frequency`, in dB, as tools/alias_measure.py finds it.
double aliasDecibels(const TemporaryFolder& folder, const std::string& name,
                     const std::vector<double>& samples, double frequency) {
    // The name must differ for each call within one folder, or the later samples overwrite the
    // earlier file.
    const auto path = folder / (name + ".f64");
    writeRawDoubles(path, samples);
    const ToolResult result =
        runTool({"/usr/bin/python3", std::string(QUENMOOR_SOURCE_DIR) + "/tools/alias_measure.py",
                 path.string(), "--rate", "48000", "--frequency", std::to_string(frequency)});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    const size_t at = result.output.find("alias_db=");
    if (at == std::string::npos) return notANumber;
    // The 9 is the length of "alias_db=", so parsing begins at the number. When the label is
    // absent, the NaN returned above makes the caller's comparison fail.
    return std::stod(result.output.substr(at + 9));
}

} // namespace

// One second holds exactly 440 periods, so no partial period disturbs the measured level, and the
// file length can be checked as 48000 / 48000 = 1 s.
TEST(OscillatorPeers, SoxAndAubioHearA440HzSineAtFullScale) {
    TemporaryFolder folder;
    const auto path = folder / "sine440.wav";
    const auto samples =
        renderSamples(make<OscSin::Audio>(440.0, 0.0, TableInterpolation::linear, nullptr, 1.0, 0.0),
                      static_cast<int64_t>(sampleRate));
    {
        // The inner scope ends the writer's life before sox and aubio open the file. With one
        // channel, the frame count equals the sample count.
        std::vector<float> narrow(samples.begin(), samples.end());
        WavFileWriter writer(path, 1, sampleRate, WavEncoding::float32);
        writer.write(narrow, static_cast<int64_t>(narrow.size()));
        writer.finalize();
    }

    const ToolResult stats = runTool({"sox", path.string(), "-n", "stats"});
    ASSERT_EQ(stats.exitCode, 0) << stats.output;
    // The RMS of a full-scale sine is 1 / sqrt(2), and 20 * log10(0.7071) is -3.01 dB.
    EXPECT_NEAR(soxStat(stats.output, "RMS lev dB"), -3.01, 0.005) << stats.output;
    EXPECT_NEAR(soxStat(stats.output, "Pk lev dB"), 0.0, 0.005) << stats.output;
    EXPECT_NEAR(soxStat(stats.output, "Length s"), 1.0, 1e-9) << stats.output;

    const ToolResult pitch = runTool({"aubiopitch", "-i", path.string()});
    ASSERT_EQ(pitch.exitCode, 0) << pitch.output;
    std::istringstream lines(pitch.output);
    std::vector<double> estimates;
    double time = 0.0, hertz = 0.0;
    // The output is read as pairs of time and pitch, and the loop ends at the first text that is
    // not a number or at the end.
    while (lines >> time >> hertz)
        estimates.push_back(hertz);
    // A minimum count keeps a few lucky readings from deciding the median. It also guards the
    // indexing below against an empty list.
    ASSERT_GT(estimates.size(), 100u) << pitch.output;
    // Only the middle element has to be in its sorted place. The median ignores stray readings,
    // such as those at the start of the sound, that would pull a mean away.
    std::nth_element(estimates.begin(), estimates.begin() + static_cast<long>(estimates.size() / 2),
                     estimates.end());
    EXPECT_NEAR(estimates[estimates.size() / 2], 440.0, 1.0);
}

// The fourth harmonic lies at 20493.6 Hz. The fifth, at 25617 Hz, folds to 48000 - 25617 = 22383
// Hz, which is no multiple of 5123.4 Hz, so aliased energy can be told from the harmonics.
TEST(OscillatorPeers, BandLimitedFormsAliasLessThanTheNaiveOnes) {
    // 5123.4 Hz: four harmonics below Nyquist, the rest folding back between them.
    const double f = 5123.4;
    const int64_t n = 32768;
    TemporaryFolder folder;
    struct Pair {
        std::string name;
        ValidGeneratorInput bandLimited;
        ValidGeneratorInput naive;
        double leastImprovementDecibels;
    };
    // Both members of a pair get equal frequency, phase, width and scaling, so the figures compare
    // like with like. As shares of energy, 12 dB is a factor of about 16 and 6 dB a factor of
    // about 4.
    const std::vector<Pair> pairs = {
        {"sawtooth", make<OscSawtooth::Audio>(f, 0.0, 1.0, 0.0), make<LFSawtooth::Audio>(f, 0.0, 1.0, 0.0),
         12.0},
        {"square", make<OscSquare::Audio>(f, 0.0, 1.0, 0.0), make<LFSquare::Audio>(f, 0.0, 1.0, 0.0), 12.0},
        {"pulse", make<OscDutyCycle::Audio>(f, 0.3, 0.0, 1.0, 0.0),
         make<LFDutyCycle::Audio>(f, 0.3, 0.0, 1.0, 0.0), 12.0},
        // The triangle's corners alias far less than a sawtooth's steps to begin with.
        {"triangle", make<OscTriangle::Audio>(f, 0.0, 1.0, 0.0), make<LFTriangle::Audio>(f, 0.0, 1.0, 0.0),
         6.0},
    };
    for (const Pair& pair : pairs) {
        const double bandLimited =
            aliasDecibels(folder, pair.name + "-bl", renderSamples(pair.bandLimited, n), f);
        const double naive = aliasDecibels(folder, pair.name + "-naive", renderSamples(pair.naive, n), f);
        // Lower is better: if the naive sawtooth measured -20 dB, the band-limited one would need
        // -32 dB or less. A NaN on either side makes the comparison false and the test fail.
        EXPECT_LE(bandLimited, naive - pair.leastImprovementDecibels)
            << pair.name << ": band-limited " << bandLimited << " dB, naive " << naive << " dB";
        // Puts both levels in the test report even when the check passes, so a slow loss of margin
        // can be seen.
        RecordProperty(pair.name + "_alias_db", std::to_string(bandLimited) + " vs " + std::to_string(naive));
    }
}

namespace {

/// aubiopitch's estimates between two times, in seconds.
std::vector<double> pitchEstimates(const std::string& output, double from, double to) {
    // The interval includes `from` but not `to`, which lets callers cut away the onset and any
    // moment where the pitch changes.
    std::istringstream lines(output);
    std::vector<double> estimates;
    double time = 0.0, hertz = 0.0;
    while (lines >> time >> hertz)
        if (time >= from && time < to) estimates.push_back(hertz);
    return estimates;
}

// Takes a copy because nth_element reorders it. An even count gives the upper of the two middle
// values, and an empty list gives NaN, which fails the caller's EXPECT_NEAR.
double median(std::vector<double> values) {
    if (values.empty()) return notANumber;
    std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

void writeFloatWav(const std::filesystem::path& path, const QuenmoorTest::Channels& channels) {
    // The first channel sets the frame count, so there must be at least one channel and none may
    // be shorter than the first.
    const size_t frames = channels[0].size();
    std::vector<float> interleaved;
    interleaved.reserve(frames * channels.size());
    // Frames form the outer loop because the samples are interleaved: two channels a and b are
    // written as a0, b0, a1, b1. The writer is then given the number of frames, not of samples.
    for (size_t i = 0; i < frames; ++i)
        for (const auto& channel : channels)
            interleaved.push_back(static_cast<float>(channel[i]));
    WavFileWriter writer(path, static_cast<int64_t>(channels.size()), sampleRate, WavEncoding::float32);
    writer.write(interleaved, static_cast<int64_t>(frames));
    writer.finalize();
}

} // namespace

TEST(SpatialPeers, ARecedingSourceSoundsAnOctaveDownUntilItsDelayIsFull) {
    // Half the speed of sound away: the read head runs at half speed until the 1 s ring is full (after 2 s),
    // then the pitch is unshifted.
    auto panner =
        make<PanAzDistance>(make<OscSin::Audio>(1000.0, 0.0, TableInterpolation::linear, nullptr, 1.0, 0.0),
                            0.0, 1.0, 171.5, 20000.0, 343.0, sampleRate, 1.0, 1.0, 0.0);
    GeneratorHarness harness({.sampleRate = sampleRate});
    // The division drops the remainder: 281 blocks are 143872 samples, about 2.997 s, which still
    // covers the last window ending at 2.9 s.
    const QuenmoorTest::Channels out = harness.render(panner, std::vector<int64_t>(3 * 48000 / 512, 512));
    TemporaryFolder folder;
    const auto path = folder / "receding.wav";
    writeFloatWav(path, {out[0]});
    const ToolResult pitch = runTool({"aubiopitch", "-i", path.string()});
    ASSERT_EQ(pitch.exitCode, 0) << pitch.output;
    // The delay grows by 171.5 / 343 = 0.5 s each second, so 1000 Hz is heard as 500 Hz. The
    // windows leave 0.1 s on either side of the break at 2 s, where an estimate could mix both
    // pitches.
    EXPECT_NEAR(median(pitchEstimates(pitch.output, 0.1, 1.9)), 500.0, 5.0);
    EXPECT_NEAR(median(pitchEstimates(pitch.output, 2.1, 2.9)), 1000.0, 5.0);
}

TEST(SpatialPeers, SoxMeasuresTheSquareLawOnEachChannelOfAQuadFile) {
    const double x = 0.3, y = -0.5;
    auto panner =
        make<PanXY>(make<OscSin::Audio>(440.0, 0.0, TableInterpolation::linear, nullptr, 1.0, 0.0), 1.0, 0.0);
    panner->xNode()->prime(x);
    panner->yNode()->prime(y);
    GeneratorHarness harness({.sampleRate = sampleRate});
    const QuenmoorTest::Channels out = harness.render(panner, std::vector<int64_t>(48000 / 512, 512));
    TemporaryFolder folder;
    const auto path = folder / "quad.wav";
    writeFloatWav(path, out);

    // The factor is pi / 4, which maps -1 to 1 onto 0 to pi / 2. Here tx is 1.3 * pi / 4 = 1.021
    // and ty is 0.5 * pi / 4 = 0.393.
    const double tx = (x + 1) * 0.7853981633974483, ty = (y + 1) * 0.7853981633974483;
    // The order is that of the output channels. The squares of the four gains sum to 1, so the
    // total power does not depend on the position.
    const double gains[4] = {std::sin(ty) * std::cos(tx), std::sin(ty) * std::sin(tx),
                             std::sin(tx) * std::cos(ty), std::cos(ty) * std::cos(tx)};
    for (int c = 0; c < 4; ++c) {
        // sox numbers channels from 1. Picking one with remix leaves a single column of figures
        // for soxStat to read.
        const ToolResult stats =
            runTool({"sox", path.string(), "-n", "remix", std::to_string(c + 1), "stats"});
        ASSERT_EQ(stats.exitCode, 0) << stats.output;
        // The sine's own RMS, 1 / sqrt(2), scales each gain. Channel 0 has a gain of 0.3827 *
        // 0.5225 = 0.2, so about -17.0 dB is expected.
        const double expectedDb = 20.0 * std::log10(gains[c] * 0.7071067811865476);
        EXPECT_NEAR(soxStat(stats.output, "RMS lev dB"), expectedDb, 0.02) << "channel " << c;
    }
}

TEST(OscillatorPeers, AubioHearsAOnePartialSineBankAt440Hz) {
    // One frame describes one partial, and each channel holds one of its properties. The partial's
    // frequency of 1.0 is scaled by the 440 given to the oscillator.
    auto partials = std::make_shared<QuenmoorBuffer>(1, klangSpecChannelCount);
    partials->setValue(1.0, 0, klangFreqChannel);
    partials->setValue(1.0, 0, klangAmpChannel);
    partials->setValue(0.25, 0, klangPhaseChannel);
    const auto samples =
        renderSamples(make<Klang::Audio>(partials, 440.0, 0.0, TableInterpolation::linear, nullptr, 1.0, 0.0),
                      static_cast<int64_t>(sampleRate));
    ASSERT_FALSE(samples.empty());
    // The partial's phase of 0.25 is a quarter period, so the first sample sits on the sine's
    // crest at exactly 1.
    EXPECT_EQ(samples[0], 1.0);
    TemporaryFolder folder;
    const auto path = folder / "klang440.wav";
    writeFloatWav(path, {samples});
    // yin: the default method reads a pure 440 Hz sine about 0.9 Hz sharp.
    const ToolResult pitch = runTool({"aubiopitch", "-p", "yin", "-i", path.string()});
    ASSERT_EQ(pitch.exitCode, 0) << pitch.output;
    EXPECT_NEAR(median(pitchEstimates(pitch.output, 0.0, 1.0)), 440.0, 0.5);
}

TEST(OscillatorPeers, AubioHearsAMorphThroughThreeWavesAt440Hz) {
    // A sine, an odd-harmonic wave and a six-partial sawtooth, morphed from the first to the last over the
    // second: the waveform changes, the pitch does not.
    auto sine = std::make_shared<QuenmoorBuffer>(2048, 1);
    sine->fillSine();
    auto odd = std::make_shared<QuenmoorBuffer>(2048, 1);
    // Partials 1, 3 and 5 are whole multiples of the fundamental, as are the sawtooth's six, so
    // all three tables repeat once per 2048 points and share one pitch.
    odd->fill(std::vector<int64_t>{1, 3, 5}, std::vector<double>{1.0, 0.3, 0.1});
    auto saw = std::make_shared<QuenmoorBuffer>(2048, 1);
    saw->fillPartialCount(6);
    // The multiply and add of 1 shift a wave between -1 and 1 to between 0 and 2, the indices of
    // the first and last table. At 1 Hz it makes one sweep in the rendered second.
    const auto samples = renderSamples(
        make<WavetableMorph::Audio>(std::vector{sine, odd, saw}, 440.0,
                                    ValidGeneratorInput(make<LFSawtooth::Audio>(1.0, 0.0, 1.0, 1.0)), 0.0,
                                    TableInterpolation::linear, 1.0, 0.0),
        static_cast<int64_t>(sampleRate));
    TemporaryFolder folder;
    const auto path = folder / "morph440.wav";
    writeFloatWav(path, {samples});
    const ToolResult pitch = runTool({"aubiopitch", "-p", "yin", "-i", path.string()});
    ASSERT_EQ(pitch.exitCode, 0) << pitch.output;
    EXPECT_NEAR(median(pitchEstimates(pitch.output, 0.0, 1.0)), 440.0, 0.88); // 0.2 %
}
