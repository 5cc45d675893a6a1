/*
 * Renders audio offline through a SynthesisEngine driven by an NRTDriver, then checks the files
 * written with outside readers such as libsndfile, soxi, aubiopitch and ffprobe. A typical test
 * fills a RenderShape, lets makeRenderEngine build the driver and engine, adds or schedules
 * synthesizers, and calls start() and then stop() before reading the file. The rendering happens
 * inside start(), so refusals surface there as NRTDriverError, and settings on the driver must be
 * made before it. Fixtures come from command-line tools. Two tests share the releasedVoices
 * counter, which each resets before scheduling its voices.
 */
#include "QuenmoorSynth/audiofiles/ExtendedAudioFile.hpp"
#include "QuenmoorSynth/buffers/QuenmoorBufferFiles.hpp"
#include "QuenmoorSynth/drivers/NRTDriver.hpp"
#include "QuenmoorSynth/drivers/NRTInputFile.hpp"
#include "QuenmoorSynth/drivers/NRTOutputFile.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"

#include "tests/support/AllocationTrap.hpp"
#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <numbers>
#include <sndfile.h>
#include <sstream>

using namespace QuenmoorSynth;
using QuenmoorTest::runTool;
using QuenmoorTest::TemporaryFolder;

namespace {

/// A sine of fixed frequency and amplitude, phase kept in double precision.
class TestSine final : public GeneratorBase {
public:
    TestSine(double frequency, double amplitude)
        : GeneratorBase(GeneratorConformance::audioGenerator, 1)
        , frequency_(frequency)
        , amplitude_(amplitude) {}

protected:
    // The phase carries over from one call to the next, so consecutive blocks join without a jump.
    // The step follows the engine's rate: 440 Hz at 48000 Hz advances the phase by about 0.0576
    // radians a sample.
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override {
        _checkCount(count);
        const double step = 2.0 * std::numbers::pi * frequency_ / graph.engine->sampleRate();
        for (int64_t i = 0; i < count; ++i) {
            _result.channel(0)[i] = amplitude_ * std::sin(phase_);
            // Wrapping keeps the phase within one turn, so its precision does not fall as a render
            // gets longer.
            phase_ = std::fmod(phase_ + step, 2.0 * std::numbers::pi);
        }
        return _result.view();
    }

private:
    double frequency_;
    double amplitude_;
    double phase_ = 0.0;
};

std::shared_ptr<ClosureSynthesizer> sine(double frequency, double amplitude, int64_t bus = 0) {
    // The lambda captures by value because it runs after this function has returned. The generator
    // is made when the lambda runs, not here.
    return std::make_shared<ClosureSynthesizer>(
        ValidBus(bus), [=] { return ValidGeneratorInput(make<TestSine>(frequency, amplitude)); });
}

/// Copies the engine's first hardware input bus to output bus 0.
class InputThrough final : public SynthesizerBase {
public:
    // Bus 1 is the first input only while the engine has a single output; with two outputs it is
    // the second output channel. The tests that use this class therefore leave
    // RenderShape::outputs at 1.
    void build() override { output(ValidBus(int64_t(0)), input(ValidBus(int64_t(1)))); }
};

// What a test renders, with defaults so that it names only the fields it cares about. The defaults
// give one second of mono float WAV: 48000 / 512 is 93.75, which the driver rounds up to 94 whole
// blocks, or 48128 frames.
struct RenderShape {
    double duration = 1.0;
    AudioFileFormat format = AudioFileFormat::wavFloat32;
    int64_t blockSize = 512;
    double sampleRate = 48000.0;
    int64_t outputs = 1;
    int64_t inputs = 0;
    std::optional<std::filesystem::path> input;
    double inputStartOffset = 0.0;
    int64_t eventQueueCapacity = 1024;
    int64_t maxEventsPerBlock = 256;
};

// Builds the driver and the engine around it without rendering. Durations, shapes and inputs that
// cannot be used pass through here unharmed and are refused by start(), so the tests call this
// outside their try blocks. Pass driverOut to reach settings that RenderShape does not carry, such
// as writesExactDuration.
std::shared_ptr<SynthesisEngine> makeRenderEngine(const std::filesystem::path& output,
                                                  const RenderShape& shape,
                                                  std::shared_ptr<NRTDriver>* driverOut = nullptr) {
    auto driver = std::make_shared<NRTDriver>(output, shape.duration, shape.format, shape.input,
                                              shape.inputStartOffset);
    if (driverOut) *driverOut = driver;
    return SynthesisEngine::make(shape.blockSize, std::nullopt, shape.sampleRate, shape.outputs, shape.inputs,
                                 16, 16, shape.eventQueueCapacity, shape.maxEventsPerBlock, driver);
}

struct FileContents {
    // Stays at -1 when the file could not be opened, which tells that case apart from a valid file
    // of 0 frames.
    int64_t frames = -1;
    int64_t channels = 0;
    int64_t sampleRate = 0;
    std::vector<float> samples;
};

/// Reads a file back through libsndfile, the outside reader.
FileContents readBack(const std::filesystem::path& path) {
    // libsndfile expects the format field to be zero when it opens a file for reading, hence the
    // value initialisation.
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return {};
    FileContents contents;
    contents.frames = info.frames;
    contents.channels = info.channels;
    contents.sampleRate = info.samplerate;
    // Samples are interleaved, so the vector holds frames times channels values, and frame f of
    // channel c is at f * channels + c. In a mono file the index is the frame number itself.
    contents.samples.resize(static_cast<size_t>(info.frames * info.channels));
    // This call counts in frames, not in single samples. Integer formats are scaled to the range
    // -1 to 1, so one expected peak serves 16-bit, 24-bit and float files.
    sf_readf_float(file, contents.samples.data(), info.frames);
    sf_close(file);
    return contents;
}

// The largest magnitude over all channels together; an empty vector gives 0.
float peak(const std::vector<float>& samples) {
    float result = 0;
    for (float sample : samples)
        result = std::max(result, std::fabs(sample));
    return result;
}

/// The median pitch aubiopitch hears, in Hz; 0 when it hears none.
double medianPitch(const std::filesystem::path& path) {
    const auto result = runTool({"aubiopitch", "-i", path.string()});
    std::vector<double> pitches;
    std::istringstream lines(result.output);
    double time = 0;
    double pitch = 0;
    while (lines >> time >> pitch)
        if (pitch > 0) pitches.push_back(pitch);
    if (pitches.empty()) return 0;
    std::sort(pitches.begin(), pitches.end());
    return pitches[pitches.size() / 2];
}

int64_t soxiFrames(const std::filesystem::path& path) {
    const auto result = runTool({"soxi", "-s", path.string()});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // sox warns about float WAV headers without the extensible part on a line of its own; the count is the
    // last line.
    const std::string text = result.output.substr(0, result.output.find_last_not_of("\n") + 1);
    // With a single line of output, find_last_of returns npos, and npos + 1 wraps to 0, so the
    // whole text is parsed. Empty output leaves an empty string, which makes stoll throw and ends
    // in the failure below.
    try {
        return std::stoll(text.substr(text.find_last_of('\n') + 1));
    } catch (const std::exception&) {
        ADD_FAILURE() << "soxi said: " << result.output;
        // No file has -1 frames, so the caller's comparison fails as well.
        return -1;
    }
}

} // namespace

TEST(NRTDriverTests, ASecondOf440HzAt48kHzInBlocksOf512Is48128FramesAtPeakHalf) {
    TemporaryFolder folder;
    const auto path = folder / "sine.wav";
    auto engine = makeRenderEngine(path, {});
    engine->add(sine(440.0, 0.5));
    QuenmoorTest::AllocationTrapScope trap;
    engine->start();
    EXPECT_EQ(trap.counts().allocations, 0); // processBlock, the only marked part, allocates nothing
    engine->stop();

    EXPECT_EQ(soxiFrames(path), 48128); // 94 blocks
    const FileContents contents = readBack(path);
    EXPECT_EQ(contents.sampleRate, 48000);
    EXPECT_EQ(contents.channels, 1);
    // 440 / 48000 reduces to 11 / 1200, so within 1200 frames the phase visits each multiple of a
    // 1200th of a turn, the crest at a quarter turn included. The sampled peak is therefore the
    // amplitude itself, up to rounding.
    EXPECT_NEAR(peak(contents.samples), 0.5f, 1e-4);
    EXPECT_NEAR(medianPitch(path), 440.0, 2.0);
}

// Asked for exact durations, the file ends at the duration's own frame, in every container, and the
// frames it keeps are those of the whole-block render.
TEST(NRTDriverTests, AnExactDurationRenderEndsAtItsOwnFrame) {
    struct Case {
        double duration;
        AudioFileFormat format;
        int64_t frames;
    };
    // 12000 frames are 23.4 blocks, so the last block must be cut inside. Half a frame still gives
    // one frame. 1024 frames are exactly two blocks, where nothing is left to cut.
    const std::vector<Case> cases = {{1.0, AudioFileFormat::wavFloat32, 48000},
                                     {1.0, AudioFileFormat::cafFloat32, 48000},
                                     {0.25, AudioFileFormat::wavInt16, 12000},
                                     {0.5 / 48000.0, AudioFileFormat::wavFloat32, 1},
                                     {1024.0 / 48000.0, AudioFileFormat::aiffFloat32, 1024}};
    TemporaryFolder folder;
    for (const Case& c : cases) {
        RenderShape shape;
        shape.duration = c.duration;
        shape.format = c.format;
        const auto path = folder / (std::to_string(c.frames) + "." +
                                    (c.format == AudioFileFormat::cafFloat32    ? "caf"
                                     : c.format == AudioFileFormat::aiffFloat32 ? "aiff"
                                                                                : "wav"));
        std::shared_ptr<NRTDriver> driver;
        auto engine = makeRenderEngine(path, shape, &driver);
        // start() does the rendering, so the flag has to be set between building the engine and
        // starting it.
        driver->writesExactDuration = true;
        engine->add(sine(440.0, 0.5));
        engine->start();
        engine->stop();
        EXPECT_EQ(soxiFrames(path), c.frames) << c.duration;
        EXPECT_EQ(readBack(path).frames, c.frames) << c.duration;
    }
    const auto whole = folder / "whole.wav";
    const auto exact = folder / "exact.wav";
    // Two renders that differ in the flag alone, so that their samples can be compared one by one.
    for (const bool exactDuration : {false, true}) {
        std::shared_ptr<NRTDriver> driver;
        auto engine = makeRenderEngine(exactDuration ? exact : whole, {}, &driver);
        driver->writesExactDuration = exactDuration;
        engine->add(sine(440.0, 0.5));
        engine->start();
        engine->stop();
    }
    const FileContents wholeContents = readBack(whole);
    const FileContents exactContents = readBack(exact);
    // These are assertions because the comparison below takes its length from the first range and
    // reads as many samples from the second: the whole-block file must be at least as long as the
    // exact one.
    ASSERT_EQ(exactContents.frames, 48000);
    ASSERT_EQ(wholeContents.frames, 48128);
    EXPECT_TRUE(std::equal(exactContents.samples.begin(), exactContents.samples.end(),
                           wholeContents.samples.begin()));
}

TEST(NRTDriverTests, EveryFormatRendersTheSine) {
    TemporaryFolder folder;
    for (AudioFileFormat format : allAudioFileFormats) {
        SCOPED_TRACE(audioFileFormatName(format));
        // The format's name is part of the file name because several formats share an extension;
        // otherwise one render would overwrite another. The extension stays right for tools that
        // go by it.
        const auto path = folder / (std::string(audioFileFormatName(format)) + "." + fileExtension(format));
        RenderShape shape;
        shape.format = format;
        shape.outputs = 2;
        auto engine = makeRenderEngine(path, shape);
        engine->add(sine(440.0, 0.5, 0));
        // The same sine on both buses fills both channels, so the pitch and peak checks hold
        // whether a tool looks at one channel or mixes them.
        engine->add(sine(440.0, 0.5, 1));
        engine->start();
        engine->stop();
        if (isCompressed(format)) {
            // Encoders add priming frames; ffprobe must read the file as 2 channels of about one second.
            const auto probe = QuenmoorTest::keyValueLines(
                runTool({"ffprobe", "-v", "error", "-show_entries", "stream=channels,sample_rate,duration",
                         "-of", "default=noprint_wrappers=1", path.string()})
                    .output);
            EXPECT_EQ(probe.at("channels"), "2");
            EXPECT_EQ(probe.at("sample_rate"), "48000");
            // 48128 / 48000 is about 1.0027 s. The tolerance of 0.05 s is 2400 frames, room for a
            // few codec frames of padding.
            EXPECT_NEAR(std::stod(probe.at("duration")), 48128.0 / 48000.0, 0.05);
        } else {
            EXPECT_EQ(soxiFrames(path), 48128);
            const FileContents contents = readBack(path);
            EXPECT_EQ(contents.channels, 2);
            // The tolerance covers rounding to integer samples; a 16-bit step is about 0.00003.
            EXPECT_NEAR(peak(contents.samples), 0.5f, 2e-4);
        }
        // aubio does not read CAF; sox converts it for the pitch check.
        auto pitchSource = path;
        if (format == AudioFileFormat::cafFloat32) {
            pitchSource = folder / "caf-as.wav";
            ASSERT_EQ(runTool({"sox", path.string(), pitchSource.string()}).exitCode, 0);
        }
        EXPECT_NEAR(medianPitch(pitchSource), 440.0, 2.0);
    }
}

TEST(NRTDriverTests, AZeroDurationWritesAValidFileWithoutFrames) {
    TemporaryFolder folder;
    const auto path = folder / "empty.wav";
    RenderShape shape;
    // Zero is the lowest duration accepted. It gives no block at all, yet the file must still be
    // created and closed with a header that readers take.
    shape.duration = 0.0;
    auto engine = makeRenderEngine(path, shape);
    engine->start();
    engine->stop();
    EXPECT_EQ(soxiFrames(path), 0);
}

TEST(NRTDriverTests, DurationsThatCannotBeRenderedAreRefusedBeforeAFileExists) {
    TemporaryFolder folder;
    // NaN compares false with everything, so a plain test for below zero would let it pass. 1e300
    // is finite, but its frame count is far beyond what int64_t holds, so converting it unchecked
    // would be undefined.
    const double cases[] = {-1.0,
                            -0.0001,
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN(),
                            1e300};
    for (double duration : cases) {
        SCOPED_TRACE(duration);
        const auto path = folder / "refused.wav";
        RenderShape shape;
        shape.duration = duration;
        auto engine = makeRenderEngine(path, shape);
        try {
            engine->start();
            // Reached only when start() did not throw. The failure is not fatal, so the remaining
            // cases still run.
            ADD_FAILURE() << "rendered";
        } catch (const NRTDriverError& error) {
            EXPECT_EQ(error.kind(), NRTDriverError::Kind::invalidDuration);
        }
        // A refused start must leave the engine stopped and the disk untouched; the same path is
        // used for every case, so a leftover file would show up here.
        EXPECT_FALSE(engine->isRunning());
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

TEST(NRTDriverTests, AShapeNoFileCanHoldIsRefusedBeforeTheFileIsCreated) {
    TemporaryFolder folder;
    struct Case {
        int64_t outputs;
        double sampleRate;
        AudioFileFormat format;
    };
    // The arithmetic behind the limits: 16384 channels of 4 bytes make a frame of 65536 bytes, one
    // more than 16 bits count. 8192 channels make a frame of 32768 bytes, which fits, but at
    // 192000 Hz that is 6291456000 bytes a second, above 4294967295.
    const Case cases[] = {
        {0, 48000.0, AudioFileFormat::wavFloat32},      // no channel at all
        {0, 48000.0, AudioFileFormat::rf64Float32},     //
        {65536, 48000.0, AudioFileFormat::rf64Int24},   // more channels than a header counts
        {65536, 48000.0, AudioFileFormat::wavInt16},    //
        {16384, 48000.0, AudioFileFormat::rf64Float32}, // a frame of 65536 bytes
        {1, 5e9, AudioFileFormat::rf64Float32},         // a rate beyond 32 bits
        {1, 5e9, AudioFileFormat::wavFloat32},          //
        {1, 0.25, AudioFileFormat::wavInt24},           // a rate that rounds to 0
        {8192, 192000.0, AudioFileFormat::rf64Float32}, // a byte rate beyond 32 bits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.outputs) + " outputs at " + std::to_string(c.sampleRate) + " Hz, " +
                     audioFileFormatName(c.format));
        const auto path = folder / "refused.out";
        RenderShape shape;
        // Without frames the size limit of a container cannot be the reason for the refusal, which
        // leaves the shape. The block of one sample keeps the buffers small even with 65536
        // outputs.
        shape.duration = 0.0;
        shape.blockSize = 1;
        shape.outputs = c.outputs;
        shape.sampleRate = c.sampleRate;
        shape.format = c.format;
        auto engine = makeRenderEngine(path, shape);
        try {
            engine->start();
            ADD_FAILURE() << "rendered";
        } catch (const NRTDriverError& error) {
            EXPECT_EQ(error.kind(), NRTDriverError::Kind::cannotSetFormat);
            // Negated errno values are used as the status, so callers can tell this refusal from
            // one raised by the file system.
            EXPECT_EQ(error.status(), -EINVAL);
        }
        EXPECT_FALSE(engine->isRunning());
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    // The fastest rate whose byte rate still fits is written.
    RenderShape fastest;
    fastest.duration = 0.0;
    // One hertz more would make 4294967296 bytes a second, which is 2 to the power of 32 and no
    // longer fits.
    fastest.sampleRate = 1073741823.0; // 4 bytes a frame: 4294967292 bytes a second
    fastest.format = AudioFileFormat::rf64Float32;
    // The engine is a temporary that is destroyed at the end of this statement, with no stop()
    // call. The file must exist all the same.
    EXPECT_NO_THROW(makeRenderEngine(folder / "fastest.rf64", fastest)->start());
    EXPECT_TRUE(std::filesystem::exists(folder / "fastest.rf64"));
}

TEST(NRTDriverTests, InputOffsetsThatAreNegativeOrNotANumberStartAtZeroAndInfiniteOnesAreRefused) {
    // The constructor itself turns such offsets into 0, so the accessor shows the result without
    // an engine or a file.
    EXPECT_EQ(NRTDriver("x.wav", 1.0, AudioFileFormat::wavFloat32, std::nullopt, -3.0).inputStartOffset(),
              0.0);
    EXPECT_EQ(NRTDriver("x.wav", 1.0, AudioFileFormat::wavFloat32, std::nullopt,
                        std::numeric_limits<double>::quiet_NaN())
                  .inputStartOffset(),
              0.0);

    TemporaryFolder folder;
    const auto input = folder / "in.wav";
    ASSERT_EQ(runTool({"sox", "-n", "-r", "48000", "-c", "1", input.string(), "synth", "0.1", "sine", "440"})
                  .exitCode,
              0);
    // Unlike negative offsets and NaN, these survive the constructor and are refused by start().
    // The input file is readable, so the offset is what the refusal is about. 1e300 is finite but
    // lies beyond any int64_t frame number.
    for (double offset : {std::numeric_limits<double>::infinity(), 1e300}) {
        const auto path = folder / "refused.wav";
        RenderShape shape;
        shape.inputs = 1;
        shape.input = input;
        shape.inputStartOffset = offset;
        auto engine = makeRenderEngine(path, shape);
        EXPECT_THROW(engine->start(), NRTDriverError);
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

TEST(NRTDriverTests, WavRendersBeyondFourGigabytesAreRefusedBeforeTheFileIsCreated) {
    TemporaryFolder folder;
    const auto path = folder / "long.wav";
    RenderShape shape;
    shape.outputs = 2;
    // That is 11220 s, or 538560000 frames, exactly 1051875 blocks. At 8 bytes a frame they take
    // 4308480000 bytes, about 13.5 million above the cap.
    shape.duration = 3.0 * 3600 + 7 * 60; // 2 x 4 bytes x 48000 Hz: past 4,294,966,271 bytes
    auto engine = makeRenderEngine(path, shape);
    try {
        engine->start();
        ADD_FAILURE() << "rendered";
    } catch (const NRTDriverError& error) {
        EXPECT_EQ(error.kind(), NRTDriverError::Kind::fileTooLargeForContainer);
        EXPECT_EQ(error.cap(), 4294966271);
        EXPECT_GT(error.projectedBytes(), error.cap());
    }
    EXPECT_FALSE(std::filesystem::exists(path));

    // The same length fits the containers without the limit; products that overflow count as too large.
    const int64_t frames = static_cast<int64_t>(std::ceil(shape.duration * 48000 / 512)) * 512;
    EXPECT_NO_THROW(NRTOutputFile::checkContainerSize(AudioFileFormat::rf64Float32, frames, 2));
    EXPECT_NO_THROW(NRTOutputFile::checkContainerSize(AudioFileFormat::cafFloat32, frames, 2));
    // Stereo 16-bit frames take 4 bytes. 1073741567 frames make 4294966268 bytes, within the cap
    // of 4294966271; one frame more makes 4294966272, one byte above it. The pair pins the limit
    // to the frame.
    EXPECT_NO_THROW(NRTOutputFile::checkContainerSize(AudioFileFormat::wavInt16, 1073741567, 2));
    EXPECT_THROW(NRTOutputFile::checkContainerSize(AudioFileFormat::wavInt16, 1073741568, 2), NRTDriverError);
    EXPECT_THROW(NRTOutputFile::checkContainerSize(AudioFileFormat::aiffFloat32,
                                                   std::numeric_limits<int64_t>::max(), 2),
                 NRTDriverError);
}

TEST(NRTDriverTests, AnInputFileAt44100HzIsHeardAtItsPitchInA48kHzRender) {
    TemporaryFolder folder;
    // Two seconds outlast the one-second render, so no silence from the end of the input reaches
    // the output.
    const auto input = folder / "in44.wav";
    ASSERT_EQ(runTool({"sox", "-n", "-r", "44100", "-c", "1", input.string(), "synth", "2", "sine", "440",
                       "vol", "0.5"})
                  .exitCode,
              0);
    const auto path = folder / "through.wav";
    RenderShape shape;
    shape.inputs = 1;
    shape.input = input;
    auto engine = makeRenderEngine(path, shape);
    engine->add(std::make_shared<InputThrough>());
    engine->start();
    engine->stop();
    EXPECT_EQ(soxiFrames(path), 48128);
    // Without rate conversion the tone would come out at 440 * 48000 / 44100, about 479 Hz, far
    // outside the tolerance.
    EXPECT_NEAR(medianPitch(path), 440.0, 2.0);
    const FileContents contents = readBack(path);
    // Looser than in the tests without rate conversion, since a resampler's filter may change the
    // peak slightly.
    EXPECT_NEAR(peak(contents.samples), 0.5f, 0.02f);
}

TEST(NRTDriverTests, AShortInputFeedsSilenceAfterItsEndAndExtraChannelsAreNotRead) {
    TemporaryFolder folder;
    const auto input = folder / "short.wav";
    // 0.25 s of a stereo file: the left channel 0.25, the right 0.75.
    ASSERT_EQ(runTool({"sox",  "-n",   "-r", "48000", "-c", "2",     "-e",  "float", input.string(), "synth",
                       "0.25", "sine", "0",  "sine",  "0",  "remix", "1v0", "2v0",   "dcshift",      "0.25"})
                  .exitCode,
              0);
    std::shared_ptr<NRTDriver> driver;
    RenderShape shape;
    shape.inputs = 1;
    shape.input = input;
    // Twice the length of the input, so the second half must be silence. 24000 frames are 46.875
    // blocks, rounded up to 47.
    shape.duration = 0.5;
    const auto path = folder / "out.wav";
    auto engine = makeRenderEngine(path, shape, &driver);
    engine->add(std::make_shared<InputThrough>());
    engine->start();
    engine->stop();
    const FileContents contents = readBack(path);
    ASSERT_EQ(contents.frames, 24064); // 47 blocks
    EXPECT_NEAR(contents.samples[100], 0.25f, 1e-6);
    // 0.25 s at 48000 Hz is 12000 frames, so 11999 is the last frame of the input and 12000 the
    // first of silence. The change falls inside a block, since 23 blocks end at frame 11776; the
    // rest of that block has to be cleared rather than keep old samples.
    EXPECT_NEAR(contents.samples[11999], 0.25f, 1e-6);
    // Compared exactly: after the end the input must be true zero, not a decaying tail.
    EXPECT_EQ(contents.samples[12000], 0.0f);
    EXPECT_EQ(contents.samples[24063], 0.0f);
}

TEST(NRTDriverTests, TheInputStartOffsetSkipsIntoTheFile) {
    TemporaryFolder folder;
    const auto input = folder / "steps.wav";
    // 0.5 s of 0.1 then 0.5 s of 0.6.
    ASSERT_EQ(runTool({"sox",          "-n",    "-r",   "48000", "-c",      "1",       "-e",  "float",
                       input.string(), "synth", "0.5",  "sine",  "0",       "dcshift", "0.1", ":",
                       "synth",        "0.5",   "sine", "0",     "dcshift", "0.6"})
                  .exitCode,
              0);
    RenderShape shape;
    shape.inputs = 1;
    shape.input = input;
    // At 48000 Hz this is frame 24000, the first one of the 0.6 step. Starting a single frame
    // early would put 0.1 into the first output sample, which the last check would catch.
    shape.inputStartOffset = 0.5;
    shape.duration = 0.1;
    const auto path = folder / "out.wav";
    auto engine = makeRenderEngine(path, shape);
    engine->add(std::make_shared<InputThrough>());
    engine->start();
    engine->stop();
    const FileContents contents = readBack(path);
    ASSERT_GT(contents.frames, 0);
    EXPECT_NEAR(contents.samples[0], 0.6f, 1e-6);
}

TEST(NRTDriverTests, AnInputThatTurnsFromMonoToStereoIsReadInTheChannelCountItOpenedWith) {
    // Three mono frames of 440 Hz, then stereo frames of 660 Hz, as a plain MP3 file and in a Matroska file:
    // the stereo frames are mixed down to the one channel the file opened with, and the whole stream is
    // heard.
    TemporaryFolder folder;
    ASSERT_EQ(
        runTool({"/usr/bin/python3", std::string(QUENMOOR_SOURCE_DIR) + "/tools/make_decoder_fixtures.py",
                 folder.path().string()})
            .exitCode,
        0);
    for (const auto& [name, inputs] :
         {std::pair{"channel_switch.mp3", 1}, std::pair{"channel_switch.mka", 2}}) {
        SCOPED_TRACE(name);
        RenderShape shape;
        shape.sampleRate = 44100;
        shape.inputs = inputs;
        shape.input = folder / name;
        // 0.7 s at 44100 Hz is 30870 frames, or 60.3 blocks, rounded up to 61.
        shape.duration = 0.7;
        const auto path = folder / "out.wav";
        auto engine = makeRenderEngine(path, shape);
        engine->add(std::make_shared<InputThrough>());
        engine->start();
        engine->stop();
        const FileContents contents = readBack(path);
        ASSERT_EQ(contents.frames, 31232); // 61 blocks
        // The lower bound rules out silence, the upper one a mix that comes near or passes full
        // scale.
        EXPECT_GT(peak(contents.samples), 0.3f);
        EXPECT_LT(peak(contents.samples), 0.8f);
        // 660 Hz from the stereo frames: about 1320 zero crossings a second.
        int64_t crossings = 0;
        // The window compares 17999 neighbouring pairs, about 0.41 s, well after the short mono
        // opening. A 660 Hz tone gives about 539 crossings there, and the tolerance of 20 a second
        // is about 8 of them. The 440 Hz tone would give 880 a second, and stereo samples taken
        // for mono ones 660, so both mistakes fail.
        for (size_t i = 6001; i < 24000; ++i)
            crossings += (contents.samples[i - 1] < 0) != (contents.samples[i] < 0);
        EXPECT_NEAR(double(crossings) * 44100.0 / 17999.0, 1320.0, 20.0);
    }
}

TEST(NRTDriverTests, AFlacInputThatTurnsFromMonoToStereoFailsTheRenderAsTheLoaderRefusesIt) {
    // The FLAC decoder stops at the first stereo frame of a stream whose STREAMINFO says mono: the input
    // cannot be read whole, so the render fails once it reaches that frame instead of going on in silence.
    TemporaryFolder folder;
    ASSERT_EQ(
        runTool({"/usr/bin/python3", std::string(QUENMOOR_SOURCE_DIR) + "/tools/make_decoder_fixtures.py",
                 folder.path().string()})
            .exitCode,
        0);
    RenderShape shape;
    shape.sampleRate = 16000;
    shape.inputs = 1;
    shape.input = folder / "channel_switch.flac";
    shape.duration = 1;
    auto engine = makeRenderEngine(folder / "out.wav", shape);
    engine->add(std::make_shared<InputThrough>());
    try {
        engine->start();
        // Both calls sit inside the try, so the test accepts the error from either. What it rules
        // out is a render that completes without one.
        engine->stop();
        ADD_FAILURE() << "rendered";
    } catch (const NRTDriverError& error) {
        EXPECT_EQ(error.kind(), NRTDriverError::Kind::inputReadFailed) << error.what();
    }
}

TEST(NRTDriverTests, AChainedOggInputIsRefusedAsTheLoaderRefusesIt) {
    // Two Vorbis streams one after the other: the decoders would end the input after the first, so the
    // render refuses the file before it starts, as a load does.
    TemporaryFolder folder;
    const std::string dir = folder.path().string();
    for (const char* frequency : {"440", "660"})
        ASSERT_EQ(runTool({"sox", "-n", "-r", "16000", "-c", "1", dir + "/" + frequency + ".ogg", "synth",
                           "0.5", "sine", frequency})
                      .exitCode,
                  0);
    {
        // The enclosing scope closes the stream, which flushes it; without that the driver could
        // open a file whose last bytes are still in the buffer.
        std::ofstream chained(folder / "chained.ogg", std::ios::binary);
        for (const char* frequency : {"440", "660"}) {
            std::ifstream in(folder / (std::string(frequency) + ".ogg"), std::ios::binary);
            // Appending complete Ogg files byte for byte yields a chained stream, so no muxer is
            // needed. Binary mode keeps the bytes unchanged.
            chained << in.rdbuf();
        }
    }
    RenderShape shape;
    shape.sampleRate = 16000;
    shape.inputs = 1;
    shape.input = folder / "chained.ogg";
    shape.duration = 1;
    const auto path = folder / "out.wav";
    auto engine = makeRenderEngine(path, shape);
    try {
        engine->start();
        ADD_FAILURE() << "rendered";
    } catch (const NRTDriverError& error) {
        EXPECT_EQ(error.kind(), NRTDriverError::Kind::cannotOpenInputFile) << error.what();
        // The kind is the same as for a missing file, so the message has to show that the chaining
        // was the reason.
        EXPECT_NE(std::string(error.what()).find("chains several streams"), std::string::npos)
            << error.what();
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(NRTDriverTests, AnInputFileThatCannotBeOpenedFailsTheStartAndWritesNothing) {
    TemporaryFolder folder;
    RenderShape shape;
    shape.inputs = 1;
    shape.input = folder / "missing.wav";
    const auto path = folder / "out.wav";
    auto engine = makeRenderEngine(path, shape);
    try {
        engine->start();
        ADD_FAILURE() << "rendered";
    } catch (const NRTDriverError& error) {
        EXPECT_EQ(error.kind(), NRTDriverError::Kind::cannotOpenInputFile);
        // The system's own error text must reach the user, since this kind also covers files that
        // exist but cannot be used.
        EXPECT_NE(std::string(error.what()).find("No such file or directory"), std::string::npos)
            << error.what();
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

namespace {

/// A copy of `source` whose stated sample rate is replaced by `rate`: the 10-byte extended float of an AIFF
/// file's COMM chunk, or the 8-byte float of a CAF file's desc chunk.
std::filesystem::path withStatedRate(const std::filesystem::path& source, const std::filesystem::path& copy,
                                     double rate) {
    std::ifstream in(source, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An AIFF file starts with the FORM tag; anything else passed in is taken to be CAF.
    const bool aiff = bytes.compare(0, 4, "FORM") == 0;
    const size_t chunk = bytes.find(aiff ? "COMM" : "desc");
    EXPECT_NE(chunk, std::string::npos) << source;
    // The ASSERT macros need a function that returns void, so the missing chunk is reported as a
    // failure and the function leaves by hand. The copy is not written in that case.
    if (chunk == std::string::npos) return copy;
    std::vector<unsigned char> field;
    if (aiff) {
        // Sign and 15-bit exponent, then a 64-bit mantissa with its leading one.
        uint16_t exponent = 0;
        // A rate of 0 matches none of the branches below and keeps both fields at 0, which is how
        // the format writes zero. Infinity and NaN share the highest exponent; a further bit below
        // the leading one marks NaN.
        uint64_t mantissa = 0;
        if (std::isnan(rate))
            exponent = 0x7FFF, mantissa = uint64_t(3) << 62;
        else if (std::isinf(rate))
            exponent = 0x7FFF, mantissa = uint64_t(1) << 63;
        else if (rate != 0) {
            int e = 0;
            const double fraction = std::frexp(std::fabs(rate), &e); // in [0.5, 1)
            // frexp puts the value in [0.5, 1), while the format counts from a leading one, hence
            // the - 1. For 8000, frexp gives 0.9765625 and 13, so the exponent is 13 - 1 + 16383 =
            // 16395, or 0x400B.
            exponent = uint16_t(e - 1 + 16383);
            // The product lies between 2^63 and 2^64, so it fits in 64 bits and its top bit is the
            // leading one that this format stores explicitly. For 8000 the top byte is 0xFA and
            // the others are 0.
            mantissa = uint64_t(std::ldexp(fraction, 64));
        }
        // The sign is the top bit, above the 15 bits of the exponent. NaN is not below 0, so it
        // stays positive.
        if (rate < 0) exponent |= 0x8000;
        // Both containers store numbers with the high byte first, so the bytes are written by
        // shifting, which works on any host.
        field = {uint8_t(exponent >> 8), uint8_t(exponent)};
        for (int i = 7; i >= 0; --i)
            field.push_back(uint8_t(mantissa >> (8 * i)));
        // The rate follows the chunk's tag and size, 4 bytes each, then the channel count in 2,
        // the frame count in 4 and the sample size in 2: 16 bytes. The field keeps its length, so
        // no chunk size changes.
        std::memcpy(bytes.data() + chunk + 16, field.data(), field.size());
    } else {
        const auto bits = std::bit_cast<uint64_t>(rate);
        for (int i = 7; i >= 0; --i)
            field.push_back(uint8_t(bits >> (8 * i)));
        // In CAF the chunk size takes 8 bytes, so the rate, the first field of the chunk, starts 4
        // + 8 = 12 bytes after the tag.
        std::memcpy(bytes.data() + chunk + 12, field.data(), field.size());
    }
    // The stream is a temporary that closes at the end of the statement, so the copy is complete
    // when its path is returned.
    std::ofstream(copy, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    return copy;
}

} // namespace

TEST(NRTDriverTests, AnAiffOrCafFileWithoutARateIsRefusedByTheLoaderAsByARender) {
    // sox writes the AIFF file, sndfile-convert the CAF one; their rates are then rewritten as 0, below 0,
    // infinite and NaN. Neither path reads such a file at a rate it made up; a real rate still loads.
    TemporaryFolder folder;
    const std::string dir = folder.path().string();
    // The order matters: the last command converts the WAV file that the one before it writes.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"sox", "-n", "-r", "8000", "-c", "1", "-b", "16", dir + "/tone.aiff",
                                   "synth", "0.1", "sine", "440"},
          std::vector<std::string>{"sox", "-n", "-r", "8000", "-c", "1", "-b", "16", dir + "/tone.wav",
                                   "synth", "0.1", "sine", "440"},
          std::vector<std::string>{"sndfile-convert", dir + "/tone.wav", dir + "/tone.caf"}}) {
        const auto result = runTool(command);
        ASSERT_EQ(result.exitCode, 0) << command[0] << ": " << result.output;
    }
    for (const std::string container : {"aiff", "caf"}) {
        const std::filesystem::path source = folder.path() / ("tone." + container);
        // A control: rewriting the rate the file already has must leave it loadable. That shows
        // the refusals below come from the rate and not from damage done by the rewriting.
        const auto kept = withStatedRate(source, folder.path() / ("kept." + container), 8000);
        EXPECT_EQ(QuenmoorBuffer::load(kept, 0, false)->sampleRate(), 8000.0) << kept;
        for (const double rate : {0.0, -8000.0, std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN()}) {
            const auto odd = withStatedRate(source, folder.path() / ("odd." + container), rate);
            SCOPED_TRACE(container + " at " + std::to_string(rate));
            // Loading one channel and loading all of them are separate entry points, and both must
            // refuse.
            for (const bool all : {false, true}) {
                try {
                    const auto buffer = all ? QuenmoorBuffer::loadAllChannels(odd, false)
                                            : QuenmoorBuffer::load(odd, 0, false);
                    ADD_FAILURE() << "loaded at " << buffer->sampleRate().value_or(-1) << " Hz";
                } catch (const QuenmoorBufferIOError& error) {
                    EXPECT_EQ(error.kind, QuenmoorBufferIOError::Kind::cannotOpenFile) << error.what();
                }
            }
            RenderShape shape;
            shape.sampleRate = 8000;
            shape.inputs = 1;
            shape.input = odd;
            shape.duration = 0.1;
            const auto path = folder.path() / "out.wav";
            auto engine = makeRenderEngine(path, shape);
            try {
                engine->start();
                ADD_FAILURE() << "rendered";
            } catch (const NRTDriverError& error) {
                EXPECT_EQ(error.kind(), NRTDriverError::Kind::cannotOpenInputFile) << error.what();
            }
            // The input is checked before the output is created, so a refusal leaves no file.
            EXPECT_FALSE(std::filesystem::exists(path));
        }
    }
}

TEST(NRTDriverTests, AnInputCutShortFeedsWhatItHoldsThenSilenceAndSaysSo) {
    // sox writes two seconds of a sine as FLAC and as WAV; copies lose their last third. A render feeds what
    // each copy holds, as the loader loads it, then silence, and tells the user the input is short.
    TemporaryFolder folder;
    for (const std::string kind : {"flac", "wav"}) {
        SCOPED_TRACE(kind);
        const auto whole = folder.path() / ("whole." + kind), cut = folder.path() / ("cut." + kind);
        ASSERT_EQ(runTool({"sox", "-n", "-r", "8000", "-c", "1", "-b", "16", whole.string(), "synth", "2",
                           "sine", "440", "gain", "-3"})
                      .exitCode,
                  0);
        std::filesystem::copy_file(whole, cut);
        // Cutting by file size leaves the header's stated length as it was. With a 44-byte header
        // the WAV file has 32044 bytes; 21362 remain, which hold 10659 of the 16000 frames.
        std::filesystem::resize_file(cut, std::filesystem::file_size(whole) * 2 / 3);
        // Loading the cut file may print a warning of its own; capturing it here keeps it out of
        // the text checked after the render.
        testing::internal::CaptureStdout();
        const auto held = QuenmoorBuffer::load(cut, 0, false);
        testing::internal::GetCapturedStdout();
        // Makes sure the cut really removed frames; otherwise the rest of the test would compare a
        // complete file and prove nothing.
        ASSERT_LT(held->count(), 16000 * 3 / 4);
        RenderShape shape;
        shape.sampleRate = 8000;
        shape.inputs = 1;
        shape.input = cut;
        // Longer than the two seconds the header states, so the output shows the silence both
        // where frames were lost and after the stated end.
        shape.duration = 3;
        const auto path = folder.path() / "out.wav";
        auto engine = makeRenderEngine(path, shape);
        engine->add(std::make_shared<InputThrough>());
        testing::internal::CaptureStdout();
        EXPECT_NO_THROW({
            engine->start();
            engine->stop();
        });
        const std::string said = testing::internal::GetCapturedStdout();
        // The missing count is the header's 16000 frames less those the loader found, so render
        // and loader must agree on the frame where the input ends.
        EXPECT_NE(said.find("[Quenmoor] Warning: " + cut.string() + " ends " +
                            std::to_string(16000 - held->count()) +
                            " frames before the length its header states; read the " +
                            std::to_string(held->count()) + " frames it holds"),
                  std::string::npos)
            << said;
        const FileContents contents = readBack(path);
        ASSERT_EQ(contents.frames, 24064); // 47 blocks
        for (int64_t f = 0; f < contents.frames; ++f)
            ASSERT_EQ(contents.samples[size_t(f)], f < held->count() ? float((*held)[f]) : 0.0f) << f;
    }
}

TEST(NRTDriverTests, AnM4AOutputThatCannotBeCreatedFailsTheRenderWithItsStatus) {
    // The M4A writer used to complete a file it had never opened, and the render crashed.
    TemporaryFolder folder;
    for (const AudioFileFormat format : {AudioFileFormat::aacHigh, AudioFileFormat::alac}) {
        // Three ways to fail: the parent folder does not exist, the path is itself a folder, and
        // the path lies in a file system that does not let programs create files.
        for (const std::filesystem::path& path : {folder / "missing" / "out.m4a", folder.path(),
                                                  std::filesystem::path("/proc/quenmoor-out.m4a")}) {
            SCOPED_TRACE(std::string(audioFileFormatName(format)) + " at " + path.string());
            RenderShape shape;
            shape.format = format;
            shape.duration = 0.1;
            auto engine = makeRenderEngine(path, shape);
            engine->add(sine(440.0, 0.5));
            try {
                engine->start();
                ADD_FAILURE() << "rendered";
            } catch (const NRTDriverError& error) {
                EXPECT_EQ(error.kind(), NRTDriverError::Kind::cannotCreateFile) << error.what();
                EXPECT_NE(error.status(), 0);
            }
            // Calling stop() after a failed start() must be harmless, because callers clean up
            // this way whether or not the render began.
            engine->stop();
        }
    }
    // The driver does not create missing parent folders on its own.
    EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
}

TEST(NRTDriverTests, AnAacRenderAtARateItsEncoderDoesNotTakeIsRefusedNamingTheRates) {
    // 192 kHz (a live engine's rate the scratchpad renders at) was refused as "Invalid argument".
    TemporaryFolder folder;
    const auto path = folder / "out.m4a";
    RenderShape shape;
    shape.format = AudioFileFormat::aacMedium;
    shape.sampleRate = 192000;
    shape.duration = 0.1;
    auto engine = makeRenderEngine(path, shape);
    engine->add(sine(440.0, 0.5));
    try {
        engine->start();
        ADD_FAILURE() << "rendered";
    } catch (const NRTDriverError& error) {
        EXPECT_EQ(error.kind(), NRTDriverError::Kind::cannotCreateFile);
        // A status of its own separates an unsupported rate from other reasons for which a file
        // cannot be created, such as a missing folder.
        EXPECT_EQ(error.status(), ExtendedAudioFile::unsupportedSampleRateStatus);
        EXPECT_NE(std::string(error.what()).find("the AAC encoder does not take 192000 Hz; it takes 7350, "),
                  std::string::npos)
            << error.what();
    }
    engine->stop();
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(NRTDriverTests, AnInputDamagedAfterFramesThatDecodeFeedsThemAndSaysSo) {
    // A WavPack input with an ID3v1 tag after its last block aborted the render, although every frame
    // decodes before the tag.
    TemporaryFolder folder;
    const auto wav = folder / "in.wav", input = folder / "in.wv";
    ASSERT_EQ(runTool({"sox", "-n", "-r", "8000", "-c", "1", "-b", "16", wav.string(), "synth", "1", "sine",
                       "440", "gain", "-3"})
                  .exitCode,
              0);
    ASSERT_EQ(runTool({"ffmpeg", "-v", "error", "-y", "-i", wav.string(), "-c:a", "wavpack", input.string()})
                  .exitCode,
              0);
    std::vector<unsigned char> bytes = QuenmoorTest::readFileBytes(input);
    // An ID3v1 tag is 128 bytes long and starts with TAG, so 125 bytes of padding complete it.
    bytes.push_back('T'), bytes.push_back('A'), bytes.push_back('G');
    bytes.resize(bytes.size() + 125, ' ');
    QuenmoorTest::writeFileBytes(input, bytes);
    RenderShape shape;
    shape.sampleRate = 8000;
    shape.inputs = 1;
    shape.input = input;
    // 12000 frames round up to 24 blocks, or 12288 frames, so the output runs on for more than
    // half a second after the input's 8000 frames.
    shape.duration = 1.5;
    const auto path = folder / "out.wav";
    auto engine = makeRenderEngine(path, shape);
    engine->add(std::make_shared<InputThrough>());
    testing::internal::CaptureStdout();
    EXPECT_NO_THROW({
        engine->start();
        engine->stop();
    });
    const std::string said = testing::internal::GetCapturedStdout();
    // 8000 is the full length of the input, one second at 8000 Hz: the warning must not report the
    // loss of a frame that decoded.
    EXPECT_NE(said.find("[Quenmoor] Warning: " + input.string() + " is damaged after frame 8000"),
              std::string::npos)
        << said;
    const FileContents contents = readBack(path);
    const FileContents source = readBack(wav);
    ASSERT_EQ(source.frames, 8000);
    ASSERT_GE(contents.frames, 12000);
    // WavPack is lossless here and the rates are equal, so the WAV file the input was made from
    // serves as the exact reference.
    for (int64_t f = 0; f < contents.frames; ++f)
        ASSERT_EQ(contents.samples[size_t(f)], f < 8000 ? source.samples[size_t(f)] : 0.0f) << f;
}

TEST(NRTDriverTests, StopHasNoEffectAndTheDriverSuggestsSampleBySampleControl) {
    NRTDriver driver("x.wav", 1.0, AudioFileFormat::wavFloat32, std::nullopt, 0.0);
    EXPECT_EQ(driver.suggestedControlBlockSize(), 1);
    driver.stop();
    driver.start(); // never set up: nothing happens
    // The path is relative to the working directory. Neither constructing the driver nor calling
    // start() without an engine may create the file.
    EXPECT_FALSE(std::filesystem::exists("x.wav"));
}

namespace {

// Counts the destructors of both voice classes below. It is atomic because the thread that drops
// the last reference need not be the test's own. A test that uses it must set it to 0 first.
std::atomic<int64_t> releasedVoices{0};

class CountedVoice final : public ClosureSynthesizer {
public:
    CountedVoice()
        : ClosureSynthesizer(ValidBus(int64_t(0)), [] { return ValidGeneratorInput(0.001); }) {}
    ~CountedVoice() override { releasedVoices.fetch_add(1); }
};

/// Records, when first evaluated, how many voices had been released by then.
class ReleaseWitness final : public Synthesizer {
public:
    void build() override {}
    void evaluate(const SynthGraph&, int64_t) override {
        int64_t expected = -1;
        // The exchange succeeds only while seen is still -1, so later blocks leave the first
        // reading alone. A count is never negative, so -1 after the render means that the witness
        // was not evaluated.
        seen.compare_exchange_strong(expected, releasedVoices.load());
    }
    std::atomic<int64_t> seen{-1};
};

} // namespace

TEST(NRTDriverTests, VoicesRemovedDuringALongRenderAreReleasedWhileItRenders) {
    // 3000 voices of one block each, one after another: their removals hand 6000 references to the release
    // ring. Only a drain between blocks keeps the ring from overflowing and releases them during the render.
    constexpr int64_t voices = 3000;
    constexpr int64_t block = 64;
    TemporaryFolder folder;
    RenderShape shape;
    shape.blockSize = block;
    // Each voice queues a start and a removal before the render begins, and the witness one start
    // more: 6001 events, well above the default capacity of 1024.
    shape.eventQueueCapacity = 8192;
    shape.maxEventsPerBlock = 8192;
    // The voices take blocks 0 to 2999. Two more follow, and the witness is scheduled for the
    // second of them, block 3001.
    shape.duration = static_cast<double>((voices + 2) * block) / 48000.0;
    auto engine = makeRenderEngine(folder / "voices.wav", shape);
    releasedVoices.store(0);
    for (int64_t v = 0; v < voices; ++v) {
        // The test's own reference ends with each turn of the loop. From then on the engine holds
        // the voice, so the destructor runs when the engine lets go of it.
        auto voice = std::make_shared<CountedVoice>();
        engine->schedule(voice, v * block);
        // Voice v is removed where voice v + 1 starts, so one voice sounds at a time. The
        // assertion stops the test if the engine turns a removal down.
        ASSERT_TRUE(engine->remove(voice, (v + 1) * block));
    }
    auto witness = std::make_shared<ReleaseWitness>();
    engine->schedule(witness, (voices + 1) * block);
    engine->start();
    // Read before stop(), and taken during the render itself, so releases that happen only when
    // the engine stops would not count.
    EXPECT_EQ(witness->seen.load(), voices); // the last one was removed in the block before the witness's
    engine->stop();
    EXPECT_EQ(releasedVoices.load(), voices);
    EXPECT_EQ(engine->synthesizerCount(), 0);
}

namespace {

/// Plays a quiet constant for `lifetime` samples, then reports that its synthesizer may be freed.
class FinishingProbe final : public GeneratorBase, public DoneActionWatchable {
public:
    explicit FinishingProbe(int64_t lifetime)
        : GeneratorBase(GeneratorConformance::audioGenerator, 1)
        , lifetime_(lifetime) {}
    // Polled from outside the generator, possibly on another thread than the one that renders,
    // hence the atomic flag.
    bool needsFree() const override { return done_.load(); }

protected:
    BlockView _computeSamples(const SynthGraph&, int64_t count) override {
        _checkCount(count);
        std::fill_n(_result.channel(0), count, 0.001);
        rendered_ += count;
        // The flag rises in the call that reaches the lifetime, after that block has been filled,
        // so the block is still heard. Further calls keep producing the constant until the
        // synthesizer is removed.
        if (rendered_ >= lifetime_) done_.store(true);
        return _result.view();
    }

private:
    int64_t lifetime_;
    int64_t rendered_ = 0;
    std::atomic<bool> done_{false};
};

class FinishingVoice final : public SynthesizerBase {
public:
    void build() override {
        // 64 samples match the block size of the test below, so the voice is done after the first
        // block it renders.
        auto probe = make<FinishingProbe>(64);
        // Ties the voice to the probe, so that it can be freed without a scheduled removal.
        autoFreeOnDone(probe);
        output(ValidBus(int64_t(0)), probe);
    }
    ~FinishingVoice() override { releasedVoices.fetch_add(1); }
};

} // namespace

TEST(NRTDriverTests, VoicesThatFinishDuringALongRenderAreFreedAndReleasedWhileItRenders) {
    // 2000 voices of one block each that free themselves when done. No main thread serves the render:
    // the driver frees them between blocks, so the tree stays small and every voice is released in time.
    constexpr int64_t voices = 2000;
    constexpr int64_t block = 64;
    TemporaryFolder folder;
    RenderShape shape;
    shape.blockSize = block;
    // These voices need no removal events, so the queue holds 2001 starts: one for each voice and
    // one for the witness.
    shape.eventQueueCapacity = 4096;
    shape.maxEventsPerBlock = 4096;
    // The last voice plays in block 1999 and the witness is first evaluated in block 2002, the
    // last one. Blocks 2000 and 2001 leave time to free that voice and then to release it.
    shape.duration = static_cast<double>((voices + 3) * block) / 48000.0;
    auto engine = makeRenderEngine(folder / "finishing.wav", shape);
    releasedVoices.store(0);
    for (int64_t v = 0; v < voices; ++v)
        engine->schedule(std::make_shared<FinishingVoice>(), v * block);
    auto witness = std::make_shared<ReleaseWitness>();
    engine->schedule(witness, (voices + 2) * block);
    engine->start();
    EXPECT_EQ(witness->seen.load(), voices);
    // Checked before stop(), so the count shows what the render itself removed. The witness never
    // asks to be freed and therefore remains.
    EXPECT_EQ(engine->synthesizerCount(), 1); // the witness alone
    engine->stop();
}
