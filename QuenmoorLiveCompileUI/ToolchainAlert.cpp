/*
 * Turns a toolchain probe's status into an alert and carries out what the user picks in it. A
 * detached thread asks the probe and maps the status to content; only when there is content does
 * it hand a closure to the main thread, where the alert is presented and its choice dispatched
 * back to the same presenter. The message box side relies on the button titles: the code that
 * builds the box and the code that reads its answer share the same constants.
 */
#include "QuenmoorLiveCompileUI/ToolchainAlert.hpp"

#include "QuenmoorLiveCompileUI/QtMainExecutor.hpp"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include <thread>

namespace QuenmoorLiveCompileUI {

using QuenmoorLiveCompile::CxxToolchainStatus;

namespace {

// Begins with a space because it is appended directly to messages that end in a full stop.
const char* const graphModeWorks =
    " The Graph DSL mode works without a toolchain if you'd rather not install one.";

// These titles also identify the buttons: toolchainAlertChoice() compares the clicked button's
// text with them, so the box must be built from the same constants.
const char* const copyButtonTitle = "Copy Install Command";
const char* const packageButtonTitle = "Open Package Page";

} // namespace

std::optional<ToolchainAlertContent> toolchainAlertContent(CxxToolchainStatus status) {
    switch (status) {
    case CxxToolchainStatus::available:
        return std::nullopt;
    case CxxToolchainStatus::missingDeveloperTools:
        return ToolchainAlertContent{
            QStringLiteral("C++ compiler not found"),
            QString::fromUtf8(
                "The C++ scratchpad compiles snippets with the system C++ compiler (g++ or clang++) "
                "from Debian's build-essential package.") +
                QString::fromUtf8(graphModeWorks),
            true};
    // Here and for missingDeveloperTools the last field is true, so the box has three buttons; the
    // two cases below pass false and get two, since their messages name a different remedy from
    // the build-essential command.
    case CxxToolchainStatus::missingCompiler:
        return ToolchainAlertContent{
            QStringLiteral("C++ compiler not resolved"),
            QString::fromUtf8(
                "build-essential is installed, but no C++ compiler (g++, c++ or clang++) was found on "
                "the PATH or in /usr/bin. Install or repair g++.") +
                QString::fromUtf8(graphModeWorks),
            true};
    case CxxToolchainStatus::missingStdlib:
        return ToolchainAlertContent{
            QStringLiteral("C++ standard library not found"),
            QString::fromUtf8(
                "A C++ compiler was found but the C++ standard library development files are missing "
                "— your installation may be incomplete. Install libstdc++-12-dev.") +
                QString::fromUtf8(graphModeWorks),
            false};
    case CxxToolchainStatus::missingSnippetHeaders:
        return ToolchainAlertContent{
            QStringLiteral("Quenmoor headers not found"),
            QString::fromUtf8(
                "The C++ compiler works, but the headers that snippets include (QuenmoorSnippetPrelude.hpp "
                "and the library's headers) are not installed beside the libraries — the installation may "
                "be incomplete. Install Quenmoor again with cmake --install.") +
                QString::fromUtf8(graphModeWorks),
            false};
    }
    // Reached only by a value that matches no case above. With no default label, compilers that
    // check enum switches can point out a status added later without a case.
    return std::nullopt;
}

QString toolchainInstallCommand() {
    return QStringLiteral("sudo apt-get install build-essential");
}

QUrl toolchainPackagePage() {
    return QUrl(QStringLiteral("https://packages.debian.org/bookworm/build-essential"));
}

// Defined out of line, which gives the abstract class one home for its virtual table under the
// common C++ ABIs.
ToolchainAlertPresenter::~ToolchainAlertPresenter() = default;

std::unique_ptr<QMessageBox> makeToolchainAlertBox(const ToolchainAlertContent& content, QWidget* parent) {
    auto box = std::make_unique<QMessageBox>(parent);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(content.title);
    box->setText(content.title);
    box->setInformativeText(content.message);
    // The buttons keep the order they are added in (ActionRole buttons are laid out in adding order), and
    // only "OK" answers Return.
    if (content.offersInstallCommand) {
        QPushButton* copy = box->addButton(QString::fromUtf8(copyButtonTitle), QMessageBox::ActionRole);
        copy->setAutoDefault(false);
    }
    QPushButton* page = box->addButton(QString::fromUtf8(packageButtonTitle), QMessageBox::ActionRole);
    page->setAutoDefault(false);
    QPushButton* ok = box->addButton(QStringLiteral("OK"), QMessageBox::ActionRole);
    box->setDefaultButton(ok);
    return box;
}

ToolchainAlertChoice toolchainAlertChoice(const QMessageBox& box) {
    const auto* clicked = qobject_cast<const QPushButton*>(box.clickedButton());
    // Without a clicked button the answer is ok, which makes showToolchainAlert() do nothing.
    if (clicked == nullptr) return ToolchainAlertChoice::ok;
    if (clicked->text() == QString::fromUtf8(copyButtonTitle))
        return ToolchainAlertChoice::copyInstallCommand;
    if (clicked->text() == QString::fromUtf8(packageButtonTitle))
        return ToolchainAlertChoice::openPackagePage;
    return ToolchainAlertChoice::ok;
}

QtToolchainAlertPresenter::QtToolchainAlertPresenter(QWidget* parent)
    : parent_(parent) {}

ToolchainAlertChoice QtToolchainAlertPresenter::present(const ToolchainAlertContent& content) {
    const std::unique_ptr<QMessageBox> box = makeToolchainAlertBox(content, parent_);
    // The result of exec() is not used: with custom buttons it is an opaque value, so the choice
    // is read from the clicked button while the box, which owns that button, still exists.
    box->exec();
    return toolchainAlertChoice(*box);
}

void QtToolchainAlertPresenter::copyToClipboard(const QString& text) {
    if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
}

void QtToolchainAlertPresenter::openUrl(const QUrl& url) {
    if (url.isValid()) QDesktopServices::openUrl(url);
}

void showToolchainAlert(const ToolchainAlertContent& content, ToolchainAlertPresenter& presenter) {
    switch (presenter.present(content)) {
    case ToolchainAlertChoice::copyInstallCommand:
        presenter.copyToClipboard(toolchainInstallCommand());
        break;
    case ToolchainAlertChoice::openPackagePage:
        presenter.openUrl(toolchainPackagePage());
        break;
    case ToolchainAlertChoice::ok:
        break;
    }
}

void warnIfToolchainMissing(QuenmoorLiveCompile::ToolchainProbe probe,
                            std::shared_ptr<ToolchainAlertPresenter> presenter, QObject* context) {
    // Made before the thread starts, so that it follows the deletion of the context from here on;
    // a raw pointer would dangle unnoticed. The worker only passes it along.
    QPointer<QObject> guard(context);
    // Mutable, because captures are otherwise const and the moves below would turn into copies.
    std::thread([probe = std::move(probe), presenter = std::move(presenter),
                 guard = std::move(guard)]() mutable {
        // The lookups start child processes and wait for them: never on the main thread.
        std::optional<ToolchainAlertContent> content;
        try {
            // An exception that left the thread's function would end the whole program through
            // std::terminate, so a probe that throws counts as nothing to report, just like the
            // available status.
            content = toolchainAlertContent(probe.status());
        } catch (...) {
            content.reset();
        }
        if (!content) return;
        // The content is copied into the closure because the local one dies with this thread,
        // possibly before the closure runs; the shared pointer keeps the presenter alive until
        // then.
        postToMainThread(std::move(guard), [content = *content, presenter = std::move(presenter)] {
            showToolchainAlert(content, *presenter);
        });
    }).detach();
}

} // namespace QuenmoorLiveCompileUI
