// The scratchpad view: the badge, meter and status texts by state, the console column and its Clear
// button, the engine button, the mode picker and the editor's binding to the model.

#include "QuenmoorLiveCompileUI/QuenmoorScratchModel.hpp"
#include "QuenmoorLiveCompileUI/QuenmoorScratchView.hpp"
#include "QuenmoorLiveCompileUI/ScratchEditor.hpp"
#include "QuenmoorLiveCompileUI/ScratchScopeView.hpp"
#include "QuenmoorLiveCompileUI/ScratchSyntaxHighlighter.hpp"
#include "QuenmoorLiveCompileUI/ScratchTextView.hpp"
#include "tests/QuenmoorLiveCompileUI/QtPrinting.hpp"

#include "QuenmoorLiveCompile/LiveSession.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "tests/support/EngineTestSupport.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QScrollBar>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>

#include <gtest/gtest.h>

#include "tests/QuenmoorLiveCompileUI/ScratchWindowTestSupport.hpp"

#include <memory>
#include <optional>
#include <vector>

using namespace QuenmoorLiveCompileUI;

namespace {

// Members are destroyed in reverse order of declaration, so the view goes before the model whose
// raw pointer it holds, and the model before the session and engine.
class ViewTest : public ::testing::Test {
protected:
    // The view is shown and pending events are served before returning, so tests read sizes and
    // texts from a view that is already laid out. `attachScope` decides whether the session gets a
    // capture, and with it whether the view has a scope.
    void make(const QString& text, bool attachScope = true) {
        engine = EngineTest::makeEngine({});
        session = QuenmoorLiveCompile::LiveSession::make(engine, attachScope);
        engine->start();
        model = std::make_unique<QuenmoorScratchModel>(session, text);
        view = std::make_unique<QuenmoorScratchView>(model.get());
        view->resize(1000, 600);
        view->show();
        QApplication::processEvents();
    }

    std::shared_ptr<QuenmoorSynth::SynthesisEngine> engine;
    std::shared_ptr<QuenmoorLiveCompile::LiveSession> session;
    std::unique_ptr<QuenmoorScratchModel> model;
    std::unique_ptr<QuenmoorScratchView> view;
};

/// A driver whose render call began long ago and has not returned: the audio thread looks stuck. The test
/// renders the engine's blocks itself, as with the offline driver.
class StuckDriver final : public QuenmoorSynth::AudioDriver {
public:
    // Setting up, starting and stopping do nothing, so `engine->start()` brings up no audio thread
    // that would call into the engine.
    void setup(QuenmoorSynth::SynthesisEngine&) override {}
    void start() override {}
    void stop() override {}
    // The same start time comes back at each call, so the one render call seems to be still in
    // progress however often the model looks.
    int64_t renderInProgressSince() const noexcept override { return 1; }
};

// Once the audio thread is stuck a run's status leads with the notice that nothing will sound, and the
// status line, as wide as in the window the program opens on a 1440-pixel screen, shows that notice rather
// than cutting it.
TEST(ScratchViewStatus, ARunAfterTheAudioThreadIsStuckShowsThatNothingWillSoundFirst) {
    auto engine = QuenmoorSynth::SynthesisEngine::make(64, std::nullopt, 48000, 2, 0, 16, 16, 1024, 256,
                                                       std::make_shared<StuckDriver>());
    auto session = QuenmoorLiveCompile::LiveSession::make(engine, false);
    engine->start();
    QuenmoorScratchModel model(session, "0.25\n");
    QuenmoorScratchView view(&model);
    view.resize(1080, 675);
    view.show();
    QApplication::processEvents();
    // Comes before the run, since the status can lead with the notice only once the model knows
    // that the audio thread is stuck.
    ASSERT_TRUE(model.checkAudioThread());

    model.switchMode(ScratchEvalMode::graphDSL);
    // Empty until the callback comes, which tells a callback that never ran from a run that
    // failed. No events are served before the check, so a graph run has to call back before
    // `run()` returns.
    std::optional<bool> ran;
    model.run(false, [&](bool succeeded) { ran = succeeded; });
    ASSERT_EQ(ran, true);
    // Lets the status line take in the new text at its laid-out width before the full and the
    // shown text are compared.
    QApplication::processEvents();
    // `statusLineText()` is the whole status, notice and run result together;
    // `statusLineShownText()` is what fits in the line. The notice has to survive in the second
    // one as well.
    EXPECT_EQ(view.statusLineText(),
              QuenmoorScratchModel::silentUntilRestartText() + " Ran DSL (replaced). Tracked synths: 1.");
    EXPECT_TRUE(view.statusLineShownText().startsWith("Nothing will sound until the program is restarted"))
        << view.statusLineShownText().toStdString();
    EXPECT_NE(view.statusLineShownText(), view.statusLineText()); // shortened, at its end
    engine->stop();
}

// The badge functions are static and take only the state, so no view, model or engine is needed
// here.
TEST(ScratchViewTexts, TheBadgeFollowsTheReevaluationState) {
    struct Case {
        ReevalState state;
        QString label;
        QString help;
        QColor colour;
    };
    // The three failed states share label and colour and differ only in the help: no count for 0,
    // the singular for 1, the plural for 2. Beat 32.6 must read 33, which a truncated number would
    // miss.
    const std::vector<Case> cases = {
        {ReevalState::empty(), "empty", "Nothing to evaluate.", QColor(142, 142, 147)},
        {ReevalState::clean(), "clean", "Buffer matches what is playing. Ctrl+Enter re-runs it.",
         QColor(52, 199, 89)},
        {ReevalState::dirty(), "dirty",
         QString::fromUtf8("Edited since the last run \u2014 Ctrl+Enter to re-evaluate."),
         QColor(255, 204, 0)},
        {ReevalState::compiling(), "compiling", QString::fromUtf8("Compiling\u2026"), QColor(0, 122, 255)},
        {ReevalState::failed(0), "failed", "Last run failed to compile.", QColor(255, 59, 48)},
        {ReevalState::failed(1), "failed", QString::fromUtf8("Last run failed \u2014 1 diagnostic."),
         QColor(255, 59, 48)},
        {ReevalState::failed(2), "failed", QString::fromUtf8("Last run failed \u2014 2 diagnostics."),
         QColor(255, 59, 48)},
        {ReevalState::queued(32.6), "queued", QString::fromUtf8("Compiled \u2014 swap lands on beat 33."),
         QColor(175, 82, 222)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QuenmoorScratchView::reevalBadgeLabel(c.state), c.label);
        EXPECT_EQ(QuenmoorScratchView::reevalBadgeHelp(c.state), c.help);
        EXPECT_EQ(QuenmoorScratchView::reevalBadgeColor(c.state), c.colour) << c.label.toStdString();
    }
}

TEST(ScratchViewTexts, MetersTurnOrangeAboveHalfAndRedAbove08AndFillAtMostTheBar) {
    struct Case {
        double load;
        QColor colour;
        double fill;
        QString percent;
    };
    const QColor green(52, 199, 89), orange(255, 149, 0), red(255, 59, 48);
    // Both limits belong to the lower colour: 0.5 is still green and 0.8 still orange, while 0.81
    // is red. Only the fill is clamped to 0 through 1; the text keeps the real load, so 1.25 fills
    // the bar and reads 125%, and -0.2 leaves it empty and reads -20%.
    const std::vector<Case> cases = {
        {0.0, green, 0.0, "0%"},    {0.034, green, 0.034, "3%"}, {0.5, green, 0.5, "50%"},
        {0.8, orange, 0.8, "80%"},  {0.81, red, 0.81, "81%"},    {1.25, red, 1.0, "125%"},
        {-0.2, green, 0.0, "-20%"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QuenmoorScratchView::cpuMeterColor(c.load), c.colour) << c.load;
        EXPECT_DOUBLE_EQ(QuenmoorScratchView::cpuMeterFill(c.load), c.fill) << c.load;
        EXPECT_EQ(QuenmoorScratchView::percentText(c.load), c.percent) << c.load;
    }
    // The sample rate is cut to whole hertz, not rounded: 48000.9 reads 48000. The load goes from
    // 0.034 to 3%, as in the table above.
    EXPECT_EQ(QuenmoorScratchView::engineSummaryText(48000.9, 2, 0.034),
              QString::fromUtf8("48000 Hz \u00b7 2 ch \u00b7 CPU 3%"));
}

TEST_F(ViewTest, AnEmptyStatusReadsReadyAndALongOneIsShortenedInItsMiddle) {
    make("x = 1\n");
    EXPECT_EQ(view->statusLineText(), "Ready.");
    EXPECT_GE(view->minimumWidth(), 820);
    EXPECT_GE(view->minimumHeight(), 420);
    // The column is reached as the grandparent of the Clear button, so a change in how the console
    // header is nested breaks this lookup even if the layout looks the same.
    QWidget* consoleColumn = view->clearConsoleButton()->parentWidget()->parentWidget();
    EXPECT_EQ(consoleColumn->width(), QuenmoorScratchView::consoleWidth);
    // Widening the window must leave the console column at its fixed width; the extra space goes
    // to the rest of the view.
    view->resize(1400, 700);
    QApplication::processEvents();
    EXPECT_EQ(consoleColumn->width(), QuenmoorScratchView::consoleWidth);

    const QString long_ = "Start " + QString("x").repeated(400) + " end.";
    // Runs before `clearTracked()`, so the status checked below has to be the later one, replacing
    // whatever the reset left.
    model->resetSession();
    model->clearTracked();
    // A status the model sets (Kill All Sound) is shown as it stands.
    EXPECT_EQ(view->statusLineText(), "Killed all sound (tracked synths + named slots cleared).");
    // A label on its own, so the width is under the test's control. The text has 6 + 400 + 5 = 411
    // characters, far too many for 200 pixels: `text()` must lose its middle to an ellipsis and
    // keep both ends, while `fullText()` stays whole.
    ElidedLabel label;
    label.resize(200, 20);
    label.setFullText(long_);
    EXPECT_EQ(label.fullText(), long_);
    EXPECT_TRUE(label.text().startsWith("Start "));
    EXPECT_TRUE(label.text().endsWith(" end."));
    EXPECT_TRUE(label.text().contains(QChar(0x2026)));
}

TEST_F(ViewTest, TheConsoleShowsEntriesAndClearEmptiesItWhileIdsGoOn) {
    make("x = 1\n");
    EXPECT_FALSE(view->clearConsoleButton()->isEnabled());
    model->appendConsole(ScratchConsoleEntry::Kind::error, "expected expression", QString("3:5"));
    model->appendConsole(ScratchConsoleEntry::Kind::message, "first line\nsecond line");
    model->appendConsole(ScratchConsoleEntry::Kind::info, "Formatted.");
    EXPECT_TRUE(view->clearConsoleButton()->isEnabled());
    const QString text = view->consoleText();
    // Each kind has its own marker, and the position stands between marker and text when there is
    // one. A message of two lines keeps its line break but gets a single marker, so rows and
    // entries match in number only for one-line entries.
    EXPECT_EQ(text, QString::fromUtf8("\u2717 3:5 expected expression\n"
                                      "\u203a first line\nsecond line\n"
                                      "\u00b7 Formatted."));
    view->clearConsoleButton()->click();
    EXPECT_TRUE(model->consoleEntries().empty());
    EXPECT_TRUE(view->consoleText().isEmpty());
    EXPECT_FALSE(view->clearConsoleButton()->isEnabled());
    model->appendConsole(ScratchConsoleEntry::Kind::info, "again");
    // Three entries came before the clearing, so this one is the fourth: emptying the console does
    // not start the ids again.
    EXPECT_EQ(model->consoleEntries().back().id, 4);

    // The newest entry stays in view, and the rows follow the model's newest 500.
    for (int i = 0; i < 700; ++i)
        model->appendConsole(ScratchConsoleEntry::Kind::info, QString("line %1").arg(i));
    // The scroll bar's range and position are read only after the events caused by the new rows
    // have been served.
    QApplication::processEvents();
    const QScrollBar* bar = view->consoleView()->verticalScrollBar();
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
    const QStringList rows = view->consoleText().split('\n');
    ASSERT_EQ(rows.size(), 500);
    EXPECT_EQ(rows.front(), QString::fromUtf8("\u00b7 line 200"));
    EXPECT_EQ(rows.back(), QString::fromUtf8("\u00b7 line 699"));
    // Clearing and adding follow each other with no events served in between, and the view must
    // still drop all 500 old rows and show just the new one.
    model->clearConsole();
    model->appendConsole(ScratchConsoleEntry::Kind::error, "fresh");
    EXPECT_EQ(view->consoleText(), QString::fromUtf8("\u2717 fresh"));
}

TEST_F(ViewTest, TheEngineButtonTogglesTheEngineAndFollowsAtOnce) {
    make("x = 1\n");
    // Until the first tick the button shows a stopped engine, whatever runs.
    EXPECT_EQ(view->engineButtonText(), QString::fromUtf8("\u25b6 start engine"));
    // Serves events until a tick has brought the engine's state into the view's statistics.
    EXPECT_TRUE(ScratchWindowTest::waitFor([&] { return view->stats().isRunning; }));
    EXPECT_EQ(view->engineButtonText(), "engine running");
    EXPECT_EQ(view->engineButton()->toolTip(), "Stop the audio engine");
    // No events are served between the click and the checks, so the button and the statistics have
    // to be refreshed by the click itself and cannot wait for the next tick.
    view->engineButton()->click();
    EXPECT_FALSE(engine->isRunning());
    EXPECT_FALSE(view->stats().isRunning);
    EXPECT_EQ(view->engineButtonText(), QString::fromUtf8("\u25b6 start engine"));
    EXPECT_EQ(view->statusLineText(), "Engine stopped.");
    view->engineButton()->click();
    EXPECT_TRUE(engine->isRunning());
    EXPECT_EQ(view->engineButtonText(), "engine running");
}

TEST_F(ViewTest, ThePickerSwitchesModesAndTheUntouchedStarterTextFollows) {
    // The buffer must hold the starter text exactly, since a mode switch replaces only an
    // untouched starter.
    make(QuenmoorScratchModel::defaultPlaceholder());
    EXPECT_TRUE(view->modeButton(ScratchEvalMode::cpp)->isChecked());
    EXPECT_EQ(view->modeButton(ScratchEvalMode::cpp)->text(), "C++");
    EXPECT_EQ(view->modeButton(ScratchEvalMode::graphDSL)->text(), "Graph DSL");
    // One click goes through the model: it changes the mode and swaps the starter text, and the
    // editor, badge and highlighter follow before `click()` returns.
    view->modeButton(ScratchEvalMode::graphDSL)->click();
    EXPECT_EQ(model->evalMode(), ScratchEvalMode::graphDSL);
    EXPECT_EQ(model->text(), QuenmoorScratchModel::graphDSLPlaceholder());
    EXPECT_EQ(view->editor()->textView()->bufferText(), QuenmoorScratchModel::graphDSLPlaceholder());
    // The new starter is text that has not been run, hence dirty and not empty.
    EXPECT_EQ(view->badgeLabelText(), "dirty");
    // The graph starter's "#" lines are comments in the graph mode.
    EXPECT_EQ(view->highlighter()->language(), ScratchCxxTokenizer::Language::graphDSL);
    // A mode set elsewhere moves the picker too.
    model->switchMode(ScratchEvalMode::cpp);
    EXPECT_TRUE(view->modeButton(ScratchEvalMode::cpp)->isChecked());
    EXPECT_EQ(model->text(), QuenmoorScratchModel::defaultPlaceholder());
    EXPECT_EQ(view->highlighter()->language(), ScratchCxxTokenizer::Language::cpp);
}

TEST_F(ViewTest, TheEditorAndTheModelShareTheBufferAndARunShowsInBadgeStatusAndConsole) {
    make("");
    EXPECT_EQ(view->badgeLabelText(), "empty");
    model->switchMode(ScratchEvalMode::graphDSL);
    ScratchTextView* text = view->editor()->textView();
    text->setFocus();
    // The keys pass through the editor's own key handling. The model must end up with exactly the
    // typed text, with no bracket added or lost on the way.
    QTest::keyClicks(text, "OscSin.Audio(freq: 440, mul: 0.1)");
    EXPECT_EQ(model->text(), "OscSin.Audio(freq: 440, mul: 0.1)");
    EXPECT_EQ(view->badgeLabelText(), "dirty");
    // Set to the run's result, so a failed run leaves it false and the wait below fails too.
    bool ran = false;
    model->run(false, [&](bool succeeded) { ran = succeeded; });
    EXPECT_TRUE(ScratchWindowTest::waitFor([&] { return ran; }));
    EXPECT_EQ(view->badgeLabelText(), "clean");
    EXPECT_EQ(view->badgeColor(), QColor(52, 199, 89));
    EXPECT_EQ(view->statusLineText(), "Ran DSL (replaced). Tracked synths: 1.");
    EXPECT_TRUE(view->consoleText().contains("Ran DSL (replaced). Tracked synths: 1."));
    // Text set by the model (a new snippet) replaces the editor's.
    model->setText("x = 2\n");
    EXPECT_EQ(text->bufferText(), "x = 2\n");
    // Font size and wrapping follow the model.
    model->setFontSize(20.0);
    // The model's size of 20 shows as 15 points, a factor of three quarters.
    EXPECT_DOUBLE_EQ(text->font().pointSizeF(), 15.0);
    model->setWrapsLines(false);
    EXPECT_EQ(text->lineWrapMode(), QPlainTextEdit::NoWrap);
}

TEST_F(ViewTest, TheFindBarFindsTheNextMatchFromTheTopAgainAfterTheLast) {
    make("a = Osc\nb = 1\nc = Osc\n");
    ScratchTextView* text = view->editor()->textView();
    // `isVisibleTo()` asks whether the field is hidden within the view, whatever the state of the
    // window itself.
    EXPECT_FALSE(view->findField()->isVisibleTo(view.get()));
    view->showFindBar();
    EXPECT_TRUE(view->findField()->isVisibleTo(view.get()));
    QTest::keyClicks(view->findField(), "Osc");
    QTest::keyClick(view->findField(), Qt::Key_Return);
    // The first match starts at 4, after "a = ". The second is at 18: 8 characters in the first
    // line, 6 in the second, then 4 more. Typing the word must not use up the first match, or this
    // Return would already land on 18.
    EXPECT_EQ(text->textCursor().selectionStart(), 4);
    QTest::keyClick(view->findField(), Qt::Key_Return);
    EXPECT_EQ(text->textCursor().selectionStart(), 18);
    QTest::keyClick(view->findField(), Qt::Key_Return);
    // Nothing follows the match at 18, so the search goes on from the top and selects the first
    // one again.
    EXPECT_EQ(text->textCursor().selectionStart(), 4);
    EXPECT_EQ(text->textCursor().selectedText(), "Osc");
    // The Return keys went to the find field, so none of them may have replaced the selection or
    // added a line to the buffer.
    EXPECT_EQ(model->text(), "a = Osc\nb = 1\nc = Osc\n");
}

TEST_F(ViewTest, TheScopeIsShownOnlyWithACaptureAndDrawsTheEngineOutput) {
    make("x = 1\n", false);
    EXPECT_EQ(view->scopeView(), nullptr);
    make("OscSin.Audio(freq: 440, mul: 0.5)\n", true);
    ASSERT_NE(view->scopeView(), nullptr);
    EXPECT_EQ(view->scopeView()->height(), QuenmoorScratchView::scopeHeight);
    // This text is not a starter, so the switch keeps it and the run below plays the oscillator.
    model->switchMode(ScratchEvalMode::graphDSL);
    model->run(false);
    EXPECT_TRUE(ScratchWindowTest::waitFor([&] {
        // The test renders blocks itself at each pass of the wait, so the scope has fresh output
        // to show.
        EngineTest::render(*engine, 4);
        // A sine with mul 0.5 peaks at 0.5 and is above 0.4 for about a fifth of each period, so a
        // working scope soon holds such a sample, while silence never does.
        for (const auto& lane : view->scopeView()->channels())
            for (float sample : lane)
                if (sample > 0.4f) return true;
        return false;
    }));
}

} // namespace
