// The scratchpad model: its re-evaluation state over graph runs, compiled runs and edits, the console's cap
// and ids, the status texts of success and failure, mode switches with the starter texts, kill and reset,
// font sizes, files, and the guard that refuses overlapping work. Graph runs are quick; the compiled runs go
// through the real C++ compiler and are few.

#include "tests/QuenmoorLiveCompileUI/ScratchModelTestSupport.hpp"

#include "QuenmoorLiveCompileUI/ScratchText.hpp"

#include "QuenmoorSynth/sequencing/QuenmoorClock.hpp"
#include "graphdsl/DSLGraphBuilder.hpp"
#include "tests/support/GeneratorHarness.hpp"
#include "tests/support/OutsideTools.hpp"

#include <QSignalSpy>

#include <fstream>

using namespace QuenmoorLiveCompileUI;
using ScratchModelTest::ModelTest;
using Kind = ScratchConsoleEntry::Kind;
namespace fs = std::filesystem;

namespace {

// Builds an expected entry whole, so that one comparison covers id, kind, text and location. The
// location defaults to none, so an entry that carries an unexpected one fails the comparison.
ScratchConsoleEntry entry(int64_t id, Kind kind, const QString& text, std::optional<QString> location = {}) {
    return ScratchConsoleEntry{id, kind, text, std::move(location)};
}

} // namespace

namespace QuenmoorLiveCompileUI {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// ReevalState; in the unnamed namespace above, failure messages would not pick it up. The kind is
// cast to int to make it printable.
void PrintTo(const ReevalState& state, std::ostream* out) {
    *out << "kind " << static_cast<int>(state.kind()) << ", beat " << state.untilBeat() << ", diagnostics "
         << state.diagnosticCount();
}
} // namespace QuenmoorLiveCompileUI

TEST(ScratchModelTypes, ModesReevalStatesAndTheirTexts) {
    EXPECT_EQ(scratchEvalModeRawValue(ScratchEvalMode::cpp), "cpp");
    EXPECT_EQ(scratchEvalModeFromRawValue("graphDSL"), ScratchEvalMode::graphDSL);
    // The raw values are matched exactly: an unknown name gives no mode, and so does "GraphDSL",
    // which differs from the known value only in the case of its first letter.
    EXPECT_EQ(scratchEvalModeFromRawValue("swift"), std::nullopt);
    EXPECT_EQ(scratchEvalModeFromRawValue("GraphDSL"), std::nullopt);
    EXPECT_EQ(scratchEvalModeTitle(allScratchEvalModes[0]), "C++");
    EXPECT_EQ(scratchEvalModeTitle(allScratchEvalModes[1]), "Graph DSL");

    EXPECT_FALSE(ReevalState::empty().canEvaluate());
    EXPECT_FALSE(ReevalState::compiling().canEvaluate());
    // A failed state may be evaluated again even with a count of 0. Of the states checked here,
    // only empty and compiling refuse.
    EXPECT_TRUE(ReevalState::failed(0).canEvaluate());
    EXPECT_TRUE(ReevalState::queued(4.0).canEvaluate());
    // The beat and the diagnostic count take part in equality, so the tests below that expect
    // queued(4.0) or failed(1) check the number as well as the kind.
    EXPECT_EQ(ReevalState::queued(4.0), ReevalState::queued(4.0));
    EXPECT_NE(ReevalState::queued(4.0), ReevalState::queued(8.0));
    EXPECT_NE(ReevalState::failed(1), ReevalState::failed(2));
    EXPECT_NE(ReevalState::clean(), ReevalState::dirty());
}

TEST(ScratchModelTypes, TheStarterTextsHaveTheirLinesAndLengths) {
    const QString& cpp = QuenmoorScratchModel::defaultPlaceholder();
    EXPECT_EQ(cpp.count(u'\n'), 13);
    EXPECT_TRUE(cpp.endsWith(
        QString::fromUtf8("context.reportMessage(\"playing 440 Hz sine — stereo, centered\");\n")));
    const QString& graph = QuenmoorScratchModel::graphDSLPlaceholder();
    EXPECT_EQ(graph.count(u'\n'), 6);
    EXPECT_TRUE(graph.startsWith(QString::fromUtf8("# Graph DSL — instant, no compile.")));
    // The addresses are compared, not the texts: the overload that takes a mode must hand out the
    // very same string objects as the two accessors, not copies of them.
    EXPECT_EQ(&QuenmoorScratchModel::defaultPlaceholder(ScratchEvalMode::graphDSL), &graph);
    EXPECT_EQ(&QuenmoorScratchModel::defaultPlaceholder(ScratchEvalMode::cpp), &cpp);
}

TEST_F(ModelTest, ABlankBufferIsEmptyAndRunsMoveTheStateBetweenCleanAndDirty) {
    make(" \n\t\n");
    EXPECT_EQ(model->reevalState(), ReevalState::empty());
    EXPECT_FALSE(model->reevalState().canEvaluate());

    // The model starts in the C++ mode. The switch comes before the run so that the text goes to
    // the graph interpreter and not through the compiler.
    model->switchMode(ScratchEvalMode::graphDSL);
    model->setText("0.25\n");
    EXPECT_EQ(model->reevalState(), ReevalState::dirty());
    EXPECT_TRUE(runAndWait(false));
    EXPECT_EQ(model->reevalState(), ReevalState::clean());
    EXPECT_EQ(model->statusMessage(), "Ran DSL (replaced). Tracked synths: 1.");
    EXPECT_EQ(model->lastEvaluatedText(), QString("0.25\n"));
    // A second run of the same text replaces the first one's voice, so the tracked count stays 1
    // instead of growing to 2.
    EXPECT_TRUE(runAndWait(false));
    EXPECT_EQ(model->reevalState(), ReevalState::clean());
    EXPECT_EQ(model->trackedSynthCount(), 1);

    // The spy is made after the runs, so it counts only what the edits cause: the first edit goes
    // from clean to dirty and signals once, the second goes from dirty to dirty and signals
    // nothing.
    QSignalSpy stateChanges(model.get(), &QuenmoorScratchModel::reevalStateChanged);
    model->setText("0.25\nx");
    EXPECT_EQ(model->reevalState(), ReevalState::dirty());
    model->setText("0.25\ny");
    EXPECT_EQ(stateChanges.count(), 1); // published only when it changes
    // The state follows from comparing the buffer with the text last run, not from whether an edit
    // took place: typing the old text back makes it clean again without a run.
    model->setText("0.25\n");
    EXPECT_EQ(model->reevalState(), ReevalState::clean());

    // An additive run keeps what the last run started: 1 voice from before plus 1 new one gives 2.
    EXPECT_TRUE(runAndWait(true));
    EXPECT_EQ(model->statusMessage(), "Ran DSL (additive). Tracked synths: 2.");
    EXPECT_EQ(model->trackedSynthCount(), 2);
    EXPECT_EQ(consoleTexts().back(), "Ran DSL (additive). Tracked synths: 2.");
    EXPECT_EQ(model->consoleEntries().back().kind, Kind::info);
}

// The graph starter text is what a newcomer first runs: every line of it is heard on both sides, alike.
TEST(ScratchModelTypes, TheGraphStarterTextPlaysCentred) {
    const std::string text = QuenmoorScratchModel::graphDSLPlaceholder().toStdString();
    const std::vector<QuenmoorLiveCompile::DSLOutput> outputs =
        QuenmoorLiveCompile::DSLInterpreter::evaluate(text, QuenmoorLiveCompile::DSLEmptyResources(), 48000);
    ASSERT_EQ(outputs.size(), 2u);
    for (const QuenmoorLiveCompile::DSLOutput& output : outputs) {
        QuenmoorTest::GeneratorHarness harness({.sampleRate = 48000});
        // The parentheses matter: they make 48 entries of 512 each, while braces would make a list
        // of the two numbers 48 and 512.
        const QuenmoorTest::Channels channels = harness.render(output.graph, std::vector<int64_t>(48, 512));
        ASSERT_EQ(channels.size(), 2u) << output.slot.value_or("(bare line)");
        double left = 0, right = 0;
        // Squares are summed so that the positive and negative halves of a wave do not cancel; the
        // two sums then compare the energy of the sides.
        for (size_t i = 0; i < channels[0].size(); ++i) {
            left += channels[0][i] * channels[0][i];
            right += channels[1][i] * channels[1][i];
        }
        // A silent output would make the ratio below 0/0, which tells nothing about balance, so
        // sound on the left is checked for in its own right.
        EXPECT_GT(left, 0.0);
        EXPECT_NEAR(right / left, 1.0, 1e-9) << output.slot.value_or("(bare line)");
    }
}

// A build error names its line and column in the console as a parse error does.
TEST_F(ModelTest, AGraphBuildErrorIsShownAtItsLine) {
    // Only the third line is wrong. Counting columns from 1, "z = OscSin(110, " fills 16 of them,
    // so 'fase' begins at column 17 and the error belongs at 3:17.
    make("x = OscSin(440, mul: 0.1)\ny = OscSin(220, mul: 0.1)\nz = OscSin(110, fase: 0.5)\n");
    model->switchMode(ScratchEvalMode::graphDSL);
    EXPECT_FALSE(runAndWait(false));
    // One entry and no more: the two good lines ahead of the bad one do not produce a "Ran DSL"
    // line of their own.
    ASSERT_EQ(model->consoleEntries().size(), 1u);
    const ScratchConsoleEntry& error = model->consoleEntries().front();
    EXPECT_EQ(error.kind, Kind::error);
    EXPECT_EQ(error.text, "'OscSin' has no parameter 'fase'");
    EXPECT_EQ(error.location, "3:17");
}

// A value a generator holds to its range is said in the console once, at its place, and the run succeeds.
TEST_F(ModelTest, AGraphRunSaysInTheConsoleWhereAValueIsHeldToItsRange) {
    // "Chorus(OscSin(220), " is 20 characters long, so the parameter name starts at column 21,
    // which is where the notice below points, and not at the value 0.5.
    make("Chorus(OscSin(220), delayTime: 0.5, mul: 0.1)\n");
    model->switchMode(ScratchEvalMode::graphDSL);
    EXPECT_TRUE(runAndWait(false));
    EXPECT_TRUE(model->diagnostics().empty());
    // The notice is written before the line that reports the run, so it is at the front and the
    // success text at the back. It is no diagnostic: that list stays empty.
    ASSERT_EQ(model->consoleEntries().size(), 2u);
    const ScratchConsoleEntry& notice = model->consoleEntries().front();
    EXPECT_EQ(notice.kind, Kind::info);
    EXPECT_TRUE(notice.text.startsWith("'Chorus' parameter 'delayTime' is 0.5")) << notice.text.toStdString();
    EXPECT_EQ(notice.location, QStringLiteral("1:21"));
    EXPECT_TRUE(model->consoleEntries().back().text.startsWith("Ran DSL"));
}

TEST_F(ModelTest, AFailedGraphRunReportsItsDiagnosticAndASelectionRunClearsTheFailure) {
    make("0.25 +\n");
    model->switchMode(ScratchEvalMode::graphDSL);
    EXPECT_FALSE(runAndWait(false));
    ASSERT_EQ(model->diagnostics().size(), 1u);
    EXPECT_EQ(model->statusMessage(), QString::fromUtf8("DSL error — 1 diagnostic."));
    EXPECT_EQ(model->reevalState(), ReevalState::failed(1));
    ASSERT_EQ(model->consoleEntries().size(), 1u);
    const ScratchConsoleEntry& error = model->consoleEntries().front();
    EXPECT_EQ(error.kind, Kind::error);
    EXPECT_EQ(error.text, QString::fromStdString(model->diagnostics().front().message));
    // The line of a diagnostic is optional. The assertion ends the test before the next statement
    // could dereference an empty one.
    ASSERT_TRUE(model->diagnostics().front().line.has_value());
    EXPECT_EQ(error.location, QString::number(*model->diagnostics().front().line) + ":" +
                                  QString::number(model->diagnostics().front().column));

    // A failed selection run keeps the buffer's state computed and marks its status.
    model->updateSelection("0.5 *");
    std::optional<bool> answer;
    // No wait is needed: a graph run calls back before runSelection returns, so the answer can be
    // checked on the next line.
    model->runSelection([&](bool succeeded) { answer = succeeded; });
    EXPECT_EQ(answer, false);
    EXPECT_EQ(model->statusMessage(), QString::fromUtf8("Selection — DSL error — 1 diagnostic."));
    EXPECT_EQ(model->reevalState(), ReevalState::dirty());

    model->setText("0.25 +\n"); // the state stays computed from here on
    EXPECT_TRUE(model->reevalState() == ReevalState::dirty());
    // The buffer still holds the broken "0.25 +" while the selection is valid. The run below
    // succeeds, which shows that only the selected text is evaluated.
    model->updateSelection("0.5");
    answer.reset();
    model->runSelection([&](bool succeeded) { answer = succeeded; });
    EXPECT_EQ(answer, true);
    // The count is 1 because neither of the failed runs before left a voice behind.
    EXPECT_EQ(model->statusMessage(), "Ran DSL (selection (added)). Tracked synths: 1.");
    // A selection run does not count as a run of the buffer: no evaluated text is recorded, and
    // the buffer therefore stays dirty in spite of the success.
    EXPECT_EQ(model->lastEvaluatedText(), std::nullopt);
    EXPECT_EQ(model->reevalState(), ReevalState::dirty());
}

TEST_F(ModelTest, ABlankSelectionRunsNothing) {
    make("0.25\n");
    model->switchMode(ScratchEvalMode::graphDSL);
    // A selection of nothing but white space counts as no selection. The callback is still called,
    // with false, so a caller that waits for an answer gets one.
    model->updateSelection(" \n ");
    EXPECT_FALSE(model->hasSelection());
    std::optional<bool> answer;
    model->runSelection([&](bool succeeded) { answer = succeeded; });
    EXPECT_EQ(answer, false);
    EXPECT_TRUE(model->consoleEntries().empty());
    EXPECT_EQ(model->statusMessage(), "");
    EXPECT_EQ(model->trackedSynthCount(), 0);
}

TEST_F(ModelTest, TheConsoleKeepsTheNewest500AndIdsNeverRepeat) {
    make("");
    // One more entry than the console keeps. Ids start at 1, so entry 1 is dropped and 2 to 501
    // remain, each with its id equal to its text.
    for (int i = 1; i <= 501; ++i)
        model->appendConsole(Kind::info, QString::number(i));
    ASSERT_EQ(model->consoleEntries().size(), 500u);
    EXPECT_EQ(model->consoleEntries().front(), entry(2, Kind::info, "2"));
    EXPECT_EQ(model->consoleEntries().back(), entry(501, Kind::info, "501"));
    model->clearConsole();
    EXPECT_TRUE(model->consoleEntries().empty());
    // Clearing does not restart the numbering. The last id given was 501, so this entry gets 502,
    // and consoleSeq reports that last id.
    model->appendConsole(Kind::error, "next", QString("3:4"));
    EXPECT_EQ(model->consoleEntries().front(), entry(502, Kind::error, "next", QString("3:4")));
    EXPECT_EQ(model->consoleSeq(), 502);
}

TEST_F(ModelTest, ARunWithAPendingSwapIsQueuedUntilTheSwapLands) {
    make("a = 0.25\n");
    model->switchMode(ScratchEvalMode::graphDSL);
    auto clock = std::make_shared<QuenmoorSynth::QuenmoorClock>(engine, 6000); // 480 samples a beat
    // Clock and quantization have to be set before the run, since they decide when its swap lands.
    // With bars of 4 beats it is due at beat 4, the beat that the queued state carries.
    session->setSwapClock(clock);
    session->setSwapQuantize(QuenmoorLiveCompile::SwapQuantize::nextBar(4));
    EXPECT_TRUE(runAndWait(false));
    EXPECT_EQ(model->reevalState(), ReevalState::queued(4.0));
    // Refreshing before the swap has landed must change nothing: the engine has not rendered since
    // the run, so beat 4 is still ahead.
    model->refreshQueuedState();
    EXPECT_EQ(model->reevalState(), ReevalState::queued(4.0));
    // Beats pass only while the engine renders, so the loop has to render itself. Beat 4.5 is
    // sample 2160 at 480 samples a beat, half a beat beyond the swap at sample 1920, which keeps
    // the check off the boundary.
    while (clock->currentBeat() < 4.5)
        EngineTest::render(*engine);
    model->refreshQueuedState();
    EXPECT_EQ(model->reevalState(), ReevalState::clean());
}

TEST_F(ModelTest, FontSizesAreClampedAndWrappingToggles) {
    make("");
    struct Case {
        double start;
        double step;
        double expected;
    };
    // The start value 40 tells where the clamping happens. One step down gives 39, held to 32; had
    // setFontSize already clamped 40 to 32, the step would have ended at 31. So the sum is
    // clamped, not the value that was set.
    for (const Case& c :
         {Case{30.0, 5.0, 32.0}, Case{11.0, -5.0, 9.0}, Case{32.0, 1.0, 32.0}, Case{9.0, -1.0, 9.0},
          Case{40.0, 1.0, 32.0}, Case{40.0, -1.0, 32.0}, Case{13.0, 1.0, 14.0}}) {
        model->setFontSize(c.start);
        model->bumpFontSize(c.step);
        EXPECT_EQ(model->fontSize(), c.expected) << c.start << " + " << c.step;
    }
    model->resetFontSize();
    EXPECT_EQ(model->fontSize(), 13.0);
    EXPECT_TRUE(model->wrapsLines());
    model->toggleWrapsLines();
    model->toggleWrapsLines();
    EXPECT_TRUE(model->wrapsLines());
}

TEST_F(ModelTest, SwitchingModesSwapsAnUntouchedStarterTextAndForgetsTheLastRun) {
    make(QuenmoorScratchModel::defaultPlaceholder());
    QSignalSpy modeChanges(model.get(), &QuenmoorScratchModel::evalModeChanged);
    model->switchMode(ScratchEvalMode::graphDSL);
    EXPECT_EQ(model->text(), QuenmoorScratchModel::graphDSLPlaceholder());
    ASSERT_EQ(modeChanges.count(), 1);
    // The signal carries the mode that was left first and the new mode second.
    EXPECT_EQ(modeChanges.front().at(0).value<ScratchEvalMode>(), ScratchEvalMode::cpp);
    EXPECT_EQ(modeChanges.front().at(1).value<ScratchEvalMode>(), ScratchEvalMode::graphDSL);

    // The graph starter text runs as it stands: one slot and one tracked voice.
    EXPECT_TRUE(runAndWait(false));
    EXPECT_EQ(model->statusMessage(), "Ran DSL (replaced). Tracked synths: 1.");
    EXPECT_EQ(model->reevalState(), ReevalState::clean());

    model->switchMode(ScratchEvalMode::graphDSL); // the current mode: nothing happens
    EXPECT_EQ(model->reevalState(), ReevalState::clean());
    EXPECT_EQ(modeChanges.count(), 1);

    // The graph starter text was run but never edited, so it is still exchanged for the C++ one.
    // The last run is forgotten with the switch, which leaves the new text dirty.
    model->switchMode(ScratchEvalMode::cpp);
    EXPECT_EQ(model->text(), QuenmoorScratchModel::defaultPlaceholder());
    EXPECT_EQ(model->reevalState(), ReevalState::dirty());
    EXPECT_EQ(model->lastEvaluatedText(), std::nullopt);
    // A copy, since auto drops the reference. Holding a reference would compare the console with
    // itself after the switch below.
    const auto consoleBefore = model->consoleEntries();
    const QString statusBefore = model->statusMessage();

    // From here on the buffer is the user's own text and not a starter text, so the switch has to
    // leave it alone.
    model->setText("0.5\n");
    model->switchMode(ScratchEvalMode::graphDSL);
    EXPECT_EQ(model->text(), "0.5\n");
    EXPECT_EQ(model->reevalState(), ReevalState::dirty());
    EXPECT_EQ(model->consoleEntries(), consoleBefore);
    EXPECT_EQ(model->statusMessage(), statusBefore);
    EXPECT_EQ(model->trackedSynthCount(), 1); // what plays is not touched
}

TEST_F(ModelTest, KillStopsTheSoundAndKeepsTheBufferAndResetEmptiesTheConsole) {
    make("a = 0.25\n0.125\n");
    model->switchMode(ScratchEvalMode::graphDSL);
    EXPECT_TRUE(runAndWait(false));
    // Additions reach the engine's count when it renders. The 2 are the voice in slot a and the
    // one of the bare line; only the latter is a tracked synth.
    EngineTest::render(*engine);
    EXPECT_EQ(engine->synthesizerCount(), 2);
    model->clearTracked();
    EXPECT_EQ(model->statusMessage(), "Killed all sound (tracked synths + named slots cleared).");
    EXPECT_EQ(model->text(), "a = 0.25\n0.125\n");
    EXPECT_EQ(model->trackedSynthCount(), 0);
    EXPECT_EQ(session->slotCount(), 0);
    // Removals, too, show in the engine's count after a render, whereas the model's tracked count
    // and the session's slots are already 0 before it.
    EngineTest::render(*engine);
    EXPECT_EQ(engine->synthesizerCount(), 0);
    // The text is exactly what was run, yet the state is dirty: a kill ends the claim that the
    // buffer is what sounds.
    EXPECT_EQ(model->reevalState(), ReevalState::dirty());
    EXPECT_FALSE(model->consoleEntries().empty());

    const int64_t seq = model->consoleSeq();
    model->resetSession();
    EXPECT_EQ(model->statusMessage(), "Session reset.");
    EXPECT_TRUE(model->consoleEntries().empty());
    // The reset empties the console but keeps the id counter, so that ids from before the reset
    // are not given out again.
    EXPECT_EQ(model->consoleSeq(), seq);
    model->appendConsole(Kind::info, "after");
    EXPECT_EQ(model->consoleEntries().front().id, seq + 1);
}

TEST_F(ModelTest, AKillTheEngineRefusesSaysTheSynthsStillPlay) {
    EngineTest::EngineShape shape;
    shape.eventQueueCapacity = 4;
    make("0.25\n0.125\n", shape);
    model->switchMode(ScratchEvalMode::graphDSL);
    EXPECT_TRUE(runAndWait(false));
    // This render drains the run's two additions from the queue of 4. Without it they would still
    // take two places, and the loop below could not place all four of its nodes.
    EngineTest::render(*engine);
    // Someone else fills the engine's queue before the kill can remove the voices.
    for (int i = 0; i < 4; ++i)
        engine->add(EngineTest::constant(0.0));
    const size_t consoleBefore = model->consoleEntries().size();
    model->clearTracked();
    EXPECT_EQ(
        model->statusMessage(),
        "Some synths are still playing: the engine's queue was full. Kill All Sound again to stop them.");
    // The two voices stay tracked although the kill was asked for, because their removal was
    // refused; dropping them from the count would leave the next kill nothing to stop.
    EXPECT_EQ(model->trackedSynthCount(), 2);
    ASSERT_GT(model->consoleEntries().size(), consoleBefore);
    EXPECT_EQ(model->consoleEntries().back().kind, Kind::message);
    EXPECT_TRUE(model->consoleEntries().back().text.contains("pending queue full"));

    EngineTest::render(*engine); // the queue drains; the next kill stops them, and the others' voices too
    model->clearTracked();
    EXPECT_EQ(model->trackedSynthCount(), 0);
    // The 4 other nodes are the constants that the loop above added directly to the engine. They
    // are named apart since the session never tracked them.
    EXPECT_EQ(model->statusMessage(),
              "Killed all sound (tracked synths + named slots cleared, and 4 other nodes on the engine).");
    EngineTest::render(*engine);
    EXPECT_EQ(engine->synthesizerCount(), 0);
}

// A snippet may add to the engine itself (context.engine()->add(...)) besides what the session tracks:
// Kill All Sound stops that as well, and says so.
TEST_F(ModelTest, KillAlsoStopsWhatASnippetAddedToTheEngineItself) {
    make("0.25\n");
    model->switchMode(ScratchEvalMode::graphDSL);
    EXPECT_TRUE(runAndWait(false));
    // Added past the session, so the model's tracked count does not include it.
    engine->add(EngineTest::constant(0.125));
    EngineTest::render(*engine);
    // 0.25 from the run plus 0.125 from the direct addition. Both are exact binary fractions, so
    // the sum can be compared without a tolerance.
    EXPECT_EQ(EngineTest::busSamples(*engine, 0).front(), 0.375f);
    model->clearTracked();
    EXPECT_EQ(model->statusMessage(),
              "Killed all sound (tracked synths + named slots cleared, and 1 other node on the engine).");
    EngineTest::render(*engine);
    EXPECT_EQ(engine->synthesizerCount(), 0);
    for (const float sample : EngineTest::busSamples(*engine, 0))
        ASSERT_EQ(sample, 0.0f);
}

// The status tells what sounds at each step of a texture of a thousand voices: run, run again, kill. Each
// voice adds 1/1024 into bus 0, so the level tells how many sound.
TEST_F(ModelTest, AThousandVoicesRunTwiceAndKilledAreWhatTheStatusSays) {
    QString program;
    for (int i = 0; i < 1000; ++i)
        program += "0.0009765625\n";
    make(program);
    model->switchMode(ScratchEvalMode::graphDSL);
    // The second pass has to replace the first one's voices. If they went on sounding, the level
    // would be 2000/1024 instead of 1000/1024. Every partial sum of 1/1024 is exact in a float, so
    // equality holds.
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_TRUE(runAndWait(false));
        EXPECT_EQ(model->statusMessage(), "Ran DSL (replaced). Tracked synths: 1000.");
        // Integer division makes this 3 + 2 = 5 blocks. More than one is rendered so that the
        // whole batch of changes has taken effect before the count and the level are read.
        EngineTest::render(*engine, 1000 / 256 + 2);
        EXPECT_EQ(engine->synthesizerCount(), 1000);
        EXPECT_EQ(EngineTest::busSamples(*engine, 0).front(), 1000.0f / 1024);
    }
    model->clearTracked();
    EXPECT_EQ(model->statusMessage(), "Killed all sound (tracked synths + named slots cleared).");
    EXPECT_EQ(model->trackedSynthCount(), 0);
    EngineTest::render(*engine, 2);
    EXPECT_EQ(engine->synthesizerCount(), 0);
    // Silence is checked over many blocks, not just the first, so that a voice that starts late
    // would be noticed.
    for (int block = 0; block < 100; ++block) {
        EngineTest::render(*engine);
        for (const float sample : EngineTest::busSamples(*engine, 0))
            ASSERT_EQ(sample, 0.0f);
    }

    // More than the engine's queue holds while nothing renders: one line says how many could not start.
    QString tooMany;
    for (int i = 0; i < 2000; ++i)
        tooMany += "0.0009765625\n";
    model->setText(tooMany);
    // The run answers false even if a part of the voices did start. The message is checked against
    // that part: with 1200 tracked, it would have to begin "800 of 2000".
    EXPECT_FALSE(runAndWait(false));
    EXPECT_EQ(model->statusMessage(), QString::fromUtf8("DSL error — 1 diagnostic."));
    ASSERT_EQ(model->diagnostics().size(), 1u);
    EXPECT_EQ(model->consoleEntries().back().kind, Kind::error);
    EXPECT_TRUE(model->consoleEntries().back().text.startsWith(
        QString::number(2000 - model->trackedSynthCount()) + " of 2000 voices could not start: "));
}

// An engine whose audio thread has stopped cannot be asked what it still plays: the kill says so rather
// than that all is silent.
TEST_F(ModelTest, AKillOnAnEngineWhoseAudioThreadStoppedDoesNotClaimSilence) {
    // The engine is built here instead of by make(), which gives no way to pass a driver.
    engine = QuenmoorSynth::SynthesisEngine::make(64, std::nullopt, 48000, 2, 0, 16, 16, 1024, 256,
                                                  std::make_shared<EngineTest::StalledLiveDriver>());
    engine->start();
    // No source or library folders are passed: the graph mode used below compiles nothing.
    session = QuenmoorLiveCompile::LiveSession::make(engine);
    model = std::make_unique<QuenmoorLiveCompileUI::QuenmoorScratchModel>(session, "0.25\n");
    model->switchMode(ScratchEvalMode::graphDSL);
    EXPECT_TRUE(runAndWait(false));
    model->clearTracked();
    EXPECT_EQ(model->statusMessage(),
              "Sound may still be playing: the audio thread has not rendered for a while, so the engine "
              "could not be asked. Kill All Sound again once it plays.");
    // The voice is not given up as stopped. It stays tracked, so that the repeated kill which the
    // status asks for still has it to remove.
    EXPECT_EQ(model->trackedSynthCount(), 1);
    engine->stop();
}

TEST_F(ModelTest, TheEngineTogglesBetweenStoppedAndStarted) {
    make("");
    // make() has already started the engine, so the first toggle stops it.
    model->toggleEngine();
    EXPECT_FALSE(engine->isRunning());
    EXPECT_EQ(model->statusMessage(), "Engine stopped.");
    model->toggleEngine();
    EXPECT_TRUE(engine->isRunning());
    EXPECT_EQ(model->statusMessage(), "Engine started.");
}

TEST_F(ModelTest, FilesLoadAndSaveAsUTF8AndFailuresLeaveTheBuffer) {
    make("0.25\n");
    QuenmoorTest::TemporaryFolder folder;
    const fs::path saved = folder / "snippet.cpp";
    model->setText(QString::fromUtf8("// é — \n0.5\n"));
    model->save(saved);
    EXPECT_EQ(model->statusMessage(), "Saved snippet.cpp.");
    EXPECT_EQ(model->documentURL(), saved);
    // The file is read back as raw bytes, which shows that the accented letter and the dash were
    // written as UTF-8 and that the line ends were not changed.
    const auto bytes = QuenmoorTest::readFileBytes(saved);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "// é — \n0.5\n");

    const fs::path windows = folder / "windows.cpp";
    // Both foreign line ends are covered: the pair \r\n after 'a' and the lone \r after 'b' each
    // become one \n, which gives "a\nb\nc\n".
    QuenmoorTest::writeFileBytes(windows, {'a', '\r', '\n', 'b', '\r', 'c', '\n'});
    model->load(windows);
    EXPECT_EQ(model->text(), "a\nb\nc\n");
    EXPECT_EQ(model->documentURL(), windows);
    EXPECT_EQ(model->statusMessage(), "Loaded windows.cpp.");
    EXPECT_EQ(model->reevalState(), ReevalState::dirty());

    const fs::path invalid = folder / "latin1.cpp";
    // In UTF-8 the byte 0xE9 opens a sequence of three bytes, and a line feed cannot continue it,
    // so the file cannot be decoded.
    QuenmoorTest::writeFileBytes(invalid, {'a', 0xE9, '\n'});
    EXPECT_THROW(model->load(invalid), ScratchFileError);
    EXPECT_THROW(model->load(folder / "missing.cpp"), ScratchFileError);
    EXPECT_EQ(model->text(), "a\nb\nc\n");
    EXPECT_EQ(model->documentURL(), windows);
    // EXPECT_THROW above swallows the exception, so the load is repeated to get hold of the error
    // that reportLoadError needs.
    try {
        model->load(invalid);
    } catch (const ScratchFileError& error) {
        model->reportLoadError(invalid, error);
    }
    EXPECT_EQ(model->statusMessage(), "Load failed (latin1.cpp): The file is not UTF-8 text.");

    const fs::path unwritable = folder / "no-such-folder" / "x.cpp";
    try {
        model->save(unwritable);
        // Reached only if the save did not throw.
        ADD_FAILURE() << "saved into a missing folder";
    } catch (const ScratchFileError& error) {
        model->reportSaveError(unwritable, error);
    }
    EXPECT_TRUE(model->statusMessage().startsWith("Save failed (x.cpp): "));
    // A failed save must not make the missing path the document's place: the last file that loaded
    // stays the current one.
    EXPECT_EQ(model->documentURL(), windows);

    // The same file is overwritten with white space only. Loading it yields empty rather than
    // dirty, by the same rule as for a blank buffer that was typed.
    QuenmoorTest::writeFileBytes(windows, {' ', '\n'});
    model->load(windows);
    EXPECT_EQ(model->reevalState(), ReevalState::empty());
}

TEST_F(ModelTest, CompletionInTheGraphModeAnswersNothingAtOnce) {
    make("OscS");
    model->switchMode(ScratchEvalMode::graphDSL);
    std::optional<size_t> count;
    // The optional tells "never called" from "called with no items"; the callback has to have run
    // before completionItems returns, as nothing here waits.
    model->completionItems(
        0, 4, [&](std::vector<QuenmoorLiveCompile::LSPCompletionItem> items) { count = items.size(); });
    EXPECT_EQ(count, 0u);
}

TEST_F(ModelTest, FormattingRewritesTheBufferOnceAndKeepsAnEditMadeMeanwhile) {
    make(" \n");
    bool finished = false;
    // A blank buffer is finished inside the call itself, without a console line and without any
    // need for waitFor.
    model->formatBuffer([&] { finished = true; });
    EXPECT_TRUE(finished);
    EXPECT_TRUE(model->consoleEntries().empty());

    model->setText("int  x=1;\n");
    finished = false;
    // This time the formatter really runs. Its result can arrive only while the event loop is
    // served, so everything up to the waitFor below is checked with the work surely still under
    // way.
    model->formatBuffer([&] { finished = true; });
    EXPECT_TRUE(model->isCompiling());
    EXPECT_EQ(model->reevalState(), ReevalState::compiling());
    std::optional<bool> refused;
    // An overlapping run is turned away with an immediate false. It is neither queued for later
    // nor left without an answer.
    model->run(false, [&](bool succeeded) { refused = succeeded; });
    EXPECT_EQ(refused, false);
    // Neither mode runs while the formatter works; a mode switch and a kill keep the compiling state.
    model->switchMode(ScratchEvalMode::graphDSL);
    refused.reset();
    model->run(true, [&](bool succeeded) { refused = succeeded; });
    EXPECT_EQ(refused, false);
    model->clearTracked();
    EXPECT_EQ(model->reevalState(), ReevalState::compiling());
    // The refused runs, the mode switch and the kill have all left the console as it was, so
    // "Formatted." is its only entry once the formatter is done.
    EXPECT_TRUE(model->consoleEntries().empty());
    ASSERT_TRUE(waitFor([&] { return finished; }));
    // The result still lands although the mode was switched meanwhile: what counts is that the
    // text is the one the formatter was given.
    EXPECT_EQ(model->text(), "int x = 1;\n");
    EXPECT_EQ(consoleTexts(), std::vector<QString>{"Formatted."});
    EXPECT_FALSE(model->isCompiling());
    EXPECT_EQ(model->reevalState(), ReevalState::dirty());

    // Made after the first rewrite, so that only a signal from formatting the already formatted
    // text would be counted.
    QSignalSpy textChanges(model.get(), &QuenmoorScratchModel::textChanged);
    finished = false;
    model->formatBuffer([&] { finished = true; });
    ASSERT_TRUE(waitFor([&] { return finished; }));
    EXPECT_EQ(textChanges.count(), 0); // already formatted: not assigned
    EXPECT_EQ(consoleTexts().back(), "Formatted.");

    finished = false;
    model->setText("int  y=2;\n");
    model->formatBuffer([&] { finished = true; });
    // The formatter was handed y=2 and the buffer now says y=3. Writing the result back would lose
    // the edit, so it is dropped and the console says so with an error entry.
    model->setText("int  y=3;\n"); // typed while the formatter runs
    // The edit does not turn the state dirty yet: compiling holds until the formatter has reported
    // back, and only then is the state worked out from the text again.
    EXPECT_EQ(model->reevalState(), ReevalState::compiling());
    ASSERT_TRUE(waitFor([&] { return finished; }));
    EXPECT_EQ(model->text(), "int  y=3;\n");
    EXPECT_EQ(model->consoleEntries().back().kind, Kind::error);
    EXPECT_EQ(consoleTexts().back(),
              QString::fromUtf8("Buffer changed during formatting — result discarded."));
    EXPECT_EQ(model->reevalState(), ReevalState::dirty());
}
