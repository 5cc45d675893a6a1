#include "tests/sequencing/SequencingTestSupport.hpp"
#include "tests/support/EngineTestSupport.hpp"
#include "tests/support/FileSizeLimit.hpp"
#include "tests/support/JackTestServer.hpp"
#include "tests/support/MachineTimeScale.hpp"
#include "tests/support/OutsideTools.hpp"

#include "QuenmoorSynth/drivers/JackAudioDriver.hpp"
#include "QuenmoorSynth/engine/BusAllocator.hpp"
#include "QuenmoorSynth/engine/BusGenerators.hpp"
#include "QuenmoorSynth/engine/Group.hpp"
#include "QuenmoorSynth/engine/NodeTreeMirror.hpp"
#include "QuenmoorSynth/generators/oscillators/Impulse.hpp"
#include "QuenmoorSynth/generators/oscillators/Phasor.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorEventList.hpp"
#include "QuenmoorSynth/sequencing/StemRecording.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <optional>
#include <thread>

using namespace QuenmoorSynth;
using namespace SequencingTest;
using namespace std::chrono_literals;
using QuenmoorTest::runTool;

namespace {
QuenmoorProcessBody halfOnRouteBus(std::shared_ptr<QuenmoorProcessContext> ctx) {
    for (int64_t k = 0; k < ctx->numChannels(); ++k)
        ctx->add(EngineTest::constant(0.5, ctx->routeBus().index + k),
                 QuenmoorProcessContext::Position::head());
    co_return;
}

std::shared_ptr<QuenmoorProcess> sounding(const std::string& id) {
    QuenmoorProcess::Settings settings(asr());
    settings.numChannels = 2;
    settings.body = halfOnRouteBus;
    return QuenmoorProcess::make(id, settings);
}

QuenmoorProcessBody copyOntoRouteBus(std::shared_ptr<QuenmoorProcessContext> ctx, int64_t source) {
    ctx->add(std::make_shared<ClosureSynthesizer>(
                 ValidBus(ctx->routeBus().index),
                 [source] { return ValidGeneratorInput(make<In::Audio>(source, int64_t(1))); }),
             QuenmoorProcessContext::Position::head());
    co_return;
}

/// One channel whose body copies bus `source` onto its route bus.
std::shared_ptr<QuenmoorProcess> copying(const std::string& id, int64_t source) {
    QuenmoorProcess::Settings settings(asr());
    settings.numChannels = 1;
    settings.procOut = AudioBus(0, 1);
    settings.body = [source](std::shared_ptr<QuenmoorProcessContext> ctx) {
        return copyOntoRouteBus(ctx, source);
    };
    return QuenmoorProcess::make(id, settings);
}

/// Two time marks on a bus of its own, computed before the engine's main group and so before every process:
/// a 10 Hz impulse train of height 0.75, standing on a slow ramp that rises 2^-20 a sample from 0 and wraps
/// at 0.25 (after 5.5 s at 48 kHz). The impulses show where a stem is; the ramp, exact in a 32-bit float and
/// in sox's conversions, gives every sample of a few seconds a value of its own, so a stem shifted by whole
/// periods of the impulses differs too. Returns the bus.
int64_t addImpulseTrain(SynthesisEngine& engine) {
    const int64_t bus = engine.busAllocator().allocateAudioBus(1).index;
    engine.add(std::make_shared<ClosureSynthesizer>(
                   ValidBus(bus),
                   [] {
                       auto ramp = make<Phasor::Audio>(0.0, std::ldexp(1.0, -20), 0.0, 0.25, 0.0, 1.0, 0.0);
                       return ValidGeneratorInput(make<Impulse::Audio>(10.0, 0.0, 0.75, ramp));
                   }),
               NodePosition::before(engine.mainGroup()));
    return bus;
}

/// A mono stem placed at the offset its name states, in samples from the list's first event: the span it
/// covers, the span in which it sounds (from its first sample that is not 0 to its last), its samples and the
/// samples at which it holds an impulse.
struct PlacedStem {
    std::string name;
    int64_t begin = 0;
    int64_t end = 0;
    int64_t soundFrom = 0;
    int64_t soundTo = 0;
    std::vector<float> samples;
    std::vector<int64_t> impulses;
};

/// The stems of list `listID` in `folder`, in the order of their offsets, read by sox as raw floats.
std::vector<PlacedStem> placedStems(const std::filesystem::path& folder, const std::string& listID,
                                    double sampleRate) {
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".wav") paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    std::vector<PlacedStem> stems;
    for (const auto& path : paths) {
        PlacedStem stem;
        stem.name = path.filename().string();
        stem.begin = std::llround(std::stod(stem.name.substr(listID.size() + 1, 12)) * sampleRate);
        const auto raw = folder / (path.stem().string() + ".f32");
        const auto converted = runTool({"sox", path.string(), "-t", "f32", raw.string()});
        EXPECT_EQ(converted.exitCode, 0) << converted.output;
        const auto bytes = QuenmoorTest::readFileBytes(raw);
        std::vector<float> samples(bytes.size() / sizeof(float));
        std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
        stem.end = stem.begin + static_cast<int64_t>(samples.size());
        for (size_t k = 0; k < samples.size(); ++k)
            if (samples[k] > 0.5f) stem.impulses.push_back(stem.begin + static_cast<int64_t>(k));
        const auto sounding = [](float sample) { return sample != 0.0f; };
        const auto first = std::find_if(samples.begin(), samples.end(), sounding);
        const auto last = std::find_if(samples.rbegin(), samples.rend(), sounding);
        stem.soundFrom = stem.begin + (first - samples.begin());
        stem.soundTo = stem.end - (last - samples.rbegin());
        stem.samples = std::move(samples);
        stems.push_back(std::move(stem));
    }
    return stems;
}

/// Every stem holds the first one's impulses over the span in which both sound, at the same samples, and the
/// same value at every sample of that span (the ramp under the impulses). A stem is silent before its body
/// starts copying, a little after its writer starts (later on a loaded machine), and after its group leaves.
void expectImpulsesLineUp(const std::vector<PlacedStem>& stems) {
    for (size_t i = 1; i < stems.size(); ++i) {
        const int64_t from = std::max(stems[0].soundFrom, stems[i].soundFrom);
        const int64_t to = std::min(stems[0].soundTo, stems[i].soundTo);
        auto within = [&](const PlacedStem& stem) {
            std::vector<int64_t> found;
            for (const int64_t at : stem.impulses)
                if (at >= from && at < to) found.push_back(at);
            return found;
        };
        const auto expected = within(stems[0]);
        EXPECT_FALSE(expected.empty()) << stems[i].name;
        EXPECT_EQ(within(stems[i]), expected) << stems[0].name << " and " << stems[i].name;
        int64_t differing = 0;
        std::optional<int64_t> firstDifference;
        for (int64_t at = from; at < to; ++at)
            if (stems[0].samples[static_cast<size_t>(at - stems[0].begin)] !=
                stems[i].samples[static_cast<size_t>(at - stems[i].begin)]) {
                ++differing;
                if (!firstDifference) firstDifference = at;
            }
        EXPECT_EQ(differing, 0) << stems[0].name << " and " << stems[i].name << " differ from sample "
                                << firstDifference.value_or(-1) << " of the span " << from << " to " << to;
    }
}

} // namespace

TEST(StemRecording, NamesAreMadeSafeAndOffsetsWrittenInTwelveCharacters) {
    const std::pair<std::string, std::string> names[] = {
        {"set A", "set_A"},
        {"a/b.c", "a_b_c"},
        {"keep-this_one", "keep-this_one"},
        {"\xC3\xA9t\xC3\xA9 2", "\xC3\xA9t\xC3\xA9_2"},
        {"bad\xFF", "bad_"},
    };
    for (const auto& [text, safe] : names)
        EXPECT_EQ(sanitisedFileNameComponent(text), safe) << text;
    EXPECT_EQ(stemOffsetText(1.5), "0000001.5000");
    EXPECT_EQ(stemOffsetText(-2), "0000000.0000");
    EXPECT_EQ(stemOffsetText(std::numeric_limits<double>::quiet_NaN()), "0000000.0000");
    ProcessRecordingConfig config{"/tmp", AudioFileFormat::aiffFloat32, "l", 48000};
    EXPECT_EQ(stemFileName(config, 0.25, "p.q", 3), "l_0000000.2500_p_q_3.aiff");
}

// Frames x channels x 4 bytes: 1 MB a channel at 44.1 and 48 kHz, 16 MB a stem at most.
TEST(StemRecording, AStemsRingHoldsSecondsOfSoundWithinItsMemoryBound) {
    struct Case {
        double sampleRate;
        int64_t channels;
        int64_t frames;
    };
    for (const Case& c : {Case{48000, 1, 262144}, Case{44100, 2, 262144}, Case{96000, 2, 524288},
                          Case{192000, 4, 1048576}, Case{48000, 32, 131072}, Case{48000, 4096, 8192}}) {
        SCOPED_TRACE(std::to_string(c.sampleRate) + " Hz, " + std::to_string(c.channels) + " channels");
        EXPECT_EQ(stemRingFrames(c.sampleRate, c.channels), c.frames);
    }
}

TEST(StemRecording, AProcessStartedAQuarterSecondInWritesAStemThatSoxReads) {
    if (!std::filesystem::exists("/usr/bin/soxi")) GTEST_SKIP() << "soxi (package sox) is not installed";
    InstalledExecutor main;
    EngineTest::EngineShape shape;
    shape.blockSize = 32; // 0.25 s is a whole number of blocks
    auto engine = EngineTest::makeEngine(shape);
    engine->start();
    QuenmoorTest::TemporaryFolder folder;
    auto intro = sounding("intro");
    auto pad = sounding("pad 1");
    auto list =
        QuenmoorEventList::make("set A", {{{intro}, {}}, {{pad}, {}}}, engine, 1, 0.1, AudioBus(0, 2));

    // A compressed format is refused and records nothing.
    testing::internal::CaptureStdout();
    list->record(folder / "refused", AudioFileFormat::alac);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Recording NOT enabled"), std::string::npos);
    EXPECT_FALSE(list->isRecording());

    list->record(folder / "stems", AudioFileFormat::wavInt24);
    list->record(folder / "refused", AudioFileFormat::aacHigh); // keeps WAV into the earlier folder
    EXPECT_EQ(list->recordFormat(), AudioFileFormat::wavInt24);
    EXPECT_EQ(list->recordDirectory(), folder / "stems");

    list->play(0);
    main.executor->runPending();
    EngineTest::render(*engine, 375); // 12000 samples: 0.25 s
    list->play(1);
    ASSERT_TRUE(main.executor->runUntil([&] { return main.executor->pendingCount() == 0; }, 20s));
    EngineTest::render(*engine, 300);
    list->killAll();
    ASSERT_TRUE(
        renderUntil(*engine, *main.executor, [&] { return !pad->isRunning() && !intro->isRunning(); }));
    main.executor->runPending();

    EXPECT_FALSE(std::filesystem::exists(folder / "refused"));
    const auto stem = folder / "stems" / "set_A_0000000.2500_pad_1_0.wav";
    ASSERT_TRUE(std::filesystem::exists(stem));
    EXPECT_TRUE(std::filesystem::exists(folder / "stems" / "set_A_0000000.0000_intro_0.wav"));
    EXPECT_EQ(runTool({"soxi", "-r", stem.string()}).output, "48000\n");
    EXPECT_EQ(runTool({"soxi", "-c", stem.string()}).output, "2\n");
    EXPECT_EQ(runTool({"soxi", "-b", stem.string()}).output, "24\n");
    auto stat = runTool({"sox", stem.string(), "-n", "stat"});
    auto values = QuenmoorTest::keyValueLines(stat.output, ':');
    ASSERT_TRUE(values.count("Maximum amplitude")) << stat.output;
    EXPECT_NEAR(std::stod(values["Maximum amplitude"]), 0.5, 0.01) << "the route bus before the envelope";
}

namespace {
/// The frames soxi finds in a stem; -1 (and a failure) when it reads none.
int64_t framesIn(const std::filesystem::path& stem) {
    const auto counted = runTool({"soxi", "-s", stem.string()});
    // The count is the last line (sox may warn about the 32-bit float header first).
    const size_t line = counted.output.find_last_of('\n', counted.output.size() - 2);
    const std::string last = counted.output.substr(line == std::string::npos ? 0 : line + 1);
    if (counted.exitCode == 0 && !last.empty() && std::isdigit(static_cast<unsigned char>(last[0])))
        return std::stoll(last);
    ADD_FAILURE() << "soxi -s " << stem << ": " << counted.output;
    return -1;
}

/// A list "fast" recording one sounding process "pad" into a fresh folder, on an engine rendered by the
/// test's thread as fast as it can.
struct FastRecording {
    FastRecording() {
        engine->start();
        list->record(folder / "stems", AudioFileFormat::wavFloat32);
    }
    /// Kills the list and renders until the process has ended and its stem is complete.
    void finish() {
        list->killAll();
        EXPECT_TRUE(renderUntil(*engine, *main.executor, [&] { return !pad->isRunning(); }));
        main.executor->runPending();
    }
    std::filesystem::path stem() const { return folder / "stems" / "fast_0000000.0000_pad_0.wav"; }
    /// The stem's writer, as the engine's node tree holds it; null before the engine has added it.
    std::shared_ptr<DiskOut::Audio> writer() const {
        std::shared_ptr<DiskOut::Audio> found;
        for (const auto& node : engine->nodeTreeMirror().descendants(*engine->mainGroup()))
            if (auto passthrough = std::dynamic_pointer_cast<DiskOutPassthroughSynth>(node))
                found = passthrough->_diskOut;
        return found;
    }

    InstalledExecutor main;
    std::shared_ptr<SynthesisEngine> engine = EngineTest::makeEngine();
    QuenmoorTest::TemporaryFolder folder;
    std::shared_ptr<QuenmoorProcess> pad = sounding("pad");
    std::shared_ptr<QuenmoorEventList> list =
        QuenmoorEventList::make("fast", {{{pad}, {}}}, engine, 1, 0.1, AudioBus(0, 2));
};

/// Waits until the writer has written all that the engine gave it.
bool drained(const DiskOut::Audio& writer) {
    const auto deadline = std::chrono::steady_clock::now() + QuenmoorTest::scaled(30s);
    while (writer.framesRead() < writer.framesWritten() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    return writer.framesRead() == writer.framesWritten();
}

/// As on a live engine, which never waits for the writer, whose disk stops taking data while `blocks`
/// blocks render: those past the ring are lost until the drain goes on.
void stallWriter(SynthesisEngine& engine, DiskOut::Audio& writer, int blocks) {
    writer.setWaitsForDrain(false);
    writer._setDrainHeld(true);
    EngineTest::render(engine, blocks);
    writer._setDrainHeld(false);
    writer.setWaitsForDrain(true);
}

} // namespace

TEST(StemRecording, AnEngineRenderingFasterThanRealTimeWaitsForTheWriterAndLosesNoFrame) {
    if (!std::filesystem::exists("/usr/bin/soxi")) GTEST_SKIP() << "soxi (package sox) is not installed";
    FastRecording recording;
    testing::internal::CaptureStdout();
    recording.list->play(0);
    recording.main.executor->runPending();
    // 4 s of sound in a fraction of that: far more than the writer's ring of 8192 frames at once.
    EngineTest::render(*recording.engine, 3000);
    recording.finish();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_GE(framesIn(recording.stem()), 3000 * 64);
    EXPECT_EQ(printed.find("is missing"), std::string::npos) << printed;
}

TEST(StemRecording, AStemThatLostFramesSaysHowMany) {
    if (!std::filesystem::exists("/usr/bin/soxi")) GTEST_SKIP() << "soxi (package sox) is not installed";
    FastRecording recording;
    testing::internal::CaptureStdout();
    recording.list->play(0);
    recording.main.executor->runPending();
    EngineTest::render(*recording.engine, 2);
    // The stem's writer stops draining, as one that cannot keep up with a live engine would: its ring fills
    // and later blocks are dropped.
    const std::shared_ptr<DiskOut::Audio> writer = recording.writer();
    ASSERT_NE(writer, nullptr);
    writer->close();
    EngineTest::render(*recording.engine, writer->bufferFrames() / 64 + 200);
    recording.finish();
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_GT(writer->droppedFrames(), 0);
    EXPECT_NE(printed.find("[QuenmoorProcess 'pad'] Stem '" + recording.stem().string() + "' is missing " +
                           std::to_string(writer->droppedFrames()) + " frames at its end"),
              std::string::npos)
        << printed;
}

TEST(StemRecording, FramesAStemLostMidwayAreSilenceInPlaceAndTheProcessSaysWhere) {
    if (!std::filesystem::exists("/usr/bin/soxi")) GTEST_SKIP() << "soxi (package sox) is not installed";
    FastRecording recording;
    testing::internal::CaptureStdout();
    recording.list->play(0);
    ASSERT_TRUE(serveUntilIdle(*recording.main.executor)); // the body's adds
    EngineTest::render(*recording.engine, 2);
    const std::shared_ptr<DiskOut::Audio> writer = recording.writer();
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(drained(*writer));
    // The disk stops taking data for longer than the ring holds.
    stallWriter(*recording.engine, *writer, int(writer->bufferFrames() / 64 + 100));
    EngineTest::render(*recording.engine, 200);
    recording.finish();
    const std::string printed = testing::internal::GetCapturedStdout();

    const std::vector<DiskOutGap> gaps = writer->gaps();
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_EQ(gaps[0].frames, 100 * 64);
    EXPECT_EQ(gaps[0].frames, writer->droppedFrames());
    EXPECT_NE(printed.find("[QuenmoorProcess 'pad'] Stem '" + recording.stem().string() + "' lost " +
                           std::to_string(gaps[0].frames) + " frames from frame " +
                           std::to_string(gaps[0].position)),
              std::string::npos)
        << printed;
    EXPECT_EQ(printed.find("is missing"), std::string::npos) << printed;
    // sox finds the gap silent and the sound on both sides of it at the route bus's level.
    auto peak = [&](int64_t from, int64_t frames) {
        const auto stat = runTool({"sox", recording.stem().string(), "-n", "trim", std::to_string(from) + "s",
                                   std::to_string(frames) + "s", "stat"});
        auto values = QuenmoorTest::keyValueLines(stat.output, ':');
        EXPECT_TRUE(values.count("Maximum amplitude")) << stat.output;
        return values.count("Maximum amplitude") ? std::stod(values["Maximum amplitude"]) : -1.0;
    };
    EXPECT_NEAR(peak(gaps[0].position - 6400, 6400), 0.5, 1e-6);
    EXPECT_EQ(peak(gaps[0].position, gaps[0].frames), 0.0);
    EXPECT_NEAR(peak(gaps[0].position + gaps[0].frames, 6400), 0.5, 1e-6);
    EXPECT_GE(framesIn(recording.stem()), gaps[0].position + gaps[0].frames + 200 * 64);
}

// The disk stays full until the take ends: the stem said only that it "could not be written completely",
// and nothing counted the frames lost. It says how many, from where, why, and where its file ends.
TEST(StemRecording, AStemWhoseDiskIsStillFullWhenTheTakeEndsSaysWhatItLost) {
    if (!std::filesystem::exists("/usr/bin/soxi")) GTEST_SKIP() << "soxi (package sox) is not installed";
    FastRecording recording;
    testing::internal::CaptureStdout();
    recording.list->play(0);
    ASSERT_TRUE(serveUntilIdle(*recording.main.executor)); // the body's adds
    EngineTest::render(*recording.engine, 2);
    const std::shared_ptr<DiskOut::Audio> writer = recording.writer();
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(drained(*writer));
    std::string printed;
    {
        QuenmoorTest::FileSizeLimit limit(rlim_t(std::filesystem::file_size(recording.stem()) + 4000));
        EngineTest::render(*recording.engine, 100);
        recording.finish();
        printed = testing::internal::GetCapturedStdout();
    }
    const std::vector<DiskOutGap> gaps = writer->gaps();
    ASSERT_EQ(gaps.size(), 1u);
    const DiskOutGap& lost = gaps[0];
    EXPECT_GE(lost.frames, 100 * 64 - 4000 / 8);
    EXPECT_EQ(lost.unwritten, lost.frames);
    EXPECT_EQ(lost.cause, "File too large");
    EXPECT_EQ(framesIn(recording.stem()), lost.position);
    EXPECT_NE(printed.find("[QuenmoorProcess 'pad'] Stem '" + recording.stem().string() + "' lost its last " +
                           std::to_string(lost.frames) + " frames, from frame " +
                           std::to_string(lost.position) +
                           ": writing failed (File too large) until the take ended; the file ends at frame " +
                           std::to_string(lost.position)),
              std::string::npos)
        << printed;
    EXPECT_EQ(printed.find("is missing"), std::string::npos) << printed;
}

// A stem whose file cannot be created (the disk takes no byte) plays without a stem and leaves no empty file
// under the stem's name. (Standard output is not captured here: the capture is a file, which could not grow.)
TEST(StemRecording, AStemWhoseFileCannotBeCreatedLeavesNoFileBehind) {
    FastRecording recording;
    {
        QuenmoorTest::FileSizeLimit limit(0);
        recording.list->play(0);
        ASSERT_TRUE(serveUntilIdle(*recording.main.executor));
        EngineTest::render(*recording.engine, 2);
        EXPECT_EQ(recording.writer(), nullptr);
        recording.finish();
    }
    std::cout.clear();
    EXPECT_TRUE(std::filesystem::exists(recording.folder / "stems"));
    EXPECT_FALSE(std::filesystem::exists(recording.stem()));
}

// A writer that falls behind over and over: the first gaps are listed where they are, the rest counted in
// one line, and none is taken for frames missing at the end.
TEST(StemRecording, AStemThatLosesFramesOverAndOverListsTheFirstGapsAndCountsTheRest) {
    FastRecording recording;
    testing::internal::CaptureStdout();
    recording.list->play(0);
    ASSERT_TRUE(serveUntilIdle(*recording.main.executor)); // the body's adds
    EngineTest::render(*recording.engine, 2);
    const std::shared_ptr<DiskOut::Audio> writer = recording.writer();
    ASSERT_NE(writer, nullptr);
    constexpr int stalls = 25;
    for (int stall = 0; stall < stalls; ++stall) {
        ASSERT_TRUE(drained(*writer));
        stallWriter(*recording.engine, *writer, int(writer->bufferFrames() / 64 + 3));
        EngineTest::render(*recording.engine, 2);
    }
    recording.finish();
    const std::string printed = testing::internal::GetCapturedStdout();

    const std::vector<DiskOutGap> gaps = writer->gaps();
    ASSERT_EQ(gaps.size(), size_t(stalls));
    const std::string stem = "[QuenmoorProcess 'pad'] Stem '" + recording.stem().string() + "' ";
    size_t listed = 0;
    for (size_t at = printed.find(stem + "lost "); at != std::string::npos;
         at = printed.find(stem + "lost ", at + 1))
        listed += printed.find(" frames from frame ", at) < printed.find('\n', at) ? 1 : 0;
    EXPECT_EQ(listed, 20u) << printed;
    EXPECT_NE(printed.find(stem + "lost " + std::to_string(5 * 3 * 64) + " frames more in 5 later gaps"),
              std::string::npos)
        << printed;
    EXPECT_EQ(printed.find("is missing"), std::string::npos) << printed;
}

// 250 and 251 blocks of 64 after the first event are 0.33333 s and 0.33467 s, which four decimals round to
// 15998.4 and 16065.6 samples: each stem begins at the sample its name states, not at its first block.
TEST(StemRecording, StemsOfOneRunLineUpSampleAccuratelyAtTheirOffsets) {
    if (!QuenmoorTest::onPath("sox")) GTEST_SKIP() << "sox is not installed";
    InstalledExecutor main;
    auto engine = EngineTest::makeEngine();
    engine->start();
    QuenmoorTest::TemporaryFolder folder;
    const int64_t source = addImpulseTrain(*engine);
    std::vector<std::shared_ptr<QuenmoorProcess>> processes = {copying("p0", source), copying("p1", source),
                                                               copying("p2", source)};
    auto list =
        QuenmoorEventList::make("run", {{{processes[0]}, {}}, {{processes[1]}, {}}, {{processes[2]}, {}}},
                                engine, 1, 0.1, AudioBus(0, 1));
    list->record(folder / "stems", AudioFileFormat::wavFloat32);
    const int blocksBefore[] = {0, 250, 1};
    for (int64_t event = 0; event < 3; ++event) {
        EngineTest::render(*engine, blocksBefore[event]);
        list->play(event);
        ASSERT_TRUE(serveUntilIdle(*main.executor));
    }
    EngineTest::render(*engine, 600);
    list->killAll();
    ASSERT_TRUE(renderUntil(*engine, *main.executor, [&] {
        return std::none_of(processes.begin(), processes.end(), [](const auto& p) { return p->isRunning(); });
    }));
    main.executor->runPending();

    const auto stems = placedStems(folder / "stems", "run", 48000);
    std::vector<std::string> names;
    for (const auto& stem : stems)
        names.push_back(stem.name);
    EXPECT_EQ(names, (std::vector<std::string>{"run_0000000.0000_p0_0.wav", "run_0000000.3333_p1_0.wav",
                                               "run_0000000.3347_p2_0.wav"}));
    expectImpulsesLineUp(stems);
}

// A live engine renders on its own thread while the main thread starts the processes, so each writer first
// runs some blocks after the sample its stem's name states.
TEST(StemRecordingJack, StemsOfOneLiveRunLineUpSampleAccuratelyAtTheirOffsets) {
    if (!QuenmoorTest::onPath("sox")) GTEST_SKIP() << "sox is not installed";
    QuenmoorTest::JackTestServer server(48000, 64);
    ASSERT_TRUE(server.running()) << server.failure();
    InstalledExecutor main;
    auto engine = SynthesisEngine::make(64, std::nullopt, 48000, 2, 0, 16, 16, 1024, 256,
                                        std::make_shared<JackAudioDriver>());
    engine->start();
    QuenmoorTest::TemporaryFolder folder;
    const int64_t source = addImpulseTrain(*engine);
    std::vector<std::shared_ptr<QuenmoorProcess>> processes;
    std::vector<QuenmoorEvent> events;
    for (int k = 0; k < 4; ++k) {
        processes.push_back(copying("p" + std::to_string(k), source));
        events.push_back({{processes.back()}, {}});
    }
    auto list = QuenmoorEventList::make("live", events, engine, 1, 0.1, AudioBus(0, 1));
    list->record(folder / "stems", AudioFileFormat::wavFloat32);
    testing::internal::CaptureStdout();
    // Waits go by the engine's clock, so a busy machine only makes them longer.
    auto serveUntilSample = [&](int64_t sample) {
        return main.executor->runUntil([&] { return engine->currentTime() >= sample; }, 60s);
    };
    for (int64_t event = 0; event < 4; ++event) {
        list->play(event);
        ASSERT_TRUE(serveUntilSample(engine->currentTime() + 6000 + 1000 * event));
    }
    ASSERT_TRUE(serveUntilSample(engine->currentTime() + 24000));
    list->killAll();
    // The teardowns complete the stems.
    ASSERT_TRUE(serveUntilIdle(*main.executor));
    engine->stop();
    const std::string printed = testing::internal::GetCapturedStdout();

    // The writers' rings ride out a loaded machine: no stem lost a frame.
    EXPECT_EQ(printed.find("' lost "), std::string::npos) << printed;
    EXPECT_EQ(printed.find("is missing"), std::string::npos) << printed;
    const auto stems = placedStems(folder / "stems", "live", 48000);
    ASSERT_EQ(stems.size(), 4u);
    expectImpulsesLineUp(stems);
}
