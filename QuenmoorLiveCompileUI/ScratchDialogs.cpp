#include "QuenmoorLiveCompileUI/ScratchDialogs.hpp"

#include "QuenmoorLiveCompileUI/RenderOptionsAccessory.hpp"

#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QUrl>

namespace QuenmoorLiveCompileUI {

namespace {

const QString snippetFilter = QStringLiteral("C++ snippet (*.cpp *.cc *.cxx)");

std::filesystem::path toPath(const QString& file) {
    return std::filesystem::path(file.toStdString());
}

} // namespace

ScratchDialogs::~ScratchDialogs() = default;

std::optional<std::filesystem::path> QtScratchDialogs::chooseSnippetToOpen(QWidget* parent) {
    QFileDialog dialog(parent, QStringLiteral("Open a Quenmoor snippet"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilter(snippetFilter);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return toPath(dialog.selectedFiles().front());
}

std::optional<std::filesystem::path>
QtScratchDialogs::chooseSnippetSaveLocation(QWidget* parent, const QString& suggestedName) {
    QFileDialog dialog(parent, QStringLiteral("Save Quenmoor snippet"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(snippetFilter);
    dialog.selectFile(suggestedName);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return toPath(dialog.selectedFiles().front());
}

std::optional<RenderPanelAnswer> QtScratchDialogs::chooseRenderTarget(QWidget* parent) {
    QFileDialog dialog(parent, QStringLiteral("Render the snippet (or selection) to an audio file"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    RenderOptionsAccessory* accessory =
        RenderOptionsAccessory::attachTo(dialog, QStringLiteral("render"), 5.0);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    RenderPanelAnswer answer;
    answer.path = toPath(dialog.selectedFiles().front());
    answer.formatIndex = accessory->formatPopup()->currentIndex();
    answer.durationText = accessory->durationField()->text();
    return answer;
}

bool QtScratchDialogs::confirmReplace(QWidget* parent, const std::filesystem::path& path) {
    QMessageBox box(parent);
    box.setIcon(QMessageBox::Warning);
    box.setText(QStringLiteral("\u201c") + QString::fromStdString(path.filename().string()) +
                QStringLiteral("\u201d already exists. Do you want to replace it?"));
    box.setInformativeText(QStringLiteral("The render writes this file, whose extension the chosen format "
                                          "decided. Replacing it overwrites its current contents."));
    QPushButton* replace = box.addButton(QStringLiteral("Replace"), QMessageBox::DestructiveRole);
    QPushButton* cancel = box.addButton(QMessageBox::Cancel);
    box.setDefaultButton(cancel);
    box.exec();
    return box.clickedButton() == replace;
}

void QtScratchDialogs::showAlert(QWidget* parent, const QString& title, const QString& informativeText) {
    QMessageBox box(parent);
    box.setText(title);
    box.setInformativeText(informativeText);
    box.setStandardButtons(QMessageBox::Ok);
    box.setDefaultButton(QMessageBox::Ok);
    box.exec();
}

bool QtScratchDialogs::confirmRestart(QWidget* parent, const QString& informativeText) {
    QMessageBox box(parent);
    box.setText(QStringLiteral("Restart to reclaim memory?"));
    box.setInformativeText(informativeText);
    QPushButton* restart = box.addButton(QStringLiteral("Restart"), QMessageBox::AcceptRole);
    QPushButton* cancel = box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    box.setDefaultButton(restart);
    box.setEscapeButton(cancel);
    box.exec();
    return box.clickedButton() == restart;
}

void QtScratchDialogs::revealInFileBrowser(const std::filesystem::path& path) {
    // The folder that holds the file, in the desktop's file browser.
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path.parent_path().string())));
}

std::optional<QString> QtScratchDialogs::startNewInstance() {
    QString error;
    QProcess process;
    process.setProgram(QCoreApplication::applicationFilePath());
    process.setArguments(QCoreApplication::arguments().mid(1));
    if (process.startDetached()) return std::nullopt;
    error = process.errorString();
    return error.isEmpty() ? QStringLiteral("the program could not be started") : error;
}

} // namespace QuenmoorLiveCompileUI
