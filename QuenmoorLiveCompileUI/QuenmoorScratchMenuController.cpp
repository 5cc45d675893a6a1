/*
 * Builds the scratchpad's menu bar and turns its commands into calls on the model, the dialogs,
 * the view and the window. Items are kept in a map by their title, through which their enabled
 * state, check mark and shortcuts are reached later. Model signals lead back to validateActions(),
 * which sets the enabled state again from the model. The controller also filters the window's
 * events, so that closing with unsaved changes asks first. installMainMenu() has to run before the
 * commands can be used from the menus, and a custom toolchain check has to be set before that.
 */
#include "QuenmoorLiveCompileUI/QuenmoorScratchMenuController.hpp"

#include "QuenmoorLiveCompileUI/QuenmoorScratchModel.hpp"
#include "QuenmoorLiveCompileUI/QuenmoorScratchView.hpp"
#include "QuenmoorLiveCompileUI/RenderOptionsAccessory.hpp"
#include "QuenmoorLiveCompileUI/ScratchDialogs.hpp"
#include "QuenmoorLiveCompileUI/ScratchEditor.hpp"
#include "QuenmoorLiveCompileUI/ScratchTextView.hpp"
#include "QuenmoorLiveCompileUI/ToolchainAlert.hpp"

#include "QuenmoorLiveCompile/LiveSession.hpp"

#include "QuenmoorSynth/engine/AudioDriver.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QMainWindow>
#include <QMenuBar>
#include <QThread>

#include <algorithm>
#include <cstdio>

namespace QuenmoorLiveCompileUI {

namespace {

void requireMainThread() {
    QM_PRECONDITION(QThread::currentThread() == qApp->thread(), "menu commands run on the main thread");
}

/// Sends an edit command (a slot of every Qt text field: undo, redo, cut, copy, paste, selectAll) to the
/// focused widget.
void sendToFocusedField(const char* slot) {
    // The slot is looked up by name at run time: with no focused widget, or one that lacks the
    // slot, the command changes nothing.
    if (QWidget* focused = QApplication::focusWidget()) QMetaObject::invokeMethod(focused, slot);
}

} // namespace

QuenmoorScratchMenuController::QuenmoorScratchMenuController(QuenmoorScratchModel* model,
                                                             std::shared_ptr<ScratchDialogs> dialogs,
                                                             QObject* parent)
    : QObject(parent)
    , model_(model)
    , dialogs_(std::move(dialogs)) {
    QM_PRECONDITION(model_ != nullptr && dialogs_ != nullptr,
                    "the menu controller needs a model and dialogs");
    // The controller is the context object of these connections, so they end with it and can't
    // call into a destroyed controller.
    connect(model_, &QuenmoorScratchModel::reevalStateChanged, this, [this] { validateActions(); });
    connect(model_, &QuenmoorScratchModel::isCompilingChanged, this, [this] { validateActions(); });
    connect(model_, &QuenmoorScratchModel::selectionTextChanged, this, [this] { validateActions(); });
}

QuenmoorScratchMenuController::~QuenmoorScratchMenuController() = default;

// Makes the item, wires its command and files it under its title. The title is the key that
// action() looks up, so it must be unique across all menus: a second item of the same title would
// take the first one's place in the map.
QAction* QuenmoorScratchMenuController::addItem(QMenu* menu, const QString& title,
                                                std::function<void()> command, QList<QKeySequence> keys) {
    QAction* item = menu->addAction(title);
    item->setShortcuts(keys);
    // The command is moved into the connection and lives as long as that does; the thread check
    // runs ahead of it on each trigger.
    connect(item, &QAction::triggered, this, [command = std::move(command)] {
        requireMainThread();
        command();
    });
    actions_[title] = item;
    return item;
}

void QuenmoorScratchMenuController::installMainMenu(QMainWindow* window, QuenmoorScratchView* view,
                                                    const QString& appName) {
    requireMainThread();
    // On a repeated call the window given earlier stops sending its events here before the new one
    // takes its place.
    if (window_ != nullptr) window_->removeEventFilter(this);
    window_ = window;
    view_ = view;
    window->installEventFilter(this);
    QMenuBar* bar = window->menuBar();
    bar->clear();
    // Emptied together with the bar, so that action() and windowShortcuts() answer only for the
    // items added below.
    actions_.clear();
    // The ellipsis becomes part of the map key: validateActions() has to build the title of Render
    // to File with the same character to find the item.
    const QString ellipsis = QString::fromUtf8("\u2026");

    QMenu* application = bar->addMenu(appName);
    addItem(application, QStringLiteral("About ") + appName, [this, appName] {
        dialogs_->showAlert(dialogParent(), QStringLiteral("About ") + appName,
                            appName + QStringLiteral(": the Quenmoor live-coding scratchpad."));
    });
    application->addSeparator();
    addItem(application, QStringLiteral("Quit ") + appName, [] { QCoreApplication::quit(); },
            {QKeySequence(Qt::CTRL | Qt::Key_Q)});

    QMenu* file = bar->addMenu(QStringLiteral("File"));
    addItem(file, QStringLiteral("New"), [this] { newSnippet(); }, {QKeySequence(Qt::CTRL | Qt::Key_N)});
    addItem(file, QStringLiteral("Open") + ellipsis, [this] { openSnippet(); },
            {QKeySequence(Qt::CTRL | Qt::Key_O)});
    file->addSeparator();
    addItem(file, QStringLiteral("Save"), [this] { saveSnippet(); }, {QKeySequence(Qt::CTRL | Qt::Key_S)});
    addItem(file, QStringLiteral("Save As") + ellipsis, [this] { saveSnippetAs(); },
            {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S)});
    file->addSeparator();
    addItem(file, QStringLiteral("Close"),
            [this] {
                // Goes through the window's close event, so eventFilter() still gets to ask about
                // unsaved changes.
                if (window_ != nullptr) window_->close();
            },
            {QKeySequence(Qt::CTRL | Qt::Key_W)});

    QMenu* edit = bar->addMenu(QStringLiteral("Edit"));
    addItem(edit, QStringLiteral("Undo"), [] { sendToFocusedField("undo"); },
            {QKeySequence(Qt::CTRL | Qt::Key_Z)});
    addItem(edit, QStringLiteral("Redo"), [] { sendToFocusedField("redo"); },
            {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z)});
    edit->addSeparator();
    addItem(edit, QStringLiteral("Cut"), [] { sendToFocusedField("cut"); },
            {QKeySequence(Qt::CTRL | Qt::Key_X)});
    addItem(edit, QStringLiteral("Copy"), [] { sendToFocusedField("copy"); },
            {QKeySequence(Qt::CTRL | Qt::Key_C)});
    addItem(edit, QStringLiteral("Paste"), [] { sendToFocusedField("paste"); },
            {QKeySequence(Qt::CTRL | Qt::Key_V)});
    addItem(edit, QStringLiteral("Select All"), [] { sendToFocusedField("selectAll"); },
            {QKeySequence(Qt::CTRL | Qt::Key_A)});
    edit->addSeparator();
    addItem(edit, QStringLiteral("Find") + ellipsis,
            [this] {
                if (view_ != nullptr) view_->showFindBar();
            },
            {QKeySequence(Qt::CTRL | Qt::Key_F)});
    edit->addSeparator();
    addItem(edit, QStringLiteral("Show Completions"),
            [this] {
                // A focused snippet text view completes at its own cursor. With no focus at all
                // the editor's text view is used; when some other widget has the focus, such as a
                // search field, the command does nothing.
                if (auto* text = qobject_cast<ScratchTextView*>(QApplication::focusWidget()))
                    text->showCompletions();
                else if (view_ != nullptr && QApplication::focusWidget() == nullptr)
                    view_->editor()->textView()->showCompletions();
            },
            {QKeySequence(Qt::CTRL | Qt::Key_Space)});
    edit->addSeparator();
    addItem(edit, QStringLiteral("Format Code"), [this] { formatCode(); },
            {QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_F)});

    QMenu* run = bar->addMenu(QStringLiteral("Run"));
    // Qt tells the Return key from the Enter key of the number pad, so both are listed here and
    // for Run Additive.
    addItem(run, QStringLiteral("Run"), [this] { runSnippet(); },
            {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)});
    addItem(run, QStringLiteral("Run Additive"), [this] { runSnippetAdditive(); },
            {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Return),
             QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Enter)});
    addItem(run, QStringLiteral("Run Selection"), [this] { runSelection(); },
            {QKeySequence(Qt::CTRL | Qt::Key_E)});
    run->addSeparator();
    addItem(run, QStringLiteral("Render to File") + ellipsis, [this] { renderToFile(); },
            {QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_R)});
    run->addSeparator();
    addItem(run, QStringLiteral("Kill All Sound"), [this] { clearSynths(); },
            {QKeySequence(Qt::CTRL | Qt::Key_K)});
    run->addSeparator();
    addItem(run, QStringLiteral("Reset Session"), [this] { resetSession(); });
    addItem(run, QStringLiteral("Restart to Reclaim Memory") + ellipsis, [this] { restartApp(); });

    QMenu* viewMenu = bar->addMenu(QStringLiteral("View"));
    QAction* wrap = addItem(viewMenu, QStringLiteral("Wrap Lines"), [this] { toggleWrap(); },
                            {QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_L)});
    wrap->setCheckable(true);
    wrap->setChecked(false);
    viewMenu->addSeparator();
    // Plus often shares a key with the equals sign, so the second sequence works without Shift.
    addItem(viewMenu, QStringLiteral("Increase Font Size"), [this] { increaseFontSize(); },
            {QKeySequence(Qt::CTRL | Qt::Key_Plus), QKeySequence(Qt::CTRL | Qt::Key_Equal)});
    addItem(viewMenu, QStringLiteral("Decrease Font Size"), [this] { decreaseFontSize(); },
            {QKeySequence(Qt::CTRL | Qt::Key_Minus)});
    addItem(viewMenu, QStringLiteral("Reset Font Size"), [this] { resetFontSize(); },
            {QKeySequence(Qt::CTRL | Qt::Key_0)});

    QMenu* windowMenu = bar->addMenu(QStringLiteral("Window"));
    addItem(windowMenu, QStringLiteral("Minimize"),
            [this] {
                if (window_ != nullptr) window_->showMinimized();
            },
            {QKeySequence(Qt::CTRL | Qt::Key_M)});
    addItem(windowMenu, QStringLiteral("Zoom"), [this] {
        if (window_ == nullptr) return;
        if (window_->isMaximized())
            window_->showNormal();
        else
            window_->showMaximized();
    });
    windowMenu->addSeparator();
    addItem(windowMenu, QStringLiteral("Bring All to Front"), [this] {
        if (window_ == nullptr) return;
        window_->raise();
        window_->activateWindow();
    });

    // Must come after the last addItem(): the list is read from the map, and items added later
    // would be missing from what the text view is told.
    if (view_ != nullptr) view_->editor()->textView()->setWindowShortcuts(windowShortcuts());
    // The signals report only later changes, so the new items get their first enabled state here.
    validateActions();

    // A presenter given through setToolchainCheck() wins; otherwise one is made for this window.
    auto presenter = toolchainPresenter_ != nullptr ? toolchainPresenter_
                                                    : std::make_shared<QtToolchainAlertPresenter>(window);
    // makeDefault() is evaluated even when a probe was set, but it only stores the lookups and
    // runs none of them.
    warnIfToolchainMissing(toolchainProbe_.value_or(QuenmoorLiveCompile::ToolchainProbe::makeDefault()),
                           std::move(presenter), this);
}

// Only stores the two values. They are read at the end of installMainMenu(), so a call after that
// has no effect until the menus are installed again.
void QuenmoorScratchMenuController::setToolchainCheck(QuenmoorLiveCompile::ToolchainProbe probe,
                                                      std::shared_ptr<ToolchainAlertPresenter> presenter) {
    toolchainProbe_ = std::move(probe);
    toolchainPresenter_ = std::move(presenter);
}

// Needs the exact title, ellipsis included; an unknown title, or a call before the menus exist,
// gives null, which the callers here test for.
QAction* QuenmoorScratchMenuController::action(const QString& title) const {
    const auto found = actions_.find(title);
    return found == actions_.end() ? nullptr : found->second;
}

// Flattens the shortcuts of all items into one list: Run adds two entries, Reset Session none.
QList<QKeySequence> QuenmoorScratchMenuController::windowShortcuts() const {
    QList<QKeySequence> keys;
    for (const auto& [title, item] : actions_)
        keys.append(item->shortcuts());
    return keys;
}

// Derives the enabled state afresh from the model on each call, so it may be called at any time
// and as often as needed. A new item whose state depends on the model needs a line here, and its
// trigger needs a signal connected in the constructor.
void QuenmoorScratchMenuController::validateActions() {
    const bool canEvaluate = model_->reevalState().canEvaluate();
    const QString ellipsis = QString::fromUtf8("\u2026");
    const auto enable = [this](const QString& title, bool enabled) {
        // A model signal may arrive before the menus are installed; titles not in the map are
        // skipped.
        if (QAction* item = action(title)) item->setEnabled(enabled);
    };
    enable(QStringLiteral("Run"), canEvaluate);
    enable(QStringLiteral("Run Additive"), canEvaluate);
    // Needs both conditions, which is why a change of the selection also triggers a validation.
    enable(QStringLiteral("Run Selection"), canEvaluate && model_->hasSelection());
    enable(QStringLiteral("Render to File") + ellipsis, canEvaluate);
    // Resetting and formatting ask only that no compilation is running; unlike the run commands
    // they don't depend on canEvaluate().
    enable(QStringLiteral("Reset Session"), !model_->isCompiling());
    enable(QStringLiteral("Format Code"), !model_->isCompiling());
}

QWidget* QuenmoorScratchMenuController::dialogParent() const {
    return window_;
}

// Answers whether the window may close, asking only when there are unsaved changes and a restart
// hasn't already settled the question. An answer of save leads through saveSnippet(), which may in
// turn open the save panel.
bool QuenmoorScratchMenuController::confirmClosing() {
    if (closingConfirmed_ || !model_->hasUnsavedChanges()) return true;
    const std::optional<std::filesystem::path>& document = model_->documentURL();
    // Only the file name is shown, without its folders; a buffer that has no document passes an
    // empty name.
    const QString name = document ? QString::fromStdString(document->filename().string()) : QString();
    switch (dialogs_->askToSaveChanges(dialogParent(), name)) {
    case UnsavedChangesAnswer::save:
        // A cancelled save panel or a failed save (reported in the status line) keeps the window.
        saveSnippet();
        // saveSnippet() returns nothing, so the model's state is what tells whether the save went
        // through.
        return !model_->hasUnsavedChanges();
    case UnsavedChangesAnswer::discard:
        return true;
    case UnsavedChangesAnswer::cancel:
        break;
    }
    return false;
}

bool QuenmoorScratchMenuController::eventFilter(QObject* watched, QEvent* event) {
    // confirmClosing() stands last because it can open a dialog: the tests before it keep other
    // events and other objects from reaching it.
    if (event->type() == QEvent::Close && watched == window_ && !confirmClosing()) {
        // Both steps are needed: ignoring the event tells Qt that the close was refused, and
        // returning true keeps the window from handling the event and accepting it after all.
        event->ignore();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void QuenmoorScratchMenuController::newSnippet() {
    model_->setText(QuenmoorScratchModel::defaultPlaceholder());
}

void QuenmoorScratchMenuController::openSnippet() {
    const std::optional<std::filesystem::path> path = dialogs_->chooseSnippetToOpen(dialogParent());
    if (!path) return;
    // A failed load ends in the model's report; the exception must not leave the command, since Qt
    // doesn't support exceptions thrown through its signal delivery.
    try {
        model_->load(*path);
    } catch (const std::exception& error) {
        model_->reportLoadError(*path, error);
    }
}

void QuenmoorScratchMenuController::saveSnippet() {
    // The path is a copy, so it stays the same during the save and for the error report, whatever
    // happens to the model's document.
    if (const std::optional<std::filesystem::path> path = model_->documentURL()) {
        try {
            model_->save(*path);
        } catch (const std::exception& error) {
            model_->reportSaveError(*path, error);
        }
        // Leaves after a failed save too: the save panel is only for a buffer that has no document
        // yet.
        return;
    }
    saveSnippetAs();
}

void QuenmoorScratchMenuController::saveSnippetAs() {
    const std::optional<std::filesystem::path>& document = model_->documentURL();
    // A document at /music/bass.cpp suggests bass.cpp; without a document the suggestion is
    // snippet.cpp.
    const QString suggested =
        document ? QString::fromStdString(document->filename().string()) : QStringLiteral("snippet.cpp");
    const std::optional<std::filesystem::path> path =
        dialogs_->chooseSnippetSaveLocation(dialogParent(), suggested);
    if (!path) return;
    try {
        model_->save(*path);
    } catch (const std::exception& error) {
        model_->reportSaveError(*path, error);
    }
}

void QuenmoorScratchMenuController::runSnippet() {
    model_->run(false);
}

void QuenmoorScratchMenuController::runSnippetAdditive() {
    model_->run(true);
}

void QuenmoorScratchMenuController::runSelection() {
    model_->runSelection();
}

void QuenmoorScratchMenuController::formatCode() {
    model_->formatBuffer();
}

// Gathers and checks everything before the model starts: panel answer, duration, format, then
// target path. The question about replacing a file comes last, so nobody is asked to give up a
// file for a render that the duration or the format would have stopped. Each cancelled or rejected
// step returns with nothing started.
void QuenmoorScratchMenuController::renderToFile() {
    // A render runs at the live engine's rate.
    const double sampleRate = model_->session()->engine()->sampleRate();
    const std::optional<RenderPanelAnswer> answer = dialogs_->chooseRenderTarget(dialogParent(), sampleRate);
    if (!answer) return;
    const std::optional<double> duration = RenderOptionsAccessory::parseDuration(answer->durationText);
    if (!duration) {
        dialogs_->showAlert(dialogParent(), QStringLiteral("Invalid duration"),
                            QStringLiteral("Enter a positive number of seconds (e.g. 5.0)."));
        return;
    }
    // The typed path takes part in choosing the format, so the index can differ from the one
    // picked in the list. The code below has to use this result and not answer->formatIndex.
    const int formatIndex = renderFormatIndexForTypedPath(answer->path, answer->formatIndex);
    // A typed extension may name a format the list did not offer at this rate.
    if (const std::optional<QString> reason = RenderOptionsAccessory::unwritableReason(
            RenderOptionsAccessory::formatForIndex(formatIndex), sampleRate)) {
        dialogs_->showAlert(dialogParent(), QStringLiteral("Format not available at this rate"),
                            *reason + QStringLiteral(" Choose another format, such as Apple Lossless."));
        return;
    }
    const std::optional<std::filesystem::path> target =
        renderTargetPath(answer->path, formatIndex, [this](const std::filesystem::path& path) {
            return dialogs_->confirmReplace(dialogParent(), path);
        });
    if (!target) return;
    // The callback holds its own reference to the dialogs and a copy of the path instead of this,
    // so it stays valid even if the controller is gone when the render ends.
    std::shared_ptr<ScratchDialogs> dialogs = dialogs_;
    const std::filesystem::path written = *target;
    model_->renderToFile(written, RenderOptionsAccessory::formatForIndex(formatIndex), *duration,
                         [dialogs, written](bool succeeded) {
                             // Nothing is shown from here on failure.
                             if (succeeded) dialogs->revealInFileBrowser(written);
                         });
}

void QuenmoorScratchMenuController::clearSynths() {
    model_->clearTracked();
}

void QuenmoorScratchMenuController::resetSession() {
    model_->resetSession();
}

// Puts the count into the text as plain digits: 12 gives "free the 12 mapped snippet libraries".
// The wording stays plural for a count of 1.
QString QuenmoorScratchMenuController::restartInformativeText(int64_t loadedSnippetCount) {
    return QStringLiteral("Relaunches the app to free the ") + QString::number(loadedSnippetCount) +
           QStringLiteral(" mapped snippet ") +
           QStringLiteral("libraries (compiled snippets can't be unloaded any other way). Unsaved changes ") +
           QStringLiteral("in the buffer will be lost.");
}

// Order matters: confirm, stop the engine, start the new instance, and quit only once that has
// succeeded. If the start fails, the engine is brought back and this process carries on.
void QuenmoorScratchMenuController::restartApp() {
    if (!dialogs_->confirmRestart(dialogParent(), restartInformativeText(model_->loadedSnippetCount())))
        return;
    // The new instance opens the sound device itself: this one lets go of it first. A driver that gave up
    // its stuck audio thread cannot close its client (that would wait for the thread): the new instance
    // then neither inherits its descriptors nor waits for it, and the client goes when this process ends.
    const auto& engine = model_->session()->engine();
    // Remembers whether this call is the one that stops the engine, so that a failed restart
    // doesn't start one that was silent before. With an abandoned render thread it is false, and
    // the engine is neither stopped nor started here.
    const bool wasRunning = !engine->driver().isRenderThreadAbandoned() && engine->isRunning();
    if (wasRunning) engine->stop();
    // A value here is the reason for the failure; an empty answer means that the new instance was
    // started.
    if (const std::optional<QString> failure = dialogs_->startNewInstance()) {
        if (wasRunning) {
            try {
                engine->start();
            } catch (const std::exception& error) {
                // An engine that won't start again is only noted on standard output; the alert
                // about the failed restart still follows.
                std::printf("[QuenmoorScratch] Engine failed to start: %s\n", error.what());
                std::fflush(stdout);
            }
        }
        dialogs_->showAlert(dialogParent(), QStringLiteral("Restart failed"),
                            QStringLiteral("Could not relaunch the app (") + *failure +
                                QStringLiteral("). ") + QStringLiteral("The current session is unchanged."));
        return;
    }
    // The question above said that unsaved changes are lost: the quit asks no second one.
    closingConfirmed_ = true;
    QCoreApplication::quit();
}

void QuenmoorScratchMenuController::toggleWrap() {
    model_->toggleWrapsLines();
    // Qt has already flipped the check mark of a clicked item; setting it from the model keeps the
    // two in step, also when this method is called without a click.
    if (QAction* item = action(QStringLiteral("Wrap Lines"))) item->setChecked(model_->wrapsLines());
}

void QuenmoorScratchMenuController::increaseFontSize() {
    // Adds one, then clamps: at the maximum the size stays there, and a size that was outside the
    // range is brought back into it.
    model_->setFontSize(std::max(QuenmoorScratchModel::minFontSize,
                                 std::min(QuenmoorScratchModel::maxFontSize, model_->fontSize() + 1.0)));
}

void QuenmoorScratchMenuController::decreaseFontSize() {
    // The same clamp one step down, so that repeated use stops at the minimum.
    model_->setFontSize(std::max(QuenmoorScratchModel::minFontSize,
                                 std::min(QuenmoorScratchModel::maxFontSize, model_->fontSize() - 1.0)));
}

void QuenmoorScratchMenuController::resetFontSize() {
    model_->setFontSize(QuenmoorScratchModel::defaultFontSize);
}

} // namespace QuenmoorLiveCompileUI
