#pragma once

// The scratchpad's menus and their commands: File (new, open, save, save as, close), Edit (undo, redo, cut,
// copy, paste, select all, find, completions, format), Run (run, additive run, run of the selection, render
// to a file, kill all sound, reset session, restart), View (wrap lines, font sizes) and Window, under an
// application menu with About and Quit. Command keys are the Ctrl counterparts of the usual desktop keys:
// Ctrl+Return runs, Ctrl+Shift+Return runs additively, Ctrl+E runs the selection, Ctrl+K kills all sound.
//
// The controller turns each command into a call of the model's operations and keeps the items enabled by
// the model's state, eagerly, so that a disabled item's key does nothing: Run, Run Additive and Render need
// a buffer
// that can be evaluated (neither empty nor compiling), Run Selection also a selection, and Reset Session and
// Format Code no compile in flight. Edit commands go to the focused text field.
//
// Installing the menu also starts the background check of the C++ toolchain, which warns once per run when
// snippets cannot be compiled (ToolchainAlert.hpp).
//
// Restart stops the engine before it starts the new instance, so that a sound device the engine holds is
// free for it; when the new instance cannot be started the engine is started again and an alert says why.
//
// Closing the window with an edited buffer that is not saved asks first (Save, Discard, Cancel), however
// it is closed: File > Close, the window's close button, or Quit (which closes the window before the
// program ends, and ends it only when the window did close). Restart asks its own question instead.
//
// Main thread only. Dialogs go through ScratchDialogs.

#include "QuenmoorLiveCompile/ToolchainProbe.hpp"

#include <QKeySequence>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>

class QAction;
class QMainWindow;
class QMenu;

namespace QuenmoorLiveCompileUI {

class QuenmoorScratchModel;
class ToolchainAlertPresenter;
class QuenmoorScratchView;
class ScratchDialogs;

class QuenmoorScratchMenuController : public QObject {
    Q_OBJECT

public:
    /// The model and the dialogs must outlive the controller.
    QuenmoorScratchMenuController(QuenmoorScratchModel* model, std::shared_ptr<ScratchDialogs> dialogs,
                                  QObject* parent = nullptr);
    ~QuenmoorScratchMenuController() override;

    QuenmoorScratchModel* model() const { return model_; }

    /// Builds the menus into `window`'s menu bar, gives the view's editor the window's keys, and starts the
    /// toolchain check (see setToolchainCheck()).
    void installMainMenu(QMainWindow* window, QuenmoorScratchView* view, const QString& appName);
    /// What installMainMenu()'s toolchain check asks and who shows its alert; by default the default probe
    /// and the real alert over the window.
    void setToolchainCheck(QuenmoorLiveCompile::ToolchainProbe probe,
                           std::shared_ptr<ToolchainAlertPresenter> presenter);

    /// The item with this title (as the menu shows it, "…" included); null when there is none.
    QAction* action(const QString& title) const;
    /// The keys of every item, which win over the editor's own bindings.
    QList<QKeySequence> windowShortcuts() const;
    /// Applies the enabling rules to the items now (the model's signals do it too).
    void validateActions();

    // Commands.

    void newSnippet();
    void openSnippet();
    void saveSnippet();
    void saveSnippetAs();
    void runSnippet();
    void runSnippetAdditive();
    void runSelection();
    void formatCode();
    /// The render panel; then the render into the confirmed file with the chosen format's extension. When
    /// that extension makes it another file which exists, the user is asked again before it is replaced.
    void renderToFile();
    void clearSynths();
    void resetSession();
    void restartApp();
    void toggleWrap();
    void increaseFontSize();
    void decreaseFontSize();
    void resetFontSize();

    /// The text of the restart question for `loadedSnippetCount` mapped snippet libraries.
    static QString restartInformativeText(int64_t loadedSnippetCount);

    /// Whether the window may close: true at once for a buffer without unsaved changes; else the question,
    /// where Save saves (through the save panel when there is no file yet) and closes only once the text
    /// is saved, Discard closes, and Cancel keeps the window open.
    bool confirmClosing();

protected:
    /// The window's close requests ask confirmClosing() first.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QAction* addItem(QMenu* menu, const QString& title, std::function<void()> command,
                     QList<QKeySequence> keys = {});
    QWidget* dialogParent() const;

    QuenmoorScratchModel* model_;
    std::shared_ptr<ScratchDialogs> dialogs_;
    QPointer<QMainWindow> window_;
    QPointer<QuenmoorScratchView> view_;
    std::map<QString, QAction*> actions_;
    std::optional<QuenmoorLiveCompile::ToolchainProbe> toolchainProbe_;
    std::shared_ptr<ToolchainAlertPresenter> toolchainPresenter_;
    /// Set once the user agreed to lose the buffer (the restart question says so): closing asks no more.
    bool closingConfirmed_ = false;
};

} // namespace QuenmoorLiveCompileUI
