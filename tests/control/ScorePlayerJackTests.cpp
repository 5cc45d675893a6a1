// The score player through the MIDI client's virtual output on a JACK server of the test's own (dummy
// backend), with jack_midi_dump printing what arrives.

#include "ControlTestSupport.hpp"
#include "QuenmoorSynth/control/MIDI.hpp"
#include "QuenmoorSynth/platform/ManualMainExecutor.hpp"
#include "QuenmoorSynth/score/ScorePlayer.hpp"
#include "tests/sequencing/SequencingTestSupport.hpp"
#include "tests/support/EngineTestSupport.hpp"
#include "tests/support/JackTestServer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using ControlTest::waitUntil;
using QuenmoorTest::JackTestServer;

TEST(ScorePlayerJack, JackMidiDumpShowsNotesAtTheirTimes) {
    if (!ControlTest::haveProgram("jack_midi_dump")) GTEST_SKIP() << "jack_midi_dump (jackd2) is missing";
    JackTestServer server(48000, 256);
    ASSERT_TRUE(server.running()) << server.failure();
    auto executor = std::make_shared<ManualMainExecutor>();
    setCurrentMainExecutor(executor);
    auto engine = EngineTest::makeEngine();
    engine->start();
    // The player waits on the engine's counter: the engine renders in step with the wall clock.
    SequencingTest::PacedRenderer renderer(engine);
    MIDI midi(engine, "QuenmoorTest");
    midi.start();
    midi.createVirtualOutput("VirtualOut");
    ControlTest::BackgroundProgram dump({"jack_midi_dump", "dump"});
    ASSERT_TRUE(dump.started());
    ASSERT_TRUE(waitUntil([] {
        return QuenmoorTest::runTool({"jack_connect", "QuenmoorTest:VirtualOut", "dump:input"}).exitCode == 0;
    }));

    // At the routine's 120 bpm: C4 on at 0 s, off at 0.25 s (staccato), E4 on at 0.5 s, off at 1 s.
    const Score score(
        120, TimeSignature(4, 4), std::nullopt, KeySignature::cMajor, RepeatStructure::none, {},
        {ScorePart(
            "p", 2, Clef::treble, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
            {NoteMIDI(60, NoteDuration::quarter, NoteOptions().withArticulation(Articulation::staccato)),
             NoteMIDI(64, NoteDuration::quarter, NoteOptions().withDynamic(Dynamic::raw(0.5)))})});
    ScorePlayer player(score, engine, std::make_shared<QuenmoorClock>(engine, 120.0));
    std::mutex lock;
    std::vector<std::pair<int64_t, MIDIMessage>> sent;
    // At or before the sample the player's routine starts from.
    const int64_t start = engine->currentTime();
    player.playMIDI(false, [&](const MIDIMessage& message) {
        midi.sendVirtual(message);
        std::lock_guard guard(lock);
        sent.emplace_back(engine->currentTime() - start, message);
    });
    ASSERT_TRUE(waitUntil([&] { return dump.output().find("82 40 00") != std::string::npos; }))
        << dump.output();
    const std::string output = dump.output();
    const size_t on60 = output.find("92 3c 4c");
    const size_t off60 = output.find("82 3c 00");
    const size_t on64 = output.find("92 40 40");
    const size_t off64 = output.find("82 40 00");
    EXPECT_NE(on60, std::string::npos) << output;
    EXPECT_LT(on60, off60) << output;
    EXPECT_LT(off60, on64) << output;
    EXPECT_LT(on64, off64) << output;
    // Each message left no earlier than its own time, read on the engine's counter (the player's own
    // timeline), whatever a renderer catching up does to the wall clock.
    std::lock_guard guard(lock);
    ASSERT_EQ(sent.size(), 4u);
    const int64_t scheduled[] = {0, 12000, 24000, 48000};
    for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_GE(sent[i].first, scheduled[i]) << i;
    player.reset();
    renderer.stop();
    midi.stop();
    setCurrentMainExecutor(nullptr);
}
