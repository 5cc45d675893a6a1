// The chain and its stages against outside programs: sox's null test of the identity chain, and the pitch
// aubiopitch hears after a pitch shift and in a frozen tone. The input files are made by sox.

#include "QuenmoorSynth/audiofiles/AudioFileFormat.hpp"
#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/spectral/BinDelayFreeze.hpp"
#include "QuenmoorSynth/generators/spectral/FormantShift.hpp"
#include "QuenmoorSynth/generators/spectral/PitchStages.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralChain.hpp"

#include "SpectralTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"
#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorSpectralTest;
using QuenmoorTest::GeneratorHarness;
using QuenmoorTest::runTool;
using QuenmoorTest::TemporaryFolder;

namespace {

// Renders sox-made signals through spectral chains and lets command-line programs judge the
// result. A signal goes from soxSignal into a vector, through chainOver and a GeneratorHarness,
// out through writeWav into a temporary folder, and on to sox or to aubioPitches, whose readings
// median reduces to one number. A test skips itself when a program it needs is not found. Signals
// are made at 48 kHz to match rate, so sample counts divide by 48000 to give seconds.
constexpr double rate = 48000.0;

// `command` is a shell builtin, so the lookup has to go through sh -c. One missing program is
// enough for false.
bool havePrograms(std::initializer_list<const char*> programs) {
    for (const char* program : programs)
        if (runTool({"sh", "-c", std::string("command -v ") + program}).exitCode != 0) return false;
    return true;
}

/// `sox -n` synthesis into a 32-bit float mono file at 48 kHz, read back.
std::vector<double> soxSignal(const TemporaryFolder& folder, const std::string& name,
                              const std::vector<std::string>& synth) {
    // -R seeds sox's random generator with a fixed number, so whitenoise gives the same samples on
    // each run.
    std::vector<std::string> command = {"sox", "-R", "-n", "-r", "48000",          "-c",
                                        "1",   "-b", "32", "-e", "floating-point", (folder / name).string()};
    command.insert(command.end(), synth.begin(), synth.end());
    const auto made = runTool(command);
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and do
    // not compile in a function that returns a vector.
    EXPECT_EQ(made.exitCode, 0) << made.output;
    const auto buffer = QuenmoorBuffer::load(folder / name, 0, false);
    // With a single channel the frame count is also the number of stored samples.
    return std::vector<double>(buffer->_rawStorage(), buffer->_rawStorage() + buffer->count());
}

void writeWav(const std::vector<double>& samples, const std::filesystem::path& path) {
    QuenmoorBuffer buffer(static_cast<int64_t>(samples.size()), 1);
    std::copy(samples.begin(), samples.end(), buffer._rawStorageMutable());
    // Narrowing to 32-bit floats rounds at about 2^-24 of a sample's value, near -144 dB, well
    // below the -100 dB limit of the null test.
    buffer.write(path, AudioFileFormat::wavFloat32, rate);
}

/// The pitches aubiopitch reports between `from` and `to` seconds.
std::vector<double> aubioPitches(const std::filesystem::path& file, double from, double to) {
    // The silence threshold of -200 dB keeps quiet passages from being gated out. A hop of 512
    // gives a reading about every 10.7 ms.
    const auto result = runTool({"aubiopitch", "-i", file.string(), "-p", "yin", "-B", "2048", "-H", "512",
                                 "-l", "0.1", "-s", "-200", "-u", "Hz"});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    std::vector<double> pitches;
    std::istringstream lines(result.output);
    double time = 0.0;
    double pitch = 0.0;
    // The loop ends at the first text that does not parse as a number, so only leading time and
    // pitch pairs count.
    while (lines >> time >> pitch)
        if (time >= from && time <= to) pitches.push_back(pitch);
    return pitches;
}

// Works on a copy because it sorts. An even count yields the upper middle value: four readings
// pick index 2. A few stray octave errors do not move the result, and no readings give 0.0, which
// falls outside the pitch tolerances used here and so fails the test.
double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Covers the half-open range [from, to), which must lie inside x and must not be empty, since 0/0
// would give NaN.
double rms(const std::vector<double>& x, int64_t from, int64_t to) {
    double sum = 0.0;
    for (int64_t i = from; i < to; ++i)
        sum += x[static_cast<size_t>(i)] * x[static_cast<size_t>(i)];
    return std::sqrt(sum / static_cast<double>(to - from));
}

} // namespace

TEST(SpectralPeers, IdentityChainNullsAgainstTheDelayedInputInSox) {
    if (!havePrograms({"sox"})) GTEST_SKIP() << "sox is not installed";
    TemporaryFolder folder;
    const std::vector<double> in = soxSignal(folder, "noise.wav", {"synth", "2", "whitenoise", "vol", "0.5"});
    ASSERT_EQ(in.size(), 96000u);
    // Padding by 1024 samples, the chain's FFT size, lines the reference up with the chain's
    // delay; trimming restores the 96000-sample length.
    const auto reference = runTool({"sox", (folder / "noise.wav").string(), (folder / "ref.wav").string(),
                                    "pad", "1024s", "trim", "0", "96000s"});
    ASSERT_EQ(reference.exitCode, 0) << reference.output;
    for (const int64_t block : {300, 512}) {
        // The extra segment covers the remainder: 96000 / 512 is 187, and 188 segments give 96256
        // frames, which the resize below cuts back. Segments of 300 do not divide the hop of 512,
        // so their boundaries fall inside hops.
        const std::vector<int64_t> segments(static_cast<size_t>(96000 / block + 1), block);
        std::vector<double> out =
            GeneratorHarness({.blockSize = 512}).renderChannel(chainOver(in, 1024, 512), segments);
        out.resize(96000);
        for (int64_t t = 0; t < 512; ++t)
            ASSERT_EQ(out[static_cast<size_t>(t)], 0.0) << "block " << block << " sample " << t;
        const auto outPath = folder / ("out" + std::to_string(block) + ".wav");
        writeWav(out, outPath);
        // Mixing with gains 1 and -1 subtracts the reference, so the peak level measures the
        // largest deviation.
        const auto null = runTool({"sox", "-m", "-v", "1", outPath.string(), "-v", "-1",
                                   (folder / "ref.wav").string(), "-n", "stats"});
        ASSERT_EQ(null.exitCode, 0) << null.output;
        const auto at = null.output.find("Pk lev dB");
        ASSERT_NE(at, std::string::npos) << null.output;
        // The label is 9 characters long. std::stod skips the blanks after it, stops after the
        // first number and also accepts -inf, the level of a perfect null.
        const double peakDB = std::stod(null.output.substr(at + 9));
        EXPECT_LE(peakDB, -100.0) << "block " << block << "\n" << null.output;
    }
}

TEST(SpectralPeers, PitchShiftMovesASineByTheRatioForAubiopitch) {
    if (!havePrograms({"sox", "aubiopitch"})) GTEST_SKIP() << "sox or aubiopitch is not installed";
    TemporaryFolder folder;
    const std::vector<double> sine440 =
        soxSignal(folder, "sine440.wav", {"synth", "2", "sine", "440", "vol", "0.5"});
    // 440 Hz times 1.5 is 660 Hz; ratio 1.0 checks that the stage leaves the pitch alone.
    for (const auto& [ratio, expected] : std::vector<std::pair<double, double>>{{1.5, 660.0}, {1.0, 440.0}}) {
        auto shift = std::make_shared<SpectralPitchShift>(2048, 512, ratio);
        const auto out = GeneratorHarness().renderChannel(
            chainOver(sine440, 2048, 512, {SpectralStage::mono(shift)}), std::vector<int64_t>(188, 512));
        const auto path = folder / "shifted.wav";
        writeWav(out, path);
        // The window from 0.3 to 1.9 s leaves out the chain's start-up and the end of the tone.
        const double heard = median(aubioPitches(path, 0.3, 1.9));
        EXPECT_NEAR(heard, expected, 1.0) << "ratio " << ratio;
    }
}

TEST(SpectralPeers, AFrozenSineKeepsItsPitchAndLevelAfterTheInputStops) {
    if (!havePrograms({"sox", "aubiopitch"})) GTEST_SKIP() << "sox or aubiopitch is not installed";
    TemporaryFolder folder;
    std::vector<double> input =
        soxSignal(folder, "sine440.wav", {"synth", "0.5", "sine", "440", "vol", "0.5"});
    input.resize(96000, 0.0); // silence after 0.5 s
    auto freeze = std::make_shared<SpectralFreeze>(2048);
    auto c = chainOver(input, 2048, 512, {SpectralStage::mono(freeze)});
    GeneratorHarness harness({.blockSize = 480, .controlBlockSize = 32});
    // The same harness and chain serve both renders, so the second continues where this one stops,
    // at sample 19200.
    std::vector<double> out = harness.renderChannel(c, std::vector<int64_t>(40, 480)); // 0.4 s
    // The sine lasts until sample 24000, so the freeze is requested while the tone still sounds.
    freeze->freeze();
    const auto rest = harness.renderChannel(c, std::vector<int64_t>(160, 480));
    out.insert(out.end(), rest.begin(), rest.end());
    ASSERT_EQ(out.size(), 96000u);
    EXPECT_TRUE(freeze->isFrozen());
    // 0.2 to 0.4 s holds 88 whole cycles of 440 Hz, and the later 1.5 to 2.0 s holds 220, so
    // partial cycles do not bias either level.
    const double before = rms(out, 9600, 19200);
    const double after = rms(out, 72000, 96000);
    // One decibel allows a level ratio of roughly 0.89 to 1.12. A silent tail gives -inf and
    // fails.
    EXPECT_NEAR(20 * std::log10(after / before), 0.0, 1.0);
    const auto path = folder / "frozen.wav";
    writeWav(out, path);
    EXPECT_NEAR(median(aubioPitches(path, 1.5, 2.0)), 440.0, 1.0);
}

TEST(SpectralPeers, FormantShiftKeepsThePitchOfASawtooth) {
    if (!havePrograms({"sox", "aubiopitch"})) GTEST_SKIP() << "sox or aubiopitch is not installed";
    TemporaryFolder folder;
    const std::vector<double> saw =
        soxSignal(folder, "saw.wav", {"synth", "2", "sawtooth", "220", "vol", "0.5"});
    // The unprocessed file is measured first and serves as the reference, so a small bias of
    // aubiopitch itself cancels out. The tolerance of 0.5 percent below is about 1.1 Hz.
    const double original = median(aubioPitches(folder / "saw.wav", 0.3, 1.9));
    ASSERT_NEAR(original, 220.0, 2.0);
    for (const double ratio : {0.7, 1.5}) {
        auto shift = std::make_shared<SpectralFormantShift>(2048, ratio, FormantShiftMethod::cepstral());
        const auto out = GeneratorHarness().renderChannel(
            chainOver(saw, 2048, 512, {SpectralStage::mono(shift)}), std::vector<int64_t>(188, 512));
        const auto path = folder / "formants.wav";
        writeWav(out, path);
        EXPECT_NEAR(median(aubioPitches(path, 0.3, 1.9)), original, original * 0.005) << "ratio " << ratio;
    }
}
