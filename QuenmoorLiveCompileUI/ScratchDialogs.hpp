#pragma once

// The scratchpad's modal dialogs and desktop actions behind one small interface, so that tests can answer
// them: the open, save and render panels, alerts, the restart question, revealing a file in the file
// browser and starting a new instance of the program. QtScratchDialogs shows the real ones.
//
// Every call runs on the main thread and, for the modal ones, returns when the user has answered; a
// cancelled panel answers nothing.

#include <QString>
#include <QStringList>

#include <filesystem>
#include <optional>

class QWidget;

namespace QuenmoorLiveCompileUI {

class QuenmoorScratchModel;

/// What the render panel was confirmed with.
struct RenderPanelAnswer {
    /// The file the panel confirmed (its extension may still differ from the chosen format's).
    std::filesystem::path path;
    /// The row chosen in the format list (-1 when none is selected).
    int formatIndex = -1;
    /// The duration field's text, unparsed.
    QString durationText;
};

/// The answer to the question before an edited buffer is closed.
enum class UnsavedChangesAnswer { save, discard, cancel };

class ScratchDialogs {
public:
    virtual ~ScratchDialogs();

    /// "Open a Quenmoor snippet": one C++ snippet file.
    virtual std::optional<std::filesystem::path> chooseSnippetToOpen(QWidget* parent) = 0;
    /// "Save Quenmoor snippet", the name field holding `suggestedName`.
    virtual std::optional<std::filesystem::path> chooseSnippetSaveLocation(QWidget* parent,
                                                                           const QString& suggestedName) = 0;
    /// "Render the snippet (or selection) to an audio file", with the format list and the duration field
    /// (RenderOptionsAccessory, base name "render", duration 5.0); the list offers only the formats that
    /// can be written at `sampleRate`, the rate the render runs at.
    virtual std::optional<RenderPanelAnswer> chooseRenderTarget(QWidget* parent, double sampleRate) = 0;
    /// Whether to replace `path`, which exists and which no panel confirmed.
    virtual bool confirmReplace(QWidget* parent, const std::filesystem::path& path) = 0;
    /// A modal alert with one default button.
    virtual void showAlert(QWidget* parent, const QString& title, const QString& informativeText) = 0;
    /// "Restart to reclaim memory?" with the buttons "Restart" and "Cancel"; true for "Restart".
    virtual bool confirmRestart(QWidget* parent, const QString& informativeText) = 0;
    /// Whether to save the edited buffer before the window closes: "Save", "Discard" or "Cancel" (also
    /// Escape). `documentName` is the file's name, or empty for a buffer never saved.
    virtual UnsavedChangesAnswer askToSaveChanges(QWidget* parent, const QString& documentName) = 0;
    /// Opens the folder that holds the file in the desktop's file browser.
    virtual void revealInFileBrowser(const std::filesystem::path& path) = 0;
    /// Starts a second instance of this program with this one's arguments and does not wait for it;
    /// nothing when it started, else the reason it could not. It inherits only the standard streams (see
    /// startDetachedProgram), and finds relaunchedVariable set.
    virtual std::optional<QString> startNewInstance() = 0;
};

/// The real dialogs (Qt's file dialogs and message boxes) and desktop actions.
class QtScratchDialogs : public ScratchDialogs {
public:
    std::optional<std::filesystem::path> chooseSnippetToOpen(QWidget* parent) override;
    std::optional<std::filesystem::path> chooseSnippetSaveLocation(QWidget* parent,
                                                                   const QString& suggestedName) override;
    std::optional<RenderPanelAnswer> chooseRenderTarget(QWidget* parent, double sampleRate) override;
    bool confirmReplace(QWidget* parent, const std::filesystem::path& path) override;
    void showAlert(QWidget* parent, const QString& title, const QString& informativeText) override;
    bool confirmRestart(QWidget* parent, const QString& informativeText) override;
    UnsavedChangesAnswer askToSaveChanges(QWidget* parent, const QString& documentName) override;
    void revealInFileBrowser(const std::filesystem::path& path) override;
    std::optional<QString> startNewInstance() override;
};

/// Set ("1") in the environment of an instance that a restart started: the audio server may still be
/// dismissing the old instance's client, and refuses new clients while it does.
inline constexpr const char* relaunchedVariable = "QUENMOOR_SCRATCH_RELAUNCHED";

/// Starts `program` with `arguments` in a session of its own and does not wait for it (a thread of ours
/// reaps it when it ends). It inherits this process's standard streams and no other descriptor, whether or
/// not it was opened close-on-exec: a descriptor a library left open (the audio server's socket of a client
/// that could not be closed) would otherwise keep what it refers to alive in the new process. Nothing when
/// it started, else the reason it could not. `settings` ("NAME=value") are added to this process's
/// environment for it, replacing variables of the same names.
std::optional<QString> startDetachedProgram(const QString& program, const QStringList& arguments,
                                            const QStringList& settings = {});

} // namespace QuenmoorLiveCompileUI
