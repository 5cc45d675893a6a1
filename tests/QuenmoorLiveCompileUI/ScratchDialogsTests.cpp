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
#include <QTimer>

#include <gtest/gtest.h>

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
    const std::optional<RenderPanelAnswer> answer = dialogs.chooseRenderTarget(nullptr);
    answerer.stop();
    ASSERT_TRUE(answered);
    EXPECT_EQ(title, "Render the snippet (or selection) to an audio file");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->path.filename(), "take.aiff");
    EXPECT_EQ(answer->formatIndex, 3);
    EXPECT_EQ(answer->durationText, "2.5");
}

TEST(ScratchDialogs, ACancelledRenderPanelAnswersNothing) {
    QTimer canceller;
    canceller.setInterval(20);
    QObject::connect(&canceller, &QTimer::timeout, [&] {
        if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) dialog->reject();
    });
    canceller.start();
    QtScratchDialogs dialogs;
    EXPECT_FALSE(dialogs.chooseRenderTarget(nullptr).has_value());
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

} // namespace
