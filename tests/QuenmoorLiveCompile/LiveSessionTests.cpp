/*
 * Runs short graph DSL programs through a live session and checks the result from three sides: the
 * samples the engine renders, the engine's own node counts, and the session's lists of tracked
 * voices and slots. Unnamed lines of a program become tracked voices and named ones become slots,
 * which is why the two counts are read separately. Requests to the engine wait in a bounded ring
 * until a block is rendered, so reading a level also makes room for later requests. Several tests
 * rely on that order: fill the ring, see a refusal, render, then try again. Levels compared for
 * exact equality are sums of powers of two, which float adds without rounding.
 */
#include "tests/QuenmoorLiveCompile/LiveSessionTestSupport.hpp"

#include "QuenmoorLiveCompile/ClangFormatter.hpp"
#include "graphdsl/DSLQuoting.hpp"

#include "QuenmoorSynth/drivers/NRTDriver.hpp"
#include "QuenmoorSynth/engine/Group.hpp"
#include "QuenmoorSynth/engine/ScopeCapture.hpp"
#include "QuenmoorSynth/platform/EngineAddError.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorClock.hpp"
#include "tests/support/OutsideTools.hpp"

#include "QuenmoorSynth/audiofiles/WavFile.hpp"

#include <cmath>
#include <thread>

using namespace QuenmoorLiveCompile;
using namespace LiveSessionTest;
using QuenmoorSynth::EngineAddError;

TEST_F(SessionTest, AGraphRunPlaysASecondReplacesItAndAnAdditiveRunAdds) {
    start();
    run("0.25");
    EXPECT_EQ(steadyLevel(), 0.25f);
    EXPECT_EQ(session->trackedSynthCount(), 1);
    run("0.5");
    EXPECT_EQ(steadyLevel(), 0.5f);
    // The engine count can only be trusted after a render, so the level is read first. One
    // synthesizer here means the replaced voice has left the engine and is not merely silent.
    EXPECT_EQ(engine->synthesizerCount(), 1);
    // The additive flag leaves the 0.5 voice alone and gives each line its own voice: 0.5 + 0.125
    // + 0.0625 = 0.6875, from three synthesizers.
    run("0.125\n0.0625", true);
    EXPECT_EQ(steadyLevel(), 0.6875f);
    EXPECT_EQ(session->trackedSynthCount(), 3);
    EXPECT_EQ(engine->synthesizerCount(), 3);
    // An empty program still replaces.
    run("# nothing here\n");
    EXPECT_EQ(steadyLevel(), 0.0f);
    EXPECT_EQ(session->trackedSynthCount(), 0);
    EXPECT_EQ(engine->synthesizerCount(), 0);
}

TEST_F(SessionTest, AMultichannelGraphFillsBusesFromZero) {
    start();
    run("Pan2.Audio(input: 0.5, pan: -1)");
    renderBus(1);
    // Panned fully left, the whole 0.5 arrives on bus 0 and nothing on bus 1. A tolerance is used
    // because the panning gains are computed, unlike the constants of the other tests.
    EXPECT_NEAR(EngineTest::busSamples(*engine, 0)[10], 0.5f, 1e-6);
    EXPECT_NEAR(EngineTest::busSamples(*engine, 1)[10], 0.0f, 1e-6);
}

TEST_F(SessionTest, AParseErrorIsLocatedAndLeavesThePreviousRunPlaying) {
    start();
    run("0.25\n0.125");
    renderBus(1);
    const std::string failure = failureOf("0.5\n  1 + $");
    // A find from the end limited to position 0 tests for a prefix, leaving the parser's wording
    // after it free. Lines and columns count from 1 and leading spaces count too: in "  1 + $" the
    // $ is the seventh character.
    EXPECT_EQ(failure.rfind("graph DSL failed:\n2:7 error: ", 0), 0u) << failure;
    EXPECT_EQ(engine->synthesizerCount(), 2);
    EXPECT_EQ(session->trackedSynthCount(), 2);
    EXPECT_EQ(steadyLevel(), 0.375f);
}

TEST_F(SessionTest, ABuildErrorIsLocatedAndChangesNothing) {
    start();
    run("a = 0.25");
    renderBus(1);
    // The first line is valid on its own, yet it must not sound: the level below stays at 0.25, so
    // a program starts nothing unless all of it builds.
    const std::string failure = failureOf("0.5\nNoSuchGenerator.Audio(freq: 3)");
    EXPECT_EQ(failure, "graph DSL failed:\n2:1 error: " +
                           DSLBuildError::unknownBuiltin("NoSuchGenerator").description());
    // The position is that of the parameter's name, not of the call: 'fase' starts at column 17 of
    // the third line, after "z = OscSin(110, ".
    EXPECT_EQ(failureOf("x = OscSin(440, mul: 0.1)\ny = OscSin(220, mul: 0.1)\nz = OscSin(110, fase: 0.5)"),
              "graph DSL failed:\n3:17 error: 'OscSin' has no parameter 'fase'");
    EXPECT_EQ(session->slotCount(), 1);
    EXPECT_EQ(steadyLevel(), 0.25f);
}

// A run that plays says, with its line and column, each value a generator takes otherwise than written.
TEST_F(SessionTest, AGraphRunSaysWhereAValueIsHeldToItsRange) {
    start();
    const std::vector<Diagnostic> notices = session->runGraphDSL(
        "a = 0.25\nChorus(OscSin(220), delayTime: 0.5)", false, QuenmoorLiveCompile::DSLEmptyResources());
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].severity, QuenmoorLiveCompile::DiagnosticSeverity::warning);
    EXPECT_EQ(notices[0].line, 2);
    EXPECT_EQ(notices[0].column, 21);
    // Only the start of the message is fixed, so that what follows the limit can change without
    // breaking the test.
    EXPECT_EQ(
        notices[0].message.rfind("'Chorus' parameter 'delayTime' is 0.5, above its largest value 0.1", 0),
        0u);
    // The run is not rejected for the value: 'a' fills one slot and the Chorus line is one tracked
    // voice, its inner OscSin not counted apart.
    EXPECT_EQ(session->trackedSynthCount() + session->slotCount(), 2);
    EXPECT_TRUE(session
                    ->runGraphDSL("Chorus(OscSin(220), delayTime: 0.05)", false,
                                  QuenmoorLiveCompile::DSLEmptyResources())
                    .empty());
}

// A pasted 300 KB identifier or number comes back cut in the message, not whole: the console line stays
// short whatever the program's text.
TEST_F(SessionTest, MessagesQuoteAtMostABoundOfTheProgramsText) {
    start();
    const std::string huge(300'000, 'x');
    struct Case {
        std::string program;
        std::string quotedStart;
    };
    // An empty quotedStart skips the search for the quote, leaving the length and UTF-8 checks. In
    // the first case "Osc" and 61 x's make up the 64 characters kept before the ellipsis.
    const std::vector<Case> cases = {
        {"Osc" + huge + ".Audio(freq: 3)", "'Osc" + std::string(61, 'x') + "\u2026'"},
        {"OscSin.Audio(freq: 3 " + huge + ")", ""},
        {"0.5 " + std::string(100'000, '7'), "'" + std::string(64, '7') + "\u2026'"},
        // A cut never splits a character of two or three bytes.
        {"OscSin.Audio(freq: 3 " +
             [] {
                 std::string s;
                 // Each turn adds a two-byte and a three-byte character, five bytes in all, so the
                 // text is 200 bytes long and many byte offsets in it fall inside a character.
                 for (int i = 0; i < 40; ++i)
                     s += "\u00e9\u4e2d";
                 return s;
             }() +
             ")",
         ""},
    };
    for (const Case& c : cases) {
        const std::string failure = failureOf(c.program);
        EXPECT_LT(failure.size(), 300u) << failure.substr(0, 400);
        if (!c.quotedStart.empty()) {
            EXPECT_NE(failure.find(c.quotedStart), std::string::npos) << failure;
        }
        EXPECT_TRUE(QuenmoorLiveCompile::isValidUTF8(failure)) << failure;
    }
    EXPECT_EQ(dslQuoted("short"), "'short'");
    // The bound is inclusive: exactly 64 characters are quoted whole, with no ellipsis.
    EXPECT_EQ(dslQuoted(std::string(64, 'a')), "'" + std::string(64, 'a') + "'");
}

TEST_F(SessionTest, RunsBuildForTheEnginesSampleRate) {
    // A sine at a quarter of the sample rate reads 1, 0, -1, 0 only when it is built for the engine's rate.
    EngineTest::EngineShape shape;
    shape.sampleRate = 8000;
    start(shape);
    run("OscSin.Audio(freq: 2000, phase: 0.25)");
    const std::vector<float> samples = renderBus(1);
    // At 2000 Hz and 8000 samples a second a cycle is four samples, so of two neighbours one is at
    // a peak and the other at zero. Built for 48000 instead, samples 8 and 9 would read about -0.5
    // and -0.71, a sum of 1.21.
    EXPECT_NEAR(std::fabs(samples[8]) + std::fabs(samples[9]), 1.0f, 1e-4);
    EXPECT_NEAR(samples[8], -samples[10], 1e-4);
}

TEST_F(SessionTest, AddsTheEngineRefusesAreCollectedWhileTheOthersPlay) {
    EngineTest::EngineShape shape;
    shape.eventQueueCapacity = 4;
    start(shape);
    const std::string failure = failureOf("0.25\n0.125\n0.0625\n0.03125");
    // The pending ring holds four requests, the run's group and three voices: the fourth voice is refused.
    EXPECT_EQ(failure, "graph DSL failed:\n? error: 1 of 4 voices could not start: " +
                           EngineAddError::pendingQueueFull().description());
    // The three accepted voices stay tracked although the run threw, so a later run can still stop
    // them. They give 0.25 + 0.125 + 0.0625 = 0.4375; the refused 0.03125 is missing.
    EXPECT_EQ(session->trackedSynthCount(), 3);
    EXPECT_EQ(steadyLevel(), 0.4375f);
    try {
        // Reading the level above has emptied the ring, so the run's group and four voices again
        // compete for four places. Named and unnamed lines are mixed here, and the failure still
        // comes as a single diagnostic.
        run("0.5\nb = 0.25\n0.125\n0.0625", true);
        FAIL() << "the ring was full";
    } catch (const LiveSessionError& error) {
        EXPECT_EQ(error.diagnostics().size(), 1u);
        // The engine's own exception is kept inside the session's error, so a caller can tell its
        // type and not only read the text.
        EXPECT_THROW(std::rethrow_exception(error.underlying()), EngineAddError);
    }
}

TEST_F(SessionTest, ARefusedRemovalKeepsTheVoiceTrackedAndIsReported) {
    EngineTest::EngineShape shape;
    shape.eventQueueCapacity = 4;
    start(shape);
    run("0.25\n0.125");
    renderBus(1);
    // Someone else fills the ring before the session can remove its voices.
    for (int i = 0; i < 4; ++i)
        engine->add(EngineTest::constant(0.0));
    // The voices must stay in the list when their removal is refused. Forgetting them would leave
    // them playing with nothing in the session able to stop them.
    EXPECT_FALSE(session->clearTracked());
    EXPECT_EQ(session->trackedSynthCount(), 2);
    const std::vector<std::string> lines = session->drainMessages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("dropped (pending queue full)"), std::string::npos) << lines[0];
    EXPECT_EQ(steadyLevel(), 0.375f);
    // Once the ring has drained, stopping again works.
    EXPECT_TRUE(session->clearTracked());
    EXPECT_EQ(session->trackedSynthCount(), 0);
    EXPECT_EQ(steadyLevel(), 0.0f);
    // The four silent synthesizers were added directly to the engine, so clearing the session's
    // tracked voices does not touch them.
    EXPECT_EQ(engine->synthesizerCount(), 4);
}

TEST_F(SessionTest, ResetAllStopsEverythingButKeepsTheLogTheClockAndTheRule) {
    start();
    auto clock = std::make_shared<QuenmoorSynth::QuenmoorClock>(engine, 120);
    session->setSwapClock(clock);
    session->setSwapQuantize(SwapQuantize::nextBeat());
    run("0.25\nlead = 0.5");
    session->appendMessage("kept");
    // With the next-beat rule at beat 0 the slot voice waits for beat 1, so the reset has to deal
    // with a voice that is scheduled but not yet sounding.
    EXPECT_TRUE(session->pendingSwapBeat().has_value());
    EXPECT_TRUE(session->resetAll());
    EXPECT_EQ(session->trackedSynthCount(), 0);
    EXPECT_EQ(session->slotCount(), 0);
    EXPECT_EQ(session->pendingSwapBeat(), std::nullopt);
    EXPECT_EQ(session->swapClock(), clock);
    EXPECT_EQ(session->swapQuantize(), SwapQuantize::nextBeat());
    EXPECT_EQ(session->drainMessages(), std::vector<std::string>({"kept"}));
    EXPECT_TRUE(session->drainMessages().empty());
    // The scheduled slot voice was removed no earlier than its start: nothing sounds, then or later.
    for (float sample : renderBus(30000 / 64))
        ASSERT_EQ(sample, 0.0f);
    EXPECT_EQ(engine->synthesizerCount(), 0);
}

// What a snippet adds through the engine itself (context.engine()->add(...)), a group with its members
// included, stops with the session's own synthesizers: the panic key leaves nothing sounding.
TEST_F(SessionTest, KillAllAlsoStopsWhatWasAddedToTheEngineAroundTheSession) {
    start();
    run("0.25\nlead = 0.5");
    engine->add(EngineTest::constant(0.125));
    auto group = std::make_shared<QuenmoorSynth::Group>();
    engine->add(group);
    engine->add(EngineTest::constant(0.0625), QuenmoorSynth::NodePosition::head(group));
    EXPECT_EQ(steadyLevel(), 0.9375f);

    // The count covers only what the session did not start itself; its own tracked voice and slot
    // are stopped too but left out of the number.
    const LiveSession::KillOutcome killed = session->killAll();
    EXPECT_TRUE(killed.silent);
    EXPECT_EQ(killed.untrackedRemoved, 2); // the lone synthesizer and the group
    EXPECT_EQ(steadyLevel(), 0.0f);
    EXPECT_EQ(engine->synthesizerCount(), 0);
    EXPECT_EQ(engine->groupCount(), 0);
    EXPECT_EQ(session->trackedSynthCount(), 0);
    EXPECT_EQ(session->slotCount(), 0);
    EXPECT_TRUE(session->drainMessages().empty());

    // Nothing left: a second kill finds nothing more to remove.
    EXPECT_TRUE(session->killAll().silent);
    EXPECT_EQ(session->killAll().untrackedRemoved, 0);
}

TEST_F(SessionTest, AKillTheEngineRefusesForNodesAroundTheSessionSaysSoAndTheNextOneGoesOn) {
    EngineTest::EngineShape shape;
    shape.eventQueueCapacity = 2;
    start(shape);
    engine->add(EngineTest::constant(0.25));
    EXPECT_EQ(steadyLevel(), 0.25f);
    // Two more adds fill the ring before the kill can queue its request.
    engine->add(EngineTest::constant(0.0));
    engine->add(EngineTest::constant(0.0));
    const LiveSession::KillOutcome refused = session->killAll();
    EXPECT_FALSE(refused.silent);
    // A refused kill reports nothing removed and says in the log that the nodes still play, so the
    // caller knows to repeat it.
    EXPECT_EQ(refused.untrackedRemoved, 0);
    EXPECT_EQ(
        session->drainMessages(),
        std::vector<std::string>({"the removal of the other nodes on the engine was dropped (pending queue "
                                  "full) — still playing; stop again to remove them"}));
    EXPECT_EQ(steadyLevel(), 0.25f);

    // The ring has room again: the engine empties its tree with two requests, whatever it holds.
    const LiveSession::KillOutcome killed = session->killAll();
    EXPECT_TRUE(killed.silent);
    // Rendering for the level above let the two waiting silent adds into the engine, so the count
    // is three and not one.
    EXPECT_EQ(killed.untrackedRemoved, 3);
    EXPECT_TRUE(session->drainMessages().empty());
    EXPECT_EQ(steadyLevel(), 0.0f);
    EXPECT_EQ(engine->synthesizerCount(), 0);
}

TEST_F(SessionTest, TheScopeIsInstalledOnlyOnAStoppedEngineWithoutOne) {
    auto stereo = EngineTest::makeEngine();
    auto attached = LiveSession::make(stereo, true);
    ASSERT_NE(attached->scope(), nullptr);
    EXPECT_EQ(attached->scope()->buses(), std::vector<int64_t>({0, 1}));
    EXPECT_EQ(attached->scope()->bufferSize(), 1024);
    // The engine and the session share one tap, which is how a later session can find it.
    EXPECT_EQ(stereo->scopeTap(), attached->scope());
    // A second session finds the tap and installs nothing.
    EXPECT_EQ(LiveSession::make(stereo, true)->scope(), attached->scope());

    EngineTest::EngineShape mono;
    mono.outputs = 1;
    EXPECT_EQ(LiveSession::make(EngineTest::makeEngine(mono), true)->scope()->buses(),
              std::vector<int64_t>({0}));

    auto running = EngineTest::makeEngine();
    running->start();
    // A running engine is left as it is: the session is still made, but without a scope, so
    // callers must expect a null one.
    EXPECT_EQ(LiveSession::make(running, true)->scope(), nullptr);
    EXPECT_EQ(running->scopeTap(), nullptr);
    EXPECT_EQ(LiveSession::make(EngineTest::makeEngine(), false)->scope(), nullptr);
}

TEST_F(SessionTest, AGraphRunBeforeAnOfflineRenderStartsIsHeardInTheFile) {
    QuenmoorTest::TemporaryFolder folder;
    const auto path = folder / "run.wav";
    auto offline = QuenmoorSynth::SynthesisEngine::make(
        64, std::nullopt, 48000, 1, 0, 8, 8, 1024, 256,
        std::make_shared<QuenmoorSynth::NRTDriver>(path, 0.1, QuenmoorSynth::AudioFileFormat::wavFloat32,
                                                   std::nullopt, 0.0));
    auto offlineSession = LiveSession::make(offline);
    // Both voices are queued before the engine starts. The named one starts at once because this
    // session has no swap clock.
    offlineSession->runGraphDSL("0.25\nlead = 0.125", false, DSLEmptyResources());
    offline->start();
    offline->stop();
    QuenmoorSynth::WavFileReader file(path);
    ASSERT_EQ(file.channels(), 1);
    // 0.1 s at 48000 frames a second is 4800 frames, exactly 75 blocks of 64, so the length does
    // not depend on how a partial block is handled.
    ASSERT_EQ(file.frameCount(), 4800); // 0.1 s
    // Checking from the very first frame shows that the voices start with the file and not a block
    // later: 0.25 + 0.125 = 0.375 throughout.
    for (float sample : file.read(file.frameCount()))
        ASSERT_EQ(sample, 0.375f);
}
