// Streaming from and to disk: the reader's halves, ends, loops, rates and rate conversion, the writer's
// formats, clipping, dropped blocks and size limit, judged by libsndfile's own tools, sox, soxi and
// aubiopitch. Suites that render while the reader's or writer's thread runs end in "Concurrency" and run
// under ThreadSanitizer too.

#include "QuenmoorSynth/audiofiles/ExtendedAudioFile.hpp"
#include "QuenmoorSynth/audiofiles/RF64Writer.hpp"
#include "QuenmoorSynth/engine/AudioDriver.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"
#include "QuenmoorSynth/generators/sampling/DiskIn.hpp"
#include "QuenmoorSynth/generators/sampling/DiskOut.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"

#include "SourceTestSupport.hpp"
#include "tests/support/AllocationTrap.hpp"
#include "tests/support/CapturedDescriptor.hpp"
#include "tests/support/FFmpegDecode.hpp"
#include "tests/support/FileSizeLimit.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace QuenmoorSynth {
void PrintTo(const DiskOutGap& gap, std::ostream* out) {
    *out << gap.frames << " frames from frame " << gap.position;
}
} // namespace QuenmoorSynth

using namespace QuenmoorSynth;
using namespace QuenmoorSourceTest;
using QuenmoorTest::FileSizeLimit;
using QuenmoorTest::GeneratorHarness;
using QuenmoorTest::runTool;
using QuenmoorTest::TemporaryFolder;

namespace {

constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

/// Waits for a condition that another thread brings about; false when it has not come within the deadline.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::seconds deadline = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

/// The reader has both halves ready (or has finished), so the next segment plays without a late refill
/// as long as it crosses at most one half.
bool readerCaughtUp(const DiskIn::Audio& reader) {
    return reader._isDone || (reader.isHalfReady(0) && reader.isHalfReady(1));
}

/// The writer's ring has room for `count` more frames.
bool writerHasRoom(const DiskOut::Audio& writer, int64_t count) {
    return writer.framesWritten() - writer.framesRead() + count <= writer.bufferFrames();
}

/// Pulls `output` over `frames` frames in segments of `segment`, waiting before every segment until each
/// reader has caught up and each writer has room, as a real-time engine gives the threads time to; returns
/// the samples of every channel. Stops early once `stopWhen` holds.
QuenmoorTest::Channels stream(GeneratorHarness& harness, const ValidGeneratorInput& output, int64_t frames,
                              int64_t segment, const std::vector<const DiskIn::Audio*>& readers,
                              const std::vector<const DiskOut::Audio*>& writers,
                              const std::function<bool()>& stopWhen = {}) {
    QuenmoorTest::Channels joined;
    for (int64_t done = 0; done < frames && !(stopWhen && stopWhen());) {
        const int64_t count = std::min(segment, frames - done);
        for (const DiskIn::Audio* reader : readers)
            EXPECT_TRUE(waitUntil([&] { return readerCaughtUp(*reader); })) << "the refill never came";
        for (const DiskOut::Audio* writer : writers)
            EXPECT_TRUE(waitUntil([&] { return writerHasRoom(*writer, count); })) << "the drain never came";
        const QuenmoorTest::Channels part = harness.pull(output, count);
        joined.resize(part.size());
        for (size_t c = 0; c < part.size(); ++c)
            joined[c].insert(joined[c].end(), part[c].begin(), part[c].end());
        done += count;
    }
    return joined;
}

/// Writes interleaved samples as a 32-bit float WAV file through the file layer.
void writeFloatWav(const std::filesystem::path& path, int64_t channels, const std::vector<float>& interleaved,
                   double sampleRate = 48000.0) {
    std::unique_ptr<ExtendedAudioFile> file;
    const auto description = fileStreamDescription(AudioFileFormat::wavFloat32, sampleRate, channels);
    ASSERT_EQ(ExtendedAudioFile::createWithURL(path, kAudioFileWAVEType, description, file), 0);
    AudioStreamBasicDescription client = description;
    ASSERT_EQ(file->setClientDataFormat(client), 0);
    ASSERT_EQ(file->write(interleaved.data(), static_cast<int64_t>(interleaved.size()) / channels), 0);
    ASSERT_EQ(file->dispose(), 0);
}

/// Every frame of a file as interleaved floats, read through the file layer.
std::vector<float> readFile(const std::filesystem::path& path, int64_t& channels) {
    std::unique_ptr<ExtendedAudioFile> file;
    EXPECT_EQ(ExtendedAudioFile::openURL(path, file), 0);
    if (!file) return {};
    AudioStreamBasicDescription format;
    EXPECT_EQ(file->getFileDataFormat(format), 0);
    channels = format.mChannelsPerFrame;
    AudioStreamBasicDescription client;
    client.mSampleRate = format.mSampleRate;
    client.mFormatID = kAudioFormatLinearPCM;
    client.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    client.mBytesPerPacket = client.mBytesPerFrame = 4 * format.mChannelsPerFrame;
    client.mFramesPerPacket = 1;
    client.mChannelsPerFrame = format.mChannelsPerFrame;
    client.mBitsPerChannel = 32;
    EXPECT_EQ(file->setClientDataFormat(client), 0);
    std::vector<float> samples;
    std::vector<float> chunk(static_cast<size_t>(4096 * channels));
    for (;;) {
        int64_t frames = 4096;
        EXPECT_EQ(file->read(chunk.data(), frames), 0);
        if (frames <= 0) break;
        samples.insert(samples.end(), chunk.begin(), chunk.begin() + frames * channels);
    }
    return samples;
}

/// A two-channel sine of 440 Hz (left) and 660 Hz (right) at `amplitude`, computed sample by sample.
class StereoSine final : public GeneratorBase {
public:
    StereoSine(double amplitude, int64_t channels = 2)
        : GeneratorBase(GeneratorConformance::audioGenerator, channels)
        , amplitude_(amplitude)
        , channels_(channels) {}
    int64_t outputChannelCount() const override { return channels_; }

protected:
    BlockView _computeSamples(const SynthGraph&, int64_t count) override {
        for (int64_t i = 0; i < count; ++i, ++n_)
            for (int64_t c = 0; c < channels_; ++c)
                _result.channel(c)[i] = amplitude_ * std::sin(2.0 * std::numbers::pi * (440.0 + 220.0 * c) *
                                                              static_cast<double>(n_) / 48000.0);
        return _result.view(count);
    }

private:
    double amplitude_;
    int64_t channels_;
    int64_t n_ = 0;
};

/// Numbers each frame from 1: channel 0 holds n x scale, channel 1 holds -n x scale, exact in a 32-bit float
/// (and, with a scale of 2^-23, in a 24-bit sample), so a file shows which frame landed where and silence is
/// told from any frame.
class FrameNumbers final : public GeneratorBase {
public:
    explicit FrameNumbers(double scale = 1.0)
        : GeneratorBase(GeneratorConformance::audioGenerator, 2)
        , scale_(scale) {}
    int64_t outputChannelCount() const override { return 2; }

protected:
    BlockView _computeSamples(const SynthGraph&, int64_t count) override {
        for (int64_t i = 0; i < count; ++i) {
            ++n_;
            _result.channel(0)[i] = static_cast<double>(n_) * scale_;
            _result.channel(1)[i] = -static_cast<double>(n_) * scale_;
        }
        return _result.view(count);
    }

private:
    double scale_;
    int64_t n_ = 0;
};

std::string sndfileInfo(const std::filesystem::path& path) {
    const QuenmoorTest::ToolResult info = runTool({"sndfile-info", path.string()});
    EXPECT_EQ(info.exitCode, 0) << info.output;
    return info.output;
}

/// The number on the line of its own in soxi -D's output (its warnings share the stream); NaN without one.
double soxiDuration(const std::string& output) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        char* end = nullptr;
        const double value = std::strtod(line.c_str(), &end);
        if (end != line.c_str() && *end == '\0') return value;
    }
    return notANumber;
}

std::shared_ptr<DiskIn::Audio> reader(const std::filesystem::path& path, int64_t channels,
                                      ValidGeneratorInput rate, bool loop, int64_t bufferFrames,
                                      DoneAction done = DoneAction::nothing) {
    return make<DiskIn::Audio>(path, channels, 48000.0, std::move(rate), loop, done, bufferFrames, 1.0, 0.0);
}

} // namespace

// The writer

TEST(DiskOut, CompressedFormatsAreRefusedBeforeAnyFileExists) {
    TemporaryFolder folder;
    for (AudioFileFormat format :
         {AudioFileFormat::aacHigh, AudioFileFormat::aacMedium, AudioFileFormat::alac}) {
        const auto path = folder / (std::string(audioFileFormatName(format)) + ".m4a");
        try {
            make<DiskOut::Audio>(0.0, 2, path, 48000.0, format, 8192, 1.0, 0.0);
            ADD_FAILURE() << audioFileFormatName(format) << " was accepted";
        } catch (const DiskOutError& error) {
            EXPECT_EQ(error.kind(), DiskOutError::Kind::compressedFormatNotSupported);
            EXPECT_EQ(error.format(), format);
            EXPECT_EQ(std::string(error.what()),
                      std::string("compressedFormatNotSupported(") + audioFileFormatName(format) + ")");
        }
        EXPECT_FALSE(std::filesystem::exists(path)) << audioFileFormatName(format);
    }
}

TEST(DiskOut, AFileThatCannotBeCreatedIsRefusedWithTheWritersError) {
    TemporaryFolder folder;
    const auto missing = folder / "no-such-folder";
    try {
        make<DiskOut::Audio>(0.0, 1, missing / "x.wav", 48000.0, AudioFileFormat::wavInt16, 1024, 1.0, 0.0);
        ADD_FAILURE() << "a file in a missing folder was accepted";
    } catch (const DiskOutError& error) {
        EXPECT_EQ(error.kind(), DiskOutError::Kind::cannotCreateFile);
        EXPECT_NE(error.status(), 0);
    }
    EXPECT_THROW(
        make<DiskOut::Audio>(0.0, 1, missing / "x.rf64", 48000.0, AudioFileFormat::rf64Int24, 1024, 1.0, 0.0),
        RF64WriterError);
}

// A disk that takes no byte more (a file size limit of 0 stands for a full disk): creating the file fails
// once the empty file exists, which was left behind under the stem's name. A file that was there before the
// writer is the user's and stays.
TEST(DiskOut, AFileThatCannotBeCreatedLeavesNothingBehind) {
    TemporaryFolder folder;
    for (const AudioFileFormat format :
         {AudioFileFormat::wavFloat32, AudioFileFormat::aiffFloat32, AudioFileFormat::rf64Int24}) {
        SCOPED_TRACE(audioFileFormatName(format));
        const auto path = folder / (std::string(audioFileFormatName(format)) + ".audio");
        const auto existing = folder / (std::string(audioFileFormatName(format)) + ".before");
        { std::ofstream(existing) << "kept"; }
        for (const auto& target : {path, existing}) {
            FileSizeLimit limit(0);
            try {
                make<DiskOut::Audio>(0.0, 2, target, 48000.0, format, 1024, 1.0, 0.0);
                ADD_FAILURE() << target << " was created";
            } catch (const DiskOutError& error) {
                EXPECT_EQ(error.kind(), DiskOutError::Kind::cannotCreateFile) << error.what();
                EXPECT_NE(std::string(error.what()).find("File too large"), std::string::npos)
                    << error.what();
            } catch (const RF64WriterError& error) {
                EXPECT_EQ(error.kind, RF64WriterError::Kind::writeFailed) << error.what();
            }
        }
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_TRUE(std::filesystem::exists(existing));
    }
}

TEST(DiskOut, ArgumentsNoFileCanHoldAreRefusedBeforeAnythingIsMade) {
    // A ring of 2^62 frames of 4 channels once wrapped its size to 0; a rate of 0 or NaN made a file no
    // reader opens; an RF64 rate of 2^32 or NaN stopped the program.
    TemporaryFolder folder;
    struct Case {
        const char* name;
        int64_t channels;
        double sampleRate;
        AudioFileFormat format;
        int64_t bufferFrames;
    };
    const double two32 = 4294967296.0;
    const std::vector<Case> cases = {
        {"huge ring", 4, 48000.0, AudioFileFormat::wavInt16, int64_t{1} << 62},
        {"ring over the cap", 2, 48000.0, AudioFileFormat::wavFloat32, diskOutMaxRingSamples},
        {"not a power of two", 1, 48000.0, AudioFileFormat::wavInt16, 1000},
        {"no channel", 0, 48000.0, AudioFileFormat::wavInt16, 1024},
        // Counts whose result block would wrap round or not fit in memory, refused before anything is sized.
        {"2^62 channels", int64_t{1} << 62, 48000.0, AudioFileFormat::wavInt16, 1},
        {"2^40 channels", int64_t{1} << 40, 48000.0, AudioFileFormat::wavInt16, 1},
        {"one channel too many", diskOutMaxChannelCount + 1, 48000.0, AudioFileFormat::wavInt16, 1},
        {"rate 0", 1, 0.0, AudioFileFormat::wavInt16, 1024},
        {"rate NaN", 1, notANumber, AudioFileFormat::aiffFloat32, 1024},
        {"RF64 rate NaN", 1, notANumber, AudioFileFormat::rf64Int24, 1024},
        {"RF64 rate negative", 1, -48000.0, AudioFileFormat::rf64Float32, 1024},
        {"RF64 rate 2^32", 1, two32, AudioFileFormat::rf64Int24, 1024},
    };
    for (const Case& c : cases) {
        const auto path = folder / (std::string(c.name) + ".out");
        try {
            make<DiskOut::Audio>(0.0, c.channels, path, c.sampleRate, c.format, c.bufferFrames, 1.0, 0.0);
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const DiskOutError& error) {
            EXPECT_EQ(error.kind(), DiskOutError::Kind::invalidArgument) << c.name;
        }
        EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
    }
}

TEST(DiskIn, RingSizesAndChannelCountsItCannotHoldAreRefused) {
    TemporaryFolder folder;
    writeFloatWav(folder / "one.wav", 1, {0.5f});
    for (const auto& [channels, bufferFrames] :
         std::vector<std::pair<int64_t, int64_t>>{{4, int64_t{1} << 62},
                                                  {1, diskInMaxRingSamples * 2},
                                                  {2, 100},
                                                  {0, 1024},
                                                  {int64_t{1} << 62, 1},
                                                  {int64_t{1} << 40, 1},
                                                  {diskInMaxChannelCount + 1, 1}}) {
        try {
            make<DiskIn::Audio>(folder / "one.wav", channels, 48000.0, 1.0, false, DoneAction::nothing,
                                bufferFrames, 1.0, 0.0);
            ADD_FAILURE() << channels << " x " << bufferFrames << " was accepted";
        } catch (const DiskInError& error) {
            EXPECT_EQ(error.kind(), DiskInError::Kind::invalidArgument) << channels << " x " << bufferFrames;
        }
    }
}

TEST(DiskOut, TheSizeLimitOfWavAndAiffDataFallsJustUnderFourGigabytes) {
    // A one-channel 16-bit file holds at most 2,147,483,135 frames; CAF and RF64 have no limit.
    EXPECT_TRUE(DiskOut::Audio::fitsSizeLimit(AudioFileFormat::wavInt16, 2147483000, 135, 1));
    EXPECT_FALSE(DiskOut::Audio::fitsSizeLimit(AudioFileFormat::wavInt16, 2147483000, 136, 1));
    EXPECT_TRUE(DiskOut::Audio::fitsSizeLimit(AudioFileFormat::wavFloat32, 0, 1073741567, 1));
    EXPECT_FALSE(DiskOut::Audio::fitsSizeLimit(AudioFileFormat::aiffFloat32, 0, 1073741568, 1));
    EXPECT_TRUE(DiskOut::Audio::fitsSizeLimit(AudioFileFormat::wavInt24, 715827000, 711, 2));
    EXPECT_FALSE(DiskOut::Audio::fitsSizeLimit(AudioFileFormat::wavInt24, 715827000, 712, 2));
    EXPECT_TRUE(DiskOut::Audio::fitsSizeLimit(AudioFileFormat::cafFloat32, int64_t(1) << 40, 512, 8));
    EXPECT_TRUE(DiskOut::Audio::fitsSizeLimit(AudioFileFormat::rf64Int24, int64_t(1) << 40, 512, 8));
}

TEST(DiskOutConcurrency, EveryFormatHoldsTwoSecondsOfStereoAtItsRate) {
    struct Case {
        AudioFileFormat format;
        const char* name;
        const char* formatCode;
    };
    const Case cases[] = {
        {AudioFileFormat::wavFloat32, "f.wav", "0x00010006"},
        {AudioFileFormat::wavInt16, "i16.wav", "0x00010002"},
        {AudioFileFormat::wavInt24, "i24.wav", "0x00010003"},
        {AudioFileFormat::aiffFloat32, "f.aiff", "0x00020006"},
        {AudioFileFormat::cafFloat32, "f.caf", "0x10180006"},
        {AudioFileFormat::rf64Float32, "f.rf64", "0x00220006"},
        {AudioFileFormat::rf64Int24, "i24.rf64", "0x00220003"},
    };
    TemporaryFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GeneratorHarness harness;
        auto writer = make<DiskOut::Audio>(make<StereoSine>(0.5), 2, folder / c.name, 48000.0, c.format, 8192,
                                           1.0, 0.0);
        stream(harness, writer, 96000, 512, {}, {writer.get()});
        writer->close();
        EXPECT_EQ(writer->droppedFrames(), 0);
        EXPECT_FALSE(writer->writeError());
        EXPECT_FALSE(writer->fileTooLarge());
        const std::string info = sndfileInfo(folder / c.name);
        EXPECT_NE(info.find(std::string("Format      : ") + c.formatCode), std::string::npos) << info;
        EXPECT_NE(info.find("Channels    : 2\n"), std::string::npos) << info;
        EXPECT_NE(info.find("Sample Rate : 48000\n"), std::string::npos) << info;
        EXPECT_NE(info.find("Frames      : 96000\n"), std::string::npos) << info;
    }
}

TEST(DiskOutConcurrency, SixteenBitSamplesBeyondFullScaleAreClippedNotWrapped) {
    TemporaryFolder folder;
    const auto path = folder / "loud.wav";
    GeneratorHarness harness;
    auto writer = make<DiskOut::Audio>(make<StereoSine>(1.5, 1), 1, path, 48000.0, AudioFileFormat::wavInt16,
                                       8192, 1.0, 0.0);
    stream(harness, writer, 48000, 512, {}, {writer.get()});
    writer->close();
    const QuenmoorTest::ToolResult stat = runTool({"sox", path.string(), "-n", "stat"});
    ASSERT_EQ(stat.exitCode, 0) << stat.output;
    EXPECT_EQ(soxStat(stat.output, "Maximum amplitude:"), 0.999969) << stat.output;
    EXPECT_EQ(soxStat(stat.output, "Minimum amplitude:"), -1.0) << stat.output;
}

TEST(DiskOutConcurrency, TheFileTakesTheSourceBeforeMulAndAddWithMissingChannelsSilent) {
    TemporaryFolder folder;
    const auto path = folder / "plain.wav";
    GeneratorHarness harness;
    const std::vector<double> ramp = {0.25, -0.5, 0.125, 0.75, -1.0};
    auto writer =
        make<DiskOut::Audio>(sequence(ramp), 2, path, 48000.0, AudioFileFormat::wavFloat32, 64, 2.0, 1.0);
    const auto out = stream(harness, writer, 5, 5, {}, {writer.get()});
    writer->close();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], (std::vector<double>{1.5, 0.0, 1.25, 2.5, -1.0}));
    EXPECT_EQ(out[1], (std::vector<double>(5, 1.0)));
    int64_t channels = 0;
    EXPECT_EQ(readFile(path, channels),
              (std::vector<float>{0.25f, 0, -0.5f, 0, 0.125f, 0, 0.75f, 0, -1.0f, 0}));
    EXPECT_EQ(channels, 2);
}

// The harness's engine clock stands at 0, so each segment's first frame is its place in the block.
TEST(DiskOutConcurrency, AWriterTiedToTheEnginesClockBeginsItsFileAtTheChosenSample) {
    struct Case {
        const char* name;
        int64_t start;
        int64_t segment;
        std::vector<float> file;
    };
    const std::vector<double> ramp = {0.25, -0.5, 0.125, 0.75, -1.0};
    const Case cases[] = {
        {"three frames early: silence first", -3, 5, {0, 0, 0, 0.25f, -0.5f, 0.125f, 0.75f, -1.0f}},
        {"two frames late, over segments of one frame", 2, 1, {0.125f, 0.75f, -1.0f}},
        {"after the last frame", 9, 5, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        const auto path = folder / "tied.wav";
        GeneratorHarness harness;
        auto writer =
            make<DiskOut::Audio>(sequence(ramp), 1, path, 48000.0, AudioFileFormat::wavFloat32, 64, 1.0, 0.0);
        writer->startAtSampleTime(c.start);
        const auto out = stream(harness, writer, 5, c.segment, {}, {writer.get()});
        writer->close();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], ramp) << "the output passes every frame";
        int64_t channels = 0;
        EXPECT_EQ(readFile(path, channels), c.file);
    }
}

TEST(DiskOutConcurrency, BlocksThatDoNotFitAreDroppedWholeAndCounted) {
    TemporaryFolder folder;
    // A ring shorter than the block never takes one: every frame is counted as dropped, no flag is set.
    {
        GeneratorHarness harness;
        auto writer = make<DiskOut::Audio>(make<StereoSine>(0.5), 2, folder / "small.wav", 48000.0,
                                           AudioFileFormat::wavFloat32, 256, 1.0, 0.0);
        stream(harness, writer, 5120, 512, {}, {});
        writer->close();
        EXPECT_EQ(writer->droppedFrames(), 5120);
        EXPECT_FALSE(writer->writeError());
        EXPECT_FALSE(writer->fileTooLarge());
        EXPECT_NE(sndfileInfo(folder / "small.wav").find("Frames      : 0\n"), std::string::npos);
    }
    // A closed writer's ring fills with two blocks; the blocks after them are dropped whole.
    GeneratorHarness harness;
    auto writer = make<DiskOut::Audio>(make<StereoSine>(0.5), 2, folder / "closed.wav", 48000.0,
                                       AudioFileFormat::wavFloat32, 1024, 1.0, 0.0);
    stream(harness, writer, 512, 512, {}, {writer.get()});
    ASSERT_TRUE(waitUntil([&] { return writer->framesRead() == 512; }));
    writer->close();
    writer->close(); // a second close does nothing
    stream(harness, writer, 2048, 512, {}, {});
    EXPECT_EQ(writer->framesWritten(), 1536);
    EXPECT_EQ(writer->droppedFrames(), 1024);
    EXPECT_NE(sndfileInfo(folder / "closed.wav").find("Frames      : 512\n"), std::string::npos);
}

// A disk that stops taking data for longer than the ring holds: the blocks computed meanwhile are lost, and
// the file keeps its timeline with silence in their place.
TEST(DiskOutConcurrency, FramesLostWhileTheDrainStalledAreSilenceAndEveryLaterFrameKeepsItsSample) {
    TemporaryFolder folder;
    const auto path = folder / "stalled.wav";
    GeneratorHarness harness;
    auto writer = make<DiskOut::Audio>(make<FrameNumbers>(), 2, path, 48000.0, AudioFileFormat::wavFloat32,
                                       1024, 1.0, 0.0);
    stream(harness, writer, 512, 256, {}, {writer.get()});
    ASSERT_TRUE(waitUntil([&] { return writer->framesRead() == 512; }));
    writer->_setDrainHeld(true);
    // Four blocks fill the ring; the twelve after them are lost.
    stream(harness, writer, 4096, 256, {}, {});
    EXPECT_EQ(writer->droppedFrames(), 3072);
    writer->_setDrainHeld(false);
    stream(harness, writer, 2048, 256, {}, {writer.get()});
    writer->close();

    EXPECT_EQ(writer->gaps(), (std::vector<DiskOutGap>{{1536, 3072, ""}}));
    EXPECT_FALSE(writer->writeError());
    int64_t channels = 0;
    const std::vector<float> file = readFile(path, channels);
    ASSERT_EQ(channels, 2);
    ASSERT_EQ(file.size(), size_t(2 * 6656));
    int64_t misplaced = 0;
    for (int64_t frame = 0; frame < 6656; ++frame) {
        const float expected = frame >= 1536 && frame < 4608 ? 0.0f : static_cast<float>(frame + 1);
        if (file[static_cast<size_t>(2 * frame)] != expected ||
            file[static_cast<size_t>(2 * frame + 1)] != -expected)
            ++misplaced;
    }
    EXPECT_EQ(misplaced, 0) << "frames 1536 to 4607 silent, every other frame n holding n + 1";
}

// A disk that takes only part of a write, then nothing for a while: the frames it refused are lost, the
// file goes back to its last whole frame (a 24-bit frame cut inside a sample would shift every later
// sample), and once writes succeed the lost frames are silence in place, listed with their cause. The
// service's WAV keeps the whole frames of the bytes that landed; the RF64 writer keeps nothing of a write
// that failed, so its gap begins where the drain's chunk began.
TEST(DiskOutConcurrency, FramesARefusedWriteLostAreSilenceAndEveryLaterFrameKeepsItsSample) {
    struct Case {
        AudioFileFormat format;
        int64_t bytesPerFrame;
        bool keepsPartOfAWrite;
    };
    for (const Case c : {Case{AudioFileFormat::wavFloat32, 8, true}, Case{AudioFileFormat::wavInt24, 6, true},
                         Case{AudioFileFormat::rf64Int24, 6, false}}) {
        SCOPED_TRACE(audioFileFormatName(c.format));
        TemporaryFolder folder;
        const auto path = folder / "refused.wav";
        const double scale = 1.0 / 8388608.0;
        GeneratorHarness harness;
        auto writer =
            make<DiskOut::Audio>(make<FrameNumbers>(scale), 2, path, 48000.0, c.format, 4096, 1.0, 0.0);
        stream(harness, writer, 2048, 256, {}, {writer.get()});
        ASSERT_TRUE(waitUntil([&] { return writer->framesRead() == 2048; }));
        const int64_t before = int64_t(std::filesystem::file_size(path));
        const int64_t fitting = 2048 + 1000 / c.bytesPerFrame;
        QuenmoorTest::CapturedDescriptor output(STDOUT_FILENO);
        {
            // 1 000 bytes more, then nothing, for 25 blocks: whole frames of those bytes land, the rest
            // of the frames are refused.
            FileSizeLimit limit(rlim_t(before + 1000));
            stream(harness, writer, 6400, 256, {}, {writer.get()});
            ASSERT_TRUE(waitUntil([&] { return writer->framesRead() == 8448; }));
            EXPECT_TRUE(writer->writeError());
            EXPECT_TRUE(writer->gaps().empty()) << "a gap is listed once its silence has landed";
        }
        stream(harness, writer, 2048, 256, {}, {writer.get()});
        writer->close();

        const std::vector<DiskOutGap> gaps = writer->gaps();
        ASSERT_EQ(gaps.size(), 1u);
        const int64_t landed = gaps[0].position;
        if (c.keepsPartOfAWrite)
            EXPECT_EQ(landed, fitting);
        else
            EXPECT_TRUE(landed >= 2048 && landed <= fitting) << landed;
        EXPECT_EQ(gaps[0].frames, 8448 - landed);
        EXPECT_EQ(gaps[0].cause, "File too large");
        EXPECT_EQ(writer->droppedFrames(), 0);
        // Said on standard output by the process's report writer, never by the drain itself.
        const std::string warning =
            path.string() + ": writing failed at frame " + std::to_string(landed) + " (File too large)";
        EXPECT_TRUE(waitUntil([&] { return output.text().find(warning) != std::string::npos; }))
            << output.text();
        // Judged by ffmpeg's decode: every frame n after the gap holds n + 1 on its own sample.
        const std::vector<float> file = QuenmoorTest::ffmpegDecode(path);
        ASSERT_EQ(file.size(), size_t(2 * 10496));
        int64_t misplaced = 0;
        for (int64_t frame = 0; frame < 10496; ++frame) {
            const double expected =
                frame >= landed && frame < 8448 ? 0.0 : static_cast<double>(frame + 1) * scale;
            if (std::fabs(file[size_t(2 * frame)] - expected) > scale / 4 ||
                std::fabs(file[size_t(2 * frame + 1)] + expected) > scale / 4)
                ++misplaced;
        }
        EXPECT_EQ(misplaced, 0) << "frames " << landed
                                << " to 8447 silent, every other frame n holding n + 1";
    }
}

// The disk is still full when the take ends: no later write puts the lost frames in place, so the last gap
// is the stretch up to the end of the take, counted with its cause, and the file ends where the disk
// stopped taking frames. Before, the file held part of the take with no gap listed and nothing counted.
TEST(DiskOutConcurrency, ATakeThatEndsOnAFullDiskListsTheStretchItLost) {
    for (const AudioFileFormat format : {AudioFileFormat::wavInt24, AudioFileFormat::rf64Float32}) {
        SCOPED_TRACE(audioFileFormatName(format));
        TemporaryFolder folder;
        const auto path = folder / "full.wav";
        const double scale = 1.0 / 8388608.0;
        GeneratorHarness harness;
        auto writer =
            make<DiskOut::Audio>(make<FrameNumbers>(scale), 2, path, 48000.0, format, 4096, 1.0, 0.0);
        stream(harness, writer, 2048, 256, {}, {writer.get()});
        ASSERT_TRUE(waitUntil([&] { return writer->framesRead() == 2048; }));
        const int64_t before = int64_t(std::filesystem::file_size(path));
        QuenmoorTest::CapturedDescriptor output(STDOUT_FILENO);
        std::vector<DiskOutGap> gaps;
        {
            FileSizeLimit limit(rlim_t(before + 3000));
            stream(harness, writer, 6400, 256, {}, {writer.get()});
            ASSERT_TRUE(waitUntil([&] { return writer->framesRead() == 8448; }));
            writer->close();
            gaps = writer->gaps();
        }
        ASSERT_EQ(gaps.size(), 1u);
        // The service's WAV keeps the whole frames of the bytes that landed; the RF64 writer nothing of a
        // failed write.
        const auto held = int64_t(QuenmoorTest::ffmpegDecode(path).size() / 2);
        EXPECT_GE(held, 2048);
        EXPECT_LE(held, 2048 + 3000 / 6);
        EXPECT_EQ(gaps[0].position, held);
        EXPECT_EQ(gaps[0].frames, 8448 - held);
        EXPECT_EQ(gaps[0].unwritten, 8448 - held);
        EXPECT_NE(gaps[0].cause.find("File too large"), std::string::npos) << gaps[0].cause;
        EXPECT_TRUE(writer->writeError());
        // Said on standard output by the process's report writer, never by the thread that closes the take.
        const std::string warning = path.string() + ": the take ended while writing still failed (" +
                                    gaps[0].cause + "); its last " + std::to_string(8448 - held) +
                                    " frames, from frame " + std::to_string(held) + ", were not written";
        EXPECT_TRUE(waitUntil([&] { return output.text().find(warning) != std::string::npos; }))
            << output.text();
    }
}

TEST(DiskOutConcurrency, AWavFileStopsGrowingAtItsSizeLimit) {
    TemporaryFolder folder;
    const auto path = folder / "full.wav";
    GeneratorHarness harness;
    auto writer = make<DiskOut::Audio>(make<StereoSine>(0.5, 1), 1, path, 48000.0, AudioFileFormat::wavInt16,
                                       4096, 1.0, 0.0);
    // As if the file already held all but 512 of the frames it may hold.
    writer->_cumulativeFramesWritten = 2147483135 - 512;
    stream(harness, writer, 512, 512, {}, {writer.get()});
    ASSERT_TRUE(waitUntil([&] { return writer->framesRead() == 512; }));
    EXPECT_FALSE(writer->fileTooLarge());
    stream(harness, writer, 1024, 512, {}, {writer.get()});
    ASSERT_TRUE(waitUntil([&] { return writer->framesRead() == 1536; }));
    EXPECT_TRUE(writer->fileTooLarge());
    writer->close();
    EXPECT_FALSE(writer->writeError());
    EXPECT_NE(sndfileInfo(path).find("Frames      : 512\n"), std::string::npos);
}

TEST(DiskOutConcurrency, AWriterDestroyedWithoutCloseLeavesACompleteFile) {
    TemporaryFolder folder;
    const auto path = folder / "dropped.rf64";
    {
        GeneratorHarness harness;
        auto writer = make<DiskOut::Audio>(make<StereoSine>(0.5), 2, path, 48000.0,
                                           AudioFileFormat::rf64Float32, 8192, 1.0, 0.0);
        stream(harness, writer, 2048, 512, {}, {writer.get()});
        ASSERT_TRUE(waitUntil([&] { return writer->framesRead() == 2048; }));
    }
    EXPECT_NE(sndfileInfo(path).find("Frames      : 2048\n"), std::string::npos);
}

// The reader

TEST(DiskIn, FilesThatCannotBeOpenedAreRefused) {
    TemporaryFolder folder;
    QuenmoorTest::writeFileBytes(folder / "text.wav", {'n', 'o', 't', ' ', 'a', 'u', 'd', 'i', 'o'});
    for (const auto& path : {folder / "missing.wav", folder / "text.wav"}) {
        try {
            reader(path, 1, 1.0, false, 1024);
            ADD_FAILURE() << path << " was opened";
        } catch (const DiskInError& error) {
            EXPECT_EQ(error.kind(), DiskInError::Kind::cannotOpenFile);
            EXPECT_NE(error.status(), 0);
        }
    }
    writeFloatWav(folder / "one.wav", 1, {0.5f});
    try {
        make<DiskIn::Audio>(folder / "one.wav", 1, notANumber, 1.0, false, DoneAction::nothing, 64, 1.0, 0.0);
        ADD_FAILURE() << "a rate that is not a number was accepted";
    } catch (const DiskInError& error) {
        EXPECT_EQ(error.kind(), DiskInError::Kind::cannotSetFormat);
    }
}

TEST(DiskInConcurrency, AShortFilePlaysThenItsHalfsSilentTailThenEnds) {
    TemporaryFolder folder;
    writeFloatWav(folder / "five.wav", 1, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f});
    writeFloatWav(folder / "eight.wav", 1, {1, 2, 3, 4, 5, 6, 7, 8});
    struct Case {
        const char* file;
        std::vector<double> playedBeforeTheEnd;
    };
    const Case cases[] = {
        // Shorter than a half: its frames, silence to the end of half 0, the end.
        {"five.wav", {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0, 0, 0}},
        // Exactly one half long: half 1 stays silent and playback ends at its end.
        {"eight.wav", {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        GeneratorHarness harness;
        // Two output channels from a one-channel file: the second is silent.
        auto disk = reader(folder / c.file, 2, 1.0, false, 8, DoneAction::freeNode);
        const auto played =
            stream(harness, disk, static_cast<int64_t>(c.playedBeforeTheEnd.size()), 1, {disk.get()}, {});
        EXPECT_EQ(played[0], c.playedBeforeTheEnd);
        EXPECT_EQ(played[1], std::vector<double>(c.playedBeforeTheEnd.size(), 0.0));
        EXPECT_FALSE(disk->needsFree());
        const auto after = stream(harness, disk, 4, 4, {disk.get()}, {});
        EXPECT_TRUE(disk->needsFree());
        EXPECT_EQ(after[0], std::vector<double>(4, 0.0));
        EXPECT_FALSE(disk->readError());
    }
}

TEST(DiskInConcurrency, AReaderOfFewerChannelsThanTheFilePlaysTheFirstOnes) {
    TemporaryFolder folder;
    writeFloatWav(folder / "three.wav", 3, {0.125f, -0.125f, 1, 0.25f, -0.25f, 1, 0.375f, -0.375f, 1});
    GeneratorHarness harness;
    auto disk = reader(folder / "three.wav", 2, 1.0, false, 4);
    const auto played = stream(harness, disk, 4, 4, {disk.get()}, {});
    ASSERT_EQ(played.size(), 2u);
    EXPECT_EQ(played[0], (std::vector<double>{0.125, 0.25, 0.375, 0}));
    EXPECT_EQ(played[1], (std::vector<double>{-0.125, -0.25, -0.375, 0}));
}

TEST(DiskInConcurrency, ALoopingFileRunsOnFromItsLastFrameToItsFirst) {
    TemporaryFolder folder;
    writeFloatWav(folder / "five.wav", 1, {1, 2, 3, 4, 5});
    GeneratorHarness harness;
    auto disk = reader(folder / "five.wav", 1, 1.0, true, 16);
    const auto played = stream(harness, disk, 96, 8, {disk.get()}, {});
    std::vector<double> expected;
    for (int i = 0; i < 96; ++i)
        expected.push_back(1 + i % 5);
    EXPECT_EQ(played[0], expected);

    // A one-frame file is read at most 16 times per refill: the rest of the half is silent.
    writeFloatWav(folder / "one.wav", 1, {0.5f});
    GeneratorHarness second;
    auto single = reader(folder / "one.wav", 1, 1.0, true, 32);
    std::vector<double> oneHalf(16, 0.5);
    oneHalf.resize(32, 0.0);
    EXPECT_EQ(stream(second, single, 32, 8, {single.get()}, {})[0], oneHalf);

    // A file without frames loops silence and never ends.
    writeFloatWav(folder / "empty.wav", 1, {});
    GeneratorHarness third;
    auto empty = reader(folder / "empty.wav", 1, 1.0, true, 16, DoneAction::freeNode);
    EXPECT_EQ(stream(third, empty, 256, 8, {empty.get()}, {})[0], std::vector<double>(256, 0.0));
    EXPECT_FALSE(empty->_isDone);
    EXPECT_FALSE(empty->needsFree());
    EXPECT_FALSE(empty->readError());
}

TEST(DiskInConcurrency, ALateRefillCostsSilenceAndNoFrame) {
    // Halves of 64 frames and blocks of 512 rendered without waiting: most refills come late. The output is
    // the file's frames in order with stretches of silence between them, never a frame skipped or repeated,
    // and the reader counts every stretch and every silent frame of them.
    TemporaryFolder folder;
    std::vector<float> ramp;
    for (int k = 1; k <= 200000; ++k)
        ramp.push_back(static_cast<float>(k) / 262144.0f);
    writeFloatWav(folder / "ramp.wav", 1, ramp);
    GeneratorHarness harness;
    auto disk = reader(folder / "ramp.wav", 1, 1.0, false, 64);
    std::vector<double> heard;
    int64_t stretches = 0;
    bool silent = false;
    for (int block = 0; block < 200; ++block) {
        const QuenmoorTest::Channels played = harness.pull(disk, 512);
        for (double sample : played[0]) {
            if (sample != 0.0) heard.push_back(sample);
            stretches += sample == 0.0 && !silent ? 1 : 0;
            silent = sample == 0.0;
        }
    }
    ASSERT_FALSE(disk->_isDone) << "the file outlasts the blocks pulled";
    ASSERT_GE(heard.size(), 128u);
    for (size_t i = 0; i < heard.size(); ++i)
        ASSERT_EQ(heard[i], ramp[i]) << i;
    EXPECT_EQ(disk->lateRefillFrames(), int64_t(200 * 512 - heard.size()));
    EXPECT_EQ(disk->lateRefills(), stretches);
    EXPECT_GT(disk->lateRefills(), 0);
}

TEST(DiskInConcurrency, RatesAreClampedToATenthAndFourFramesPerSample) {
    TemporaryFolder folder;
    std::vector<float> ramp;
    for (int k = 0; k < 4096; ++k)
        ramp.push_back(static_cast<float>(k) / 4096.0f);
    writeFloatWav(folder / "ramp.wav", 1, ramp);
    struct Case {
        double rate;
        double framesPerSample;
    };
    for (const Case c :
         {Case{0.0, 0.1}, Case{-3.0, 0.1}, Case{notANumber, 0.1}, Case{0.5, 0.5}, Case{10.0, 4.0}}) {
        SCOPED_TRACE(c.rate);
        GeneratorHarness harness;
        auto disk = reader(folder / "ramp.wav", 1, c.rate, false, 1024);
        const auto played = stream(harness, disk, 600, 100, {disk.get()}, {});
        for (int i = 0; i < 600; ++i)
            ASSERT_NEAR(played[0][i], c.framesPerSample * i / 4096.0, 1e-9) << i;
    }
}

TEST(DiskInConcurrency, ASameRateFileStreamedAndRecordedAgainEqualsTheSource) {
    TemporaryFolder folder;
    const auto source = folder / "in24.wav";
    const auto copy = folder / "copy24.wav";
    ASSERT_EQ(runTool({"sox", "-n", "-r", "48000", "-c", "2", "-b", "24", source.string(), "synth", "3",
                       "sine", "440", "sine", "660", "gain", "-1"})
                  .exitCode,
              0);
    GeneratorHarness harness;
    auto disk = reader(source, 2, 1.0, false, 4096);
    auto writer = make<DiskOut::Audio>(disk, 2, copy, 48000.0, AudioFileFormat::wavInt24, 8192, 1.0, 0.0);
    stream(harness, writer, 144000, 512, {disk.get()}, {writer.get()});
    writer->close();
    EXPECT_FALSE(disk->readError());
    EXPECT_EQ(writer->droppedFrames(), 0);
    const QuenmoorTest::ToolResult compare = runTool({"sndfile-cmp", source.string(), copy.string()});
    EXPECT_EQ(compare.exitCode, 0) << compare.output;
    EXPECT_NE(sndfileInfo(copy).find("Frames      : 144000\n"), std::string::npos);
}

TEST(DiskInConcurrency, AFileAtAnotherRateIsConvertedAndKeepsItsDurationAndPitch) {
    TemporaryFolder folder;
    const auto source = folder / "in44k.wav";
    const auto copy = folder / "at48k.wav";
    ASSERT_EQ(runTool({"sox", "-n", "-r", "44100", "-c", "1", "-b", "16", source.string(), "synth", "3",
                       "sine", "440", "gain", "-3"})
                  .exitCode,
              0);
    // Small halves and blocks keep the silent tail after the file's end short.
    GeneratorHarness harness({.blockSize = 64});
    auto disk = reader(source, 1, 1.0, false, 256, DoneAction::freeNode);
    auto writer = make<DiskOut::Audio>(disk, 1, copy, 48000.0, AudioFileFormat::wavFloat32, 8192, 1.0, 0.0);
    stream(harness, writer, 200000, 64, {disk.get()}, {writer.get()}, [&] { return disk->_isDone; });
    writer->close();
    EXPECT_TRUE(disk->needsFree());
    EXPECT_FALSE(disk->readError());
    const QuenmoorTest::ToolResult duration = runTool({"soxi", "-D", copy.string()});
    ASSERT_EQ(duration.exitCode, 0) << duration.output;
    EXPECT_NEAR(soxiDuration(duration.output), 3.0, 0.02) << duration.output;
    EXPECT_NEAR(aubioMedianPitch(copy.string()), 440.0, 1.0);
}

TEST(DiskInConcurrency, ALosslessM4AFileLoopsExactly) {
    // The FFmpeg-decoded formats cannot seek: a looping reader opens them afresh at their end.
    TemporaryFolder folder;
    const auto wav = folder / "loop.wav";
    const auto m4a = folder / "loop.m4a";
    ASSERT_EQ(runTool({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", wav.string(), "synth", "1000s",
                       "sine", "300", "gain", "-6"})
                  .exitCode,
              0);
    const auto convert =
        runTool({"ffmpeg", "-nostdin", "-v", "error", "-i", wav.string(), "-c:a", "alac", m4a.string()});
    ASSERT_EQ(convert.exitCode, 0) << convert.output;
    int64_t channels = 0;
    const std::vector<float> original = readFile(wav, channels);
    ASSERT_EQ(original.size(), 1000u);
    GeneratorHarness harness;
    auto disk = reader(m4a, 1, 1.0, true, 4096);
    const auto played = stream(harness, disk, 10000, 512, {disk.get()}, {});
    EXPECT_FALSE(disk->readError());
    for (size_t i = 0; i < played[0].size(); ++i)
        ASSERT_EQ(played[0][i], original[i % 1000]) << i;
}

TEST(DiskInConcurrency, AReadErrorWhileStreamingIsFlaggedAndEndsPlayback) {
    // A FLAC file with garbage in its middle: the decoder loses sync there, which the file layer reports.
    TemporaryFolder folder;
    const auto intact = folder / "intact.flac";
    const auto damaged = folder / "damaged.flac";
    ASSERT_EQ(runTool({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", intact.string(), "synth", "3",
                       "sine", "440", "gain", "-3"})
                  .exitCode,
              0);
    std::vector<unsigned char> bytes = QuenmoorTest::readFileBytes(intact);
    for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 4000; ++i)
        bytes[i] = static_cast<unsigned char>(i * 37);
    QuenmoorTest::writeFileBytes(damaged, bytes);

    for (const auto& [path, broken] : {std::pair{intact, false}, std::pair{damaged, true}}) {
        SCOPED_TRACE(path.filename().string());
        GeneratorHarness harness;
        auto disk = reader(path, 1, 1.0, false, 4096, DoneAction::freeNode);
        const auto played =
            stream(harness, disk, 200000, 512, {disk.get()}, {}, [&] { return disk->_isDone; });
        EXPECT_TRUE(disk->needsFree());
        EXPECT_EQ(disk->readError(), broken);
        // The intact file plays whole; the damaged one ends early, after what could be decoded.
        const size_t heard = played[0].size();
        if (broken)
            EXPECT_LT(heard, 144000u);
        else
            EXPECT_GE(heard, 144000u);
    }
}

TEST(DiskInConcurrency, AFileCutShortPlaysWhatItHoldsAndIsReportedBeforeOrWhileItStreams) {
    // Three seconds of a sine by sox as FLAC, WAV, AIFF and Sun AU. Copies lose their last third before
    // they are opened, and one WAV file while it streams: each plays every frame it holds (as many as ffmpeg
    // decodes of it), then silence, and the owner hears it is short. A WAV, AIFF or AU file cut before
    // it was opened used to pass for a whole one.
    TemporaryFolder folder;
    for (const std::string kind : {"flac", "wav", "aiff", "au", "wav while streaming"}) {
        SCOPED_TRACE(kind);
        const bool whileStreaming = kind == "wav while streaming";
        const std::string extension = whileStreaming ? "wav" : kind;
        const auto whole = folder / ("whole." + extension), cut = folder / ("cut." + extension);
        ASSERT_EQ(runTool({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", whole.string(), "synth", "3",
                           "sine", "440", "gain", "-3"})
                      .exitCode,
                  0);
        int64_t channels = 0;
        const std::vector<float> intact = readFile(whole, channels);
        ASSERT_EQ(intact.size(), 144000u);
        std::filesystem::copy_file(whole, cut, std::filesystem::copy_options::overwrite_existing);
        if (!whileStreaming) std::filesystem::resize_file(cut, std::filesystem::file_size(whole) * 2 / 3);

        GeneratorHarness harness;
        auto disk = reader(cut, 1, 1.0, false, 4096, DoneAction::freeNode);
        // Cut while it streams: the reader opened it whole and has its first halves.
        if (whileStreaming) std::filesystem::resize_file(cut, 44 + 2 * 48000);
        const auto raw = folder / "cut.raw";
        ASSERT_EQ(runTool({"ffmpeg", "-v", "error", "-y", "-i", cut.string(), "-f", "f32le", raw.string()})
                      .exitCode,
                  0);
        const auto held = size_t(std::filesystem::file_size(raw) / 4);
        ASSERT_LT(held, 144000u * 3 / 4);
        const auto played =
            stream(harness, disk, 200000, 512, {disk.get()}, {}, [&] { return disk->_isDone; });
        EXPECT_TRUE(disk->readError());
        EXPECT_TRUE(disk->needsFree());
        ASSERT_GE(played[0].size(), held);
        EXPECT_LT(played[0].size(), 144000u);
        for (size_t i = 0; i < played[0].size(); ++i)
            ASSERT_EQ(played[0][i], i < held ? intact[i] : 0.0f) << i;
    }
}

TEST(DiskInConcurrency, AFileDamagedWithinPlaysEveryFrameThatDecodesAndIsReported) {
    // A FLAC file with 8 KiB of zeros in its middle: libFLAC loses sync there, and the stream used to end
    // at the damage. It plays every frame ffmpeg decodes of the file, those after the damage too, then ends,
    // and the owner hears the file is damaged.
    TemporaryFolder folder;
    const auto whole = folder / "whole.flac", damaged = folder / "damaged.flac";
    ASSERT_EQ(runTool({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", whole.string(), "synth", "3",
                       "sine", "440", "gain", "-3"})
                  .exitCode,
              0);
    std::vector<unsigned char> bytes = QuenmoorTest::readFileBytes(whole);
    std::fill_n(bytes.begin() + ptrdiff_t(bytes.size() / 2), 8192, 0);
    QuenmoorTest::writeFileBytes(damaged, bytes);
    const std::vector<float> decoded = QuenmoorTest::ffmpegDecode(damaged);
    ASSERT_GT(decoded.size(), 144000u * 3 / 4);
    ASSERT_LT(decoded.size(), 144000u);

    GeneratorHarness harness;
    auto disk = reader(damaged, 1, 1.0, false, 4096, DoneAction::freeNode);
    const auto played = stream(harness, disk, 200000, 512, {disk.get()}, {}, [&] { return disk->_isDone; });
    EXPECT_TRUE(disk->readError());
    EXPECT_TRUE(disk->needsFree());
    ASSERT_GE(played[0].size(), decoded.size());
    for (size_t i = 0; i < played[0].size(); ++i)
        ASSERT_EQ(played[0][i], i < decoded.size() ? decoded[i] : 0.0f) << i;
}

TEST(DiskIn, AFileThatFailsToOpenPrintsNothingOfTheDecoders) {
    // The failure is the caller's error to report; FFmpeg's own messages ("moov atom not found") used to
    // reach stderr as well.
    TemporaryFolder folder;
    const auto wav = folder / "tone.wav";
    const auto m4a = folder / "cut.m4a";
    ASSERT_EQ(runTool({"sox", "-n", "-r", "48000", "-c", "1", wav.string(), "synth", "0.5", "sine", "440"})
                  .exitCode,
              0);
    ASSERT_EQ(runTool({"ffmpeg", "-nostdin", "-v", "error", "-i", wav.string(), "-c:a", "alac", m4a.string()})
                  .exitCode,
              0);
    std::filesystem::resize_file(m4a, 200);
    testing::internal::CaptureStderr();
    EXPECT_THROW(reader(m4a, 1, 1.0, false, 1024), DiskInError);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(DiskIn, WhatIsNotARegularFileIsRefusedWithoutWaitingOnIt) {
    // Opening a named pipe waited for a writer for ever, on the thread that built the reader.
    TemporaryFolder folder;
    const auto pipe = folder / "pipe.wav";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    for (const auto& path : {pipe, folder.path()}) {
        try {
            reader(path, 1, 1.0, false, 1024);
            ADD_FAILURE() << path << " was opened";
        } catch (const DiskInError& error) {
            EXPECT_EQ(error.kind(), DiskInError::Kind::cannotOpenFile) << path;
        }
    }
}

namespace {

/// One voice that streams a file to bus 0 and frees itself at the file's end.
class DiskVoice final : public SynthesizerBase {
public:
    explicit DiskVoice(std::filesystem::path path)
        : path_(std::move(path)) {}
    void build() override {
        output(ValidBus(int64_t(0)),
               make<DiskIn::Audio>(path_, 1, 48000.0, 1.0, false, DoneAction::freeNode, 8192, 1.0, 0.0));
    }

private:
    std::filesystem::path path_;
};

} // namespace

TEST(DiskInConcurrency, AReaderWithFreeNodeFreesItsSynthesizerAfterTheEnd) {
    TemporaryFolder folder;
    std::vector<float> tone(4800, 0.25f);
    writeFloatWav(folder / "tone.wav", 1, tone);
    auto engine = SynthesisEngine::make(512, std::nullopt, 48000.0, 1, 0, 16, 16, 1024, 256,
                                        std::make_shared<OfflineDriver>());
    engine->start();
    engine->add(std::make_shared<DiskVoice>(folder / "tone.wav"));
    engine->_beginAutoFreeInPlace();
    // The file fills half 0 when the voice is built; playback ends at the end of that half, 8192 samples in.
    int64_t rendered = 0;
    float firstSample = 0;
    for (int block = 0; block < 16; ++block) {
        {
            AudioThreadScope audio;
            engine->processBlock();
        }
        if (block == 0) firstSample = engine->audioBuses()[0][0];
        rendered += 512;
        engine->drainFreeQueue();
        engine->_applyAutoFreeInPlace();
        EXPECT_EQ(engine->synthesizerCount(), 1) << "freed after " << rendered << " samples";
    }
    EXPECT_EQ(firstSample, 0.25f);
    // The end comes with the next block; the removal it asks for takes effect within the one after.
    for (int block = 0; block < 3 && engine->synthesizerCount() > 0; ++block) {
        {
            AudioThreadScope audio;
            engine->processBlock();
        }
        engine->drainFreeQueue();
        engine->_applyAutoFreeInPlace();
    }
    EXPECT_EQ(engine->synthesizerCount(), 0);
    engine->_endAutoFreeInPlace();
    engine->stop();
}

TEST(DiskStreamConcurrency, AThousandBlocksAllocateNothingOnTheAudioThread) {
    TemporaryFolder folder;
    std::vector<float> tone;
    for (int k = 0; k < 3000; ++k)
        tone.push_back(std::sin(0.01f * static_cast<float>(k)));
    writeFloatWav(folder / "tone.wav", 1, tone);
    writeFloatWav(folder / "tone44k.wav", 1, tone, 44100.0);
    GeneratorHarness harness;
    auto looping = reader(folder / "tone.wav", 2, sequence({1.0, 0.5, 3.0, notANumber, 1.25}), true, 1024);
    auto converted = make<DiskIn::Audio>(folder / "tone44k.wav", 1, 48000.0, 1.0, true, DoneAction::nothing,
                                         1024, 0.5, 0.0);
    auto once = reader(folder / "tone.wav", 1, 1.0, false, 512, DoneAction::freeNode);
    auto writer = make<DiskOut::Audio>(looping, 2, folder / "out.wav", 48000.0, AudioFileFormat::wavInt16,
                                       4096, 0.5, 0.0);
    auto rf64 = make<DiskOut::Audio>(converted, 1, folder / "out.rf64", 48000.0, AudioFileFormat::rf64Int24,
                                     2048, 1.0, 0.0);
    std::vector<std::shared_ptr<GeneratorBase>> generators = {writer, rf64, once};

    QuenmoorTest::AllocationCounts counts;
    for (int block = 0; block < 1000; ++block) {
        // Half of the blocks wait for the threads, so halves swap and rings drain; the others race them.
        if (block % 2 == 0) {
            for (const DiskIn::Audio* disk : {looping.get(), converted.get(), once.get()})
                ASSERT_TRUE(waitUntil([&] { return readerCaughtUp(*disk); }));
            for (const DiskOut::Audio* sink : {writer.get(), rf64.get()})
                ASSERT_TRUE(waitUntil([&] { return writerHasRoom(*sink, 512); }));
        }
        QuenmoorTest::AllocationTrapScope trap;
        {
            AudioThreadScope audioThread;
            const SynthGraph graph = harness.beginSegment(512);
            for (const auto& generator : generators)
                generator->calculatedSamples(graph, 512);
        }
        counts.allocations += trap.counts().allocations;
        counts.frees += trap.counts().frees;
    }
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.frees, 0);
    EXPECT_TRUE(once->needsFree());
    writer->close();
    rf64->close();
    EXPECT_FALSE(writer->writeError());
    EXPECT_FALSE(rf64->writeError());
    EXPECT_GT(writer->framesRead(), 250000);
}
