// The scratchpad window as the program opens it, on the tests' X server: what a screenshot of it shows, and
// the run and kill keys typed at it as real X key events (xdotool), with the engine playing on a JACK
// server with the dummy backend, in both modes.

#include "QuenmoorScratch/ScratchAppDelegate.hpp"

#include "QuenmoorLiveCompileUI/QuenmoorScratchMenuController.hpp"
#include "QuenmoorLiveCompileUI/QuenmoorScratchModel.hpp"
#include "QuenmoorLiveCompileUI/QuenmoorScratchView.hpp"
#include "QuenmoorLiveCompileUI/ScratchDialogs.hpp"
#include "QuenmoorLiveCompileUI/ScratchEditor.hpp"
#include "QuenmoorLiveCompileUI/ScratchLineNumberGutter.hpp"
#include "QuenmoorLiveCompileUI/ScratchScopeView.hpp"
#include "QuenmoorLiveCompileUI/ScratchSyntaxHighlighter.hpp"
#include "QuenmoorLiveCompileUI/ScratchTextView.hpp"

#include "QuenmoorLiveCompile/LiveSession.hpp"

#include "QuenmoorSynth/drivers/JackAudioDriver.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"

#include "tests/QuenmoorLiveCompileUI/ScratchWindowTestSupport.hpp"
#include "tests/support/JackTestServer.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>

using namespace QuenmoorLiveCompileUI;

namespace {

/// Dialogs that answer nothing: no test here opens one.
class NoDialogs : public ScratchDialogs {
public:
    std::optional<std::filesystem::path> chooseSnippetToOpen(QWidget*) override { return std::nullopt; }
    std::optional<std::filesystem::path> chooseSnippetSaveLocation(QWidget*, const QString&) override {
        return std::nullopt;
    }
    std::optional<RenderPanelAnswer> chooseRenderTarget(QWidget*, double) override { return std::nullopt; }
    bool confirmReplace(QWidget*, const std::filesystem::path&) override { return false; }
    void showAlert(QWidget*, const QString&, const QString&) override {}
    bool confirmRestart(QWidget*, const QString&) override { return false; }
    UnsavedChangesAnswer askToSaveChanges(QWidget*, const QString&) override {
        return UnsavedChangesAnswer::cancel;
    }
    void revealInFileBrowser(const std::filesystem::path&) override {}
    std::optional<QString> startNewInstance() override { return QStringLiteral("not in tests"); }
};

/// Holds the audio thread in its block while `hanging` is set, as a snippet's endless loop would.
std::atomic<bool> hanging{false};

class HangingGenerator final : public QuenmoorSynth::GeneratorBase {
public:
    HangingGenerator()
        : GeneratorBase(QuenmoorSynth::GeneratorConformance::audioGenerator, 1) {}

protected:
    QuenmoorSynth::BlockView _computeSamples(const QuenmoorSynth::SynthGraph&, int64_t count) override {
        _checkCount(count);
        while (hanging.load())
            ;
        std::fill_n(_result.channel(0), count, 0.0);
        return _result.view(count);
    }
};

class ScratchWindowOnX : public ::testing::Test {
protected:
    void open() {
        delegate = std::make_unique<QuenmoorScratch::ScratchAppDelegate>(QuenmoorScratch::makeLiveEngine(),
                                                                         std::make_shared<NoDialogs>());
        delegate->applicationDidFinishLaunching();
        window()->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window(), 30'000));
        ASSERT_TRUE(ScratchWindowTest::waitFor([&] {
            window()->activateWindow();
            return QTest::qWaitForWindowActive(window(), 1000);
        }));
    }

    void TearDown() override {
        if (delegate != nullptr) delegate->applicationWillTerminate();
        delegate.reset();
    }

    QMainWindow* window() const { return delegate->window(); }
    QuenmoorScratchView* view() const { return delegate->view(); }
    QuenmoorScratchModel* model() const { return delegate->model(); }

    /// Types `keys` (xdotool's names) into the focused window through the X server.
    void press(const QString& keys) {
        QProcess tool;
        tool.start("xdotool", {"windowfocus", "--sync", QString::number(window()->winId()), "key",
                               "--clearmodifiers", keys});
        ASSERT_TRUE(ScratchWindowTest::waitFor([&] { return tool.state() == QProcess::NotRunning; }, 60'000));
        ASSERT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
    }

    std::unique_ptr<QuenmoorScratch::ScratchAppDelegate> delegate;
};

TEST_F(ScratchWindowOnX, AScreenshotShowsToolbarNumberedColouredStarterTextStatusAndConsole) {
    // A server name nobody runs, and no server started for it: the user's own JACK server, if one runs, must
    // not be the one the window finds.
    setenv("JACK_NO_START_SERVER", "1", 1);
    setenv("JACK_DEFAULT_SERVER", ("quenmoor-test-absent-" + std::to_string(getpid())).c_str(), 1);
    open();
    const QImage shot = window()->screen()->grabWindow(window()->winId()).toImage();
    shot.save(QStringLiteral(QUENMOOR_BINARY_DIR "/scratch-window.png"));
    ASSERT_GE(shot.width(), 820);
    ASSERT_GE(shot.height(), 420);

    // Toolbar: the engine button at the top of the left column (the engine has no server to play on).
    const QRect engineButton(view()->engineButton()->mapTo(window(), QPoint(0, 0)),
                             view()->engineButton()->size());
    EXPECT_TRUE(view()->engineButton()->isVisible());
    EXPECT_LT(engineButton.top(), 80);
    EXPECT_EQ(view()->engineButtonText(), QString::fromUtf8("\u25b6 start engine"));

    // The editor holds the starter text with a number for each of its lines and the empty last one.
    ScratchTextView* text = view()->editor()->textView();
    EXPECT_EQ(text->bufferText(), QuenmoorScratchModel::defaultPlaceholder());
    const auto numbers = view()->editor()->gutter()->visibleNumbers();
    ASSERT_GE(numbers.size(), 10u);
    for (size_t i = 0; i < numbers.size(); ++i)
        EXPECT_EQ(numbers[i].number, static_cast<int>(i) + 1);

    // Coloured: the comment lines of the starter text are drawn in the comment colour, its code in others.
    const QRect editorArea(text->viewport()->mapTo(window(), QPoint(0, 0)), text->viewport()->size());
    const auto pixelsNear = [&](const QColor& colour) {
        int count = 0;
        for (int y = editorArea.top(); y < editorArea.bottom(); ++y)
            for (int x = editorArea.left(); x < editorArea.right(); ++x) {
                const QColor pixel(shot.pixel(x, y));
                if (std::abs(pixel.red() - colour.red()) + std::abs(pixel.green() - colour.green()) +
                        std::abs(pixel.blue() - colour.blue()) <
                    40)
                    ++count;
            }
        return count;
    };
    EXPECT_GT(
        pixelsNear(ScratchSyntaxHighlighter::format(ScratchCxxTokenizer::Kind::comment).foreground().color()),
        500);
    EXPECT_GT(
        pixelsNear(ScratchSyntaxHighlighter::format(ScratchCxxTokenizer::Kind::number).foreground().color()),
        20);
    EXPECT_GT(
        pixelsNear(ScratchSyntaxHighlighter::format(ScratchCxxTokenizer::Kind::string).foreground().color()),
        50);

    // Status line and console column: with no audio server, the window says so and how to start one.
    EXPECT_TRUE(view()->statusLineText().startsWith(
        QString::fromUtf8("Engine not started: no JACK audio server answered (server \u201c")))
        << view()->statusLineText().toStdString();
    EXPECT_TRUE(view()->statusLineText().contains("jackd -d alsa")) << view()->statusLineText().toStdString();
    EXPECT_TRUE(view()->consoleText().contains("no JACK audio server answered"))
        << view()->consoleText().toStdString();
    QWidget* consoleColumn = view()->clearConsoleButton()->parentWidget()->parentWidget();
    EXPECT_EQ(consoleColumn->width(), QuenmoorScratchView::consoleWidth);
    EXPECT_GE(consoleColumn->mapTo(window(), QPoint(0, 0)).x(), shot.width() - 310);
}

class ScratchWindowPlayingOnJack : public ScratchWindowOnX {
protected:
    void SetUp() override {
        jack = std::make_unique<QuenmoorTest::JackTestServer>(48000, 256);
        ASSERT_TRUE(jack->running()) << jack->failure();
        open();
        ASSERT_TRUE(delegate->engine()->isRunning());
    }

    void TearDown() override {
        ScratchWindowOnX::TearDown();
        jack.reset();
    }

    /// Runs the buffer with Ctrl+Return and waits for `consoleLine` and the clean badge.
    void runAndExpect(const QString& consoleLine) {
        press("ctrl+Return");
        EXPECT_TRUE(ScratchWindowTest::waitFor(
            [&] {
                return view()->badgeLabelText() == "clean" && view()->consoleText().contains(consoleLine);
            },
            300'000))
            << "badge " << view()->badgeLabelText().toStdString() << ", console:\n"
            << view()->consoleText().toStdString();
    }

    void killAndExpectTheBufferUnchanged() {
        const QString before = model()->text();
        press("ctrl+k");
        EXPECT_TRUE(ScratchWindowTest::waitFor([&] {
            return view()->statusLineText() == "Killed all sound (tracked synths + named slots cleared).";
        })) << view()->statusLineText().toStdString();
        EXPECT_EQ(model()->text(), before);
        EXPECT_EQ(view()->editor()->textView()->bufferText(), before);
        EXPECT_EQ(delegate->session()->trackedSynthCount(), 0);
    }

    /// The scope shows a signal: some sample of its lanes is away from zero.
    bool scopeShowsSound() const {
        ScratchScopeView* scope = view()->scopeView();
        if (scope == nullptr) return false;
        for (const auto& lane : scope->channels())
            for (float sample : lane)
                if (std::abs(sample) > 0.01f) return true;
        return false;
    }

    std::unique_ptr<QuenmoorTest::JackTestServer> jack;
};

TEST_F(ScratchWindowPlayingOnJack, CtrlReturnRunsTheCppBufferAndCtrlKKillsItsSound) {
    ASSERT_EQ(model()->evalMode(), ScratchEvalMode::cpp);
    runAndExpect("Ran (replaced). Tracked synths: 1.");
    EXPECT_TRUE(ScratchWindowTest::waitFor([&] { return scopeShowsSound(); }));
    killAndExpectTheBufferUnchanged();
}

TEST_F(ScratchWindowPlayingOnJack, CtrlReturnRunsTheGraphBufferAndCtrlKKillsItsSound) {
    view()->modeButton(ScratchEvalMode::graphDSL)->click();
    ASSERT_EQ(model()->evalMode(), ScratchEvalMode::graphDSL);
    ASSERT_EQ(model()->text(), QuenmoorScratchModel::graphDSLPlaceholder());
    runAndExpect("Ran DSL (replaced). Tracked synths: 1.");
    EXPECT_TRUE(ScratchWindowTest::waitFor([&] { return scopeShowsSound(); }));

    // Ctrl+Shift+Return adds to what plays; Ctrl+E runs the selected line (not the editor's move to the end
    // of the line).
    press("ctrl+shift+Return");
    EXPECT_TRUE(ScratchWindowTest::waitFor([&] {
        return view()->consoleText().contains("Ran DSL (additive). Tracked synths: 2.");
    })) << view()->consoleText().toStdString();
    ScratchTextView* text = view()->editor()->textView();
    QTextCursor cursor(text->document()->findBlockByNumber(5));
    cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    text->setTextCursor(cursor);
    EXPECT_TRUE(ScratchWindowTest::waitFor([&] { return model()->hasSelection(); }));
    press("ctrl+e");
    EXPECT_TRUE(ScratchWindowTest::waitFor([&] {
        return view()->consoleText().contains("Ran DSL (selection (added)). Tracked synths: 3.");
    })) << view()->consoleText().toStdString();
    EXPECT_EQ(text->textCursor().selectedText(), "Pan2(input: OscSin.Audio(freq: 440, mul: 0.1), pan: 0)");

    killAndExpectTheBufferUnchanged();
}

// A snippet may add a synthesizer to the engine itself, past what the session tracks: Ctrl+K silences it
// with the rest and says that it did.
TEST_F(ScratchWindowPlayingOnJack, CtrlKAlsoSilencesWhatASnippetAddedThroughTheEngine) {
    ASSERT_EQ(model()->evalMode(), ScratchEvalMode::cpp);
    model()->setText(QStringLiteral(
        "context.engine()->add(std::make_shared<ClosureSynthesizer>(ValidBus(0), [] {\n"
        "    return ValidGeneratorInput(\n"
        "        make<OscSin::Audio>(330, 0.0, TableInterpolation::linear, nullptr, 0.2, 0.0));\n"
        "}));\n"));
    runAndExpect("Ran (replaced). Tracked synths: 0.");
    EXPECT_TRUE(ScratchWindowTest::waitFor([&] { return scopeShowsSound(); }));
    EXPECT_EQ(delegate->engine()->synthesizerCount(), 1);

    press("ctrl+k");
    EXPECT_TRUE(ScratchWindowTest::waitFor([&] {
        return view()->statusLineText() ==
               "Killed all sound (tracked synths + named slots cleared, and 1 other node on the engine).";
    })) << view()->statusLineText().toStdString();
    EXPECT_TRUE(ScratchWindowTest::waitFor([&] { return !scopeShowsSound(); }));
    EXPECT_TRUE(ScratchWindowTest::waitFor([&] { return delegate->engine()->synthesizerCount() == 0; }));
}

// The audio server dies under the playing engine: the engine stops, and the window says that the server went
// away (status line and console) and offers to start the engine again (its button); once a server runs
// again, the button starts the engine on it and it plays.
TEST_F(ScratchWindowPlayingOnJack, AServerThatGoesAwayIsShownAndTheEngineStartsAgainOnTheNextServer) {
    EXPECT_EQ(delegate->engine()->blockSize(), 256) << "the engine's block is not the server's period";
    ASSERT_EQ(kill(jack->pid(), SIGKILL), 0);
    EXPECT_TRUE(ScratchWindowTest::waitFor([&] { return !delegate->engine()->isRunning(); }))
        << "the engine still runs without its server";
    const QString stopped = view()->statusLineText();
    EXPECT_TRUE(stopped.startsWith("Engine stopped: the JACK audio server went away"))
        << stopped.toStdString();
    EXPECT_TRUE(
        stopped.endsWith(QString::fromUtf8("Start the server again, then press \u25b6 start engine.")))
        << stopped.toStdString();
    EXPECT_TRUE(view()->consoleText().contains(stopped)) << view()->consoleText().toStdString();
    EXPECT_EQ(view()->engineButtonText(), QString::fromUtf8("\u25b6 start engine"));

    jack.reset();
    jack = std::make_unique<QuenmoorTest::JackTestServer>(48000, 256);
    ASSERT_TRUE(jack->running()) << jack->failure();
    view()->engineButton()->click();
    EXPECT_EQ(view()->statusLineText(), "Engine started.");
    EXPECT_TRUE(delegate->engine()->isRunning());
    EXPECT_EQ(view()->engineButtonText(), "engine running");
    const int64_t startedAt = delegate->engine()->currentTime();
    EXPECT_TRUE(ScratchWindowTest::waitFor([&] {
        return delegate->engine()->currentTime() > startedAt + 48000 / 10;
    })) << "the engine does not play on the new server";
}

// The program started before its server: its engine was made without a period to follow, and the toolbar's
// button starts it with the server's period as its block (it kept 512 for good, and a server of period 128
// reported it late in most periods).
class ScratchWindowBeforeJack : public ScratchWindowOnX {};

TEST_F(ScratchWindowBeforeJack,
       TheEngineStartedFromTheToolbarTakesThePeriodOfAServerThatCameAfterTheProgram) {
    const std::string absent = "quenmoor-test-absent-" + std::to_string(getpid());
    setenv("JACK_DEFAULT_SERVER", absent.c_str(), 1);
    open();
    unsetenv("JACK_DEFAULT_SERVER");
    ASSERT_FALSE(delegate->engine()->isRunning());
    EXPECT_EQ(delegate->engine()->blockSize(), QuenmoorSynth::JackAudioDriver::liveBlockWithoutPeriod);

    for (const int period : {128, 32}) {
        SCOPED_TRACE(period);
        QuenmoorTest::JackTestServer jack(48000, period);
        ASSERT_TRUE(jack.running()) << jack.failure();
        view()->engineButton()->click();
        EXPECT_EQ(view()->statusLineText(), "Engine started.");
        ASSERT_TRUE(delegate->engine()->isRunning());
        EXPECT_EQ(delegate->engine()->blockSize(), period);
        EXPECT_EQ(delegate->engine()->controlBlockSize(), std::min(period, 64));
        const int64_t startedAt = delegate->engine()->currentTime();
        EXPECT_TRUE(ScratchWindowTest::waitFor([&] {
            return delegate->engine()->currentTime() > startedAt + 48000 / 10;
        })) << "the engine does not play on the server";
        view()->engineButton()->click();
        ASSERT_FALSE(delegate->engine()->isRunning());
    }
}

// A block that never ends: within seconds the window says the audio thread is stuck (status line and
// console) and names the menu that restarts the program; Kill All Sound and the engine button say so
// instead of claiming success; a run afterwards says that nothing will sound until the restart, and neither
// its badge nor the engine button shows a playing engine; quitting neither waits for that thread nor crashes.
TEST_F(ScratchWindowPlayingOnJack, AStuckAudioThreadIsReportedAndQuittingDoesNotWaitForIt) {
    hanging = true;
    delegate->engine()->add(
        std::make_shared<QuenmoorSynth::ClosureSynthesizer>(QuenmoorSynth::ValidBus(0), [] {
            return QuenmoorSynth::ValidGeneratorInput(QuenmoorSynth::make<HangingGenerator>());
        }));
    EXPECT_TRUE(ScratchWindowTest::waitFor(
        [&] { return view()->statusLineText() == QuenmoorScratchModel::stuckAudioThreadText(); }, 60'000))
        << view()->statusLineText().toStdString();
    EXPECT_TRUE(view()->consoleText().contains("Audio thread stuck")) << view()->consoleText().toStdString();
    EXPECT_TRUE(model()->isAudioThreadStuck());
    EXPECT_TRUE(
        view()->statusLineText().contains(QString::fromUtf8("(Run \u25b8 Restart to Reclaim Memory)")));
    QAction* restart =
        delegate->menuController()->action(QString::fromUtf8("Restart to Reclaim Memory\u2026"));
    ASSERT_NE(restart, nullptr);
    bool inRunMenu = false;
    for (QAction* menu : window()->menuBar()->actions())
        if (menu->text() == "Run" && menu->menu() != nullptr && menu->menu()->actions().contains(restart))
            inRunMenu = true;
    EXPECT_TRUE(inRunMenu);
    EXPECT_TRUE(ScratchWindowTest::waitFor([&] { return view()->engineButtonText() != "engine running"; }))
        << view()->engineButtonText().toStdString();

    view()->modeButton(ScratchEvalMode::graphDSL)->click();
    press("ctrl+Return");
    const QString ran = QuenmoorScratchModel::silentUntilRestartText() +
                        QStringLiteral(" Ran DSL (replaced). Tracked synths: 1.");
    EXPECT_TRUE(ScratchWindowTest::waitFor([&] { return view()->statusLineText() == ran; }))
        << view()->statusLineText().toStdString();
    EXPECT_TRUE(view()->consoleText().contains(ran)) << view()->consoleText().toStdString();
    EXPECT_TRUE(view()->statusLineShownText().startsWith("Nothing will sound until the program is restarted"))
        << view()->statusLineShownText().toStdString();
    EXPECT_EQ(view()->badgeLabelText(), "silent");
    EXPECT_NE(view()->badgeColor(), QuenmoorScratchView::reevalBadgeColor(ReevalState::clean()));
    EXPECT_NE(view()->engineButtonText(), "engine running");

    press("ctrl+k");
    QTest::qWait(200);
    EXPECT_EQ(view()->statusLineText(), QuenmoorScratchModel::stuckAudioThreadText());
    EXPECT_NE(view()->statusLineText(), "Killed all sound (tracked synths + named slots cleared).");
    model()->toggleEngine();
    EXPECT_EQ(view()->statusLineText(), QuenmoorScratchModel::stuckAudioThreadText());

    // Quitting returns at once although the thread is still in its block; then the block is let go.
    delegate->applicationWillTerminate();
    hanging = false;
    delegate.reset();
}

} // namespace
