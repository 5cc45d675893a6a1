// Graph runs on an engine that a real JACK server drives (jackd with its dummy backend): the audio thread
// renders while the main thread runs programs, and the session's scope capture shows what sounds.

#include "tests/QuenmoorLiveCompile/LiveSessionTestSupport.hpp"

#include "QuenmoorSynth/drivers/JackAudioDriver.hpp"
#include "QuenmoorSynth/engine/ScopeCapture.hpp"
#include "tests/support/JackTestServer.hpp"

#include <chrono>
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

} // namespace

using LiveSessionJack = SessionTest;

TEST_F(LiveSessionJack, RunsReplaceAndAddOnAnEngineTheServerDrives) {
    QuenmoorTest::JackTestServer server(48000, 256);
    ASSERT_TRUE(server.running()) << server.failure();
    engine = QuenmoorSynth::SynthesisEngine::make(256, std::nullopt, 48000, 2, 0, 16, 16, 1024, 256,
                                                  std::make_shared<QuenmoorSynth::JackAudioDriver>());
    session = LiveSession::make(engine, true);
    ASSERT_NE(session->scope(), nullptr);
    engine->start();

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
