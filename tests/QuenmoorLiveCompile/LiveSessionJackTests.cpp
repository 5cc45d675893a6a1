// Graph runs on an engine that a real JACK server drives (jackd with its dummy backend): the audio thread
// renders while the main thread runs programs, and the session's scope capture shows what sounds.

#include "tests/QuenmoorLiveCompile/LiveSessionTestSupport.hpp"

#include "QuenmoorSynth/drivers/JackAudioDriver.hpp"
#include "QuenmoorSynth/engine/NodeTreeMirror.hpp"
#include "QuenmoorSynth/engine/ScopeCapture.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorClock.hpp"
#include "tests/support/JackTestServer.hpp"

#include <chrono>
#include <optional>
#include <thread>

using namespace QuenmoorLiveCompile;
using namespace LiveSessionTest;

namespace {

/// True when the scope's last window holds `level` on bus 0 throughout.
bool scopeShows(const QuenmoorSynth::ScopeCapture& scope, float level) {
    const std::vector<std::vector<float>> window = scope.snapshot();
    if (window.empty() || window[0].empty()) return false;
    for (float sample : window[0])
        if (sample != level) return false;
    return true;
}

/// Waits, with a generous deadline, until the scope shows `level`.
bool waitForLevel(const QuenmoorSynth::ScopeCapture& scope, float level) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (scopeShows(scope, level)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

/// Waits until the engine has rendered at least `samples` more samples.
bool waitForSamples(const QuenmoorSynth::SynthesisEngine& engine, int64_t samples) {
    const int64_t until = engine.currentTime() + samples;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (engine.currentTime() < until) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

/// Kill All Sound, and what it must leave: nothing in the engine, and silence.
void expectKillAllLeavesNothing(LiveSession& session) {
    EXPECT_TRUE(session.killAll().silent);
    EXPECT_EQ(session.engine()->synthesizerCount(), 0);
    EXPECT_EQ(session.engine()->groupCount(), 0);
    EXPECT_TRUE(waitForLevel(*session.scope(), 0.0f));
}

} // namespace

/// A session with its scope over an engine that a server of the test's own drives, started.
class LiveSessionJack : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        server_.emplace(48000, 256);
        ASSERT_TRUE(server_->running()) << server_->failure();
        engine = QuenmoorSynth::SynthesisEngine::make(256, std::nullopt, 48000, 2, 0, 16, 16, 1024, 256,
                                                      std::make_shared<QuenmoorSynth::JackAudioDriver>());
        session = LiveSession::make(engine, true);
        engine->start();
    }

private:
    std::optional<QuenmoorTest::JackTestServer> server_;
};

TEST_F(LiveSessionJack, RunsReplaceAndAddOnAnEngineTheServerDrives) {
    ASSERT_NE(session->scope(), nullptr);

    run("0.25");
    EXPECT_TRUE(waitForLevel(*session->scope(), 0.25f));
    run("0.5");
    EXPECT_TRUE(waitForLevel(*session->scope(), 0.5f));
    run("0.125", true);
    EXPECT_TRUE(waitForLevel(*session->scope(), 0.625f));
    EXPECT_EQ(engine->synthesizerCount(), 2);

    const std::string failure = failureOf("1\n(");
    EXPECT_EQ(failure.rfind("graph DSL failed:\n2:", 0), 0u) << failure;
    ASSERT_TRUE(waitForSamples(*engine, 4096));
    EXPECT_TRUE(scopeShows(*session->scope(), 0.625f));
    EXPECT_EQ(engine->synthesizerCount(), 2);

    EXPECT_TRUE(session->resetAll());
    EXPECT_TRUE(waitForLevel(*session->scope(), 0.0f));
    engine->stop();
}

// The audio thread takes the session's requests while the main thread sends them: hundreds of voices start
// whatever the count, a run again replaces every one, and Kill All Sound says the engine holds nothing only
// once it does.
TEST_F(LiveSessionJack, HundredsOfVoicesAllSoundAndKillAllLeavesNothing) {
    for (const int voices : {300, 1000}) {
        SCOPED_TRACE(voices);
        for (int pass = 0; pass < 2; ++pass) {
            run(graphOfVoices(voices));
            // A run returns once the engine has taken what it sent.
            EXPECT_EQ(engine->synthesizerCount(), voices);
            EXPECT_EQ(session->trackedSynthCount(), voices);
            EXPECT_TRUE(waitForLevel(*session->scope(), static_cast<float>(voices) * voiceLevel));
        }
        session->runSnippet(snippetOfVoices(voices));
        EXPECT_EQ(engine->synthesizerCount(), 2 * voices);
        session->runSnippet(snippetAddingToTheEngine(200));
        EXPECT_EQ(engine->synthesizerCount(), 2 * voices + 200);
        EXPECT_TRUE(waitForLevel(*session->scope(), static_cast<float>(2 * voices + 200) * voiceLevel));

        const LiveSession::KillOutcome killed = session->killAll();
        EXPECT_TRUE(killed.silent);
        EXPECT_EQ(killed.untrackedRemoved, 200);
        EXPECT_EQ(killed.unreachable, 0);
        EXPECT_EQ(engine->synthesizerCount(), 0);
        EXPECT_EQ(engine->groupCount(), 0);
        EXPECT_TRUE(waitForLevel(*session->scope(), 0.0f));
        ASSERT_TRUE(waitForSamples(*engine, 48000));
        EXPECT_TRUE(scopeShows(*session->scope(), 0.0f));
        EXPECT_TRUE(session->drainMessages().empty());
    }
    EXPECT_EQ(engine->perBlockEventDropCount(), 0u);
    engine->stop();
}

// Kill All Sound silences every node the engine holds, now: those whose removal a snippet scheduled for a
// minute later, and those whose removal the engine discarded (more than it takes for one block), which the
// engine's mirror no longer shows.
TEST_F(LiveSessionJack, KillAllSilencesEveryNodeTheEngineHoldsNow) {
    session->runSnippet(snippetAddingToTheEngine(150));
    session->runSnippet(snippetAddingToTheEngine(150));
    ASSERT_EQ(engine->synthesizerCount(), 300);
    // All due on one sample a second from now: the engine keeps 256 of the removals and discards 44.
    const int64_t later = engine->currentTime() + 48000;
    for (const auto& node : engine->nodeTreeMirror().children(*engine->mainGroup()))
        engine->remove(node, later);
    ASSERT_TRUE(waitForSamples(*engine, 2 * 48000));
    ASSERT_EQ(engine->synthesizerCount(), 44);
    // Three more, whose removal waits for a minute from now.
    session->runSnippet(snippetAddingToTheEngine(3));
    const int64_t minute = engine->currentTime() + 48000 * 60;
    for (const auto& node : engine->nodeTreeMirror().children(*engine->mainGroup()))
        ASSERT_TRUE(engine->remove(node, minute));
    ASSERT_TRUE(waitForLevel(*session->scope(), 47 * voiceLevel));

    const LiveSession::KillOutcome killed = session->killAll();
    EXPECT_TRUE(killed.silent);
    EXPECT_FALSE(killed.stalled);
    EXPECT_EQ(killed.unreachable, 0);
    EXPECT_EQ(killed.endingLater, 0);
    EXPECT_EQ(engine->synthesizerCount(), 0);
    EXPECT_TRUE(waitForLevel(*session->scope(), 0.0f));
    EXPECT_TRUE(session->drainMessages().empty());
    // The engine plays on: the next run sounds.
    run("0.25");
    EXPECT_TRUE(waitForLevel(*session->scope(), 0.25f));
    engine->stop();
}

// A bar swap of hundreds of slots on an engine the server drives, and then of those slots to new voices:
// every new voice sounds and every old one ends, counted by the level and the engine's count, and the
// engine discards nothing.
TEST_F(LiveSessionJack, ABarSwapOfHundredsOfSlotsSoundsEveryNewVoiceAndNoOldOne) {
    const auto clock = std::make_shared<QuenmoorSynth::QuenmoorClock>(engine, 240); // a bar a second
    session->setSwapClock(clock);
    session->setSwapQuantize(SwapQuantize::nextBar(4));
    const auto slots = [](int count, const char* level) {
        std::string program;
        for (int i = 0; i < count; ++i)
            program += "v" + std::to_string(i) + " = " + level + "\n";
        return program;
    };
    // Each old voice adds 1/1024 and each new one 2/1024: with the engine's count of 300, the level tells
    // that the 300 sounding are the new ones.
    run(slots(300, "0.0009765625"));
    EXPECT_TRUE(session->drainMessages().empty());
    EXPECT_TRUE(waitForLevel(*session->scope(), 300 * voiceLevel));
    EXPECT_EQ(engine->synthesizerCount(), 300);
    run(slots(300, "0.001953125"));
    EXPECT_TRUE(session->drainMessages().empty());
    EXPECT_TRUE(waitForLevel(*session->scope(), 600 * voiceLevel));
    EXPECT_EQ(engine->synthesizerCount(), 300);
    ASSERT_TRUE(waitForSamples(*engine, 48000));
    EXPECT_TRUE(scopeShows(*session->scope(), 600 * voiceLevel));
    EXPECT_EQ(engine->perBlockEventDropCount(), 0u);

    expectKillAllLeavesNothing(*session);
    engine->stop();
}

// A beat swap of most of the slots playing on an engine the server drives, the rest playing on: every voice
// replaced ends, however many, told by the level (old voices add 1/1024, new ones 4/1024) and the count.
TEST_F(LiveSessionJack, ABeatSwapOfMostSlotsEndsEveryVoiceItReplaces) {
    const auto clock = std::make_shared<QuenmoorSynth::QuenmoorClock>(engine, 60); // a beat a second
    session->setSwapClock(clock);
    session->setSwapQuantize(SwapQuantize::nextBeat());
    struct Case {
        int playing;
        int swapped;
    };
    for (const Case& c : {Case{300, 250}, Case{400, 300}}) {
        SCOPED_TRACE(std::to_string(c.swapped) + " swapped of " + std::to_string(c.playing));
        std::string playing;
        std::string swapped;
        for (int i = 0; i < c.playing; ++i)
            playing += "v" + std::to_string(i) + " = 0.0009765625\n";
        for (int i = 0; i < c.swapped; ++i)
            swapped += "v" + std::to_string(i) + " = 0.00390625\n";
        EXPECT_EQ(failureOf(playing), "");
        EXPECT_TRUE(waitForLevel(*session->scope(), c.playing * voiceLevel));
        EXPECT_EQ(failureOf(swapped), "");
        EXPECT_TRUE(session->drainMessages().empty());
        const float after = (c.playing - c.swapped) * voiceLevel + c.swapped * 4 * voiceLevel;
        EXPECT_TRUE(waitForLevel(*session->scope(), after));
        ASSERT_TRUE(waitForSamples(*engine, 24000));
        EXPECT_TRUE(scopeShows(*session->scope(), after));
        EXPECT_EQ(engine->synthesizerCount(), c.playing);
        EXPECT_EQ(engine->perBlockEventDropCount(), 0u);
        EXPECT_EQ(session->trackedSynthCount(), 0);

        expectKillAllLeavesNothing(*session);
    }
    engine->stop();
}

// A snippet that pauses between its swaps until the server's clock has passed the beat reckoned at its
// first one: all of them move, whole, to the next beat; none sounds before it, and from it all do.
TEST_F(LiveSessionJack, ASnippetPausedPastItsBeatSwapsEveryVoiceOnTheNextOne) {
    const auto clock = std::make_shared<QuenmoorSynth::QuenmoorClock>(engine, 60); // a beat a second
    session->setSwapClock(clock);
    session->setSwapQuantize(SwapQuantize::nextBeat());
    std::optional<double> reckoned;
    session->runSnippet(snippetRunning([&](SnippetContext& context) {
        reckoned = SwapQuantize::nextBeat().targetBeat(*clock);
        const auto playSlots = [&](int from, int to) {
            for (int i = from; i < to; ++i)
                EXPECT_TRUE(context.play("v" + std::to_string(i), QuenmoorSynth::ValidBus(0),
                                         [] { return QuenmoorSynth::ValidGeneratorInput(voiceLevel); }));
        };
        playSlots(0, 200);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (clock->currentBeat() < *reckoned + 0.1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        playSlots(200, 400);
    }));
    ASSERT_TRUE(reckoned);
    const double landing = *reckoned + 1;
    EXPECT_EQ(session->pendingSwapBeat(), landing);
    ASSERT_LT(clock->currentBeat(), landing - 0.25);
    EXPECT_EQ(engine->synthesizerCount(), 0);
    EXPECT_TRUE(scopeShows(*session->scope(), 0.0f));
    const std::vector<std::string> messages = session->drainMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind("400 swap(s) moved whole to beat ", 0), 0u) << messages[0];

    EXPECT_TRUE(waitForLevel(*session->scope(), 400 * voiceLevel));
    EXPECT_GE(clock->currentBeat(), landing);
    EXPECT_EQ(engine->synthesizerCount(), 400);
    EXPECT_EQ(engine->perBlockEventDropCount(), 0u);
    EXPECT_TRUE(session->killAll().silent);
    engine->stop();
}
