#include "tests/sequencing/SequencingTestSupport.hpp"
#include "tests/support/EngineTestSupport.hpp"
#include "tests/support/OutsideTools.hpp"

#include "QuenmoorSynth/engine/Group.hpp"
#include "QuenmoorSynth/engine/NodeTreeMirror.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorEventList.hpp"
#include "QuenmoorSynth/sequencing/StemRecording.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>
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

    InstalledExecutor main;
    std::shared_ptr<SynthesisEngine> engine = EngineTest::makeEngine();
    QuenmoorTest::TemporaryFolder folder;
    std::shared_ptr<QuenmoorProcess> pad = sounding("pad");
    std::shared_ptr<QuenmoorEventList> list =
        QuenmoorEventList::make("fast", {{{pad}, {}}}, engine, 1, 0.1, AudioBus(0, 2));
};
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
    std::shared_ptr<DiskOut::Audio> writer;
    for (const auto& node : recording.engine->nodeTreeMirror().descendants(*recording.engine->mainGroup()))
        if (auto passthrough = std::dynamic_pointer_cast<DiskOutPassthroughSynth>(node))
            writer = passthrough->_diskOut;
    ASSERT_NE(writer, nullptr);
    writer->close();
    EngineTest::render(*recording.engine, 200);
    recording.finish();
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_GT(writer->droppedFrames(), 0);
    EXPECT_NE(printed.find("[QuenmoorProcess 'pad'] Stem '" + recording.stem().string() + "' is missing " +
                           std::to_string(writer->droppedFrames()) + " frames"),
              std::string::npos)
        << printed;
}
