// Runs of hundreds of voices on an engine that applies at most maxEventsPerBlock events in one block and
// discards the rest: every voice a run starts sounds, a run again replaces all of them, and Kill All Sound
// leaves nothing, whatever the count. Each voice adds 1/1024 into bus 0, so the level tells exactly how many
// sound.

#include "tests/QuenmoorLiveCompile/LiveSessionTestSupport.hpp"

#include "QuenmoorSynth/platform/EngineAddError.hpp"

#include <algorithm>

using namespace QuenmoorLiveCompile;
using namespace LiveSessionTest;

TEST_F(SessionTest, AGraphRunOfHundredsOfVoicesSoundsEveryOneAndSoDoesTheSameRunAgain) {
    for (const int voices : {300, 1000}) {
        SCOPED_TRACE(voices);
        start();
        for (int pass = 0; pass < 2; ++pass) {
            run(graphOfVoices(voices));
            EXPECT_EQ(session->trackedSynthCount(), voices);
            renderBus(voices / 256 + 2);
            EXPECT_EQ(engine->synthesizerCount(), voices);
            EXPECT_EQ(steadyLevel(), static_cast<float>(voices) * voiceLevel);
        }
        EXPECT_EQ(engine->perBlockEventDropCount(), 0u);
        EXPECT_TRUE(session->drainMessages().empty());
    }
}

TEST_F(SessionTest, ASnippetsHundredsOfVoicesSoundAndKillAllSilencesThemWithWhatItAddedThroughTheEngine) {
    for (const int voices : {300, 1000}) {
        SCOPED_TRACE(voices);
        start();
        for (int pass = 0; pass < 2; ++pass) {
            if (pass > 0) session->clearTracked(); // what a replacing run does before it compiles
            session->runSnippet(snippetOfVoices(voices));
            EXPECT_EQ(session->trackedSynthCount(), voices);
            renderBus(voices / 256 + 2);
            EXPECT_EQ(engine->synthesizerCount(), voices);
            EXPECT_EQ(steadyLevel(), static_cast<float>(voices) * voiceLevel);
        }
        // A snippet that adds to the engine itself, as many as one block applies.
        session->runSnippet(snippetAddingToTheEngine(200));
        renderBus(1);
        EXPECT_EQ(engine->synthesizerCount(), voices + 200);

        const LiveSession::KillOutcome killed = session->killAll();
        EXPECT_TRUE(killed.silent);
        EXPECT_EQ(killed.untrackedRemoved, 200);
        EXPECT_EQ(session->trackedSynthCount(), 0);
        renderBus((voices + 200) / 256 + 2);
        EXPECT_EQ(engine->synthesizerCount(), 0);
        EXPECT_EQ(engine->groupCount(), 0);
        bool silent = true;
        for (float sample : renderBus(48000 / 64))
            silent = silent && sample == 0.0f;
        EXPECT_TRUE(silent);
        EXPECT_EQ(engine->perBlockEventDropCount(), 0u);
        EXPECT_TRUE(session->drainMessages().empty());
    }
}

// The engine's queue holds 1024 requests, and nothing drains it while the engine is stopped or its owner
// renders: what does not fit is said once, with the number, and what fits plays.
TEST_F(SessionTest, VoicesPastTheEnginesQueueAreCountedInOneLine) {
    start();
    const std::string failure = failureOf(graphOfVoices(2000));
    ASSERT_EQ(std::count(failure.begin(), failure.end(), '\n'), 1) << failure;
    const int64_t started = session->trackedSynthCount();
    EXPECT_GT(started, 1000);
    EXPECT_EQ(failure, "graph DSL failed:\n? error: " + std::to_string(2000 - started) +
                           " of 2000 voices could not start: " +
                           QuenmoorSynth::EngineAddError::pendingQueueFull().description());
    renderBus(2000 / 256 + 2);
    EXPECT_EQ(engine->synthesizerCount(), started);
    EXPECT_EQ(steadyLevel(), static_cast<float>(started) * voiceLevel);

    // A snippet's refused voices fail its run with one line; each play() that could not start says false.
    int refused = 0;
    try {
        session->runSnippet(snippetRunning([&](SnippetContext& context) {
            for (int i = 0; i < 2000; ++i)
                if (!context.play([] { return QuenmoorSynth::ValidGeneratorInput(voiceLevel); })) ++refused;
        }));
        ADD_FAILURE() << "a run that lost voices succeeded";
    } catch (const LiveSessionError& error) {
        EXPECT_EQ(error.description(), "snippet failed: " + std::to_string(refused) +
                                           " of 2000 voices could not start: " +
                                           QuenmoorSynth::EngineAddError::pendingQueueFull().description());
    }
    EXPECT_GT(refused, 900);
    EXPECT_TRUE(session->drainMessages().empty());
    EXPECT_EQ(session->loadedSnippetCount(), 1);
}

// An engine that renders live is waited for while it takes the session's requests, but not beyond a limit
// when its audio thread has stopped: the voices past what its queue may hold are refused at once after that,
// and a kill says that it cannot tell what sounds.
TEST_F(SessionTest, AStalledAudioThreadIsWaitedForOnceAndTheRestIsRefused) {
    engine = QuenmoorSynth::SynthesisEngine::make(64, std::nullopt, 48000, 2, 0, 16, 16, 1024, 256,
                                                  std::make_shared<EngineTest::StalledLiveDriver>());
    engine->start();
    session = LiveSession::make(engine);
    // Half a block's worth waits in the queue (the run's group and 127 voices); the 128th voice waits for
    // the engine until it is found stalled, and the rest go no further.
    const std::string failure = failureOf(graphOfVoices(200));
    EXPECT_EQ(failure, "graph DSL failed:\n? error: 73 of 200 voices could not start: " +
                           std::string(EngineStalledError().what()));
    EXPECT_EQ(session->trackedSynthCount(), 127);

    const LiveSession::KillOutcome killed = session->killAll();
    EXPECT_FALSE(killed.silent);
    EXPECT_TRUE(killed.stalled);
    EXPECT_EQ(session->trackedSynthCount(), 127);
    EXPECT_EQ(
        session->drainMessages(),
        std::vector<std::string>({"127 voice removal(s) dropped (the engine's audio thread is not "
                                  "rendering) — still playing and tracked; stop again to remove them"}));
    engine->stop();
}
