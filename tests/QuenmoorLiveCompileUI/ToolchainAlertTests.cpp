// The toolchain alert: its texts per status, the real message box (buttons in order, Return chooses "OK",
// the copy button's command on the clipboard), and the background check with a faked missing toolchain
// answered by a presenter of the test's own.

#include "QuenmoorLiveCompileUI/ToolchainAlert.hpp"
#include "tests/QuenmoorLiveCompileUI/QtPrinting.hpp"

#include "QuenmoorSynth/platform/MainExecutor.hpp"

#include <QAbstractButton>
#include <QClipboard>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

using namespace QuenmoorLiveCompileUI;
using QuenmoorLiveCompile::CxxToolchainStatus;
using QuenmoorLiveCompile::ToolchainProbe;

namespace {

/// The box's push buttons from left to right, by their texts.
std::vector<QString> buttonTextsInOrder(QMessageBox& box) {
    // The box's own list need not follow the screen order, so the buttons are collected and then
    // sorted by position.
    std::vector<QAbstractButton*> buttons;
    for (QAbstractButton* button : box.buttons())
        buttons.push_back(button);
    // Global coordinates compare correctly whatever the buttons' parents are. They mean something
    // only after layout, so callers wait until the box is exposed.
    std::sort(buttons.begin(), buttons.end(), [](QAbstractButton* a, QAbstractButton* b) {
        return a->mapToGlobal(QPoint(0, 0)).x() < b->mapToGlobal(QPoint(0, 0)).x();
    });
    std::vector<QString> texts;
    for (QAbstractButton* button : buttons)
        texts.push_back(button->text());
    return texts;
}

// Needs the exact text and returns null when no button has it.
QAbstractButton* buttonTitled(QMessageBox& box, const QString& text) {
    for (QAbstractButton* button : box.buttons())
        if (button->text() == text) return button;
    return nullptr;
}

// Stands in for the user: it gives the same answer to each alert and records what it was asked to
// show, copy or open, without touching the clipboard or a browser.
class RecordingPresenter : public ToolchainAlertPresenter {
public:
    explicit RecordingPresenter(ToolchainAlertChoice answer)
        : answer_(answer) {}
    ToolchainAlertChoice present(const ToolchainAlertContent& content) override {
        presented.push_back(content);
        // Compares with the thread of the application object, which is the main thread in Qt's
        // sense. A later alert overwrites the value.
        presentedOnMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        return answer_;
    }
    void copyToClipboard(const QString& text) override { copied.push_back(text); }
    void openUrl(const QUrl& url) override { opened.push_back(url); }

    std::vector<ToolchainAlertContent> presented;
    std::vector<QString> copied;
    std::vector<QUrl> opened;
    bool presentedOnMainThread = false;

private:
    ToolchainAlertChoice answer_;
};

// Builds a probe whose three lookups return fixed results, with nullopt for "not found".
// `ranOffMain` is kept as a raw pointer, so the flag must outlive every run of the probe; it is
// atomic because the compiler lookup may write it on another thread.
ToolchainProbe fakeProbe(std::optional<std::string> compiler, std::optional<std::string> stdlib,
                         std::optional<std::string> developerDir, std::atomic<bool>* ranOffMain = nullptr) {
    return ToolchainProbe(
        [compiler, ranOffMain] {
            // Stores the result of the comparison, so the flag stays false both when the lookup
            // never ran and when it ran on the main thread.
            if (ranOffMain) *ranOffMain = QThread::currentThread() != QCoreApplication::instance()->thread();
            return compiler;
        },
        [stdlib] { return stdlib; }, [developerDir] { return developerDir; });
}

} // namespace

TEST(ToolchainAlert, TheContentNamesWhatIsMissingAndThatTheGraphModeNeedsNone) {
    EXPECT_EQ(toolchainAlertContent(CxxToolchainStatus::available), std::nullopt);
    const auto tools = toolchainAlertContent(CxxToolchainStatus::missingDeveloperTools);
    const auto compiler = toolchainAlertContent(CxxToolchainStatus::missingCompiler);
    const auto stdlib = toolchainAlertContent(CxxToolchainStatus::missingStdlib);
    const auto headers = toolchainAlertContent(CxxToolchainStatus::missingSnippetHeaders);
    // Stops the test here if one content is missing, since the optionals are dereferenced below.
    ASSERT_TRUE(tools && compiler && stdlib && headers);
    EXPECT_EQ(headers->title, "Quenmoor headers not found");
    EXPECT_FALSE(headers->offersInstallCommand);
    EXPECT_TRUE(headers->message.contains("QuenmoorSnippetPrelude.hpp")) << headers->message.toStdString();
    EXPECT_EQ(tools->title, "C++ compiler not found");
    EXPECT_EQ(compiler->title, "C++ compiler not resolved");
    EXPECT_EQ(stdlib->title, "C++ standard library not found");
    EXPECT_TRUE(tools->offersInstallCommand);
    EXPECT_TRUE(compiler->offersInstallCommand);
    EXPECT_FALSE(stdlib->offersInstallCommand);
    for (const auto& content : {*tools, *compiler, *stdlib, *headers})
        EXPECT_TRUE(content.message.endsWith(
            "The Graph DSL mode works without a toolchain if you'd rather not install one."))
            << content.message.toStdString();
    EXPECT_TRUE(stdlib->message.contains(QString::fromUtf8(" — your installation may be incomplete.")));
}

TEST(ToolchainAlert, TheBoxShowsItsButtonsInOrderReturnChoosesOKAndCopyPutsTheCommandOnTheClipboard) {
    const auto content = toolchainAlertContent(CxxToolchainStatus::missingDeveloperTools);
    ASSERT_TRUE(content);
    auto box = makeToolchainAlertBox(*content);
    // Shown without blocking, so the test itself can send the keys and clicks.
    box->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(box.get()));
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    EXPECT_EQ(box->text(), content->title);
    EXPECT_EQ(box->informativeText(), content->message);
    EXPECT_EQ(buttonTextsInOrder(*box),
              (std::vector<QString>{"Copy Install Command", "Open Package Page", "OK"}));
    // The key goes to the box and not to a button, so the box's default button has to take it.
    QTest::keyClick(box.get(), Qt::Key_Return);
    // Stays null until a button has been chosen, hence the assertion before it is dereferenced.
    ASSERT_NE(box->clickedButton(), nullptr);
    EXPECT_EQ(box->clickedButton()->text(), "OK");
    EXPECT_EQ(toolchainAlertChoice(*box), ToolchainAlertChoice::ok);

    // Without the install command: two buttons, Return still chooses "OK".
    auto sdk = makeToolchainAlertBox(*toolchainAlertContent(CxxToolchainStatus::missingStdlib));
    sdk->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sdk.get()));
    EXPECT_EQ(buttonTextsInOrder(*sdk), (std::vector<QString>{"Open Package Page", "OK"}));
    // This is the keypad's Enter, while the first box got the main Return key; both must choose
    // "OK".
    QTest::keyClick(sdk.get(), Qt::Key_Enter);
    EXPECT_EQ(toolchainAlertChoice(*sdk), ToolchainAlertChoice::ok);

    // The copy button's answer, carried out by the real presenter, puts the command on the clipboard.
    auto again = makeToolchainAlertBox(*content);
    again->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(again.get()));
    // The lookup finds its button because the order check above has already seen this title in a
    // box with the same content.
    QTest::mouseClick(buttonTitled(*again, "Copy Install Command"), Qt::LeftButton);
    EXPECT_EQ(toolchainAlertChoice(*again), ToolchainAlertChoice::copyInstallCommand);
    // Cleared after the click, so the text read below can only come from the presenter's call.
    QGuiApplication::clipboard()->clear();
    QtToolchainAlertPresenter presenter;
    presenter.copyToClipboard(toolchainInstallCommand());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "sudo apt-get install build-essential");
}

TEST(ToolchainAlert, TheCheckProbesOffTheMainThreadAndCarriesOutTheChoice) {
    auto executor = QuenmoorSynth::currentMainExecutor();
    QObject context;

    // A faked missing toolchain: no compiler and no build-essential.
    std::atomic<bool> ranOffMain{false};
    auto copying = std::make_shared<RecordingPresenter>(ToolchainAlertChoice::copyInstallCommand);
    warnIfToolchainMissing(fakeProbe(std::nullopt, std::nullopt, std::nullopt, &ranOffMain), copying,
                           &context);
    // The alert is presented on the main thread, so the executor has to run here for it to arrive.
    // The assertion guards the front() call below, which needs a recorded alert.
    ASSERT_TRUE(executor->runUntil([&] { return !copying->presented.empty(); }, std::chrono::seconds(60)));
    EXPECT_TRUE(ranOffMain);
    EXPECT_TRUE(copying->presentedOnMainThread);
    EXPECT_EQ(copying->presented.front(), *toolchainAlertContent(CxxToolchainStatus::missingDeveloperTools));
    // There is no further wait after the alert was recorded, so the choice must be carried out
    // before the executor tests its condition again.
    EXPECT_EQ(copying->copied, std::vector<QString>{"sudo apt-get install build-essential"});
    EXPECT_TRUE(copying->opened.empty());

    auto opening = std::make_shared<RecordingPresenter>(ToolchainAlertChoice::openPackagePage);
    // A compiler is found but no standard library. The developer directory is missing too, yet the
    // title expected below is the library's, so a found compiler outweighs that.
    warnIfToolchainMissing(fakeProbe("/usr/bin/g++", std::nullopt, std::nullopt), opening, &context);
    ASSERT_TRUE(executor->runUntil([&] { return !opening->presented.empty(); }, std::chrono::seconds(60)));
    EXPECT_EQ(opening->presented.front().title, "C++ standard library not found");
    // The page is only recorded by the test's presenter, so no browser starts.
    EXPECT_EQ(opening->opened, std::vector<QUrl>{toolchainPackagePage()});
    EXPECT_TRUE(opening->copied.empty());

    // A usable toolchain shows nothing.
    auto quiet = std::make_shared<RecordingPresenter>(ToolchainAlertChoice::ok);
    // Serves as the signal that the probe ran. It turns true only off the main thread, so a probe
    // on the main thread would let the wait below run out after 60 seconds.
    std::atomic<bool> probed{false};
    warnIfToolchainMissing(fakeProbe("/usr/bin/g++", "/usr/lib/libstdc++.so", std::nullopt, &probed), quiet,
                           &context);
    // Without this wait, an empty `presented` could just mean that the check had not started yet.
    ASSERT_TRUE(executor->runUntil([&] { return probed.load(); }, std::chrono::seconds(60)));
    // Whatever the check would post arrives right after the probe; serve the event loop a little longer.
    executor->runUntil([&] { return !quiet->presented.empty(); }, std::chrono::milliseconds(500));
    // The wait before this ends early if an alert does arrive. Its result is ignored because
    // running the full 500 milliseconds is the expected outcome.
    EXPECT_TRUE(quiet->presented.empty());
}
