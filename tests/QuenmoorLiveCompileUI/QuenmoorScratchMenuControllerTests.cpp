// The menus: their keys, the enabling rules, the font and wrap commands, save with and without a document,
// the render panel's target file, and the restart command, with dialogs the test answers.

#include "QuenmoorLiveCompileUI/QuenmoorScratchMenuController.hpp"
#include "QuenmoorLiveCompileUI/QuenmoorScratchModel.hpp"
#include "QuenmoorLiveCompileUI/QuenmoorScratchView.hpp"
#include "QuenmoorLiveCompileUI/ScratchDialogs.hpp"
#include "QuenmoorLiveCompileUI/ScratchEditor.hpp"
#include "QuenmoorLiveCompileUI/ScratchTextView.hpp"
#include "QuenmoorLiveCompileUI/ToolchainAlert.hpp"
#include "tests/QuenmoorLiveCompileUI/QtPrinting.hpp"
#include "tests/QuenmoorLiveCompileUI/ScratchModelTestSupport.hpp"

#include "QuenmoorLiveCompile/LiveSession.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "tests/support/EngineTestSupport.hpp"
#include "tests/support/OutsideTools.hpp"

#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "tests/QuenmoorLiveCompileUI/ScratchWindowTestSupport.hpp"

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

using namespace QuenmoorLiveCompileUI;

namespace {

/// Dialogs whose answers the test sets, recording what was asked.
class AnsweringDialogs : public ScratchDialogs {
public:
    std::optional<std::filesystem::path> chooseSnippetToOpen(QWidget*) override {
        asked.push_back("open");
        return openAnswer;
    }
    std::optional<std::filesystem::path> chooseSnippetSaveLocation(QWidget*,
                                                                   const QString& suggested) override {
        asked.push_back("save:" + suggested);
        return saveAnswer;
    }
    std::optional<RenderPanelAnswer> chooseRenderTarget(QWidget*, double sampleRate) override {
        asked.push_back("render@" + QString::number(sampleRate));
        return renderAnswer;
    }
    bool confirmReplace(QWidget*, const std::filesystem::path& path) override {
        asked.push_back("replace:" + QString::fromStdString(path.filename().string()));
        return replaceAnswer;
    }
    void showAlert(QWidget*, const QString& title, const QString& text) override {
        asked.push_back("alert:" + title + "|" + text);
    }
    bool confirmRestart(QWidget*, const QString& text) override {
        asked.push_back("restart:" + text);
        return restartAnswer;
    }
    UnsavedChangesAnswer askToSaveChanges(QWidget*, const QString& documentName) override {
        asked.push_back("unsaved:" + documentName);
        return unsavedAnswer;
    }
    void revealInFileBrowser(const std::filesystem::path& path) override {
        asked.push_back("reveal:" + QString::fromStdString(path.filename().string()));
    }
    std::optional<QString> startNewInstance() override {
        engineRanAtRelaunch = engine != nullptr && engine->isRunning();
        asked.push_back("relaunch");
        return relaunchFailure;
    }

    std::vector<QString> asked;
    std::optional<std::filesystem::path> openAnswer;
    std::optional<std::filesystem::path> saveAnswer;
    std::optional<RenderPanelAnswer> renderAnswer;
    bool replaceAnswer = false;
    bool restartAnswer = false;
    UnsavedChangesAnswer unsavedAnswer = UnsavedChangesAnswer::cancel;
    std::optional<QString> relaunchFailure;
    std::shared_ptr<QuenmoorSynth::SynthesisEngine> engine;
    bool engineRanAtRelaunch = true;
};

/// Records the alerts it is asked to show and answers OK.
class RecordingPresenter : public ToolchainAlertPresenter {
public:
    ToolchainAlertChoice present(const ToolchainAlertContent& content) override {
        shown.push_back(content);
        return ToolchainAlertChoice::ok;
    }
    void copyToClipboard(const QString&) override {}
    void openUrl(const QUrl&) override {}
    std::vector<ToolchainAlertContent> shown;
};

QuenmoorLiveCompile::ToolchainProbe probeAnswering(bool compiler, bool stdlib) {
    const auto answer = [](bool present) {
        return [present]() -> std::optional<std::string> {
            if (present) return std::string("/usr/bin/found");
            return std::nullopt;
        };
    };
    return QuenmoorLiveCompile::ToolchainProbe(answer(compiler), answer(stdlib), answer(true));
}

class MenuTest : public ::testing::Test {
protected:
    void make(const QString& text, double sampleRate = 48000) {
        EngineTest::EngineShape shape;
        shape.sampleRate = sampleRate;
        engine = EngineTest::makeEngine(shape);
        session = QuenmoorLiveCompile::LiveSession::make(engine, false);
        engine->start();
        model = std::make_unique<QuenmoorScratchModel>(session, text);
        dialogs = std::make_shared<AnsweringDialogs>();
        dialogs->engine = engine;
        window = std::make_unique<QMainWindow>();
        view = new QuenmoorScratchView(model.get(), window.get());
        window->setCentralWidget(view);
        menus = std::make_unique<QuenmoorScratchMenuController>(model.get(), dialogs);
        presenter = std::make_shared<RecordingPresenter>();
        menus->setToolchainCheck(probeAnswering(compilerFound, stdlibFound), presenter);
        menus->installMainMenu(window.get(), view, "QuenmoorScratch");
    }

    void TearDown() override {
        menus.reset();
        window.reset();
        model.reset();
    }

    bool enabled(const QString& title) const {
        QAction* item = menus->action(title);
        EXPECT_NE(item, nullptr) << title.toStdString();
        return item != nullptr && item->isEnabled();
    }

    std::shared_ptr<QuenmoorSynth::SynthesisEngine> engine;
    std::shared_ptr<QuenmoorLiveCompile::LiveSession> session;
    std::unique_ptr<QuenmoorScratchModel> model;
    std::shared_ptr<AnsweringDialogs> dialogs;
    std::unique_ptr<QMainWindow> window;
    QuenmoorScratchView* view = nullptr;
    std::unique_ptr<QuenmoorScratchMenuController> menus;
    std::shared_ptr<RecordingPresenter> presenter;
    bool compilerFound = true;
    bool stdlibFound = true;
};

const QString ellipsis = QString::fromUtf8("\u2026");

TEST_F(MenuTest, ItemsCarryTheirCtrlKeysAndTheEditorLetsThemThrough) {
    make("x = 1\n");
    struct Case {
        QString title;
        QKeySequence key;
    };
    const std::vector<Case> cases = {
        {"New", QKeySequence("Ctrl+N")},
        {"Open" + ellipsis, QKeySequence("Ctrl+O")},
        {"Save", QKeySequence("Ctrl+S")},
        {"Save As" + ellipsis, QKeySequence("Ctrl+Shift+S")},
        {"Close", QKeySequence("Ctrl+W")},
        {"Find" + ellipsis, QKeySequence("Ctrl+F")},
        {"Show Completions", QKeySequence("Ctrl+Space")},
        {"Format Code", QKeySequence("Ctrl+Alt+F")},
        {"Run", QKeySequence("Ctrl+Return")},
        {"Run Additive", QKeySequence("Ctrl+Shift+Return")},
        {"Run Selection", QKeySequence("Ctrl+E")},
        {"Render to File" + ellipsis, QKeySequence("Ctrl+Alt+R")},
        {"Kill All Sound", QKeySequence("Ctrl+K")},
        {"Wrap Lines", QKeySequence("Ctrl+Alt+L")},
        {"Increase Font Size", QKeySequence("Ctrl++")},
        {"Decrease Font Size", QKeySequence("Ctrl+-")},
        {"Reset Font Size", QKeySequence("Ctrl+0")},
        {"Quit QuenmoorScratch", QKeySequence("Ctrl+Q")},
    };
    for (const Case& c : cases) {
        QAction* item = menus->action(c.title);
        ASSERT_NE(item, nullptr) << c.title.toStdString();
        EXPECT_EQ(item->shortcut(), c.key) << c.title.toStdString();
    }
    EXPECT_TRUE(menus->action("Run")->shortcuts().contains(QKeySequence("Ctrl+Enter")));
    EXPECT_EQ(menus->action("Reset Session")->shortcut(), QKeySequence());
    EXPECT_NE(menus->action("Restart to Reclaim Memory" + ellipsis), nullptr);
    // The X11 bindings of the editor (Ctrl+K deletes to the line's end, Ctrl+E moves there) give way.
    for (const char* key : {"Ctrl+K", "Ctrl+E", "Ctrl+Return"}) {
        const QKeySequence sequence(key);
        QKeyEvent override(QEvent::ShortcutOverride, sequence[0].key(), sequence[0].keyboardModifiers());
        QApplication::sendEvent(view->editor()->textView(), &override);
        EXPECT_FALSE(override.isAccepted()) << key;
    }
}

TEST_F(MenuTest, InstallingTheMenuWarnsOnceWhenTheToolchainLacksItsStandardLibrary) {
    stdlibFound = false;
    make("x\n");
    EXPECT_TRUE(ScratchWindowTest::waitFor([&] { return presenter->shown.size() == 1; }));
    ScratchWindowTest::serveEvents(100);
    ASSERT_EQ(presenter->shown.size(), 1u);
    EXPECT_EQ(presenter->shown[0],
              *toolchainAlertContent(QuenmoorLiveCompile::CxxToolchainStatus::missingStdlib));
}

TEST_F(MenuTest, AnAvailableToolchainShowsNoAlert) {
    make("x\n");
    ScratchWindowTest::serveEvents(300);
    EXPECT_TRUE(presenter->shown.empty());
}

TEST_F(MenuTest, RunItemsNeedAnEvaluableBufferAndRunSelectionASelection) {
    make("");
    EXPECT_FALSE(enabled("Run"));
    EXPECT_FALSE(enabled("Run Additive"));
    EXPECT_FALSE(enabled("Run Selection"));
    EXPECT_FALSE(enabled("Render to File" + ellipsis));
    EXPECT_TRUE(enabled("Reset Session"));
    EXPECT_TRUE(enabled("Format Code"));
    model->setText("x = 1\n");
    EXPECT_TRUE(enabled("Run"));
    EXPECT_TRUE(enabled("Run Additive"));
    EXPECT_TRUE(enabled("Render to File" + ellipsis));
    EXPECT_FALSE(enabled("Run Selection"));
    model->updateSelection("   \n ");
    EXPECT_FALSE(enabled("Run Selection"));
    model->updateSelection("x = 1");
    EXPECT_TRUE(enabled("Run Selection"));
    EXPECT_TRUE(enabled("Kill All Sound"));
}

TEST_F(MenuTest, FontCommandsStayWithin9And32AndResetTo13) {
    make("x\n");
    struct Case {
        double from;
        const char* command;
        double expected;
    };
    const std::vector<Case> cases = {
        {32.0, "Increase Font Size", 32.0}, {9.0, "Decrease Font Size", 9.0},
        {40.0, "Increase Font Size", 32.0}, {40.0, "Decrease Font Size", 32.0},
        {13.0, "Increase Font Size", 14.0}, {20.0, "Reset Font Size", 13.0},
    };
    for (const Case& c : cases) {
        model->setFontSize(c.from);
        menus->action(c.command)->trigger();
        EXPECT_DOUBLE_EQ(model->fontSize(), c.expected) << c.from << " " << c.command;
    }
}

TEST_F(MenuTest, WrapLinesTwiceLeavesWrappingAsItWasWithTheCheckMarkMatching) {
    make("x\n");
    QAction* wrap = menus->action("Wrap Lines");
    EXPECT_TRUE(model->wrapsLines());
    wrap->trigger();
    EXPECT_FALSE(model->wrapsLines());
    EXPECT_FALSE(wrap->isChecked());
    wrap->trigger();
    EXPECT_TRUE(model->wrapsLines());
    EXPECT_TRUE(wrap->isChecked());
}

TEST_F(MenuTest, SaveAsksForAPlaceOnlyWithoutADocumentAndNewPutsTheStarterTextBack) {
    make("x = 1\n");
    QuenmoorTest::TemporaryFolder folder;
    dialogs->saveAnswer = folder / "mine.cpp";
    menus->action("Save")->trigger();
    ASSERT_EQ(dialogs->asked.size(), 1u);
    EXPECT_EQ(dialogs->asked[0], "save:snippet.cpp");
    EXPECT_EQ(model->documentURL(), folder / "mine.cpp");
    model->setText("x = 2\n");
    menus->action("Save")->trigger();
    EXPECT_EQ(dialogs->asked.size(), 1u);
    std::ifstream file(folder / "mine.cpp");
    std::stringstream contents;
    contents << file.rdbuf();
    EXPECT_EQ(contents.str(), "x = 2\n");
    menus->action("Save As" + ellipsis)->trigger();
    EXPECT_EQ(dialogs->asked.back(), "save:mine.cpp");

    menus->action("New")->trigger();
    EXPECT_EQ(model->text(), QuenmoorScratchModel::defaultPlaceholder());
    EXPECT_EQ(model->documentURL(), folder / "mine.cpp");

    // A cancelled open panel changes nothing; a file that cannot be read is reported in the status.
    menus->action("Open" + ellipsis)->trigger();
    EXPECT_EQ(model->text(), QuenmoorScratchModel::defaultPlaceholder());
    dialogs->openAnswer = folder / "missing.cpp";
    menus->action("Open" + ellipsis)->trigger();
    EXPECT_TRUE(model->statusMessage().startsWith("Load failed (missing.cpp): "))
        << model->statusMessage().toStdString();
}

TEST_F(MenuTest, RenderKeepsATypedExtensionGivesOthersTheFormatsAndAsksBeforeReplacingAnUnconfirmedFile) {
    make(QuenmoorScratchModel::defaultPlaceholder());
    QuenmoorTest::TemporaryFolder folder;
    const int caf = 4;

    // A duration that is no number: the alert, and nothing rendered.
    dialogs->renderAnswer = RenderPanelAnswer{folder / "take.wav", caf, "5 s"};
    menus->action("Render to File" + ellipsis)->trigger();
    EXPECT_EQ(dialogs->asked.back(), "alert:Invalid duration|Enter a positive number of seconds (e.g. 5.0).");
    EXPECT_FALSE(model->isCompiling());

    // take.caf exists and the panel confirmed "take": asked, refused, the file stays as it was.
    QuenmoorTest::writeFileBytes(folder / "take.caf", {'k', 'e', 'e', 'p'});
    dialogs->renderAnswer = RenderPanelAnswer{folder / "take", caf, " 0.25\t"};
    menus->action("Render to File" + ellipsis)->trigger();
    EXPECT_EQ(dialogs->asked.back(), "replace:take.caf");
    EXPECT_FALSE(model->isCompiling());
    EXPECT_EQ(QuenmoorTest::readFileBytes(folder / "take.caf"),
              std::vector<unsigned char>({'k', 'e', 'e', 'p'}));

    // Agreed: the CAF file is written, then shown in the file browser.
    dialogs->replaceAnswer = true;
    menus->action("Render to File" + ellipsis)->trigger();
    EXPECT_TRUE(
        ScratchWindowTest::waitFor([&] { return dialogs->asked.back() == "reveal:take.caf"; }, 600'000))
        << dialogs->asked.back().toStdString();
    const auto bytes = QuenmoorTest::readFileBytes(folder / "take.caf");
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "caff");

    // A typed "out.WAV" while the popup still shows CAF: a WAV file under the typed name, no question.
    dialogs->replaceAnswer = false;
    dialogs->renderAnswer = RenderPanelAnswer{folder / "out.WAV", caf, "0.25"};
    menus->action("Render to File" + ellipsis)->trigger();
    EXPECT_TRUE(
        ScratchWindowTest::waitFor([&] { return dialogs->asked.back() == "reveal:out.WAV"; }, 600'000))
        << dialogs->asked.back().toStdString();
    const auto wav = QuenmoorTest::readFileBytes(folder / "out.WAV");
    ASSERT_GE(wav.size(), 12u);
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 12), "WAVE");
    EXPECT_FALSE(std::filesystem::exists(folder / "out.caf"));
}

// A render runs at the live engine's rate: the panel is told it, to offer only the formats writable at it,
// and a typed extension of a format that is not (AAC on a 192 kHz engine) is refused before any render,
// saying why, where the render used to fail with "Invalid argument".
TEST_F(MenuTest, RenderOffersAndWritesOnlyFormatsWritableAtTheEnginesRate) {
    make(QuenmoorScratchModel::defaultPlaceholder(), 192000);
    QuenmoorTest::TemporaryFolder folder;
    dialogs->renderAnswer = RenderPanelAnswer{folder / "take.m4a", 4, "0.25"};
    menus->action("Render to File" + ellipsis)->trigger();
    ASSERT_GE(dialogs->asked.size(), 2u);
    EXPECT_EQ(dialogs->asked[dialogs->asked.size() - 2], "render@192000");
    EXPECT_EQ(
        dialogs->asked.back(),
        "alert:Format not available at this rate|AAC takes only 7350, 8000, 11025, 12000, 16000, 22050, "
        "24000, 32000, 44100, 48000, 64000, 88200 and 96000 Hz, not the engine's 192000 Hz. Choose "
        "another format, such as Apple Lossless.");
    EXPECT_FALSE(model->isCompiling());
    EXPECT_FALSE(std::filesystem::exists(folder / "take.m4a"));
}

TEST_F(MenuTest, RestartStopsTheEngineFirstAndAFailedRelaunchKeepsThisInstancePlaying) {
    make("x\n");
    menus->action("Restart to Reclaim Memory" + ellipsis)->trigger();
    ASSERT_EQ(dialogs->asked.size(), 1u);
    EXPECT_EQ(dialogs->asked[0],
              "restart:Relaunches the app to free the 0 mapped snippet libraries (compiled snippets can't be "
              "unloaded any other way). Unsaved changes in the buffer will be lost.");
    EXPECT_TRUE(engine->isRunning());

    dialogs->restartAnswer = true;
    dialogs->relaunchFailure = QStringLiteral("No such file or directory");
    menus->action("Restart to Reclaim Memory" + ellipsis)->trigger();
    EXPECT_FALSE(dialogs->engineRanAtRelaunch);
    EXPECT_EQ(dialogs->asked.back(),
              "alert:Restart failed|Could not relaunch the app (No such file or directory). "
              "The current session is unchanged.");
    EXPECT_TRUE(engine->isRunning());
}

// Closing the window (File > Close, as the window's own close button does) with an edited buffer that is
// not saved asks first: Cancel keeps the window, Save saves (through the panel without a file) and closes
// only once the text is written, Discard closes without writing. A saved or untouched buffer closes at once.
TEST_F(MenuTest, ClosingAnEditedUnsavedBufferAsksToSaveDiscardOrCancel) {
    make("x = 1\n");
    window->show();
    QuenmoorTest::TemporaryFolder folder;
    model->setText("x = 2\n");
    EXPECT_TRUE(model->hasUnsavedChanges());

    menus->action("Close")->trigger();
    EXPECT_EQ(dialogs->asked, std::vector<QString>({"unsaved:"}));
    EXPECT_TRUE(window->isVisible());

    // Save, but the save panel is cancelled: the window stays.
    dialogs->unsavedAnswer = UnsavedChangesAnswer::save;
    menus->action("Close")->trigger();
    EXPECT_EQ(dialogs->asked, std::vector<QString>({"unsaved:", "unsaved:", "save:snippet.cpp"}));
    EXPECT_TRUE(window->isVisible());

    dialogs->saveAnswer = folder / "kept.cpp";
    menus->action("Close")->trigger();
    EXPECT_FALSE(window->isVisible());
    ASSERT_EQ(QuenmoorTest::readFileBytes(folder / "kept.cpp"),
              std::vector<unsigned char>({'x', ' ', '=', ' ', '2', '\n'}));
    EXPECT_FALSE(model->hasUnsavedChanges());

    // Saved: no question.
    window->show();
    const size_t asked = dialogs->asked.size();
    menus->action("Close")->trigger();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(dialogs->asked.size(), asked);

    // Edited again, with a file: Discard closes and leaves the file as it was.
    window->show();
    model->setText("x = 3\n");
    dialogs->unsavedAnswer = UnsavedChangesAnswer::discard;
    window->close();
    ASSERT_FALSE(dialogs->asked.empty());
    EXPECT_EQ(dialogs->asked.back(), "unsaved:kept.cpp");
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(QuenmoorTest::readFileBytes(folder / "kept.cpp"),
              std::vector<unsigned char>({'x', ' ', '=', ' ', '2', '\n'}));

    // Loading a file makes its text the saved one; an edit that is undone leaves nothing unsaved.
    model->load(folder / "kept.cpp");
    EXPECT_FALSE(model->hasUnsavedChanges());
    model->setText("x = 4\n");
    model->setText("x = 2\n");
    EXPECT_FALSE(model->hasUnsavedChanges());
    // Nor do a blank buffer and the starter texts, which New and a mode switch put there, hold anything
    // that closing would lose.
    for (const QString& text : {QString(" \n"), QuenmoorScratchModel::defaultPlaceholder(),
                                QuenmoorScratchModel::graphDSLPlaceholder()}) {
        model->setText(text);
        EXPECT_FALSE(model->hasUnsavedChanges()) << text.toStdString();
    }
}

TEST_F(MenuTest, TheUntouchedStarterTextClosesWithoutAQuestionAlsoAfterAModeSwitch) {
    make(QuenmoorScratchModel::defaultPlaceholder());
    window->show();
    model->switchMode(ScratchEvalMode::graphDSL);
    ASSERT_EQ(model->text(), QuenmoorScratchModel::graphDSLPlaceholder());
    menus->action("Close")->trigger();
    EXPECT_TRUE(dialogs->asked.empty());
    EXPECT_FALSE(window->isVisible());
}

// Quit ends the program through the event loop: with an edited buffer it asks first, and Cancel keeps the
// program running and the window open; Discard lets it end. The loop is the application's own, run here.
TEST_F(MenuTest, QuitAsksAboutAnEditedBufferAndCancelKeepsTheProgramRunning) {
    make("x = 1\n");
    window->show();
    model->setText("x = 2\n");
    QAction* quit = menus->action("Quit QuenmoorScratch");
    ASSERT_NE(quit, nullptr);
    // Ends a loop that nothing else ended, so that a quit that never comes cannot hang the test.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(9); });

    dialogs->unsavedAnswer = UnsavedChangesAnswer::cancel;
    QTimer::singleShot(0, quit, [quit] {
        quit->trigger();
        // Reached only when the quit was refused: a quit ends the loop first.
        QTimer::singleShot(0, [] { QCoreApplication::exit(7); });
    });
    guard.start(120'000);
    EXPECT_EQ(QApplication::exec(), 7);
    EXPECT_EQ(dialogs->asked, std::vector<QString>({"unsaved:"}));
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(model->text(), "x = 2\n");

    dialogs->unsavedAnswer = UnsavedChangesAnswer::discard;
    QTimer::singleShot(0, quit, [quit] { quit->trigger(); });
    guard.start(120'000);
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_EQ(dialogs->asked, std::vector<QString>({"unsaved:", "unsaved:"}));
    EXPECT_FALSE(window->isVisible());
}

// Restart says itself that unsaved changes are lost: the quit that follows a relaunch asks nothing more.
TEST_F(MenuTest, ARelaunchQuitsWithoutASecondQuestion) {
    make("x = 1\n");
    window->show();
    model->setText("x = 2\n");
    dialogs->restartAnswer = true;
    QAction* restart = menus->action("Restart to Reclaim Memory" + ellipsis);
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(9); });
    QTimer::singleShot(0, restart, [restart] { restart->trigger(); });
    guard.start(120'000);
    EXPECT_EQ(QApplication::exec(), 0);
    ASSERT_FALSE(dialogs->asked.empty());
    EXPECT_EQ(dialogs->asked.back(), "relaunch");
    EXPECT_FALSE(window->isVisible());
}

} // namespace

// Render to File of a snippet whose routine is paced by sleeping: the console names the routine within
// seconds while the run commands stay refused, and Ctrl+K in the window ends the render, which says so; the
// run commands come back.
TEST_F(MenuTest, RenderToFileOfAStuckRoutineSaysSoAndCtrlKEndsIt) {
    make(ScratchModelTest::sleepingRoutineSnippet);
    window->show();
    QuenmoorTest::TemporaryFolder folder;
    // WAV, 16-bit; an hour, far longer than the test lets it render.
    dialogs->renderAnswer = RenderPanelAnswer{folder / "stuck.wav", 1, "3600"};
    menus->action("Render to File" + QString::fromUtf8("\u2026"))->trigger();
    const auto said = [&](const std::string& words) { return ScratchModelTest::consoleSays(*model, words); };
    ASSERT_TRUE(ScratchWindowTest::waitFor([&] { return said("QuenmoorRoutine #") || !model->isCompiling(); },
                                           600'000));
    ASSERT_TRUE(model->isCompiling()) << model->consoleEntries().back().text.toStdString();
    EXPECT_FALSE(menus->action("Run")->isEnabled());
    QTest::keyClick(view->editor()->textView(), Qt::Key_K, Qt::ControlModifier);
    ASSERT_TRUE(ScratchWindowTest::waitFor([&] { return !model->isCompiling(); }, 60'000));
    EXPECT_TRUE(said("Render cancelled after ")) << model->consoleEntries().back().text.toStdString();
    EXPECT_TRUE(menus->action("Run")->isEnabled());
}
