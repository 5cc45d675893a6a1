#pragma once

// Sessions for tests: a manual main executor installed for the test's lifetime (the test's thread is the
// main thread), and an engine on the offline driver whose blocks the test renders itself, so that the
// engine's sample clock, and every swap clock over it, advance only when the test says so.

#include "QuenmoorLiveCompile/LiveSession.hpp"
#include "QuenmoorLiveCompile/LiveSessionError.hpp"
#include "QuenmoorLiveCompile/SnippetContext.hpp"
#include "QuenmoorLiveCompile/SnippetHarness.hpp"

#include "graphdsl/DSLGraphBuilder.hpp"

#include "QuenmoorSynth/platform/ManualMainExecutor.hpp"
#include "tests/support/EngineTestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace LiveSessionTest {

// What a compiled snippet library holds, written here instead of compiled: the entry the snippet header
// defines, over a body the test chooses.
inline std::function<void(QuenmoorLiveCompile::SnippetContext&)> currentBody;
inline std::atomic<int> entryCalls{0};
inline std::atomic<bool> entryOnMainThread{false};

inline void testSnippetBody(QuenmoorLiveCompile::SnippetContext& context) {
    entryOnMainThread = QuenmoorSynth::isOnMainThread();
    currentBody(context);
}

extern "C" inline void testSnippetEntry(void* ctx) {
    ++entryCalls;
    QuenmoorLiveCompile::runSnippetBody(ctx, &testSnippetBody);
}

inline QuenmoorLiveCompile::CompiledSnippet
snippetRunning(std::function<void(QuenmoorLiveCompile::SnippetContext&)> body) {
    currentBody = std::move(body);
    return QuenmoorLiveCompile::CompiledSnippet{"QMSnippet_00000000000000000000000000000000",
                                                "/nowhere/libQMSnippet.so", &testSnippetEntry, nullptr};
}

/// A voice that adds 1/1024 into bus 0: the level of a run of them tells exactly how many sound.
inline constexpr float voiceLevel = 1.0f / 1024;

/// A graph program of `count` such voices.
inline std::string graphOfVoices(int count) {
    std::string program;
    for (int i = 0; i < count; ++i)
        program += "0.0009765625\n";
    return program;
}

/// A snippet that plays `count` such voices through its context.
inline QuenmoorLiveCompile::CompiledSnippet snippetOfVoices(int count) {
    return snippetRunning([count](QuenmoorLiveCompile::SnippetContext& context) {
        for (int i = 0; i < count; ++i)
            EXPECT_TRUE(context.play([] { return QuenmoorSynth::ValidGeneratorInput(voiceLevel); }));
    });
}

/// A snippet that adds `count` such voices through the engine itself, around the session.
inline QuenmoorLiveCompile::CompiledSnippet snippetAddingToTheEngine(int count) {
    return snippetRunning([count](QuenmoorLiveCompile::SnippetContext& context) {
        for (int i = 0; i < count; ++i)
            context.engine()->add(EngineTest::constant(voiceLevel));
    });
}

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override { QuenmoorSynth::setCurrentMainExecutor(executor); }
    void TearDown() override { QuenmoorSynth::setCurrentMainExecutor(nullptr); }

    /// A started engine and a session over it.
    void start(const EngineTest::EngineShape& shape = {}) {
        engine = EngineTest::makeEngine(shape);
        engine->start();
        session = QuenmoorLiveCompile::LiveSession::make(engine);
    }

    void run(const std::string& program, bool additive = false) {
        session->runGraphDSL(program, additive, QuenmoorLiveCompile::DSLEmptyResources());
    }

    /// The text of the LiveSessionError the run throws; empty when it succeeds.
    std::string failureOf(const std::string& program, bool additive = false) {
        try {
            run(program, additive);
        } catch (const QuenmoorLiveCompile::LiveSessionError& error) {
            return error.description();
        }
        return {};
    }

    /// Renders `blocks` blocks and returns bus `bus` over all of them.
    std::vector<float> renderBus(int blocks, int64_t bus = 0) {
        std::vector<float> samples;
        for (int block = 0; block < blocks; ++block) {
            EngineTest::render(*engine);
            const float* these = engine->audioBuses()[static_cast<size_t>(bus)];
            for (int64_t i = 0; i < engine->blockSize(); ++i)
                samples.push_back(these[i]);
        }
        return samples;
    }

    /// The value of bus 0 over the next block, when the whole block holds one value.
    float steadyLevel() {
        const std::vector<float> samples = renderBus(1);
        for (float sample : samples)
            EXPECT_EQ(sample, samples.front());
        return samples.front();
    }

    std::shared_ptr<QuenmoorSynth::ManualMainExecutor> executor =
        std::make_shared<QuenmoorSynth::ManualMainExecutor>();
    std::shared_ptr<QuenmoorSynth::SynthesisEngine> engine;
    std::shared_ptr<QuenmoorLiveCompile::LiveSession> session;
};

} // namespace LiveSessionTest
