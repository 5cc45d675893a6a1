/*
 * Holds the scratchpad's state and carries out its operations: running the buffer or a selection,
 * formatting, completing, rendering to a file, killing sound, loading and saving. A graph program
 * runs within the call, while C++ becomes a future that a worker thread awaits before the outcome
 * is posted back to the main thread. Compiling, formatting and rendering share isCompiling_, so
 * one cannot start during another, and the end of each clears it and leaves a fresh re-evaluation
 * state. That state mostly comes from comparing text_ with lastEvaluatedText_. Completions take a
 * path of their own, through a serial queue and a language server set up on the first request.
 */
#include "QuenmoorLiveCompileUI/QuenmoorScratchModel.hpp"

#include "QuenmoorLiveCompileUI/QtMainExecutor.hpp"
#include "QuenmoorLiveCompileUI/ScratchText.hpp"

#include "QuenmoorLiveCompile/ArtifactStaging.hpp"
#include "QuenmoorLiveCompile/ClangFormatter.hpp"
#include "QuenmoorLiveCompile/LiveCompiler.hpp"
#include "QuenmoorLiveCompile/LiveSession.hpp"
#include "QuenmoorLiveCompile/LiveSessionError.hpp"
#include "QuenmoorLiveCompile/SnippetCompletionService.hpp"
#include "graphdsl/DSLGraphBuilder.hpp"

#include "QuenmoorSynth/drivers/JackAudioDriver.hpp"
#include "QuenmoorSynth/drivers/NRTDriver.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/platform/SerialQueue.hpp"

#include <QFile>
#include <QPointer>
#include <QSaveFile>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace QuenmoorLiveCompileUI {

namespace fs = std::filesystem;
using QuenmoorLiveCompile::Diagnostic;
using QuenmoorLiveCompile::LiveSessionError;
using QuenmoorLiveCompile::LSPCompletionItem;

namespace {

/// "line:column" of a located diagnostic, as the console shows it.
std::optional<QString> consoleLocation(const Diagnostic& diagnostic) {
    if (!diagnostic.line) return std::nullopt;
    return QString::number(*diagnostic.line) + QStringLiteral(":") + QString::number(diagnostic.column);
}

/// The compiler that clangd is allowed to query for its built-in include folders.
std::string compilerPathForCompletion() {
    const std::string compiler = QuenmoorLiveCompile::LiveCompiler::locateCompiler();
    std::error_code failed;
    // Resolves symbolic links, so that clangd is given the real path of the compiler. The
    // error_code overload reports failure without throwing, and the path as located then serves
    // instead.
    const fs::path canonical = fs::canonical(compiler, failed);
    return failed ? compiler : canonical.string();
}

// Text of nothing but spaces, tabs and line breaks counts as blank. The empty state, the
// unsaved-changes rule, the selection test, formatting and rendering all go by this one test.
bool isBlank(const QString& text) {
    return text.trimmed().isEmpty();
}

QString fromUtf8(const std::string& text) {
    return QString::fromStdString(text);
}

QString fileNameOf(const fs::path& path) {
    return QString::fromStdString(path.filename().string());
}

/// "<count> diagnostic" with an "s" unless the count is 1.
QString diagnosticCountText(size_t count) {
    return QString::number(count) +
           (count == 1 ? QStringLiteral(" diagnostic") : QStringLiteral(" diagnostics"));
}

/// The outcome of a compiled run, carried from the waiting thread back to the main thread.
struct CompiledRunOutcome {
    // On success both other fields stay empty. The diagnostics are filled for compileFailed alone,
    // and even there the list can be empty, in which case text is what remains to show.
    enum class Kind { succeeded, compileFailed, compilerError, otherError };
    Kind kind = Kind::succeeded;
    std::vector<Diagnostic> diagnostics;
    QString text;
};

// Turns whatever the future holds into plain data, so that the caller can switch on a kind instead
// of catching exceptions. It is called with a future that is already finished, so get() does not
// block the main thread. The compiled snippet itself is dropped: the run has taken place by then,
// and only its outcome is reported.
CompiledRunOutcome outcomeOf(std::future<QuenmoorLiveCompile::CompiledSnippet>& future) {
    CompiledRunOutcome outcome;
    try {
        future.get();
    } catch (const LiveSessionError& error) {
        // There is no default case, so a compiler that warns about unhandled enumerators points
        // here when LiveSessionError gains a kind. Without a case, a new kind would leave the
        // outcome at its initial value, succeeded.
        switch (error.kind()) {
        case LiveSessionError::Kind::snippetCompileFailed:
            outcome.kind = CompiledRunOutcome::Kind::compileFailed;
            outcome.diagnostics = error.diagnostics();
            // The compiler's own description is preferred, being closer to the cause; the session
            // error's description stands in when no compile error is attached.
            outcome.text = error.compileError() ? fromUtf8(error.compileError()->description())
                                                : fromUtf8(error.description());
            break;
        case LiveSessionError::Kind::compilerError:
            outcome.kind = CompiledRunOutcome::Kind::compilerError;
            outcome.text = error.compileError() ? fromUtf8(error.compileError()->description())
                                                : fromUtf8(error.description());
            break;
        case LiveSessionError::Kind::graphDSLFailed:
        case LiveSessionError::Kind::snippetFailed:
        case LiveSessionError::Kind::runCancelled:
            outcome.kind = CompiledRunOutcome::Kind::otherError;
            outcome.text = fromUtf8(error.description());
            break;
        }
    } catch (const std::exception& error) {
        outcome.kind = CompiledRunOutcome::Kind::otherError;
        outcome.text = QString::fromUtf8(error.what());
    } catch (...) {
        outcome.kind = CompiledRunOutcome::Kind::otherError;
        outcome.text = QStringLiteral("unknown error");
    }
    return outcome;
}

/// Waits on a thread of its own for `future`, then hands it to `finish` on the main thread while `context`
/// exists. `context` must be made on the main thread.
template <class Result>
void whenReady(std::future<Result> future, QPointer<QObject> context,
               std::function<void(std::future<Result>&)> finish) {
    // std::future can only be moved, while the callables here end up in std::function, which needs
    // copyable ones. Sharing the future through a pointer makes the lambdas copyable.
    auto shared = std::make_shared<std::future<Result>>(std::move(future));
    std::thread([shared, context = std::move(context), finish = std::move(finish)]() mutable {
        // wait() leaves the result or exception inside the future, so that finish can take it with
        // get() on the main thread and handle a failure there.
        shared->wait();
        postToMainThread(std::move(context), [shared, finish = std::move(finish)] { finish(*shared); });
    }).detach();
}

} // namespace

// Starter texts.

const QString& QuenmoorScratchModel::defaultPlaceholder() {
    // Built once, on the first call, and handed out by reference. hasUnsavedChanges() and
    // applyModeSwitchSideEffects() compare the buffer with this exact text, so a single typed
    // character turns the starter into the user's own text.
    static const QString text = QString::fromUtf8(
        "// Ctrl+Enter — compile + run (removes synths from the previous run first).\n"
        "// Ctrl+Shift+Enter — additive run (keep previously played synths around).\n"
        "// Ctrl+K — kill all sound (stop everything now; the engine stays running).\n"
        "// Ctrl+Space (or Esc / F5) — code completion (C++ mode).\n"
        "//\n"
        "// The snippet body has `SnippetContext& context` in scope.\n"
        "// `context.play([] { return <graph>; })` → play a bare generator graph, no subclass needed.\n"
        "// `context.play(synth)`                  → add a `Synthesizer` you declared.\n"
        "// `context.engine()`                     → the host `SynthesisEngine`.\n"
        "// `context.reportMessage(...)`           → write back to the host (`print`-style probes).\n"
        "\n"
        "context.play([] { return make<Pan2>(make<OscSin::Audio>(440, 0.0, TableInterpolation::linear, "
        "nullptr, "
        "0.15, 0.0), 0, 1, 0); });\n"
        "context.reportMessage(\"playing 440 Hz sine — stereo, centered\");\n");
    return text;
}

const QString& QuenmoorScratchModel::graphDSLPlaceholder() {
    static const QString text = QString::fromUtf8(
        "# Graph DSL — instant, no compile. One graph expression per line.\n"
        "# A bare line plays anonymously; `name = …` plays a named, hot-swappable slot.\n"
        "# Generators are spelled as in the synthesis library: OscSin.Audio(freq: 440) * 0.1\n"
        "\n"
        "bass = Pan2(input: OscSawtooth.Audio(freq: 55, mul: 0.15), pan: 0)\n"
        "Pan2(input: OscSin.Audio(freq: 440, mul: 0.1), pan: 0)\n");
    return text;
}

const QString& QuenmoorScratchModel::defaultPlaceholder(ScratchEvalMode mode) {
    return mode == ScratchEvalMode::graphDSL ? graphDSLPlaceholder() : defaultPlaceholder();
}

// Life.

class QuenmoorScratchModel::EngineWatch final : public QuenmoorSynth::SynthesisEngineListener {
public:
    // Keeps a plain reference to the model. The model's destructor therefore has to remove this
    // listener before anything else is taken down.
    explicit EngineWatch(QuenmoorScratchModel& model)
        : model_(model) {}
    // Passes on a stop that came with an error and ignores other state changes. toggleEngine()
    // writes its own status line for the stops and starts it makes, so reporting those here would
    // say them twice.
    void engine(QuenmoorSynth::SynthesisEngine&, const QuenmoorSynth::SynthesisEngineState& state) override {
        // Listeners hear the engine on the thread that stops it: the main thread, where the engine stops
        // itself too. A stop that was asked for carries no reason.
        if (state.kind() == QuenmoorSynth::SynthesisEngineState::Kind::stopped && state.error())
            model_.reportEngineStopped(state.error());
    }

private:
    QuenmoorScratchModel& model_;
};

// The initialisers of reevalState_ and savedText_ read text_, and members are initialised in the
// order of their declaration, so text_ must stay declared ahead of both. The initial text counts
// as saved: a fresh scratchpad has no unsaved changes, yet it is dirty, because nothing has been
// evaluated. The session must not be null, as its counts and its engine are used at once.
QuenmoorScratchModel::QuenmoorScratchModel(std::shared_ptr<QuenmoorLiveCompile::LiveSession> session,
                                           QString initialText, QObject* parent)
    : QObject(parent)
    , text_(std::move(initialText))
    , reevalState_(isBlank(text_) ? ReevalState::empty() : ReevalState::dirty())
    , savedText_(text_)
    , session_(std::move(session))
    , engineWatch_(std::make_shared<EngineWatch>(*this)) {
    // The session may have been in use already, so the counts start from its values. No signal is
    // needed, since nothing can be connected to this object yet.
    trackedSynthCount_ = session_->trackedSynthCount();
    loadedSnippetCount_ = session_->loadedSnippetCount();
    session_->engine()->addSynthesisEngineListener(engineWatch_);
}

QuenmoorScratchModel::~QuenmoorScratchModel() {
    // Comes first, so that an engine stop during the rest of the teardown no longer calls into the
    // model.
    session_->engine()->removeSynthesisEngineListener(engineWatch_);
    // Shutting the client down before queueing the service's shutdown keeps a request in progress
    // from holding up the queue until its timeout.
    if (completionClient_) completionClient_->shutdown();
    if (completion_ && completionQueue_) {
        // The service's last request (if any) has just failed; it goes down on its own queue, which the
        // queue's destruction waits for.
        completionQueue_->async([service = std::move(completion_)] { service->shutdownSynchronously(); });
    }
    // Done in the body rather than left to member destruction, so that the wait for queued jobs
    // happens while the other members still exist.
    completionQueue_.reset();
}

// Fields.

void QuenmoorScratchModel::setText(const QString& text) {
    // The signal is sent for a real change only, but the state below is refreshed in either case:
    // load() clears lastEvaluatedText_ first, and loading a text equal to the current one must
    // still turn a clean buffer dirty.
    if (text != text_) {
        text_ = text;
        emit textChanged();
    }
    refreshReevalState();
}

// Takes the size as given. The limits are applied by bumpFontSize(), so a direct caller has to
// stay within them itself.
void QuenmoorScratchModel::setFontSize(double size) {
    if (size == fontSize_) return;
    fontSize_ = size;
    emit fontSizeChanged();
}

void QuenmoorScratchModel::setWrapsLines(bool wraps) {
    if (wraps == wrapsLines_) return;
    wrapsLines_ = wraps;
    emit wrapsLinesChanged();
}

// Keeps a copy of the selected text, which runSelection() and renderToFile() use later without
// asking the view.
void QuenmoorScratchModel::updateSelection(const QString& selection) {
    if (selection == selectionText_) return;
    selectionText_ = selection;
    emit selectionTextChanged();
}

// Blank text and the two untouched starter texts never count as unsaved, even when they differ
// from savedText_: a user who empties the buffer is not asked about saving it. Undoing an edit
// back to the saved text clears the condition too, since the texts are compared and no flag is
// kept.
bool QuenmoorScratchModel::hasUnsavedChanges() const {
    return text_ != savedText_ && !isBlank(text_) && text_ != defaultPlaceholder() &&
           text_ != graphDSLPlaceholder();
}

// A selection of white space alone is treated as no selection, so a render then takes the whole
// buffer.
bool QuenmoorScratchModel::hasSelection() const {
    return !isBlank(selectionText_);
}

// Changes the mode and announces it with the old and the new value, but leaves the buffer and the
// evaluation record alone. switchMode() adds those effects.
void QuenmoorScratchModel::setEvalMode(ScratchEvalMode mode) {
    if (mode == evalMode_) return;
    const ScratchEvalMode old = evalMode_;
    evalMode_ = mode;
    emit evalModeChanged(old, mode);
}

std::optional<QString> QuenmoorScratchModel::snippetMemoryHint() const {
    // The threshold itself already gives the hint; one snippet fewer gives none.
    if (loadedSnippetCount_ < snippetRestartThreshold) return std::nullopt;
    return QString::number(loadedSnippetCount_) +
           QString::fromUtf8(" compiled snippets are mapped and can't be freed without ") +
           QString::fromUtf8(
               "restarting. Restart to reclaim memory, or use Graph DSL mode (no compile, no leak).");
}

// Equality covers the whole state and not its kind alone, so a failure with 3 diagnostics after
// one with 2 is announced.
void QuenmoorScratchModel::setReevalState(ReevalState state) {
    if (state == reevalState_) return;
    reevalState_ = state;
    emit reevalStateChanged();
}

void QuenmoorScratchModel::setStatusMessage(const QString& message) {
    if (message == statusMessage_) return;
    statusMessage_ = message;
    emit statusMessageChanged();
}

void QuenmoorScratchModel::setDiagnostics(std::vector<Diagnostic> diagnostics) {
    if (diagnostics == diagnostics_) return;
    diagnostics_ = std::move(diagnostics);
    emit diagnosticsChanged();
}

void QuenmoorScratchModel::setCompiling(bool compiling) {
    if (compiling == isCompiling_) return;
    isCompiling_ = compiling;
    emit isCompilingChanged();
}

// Mirrors the session's two counts and signals the one that moved. Both are read before either
// signal goes out, so a slot that calls back into the session cannot mix an older count with a
// newer one.
void QuenmoorScratchModel::publishCounts() {
    const int64_t tracked = session_->trackedSynthCount();
    const int64_t loaded = session_->loadedSnippetCount();
    if (tracked != trackedSynthCount_) {
        trackedSynthCount_ = tracked;
        emit trackedSynthCountChanged();
    }
    if (loaded != loadedSnippetCount_) {
        loadedSnippetCount_ = loaded;
        emit loadedSnippetCountChanged();
    }
}

// State and console.

ReevalState QuenmoorScratchModel::computeReevalState() const {
    // The order decides. Blank text is empty even if it was evaluated, and text with no evaluation
    // on record is dirty. Otherwise the texts are compared: after running "a", typing "ab" gives
    // dirty, and deleting the "b" gives clean again. The compiling, queued and failed states are
    // not derived here; the runs set them.
    if (isBlank(text_)) return ReevalState::empty();
    if (!lastEvaluatedText_) return ReevalState::dirty();
    return text_ == *lastEvaluatedText_ ? ReevalState::clean() : ReevalState::dirty();
}

void QuenmoorScratchModel::refreshReevalState() {
    // Typing during a compile must not replace the compiling state. The end of the operation
    // computes the state anew and so takes in whatever was typed.
    if (isCompiling_) return;
    setReevalState(computeReevalState());
}

// Ends the queued state once the session has no swap pending any more. The result is computed
// instead of assumed clean, because the text or the evaluation record may have changed since.
// While a beat is still pending the state stays as it is.
void QuenmoorScratchModel::refreshQueuedState() {
    if (reevalState_.kind() != ReevalState::Kind::queued) return;
    if (session_->pendingSwapBeat()) return;
    setReevalState(computeReevalState());
}

void QuenmoorScratchModel::appendConsole(ScratchConsoleEntry::Kind kind, const QString& text,
                                         const std::optional<QString>& location) {
    // The number keeps rising after old entries are dropped or the console is cleared, so no two
    // entries of one model share it.
    ++consoleSeq_;
    consoleEntries_.push_back(ScratchConsoleEntry{consoleSeq_, kind, text, location});
    // The size is made signed before the subtraction; unsigned arithmetic would wrap to a huge
    // number while the console is below its limit. As entries arrive singly, at most one, the
    // oldest, is dropped per call.
    const auto excess = static_cast<int64_t>(consoleEntries_.size()) - maxConsoleEntries;
    if (excess > 0) consoleEntries_.erase(consoleEntries_.begin(), consoleEntries_.begin() + excess);
    emit consoleEntriesChanged();
}

void QuenmoorScratchModel::clearConsole() {
    if (consoleEntries_.empty()) return;
    consoleEntries_.clear();
    emit consoleEntriesChanged();
}

// Runs.

QString QuenmoorScratchModel::runDescription(bool additive, bool wholeBuffer) const {
    // A selection is tested first because it is always run additively; its word would otherwise be
    // "additive". The count comes straight from the session, since publishCounts() updates
    // trackedSynthCount_ later in a run. A replacing run that leaves 2 synths reads "(replaced).
    // Tracked synths: 2".
    const QString word = !wholeBuffer ? QStringLiteral("selection (added)")
                         : additive   ? QStringLiteral("additive")
                                      : QStringLiteral("replaced");
    return QStringLiteral("(") + word + QStringLiteral("). Tracked synths: ") +
           QString::number(session_->trackedSynthCount());
}

// Called after a successful run. A selection leaves lastEvaluatedText_ alone, as it says nothing
// about the buffer as a whole. The state is computed directly and not through
// refreshReevalState(), which would do nothing here during a compiled run because isCompiling_ is
// still set.
void QuenmoorScratchModel::recordEvaluation(const QString& source, bool wholeBuffer) {
    if (wholeBuffer) lastEvaluatedText_ = source;
    ReevalState state = computeReevalState();
    // Only a clean buffer can be shown as queued. If the user typed while the snippet compiled,
    // the buffer is dirty and stays so, whatever swap is pending. With a swap pending at beat 16,
    // a clean buffer becomes queued(16).
    if (state.kind() == ReevalState::Kind::clean) {
        if (const std::optional<double> beat = session_->pendingSwapBeat())
            state = ReevalState::queued(*beat);
    }
    setReevalState(state);
}

// Needs the diagnostics and the status line of this run to be set already, as it reads both. A
// failure without diagnostics, such as a compiler error, gives failed(0).
void QuenmoorScratchModel::markRunFailed(bool wholeBuffer) {
    if (wholeBuffer) {
        setReevalState(ReevalState::failed(static_cast<int64_t>(diagnostics_.size())));
    } else {
        // A failed selection does not mark the buffer as failed. Its message is prefixed instead,
        // as in "Selection — Compile failed — 2 diagnostics.", and computing the state also
        // replaces the compiling state that the run had set.
        setStatusMessage(QString::fromUtf8("Selection — ") + statusMessage_);
        setReevalState(computeReevalState());
    }
}

// Prints what the snippet reported first, then the result. Draining takes place after failures as
// well, or the lines of a failed run would turn up under the next one. When there are diagnostics
// they are printed one by one in place of the status line, which would merely give their number.
void QuenmoorScratchModel::flushRunOutput(bool succeeded) {
    for (const std::string& line : session_->drainMessages())
        appendConsole(ScratchConsoleEntry::Kind::message, fromUtf8(line));
    if (succeeded) {
        appendConsole(ScratchConsoleEntry::Kind::info, statusMessage_);
    } else if (!diagnostics_.empty()) {
        for (const Diagnostic& diagnostic : diagnostics_)
            appendConsole(ScratchConsoleEntry::Kind::error, fromUtf8(diagnostic.message),
                          consoleLocation(diagnostic));
    } else {
        appendConsole(ScratchConsoleEntry::Kind::error, statusMessage_);
    }
}

// Calls done before returning for a graph program, but later, on the main thread, for C++. A
// caller must therefore be ready for both orders.
void QuenmoorScratchModel::run(bool additive, std::function<void(bool)> done) {
    if (evalMode_ == ScratchEvalMode::graphDSL) {
        const bool succeeded = runGraphDSLBuffer(text_, additive, true);
        if (done) done(succeeded);
        return;
    }
    runCompiledBuffer(text_, additive, true, std::move(done));
}

// Runs additively in both modes, so the synths already playing are kept. Without a usable
// selection, done gets false and the status line stays as it was.
void QuenmoorScratchModel::runSelection(std::function<void(bool)> done) {
    if (!hasSelection()) {
        if (done) done(false);
        return;
    }
    if (evalMode_ == ScratchEvalMode::graphDSL) {
        const bool succeeded = runGraphDSLBuffer(selectionText_, true, false);
        if (done) done(succeeded);
        return;
    }
    runCompiledBuffer(selectionText_, true, false, std::move(done));
}

// Runs the program to its end within the call. An attempt during a compile is refused without any
// message. Otherwise the order matters: diagnostics and status are set first, then the state that
// depends on them, then the counts, and last the console output, which repeats the status line or
// the diagnostics.
bool QuenmoorScratchModel::runGraphDSLBuffer(const QString& source, bool additive, bool wholeBuffer) {
    if (isCompiling_) return false;
    // Clears the previous run's diagnostics, so that a failure of another kind is not printed with
    // old ones by flushRunOutput().
    setDiagnostics({});
    bool succeeded = false;
    try {
        // Values the program's generators take otherwise than written are said, each once, with their place.
        const std::vector<Diagnostic> notices =
            session_->runGraphDSL(source.toStdString(), additive, QuenmoorLiveCompile::DSLEmptyResources());
        for (const Diagnostic& notice : notices)
            appendConsole(ScratchConsoleEntry::Kind::info, fromUtf8(notice.message), consoleLocation(notice));
        succeeded = true;
    } catch (const LiveSessionError& error) {
        if (error.kind() == LiveSessionError::Kind::graphDSLFailed) {
            setDiagnostics(error.diagnostics());
            setStatusMessage(QString::fromUtf8("DSL error — ") + diagnosticCountText(diagnostics_.size()) +
                             QStringLiteral("."));
        } else {
            setStatusMessage(QStringLiteral("Error: ") + fromUtf8(error.description()));
        }
    } catch (const std::exception& error) {
        setStatusMessage(QStringLiteral("Error: ") + QString::fromUtf8(error.what()));
    }
    if (succeeded) {
        setStatusMessage(ranStatusText(QStringLiteral("Ran DSL ") + runDescription(additive, wholeBuffer) +
                                       QStringLiteral(".")));
        recordEvaluation(source, wholeBuffer);
    } else {
        markRunFailed(wholeBuffer);
    }
    publishCounts();
    flushRunOutput(succeeded);
    return succeeded;
}

// Starts a compile and returns at once; the lambda below finishes the run on the main thread. A
// second call during a compile gets done(false) and changes nothing.
void QuenmoorScratchModel::runCompiledBuffer(const QString& source, bool additive, bool wholeBuffer,
                                             std::function<void(bool)> done) {
    if (isCompiling_) {
        if (done) done(false);
        return;
    }
    setDiagnostics({});
    setStatusMessage(QString::fromUtf8("Compiling…"));
    // Set ahead of the compiling state, so that slots reacting to the state change already find
    // the flag up, and refreshReevalState() leaves the state in place from here on.
    setCompiling(true);
    setReevalState(ReevalState::compiling());

    std::future<QuenmoorLiveCompile::CompiledSnippet> future;
    try {
        future = session_->compileAndRunAsync(source.toStdString(), additive);
    } catch (...) {
        // An exception from the start of the run is put into a future of its own. It then takes
        // the same path as a failed compile, and the flag, the state and done are dealt with in
        // one place.
        std::promise<QuenmoorLiveCompile::CompiledSnippet> failed;
        failed.set_exception(std::current_exception());
        future = failed.get_future();
    }
    whenReady<QuenmoorLiveCompile::CompiledSnippet>(
        std::move(future), QPointer<QObject>(this),
        [this, source, additive, wholeBuffer, done = std::move(done)](auto& finished) {
            // The source was captured by value, because text_ may have been edited meanwhile;
            // comparing the two is what shows such an edit as dirty.
            const CompiledRunOutcome outcome = outcomeOf(finished);
            const bool succeeded = outcome.kind == CompiledRunOutcome::Kind::succeeded;
            switch (outcome.kind) {
            case CompiledRunOutcome::Kind::succeeded:
                setStatusMessage(ranStatusText(QStringLiteral("Ran ") +
                                               runDescription(additive, wholeBuffer) + QStringLiteral(".")));
                recordEvaluation(source, wholeBuffer);
                break;
            case CompiledRunOutcome::Kind::compileFailed:
                if (!outcome.diagnostics.empty()) {
                    setDiagnostics(outcome.diagnostics);
                    setStatusMessage(QString::fromUtf8("Compile failed — ") +
                                     diagnosticCountText(diagnostics_.size()) + QStringLiteral("."));
                } else {
                    // A compile failure that could not be split into diagnostics becomes a single
                    // one carrying the whole text. The console then prints the full output, and
                    // the state counts one failure instead of none.
                    Diagnostic whole;
                    whole.message = outcome.text.toStdString();
                    setDiagnostics({whole});
                    setStatusMessage(QString::fromUtf8("Compile failed — see console."));
                }
                break;
            case CompiledRunOutcome::Kind::compilerError:
                setStatusMessage(QStringLiteral("Compiler error: ") + outcome.text);
                break;
            case CompiledRunOutcome::Kind::otherError:
                setStatusMessage(QStringLiteral("Error: ") + outcome.text);
                break;
            }
            // Follows the switch, whose diagnostics and status line it reads.
            if (!succeeded) markRunFailed(wholeBuffer);
            finishCompiledRun(succeeded);
            if (done) done(succeeded);
        });
}

// Lowers the flag once the status, the diagnostics and the state are final, so that slots on
// isCompilingChanged see the finished run. The caller's done comes after this, and can therefore
// start another run.
void QuenmoorScratchModel::finishCompiledRun(bool succeeded) {
    setCompiling(false);
    publishCounts();
    flushRunOutput(succeeded);
}

// Commands.

void QuenmoorScratchModel::formatBuffer(std::function<void()> done) {
    // Nothing is formatted during a compile or in a blank buffer, but done is still called, so a
    // caller waiting for it goes on.
    if (isCompiling_ || isBlank(text_)) {
        if (done) done();
        return;
    }
    const QString source = text_;
    // Formatting borrows the compiling flag and state, which keeps runs, renders and a second
    // format from starting until it ends.
    setCompiling(true);
    setReevalState(ReevalState::compiling());

    auto promise = std::make_shared<std::promise<std::string>>();
    std::future<std::string> future = promise->get_future();
    // The formatter runs on a thread of its own and gets a copy of the text, so it touches nothing
    // of the model. Its exception travels through the promise to the main thread.
    std::thread([promise, source = source.toStdString()] {
        try {
            promise->set_value(QuenmoorLiveCompile::ClangFormatter::format(source));
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    }).detach();
    whenReady<std::string>(
        std::move(future), QPointer<QObject>(this),
        [this, source, done = std::move(done)](std::future<std::string>& finished) {
            try {
                const QString formatted = fromUtf8(finished.get());
                // The user can type while the formatter works. A result made from older text would
                // wipe out that typing, so it is dropped and the buffer stays as typed.
                if (text_ != source) {
                    appendConsole(ScratchConsoleEntry::Kind::error,
                                  QString::fromUtf8("Buffer changed during formatting — "
                                                    "result discarded."));
                } else {
                    if (formatted != source) setText(formatted);
                    appendConsole(ScratchConsoleEntry::Kind::info, QStringLiteral("Formatted."));
                }
            } catch (const std::exception& error) {
                appendConsole(ScratchConsoleEntry::Kind::error,
                              QStringLiteral("Format failed: ") + QString::fromUtf8(error.what()));
            }
            setCompiling(false);
            // Computed after setText(), whose own refresh does nothing while the flag is up. If
            // formatting altered a buffer that was clean, it is dirty from here on, since the
            // texts are compared character by character.
            setReevalState(computeReevalState());
            if (done) done();
        });
}

// Answers through done: at once with an empty list in graph mode or when the service cannot be
// made, otherwise later on the main thread. A failed request also gives an empty list, so a caller
// cannot tell failure from having no suggestions.
void QuenmoorScratchModel::completionItems(int64_t line, int64_t character,
                                           std::function<void(std::vector<LSPCompletionItem>)> done) {
    if (evalMode_ == ScratchEvalMode::graphDSL) {
        if (done) done({});
        return;
    }
    // Made on the first request and kept until resetSession() or the end of the model.
    if (!completion_) {
        try {
            completionClient_ = std::make_shared<QuenmoorLiveCompile::LanguageServerClient>(
                "", QuenmoorLiveCompile::LanguageServerClient::clangdArguments(compilerPathForCompletion()),
                completionTimeouts_.request);
            completion_ = std::make_shared<QuenmoorLiveCompile::SnippetCompletionService>(
                session_, completionClient_, completionTimeouts_.firstDiagnostics);
        } catch (const std::exception&) {
            // completion_ is still null at this point, so the next request tries again from the
            // start. Dropping the client keeps the two members either both set or both null.
            completionClient_.reset();
            if (done) done({});
            return;
        }
    }
    if (!completionQueue_)
        completionQueue_ = std::make_shared<QuenmoorSynth::SerialQueue>(
            "quenmoor.completion", QuenmoorSynth::QualityOfService::userInitiated);
    // The first request starts the language server, which takes seconds: the status line says so until the
    // answer comes, then shows again what it showed before.
    const bool starting = !completionAnswered_;
    // Kept so that the line can be put back after the wait.
    const QString before = statusMessage_;
    if (starting) setStatusMessage(completionStartingText());
    // The buffer is converted to its own string now, on the main thread, so that later edits do
    // not reach the worker. Requests run one after another in the order made, and the service
    // pointer in the job keeps the service alive even if the session is reset meanwhile.
    completionQueue_->async([service = completion_, body = text_.toStdString(), line, character, starting,
                             before, server = completionServerCount_,
                             self = QPointer<QuenmoorScratchModel>(this), done = std::move(done)]() mutable {
        std::vector<LSPCompletionItem> items;
        bool answered = true;
        try {
            items = service->completions(body, line, character);
        } catch (...) {
            // The exception stops here and must not leave the queue's job. With answered at false,
            // the next request announces the server's start again.
            items.clear();
            answered = false;
        }
        QPointer<QObject> context(self.data());
        postToMainThread(std::move(context), [self, starting, answered, before, server,
                                              items = std::move(items), done = std::move(done)] {
            // resetSession() raises completionServerCount_. An answer from the server before the
            // reset carries the older number and thus cannot mark the new server as having
            // answered.
            if (starting && self->completionServerCount_ == server) {
                if (answered) self->completionAnswered_ = true;
                // The earlier message returns only if the line still shows the starting text. A
                // message set during the wait, for instance by a run, is newer and is kept.
                if (self->statusMessage_ == completionStartingText()) self->setStatusMessage(before);
            }
            if (done) done(items);
        });
    });
}

QString QuenmoorScratchModel::completionStartingText() {
    return QString::fromUtf8("Starting the C++ language server for completion \u2014 the first list takes a "
                             "few seconds\u2026");
}

// The full switch: mode, starter text and evaluation record. evalModeChanged goes out before those
// side effects, so its slots still find the old text in the buffer.
void QuenmoorScratchModel::switchMode(ScratchEvalMode mode) {
    if (mode == evalMode_) return;
    const ScratchEvalMode old = evalMode_;
    setEvalMode(mode);
    applyModeSwitchSideEffects(old, mode);
}

void QuenmoorScratchModel::applyModeSwitchSideEffects(ScratchEvalMode from, ScratchEvalMode to) {
    if (from == to) return;
    // Swaps the starter text for that of the new mode, but only while it is untouched; anything
    // the user wrote is carried over unchanged.
    if (text_ == defaultPlaceholder(from)) setText(defaultPlaceholder(to));
    // An evaluation in the other mode says nothing about this one, so even an unchanged buffer has
    // to be run again before it counts as clean.
    lastEvaluatedText_.reset();
    setDiagnostics({});
    refreshReevalState();
}

// Refused during a compile, format or render. Otherwise it resets the session, takes the language
// server down, empties the console and forgets the last evaluation, while the text and its file
// are kept.
void QuenmoorScratchModel::resetSession() {
    if (isCompiling_) return;
    // The result is kept for the end of the method, since the rest of the reset goes ahead even if
    // some synths could not be stopped.
    const bool stopped = session_->resetAll();
    if (completion_) {
        // The same order as in the destructor: shutting the client down makes a request in
        // progress fail, and the service then goes down on the queue behind that request, without
        // blocking the main thread.
        if (completionClient_) completionClient_->shutdown();
        if (completionQueue_)
            completionQueue_->async([service = std::move(completion_)] { service->shutdownSynchronously(); });
        completion_.reset();
        completionClient_.reset();
        completionAnswered_ = false;
        // Lets answers that are still on their way be recognised as those of the old server.
        ++completionServerCount_;
    }
    setDiagnostics({});
    if (!consoleEntries_.empty()) {
        consoleEntries_.clear();
        emit consoleEntriesChanged();
    }
    lastEvaluatedText_.reset();
    // Has to come before the messages below, which read loadedSnippetCount_. With 3 libraries
    // still mapped the line reads "Session reset. 3 snippet libraries still mapped", followed by
    // the hint to restart.
    publishCounts();
    setReevalState(computeReevalState());
    if (!stopped)
        reportSynthsStillPlaying();
    else if (loadedSnippetCount_ == 0)
        setStatusMessage(QStringLiteral("Session reset."));
    else
        setStatusMessage(
            QStringLiteral("Session reset. ") + QString::number(loadedSnippetCount_) +
            QString::fromUtf8(" snippet libraries still mapped — Restart to reclaim that memory."));
}

// Moves the session's pending messages to the console before setting the status line, so that
// details behind the problem are visible along with it. An empty status selects the general text
// about the full queue.
void QuenmoorScratchModel::reportSynthsStillPlaying(const QString& status) {
    for (const std::string& line : session_->drainMessages())
        appendConsole(ScratchConsoleEntry::Kind::message, fromUtf8(line));
    setStatusMessage(!status.isEmpty()
                         ? status
                         : QStringLiteral("Some synths are still playing: the engine's queue was "
                                          "full. Kill All Sound again to stop them."));
}

QString QuenmoorScratchModel::stuckAudioThreadText() {
    return QString::fromUtf8(
        "Audio thread stuck: a block has not finished for a second (a snippet may loop "
        "forever). The engine gave up that thread and stays silent — restart the program "
        "(Run \u25b8 Restart to Reclaim Memory) to play again.");
}

QString QuenmoorScratchModel::silentUntilRestartText() {
    return QString::fromUtf8("Nothing will sound until the program is restarted: the audio thread is stuck "
                             "(Run \u25b8 Restart to Reclaim Memory).");
}

// Returns the text unchanged while the audio thread is in order.
QString QuenmoorScratchModel::ranStatusText(const QString& ran) const {
    // A run after the audio thread was given up adds its synthesizers to an engine that renders no more:
    // that comes first, where a status line too narrow for the whole still shows it.
    return audioThreadStuck_ ? silentUntilRestartText() + QStringLiteral(" ") + ran : ran;
}

// Tells whether the audio thread is given up, and gives it up when the block in progress has taken
// too long. From then on the first test returns at once, so the driver is abandoned, the message
// printed and the signal sent a single time.
bool QuenmoorScratchModel::checkAudioThread() {
    if (audioThreadStuck_) return true;
    QuenmoorSynth::AudioDriver& driver = session_->engine()->driver();
    const int64_t since = driver.renderInProgressSince();
    // Zero means that no block is being rendered at the moment, which is no sign of trouble.
    if (since == 0) return false;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Both times are nanoseconds and must come from the same monotonic clock. The seconds are
    // widened to 64 bits before the multiplication, which would overflow 32 bits. At 12 s and
    // 300,000,000 ns, a block begun at 11,200,000,000 has taken 1,100,000,000 ns, or 1.1 s.
    const int64_t elapsed = int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec - since;
    if (elapsed < std::chrono::nanoseconds(stuckBlockLimit).count()) return false;
    // Set before the signal goes out, so that a slot which runs something or kills all sound
    // already gets the stuck-thread texts.
    audioThreadStuck_ = true;
    driver.abandonRenderThread();
    const QString text = stuckAudioThreadText();
    appendConsole(ScratchConsoleEntry::Kind::error, text);
    setStatusMessage(text);
    emit audioThreadGivenUp();
    return true;
}

// Kills the sound of the session and cancels a render to a file in progress. Unlike resetSession()
// it also works during a compile. With the audio thread given up there is no one to carry out the
// removals, so it just repeats that message.
void QuenmoorScratchModel::clearTracked() {
    if (audioThreadStuck_) {
        setStatusMessage(stuckAudioThreadText());
        return;
    }
    // The render to file ends before its next block; it reports the cancel with what it kept.
    if (rendering_) rendering_->cancel();
    const QuenmoorLiveCompile::LiveSession::KillOutcome killed = session_->killAll();
    publishCounts();
    // The branches go from the least certain outcome to the best one, and the first that applies
    // is shown. A stalled audio thread comes first, because the engine could not be asked at all;
    // nodes out of reach come before nodes that will end by themselves at their time.
    if (killed.stalled)
        reportSynthsStillPlaying(QStringLiteral(
            "Sound may still be playing: the audio thread has not rendered for a while, so the engine could "
            "not be asked. Kill All Sound again once it plays."));
    else if (killed.unreachable > 0)
        reportSynthsStillPlaying(
            QString::number(killed.unreachable) +
            (killed.unreachable == 1 ? QStringLiteral(" node is") : QStringLiteral(" nodes are")) +
            QString::fromUtf8(" still playing that nothing can reach (the engine dropped its removal "
                              "earlier): stop and start the engine to silence them."));
    else if (killed.endingLater > 0)
        reportSynthsStillPlaying(
            QStringLiteral("Killed all sound but ") + QString::number(killed.endingLater) +
            (killed.endingLater == 1
                 ? QStringLiteral(" node whose removal is already scheduled: it stops at its time.")
                 : QStringLiteral(" nodes whose removal is already scheduled: they stop at their time.")));
    else if (!killed.silent)
        reportSynthsStillPlaying();
    else if (killed.untrackedRemoved == 0)
        setStatusMessage(QStringLiteral("Killed all sound (tracked synths + named slots cleared)."));
    else
        setStatusMessage(QStringLiteral("Killed all sound (tracked synths + named slots cleared, and ") +
                         QString::number(killed.untrackedRemoved) +
                         (killed.untrackedRemoved == 1 ? QStringLiteral(" other node on the engine).")
                                                       : QStringLiteral(" other nodes on the engine).")));
    // What the buffer started is no longer playing, so it must not count as clean. An unchanged
    // buffer turns dirty here, and a queued state ends as well, unless a compile is in flight, in
    // which case the state is left to that compile.
    lastEvaluatedText_.reset();
    refreshReevalState();
}

// Stops a running engine or starts a stopped one. After the audio thread was given up neither is
// tried, and the status line says why.
void QuenmoorScratchModel::toggleEngine() {
    if (audioThreadStuck_) {
        setStatusMessage(stuckAudioThreadText());
        return;
    }
    const auto& engine = session_->engine();
    if (engine->isRunning()) {
        // This stop carries no error, so EngineWatch stays silent and the status line is set here.
        engine->stop();
        setStatusMessage(QStringLiteral("Engine stopped."));
        return;
    }
    try {
        // The server it starts on may not have been there when the engine was made.
        QuenmoorSynth::JackAudioDriver::fitBlockToServer(*engine);
        engine->start();
        setStatusMessage(QStringLiteral("Engine started."));
    } catch (const std::exception& error) {
        // A failed start is reported and not passed on, so callers need no handler for it.
        reportEngineStartFailure(error);
    }
}

QString QuenmoorScratchModel::engineStartFailureText(const std::exception& error) {
    // The pointer form of dynamic_cast gives null for other exception types, which then get the
    // general text at the end.
    const auto* jack = dynamic_cast<const QuenmoorSynth::JackAudioError*>(&error);
    if (jack != nullptr && jack->kind() == QuenmoorSynth::JackAudioError::Kind::instantiationFailed) {
        const char* named = std::getenv("JACK_DEFAULT_SERVER");
        // JACK clients take the server's name from this environment variable. Unset and empty are
        // treated alike, and "default" is shown for both.
        const QString server = QString::fromUtf8(named != nullptr && *named != 0 ? named : "default");
        return QString::fromUtf8("Engine not started: no JACK audio server answered (server \u201c") +
               server +
               QString::fromUtf8("\u201d). Start one — jackd -d alsa (or jackd -d dummy without a sound "
                                 "card), or PipeWire's JACK service — then press \u25b6 start engine.");
    }
    return QStringLiteral("Engine failed to start: ") + QString::fromUtf8(error.what());
}

// Written to the console as well as the status line, because the next message replaces the latter.
void QuenmoorScratchModel::reportEngineStartFailure(const std::exception& error) {
    const QString text = engineStartFailureText(error);
    appendConsole(ScratchConsoleEntry::Kind::error, text);
    setStatusMessage(text);
}

QString QuenmoorScratchModel::engineStoppedText(const std::exception& reason) {
    const auto* jack = dynamic_cast<const QuenmoorSynth::JackAudioError*>(&reason);
    if (jack != nullptr && jack->kind() == QuenmoorSynth::JackAudioError::Kind::serverStopped)
        return QString::fromUtf8("Engine stopped: the JACK audio server went away (\u201c") +
               QString::fromStdString(jack->serverReason()) +
               QString::fromUtf8("\u201d). Start the server again, then press \u25b6 start engine.");
    return QStringLiteral("Engine stopped: ") + QString::fromUtf8(reason.what()) +
           QString::fromUtf8(". Press \u25b6 start engine to start it again.");
}

// An exception_ptr cannot be inspected directly, so it is thrown again to reach the exception's
// type and text. Something that is not a std::exception has no text to show and gets a general
// sentence. The signal goes out last, when the console and the status line already tell the
// reason.
void QuenmoorScratchModel::reportEngineStopped(const std::exception_ptr& reason) {
    QString text;
    try {
        std::rethrow_exception(reason);
    } catch (const std::exception& error) {
        text = engineStoppedText(error);
    } catch (...) {
        text = QString::fromUtf8("Engine stopped. Press \u25b6 start engine to start it again.");
    }
    appendConsole(ScratchConsoleEntry::Kind::error, text);
    setStatusMessage(text);
    emit engineStoppedOnItsOwn();
}

// Throws ScratchFileError when the file cannot be opened, read or decoded. All these checks come
// before the first change to the model, so a failed load leaves the text, the file's path and the
// evaluation record as they were.
void QuenmoorScratchModel::load(const fs::path& path) {
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly))
        throw ScratchFileError("The file could not be read: " + file.errorString().toStdString());
    const QByteArray bytes = file.readAll();
    // readAll() returns what it got even when reading broke off, so the error has to be asked for
    // separately, or a truncated text would be taken for the whole file.
    if (file.error() != QFileDevice::NoError)
        throw ScratchFileError("The file could not be read: " + file.errorString().toStdString());
    // QString::fromUtf8() replaces invalid bytes without an error, and a later save would then
    // write the replacements over the original content.
    if (!QuenmoorLiveCompile::isValidUTF8(
            std::string_view(bytes.constData(), static_cast<size_t>(bytes.size()))))
        throw ScratchFileError("The file is not UTF-8 text.");
    lastEvaluatedText_.reset();
    // The normalised text is what counts as saved, not the file's raw content, so a file just
    // loaded has no unsaved changes. It is set before setText(), whose signal may lead a slot to
    // ask hasUnsavedChanges().
    savedText_ = normalizedLineBreaks(QString::fromUtf8(bytes));
    setText(savedText_);
    if (documentURL_ != path) {
        documentURL_ = path;
        emit documentURLChanged();
    }
    setDiagnostics({});
    setStatusMessage(QStringLiteral("Loaded ") + fileNameOf(path) + QStringLiteral("."));
    refreshReevalState();
}

// QSaveFile writes to a temporary file and puts it in place of the target on commit(), so a
// failure leaves an existing file as it was. Errors are thrown as ScratchFileError, and the model
// changes only once the commit has succeeded.
void QuenmoorScratchModel::save(const fs::path& path) {
    QSaveFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::WriteOnly))
        throw ScratchFileError("The file could not be written: " + file.errorString().toStdString());
    const QByteArray bytes = text_.toUtf8();
    // A short write counts as a failure and, through the order of the test, is never committed.
    if (file.write(bytes) != bytes.size() || !file.commit())
        throw ScratchFileError("The file could not be written: " + file.errorString().toStdString());
    // From here the buffer has no unsaved changes. The evaluation record is not touched: saving
    // makes a buffer neither clean nor dirty.
    savedText_ = text_;
    if (documentURL_ != path) {
        documentURL_ = path;
        emit documentURLChanged();
    }
    setStatusMessage(QStringLiteral("Saved ") + fileNameOf(path) + QStringLiteral("."));
}

// Shows the failure in the status line only; the buffer and its path stay as they are.
void QuenmoorScratchModel::reportLoadError(const fs::path& path, const std::exception& error) {
    setStatusMessage(QStringLiteral("Load failed (") + fileNameOf(path) + QStringLiteral("): ") +
                     QString::fromUtf8(error.what()));
}

void QuenmoorScratchModel::reportSaveError(const fs::path& path, const std::exception& error) {
    setStatusMessage(QStringLiteral("Save failed (") + fileNameOf(path) + QStringLiteral("): ") +
                     QString::fromUtf8(error.what()));
}

// Clamps the result to the limits. At the largest size a further step up gives the same size, and
// setFontSize() then sends no signal.
void QuenmoorScratchModel::bumpFontSize(double step) {
    setFontSize(std::max(minFontSize, std::min(maxFontSize, fontSize_ + step)));
}

void QuenmoorScratchModel::resetFontSize() {
    setFontSize(defaultFontSize);
}

void QuenmoorScratchModel::toggleWrapsLines() {
    setWrapsLines(!wrapsLines_);
}

// Render to file.

void QuenmoorScratchModel::renderToFile(const fs::path& path, QuenmoorSynth::AudioFileFormat format,
                                        double duration, std::function<void(bool)> done) {
    // Serves the early returns below. It refers to done by reference, so it must not be used after
    // done has been moved into the final lambda.
    const auto finish = [&done](bool result) {
        if (done) done(result);
    };
    if (isCompiling_) return finish(false);
    // Zero, negative numbers, infinity and NaN are all turned down here, before a driver is made.
    if (!(std::isfinite(duration) && duration > 0)) {
        appendConsole(ScratchConsoleEntry::Kind::error,
                      QStringLiteral("Render duration must be a positive number of seconds."));
        return finish(false);
    }
    // A selection that is not blank takes precedence over the whole buffer.
    const QString source = hasSelection() ? selectionText_ : text_;
    if (isBlank(source)) {
        appendConsole(ScratchConsoleEntry::Kind::error, QStringLiteral("Nothing to render."));
        return finish(false);
    }
    setCompiling(true);
    setReevalState(ReevalState::compiling());

    // The offline engine copies the live engine's block sizes, sample rate, output channels and
    // bus counts, so a snippet finds the same conditions in the file render as when it is played.
    const auto& live = *session_->engine();
    std::shared_ptr<QuenmoorSynth::SynthesisEngine> engine;
    std::shared_ptr<QuenmoorLiveCompile::LiveSession> offline;
    std::future<QuenmoorLiveCompile::CompiledSnippet> compiled;
    std::shared_ptr<QuenmoorSynth::NRTDriver> driver;
    try {
        driver = std::make_shared<QuenmoorSynth::NRTDriver>(path, duration, format, std::nullopt, 0.0);
        // The musician asked for seconds, not blocks: a 1 s render holds 48000 frames.
        driver->writesExactDuration = true;
        engine = QuenmoorSynth::SynthesisEngine::make(
            live.blockSize(), live.controlBlockSize(), live.sampleRate(), live.numOutputChannels(), 0,
            live.numAudioBuses(), live.numControlBuses(), 1024, 256, driver);
        offline = QuenmoorLiveCompile::LiveSession::make(
            engine, false, QuenmoorLiveCompile::ArtifactStaging::defaultImportPaths(),
            QuenmoorLiveCompile::ArtifactStaging::defaultLibrarySearchPaths(),
            {"QuenmoorDynamic", "QuenmoorLiveCompileDynamic"},
            QuenmoorLiveCompile::ArtifactStaging::defaultRpaths());
        compiled = offline->compileAndRunAsync(source.toStdString(), true);
    } catch (...) {
        // Covers the setup of the driver, engine and session as well as the start of the compile.
        // Whichever step throws, the worker meets the exception in compiled.get() and it is
        // reported like any other render failure.
        std::promise<QuenmoorLiveCompile::CompiledSnippet> failed;
        failed.set_exception(std::current_exception());
        compiled = failed.get_future();
    }

    // The compile is awaited, then the offline engine renders the whole duration in its start() and is
    // stopped again (also after a failed start), all on this worker thread; the snippet's entry still runs
    // on the main thread, through the session's hop.
    auto promise = std::make_shared<std::promise<void>>();
    std::future<void> rendered = promise->get_future();
    // Makes the render reachable for clearTracked(), which cancels it through this pointer.
    rendering_ = driver;
    std::thread([promise, engine, driver, compiled = std::move(compiled)]() mutable {
        std::exception_ptr failure;
        try {
            // Must come before the engine is used. After a failed setup the engine may be null,
            // and this call throws first, which skips both start() and stop().
            compiled.get();
            try {
                engine->start();
            } catch (...) {
                // Held back instead of thrown on, so that stop() still runs. The failure is put
                // into the promise at the end.
                failure = std::current_exception();
            }
            engine->stop();
        } catch (...) {
            failure = std::current_exception();
        }
        // The snippet's routines and patterns sequenced this render only: nothing waits on the offline
        // engine's counter any more, and their threads let it go.
        if (driver) driver->stopSequencing();
        // The main thread lets the engine go, after the render is reported.
        engine.reset();
        // The promise is fulfilled last, after the sequencing has stopped and this thread has
        // released the engine, because it is what lets the main thread go on to report.
        if (failure)
            promise->set_exception(failure);
        else
            promise->set_value();
    }).detach();
    // Routines that hold the render without progress are named as soon as the render goes on without them.
    auto stalls = std::make_shared<size_t>(0);
    // The shared counter holds how many reports have been printed. With 2 printed and 3 in the
    // list, only the third is appended, so the timer and the final call can both use this without
    // repeating a line.
    const auto reportStalls = [this, driver, stalls] {
        if (!driver) return;
        const std::vector<std::string> reports = driver->stallReports();
        for (; *stalls < reports.size(); ++*stalls)
            appendConsole(ScratchConsoleEntry::Kind::error, QString::fromStdString(reports[*stalls]));
    };
    // The model is the timer's parent, so the timer goes away with it if the model is destroyed
    // during a render.
    auto* stallWatch = new QTimer(this);
    stallWatch->setInterval(250);
    connect(stallWatch, &QTimer::timeout, this, reportStalls);
    stallWatch->start();
    // The lambda holds the offline engine and session until the result has been reported, so both
    // outlive the worker's use of them.
    whenReady<void>(
        std::move(rendered), QPointer<QObject>(this),
        [this, path, duration, engine, offline, reportStalls, stallWatch,
         done = std::move(done)](std::future<void>& finished) {
            stallWatch->deleteLater();
            // Picks up stalls reported since the last tick, and prints them ahead of the line with
            // the result.
            reportStalls();
            // From here Kill All Sound no longer tries to cancel this render.
            rendering_.reset();
            bool succeeded = false;
            try {
                finished.get();
                succeeded = true;
                appendConsole(ScratchConsoleEntry::Kind::info,
                              QStringLiteral("Rendered ") + fixedTwoDecimals(duration) +
                                  QString::fromUtf8(" s → ") + fileNameOf(path));
            } catch (const QuenmoorSynth::NRTDriverError& error) {
                // A cancel is reported apart from other failures, as the file keeps the part
                // rendered so far. It still counts as not succeeded for done.
                if (error.kind() == QuenmoorSynth::NRTDriverError::Kind::cancelled)
                    appendConsole(ScratchConsoleEntry::Kind::error,
                                  QStringLiteral("Render cancelled after ") +
                                      fixedTwoDecimals(error.duration()) + QStringLiteral(" s; ") +
                                      fileNameOf(path) + QStringLiteral(" keeps what was rendered."));
                else
                    appendConsole(ScratchConsoleEntry::Kind::error,
                                  QStringLiteral("Render failed: ") + QString::fromUtf8(error.what()));
            } catch (const std::exception& error) {
                appendConsole(ScratchConsoleEntry::Kind::error,
                              QStringLiteral("Render failed: ") + QString::fromUtf8(error.what()));
            } catch (...) {
                appendConsole(ScratchConsoleEntry::Kind::error,
                              QStringLiteral("Render failed: unknown error"));
            }
            setCompiling(false);
            // A render is not an evaluation of the live buffer, so lastEvaluatedText_ stays
            // untouched. The state follows from the text again: clean before and unedited gives
            // clean, while an earlier failed state is not restored and becomes dirty or clean by
            // comparison.
            setReevalState(computeReevalState());
            if (done) done(succeeded);
        });
}

} // namespace QuenmoorLiveCompileUI
