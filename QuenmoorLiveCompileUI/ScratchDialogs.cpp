/*
 * Asks the user through modal Qt file dialogs and message boxes, and starts detached processes
 * with posix_spawn. Each question builds its dialog on the stack, runs it with exec() and copies
 * the result into a plain value before the dialog goes; leaving without a choice gives nothing,
 * false or the cancel answer. Restarting goes through startDetachedProgram, which builds the
 * argument and environment arrays, spawns the child and leaves the wait for its end to a thread.
 */
#include "QuenmoorLiveCompileUI/ScratchDialogs.hpp"

#include "QuenmoorLiveCompileUI/RenderOptionsAccessory.hpp"

#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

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

std::optional<RenderPanelAnswer> QtScratchDialogs::chooseRenderTarget(QWidget* parent, double sampleRate) {
    QFileDialog dialog(parent, QStringLiteral("Render the snippet (or selection) to an audio file"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    RenderOptionsAccessory* accessory =
        RenderOptionsAccessory::attachTo(dialog, QStringLiteral("render"), 5.0, sampleRate);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    RenderPanelAnswer answer;
    answer.path = toPath(dialog.selectedFiles().front());
    // The accessory is read while `dialog` is still in scope. Neither value is checked here: the
    // index can be -1 and the text is whatever was typed.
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
    // Return cancels, so that overwriting takes a deliberate choice of Replace.
    box.setDefaultButton(cancel);
    box.exec();
    // Compared by pointer because exec() gives no standard button value for a button added by
    // text. Closing the box counts as not replacing.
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
    // Unlike in confirmReplace(), Return accepts; Escape and closing the box go to Cancel.
    box.setDefaultButton(restart);
    box.setEscapeButton(cancel);
    box.exec();
    return box.clickedButton() == restart;
}

UnsavedChangesAnswer QtScratchDialogs::askToSaveChanges(QWidget* parent, const QString& documentName) {
    QMessageBox box(parent);
    box.setIcon(QMessageBox::Warning);
    box.setText(documentName.isEmpty() ? QStringLiteral("Do you want to save the changes to the buffer?")
                                       : QStringLiteral("Do you want to save the changes to \u201c") +
                                             documentName + QStringLiteral("\u201d?"));
    box.setInformativeText(QStringLiteral("Your changes will be lost if you don't save them."));
    QPushButton* save = box.addButton(QStringLiteral("Save"), QMessageBox::AcceptRole);
    QPushButton* discard = box.addButton(QStringLiteral("Discard"), QMessageBox::DestructiveRole);
    QPushButton* cancel = box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    box.setDefaultButton(save);
    box.setEscapeButton(cancel);
    box.exec();
    if (box.clickedButton() == save) return UnsavedChangesAnswer::save;
    if (box.clickedButton() == discard) return UnsavedChangesAnswer::discard;
    // Whatever is neither Save nor Discard ends here, so closing the box does not drop the
    // changes.
    return UnsavedChangesAnswer::cancel;
}

void QtScratchDialogs::revealInFileBrowser(const std::filesystem::path& path) {
    // The folder that holds the file, in the desktop's file browser.
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path.parent_path().string())));
}

std::optional<QString> QtScratchDialogs::startNewInstance() {
    // The first argument is dropped because startDetachedProgram() puts the program itself in that
    // place.
    return startDetachedProgram(QCoreApplication::applicationFilePath(), QCoreApplication::arguments().mid(1),
                                {QString::fromUtf8(relaunchedVariable) + QStringLiteral("=1")});
}

std::optional<QString> startDetachedProgram(const QString& program, const QStringList& arguments,
                                            const QStringList& settings) {
    // Holds the bytes that argv points into. All strings are added before the first pointer is
    // taken, since growth of the vector can move a short string's characters along with the
    // string.
    std::vector<std::string> texts;
    texts.push_back(program.toStdString());
    for (const QString& argument : arguments)
        texts.push_back(argument.toStdString());
    std::vector<char*> argv;
    for (std::string& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const bool replaced = std::any_of(settings.begin(), settings.end(), [&](const QString& setting) {
            // Only the part before the first "=" is the name, and the "=" is put back for the
            // comparison: the setting A=1 replaces A=0 but leaves AB=0 alone.
            const std::string name = setting.section('=', 0, 0).toStdString() + "=";
            return text.substr(0, name.size()) == name;
        });
        if (!replaced) environment.emplace_back(text);
    }
    for (const QString& setting : settings)
        environment.push_back(setting.toStdString());
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    // Both arrays must end in a null pointer, which is how posix_spawn() finds their length.
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Runs in the child before the program is loaded: 0, 1 and 2 stay open, 3 and above are
    // closed.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    // A signal mask survives exec, so without the empty one the program would start with whatever
    // signals the calling thread has blocked.
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    // The mask above takes effect only with its flag. The new session has no controlling terminal,
    // so a hangup of this process's terminal does not reach the child.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
    pid_t child = -1;
    // posix_spawn() returns the error number instead of setting errno, and does not search PATH,
    // so `program` has to be a path.
    const int failure =
        posix_spawn(&child, texts.front().c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (failure != 0) return QString::fromUtf8(std::strerror(failure));
    // Without the wait an ended child would stay a zombie as long as this process runs. An
    // interrupted wait is repeated and any other error ends the thread; `child` is captured by
    // value because the function returns without waiting for the thread.
    std::thread([child] {
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return std::nullopt;
}

} // namespace QuenmoorLiveCompileUI
