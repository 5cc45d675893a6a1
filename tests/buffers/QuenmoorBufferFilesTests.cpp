#include "QuenmoorSynth/buffers/QuenmoorBufferFiles.hpp"

#include "QuenmoorSynth/audiofiles/RF64Writer.hpp"
#include "QuenmoorSynth/audiofiles/WavFile.hpp"
#include "QuenmoorSynth/buffers/QuenmoorBufferError.hpp"

#include "tests/support/AllocationTrap.hpp"
#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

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

TEST_F(BufferFiles, AFileThatEndsBeforeTheLengthItStatesIsRefusedAndCostsOnlyWhatItDecodes) {
    // 16000 frames of a 440 Hz sine at 16000 Hz in a FLAC file of 30 KB whose header claims 2^36 - 1 frames,
    // and a FLAC file sox writes with its last third cut off. Neither can be read whole, so both loads refuse
    // them (as a render does), after decoding no more than the file holds.
    const std::filesystem::path flac = file("whole.flac"), cut = file("cut.flac");
    ASSERT_EQ(runTool({"sox", "-n", "-r", "16000", "-c", "2", "-b", "16", flac.string(), "synth", "1", "sine",
                       "440"})
                  .exitCode,
              0);
    std::filesystem::copy_file(flac, cut, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::resize_file(cut, std::filesystem::file_size(flac) * 2 / 3);
    // The whole file loads.
    EXPECT_EQ(QuenmoorBuffer::loadAllChannels(flac, false)->count(), 16000);
    QuenmoorTest::AllocationCeilingScope ceiling(8 << 20);
    for (const std::filesystem::path& name : {file("lying_length.flac"), cut}) {
        for (const bool all : {false, true}) {
            SCOPED_TRACE(name.filename().string() + (all ? ", loadAllChannels" : ", load"));
            try {
                const auto buffer =
                    all ? QuenmoorBuffer::loadAllChannels(name, false) : QuenmoorBuffer::load(name, 0, true);
                ADD_FAILURE() << "loaded " << buffer->count() << " frames";
            } catch (const QuenmoorBufferIOError& error) {
                EXPECT_EQ(error.kind, QuenmoorBufferIOError::Kind::readFailed) << error.what();
            }
        }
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
        EXPECT_EQ(error, RF64WriterError::cannotCreateFile(path));
    }
    const auto created = ioError([&] { buffer->write(path, AudioFileFormat::wavInt16, 48000); });
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->kind, QuenmoorBufferIOError::Kind::cannotCreateOutputFile);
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
