#pragma once

// A scratchpad model over a live session whose engine renders only when the test says so (the offline
// test driver), and whose compiled snippets link the libraries of this build. The test's thread is the
// application's thread; waits serve the Qt event loop, so that compiled runs, formats and renders can
// report back.

#include "QuenmoorLiveCompileUI/QuenmoorScratchModel.hpp"
#include "tests/QuenmoorLiveCompileUI/QtPrinting.hpp"

#include "QuenmoorLiveCompile/LiveSession.hpp"

#include "QuenmoorSynth/platform/MainExecutor.hpp"
#include "tests/support/EngineTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ScratchModelTest {

inline const std::string libraryFolder = std::string(QUENMOOR_BINARY_DIR) + "/lib";

class ModelTest : public ::testing::Test {
protected:
    void make(const QString& initialText, const EngineTest::EngineShape& shape = {}) {
        engine = EngineTest::makeEngine(shape);
        engine->start();
        session = QuenmoorLiveCompile::LiveSession::make(
            engine, false, {QUENMOOR_SOURCE_DIR}, {libraryFolder},
            {"QuenmoorDynamic", "QuenmoorLiveCompileDynamic"}, {libraryFolder});
        model = std::make_unique<QuenmoorLiveCompileUI::QuenmoorScratchModel>(session, initialText);
    }

    /// Serves the event loop until `done()`; compiles on a loaded two-core machine are slow.
    template <class Done>
    bool waitFor(Done done, std::chrono::milliseconds timeout = std::chrono::minutes(10)) {
        return QuenmoorSynth::currentMainExecutor()->runUntil(done, timeout);
    }

    /// run() and wait for its answer.
    bool runAndWait(bool additive) {
        std::optional<bool> answer;
        model->run(additive, [&](bool succeeded) { answer = succeeded; });
        EXPECT_TRUE(waitFor([&] { return answer.has_value(); }));
        return answer.value_or(false);
    }

    std::vector<QString> consoleTexts() const {
        std::vector<QString> texts;
        for (const auto& entry : model->consoleEntries())
            texts.push_back(entry.text);
        return texts;
    }

    std::shared_ptr<QuenmoorSynth::SynthesisEngine> engine;
    std::shared_ptr<QuenmoorLiveCompile::LiveSession> session;
    std::unique_ptr<QuenmoorLiveCompileUI::QuenmoorScratchModel> model;
};

/// A snippet whose routine is paced by sleeping: it never waits on the engine's clock.
inline const char* const sleepingRoutineSnippet =
    "QuenmoorRoutine([](QuenmoorRoutineContext& ctx) {\n"
    "    for (;;) {\n"
    "        ctx.add(std::make_shared<ClosureSynthesizer>(ValidBus(0), [] { return "
    "ValidGeneratorInput(0.25); "
    "}));\n"
    "        std::this_thread::sleep_for(std::chrono::milliseconds(50));\n"
    "    }\n"
    "}).start(context.engine());\n";

/// True when an entry of the model's console holds `words`.
inline bool consoleSays(const QuenmoorLiveCompileUI::QuenmoorScratchModel& model, const std::string& words) {
    const auto& entries = model.consoleEntries();
    return std::any_of(entries.begin(), entries.end(),
                       [&](const QuenmoorLiveCompileUI::ScratchConsoleEntry& entry) {
                           return entry.text.toStdString().find(words) != std::string::npos;
                       });
}

} // namespace ScratchModelTest
