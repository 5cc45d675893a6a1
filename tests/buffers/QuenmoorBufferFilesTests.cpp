#include "QuenmoorSynth/buffers/QuenmoorBufferFiles.hpp"

#include "QuenmoorSynth/audiofiles/ExtendedAudioFile.hpp"
#include "QuenmoorSynth/audiofiles/RF64Writer.hpp"
#include "QuenmoorSynth/audiofiles/WavFile.hpp"
#include "QuenmoorSynth/buffers/QuenmoorBufferError.hpp"

#include "tests/support/AllocationTrap.hpp"
#include "tests/support/FFmpegDecode.hpp"
#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>

#include <sys/stat.h>

using namespace QuenmoorSynth;
using QuenmoorTest::keyValueLines;
using QuenmoorTest::runTool;
using QuenmoorTest::TemporaryFolder;

namespace {

/// Files made by outside tools: sox for WAV, sndfile-convert for CAF, ffmpeg for M4A; MP3, Matroska and FLAC
/// files with faults of their own by tools/make_decoder_fixtures.py.
class BufferFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new TemporaryFolder;
        const std::string dir = folder_->path().string();
        const std::vector<std::vector<std::string>> commands = {
            {"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", dir + "/tone16.wav", "synth", "0.5", "sine",
             "440", "sine", "660", "gain", "-3"},
            {"sox", "-n", "-r", "48000", "-c", "2", "-b", "24", dir + "/tone24.wav", "synth", "0.5", "sine",
             "300", "sine", "500", "gain", "-6"},
            {"sox", "-n", "-r", "32000", "-c", "1", "-e", "floating-point", "-b", "32", dir + "/tonef.wav",
             "synth", "0.25", "sine", "1000", "gain", "-1"},
            {"sox", "-n", "-r", "8000", "-c", "9", "-b", "16", dir + "/nine.wav", "synth", "0.01", "sine",
             "100"},
            {"sndfile-convert", dir + "/tonef.wav", dir + "/tonef.caf"},
            {"ffmpeg", "-v", "error", "-y", "-i", dir + "/tone24.wav", "-c:a", "alac", dir + "/tone24.m4a"},
            {"ffmpeg", "-v", "error", "-y", "-i", dir + "/tone16.wav", "-c:a", "aac", "-b:a", "192k",
             dir + "/tone16.m4a"},
            {"/usr/bin/python3", std::string(QUENMOOR_SOURCE_DIR) + "/tools/make_decoder_fixtures.py", dir},
        };
        for (const auto& command : commands) {
            const auto result = runTool(command);
            ASSERT_EQ(result.exitCode, 0) << command[0] << ": " << result.output;
        }
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    static std::filesystem::path file(const std::string& name) { return folder_->path() / name; }

    /// Every sample of a WAV file through our own reader, interleaved.
    static std::vector<float> ourWavSamples(const std::string& name) {
        WavFileReader reader(file(name));
        return reader.read(reader.frameCount());
    }

    static TemporaryFolder* folder_;
};
TemporaryFolder* BufferFiles::folder_ = nullptr;

template <typename Action>
std::optional<QuenmoorBufferIOError> ioError(Action&& action) {
    try {
        action();
    } catch (const QuenmoorBufferIOError& error) {
        return error;
    }
    return std::nullopt;
}

/// A buffer of `frames` frames whose channels carry different sines.
std::shared_ptr<QuenmoorBuffer> tones(int64_t frames, int64_t channels) {
    auto buffer = std::make_shared<QuenmoorBuffer>(frames, channels);
    std::vector<double> values(size_t(frames * channels));
    for (int64_t f = 0; f < frames; ++f)
        for (int64_t c = 0; c < channels; ++c)
            values[size_t(f * channels + c)] = 0.5 * std::sin(double(f) * 0.03 * double(c + 1));
    buffer->setRangeValues(values, 0);
    return buffer;
}

} // namespace

TEST_F(BufferFiles, LoadsTheWavFilesSoxMakesExactly) {
    for (const char* name : {"tone16.wav", "tone24.wav", "tonef.wav"}) {
        SCOPED_TRACE(name);
        const std::vector<float> expected = ourWavSamples(name);
        WavFileReader reader(file(name));
        auto all = QuenmoorBuffer::loadAllChannels(file(name), false);
        EXPECT_EQ(all->count(), reader.frameCount());
        EXPECT_EQ(all->channelCount(), reader.channels());
        EXPECT_EQ(all->sampleRate(), reader.sampleRate());
        ASSERT_EQ(size_t(all->totalSampleCount()), expected.size());
        for (size_t i = 0; i < expected.size(); ++i)
            ASSERT_EQ((*all)[int64_t(i)], double(expected[i])) << i;

        const int64_t last = reader.channels() - 1;
        auto one = QuenmoorBuffer::load(file(name), last, false);
        EXPECT_EQ(one->channelCount(), 1);
        EXPECT_EQ(one->count(), reader.frameCount());
        for (int64_t f = 0; f < one->count(); f += 97)
            ASSERT_EQ((*one)[f], (*all)(f, last)) << f;
    }
}

TEST_F(BufferFiles, LoadsCafAndLosslessM4AAsTheirSource) {
    struct Case {
        const char* file;
        const char* source;
        double rate;
        int64_t channels;
    };
    for (const Case& c :
         {Case{"tonef.caf", "tonef.wav", 32000, 1}, Case{"tone24.m4a", "tone24.wav", 48000, 2}}) {
        SCOPED_TRACE(c.file);
        auto source = QuenmoorBuffer::loadAllChannels(file(c.source), false);
        auto loaded = QuenmoorBuffer::loadAllChannels(file(c.file), false);
        EXPECT_EQ(loaded->count(), source->count());
        EXPECT_EQ(loaded->channelCount(), c.channels);
        EXPECT_EQ(loaded->sampleRate(), c.rate);
        ASSERT_EQ(loaded->totalSampleCount(), source->totalSampleCount());
        for (int64_t i = 0; i < source->totalSampleCount(); ++i)
            ASSERT_EQ((*loaded)[i], (*source)[i]) << i;
    }
}

TEST_F(BufferFiles, LoadsAacM4AWithItsLengthAndContent) {
    auto source = QuenmoorBuffer::load(file("tone16.wav"), 0, false);
    auto loaded = QuenmoorBuffer::load(file("tone16.m4a"), 0, false);
    EXPECT_EQ(loaded->sampleRate(), 44100.0);
    EXPECT_EQ(loaded->count(), source->count());
    // A lossy codec: compare the signal's energy and its correlation with the source.
    double dot = 0, sourceEnergy = 0, loadedEnergy = 0;
    for (int64_t f = 0; f < std::min(loaded->count(), source->count()); ++f) {
        dot += (*loaded)[f] * (*source)[f];
        sourceEnergy += (*source)[f] * (*source)[f];
        loadedEnergy += (*loaded)[f] * (*loaded)[f];
    }
    EXPECT_GT(dot / std::sqrt(sourceEnergy * loadedEnergy), 0.99);
    EXPECT_NEAR(loadedEnergy / sourceEnergy, 1.0, 0.05);
}

TEST_F(BufferFiles, RefusedReadsGiveTheirErrors) {
    EXPECT_EQ(ioError([] { QuenmoorBuffer::load(file("tonef.wav"), 1, false); }),
              QuenmoorBufferIOError::channelOutOfRange(1, 1));
    EXPECT_EQ(ioError([] { QuenmoorBuffer::load(file("tonef.wav"), -1, false); }),
              QuenmoorBufferIOError::channelOutOfRange(-1, 1));
    EXPECT_EQ(ioError([] { QuenmoorBuffer::load(file("nine.wav"), 0, false); }),
              QuenmoorBufferIOError::invalidChannelCount(9));
    EXPECT_EQ(ioError([] { QuenmoorBuffer::loadAllChannels(file("nine.wav"), false); }),
              QuenmoorBufferIOError::invalidChannelCount(9));
    QuenmoorBuffer target(10, 1);
    EXPECT_EQ(ioError([&] { target.fill(file("nine.wav"), 0, false); }),
              QuenmoorBufferIOError::invalidChannelCount(9));
    EXPECT_EQ(ioError([&] { target.fill(file("tone16.wav"), 2, false); }),
              QuenmoorBufferIOError::channelOutOfRange(2, 2));
    const auto missing = ioError([] { QuenmoorBuffer::load(file("missing.wav"), 0, false); });
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->kind, QuenmoorBufferIOError::Kind::cannotOpenFile);
    EXPECT_NE(missing->status, 0);
    QuenmoorTest::writeFileBytes(file("garbage.wav"), std::vector<unsigned char>(300, 0x5A));
    const auto garbage = ioError([] { QuenmoorBuffer::loadAllChannels(file("garbage.wav"), false); });
    ASSERT_TRUE(garbage.has_value());
    EXPECT_EQ(garbage->kind, QuenmoorBufferIOError::Kind::cannotOpenFile);

    QuenmoorBuffer stereo(10, 2);
    EXPECT_THROW(stereo.fill(file("tonef.wav"), 0, false), QuenmoorBufferError);
}

/// Zero crossings per second over frames [from, to) of a one-channel buffer: twice the frequency of a sine.
double crossingsPerSecond(const QuenmoorBuffer& buffer, int64_t from, int64_t to) {
    int64_t crossings = 0;
    for (int64_t f = from + 1; f < to; ++f)
        crossings += (buffer[f - 1] < 0) != (buffer[f] < 0);
    return double(crossings) * *buffer.sampleRate() / double(to - from - 1);
}

TEST_F(BufferFiles, AStreamThatTurnsFromMonoToStereoLoadsInTheChannelCountItOpenedWith) {
    // Three mono frames (440 Hz), then stereo frames (660 Hz in both channels), as a plain MP3 file and in
    // a Matroska file. The stereo frames are mixed down to the one channel the file opened with, and none
    // is lost.
    for (const auto& [name, all] :
         {std::pair{"channel_switch.mp3", true}, std::pair{"channel_switch.mp3", false},
          std::pair{"channel_switch.mka", true}, std::pair{"channel_switch.mka", false}}) {
        SCOPED_TRACE(std::string(name) + (all ? ", loadAllChannels" : ", load"));
        auto buffer = all ? QuenmoorBuffer::loadAllChannels(file(name), false)
                          : QuenmoorBuffer::load(file(name), 0, false);
        ASSERT_EQ(buffer->channelCount(), 1);
        EXPECT_EQ(buffer->sampleRate(), 44100.0);
        // 3 + 21 frames of 1152 samples, less the decoder's delay at the start.
        EXPECT_GT(buffer->count(), 24 * 1152 - 1500);
        EXPECT_LE(buffer->count(), 24 * 1152);
        double peak = 0;
        for (int64_t i = 0; i < buffer->count(); ++i)
            peak = std::max(peak, std::fabs((*buffer)[i]));
        EXPECT_GT(peak, 0.3);
        EXPECT_LT(peak, 0.8);
        EXPECT_NEAR(crossingsPerSecond(*buffer, 1300, 3300), 2 * 440.0, 40.0);
        EXPECT_NEAR(crossingsPerSecond(*buffer, 6000, buffer->count() - 2000), 2 * 660.0, 20.0);
    }
}

TEST_F(BufferFiles, AFileCutShortLoadsWhatDecodesInEveryFormatAndSaysHowMuchItLacks) {
    // Three seconds of two sines, written by sox and ffmpeg in every container and codec the service reads
    // with a stated length; each copy loses its last third. Every format loads what ffmpeg decodes of the
    // cut file, the same samples as the whole file's, and the user is told what it lacks.
    TemporaryFolder folder;
    const std::string dir = folder.path().string();
    const std::string source = dir + "/source.wav";
    ASSERT_EQ(runTool({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", source, "synth", "3", "sine", "440",
                       "sine", "660", "gain", "-3"})
                  .exitCode,
              0);
    struct Case {
        std::string name;
        std::vector<std::string> command; // makes `name` from the source
        bool lossless;
    };
    const auto ffmpeg = [&](const std::string& name, std::vector<std::string> options) {
        std::vector<std::string> command{"ffmpeg", "-v", "error", "-y", "-i", source};
        command.insert(command.end(), options.begin(), options.end());
        command.push_back(dir + "/" + name);
        return command;
    };
    const std::vector<Case> cases = {
        {"a.wav", {"sox", source, dir + "/a.wav"}, true},
        {"a.aiff", {"sox", source, dir + "/a.aiff"}, true},
        {"a.caf", {"sox", source, dir + "/a.caf"}, true},
        {"a.w64", {"sox", source, dir + "/a.w64"}, true},
        {"a.flac", {"sox", source, dir + "/a.flac"}, true},
        {"rf64.wav", ffmpeg("rf64.wav", {"-rf64", "always"}), true},
        {"alac.m4a", ffmpeg("alac.m4a", {"-c:a", "alac", "-movflags", "+faststart"}), true},
        {"aac.m4a", ffmpeg("aac.m4a", {"-c:a", "aac", "-movflags", "+faststart"}), false},
        {"a.mp3", ffmpeg("a.mp3", {"-c:a", "libmp3lame"}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto made = runTool(c.command);
        ASSERT_EQ(made.exitCode, 0) << made.output;
        const std::filesystem::path whole = folder / c.name, cut = folder / ("cut_" + c.name);
        std::filesystem::copy_file(whole, cut);
        std::filesystem::resize_file(cut, std::filesystem::file_size(whole) * 2 / 3);
        const auto raw = folder / "cut.raw";
        const auto decoded =
            runTool({"ffmpeg", "-v", "error", "-y", "-i", cut.string(), "-f", "f32le", raw.string()});
        ASSERT_EQ(decoded.exitCode, 0) << decoded.output;
        const auto ffmpegFrames = int64_t(std::filesystem::file_size(raw) / 8);

        testing::internal::CaptureStdout();
        const auto all = QuenmoorBuffer::loadAllChannels(whole, false);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        testing::internal::CaptureStdout();
        const auto part = QuenmoorBuffer::loadAllChannels(cut, false);
        const std::string said = testing::internal::GetCapturedStdout();

        EXPECT_EQ(part->count(), ffmpegFrames);
        EXPECT_LT(part->count(), all->count() * 3 / 4);
        EXPECT_GT(part->count(), all->count() / 2);
        if (c.lossless) {
            for (int64_t i = 0; i < part->totalSampleCount(); ++i)
                ASSERT_EQ((*part)[i], (*all)[i]) << i;
        }
        std::unique_ptr<ExtendedAudioFile> file;
        ASSERT_EQ(ExtendedAudioFile::openURL(cut, file), 0);
        ASSERT_EQ(file->setClientDataFormat(floatClientDescription(48000, 2)), 0);
        std::vector<float> chunk(2 * 4096);
        for (int64_t got = 1; got > 0;) {
            got = 4096;
            ASSERT_EQ(file->read(chunk.data(), got), 0);
        }
        EXPECT_FALSE(file->lengthIsExact());
        // What the header states, less what the file holds: exactly so where the header counts plain
        // samples, within a codec's priming and padding where a container states the length.
        const int64_t lacking = file->shortfallFrames();
        if (c.lossless)
            EXPECT_EQ(lacking, all->count() - part->count());
        else
            EXPECT_NEAR(double(lacking), double(all->count() - part->count()), 2048.0);
        EXPECT_EQ(said, "[Quenmoor] Warning: " + cut.string() + " ends " + std::to_string(lacking) +
                            " frames before the length its header states; read the " +
                            std::to_string(part->count()) + " frames it holds\n");
    }
}

// Files whose length is an estimate, a placeholder or unknown: each loads every frame ffmpeg decodes of
// it, however many its header or its bit rate suggest.
TEST(QuenmoorBufferFiles, FilesWhoseLengthIsNotExactLoadEveryFrameTheyDecodeTo) {
    TemporaryFolder folder;
    const std::string dir = folder.path().string();
    const std::string source = dir + "/source.wav", other = dir + "/other.wav";
    ASSERT_EQ(runTool({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", source, "synth", "3.6", "sine",
                       "440", "sine", "660", "gain", "-3"})
                  .exitCode,
              0);
    ASSERT_EQ(runTool({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", other, "synth", "2.2", "pinknoise",
                       "gain", "-9"})
                  .exitCode,
              0);
    const auto ffmpeg = [&](const std::string& from, const std::string& name,
                            std::vector<std::string> options) {
        std::vector<std::string> command{"ffmpeg", "-v", "error", "-y", "-i", from};
        command.insert(command.end(), options.begin(), options.end());
        command.push_back(dir + "/" + name);
        const auto made = runTool(command);
        EXPECT_EQ(made.exitCode, 0) << name << ": " << made.output;
        return folder / name;
    };
    const auto cut = [&](const std::filesystem::path& whole) {
        const auto path = whole.parent_path() / ("cut_" + whole.filename().string());
        std::vector<unsigned char> bytes = QuenmoorTest::readFileBytes(whole);
        bytes.resize(bytes.size() * 2 / 3);
        QuenmoorTest::writeFileBytes(path, bytes);
        return path;
    };
    const std::vector<std::string> noXing = {"-write_xing", "0"};
    struct Case {
        std::filesystem::path path;
        bool lossless;
    };
    std::vector<Case> cases = {
        {ffmpeg(source, "vbr.mp3", {"-c:a", "libmp3lame", "-q:a", "4", "-write_xing", "0"}), false},
        {ffmpeg(source, "abr.mp3", {"-c:a", "libmp3lame", "-abr", "1", "-b:a", "128k", "-write_xing", "0"}),
         false},
        {cut(ffmpeg(source, "cbr.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"})), false},
        {cut(ffmpeg(source, "a.mp2", {"-c:a", "mp2"})), false},
        {cut(ffmpeg(source, "a.ac3", {"-c:a", "ac3"})), false},
        {cut(ffmpeg(source, "a.eac3", {"-c:a", "eac3"})), false},
        // Matroska times its packets in milliseconds, which no packet's length in samples is.
        {ffmpeg(source, "mp3.mkv", {"-c:a", "libmp3lame"}), false},
        // An Ogg FLAC cut short states no length at all.
        {cut(ffmpeg(source, "a.oga", {"-c:a", "flac", "-f", "ogg"})), true},
    };
    // Two MP3 files joined with cat: the first one's header states its own length only.
    {
        std::vector<unsigned char> joined = QuenmoorTest::readFileBytes(ffmpeg(source, "first.mp3", {}));
        const std::vector<unsigned char> second =
            QuenmoorTest::readFileBytes(ffmpeg(other, "second.mp3", {}));
        joined.insert(joined.end(), second.begin(), second.end());
        QuenmoorTest::writeFileBytes(folder / "joined.mp3", joined);
        cases.push_back({folder / "joined.mp3", false});
    }
    // A FLAC stream written through a pipe, which cannot go back to state its length, and a FLAC file whose
    // magic is damaged (libsndfile refuses it, FFmpeg finds its frames).
    const std::string piped = dir + "/piped.flac";
    ASSERT_EQ(runTool({"sh", "-c", "sox '" + source + "' -t flac - | cat > '" + piped + "'"}).exitCode, 0);
    cases.push_back({piped, true});
    {
        std::vector<unsigned char> bytes = QuenmoorTest::readFileBytes(ffmpeg(source, "whole.flac", {}));
        ASSERT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "fLaC");
        bytes[3] = 'X';
        QuenmoorTest::writeFileBytes(folder / "magic.flac", bytes);
        cases.push_back({folder / "magic.flac", true});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.filename().string());
        std::string said;
        const std::vector<float> expected = QuenmoorTest::ffmpegDecode(c.path, &said);
        ASSERT_FALSE(expected.empty()) << said;
        testing::internal::CaptureStdout();
        std::shared_ptr<QuenmoorBuffer> loaded;
        try {
            loaded = QuenmoorBuffer::loadAllChannels(c.path, false);
        } catch (const QuenmoorBufferIOError& error) {
            ADD_FAILURE() << error.what();
        }
        testing::internal::GetCapturedStdout();
        if (!loaded) continue;
        ASSERT_EQ(loaded->channelCount(), 2);
        EXPECT_EQ(loaded->count(), int64_t(expected.size() / 2));
        if (c.lossless && loaded->count() == int64_t(expected.size() / 2)) {
            for (int64_t i = 0; i < loaded->totalSampleCount(); ++i)
                ASSERT_EQ(float((*loaded)[i]), expected[size_t(i)]) << i;
        }
    }
}

// A FLAC stream's header may state any length: one written by an encoder that could not go back states an
// estimate or a placeholder. Loading is bounded by what decodes, not refused for what the header claims.
TEST(QuenmoorBufferFiles, AFlacFileStatingAHugeLengthLoadsWhatItDecodes) {
    TemporaryFolder folder;
    const auto whole = folder / "whole.flac", lying = folder / "lying.flac";
    ASSERT_EQ(runTool({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", whole.string(), "synth", "10",
                       "sine", "440", "sine", "660", "gain", "-3"})
                  .exitCode,
              0);
    // STREAMINFO's 36-bit sample count (bytes 18 to 25 hold it in their low 36 bits) says 536 869 888
    // frames: 8.6 GB as doubles, beyond what a load may take.
    std::vector<unsigned char> bytes = QuenmoorTest::readFileBytes(whole);
    uint64_t field = 0;
    for (int i = 18; i < 26; ++i)
        field = (field << 8) | bytes[size_t(i)];
    field = (field & ~((uint64_t{1} << 36) - 1)) | 536869888;
    for (int i = 25; i >= 18; --i, field >>= 8)
        bytes[size_t(i)] = uint8_t(field);
    QuenmoorTest::writeFileBytes(lying, bytes);
    const std::vector<float> expected = QuenmoorTest::ffmpegDecode(lying);
    ASSERT_EQ(expected.size(), size_t(2 * 441000));
    QuenmoorTest::AllocationCeilingScope ceiling(64 << 20);
    testing::internal::CaptureStdout();
    std::shared_ptr<QuenmoorBuffer> loaded;
    try {
        loaded = QuenmoorBuffer::loadAllChannels(lying, false);
    } catch (const QuenmoorBufferIOError& error) {
        ADD_FAILURE() << error.what();
    }
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->count(), 441000);
    for (int64_t i = 0; i < loaded->totalSampleCount(); ++i)
        ASSERT_EQ(float((*loaded)[i]), expected[size_t(i)]) << i;
}

// Formats whose header states the length, written by libsndfile, cut to two thirds: like a PCM WAV file, each
// loads what it holds and says how much it lacks; whole, each loads without a word.
TEST(QuenmoorBufferFiles, CutFilesOfEveryFormatWhoseHeaderStatesALengthSayTheyAreShort) {
    TemporaryFolder folder;
    const auto source = folder / "source.wav";
    ASSERT_EQ(runTool({"sox", "-n", "-r", "8000", "-c", "1", "-b", "16", source.string(), "synth", "2",
                       "sine", "440", "gain", "-3"})
                  .exitCode,
              0);
    struct Case {
        std::string name;
        std::vector<std::string> options;
    };
    const std::vector<Case> cases = {
        {"a.au", {}},
        {"ulaw.aifc", {"-ulaw"}},
        {"alaw.aifc", {"-alaw"}},
        {"ms.wav", {"-ms-adpcm"}},
        {"ima.wav", {"-ima-adpcm"}},
        {"gsm.wav", {"-gsm610"}},
        {"a.nist", {}},
        {"a.svx", {}},
        {"a.voc", {}},
        {"a.wve", {"-alaw"}},
        {"a.mpc", {}},
        {"a.mat5", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto whole = folder / c.name, cut = folder / ("cut_" + c.name);
        std::vector<std::string> command{"sndfile-convert"};
        command.insert(command.end(), c.options.begin(), c.options.end());
        command.push_back(source.string());
        command.push_back(whole.string());
        const auto made = runTool(command);
        ASSERT_EQ(made.exitCode, 0) << made.output;
        std::vector<unsigned char> bytes = QuenmoorTest::readFileBytes(whole);
        bytes.resize(bytes.size() * 2 / 3);
        QuenmoorTest::writeFileBytes(cut, bytes);

        testing::internal::CaptureStdout();
        const auto all = QuenmoorBuffer::loadAllChannels(whole, false);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        testing::internal::CaptureStdout();
        const auto part = QuenmoorBuffer::loadAllChannels(cut, false);
        const std::string said = testing::internal::GetCapturedStdout();
        ASSERT_LT(part->count(), all->count());
        EXPECT_EQ(said, "[Quenmoor] Warning: " + cut.string() + " ends " +
                            std::to_string(all->count() - part->count()) +
                            " frames before the length its header states; read the " +
                            std::to_string(part->count()) + " frames it holds\n");
        std::unique_ptr<ExtendedAudioFile> file;
        ASSERT_EQ(ExtendedAudioFile::openURL(cut, file), 0);
        EXPECT_EQ(file->shortfallFrames(), all->count() - part->count());
        EXPECT_FALSE(file->lengthIsExact());
    }
}

TEST_F(BufferFiles, AWavFileWhoseSizesWereNeverWrittenLoadsToItsEnd) {
    // Five seconds of pink noise that sox writes as 16-bit and as float WAV; copies get RIFF and data sizes
    // of 0, as a recorder that stopped before it closed the file leaves them. Each loads whole, as ffmpeg
    // decodes it, where it loaded as one silent frame; an empty data chunk that other chunks follow stays
    // empty.
    TemporaryFolder folder;
    for (const std::string encoding : {"signed-integer", "floating-point"}) {
        SCOPED_TRACE(encoding);
        const auto whole = folder / "whole.wav", unsized = folder / "unsized.wav", raw = folder / "out.raw";
        ASSERT_EQ(runTool({"sox", "-n", "-r", "22050", "-c", "1", "-e", encoding, "-b",
                           encoding == "floating-point" ? "32" : "16", whole.string(), "synth", "5",
                           "pinknoise", "gain", "-6"})
                      .exitCode,
                  0);
        std::vector<unsigned char> bytes = QuenmoorTest::readFileBytes(whole);
        // The RIFF size, then the data chunk's size, wherever sox put it.
        std::fill_n(bytes.begin() + 4, 4, 0);
        const auto data = std::search(bytes.begin(), bytes.end(), std::begin("data"), std::end("data") - 1);
        ASSERT_NE(data, bytes.end());
        std::fill_n(data + 4, 4, 0);
        QuenmoorTest::writeFileBytes(unsized, bytes);
        ASSERT_EQ(
            runTool({"ffmpeg", "-v", "error", "-y", "-i", unsized.string(), "-f", "f32le", raw.string()})
                .exitCode,
            0);
        const auto expected = QuenmoorBuffer::load(whole, 0, false);
        EXPECT_EQ(expected->count(), 5 * 22050);
        EXPECT_EQ(int64_t(std::filesystem::file_size(raw) / 4), expected->count());
        testing::internal::CaptureStdout();
        const auto loaded = QuenmoorBuffer::load(unsized, 0, false);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        ASSERT_EQ(loaded->count(), expected->count());
        for (int64_t f = 0; f < loaded->count(); ++f)
            ASSERT_EQ((*loaded)(f, 0), (*expected)(f, 0)) << f;
    }
    ASSERT_EQ(runTool({"/usr/bin/python3", std::string(QUENMOOR_SOURCE_DIR) + "/tools/make_wav_fixtures.py",
                       folder.path().string()})
                  .exitCode,
              0);
    EXPECT_EQ(QuenmoorBuffer::load(folder / "unsized_data.wav", 0, false)->count(), 4);
    const auto empty = QuenmoorBuffer::load(folder / "empty_data_then_list.wav", 0, false);
    EXPECT_EQ(empty->count(), 1);
    EXPECT_EQ((*empty)(0, 0), 0.0);
}

// What a recorder that died leaves of a long recording: a plain WAV file past 4 GiB whose sizes say 0 or
// 0xFFFFFFFF. Its data runs to the end of the file, further than a 32-bit size reaches (a sparse file here).
TEST(QuenmoorBufferFiles, AnUnsizedWavFilePastFourGigabytesReadsToItsEnd) {
    TemporaryFolder folder;
    const int64_t dataBytes = (int64_t{1} << 32) + 8192;
    const int64_t frames = dataBytes / 2;
    for (const uint32_t size : {0u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(size);
        const auto path = folder / "long.wav";
        {
            std::vector<unsigned char> header = {'R', 'I', 'F',  'F',  0,   0,   0,   0,    'W', 'A', 'V',
                                                 'E', 'f', 'm',  't',  ' ', 16,  0,   0,    0,   1,   0,
                                                 1,   0,   0x80, 0xBB, 0,   0,   0,   0x77, 1,   0,   2,
                                                 0,   16,  0,    'd',  'a', 't', 'a', 0,    0,   0,   0};
            for (int i = 0; i < 4; ++i)
                header[size_t(4 + i)] = header[size_t(40 + i)] = uint8_t(size >> (8 * i));
            // The last two frames say 1000 and 2000; the rest is a hole.
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(header.data()), 44);
            out.seekp(std::streamoff(44 + dataBytes - 4));
            const unsigned char last[4] = {0xE8, 0x03, 0xD0, 0x07};
            out.write(reinterpret_cast<const char*>(last), 4);
        }
        const auto probed =
            runTool({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                     "stream=duration_ts", "-of", "default=noprint_wrappers=1", path.string()});
        ASSERT_EQ(probed.exitCode, 0) << probed.output;
        ASSERT_EQ(keyValueLines(probed.output).at("duration_ts"), std::to_string(frames));

        std::unique_ptr<ExtendedAudioFile> file;
        ASSERT_EQ(ExtendedAudioFile::openURL(path, file), 0);
        int64_t length = 0;
        ASSERT_EQ(file->getFileLengthFrames(length), 0);
        EXPECT_EQ(length, frames);
        EXPECT_EQ(file->shortfallFrames(), 0);
        ASSERT_EQ(file->setClientDataFormat(floatClientDescription(48000, 1)), 0);
        ASSERT_EQ(file->seek(frames - 3), 0);
        float samples[8] = {};
        int64_t got = 8;
        ASSERT_EQ(file->read(samples, got), 0);
        ASSERT_EQ(got, 3);
        EXPECT_EQ(samples[0], 0.0f);
        EXPECT_EQ(samples[1], 1000.0f / 32768.0f);
        EXPECT_EQ(samples[2], 2000.0f / 32768.0f);
        ASSERT_EQ(file->seek(0), 0);
        got = 8;
        ASSERT_EQ(file->read(samples, got), 0);
        EXPECT_EQ(got, 8);
        std::filesystem::remove(path);
    }
}

TEST_F(BufferFiles, AFileThatClaimsFarMoreThanItHoldsCostsOnlyWhatItDecodes) {
    // 16000 frames of a 440 Hz sine at 16000 Hz in a FLAC file of 30 KB whose header claims 2^36 - 1 frames:
    // both loads give the 16000 frames, after allocating no more than they need, and say the file is short.
    QuenmoorTest::AllocationCeilingScope ceiling(8 << 20);
    for (const bool all : {false, true}) {
        SCOPED_TRACE(all ? "loadAllChannels" : "load");
        testing::internal::CaptureStdout();
        const auto buffer = all ? QuenmoorBuffer::loadAllChannels(file("lying_length.flac"), false)
                                : QuenmoorBuffer::load(file("lying_length.flac"), 0, true);
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_EQ(buffer->count(), 16000);
        EXPECT_NE(said.find("frames before the length its header states; read the 16000 frames"),
                  std::string::npos)
            << said;
    }
    EXPECT_LT(ceiling.largestRequest(), size_t(1) << 20);
}

TEST_F(BufferFiles, AFlacStreamThatTurnsFromMonoToStereoIsRefusedSinceItCannotBeReadWhole) {
    // Four mono frames, then stereo frames, under a STREAMINFO that says mono and counts every sample. The
    // FLAC decoder stops at the first stereo frame: a load that kept the mono part would be a silent
    // truncation, so both loads refuse the file as a render refuses it as input.
    for (const bool all : {false, true}) {
        SCOPED_TRACE(all ? "loadAllChannels" : "load");
        try {
            const auto buffer = all ? QuenmoorBuffer::loadAllChannels(file("channel_switch.flac"), false)
                                    : QuenmoorBuffer::load(file("channel_switch.flac"), 0, false);
            ADD_FAILURE() << "loaded " << buffer->count() << " of 12288 frames in " << buffer->channelCount()
                          << " channel(s)";
        } catch (const QuenmoorBufferIOError& error) {
            EXPECT_EQ(error.kind, QuenmoorBufferIOError::Kind::readFailed) << error.what();
            EXPECT_NE(std::string(error.what()).find("channel changed"), std::string::npos) << error.what();
        }
    }
}

TEST_F(BufferFiles, AChainedOggFileIsRefusedSinceOnlyItsFirstStreamDecodes) {
    // Two Vorbis files by sox and two Opus files by ffmpeg, each pair written one after the other: every
    // decoder here stops at the end of the first stream and states only its length, so loading the file
    // would silently keep half of it. A single stream still loads.
    const std::string dir = folder_->path().string();
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"sox", "-n", "-r", "16000", "-c", "1", dir + "/a.ogg", "synth", "0.5",
                                   "sine", "440"},
          std::vector<std::string>{"sox", "-n", "-r", "16000", "-c", "1", dir + "/b.ogg", "synth", "0.5",
                                   "sine", "660"},
          std::vector<std::string>{"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=440:r=48000",
                                   "-t", "0.5", dir + "/a.opus"},
          std::vector<std::string>{"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=660:r=48000",
                                   "-t", "0.5", dir + "/b.opus"}}) {
        const auto result = runTool(command);
        ASSERT_EQ(result.exitCode, 0) << command[0] << ": " << result.output;
    }
    for (const std::string kind : {"ogg", "opus"}) {
        SCOPED_TRACE(kind);
        const auto single = QuenmoorBuffer::load(file("a." + kind), 0, false);
        EXPECT_GT(single->count(), 7000);
        std::ofstream chained(file("chained." + kind), std::ios::binary);
        for (const std::string part : {"a.", "b."}) {
            std::ifstream in(file(part + kind), std::ios::binary);
            chained << in.rdbuf();
        }
        chained.close();
        for (const bool all : {false, true}) {
            SCOPED_TRACE(all ? "loadAllChannels" : "load");
            try {
                const auto buffer = all ? QuenmoorBuffer::loadAllChannels(file("chained." + kind), false)
                                        : QuenmoorBuffer::load(file("chained." + kind), 0, false);
                ADD_FAILURE() << "loaded " << buffer->count() << " frames";
            } catch (const QuenmoorBufferIOError& error) {
                EXPECT_EQ(error.kind, QuenmoorBufferIOError::Kind::cannotOpenFile) << error.what();
                EXPECT_NE(std::string(error.what()).find("chains several streams"), std::string::npos)
                    << error.what();
            }
        }
    }
}

/// A 16-bit PCM WAV file of four samples with the given fmt fields.
std::vector<unsigned char> wavWithFormat(uint16_t channels, uint32_t rate) {
    std::vector<unsigned char> bytes;
    auto put = [&](uint64_t value, int size) {
        for (int i = 0; i < size; ++i)
            bytes.push_back((unsigned char)(value >> (8 * i)));
    };
    auto tag = [&](const char* text) {
        for (int i = 0; i < 4; ++i)
            bytes.push_back((unsigned char)text[i]);
    };
    tag("RIFF"), put(4 + 24 + 16, 4), tag("WAVE");
    tag("fmt "), put(16, 4), put(1, 2), put(channels, 2), put(rate, 4), put(uint64_t(rate) * channels * 2, 4);
    put(uint16_t(channels * 2), 2), put(16, 2);
    tag("data"), put(8, 4), put(0x0004000300020001, 8);
    return bytes;
}

TEST(QuenmoorBufferFiles, RefusedFilesSayWhyInTheWordsOfTheLibraryThatKnewTheFormat) {
    TemporaryFolder folder;
    QuenmoorTest::writeFileBytes(folder / "zero_channels.wav", wavWithFormat(0, 44100));
    QuenmoorTest::writeFileBytes(folder / "many_channels.wav", wavWithFormat(65535, 44100));
    QuenmoorTest::writeFileBytes(folder / "garbage.wav", std::vector<unsigned char>(300, 0x5A));
    struct Case {
        const char* file;
        bool fromSndfile; // else FFmpeg's status
        const char* reason;
    };
    for (const Case& c : {Case{"zero_channels.wav", true, "Channel count is zero"},
                          Case{"many_channels.wav", true, "Too many channels"},
                          Case{"garbage.wav", false, "Invalid data found when processing input"},
                          Case{"missing.wav", false, "No such file or directory"}}) {
        SCOPED_TRACE(c.file);
        const auto error = ioError([&] { QuenmoorBuffer::loadAllChannels(folder / c.file, false); });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind, QuenmoorBufferIOError::Kind::cannotOpenFile);
        EXPECT_EQ(error->status > 0, c.fromSndfile) << error->status;
        const std::string text = error->what();
        EXPECT_EQ(text.rfind("cannotOpenFile(status: " + std::to_string(error->status) + ", reason: \"", 0),
                  0)
            << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    }
}

TEST(QuenmoorBufferFiles, EmptyFileLoadsAsOneSilentFrameAtTheFilesRate) {
    TemporaryFolder folder;
    WavFileWriter(folder / "empty.wav", 1, 22050, WavEncoding::int16).finalize();
    auto buffer = QuenmoorBuffer::load(folder / "empty.wav", 0, true);
    EXPECT_EQ(buffer->count(), 1);
    EXPECT_EQ((*buffer)[0], 0.0);
    EXPECT_EQ(buffer->sampleRate(), 22050.0);
}

TEST(QuenmoorBufferFiles, NormalisingDividesByThePeak) {
    TemporaryFolder folder;
    {
        WavFileWriter writer(folder / "mono.wav", 1, 44100, WavEncoding::float32);
        writer.write(std::vector<float>{0.25f, -0.5f, 0.125f}, 3);
        WavFileWriter stereo(folder / "stereo.wav", 2, 44100, WavEncoding::float32);
        stereo.write(std::vector<float>{0.25f, 0.5f, -0.125f, -0.25f}, 2);
        WavFileWriter silent(folder / "silent.wav", 1, 44100, WavEncoding::float32);
        silent.write(std::vector<float>(4, 0.0f), 4);
    }
    auto mono = QuenmoorBuffer::load(folder / "mono.wav", 0, true);
    EXPECT_EQ((*mono)[0], 0.5);
    EXPECT_EQ((*mono)[1], -1.0);
    EXPECT_EQ((*mono)[2], 0.25);
    auto stereo = QuenmoorBuffer::loadAllChannels(folder / "stereo.wav", true);
    EXPECT_EQ((*stereo)(0, 0), 0.5); // left peak 0.25, right 0.5: one gain of 2 for both
    EXPECT_EQ((*stereo)(0, 1), 1.0);
    EXPECT_EQ((*stereo)(1, 0), -0.25);
    EXPECT_EQ((*stereo)(1, 1), -0.5);
    auto silent = QuenmoorBuffer::load(folder / "silent.wav", 0, true);
    for (int64_t f = 0; f < 4; ++f)
        EXPECT_EQ((*silent)[f], 0.0);
}

TEST(QuenmoorBufferFiles, FillReadsNoMoreThanTheBufferAndClearsWhatTheFileLacks) {
    TemporaryFolder folder;
    {
        WavFileWriter four(folder / "four.wav", 2, 16000, WavEncoding::float32);
        four.write(std::vector<float>{1, -1, 2, -2, 3, -3, 4, -4}, 4);
        WavFileWriter ten(folder / "ten.wav", 1, 12000, WavEncoding::float32);
        std::vector<float> values;
        for (int i = 0; i < 10; ++i)
            values.push_back(float(i) / 16.0f);
        ten.write(values, 10);
    }
    QuenmoorBuffer large(10, 1);
    large.fill(7.0);
    large.fill(folder / "four.wav", 1, false);
    EXPECT_EQ(large.sampleRate(), 16000.0);
    for (int64_t f = 0; f < 4; ++f)
        EXPECT_EQ(large[f], -double(f + 1));
    for (int64_t f = 4; f < 10; ++f)
        EXPECT_EQ(large[f], 0.0);

    QuenmoorBuffer small(4, 1);
    small.fill(folder / "ten.wav", 0, true);
    EXPECT_EQ(small.sampleRate(), 12000.0);
    // Normalised over the four frames read: peak 3/16.
    for (int64_t f = 0; f < 4; ++f)
        EXPECT_DOUBLE_EQ(small[f], double(f) / 3.0);
}

TEST(QuenmoorBufferFiles, SavesToEveryFormatForOutsideReadersAndLoadsBack) {
    struct Case {
        AudioFileFormat format;
        const char* codec; // as ffprobe names it
        double tolerance;  // of the samples loaded back
    };
    const Case cases[] = {
        {AudioFileFormat::wavFloat32, "pcm_f32le", 0},
        {AudioFileFormat::wavInt16, "pcm_s16le", 1.0 / 32767},
        {AudioFileFormat::wavInt24, "pcm_s24le", 1.0 / 8388607},
        {AudioFileFormat::aiffFloat32, "pcm_f32be", 0},
        {AudioFileFormat::cafFloat32, "pcm_f32le", 0},
        {AudioFileFormat::rf64Float32, "pcm_f32le", 0},
        {AudioFileFormat::rf64Int24, "pcm_s24le", 1.0 / 8388607},
        {AudioFileFormat::aacHigh, "aac", -1},
        {AudioFileFormat::aacMedium, "aac", -1},
        {AudioFileFormat::alac, "alac", 1.0 / 8388607},
    };
    TemporaryFolder folder;
    const int64_t frames = 3 * 4096 + 5;
    auto buffer = tones(frames, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(audioFileFormatName(c.format));
        const auto path = folder / (std::string("saved.") + fileExtension(c.format));
        QuenmoorTest::writeFileBytes(path,
                                     std::vector<unsigned char>(100000, 1)); // replaced, not appended to
        buffer->write(path, c.format, 44100);
        const auto probe = runTool({"ffprobe", "-v", "error", "-show_entries",
                                    "stream=codec_name,sample_rate,channels,duration_ts", "-of",
                                    "default=noprint_wrappers=1", path.string()});
        ASSERT_EQ(probe.exitCode, 0) << probe.output;
        const auto values = keyValueLines(probe.output);
        EXPECT_EQ(values.at("codec_name"), c.codec);
        EXPECT_EQ(values.at("sample_rate"), "44100");
        EXPECT_EQ(values.at("channels"), "2");
        if (isCompressed(c.format)) {
            EXPECT_EQ(values.at("duration_ts"), std::to_string(frames));
        }

        auto loaded = QuenmoorBuffer::loadAllChannels(path, false);
        EXPECT_EQ(loaded->count(), frames);
        EXPECT_EQ(loaded->channelCount(), 2);
        EXPECT_EQ(loaded->sampleRate(), 44100.0);
        if (c.tolerance < 0) continue; // lossy: length and layout are what can be checked exactly
        for (int64_t i = 0; i < buffer->totalSampleCount() && i < loaded->totalSampleCount(); ++i) {
            const double expected = c.tolerance == 0 ? double(float((*buffer)[i])) : (*buffer)[i];
            ASSERT_NEAR((*loaded)[i], expected, c.tolerance) << i;
        }
    }
}

TEST(QuenmoorBufferFiles, RF64ErrorsPassThroughUnchanged) {
    TemporaryFolder folder;
    auto buffer = tones(10, 1);
    const auto path = folder / "missing" / "a.wav";
    try {
        buffer->write(path, AudioFileFormat::rf64Int24, 48000);
        FAIL() << "wrote into a missing folder";
    } catch (const RF64WriterError& error) {
        EXPECT_EQ(error, RF64WriterError::cannotCreateFile(path, "No such file or directory"));
    }
    const auto created = ioError([&] { buffer->write(path, AudioFileFormat::wavInt16, 48000); });
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->kind, QuenmoorBufferIOError::Kind::cannotCreateOutputFile);
}

TEST(QuenmoorBufferFiles, AFileThatCannotBeCreatedIsAnErrorInEveryFormat) {
    // A missing folder, a path that is a folder, and /proc, where nothing can be created: every format of
    // the audio file service says so with its status. The M4A writer used to complete the file it had
    // never opened, and the program crashed.
    TemporaryFolder folder;
    auto buffer = tones(100, 2);
    const std::pair<std::filesystem::path, std::string> places[] = {
        {folder / "missing" / "a", "No such file or directory"},
        {folder.path(), ""},
        {"/proc/quenmoor-a", ""},
    };
    for (const AudioFileFormat format : allAudioFileFormats) {
        if (usesRF64Writer(format)) continue;
        for (const auto& [path, reason] : places) {
            SCOPED_TRACE(std::string(audioFileFormatName(format)) + " at " + path.string());
            const auto error = ioError([&] { buffer->write(path, format, 48000); });
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(error->kind, QuenmoorBufferIOError::Kind::cannotCreateOutputFile) << error->what();
            EXPECT_NE(error->status, 0);
            EXPECT_NE(std::string(error->what()).find(reason), std::string::npos) << error->what();
        }
    }
    EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST(QuenmoorBufferFiles, EveryChannelCountWrittenAsAacKeepsEveryChannelAtItsLevel) {
    // A sine of its own in every channel, RMS 0.354. ffmpeg decodes each channel within 1 dB of it and with
    // its own tone: no channel is taken for low-frequency effects and low-passed (ffprobe names no LFE in
    // the layout), and each keeps enough of the bit rate not to drown in the encoder's noise.
    TemporaryFolder folder;
    const int64_t frames = 2 * 48000;
    for (int64_t channels = 1; channels <= 8; ++channels) {
        auto buffer = std::make_shared<QuenmoorBuffer>(frames, channels);
        std::vector<double> values(size_t(frames * channels));
        for (int64_t f = 0; f < frames; ++f)
            for (int64_t c = 0; c < channels; ++c)
                values[size_t(f * channels + c)] =
                    0.5 * std::sin(2 * std::numbers::pi * double(300 + 200 * c) * double(f) / 48000.0);
        buffer->setRangeValues(values, 0);
        for (const AudioFileFormat format : {AudioFileFormat::aacHigh, AudioFileFormat::aacMedium}) {
            SCOPED_TRACE(std::to_string(channels) + " channels, " + audioFileFormatName(format));
            const auto path = folder / "out.m4a", raw = folder / "out.raw";
            buffer->write(path, format, 48000);
            const auto probed = runTool({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                         "stream=channels,channel_layout", "-of",
                                         "default=noprint_wrappers=1", path.string()});
            ASSERT_EQ(probed.exitCode, 0) << probed.output;
            const auto probe = keyValueLines(probed.output);
            EXPECT_EQ(probe.at("channels"), std::to_string(channels));
            EXPECT_EQ(probe.at("channel_layout").find("LFE"), std::string::npos)
                << probe.at("channel_layout");
            EXPECT_EQ(probe.at("channel_layout").find(".1"), std::string::npos) << probe.at("channel_layout");
            const auto decoded =
                runTool({"ffmpeg", "-v", "error", "-y", "-i", path.string(), "-f", "f32le", raw.string()});
            ASSERT_EQ(decoded.exitCode, 0) << decoded.output;
            const std::vector<unsigned char> bytes = QuenmoorTest::readFileBytes(raw);
            // The encoder pads its last packet; ffmpeg hands the padding on.
            const auto decodedFrames = int64_t(bytes.size() / size_t(4 * channels));
            ASSERT_GE(decodedFrames, frames);
            ASSERT_LE(decodedFrames, frames + 1024);
            std::vector<float> samples(bytes.size() / 4);
            std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
            // A second in the middle, away from the encoder's start and end.
            const int64_t from = 24000, to = 72000;
            for (int64_t c = 0; c < channels; ++c) {
                double energy = 0, in = 0, quadrature = 0;
                const double step = 2 * std::numbers::pi * double(300 + 200 * c) / 48000.0;
                for (int64_t f = from; f < to; ++f) {
                    const double x = samples[size_t(f * channels + c)];
                    energy += x * x;
                    in += x * std::sin(step * double(f));
                    quadrature += x * std::cos(step * double(f));
                }
                const double rms = std::sqrt(energy / double(to - from));
                const double toneRms = std::sqrt(2 * (in * in + quadrature * quadrature)) / double(to - from);
                EXPECT_NEAR(20 * std::log10(rms / (0.5 / std::sqrt(2.0))), 0.0, 1.0) << "channel " << c;
                // Nearly all of it is the channel's own tone, where it was written.
                EXPECT_NEAR(20 * std::log10(toneRms / (0.5 / std::sqrt(2.0))), 0.0, 1.0) << "channel " << c;
            }
        }
    }
}

// Vorbis and Opus code three or more channels in an order of their own; the same music must load with the
// same channels in every container, in the file's speaker order, as ffmpeg gives it.
TEST(QuenmoorBufferFiles, OggVorbisAndOpusLoadTheirChannelsInTheOrderFfmpegGives) {
    TemporaryFolder folder;
    const auto source = folder / "source.wav";
    const auto toneOf = [](const std::vector<float>& samples, int64_t channels, int64_t channel) {
        // The tone of channel k is 300 + 200 k Hz: the strongest of them names the channel's source.
        int64_t best = -1;
        double strongest = 0;
        const auto frames = int64_t(samples.size()) / channels;
        for (int64_t k = 0; k < channels; ++k) {
            double in = 0, quadrature = 0;
            const double step = 2 * std::numbers::pi * double(300 + 200 * k) / 48000.0;
            for (int64_t f = frames / 4; f < frames * 3 / 4; ++f) {
                in += samples[size_t(f * channels + channel)] * std::sin(step * double(f));
                quadrature += samples[size_t(f * channels + channel)] * std::cos(step * double(f));
            }
            if (in * in + quadrature * quadrature > strongest) {
                strongest = in * in + quadrature * quadrature;
                best = k;
            }
        }
        return best;
    };
    for (const int64_t channels : {3, 5, 6, 7, 8}) {
        std::vector<std::string> command{
            "sox", "-n", "-r", "48000", "-c", std::to_string(channels), source.string(), "synth", "1"};
        for (int64_t k = 0; k < channels; ++k) {
            command.push_back("sine");
            command.push_back(std::to_string(300 + 200 * k));
        }
        command.push_back("gain");
        command.push_back("-12");
        ASSERT_EQ(runTool(command).exitCode, 0);
        for (const std::string& codec : {std::string("libvorbis"), std::string("libopus")}) {
            SCOPED_TRACE(std::to_string(channels) + " channels, " + codec);
            const auto path = folder / (codec == "libvorbis" ? "a.ogg" : "a.opus");
            // Three channels of a WAV file without a speaker mask are 2.1 to ffmpeg, which Opus does not
            // code.
            const auto made = runTool({"ffmpeg", "-v", "error", "-y", "-i", source.string(), "-af",
                                       channels == 3 ? "channelmap=channel_layout=3.0" : "anull", "-c:a",
                                       codec, "-b:a", "320k", path.string()});
            ASSERT_EQ(made.exitCode, 0) << made.output;
            const std::vector<float> expected = QuenmoorTest::ffmpegDecode(path);
            const auto loaded = QuenmoorBuffer::loadAllChannels(path, false);
            ASSERT_EQ(loaded->channelCount(), channels);
            std::vector<float> ours(size_t(loaded->totalSampleCount()));
            for (size_t i = 0; i < ours.size(); ++i)
                ours[i] = float((*loaded)[int64_t(i)]);
            for (int64_t c = 0; c < channels; ++c)
                EXPECT_EQ(toneOf(ours, channels, c), toneOf(expected, channels, c)) << "channel " << c;
        }
    }
}

TEST(QuenmoorBufferFiles, ALoadBeyondItsMemoryBoundIsRefusedNamingTheFileAndTheSize) {
    // Twelve minutes of eight-channel silence: a small FLAC whose samples as doubles need 2.2 GB.
    TemporaryFolder folder;
    const auto path = folder / "long.flac";
    ASSERT_EQ(runTool({"sox", "-n", "-r", "48000", "-c", "8", "-b", "16", path.string(), "trim", "0", "720"})
                  .exitCode,
              0);
    const auto all = ioError([&] { QuenmoorBuffer::loadAllChannels(path, false); });
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->kind, QuenmoorBufferIOError::Kind::fileTooLargeToLoad);
    EXPECT_EQ(all->projectedBytes, int64_t{720 * 48000} * 8 * 8);
    EXPECT_EQ(all->cap, quenmoorMaxLoadBytes);
    EXPECT_NE(std::string(all->what()).find(path.string()), std::string::npos) << all->what();
}

TEST(QuenmoorBufferFiles, AFailureToAllocateLeavesTheLoaderAsItsOwnError) {
    // No std::bad_alloc escapes a load: the loader's documented error says which file and how much.
    TemporaryFolder folder;
    const auto path = folder / "ten.wav";
    ASSERT_EQ(runTool({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", path.string(), "synth", "10",
                       "sine", "440"})
                  .exitCode,
              0);
    std::optional<QuenmoorBufferIOError> error;
    {
        QuenmoorTest::AllocationCeilingScope ceiling(1 << 20);
        error = ioError([&] { QuenmoorBuffer::load(path, 1, false); });
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, QuenmoorBufferIOError::Kind::fileTooLargeToLoad);
    EXPECT_EQ(error->file, path.string());
}

TEST(QuenmoorBufferFiles, AFullDiskIsReportedAsSuchNotAsASystemError) {
    // /dev/full takes every write with "No space left on device"; libsndfile called it "System error.".
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this machine";
    auto buffer = tones(48000, 2);
    const auto error = ioError([&] { buffer->write("/dev/full", AudioFileFormat::wavInt16, 48000); });
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(std::string(error->what()).find("No space left on device"), std::string::npos) << error->what();
}

TEST(QuenmoorBufferFiles, ContainerSizeLimit) {
    EXPECT_NO_THROW(checkContainerSize(AudioFileFormat::wavInt16, 1073741567, 2));
    EXPECT_EQ(ioError([] { checkContainerSize(AudioFileFormat::wavInt16, 1073741568, 2); }),
              QuenmoorBufferIOError::fileTooLargeForContainer(4294966272, 4294966271));
    EXPECT_EQ(
        ioError([] { checkContainerSize(AudioFileFormat::aiffFloat32, int64_t(1) << 62, 8); }),
        QuenmoorBufferIOError::fileTooLargeForContainer(std::numeric_limits<int64_t>::max(), 4294966271));
    for (AudioFileFormat format :
         {AudioFileFormat::cafFloat32, AudioFileFormat::rf64Float32, AudioFileFormat::rf64Int24,
          AudioFileFormat::aacHigh, AudioFileFormat::alac})
        EXPECT_NO_THROW(checkContainerSize(format, int64_t(1) << 40, 8));
}

namespace {

void runOrFail(const std::vector<std::string>& command) {
    const auto result = runTool(command);
    ASSERT_EQ(result.exitCode, 0) << command[0] << ": " << result.output;
}

/// A copy of `from` at `to` whose bytes [at, at + count) are zeros.
void zeroStretch(const std::filesystem::path& from, const std::filesystem::path& to, size_t at,
                 size_t count) {
    std::vector<unsigned char> bytes = QuenmoorTest::readFileBytes(from);
    ASSERT_LE(at + count, bytes.size());
    std::fill_n(bytes.begin() + ptrdiff_t(at), count, 0);
    QuenmoorTest::writeFileBytes(to, bytes);
}

/// Loads every channel of `path`, capturing what it prints, and expects ffmpeg's decode of the file: its
/// frame count, channels in order, and every sample.
std::string expectLoadsWhatFfmpegDecodes(const std::filesystem::path& path) {
    std::string ffmpegSaid;
    const std::vector<float> expected = QuenmoorTest::ffmpegDecode(path, &ffmpegSaid);
    EXPECT_FALSE(expected.empty()) << ffmpegSaid;
    testing::internal::CaptureStdout();
    std::shared_ptr<QuenmoorBuffer> buffer;
    try {
        buffer = QuenmoorBuffer::loadAllChannels(path, false);
    } catch (const std::exception& error) {
        ADD_FAILURE() << "refused: " << error.what();
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    if (!buffer) return printed;
    EXPECT_EQ(buffer->totalSampleCount(), int64_t(expected.size())) << buffer->count() << " frames";
    int64_t differing = 0;
    for (int64_t i = 0; i < std::min<int64_t>(buffer->totalSampleCount(), int64_t(expected.size())); ++i)
        differing += std::fabs((*buffer)[i] - double(expected[size_t(i)])) > 1e-6;
    EXPECT_EQ(differing, 0) << "samples that differ from ffmpeg's";
    return printed;
}

} // namespace

// An 8SVX body holds its channels one after the other; libsndfile read a stereo body as if they alternated,
// giving each channel twice its frequencies and halves of both (300 and 900 Hz came back at 600 and 1800).
TEST(QuenmoorBufferFiles, StereoEightSvxLoadsEachChannelWhereFfmpegFindsIt) {
    TemporaryFolder folder;
    const auto path = folder / "st.8svx";
    runOrFail({"sox", "-n", "-r", "44100", "-b", "8", "-c", "2", path.string(), "synth", "1", "sine", "300",
               "sine", "900"});
    EXPECT_EQ(expectLoadsWhatFfmpegDecodes(path), "");
    for (const auto& [channel, frequency] : {std::pair{0, 300.0}, std::pair{1, 900.0}}) {
        const auto buffer = QuenmoorBuffer::load(path, channel, false);
        ASSERT_EQ(buffer->count(), 44100);
        EXPECT_NEAR(crossingsPerSecond(*buffer, 0, buffer->count()), 2 * frequency, 4.0) << channel;
    }
    // A mono 8SVX file stays with libsndfile, which reads it right.
    const auto mono = folder / "mono.8svx";
    runOrFail(
        {"sox", "-n", "-r", "8000", "-b", "8", "-c", "1", mono.string(), "synth", "0.5", "sine", "440"});
    EXPECT_EQ(expectLoadsWhatFfmpegDecodes(mono), "");
}

// A decoder error after frames that decode is damage, not a file to refuse: a WavPack file with an ID3v1 tag
// after its last block (every frame decodes), and a FLAC file with 8 KiB of zeros in its middle (libsndfile
// loses sync there; ffmpeg finds the next frame). Both load what ffmpeg decodes, and say where the damage
// is and what it cost.
TEST(QuenmoorBufferFiles, FilesDamagedAfterFramesThatDecodeLoadThoseFramesWithAWarning) {
    if (!QuenmoorTest::onPath("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    TemporaryFolder folder;
    const auto wav = folder / "source.wav";
    runOrFail({"sox", "-n", "-r", "44100", "-b", "16", "-c", "2", wav.string(), "synth", "1.5", "sine", "300",
               "sine", "900", "gain", "-3"});
    const auto wavpack = folder / "whole.wv";
    runOrFail({"ffmpeg", "-v", "error", "-y", "-i", wav.string(), "-c:a", "wavpack", wavpack.string()});
    std::vector<unsigned char> tagged = QuenmoorTest::readFileBytes(wavpack);
    const char tag[] = "TAGtitle";
    tagged.insert(tagged.end(), tag, tag + 8);
    tagged.resize(tagged.size() + 120, 0);
    const auto withTag = folder / "tagged.wv";
    QuenmoorTest::writeFileBytes(withTag, tagged);

    const std::string taggedSaid = expectLoadsWhatFfmpegDecodes(withTag);
    EXPECT_EQ(QuenmoorBuffer::loadAllChannels(withTag, false)->count(), 66150);
    EXPECT_NE(
        taggedSaid.find("[Quenmoor] Warning: " + withTag.string() +
                        " is damaged after frame 66150 (Invalid data found when processing input); read "
                        "the 66150 frames that do"),
        std::string::npos)
        << taggedSaid;

    const auto flac = folder / "whole.flac";
    runOrFail({"sox", wav.string(), flac.string()});
    const auto zeroed = folder / "zeroed.flac";
    zeroStretch(flac, zeroed, QuenmoorTest::readFileBytes(flac).size() / 2, 8192);
    const std::string zeroedSaid = expectLoadsWhatFfmpegDecodes(zeroed);
    const int64_t loaded = QuenmoorBuffer::loadAllChannels(zeroed, false)->count();
    EXPECT_LT(loaded, 66150);
    EXPECT_GT(loaded, 33075);
    EXPECT_NE(zeroedSaid.find("[Quenmoor] Warning: " + zeroed.string() + " is damaged after frame "),
              std::string::npos)
        << zeroedSaid;
    EXPECT_NE(zeroedSaid.find(": " + std::to_string(66150 - loaded) +
                              " frames of the length its header states did not decode; read the " +
                              std::to_string(loaded) + " frames that do"),
              std::string::npos)
        << zeroedSaid;
}

// A stretch of an Ogg Vorbis file overwritten with zeros: libsndfile lost 1 024 frames more than the stream
// did, so everything after the damage came that much early. The file loads ffmpeg's frames at ffmpeg's
// positions, and the warning says the loss is within, not at the end.
TEST(QuenmoorBufferFiles, ADamagedOggVorbisStretchLosesWhatFfmpegLosesAndNoMore) {
    if (!QuenmoorTest::onPath("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    TemporaryFolder folder;
    const auto whole = folder / "whole.ogg";
    runOrFail({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "anoisesrc=d=6:c=pink:r=44100:a=0.3",
               "-ac", "2", "-c:a", "libvorbis", "-q:a", "4", whole.string()});
    const auto damaged = folder / "damaged.ogg";
    zeroStretch(whole, damaged, QuenmoorTest::readFileBytes(whole).size() / 2, 8192);
    const std::string said = expectLoadsWhatFfmpegDecodes(damaged);
    EXPECT_NE(said.find(damaged.string() + " is damaged after frame "), std::string::npos) << said;
    EXPECT_NE(said.find("(Ogg pages are missing or fail their checksum)"), std::string::npos) << said;
    EXPECT_EQ(said.find(" ends "), std::string::npos) << said;
    // The undamaged file stays with libsndfile and loads whole, without a word.
    testing::internal::CaptureStdout();
    EXPECT_EQ(QuenmoorBuffer::loadAllChannels(whole, false)->count(), 6 * 44100);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// A named pipe was refused as "Invalid argument"; it is refused before anything waits on it, saying what it
// is and what to do.
TEST(QuenmoorBufferFiles, ANamedPipeIsRefusedSayingItIsAPipeAndWhatToDo) {
    TemporaryFolder folder;
    const auto pipe = folder / "live.wav";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const auto error = ioError([&] { QuenmoorBuffer::loadAllChannels(pipe, false); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, QuenmoorBufferIOError::Kind::cannotOpenFile);
    EXPECT_EQ(error->status, ExtendedAudioFile::namedPipeStatus);
    EXPECT_NE(std::string(error->what()).find("is a named pipe"), std::string::npos) << error->what();
    EXPECT_NE(std::string(error->what()).find("save what it delivers to a regular file"), std::string::npos)
        << error->what();
}

// The AAC encoder takes the rates of its table and no other: every one of them writes a file that ffprobe
// reads at that rate, and a rate off the table is refused naming itself and the table, with no file left.
TEST(QuenmoorBufferFiles, AacIsWrittenAtEveryRateItsEncoderTakesAndRefusedNamingAnyOther) {
    TemporaryFolder folder;
    const auto buffer = tones(4096, 2);
    for (const int rate : encoderSampleRates(AudioFileFormat::aacHigh)) {
        const auto path = folder / ("at" + std::to_string(rate) + ".m4a");
        buffer->write(path, AudioFileFormat::aacMedium, double(rate));
        const auto probed = runTool({"ffprobe", "-v", "error", "-show_entries", "stream=sample_rate", "-of",
                                     "default=nw=1:nk=1", path.string()});
        EXPECT_EQ(probed.output, std::to_string(rate) + "\n") << rate;
    }
    for (const double rate : {192000.0, 176400.0, 384000.0, 12345.0}) {
        const auto path = folder / "refused.m4a";
        const auto error = ioError([&] { buffer->write(path, AudioFileFormat::aacHigh, rate); });
        ASSERT_TRUE(error) << rate;
        EXPECT_EQ(error->kind, QuenmoorBufferIOError::Kind::cannotCreateOutputFile);
        EXPECT_EQ(error->status, ExtendedAudioFile::unsupportedSampleRateStatus);
        EXPECT_NE(std::string(error->what())
                      .find("the AAC encoder does not take " + std::to_string(int(rate)) +
                            " Hz; it takes 7350, 8000, "),
                  std::string::npos)
            << error->what();
        EXPECT_NE(std::string(error->what()).find("88200 and 96000 Hz"), std::string::npos) << error->what();
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_FALSE(takesSampleRate(AudioFileFormat::aacHigh, rate));
        EXPECT_TRUE(takesSampleRate(AudioFileFormat::alac, rate));
    }
    // Apple Lossless takes those rates.
    buffer->write(folder / "lossless.m4a", AudioFileFormat::alac, 192000.0);
    EXPECT_EQ(QuenmoorBuffer::loadAllChannels(folder / "lossless.m4a", false)->sampleRate(), 192000.0);
}
