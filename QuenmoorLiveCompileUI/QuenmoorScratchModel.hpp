#pragma once

// The state behind the scratchpad window: the one text buffer, the evaluation mode, the re-evaluation
// state, the diagnostics of the last run, a one-line status message, a console of at most 500 entries and
// the counters read back from the live session. It is the one place that turns the session's results into
// what the user sees; the window's views bind its properties and the menus call its operations.
//
// Threads: the model, its fields and all its operations belong to the application's (main) thread. Work
// that takes time (a compiled run, a format, a completion request, a render) runs elsewhere and reports
// back on the main thread through the operation's completion callback, which is called only while the
// model exists. A QtMainExecutor must be installed (the session's compiled runs hop to the main thread).
//
// Outcome of a run: the status line, then the console (the session's message lines as `message` entries,
// then the status as an `info` entry on success, or the diagnostics as `error` entries on failure).
// Formatting and rendering report in the console only.
//
// One guard against overlapping work: while `isCompiling()` is true (a compiled run, a format or a render
// is in flight), runs in either mode, formats and renders are refused and a session reset does nothing;
// a kill still stops the sound at once. The state stays `compiling` for as long: edits, a kill, a load or
// a mode switch meanwhile show once the work has ended.

#include "QuenmoorLiveCompileUI/ScratchModelTypes.hpp"

#include "QuenmoorLiveCompile/Diagnostic.hpp"
#include "QuenmoorLiveCompile/LanguageServerClient.hpp"
#include "QuenmoorLiveCompile/SnippetCompletionService.hpp"

#include "QuenmoorSynth/audiofiles/AudioFileFormat.hpp"
#include "QuenmoorSynth/platform/Error.hpp"

#include <QObject>

#include <QString>
#include <chrono>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace QuenmoorSynth {
class NRTDriver;
class SerialQueue;
} // namespace QuenmoorSynth

namespace QuenmoorLiveCompile {
class LiveSession;
}

namespace QuenmoorLiveCompileUI {

/// A snippet file that could not be read or written; its text is the reason as a user reads it.
class ScratchFileError : public QuenmoorSynth::Error {
public:
    explicit ScratchFileError(std::string reason)
        : Error(std::move(reason)) {}
};

class QuenmoorScratchModel : public QObject {
    Q_OBJECT

public:
    static constexpr int64_t maxConsoleEntries = 500;
    static constexpr int64_t snippetRestartThreshold = 50;
    static constexpr double minFontSize = 9.0;
    static constexpr double maxFontSize = 32.0;
    static constexpr double defaultFontSize = 13.0;

    /// The C++ starter text (13 lines, each ended by a line feed).
    static const QString& defaultPlaceholder();
    /// The graph-language starter text (6 lines, each ended by a line feed).
    static const QString& graphDSLPlaceholder();
    /// The starter text of a mode.
    static const QString& defaultPlaceholder(ScratchEvalMode mode);

    /// Reads the session's two counters once. The state starts `empty` for a blank text, else `dirty`.
    QuenmoorScratchModel(std::shared_ptr<QuenmoorLiveCompile::LiveSession> session, QString initialText,
                         QObject* parent = nullptr);
    /// Shuts a completion service down; callbacks of work still in flight are dropped.
    ~QuenmoorScratchModel() override;

    // Fields. Each setter and operation emits the field's signal after a change (only when the value
    // changed, for `text`, `reevalState` and `selectionText`).

    const QString& text() const noexcept { return text_; }
    /// Every assignment, whoever makes it (editor, load, format, mode switch), recomputes the state unless
    /// a compile is in flight.
    void setText(const QString& text);
    ReevalState reevalState() const noexcept { return reevalState_; }
    /// The whole buffer as last run successfully; nothing after a reset, a kill, a load or a mode switch.
    const std::optional<QString>& lastEvaluatedText() const noexcept { return lastEvaluatedText_; }
    const std::vector<QuenmoorLiveCompile::Diagnostic>& diagnostics() const noexcept { return diagnostics_; }
    const QString& statusMessage() const noexcept { return statusMessage_; }
    /// Oldest first, at most maxConsoleEntries.
    const std::vector<ScratchConsoleEntry>& consoleEntries() const noexcept { return consoleEntries_; }
    /// The last console id handed out.
    int64_t consoleSeq() const noexcept { return consoleSeq_; }
    int64_t trackedSynthCount() const noexcept { return trackedSynthCount_; }
    int64_t loadedSnippetCount() const noexcept { return loadedSnippetCount_; }
    bool isCompiling() const noexcept { return isCompiling_; }
    /// The file last loaded or saved.
    const std::optional<std::filesystem::path>& documentURL() const noexcept { return documentURL_; }
    /// The buffer differs from the text it held when the model was made or last loaded or saved, and holds
    /// something that closing the window would lose: neither a blank buffer nor a starter text (which a mode
    /// switch or New puts there) is worth a question.
    bool hasUnsavedChanges() const;
    /// Editor font size in points; set as given (the commands below clamp).
    double fontSize() const noexcept { return fontSize_; }
    void setFontSize(double size);
    bool wrapsLines() const noexcept { return wrapsLines_; }
    void setWrapsLines(bool wraps);
    /// The editor's current selection, line breaks as "\n".
    const QString& selectionText() const noexcept { return selectionText_; }
    /// Publishes the selection only when it differs from the current one.
    void updateSelection(const QString& selection);
    /// The selection holds more than whitespace and line breaks.
    bool hasSelection() const;
    ScratchEvalMode evalMode() const noexcept { return evalMode_; }
    /// Sets the mode alone and emits evalModeChanged(old, new); a view that binds the mode this way calls
    /// applyModeSwitchSideEffects() itself. switchMode() does both.
    void setEvalMode(ScratchEvalMode mode);
    const std::shared_ptr<QuenmoorLiveCompile::LiveSession>& session() const noexcept { return session_; }
    /// From snippetRestartThreshold mapped snippet libraries on, the hint that a restart frees them.
    std::optional<QString> snippetMemoryHint() const;

    // Runs. `done` (optional) receives whether the run succeeded; false also when it was refused.

    /// The whole buffer in the current mode; additive keeps what earlier runs started playing.
    void run(bool additive, std::function<void(bool)> done = {});
    /// The selection, untrimmed, always additively; false at once when there is no selection.
    void runSelection(std::function<void(bool)> done = {});
    /// A `queued` state gives way to the computed one once the session has no pending swap beat. The view
    /// calls it from its 0.5 s statistics timer.
    void refreshQueuedState();
    /// Empties the console; ids go on from the last one handed out.
    void clearConsole();
    /// empty for a blank buffer, else dirty without a last run, else clean when the buffer equals the last
    /// run's text exactly, else dirty.
    ReevalState computeReevalState() const;
    void appendConsole(ScratchConsoleEntry::Kind kind, const QString& text,
                       const std::optional<QString>& location = std::nullopt);

    // Commands.

    /// Formats the buffer with clang-format off the main thread; reports in the console only. A buffer
    /// edited meanwhile keeps the edit.
    void formatBuffer(std::function<void()> done = {});
    /// How long completion waits for the language server: each request, and the server's first look at
    /// the document after it starts.
    struct CompletionTimeouts {
        std::chrono::milliseconds request{15'000};
        std::chrono::milliseconds firstDiagnostics =
            QuenmoorLiveCompile::SnippetCompletionService::defaultFirstDiagnosticsTimeout;
    };
    const CompletionTimeouts& completionTimeouts() const noexcept { return completionTimeouts_; }
    /// Takes effect when the next language server starts (the first request, or the first after a reset).
    void setCompletionTimeouts(const CompletionTimeouts& timeouts) { completionTimeouts_ = timeouts; }
    /// Completion items at a zero-based line and UTF-16 column of the buffer (C++ mode; empty in the graph
    /// mode and on any error). The first request starts the language server: until its answer the status
    /// line shows completionStartingText(), then again what it showed before.
    void completionItems(int64_t line, int64_t character,
                         std::function<void(std::vector<QuenmoorLiveCompile::LSPCompletionItem>)> done);
    /// setEvalMode(), then applyModeSwitchSideEffects(); nothing when the mode is the current one.
    void switchMode(ScratchEvalMode mode);
    /// The untouched starter text of `from` becomes that of `to`; the last run and the diagnostics are
    /// forgotten. The console, the status and what is playing stay.
    void applyModeSwitchSideEffects(ScratchEvalMode from, ScratchEvalMode to);
    /// Removes what plays, clears slots, console and diagnostics, and shuts the language server down.
    /// Ignored while compiling.
    void resetSession();
    /// Kill All Sound: removes the tracked synthesizers, the named slots and everything else the engine
    /// plays (a snippet may add to the engine itself) now, also while compiling; a render to file under way
    /// (or compiling) ends too, keeping what it rendered. Synthesizers whose removal
    /// the engine refuses (its queue full) keep playing and stay tracked: the status says so and the
    /// session's lines about them go to the console, for the reset too.
    void clearTracked();
    /// The status while the first completion request starts the language server.
    static QString completionStartingText();
    /// Starts a stopped engine, stops a running one.
    void toggleEngine();
    /// What the window says when the engine does not start: with no audio server to answer, that none
    /// answered and how to start one; else "Engine failed to start: " and the error.
    static QString engineStartFailureText(const std::exception& error);
    /// How long a block may render before the audio thread counts as stuck.
    static constexpr std::chrono::milliseconds stuckBlockLimit{1000};
    /// The audio-thread watchdog, which the view runs from its statistics timer: when the driver's render
    /// call has not returned for stuckBlockLimit (a snippet's generator that never returns), the driver
    /// gives up its thread and the status line and the console say so, once. From then on the engine is
    /// never stopped or started again in this process (that would free or reuse what the stuck thread still
    /// uses); Kill All Sound and the engine button say to restart the program. True once stuck.
    bool checkAudioThread();
    bool isAudioThreadStuck() const noexcept { return audioThreadStuck_; }
    /// The line the watchdog writes.
    static QString stuckAudioThreadText();
    /// What a successful run's status starts with once the audio thread is stuck.
    static QString silentUntilRestartText();
    /// Shows engineStartFailureText() in the status line and as an error in the console.
    void reportEngineStartFailure(const std::exception& error);
    /// What the window says when the engine stopped by itself: that the JACK audio server went away (in its
    /// own words), or else "Engine stopped: " and the reason; then how to start the engine again.
    static QString engineStoppedText(const std::exception& reason);
    /// Reads a UTF-8 snippet file into the buffer (line endings become "\n"). Throws ScratchFileError; the
    /// buffer and the document stay as they were then.
    void load(const std::filesystem::path& path);
    /// Writes the buffer as UTF-8, atomically. Throws ScratchFileError.
    void save(const std::filesystem::path& path);
    /// Status texts for a failed load or save.
    void reportLoadError(const std::filesystem::path& path, const std::exception& error);
    void reportSaveError(const std::filesystem::path& path, const std::exception& error);
    /// Adds a step to the font size, clamped to minFontSize ... maxFontSize.
    void bumpFontSize(double step);
    void resetFontSize();
    void toggleWrapsLines();

    /// Renders the selection (or the buffer) as a C++ snippet into an audio file with an offline engine
    /// shaped like the live one, for `duration` seconds. `path` already carries the format's extension.
    /// Reports in the console; `done` receives whether the file was written. A routine of the snippet that
    /// holds the render without progress is named in the console as soon as the render goes on without it.
    void renderToFile(const std::filesystem::path& path, QuenmoorSynth::AudioFileFormat format,
                      double duration, std::function<void(bool)> done = {});

signals:
    void textChanged();
    void reevalStateChanged();
    void diagnosticsChanged();
    void statusMessageChanged();
    /// Any change of the console: an entry appended (and old ones dropped), or the console cleared.
    void consoleEntriesChanged();
    void trackedSynthCountChanged();
    void loadedSnippetCountChanged();
    void isCompilingChanged();
    void documentURLChanged();
    void fontSizeChanged();
    void wrapsLinesChanged();
    void selectionTextChanged();
    void evalModeChanged(QuenmoorLiveCompileUI::ScratchEvalMode from,
                         QuenmoorLiveCompileUI::ScratchEvalMode to);
    /// The watchdog found the audio thread stuck and the driver gave it up (once).
    void audioThreadGivenUp();
    /// The engine stopped by itself (its audio server went away): the status line and the console show
    /// engineStoppedText(), and the engine button offers to start it again.
    void engineStoppedOnItsOwn();

private:
    /// Hears the engine's states for the model (the engine holds its listeners weakly).
    class EngineWatch;
    void reportEngineStopped(const std::exception_ptr& reason);
    void refreshReevalState();
    void setReevalState(ReevalState state);
    void setStatusMessage(const QString& message);
    void setDiagnostics(std::vector<QuenmoorLiveCompile::Diagnostic> diagnostics);
    void setCompiling(bool compiling);
    void publishCounts();
    bool runGraphDSLBuffer(const QString& source, bool additive, bool wholeBuffer);
    void runCompiledBuffer(const QString& source, bool additive, bool wholeBuffer,
                           std::function<void(bool)> done);
    QString runDescription(bool additive, bool wholeBuffer) const;
    /// The status of a successful run: `ran`, after the notice that nothing sounds once the audio thread is
    /// stuck.
    QString ranStatusText(const QString& ran) const;
    void recordEvaluation(const QString& source, bool wholeBuffer);
    void markRunFailed(bool wholeBuffer);
    void finishCompiledRun(bool succeeded);
    /// Moves the session's lines to the console and says in the status that something still sounds:
    /// `status`, or by default that the engine's queue was full.
    void reportSynthsStillPlaying(const QString& status = {});
    void flushRunOutput(bool succeeded);

    QString text_;
    ReevalState reevalState_;
    std::optional<QString> lastEvaluatedText_;
    std::vector<QuenmoorLiveCompile::Diagnostic> diagnostics_;
    QString statusMessage_;
    std::vector<ScratchConsoleEntry> consoleEntries_;
    int64_t consoleSeq_ = 0;
    int64_t trackedSynthCount_ = 0;
    int64_t loadedSnippetCount_ = 0;
    bool isCompiling_ = false;
    bool audioThreadStuck_ = false;
    std::optional<std::filesystem::path> documentURL_;
    /// The text as made, loaded or last saved.
    QString savedText_;
    double fontSize_ = defaultFontSize;
    bool wrapsLines_ = true;
    QString selectionText_;
    ScratchEvalMode evalMode_ = ScratchEvalMode::cpp;
    std::shared_ptr<QuenmoorLiveCompile::LiveSession> session_;
    /// Made on the first completion request, with its client; the service is used on the completion queue
    /// only, where requests run one after another.
    std::shared_ptr<QuenmoorLiveCompile::SnippetCompletionService> completion_;
    CompletionTimeouts completionTimeouts_;
    std::shared_ptr<QuenmoorLiveCompile::LanguageServerClient> completionClient_;
    /// The language server of `completion_` has answered a request: later requests start nothing.
    bool completionAnswered_ = false;
    /// Counts the services made over the model's life, so that a late answer of a reset one changes nothing.
    int64_t completionServerCount_ = 0;
    std::shared_ptr<QuenmoorSynth::SerialQueue> completionQueue_;
    std::shared_ptr<EngineWatch> engineWatch_;
    /// The driver of the render to file under way, for Kill All Sound to cancel it.
    std::shared_ptr<QuenmoorSynth::NRTDriver> rendering_;
};

} // namespace QuenmoorLiveCompileUI

Q_DECLARE_METATYPE(QuenmoorLiveCompileUI::ScratchEvalMode)
