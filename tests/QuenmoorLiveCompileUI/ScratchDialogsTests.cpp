// The real panels, answered here as a user would: the render panel (a save dialog with the format list and
// the duration field) gives back the confirmed file, the chosen row and the duration text; the snippet
// panels carry their messages, the C++ filter and the suggested name.

#include "QuenmoorLiveCompileUI/RenderOptionsAccessory.hpp"
#include "QuenmoorLiveCompileUI/ScratchDialogs.hpp"

#include "tests/support/OutsideTools.hpp"

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <unistd.h>
#include <vector>

#include "tests/QuenmoorLiveCompileUI/ScratchWindowTestSupport.hpp"

using namespace QuenmoorLiveCompileUI;

namespace {

TEST(ScratchDialogs, TheRenderPanelAnswersTheFileTheFormatRowAndTheDurationText) {
    QuenmoorTest::TemporaryFolder folder;
    bool answered = false;
    QString title;
    // Answers the panel once it runs: the AIFF row, a duration of 2.5 and a file in the test's folder.
    QTimer answerer;
    answerer.setInterval(20);
    QObject::connect(&answerer, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr || answered) return;
        auto* accessory = dialog->findChild<RenderOptionsAccessory*>();
        ASSERT_NE(accessory, nullptr);
        title = dialog->windowTitle();
        accessory->formatPopup()->setCurrentIndex(3);
        accessory->durationField()->setText("2.5");
        // Typed into the name field, as a user would.
        auto* nameField = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(nameField, nullptr);
        EXPECT_TRUE(nameField->text().startsWith("render.")) << nameField->text().toStdString();
        nameField->setText(QString::fromStdString((folder / "take.aiff").string()));
        answered = true;
        QMetaObject::invokeMethod(dialog, "accept");
    });
    answerer.start();
    QtScratchDialogs dialogs;
    const std::optional<RenderPanelAnswer> answer = dialogs.chooseRenderTarget(nullptr, 48000.0);
    answerer.stop();
    ASSERT_TRUE(answered);
    EXPECT_EQ(title, "Render the snippet (or selection) to an audio file");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->path.filename(), "take.aiff");
    EXPECT_EQ(answer->formatIndex, 3);
    EXPECT_EQ(answer->durationText, "2.5");
}

// The question before an edited buffer is closed: its three buttons answer as named, and Escape cancels.
TEST(ScratchDialogs, TheUnsavedChangesQuestionAnswersSaveDiscardOrCancel) {
    struct Case {
        QString press; // a button's text, or empty for Escape
        UnsavedChangesAnswer answer;
    };
    const std::vector<Case> cases = {{"Save", UnsavedChangesAnswer::save},
                                     {"Discard", UnsavedChangesAnswer::discard},
                                     {"Cancel", UnsavedChangesAnswer::cancel},
                                     {"", UnsavedChangesAnswer::cancel}};
    for (const Case& c : cases) {
        QString text;
        QStringList buttons;
        QTimer answerer;
        answerer.setInterval(20);
        QObject::connect(&answerer, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr || !text.isEmpty()) return;
            text = box->text();
            for (QAbstractButton* button : box->buttons())
                buttons.push_back(button->text());
            if (c.press.isEmpty()) {
                QTest::keyClick(box, Qt::Key_Escape);
                return;
            }
            for (QAbstractButton* button : box->buttons())
                if (button->text() == c.press) button->click();
        });
        answerer.start();
        QtScratchDialogs dialogs;
        EXPECT_EQ(dialogs.askToSaveChanges(nullptr, "kept.cpp"), c.answer) << c.press.toStdString();
        answerer.stop();
        EXPECT_EQ(text, QString::fromUtf8("Do you want to save the changes to \u201ckept.cpp\u201d?"));
        buttons.sort();
        EXPECT_EQ(buttons, QStringList({"Cancel", "Discard", "Save"}));
    }
}

TEST(ScratchDialogs, ACancelledRenderPanelAnswersNothing) {
    QTimer canceller;
    canceller.setInterval(20);
    QObject::connect(&canceller, &QTimer::timeout, [&] {
        if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) dialog->reject();
    });
    canceller.start();
    QtScratchDialogs dialogs;
    EXPECT_FALSE(dialogs.chooseRenderTarget(nullptr, 48000.0).has_value());
}

TEST(ScratchDialogs, TheSnippetPanelsCarryTheirMessagesTheCppFilterAndTheSuggestedName) {
    QuenmoorTest::TemporaryFolder folder;
    QStringList titles;
    QStringList filters;
    QString suggested;
    QTimer answerer;
    answerer.setInterval(20);
    QObject::connect(&answerer, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr) return;
        titles << dialog->windowTitle();
        filters << dialog->nameFilters().join(";");
        if (dialog->acceptMode() == QFileDialog::AcceptSave) {
            auto* nameField = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            if (nameField != nullptr) {
                suggested = nameField->text();
                nameField->setText(QString::fromStdString((folder / "mine.cpp").string()));
            }
            QMetaObject::invokeMethod(dialog, "accept");
        } else {
            dialog->reject();
        }
    });
    answerer.start();
    QtScratchDialogs dialogs;
    EXPECT_FALSE(dialogs.chooseSnippetToOpen(nullptr).has_value());
    const std::optional<std::filesystem::path> saved =
        dialogs.chooseSnippetSaveLocation(nullptr, "snippet.cpp");
    answerer.stop();
    ASSERT_EQ(titles.size(), 2);
    EXPECT_EQ(titles[0], "Open a Quenmoor snippet");
    EXPECT_EQ(titles[1], "Save Quenmoor snippet");
    EXPECT_EQ(filters[0], "C++ snippet (*.cpp *.cc *.cxx)");
    EXPECT_EQ(filters[1], "C++ snippet (*.cpp *.cc *.cxx)");
    EXPECT_EQ(suggested, "snippet.cpp");
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->filename(), "mine.cpp");
}

// A restarted instance must not keep anything of the old one alive: a descriptor left open without
// close-on-exec (an audio server's client socket) reaches it not at all. It runs in a session of its own,
// and a program that cannot start says why.
TEST(ScratchDialogs, ADetachedProgramInheritsOnlyTheStandardStreamsAndRunsInItsOwnSession) {
    QuenmoorTest::TemporaryFolder folder;
    // Both ends of a pipe without close-on-exec, as a library might open one, at numbers of their own.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const int leaked[2] = {dup2(ends[0], 200), dup2(ends[1], 201)};
    close(ends[0]);
    close(ends[1]);
    ASSERT_EQ(leaked[0], 200);
    ASSERT_EQ(leaked[1], 201);
    const auto report = folder / "report";
    const auto done = folder / "done";
    const std::optional<QString> failure = startDetachedProgram(
        "/bin/sh",
        {"-c", QString::fromStdString("ls /proc/$$/fd > " + report.string() +
                                      "; echo session $(cut -d' ' -f6 /proc/$$/stat) $$ >> " +
                                      report.string() + "; mv " + report.string() + " " + done.string())});
    close(leaked[1]);
    close(leaked[0]);
    EXPECT_EQ(failure, std::nullopt);
    ASSERT_TRUE(ScratchWindowTest::waitFor([&] { return std::filesystem::exists(done); }, 60'000));
    const auto bytes = QuenmoorTest::readFileBytes(done);
    std::istringstream lines(std::string(bytes.begin(), bytes.end()));
    std::vector<std::string> descriptors;
    std::string session;
    std::string pid;
    for (std::string word; lines >> word;) {
        if (word == "session") {
            lines >> session >> pid;
            break;
        }
        descriptors.push_back(word);
    }
    // The standard streams arrive; the pipe's ends do not (the shell may hold descriptors of its own).
    for (const char* standard : {"0", "1", "2"})
        EXPECT_NE(std::find(descriptors.begin(), descriptors.end(), standard), descriptors.end()) << standard;
    for (const char* pipeEnd : {"200", "201"})
        EXPECT_EQ(std::find(descriptors.begin(), descriptors.end(), pipeEnd), descriptors.end()) << pipeEnd;
    EXPECT_FALSE(pid.empty());
    EXPECT_EQ(session, pid);

    const std::optional<QString> missing = startDetachedProgram("/nonexistent/QuenmoorScratch", {});
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(*missing, QString::fromUtf8(std::strerror(ENOENT)));
}

} // namespace
