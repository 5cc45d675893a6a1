#pragma once

// The alert that tells, once per start of the program, that the C++ toolchain the C++ mode needs is not
// usable: what is missing, that the graph mode works without it, and how to get it. The check runs the
// toolchain probe on a thread of its own (its lookups start child processes) and shows the alert, when
// one is needed, on the main thread.
//
// Nothing here installs anything: "Copy Install Command" puts the command that installs the compiler on
// the clipboard (installing needs the administrator), and "Open Package Page" opens the package's page in
// the browser. The alert and those two actions sit behind ToolchainAlertPresenter, so that tests can answer
// them.

#include "QuenmoorLiveCompile/ToolchainProbe.hpp"

#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

class QMessageBox;
class QObject;
class QWidget;

namespace QuenmoorLiveCompileUI {

struct ToolchainAlertContent {
    /// The alert's message text.
    QString title;
    /// Its informative text.
    QString message;
    /// Whether the alert offers "Copy Install Command".
    bool offersInstallCommand = false;

    friend bool operator==(const ToolchainAlertContent&, const ToolchainAlertContent&) = default;
};

/// The alert for a status; nothing for `available`.
std::optional<ToolchainAlertContent> toolchainAlertContent(QuenmoorLiveCompile::CxxToolchainStatus status);

/// The command that installs the compiler and its standard library.
QString toolchainInstallCommand();
/// The page of the package that holds the compiler.
QUrl toolchainPackagePage();

/// What the user chose in the alert.
enum class ToolchainAlertChoice { copyInstallCommand, openPackagePage, ok };

/// Shows the alert and carries out the two actions; the real one uses a QMessageBox, the clipboard and
/// the desktop's browser.
class ToolchainAlertPresenter {
public:
    virtual ~ToolchainAlertPresenter();
    /// Shows the alert modally and answers the button chosen.
    virtual ToolchainAlertChoice present(const ToolchainAlertContent& content) = 0;
    virtual void copyToClipboard(const QString& text) = 0;
    virtual void openUrl(const QUrl& url) = 0;
};

class QtToolchainAlertPresenter : public ToolchainAlertPresenter {
public:
    /// `parent` (may be null) is the window the alert belongs to.
    explicit QtToolchainAlertPresenter(QWidget* parent = nullptr);
    ToolchainAlertChoice present(const ToolchainAlertContent& content) override;
    void copyToClipboard(const QString& text) override;
    void openUrl(const QUrl& url) override;

private:
    QWidget* parent_;
};

/// The alert as a message box (not yet shown): warning icon, the title as its text, the message as its
/// informative text, and the buttons "Copy Install Command" (when offered), "Open Package Page" and "OK"
/// in this order, "OK" the default button, so that Return chooses it.
std::unique_ptr<QMessageBox> makeToolchainAlertBox(const ToolchainAlertContent& content,
                                                   QWidget* parent = nullptr);
/// The choice a clicked button of that box stands for ("OK", a closed box or no button: ok).
ToolchainAlertChoice toolchainAlertChoice(const QMessageBox& box);

/// Presents the content and carries out the choice.
void showToolchainAlert(const ToolchainAlertContent& content, ToolchainAlertPresenter& presenter);

/// Returns at once. Asks `probe` for the status on a thread of its own, then, on the main thread and only
/// while `context` exists, shows the alert for it through `presenter` (nothing for `available`).
void warnIfToolchainMissing(QuenmoorLiveCompile::ToolchainProbe probe,
                            std::shared_ptr<ToolchainAlertPresenter> presenter, QObject* context);

} // namespace QuenmoorLiveCompileUI
