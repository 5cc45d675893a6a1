/*
 * Turns graph programs and compiled snippets into voices on one engine, and takes them away again.
 * beginRun() and endRun() bracket a run; in between, playTracked() puts voices into the run's
 * group through addPaced(), which reserves room with the pacer before it schedules. endRun() sends
 * the gathered swaps and hands back the counts by which the caller decides whether the run failed.
 * In the other direction, clearTracked() takes the tracked lists out, sends the removals and puts
 * back what was refused; resetAll() and killAll() build on it. A compile may work on its own
 * thread, but the snippet's entry is called through the main-thread hop.
 */
#include "QuenmoorLiveCompile/LiveSession.hpp"

#include "QuenmoorLiveCompile/LiveCompileError.hpp"
#include "QuenmoorLiveCompile/LiveCompiler.hpp"
#include "QuenmoorLiveCompile/LiveSessionError.hpp"
#include "QuenmoorLiveCompile/SnippetContext.hpp"
#include "QuenmoorLiveCompile/SnippetHarness.hpp"

#include "graphdsl/DSLGraphBuilder.hpp"

#include "QuenmoorSynth/engine/Group.hpp"
#include "QuenmoorSynth/engine/NodeTreeMirror.hpp"
#include "QuenmoorSynth/engine/ScopeCapture.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"
#include "QuenmoorSynth/platform/EngineAddError.hpp"
#include "QuenmoorSynth/platform/Error.hpp"
#include "QuenmoorSynth/platform/MainExecutor.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorClock.hpp"

#include <algorithm>
#include <thread>

namespace QuenmoorLiveCompile {

using QuenmoorSynth::ClosureSynthesizer;
using QuenmoorSynth::EngineAddError;
using QuenmoorSynth::Group;
using QuenmoorSynth::NodePosition;
using QuenmoorSynth::QuenmoorClock;
using QuenmoorSynth::Synthesizer;

namespace {

/// Runs `work` on the main thread: in place there (or when no executor is installed), else through the
/// current executor, waiting for it and passing its exceptions on.
template <class Work>
void onMainThread(Work&& work) {
    // The local copy keeps the executor alive until runSync() returns, even if another one is
    // installed meanwhile.
    const std::shared_ptr<QuenmoorSynth::MainExecutor> executor = QuenmoorSynth::currentMainExecutor();
    // Running in place lets main-thread code nest these calls without waiting on the thread it
    // occupies.
    if (!executor || executor->isMainThread()) {
        work();
        return;
    }
    executor->runSync(work);
}

/// Calls `leave` when the scope ends, however it ends.
template <class Leave>
class ScopeExit {
public:
    explicit ScopeExit(Leave leave)
        : leave_(std::move(leave)) {}
    // A destructor is noexcept by default, so an exception leaving `leave_` would end the process.
    ~ScopeExit() { leave_(); }
    // A copy would call `leave_` a second time when it went out of scope.
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    Leave leave_;
};

// Called from the constructor's initializer list, so that a null engine is reported before
// `pacer_(*engine_)` dereferences it.
std::shared_ptr<QuenmoorSynth::SynthesisEngine>
checkedEngine(std::shared_ptr<QuenmoorSynth::SynthesisEngine> engine) {
    QM_PRECONDITION(engine != nullptr, "a live session needs an engine");
    return engine;
}

} // namespace

// The private key type keeps outside code from constructing a session directly, while
// std::make_shared can still reach the public constructor. Shared ownership is required:
// shared_from_this() in compileAndRunAsync() throws std::bad_weak_ptr without it.
std::shared_ptr<LiveSession> LiveSession::make(std::shared_ptr<QuenmoorSynth::SynthesisEngine> engine,
                                               bool attachScope,
                                               std::vector<std::filesystem::path> importPaths,
                                               std::vector<std::filesystem::path> librarySearchPaths,
                                               std::vector<std::string> libraries,
                                               std::vector<std::filesystem::path> rpaths) {
    return std::make_shared<LiveSession>(ConstructionKey(), std::move(engine), attachScope,
                                         std::move(importPaths), std::move(librarySearchPaths),
                                         std::move(libraries), std::move(rpaths));
}

LiveSession::LiveSession(ConstructionKey, std::shared_ptr<QuenmoorSynth::SynthesisEngine> engine,
                         bool attachScope, std::vector<std::filesystem::path> importPaths,
                         std::vector<std::filesystem::path> librarySearchPaths,
                         std::vector<std::string> libraries, std::vector<std::filesystem::path> rpaths)
    : engine_(checkedEngine(std::move(engine)))
    , importPaths_(std::move(importPaths))
    , librarySearchPaths_(std::move(librarySearchPaths))
    , libraries_(std::move(libraries))
    , rpaths_(std::move(rpaths))
    , pacer_(*engine_) {
    // Each of these conditions must hold before a new tap is set; otherwise the session shares the
    // tap already there, which may be null. With 6 output channels the loop stops at min(6, 2) = 2
    // and captures buses 0 and 1.
    if (attachScope && !engine_->isRunning() && !engine_->scopeTap() && engine_->numOutputChannels() > 0) {
        std::vector<int64_t> buses;
        for (int64_t bus = 0; bus < std::min<int64_t>(engine_->numOutputChannels(), 2); ++bus)
            buses.push_back(bus);
        scope_ = std::make_shared<QuenmoorSynth::ScopeCapture>(std::move(buses), 1024);
        engine_->setScopeTap(scope_);
    } else {
        scope_ = engine_->scopeTap();
    }
}

LiveSession::~LiveSession() = default;

// Runs.

std::vector<Diagnostic> LiveSession::runGraphDSL(std::string_view program, bool additive,
                                                 const DSLResourceResolver& resources) {
    std::vector<Diagnostic> notices;
    // Capturing by reference is sound because onMainThread() returns only after the work has
    // ended; `notices` carries the result out, as the helper itself returns nothing.
    onMainThread([&] { notices = runGraphDSLHere(program, additive, resources); });
    return notices;
}

std::vector<Diagnostic> LiveSession::runGraphDSLHere(std::string_view program, bool additive,
                                                     const DSLResourceResolver& resources) {
    std::vector<DSLOutput> outputs;
    std::vector<DSLNotice> notices;
    // Evaluation comes before beginRun() and clearTracked(), so a program that does not parse or
    // build leaves the earlier voices playing and no run open.
    try {
        outputs = DSLInterpreter::evaluate(program, resources, engine_->sampleRate(), &notices);
    } catch (const std::exception& error) {
        throw LiveSessionError::graphDSLFailed(diagnostics(error, program), std::current_exception());
    }
    std::vector<Diagnostic> warnings = graphProgramNotices(notices, program);
    RunCounts enclosing = beginRun();
    // Declared before `end`, and so destroyed after it: the scope exit still reads and writes
    // `counts`. An empty value means the run is still open, so an exception closes it there, and a
    // run closed normally below is not closed twice.
    std::optional<RunCounts> counts;
    const ScopeExit end([&] {
        if (!counts) counts = endRun(enclosing);
    });
    if (!additive) clearTracked();

    std::vector<Diagnostic> collected = warnings;
    std::exception_ptr firstError;
    for (DSLOutput& output : outputs) {
        // The graph is moved into the closure, which returns a copy on each call and keeps its
        // own.
        auto synth = std::make_shared<ClosureSynthesizer>(
            QuenmoorSynth::ValidBus(0), [graph = std::move(output.graph)] { return graph; });
        // Each statement has its own try, so one that fails adds its diagnostics and the loop goes
        // on with the next. The first exception is kept as the cause of the error thrown at the
        // end.
        try {
            if (output.slot)
                swapSlot(*output.slot, synth);
            else
                playTracked(synth);
        } catch (const std::exception& error) {
            if (!firstError) firstError = std::current_exception();
            const std::vector<Diagnostic> these = diagnostics(error, program);
            collected.insert(collected.end(), these.begin(), these.end());
        }
    }
    // The run has to end before its outcome is judged: endRun() is what sends the gathered swaps,
    // and their problems are in the counts it returns.
    counts = endRun(enclosing);
    // A voice without room does not throw inside a run, since playTracked() just counts it. With 3
    // refused out of 1000 played, this adds one diagnostic starting "3 of 1000 voices could not
    // start", not three.
    if (counts->refused > 0) {
        if (!firstError) firstError = counts->firstRefusal;
        Diagnostic refused;
        refused.message = refusedVoicesLine(*counts);
        collected.push_back(std::move(refused));
    }
    // Voices the engine discarded, or swaps that did not land whole, fail the run as well: it did not
    // play what it says.
    for (const std::string& line : incompleteRunLines(*counts)) {
        if (!firstError) firstError = std::make_exception_ptr(QuenmoorSynth::Error(line));
        Diagnostic incomplete;
        incomplete.message = line;
        collected.push_back(std::move(incomplete));
    }
    // `collected` began as a copy of the warnings, so a failed run reports them along with its
    // errors.
    if (firstError) throw LiveSessionError::graphDSLFailed(std::move(collected), firstError);
    return warnings;
}

// Runs nest like a stack. Only the outermost one resets the group, so nested runs share it, but
// each gets fresh counts. The caller must keep the returned counts and pass them to the matching
// endRun(), or the enclosing run loses its tally.
LiveSession::RunCounts LiveSession::beginRun() {
    if (runDepth_++ == 0) runGroup_.reset();
    RunCounts counts;
    counts.droppedBefore = engine_->perBlockEventDropCount();
    return std::exchange(runCounts_, counts);
}

// The order matters: the batch is closed while the depth is still 1 and `runCounts_` still belongs
// to this run, so that swap problems land in its counts and not in the enclosing ones. A nested
// run leaves the batch to the outermost run.
LiveSession::RunCounts LiveSession::endRun(RunCounts enclosing) {
    // Its swaps' failures are in the run's counts by now.
    if (runDepth_ == 1) (void)closeSwapBatch();
    RunCounts counts = std::exchange(runCounts_, std::move(enclosing));
    // A nested run returns here without waiting for the engine, so its `discarded` stays 0.
    if (--runDepth_ > 0) return counts;
    runGroup_.reset();
    // The engine's word: on an engine that renders live, once it has applied what the run sent, whether it
    // discarded anything meanwhile (the run's own requests are paced; a snippet's own engine calls are not).
    if ((counts.played > 0 || engine_->pendingQueue().size() > 0) && pacer_.settle())
        counts.discarded = engine_->perBlockEventDropCount() - counts.droppedBefore;
    return counts;
}

std::string LiveSession::discardedLine(const RunCounts& counts) const {
    return "the engine discarded " + std::to_string(counts.discarded) +
           " request(s) during this run, more than it takes in one block (" +
           std::to_string(engine_->maxEventsPerBlock()) + "): some voices may not have started or stopped";
}

std::vector<std::string> LiveSession::incompleteRunLines(const RunCounts& counts) const {
    std::vector<std::string> lines;
    if (counts.discarded > 0) lines.push_back(discardedLine(counts));
    lines.insert(lines.end(), counts.swapProblems.begin(), counts.swapProblems.end());
    return lines;
}

// An exception_ptr cannot be read directly, so it is rethrown to get at its text; the default
// reason stands when none was stored. `played` includes the refused voices, which makes it the
// total in "<n> of <m>".
std::string LiveSession::refusedVoicesLine(const RunCounts& counts) {
    std::string reason = "no room in the engine";
    try {
        if (counts.firstRefusal) std::rethrow_exception(counts.firstRefusal);
    } catch (const std::exception& error) {
        reason = error.what();
    }
    return std::to_string(counts.refused) + " of " + std::to_string(counts.played) +
           " voices could not start: " + reason;
}

// Creates the group lazily, so a run without tracked voices sends none. The group is tracked and
// stored only after addPaced() accepted it: if that throws, `runGroup_` stays null and the next
// voice tries again.
const std::shared_ptr<Group>& LiveSession::runGroup() {
    if (runGroup_) return runGroup_;
    auto group = std::make_shared<Group>();
    addPaced(group);
    {
        std::lock_guard guard(trackingLock_);
        trackedRuns_.push_back(TrackedRun{group, {}});
    }
    runGroup_ = std::move(group);
    return runGroup_;
}

int64_t LiveSession::addPaced(std::shared_ptr<Synthesizer> node, std::shared_ptr<Group> into,
                              int64_t requests, std::optional<int64_t> startAt) {
    // Outside the try on purpose: when reserve() itself throws, no room was taken and none must be
    // given back.
    const int64_t time = pacer_.reserve(requests);
    try {
        if (into)
            engine_->schedule(std::move(node), startAt.value_or(time), NodePosition::head(std::move(into)));
        else
            engine_->schedule(std::move(node), startAt.value_or(time));
    } catch (...) {
        // Without this the pacer would go on counting requests that never reached the engine.
        pacer_.refused(requests);
        throw;
    }
    // This is the sending time, which differs from the start time when `startAt` was given.
    return time;
}

bool LiveSession::playTracked(std::shared_ptr<Synthesizer> synth) {
    // Counted before the attempt, so that refused voices are part of the total.
    if (runDepth_ > 0) ++runCounts_.played;
    try {
        // The voice is added first and tracked second, so one the engine refuses never enters the
        // list. Outside a run there are no counts to note a refusal in, and the exception goes to
        // the caller.
        if (runDepth_ == 0) {
            addPaced(synth);
            track(std::move(synth));
            return true;
        }
        const std::shared_ptr<Group> group = runGroup();
        addPaced(synth, group);
        std::lock_guard guard(trackingLock_);
        // Searched from the back, where runGroup() appends the current run; clearTracked() puts
        // refused older runs at the front.
        const auto run = std::find_if(trackedRuns_.rbegin(), trackedRuns_.rend(),
                                      [&](const TrackedRun& tracked) { return tracked.group == group; });
        QM_PRECONDITION(run != trackedRuns_.rend(), "the run's group stays tracked while the run lasts");
        run->voices.push_back(std::move(synth));
        return true;
    } catch (const EngineAddError& error) {
        // Within a run only a full queue is absorbed here; other kinds of add error still end the
        // caller's attempt. The post-increment is 0 for the first refusal alone, so later ones
        // raise the count but do not replace the stored reason.
        if (error.kind() != EngineAddError::Kind::pendingQueueFull || runDepth_ == 0) throw;
        if (runCounts_.refused++ == 0) runCounts_.firstRefusal = std::current_exception();
    } catch (const EngineStalledError&) {
        // A stalled audio thread is handled like a full queue: counted in a run, thrown outside
        // one.
        if (runDepth_ == 0) throw;
        if (runCounts_.refused++ == 0) runCounts_.firstRefusal = std::current_exception();
    }
    return false;
}

namespace {

/// The compile of a wrapped body, its failures turned into the session's errors.
CompiledSnippet compileWrapped(const WrappedSnippet& wrapped, const std::vector<std::string>& arguments) {
    try {
        return LiveCompiler::compile(wrapped.source, arguments);
    } catch (const LiveCompileError& error) {
        // Only errors in the code itself have compiler output worth parsing. The line offset of
        // the wrapper is passed along so that positions refer to the body as typed, not to the
        // wrapped source. Other kinds keep the original error inside a general compiler error.
        if (error.kind() == LiveCompileError::Kind::compileFailed) {
            std::vector<Diagnostic> diagnostics = DiagnosticParser::parse(
                error.standardError(), wrapped.userBodyLineOffset, LiveCompiler::sourceFileName);
            explainTemplatesInSnippetBody(diagnostics, SnippetHarness::numberedSource(wrapped));
            throw LiveSessionError::snippetCompileFailed(std::move(diagnostics), error);
        }
        throw LiveSessionError::compilerError(error);
    }
}

} // namespace

// Used by both the warm-up and compilerArguments(), so the two see the same include folders in the
// same order.
std::vector<std::string> LiveSession::searchPathArguments() const {
    std::vector<std::string> arguments;
    for (const std::filesystem::path& folder : importPaths_) {
        arguments.push_back("-I");
        arguments.push_back(folder.string());
    }
    return arguments;
}

std::vector<std::string> LiveSession::compilerArguments() const {
    std::vector<std::string> arguments = searchPathArguments();
    bool engineFound = false;
    for (const std::filesystem::path& folder : librarySearchPaths_) {
        std::error_code ignored;
        // The error_code overload does not throw: a folder that cannot be examined counts as one
        // without the library. One match is enough, and after it all the library folders are
        // passed on, not just the matching one.
        if (std::filesystem::exists(folder / "libQuenmoorDynamic.so", ignored)) {
            engineFound = true;
            break;
        }
    }
    if (!engineFound) {
        arguments.insert(arguments.end(), {"-Xlinker", "-z", "-Xlinker", "undefs"});
        return arguments;
    }
    for (const std::filesystem::path& folder : librarySearchPaths_) {
        arguments.push_back("-L");
        arguments.push_back(folder.string());
    }
    for (const std::string& library : libraries_)
        arguments.push_back("-l" + library);
    // "-Xlinker" forwards a single argument, so the option and its value each need one: the run
    // path /a/lib becomes "-Xlinker -rpath -Xlinker /a/lib".
    for (const std::filesystem::path& folder : rpaths_)
        arguments.insert(arguments.end(), {"-Xlinker", "-rpath", "-Xlinker", folder.string()});
    return arguments;
}

CompiledSnippet LiveSession::compileAndRun(std::string_view body, bool additive) {
    if (!additive) clearTracked();
    const WrappedSnippet wrapped = SnippetHarness::wrap(body);
    // Waiting comes before the compile so that it can use the header a running warm-up is about to
    // finish.
    awaitRunningPrewarm();
    const CompiledSnippet snippet = compileWrapped(wrapped, compilerArguments());
    runSnippet(snippet);
    return snippet;
}

std::future<CompiledSnippet> LiveSession::compileAndRunAsync(std::string body, bool additive) {
    // Read before anything else, so that a kill from here on makes the numbers differ. If 4 is
    // read here and killAll() raises the count to 5 during the compile, runSnippetUnlessKilled()
    // sees 5 against 4 and throws instead of calling the entry.
    const uint64_t killsBefore = kills_.load();
    if (!additive) onMainThread([&] { clearTracked(); });
    auto promise = std::make_shared<std::promise<CompiledSnippet>>();
    std::future<CompiledSnippet> result = promise->get_future();
    // The thread is detached, so it owns all it needs: `self` keeps the session alive through the
    // compile and the entry, and `body` is moved in. Every exception goes into the promise,
    // because one escaping a thread function would end the process. A future made from a promise
    // does not block when it is dropped.
    std::thread([self = shared_from_this(), body = std::move(body), promise, killsBefore] {
        try {
            const WrappedSnippet wrapped = SnippetHarness::wrap(body);
            self->awaitRunningPrewarm();
            const CompiledSnippet snippet = compileWrapped(wrapped, self->compilerArguments());
            self->runSnippetUnlessKilled(snippet, killsBefore);
            promise->set_value(snippet);
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    }).detach();
    return result;
}

std::shared_future<void> LiveSession::prewarm() {
    {
        std::lock_guard guard(trackingLock_);
        // The future returned here is already complete, even while another warm-up is still
        // running; compiles wait for that one through `_prewarmDone`.
        if (_prewarming || _prewarmed) {
            std::promise<void> nothing;
            nothing.set_value();
            return nothing.get_future().share();
        }
        // Set under the same lock as the check, so that two callers at once cannot both start a
        // warm-up.
        _prewarming = true;
    }
    auto promise = std::make_shared<std::promise<void>>();
    std::shared_future<void> done = promise->get_future().share();
    {
        std::lock_guard guard(trackingLock_);
        _prewarmDone = done;
    }
    // Only a weak reference is held, so a warm-up does not prolong the session's life; it is
    // locked briefly to copy the arguments and again to store the outcome, not during the warm-up
    // itself.
    std::thread([weak = weak_from_this(), promise] {
        bool succeeded = false;
        std::vector<std::string> arguments;
        if (const auto session = weak.lock()) arguments = session->searchPathArguments();
        try {
            if (!weak.expired()) {
                LiveCompiler::prewarm(arguments);
                succeeded = true;
            }
        } catch (...) {
            // Dropped: the next prewarm() tries again.
        }
        // The flags change before the promise is fulfilled, so whoever waited on the future finds
        // them settled. The guard is declared after `session` and goes first, so the mutex is
        // released before this reference to its owner.
        if (const auto session = weak.lock()) {
            std::lock_guard guard(session->trackingLock_);
            session->_prewarming = false;
            session->_prewarmed = succeeded;
        }
        // Reached whether the warm-up succeeded, failed or outlived the session, so a waiter is
        // never left hanging.
        promise->set_value();
    }).detach();
    return done;
}

void LiveSession::awaitRunningPrewarm() const {
    std::shared_future<void> running;
    {
        std::lock_guard guard(trackingLock_);
        if (_prewarming) running = _prewarmDone;
    }
    // Waiting on a future without shared state is undefined, hence the check. The wait happens
    // outside the lock, which the warm-up thread needs to store its result, and it is bounded:
    // after the time-out the compile goes ahead anyway.
    if (running.valid()) running.wait_for(LiveCompiler::defaultTimeout);
}

bool LiveSession::isPrewarmed() const {
    std::lock_guard guard(trackingLock_);
    return _prewarmed;
}

void LiveSession::runSnippet(const CompiledSnippet& snippet) {
    onMainThread([&] { runSnippetHere(snippet); });
}

void LiveSession::runSnippetUnlessKilled(const CompiledSnippet& snippet, uint64_t killsBefore) {
    // Looked at on the main thread, where kills happen: no kill can come between the look and the entry.
    onMainThread([&] {
        if (kills_.load() != killsBefore) throw LiveSessionError::runCancelled();
        runSnippetHere(snippet);
    });
}

void LiveSession::runSnippetHere(const CompiledSnippet& snippet) {
    QM_PRECONDITION(snippet.entry != nullptr, "a compiled snippet has an entry");
    std::optional<std::string> failure;
    {
        RunCounts enclosing = beginRun();
        std::optional<RunCounts> counts;
        // Closes the run when the entry throws; after a normal return `counts` is already set and
        // this does nothing.
        const ScopeExit end([&] {
            if (!counts) counts = endRun(enclosing);
        });
        // The context refers to the session without owning it; it lives for the call, and longer only when
        // the snippet keeps a reference of its own.
        const auto context = std::make_shared<SnippetContext>(weak_from_this());
        snippet.entry(context.get());
        failure = context->failure();
        counts = endRun(enclosing);
        // A run that lost voices or swaps failed, whatever the snippet itself says.
        std::vector<std::string> lines;
        if (counts->refused > 0) lines.push_back(refusedVoicesLine(*counts));
        for (std::string& line : incompleteRunLines(*counts))
            lines.push_back(std::move(line));
        // Joins everything into one text, the snippet's own failure first: "a" with the lines "b"
        // and "c" gives "a\nb\nc", and without a failure of its own the result starts at "b".
        for (std::string& line : lines)
            failure = failure ? *failure + "\n" + line : line;
    }
    {
        std::lock_guard guard(trackingLock_);
        // Stored before the failure is thrown, because voices a failed snippet did start keep
        // playing and may still run its code.
        loadedSnippets_.push_back(snippet);
    }
    if (failure) throw LiveSessionError::snippetFailed(*failure);
}

int64_t LiveSession::loadedSnippetCount() const {
    std::lock_guard guard(trackingLock_);
    return static_cast<int64_t>(loadedSnippets_.size());
}

std::vector<Diagnostic> LiveSession::diagnostics(const std::exception& error, std::string_view source) {
    return graphProgramDiagnostics(error, source);
}

// Tracking and messages.

void LiveSession::track(std::shared_ptr<Synthesizer> synth) {
    std::lock_guard guard(trackingLock_);
    trackedSynths_.push_back(std::move(synth));
}

// The removal happens at the later of the pacer's time and `notBefore`: with 4800 from the pacer
// and 9600 asked for, it is 9600. A stall took no room, so only a refusal by the engine gives the
// reservation back.
LiveSession::Sent LiveSession::sendRemoval(const std::shared_ptr<Synthesizer>& synth, int64_t notBefore) {
    int64_t time = 0;
    try {
        time = pacer_.reserve(1);
    } catch (const EngineStalledError&) {
        return Sent::stalled;
    }
    if (engine_->remove(synth, std::max(time, notBefore))) return Sent::queued;
    pacer_.refused(1);
    return Sent::queueFull;
}

LiveSession::Sent LiveSession::sendGroupFree(const std::shared_ptr<Group>& group) {
    int64_t time = 0;
    try {
        time = pacer_.reserve(1);
    } catch (const EngineStalledError&) {
        return Sent::stalled;
    }
    if (engine_->_enqueueGroupFree(group, nullptr, time)) return Sent::queued;
    pacer_.refused(1);
    return Sent::queueFull;
}

// Meaningful for a failed request only; `queued` would read as a full queue too.
std::string LiveSession::droppedBecause(Sent sent) {
    return sent == Sent::stalled ? "the engine's audio thread is not rendering" : "pending queue full";
}

bool LiveSession::clearTracked() {
    // Voices played from here on go into a new group.
    runGroup_.reset();
    // The lists are swapped out under the lock and worked on without it, so the lock is not held
    // during calls to the engine.
    std::vector<TrackedRun> runs;
    std::vector<std::shared_ptr<Synthesizer>> taken;
    {
        std::lock_guard guard(trackingLock_);
        runs.swap(trackedRuns_);
        taken.swap(trackedSynths_);
    }
    std::vector<TrackedRun> refusedRuns;
    std::vector<std::shared_ptr<Synthesizer>> refused;
    size_t refusedVoices = 0;
    Sent why = Sent::queued;
    for (TrackedRun& run : runs) {
        const Sent sent = sendGroupFree(run.group);
        if (sent == Sent::queued) continue;
        why = sent;
        // One refused request stands for all voices of the run, which are kept together with their
        // group for the next attempt.
        refusedVoices += run.voices.size();
        refusedRuns.push_back(std::move(run));
    }
    for (const auto& synth : taken) {
        // A voice released from a slot that is the last one in its swap group goes with the group.
        const std::shared_ptr<Group> emptied = leaveSwapGroup(*synth, false);
        const Sent sent = emptied ? sendGroupFree(emptied) : sendRemoval(synth);
        if (sent == Sent::queued) {
            // The first call, with false, only looked. The voice leaves its swap group only now
            // that the request is queued, so a refusal keeps the group's bookkeeping as it was.
            leaveSwapGroup(*synth, true);
            continue;
        }
        why = sent;
        refused.push_back(synth);
    }
    if (refusedRuns.empty() && refused.empty()) return true;
    {
        // Put back in front of whatever was tracked meanwhile, keeping the order of adding.
        std::lock_guard guard(trackingLock_);
        trackedRuns_.insert(trackedRuns_.begin(), std::make_move_iterator(refusedRuns.begin()),
                            std::make_move_iterator(refusedRuns.end()));
        trackedSynths_.insert(trackedSynths_.begin(), refused.begin(), refused.end());
    }
    // The number is of voices, not requests: a refused run of 200 voices and 3 refused single ones
    // are reported as 203.
    appendMessage(std::to_string(refusedVoices + refused.size()) + " voice removal(s) dropped (" +
                  droppedBecause(why) + ") — still playing and tracked; stop again to remove them");
    return false;
}

bool LiveSession::resetAll() {
    // Both results go into variables first, since `&&` on the calls themselves would skip the
    // slots after a refusal. The lock is taken afterwards because clearTracked() takes it too and
    // std::mutex is not recursive.
    const bool trackedCleared = clearTracked();
    const bool slotsCleared = clearSlots();
    std::lock_guard guard(trackingLock_);
    _pendingSwapBeat.reset();
    return trackedCleared && slotsCleared;
}

LiveSession::KillOutcome LiveSession::killAll() {
    // Raised first, so that a compile under way is cancelled even when the kill returns early
    // below.
    kills_.fetch_add(1);
    KillOutcome outcome;
    if (!resetAll()) {
        outcome.silent = false;
        outcome.stalled = pacer_.engineStalled();
        return outcome;
    }
    // The session's own synthesizers are out of the mirror by now: whatever it still shows was added around
    // the session, at the top of the tree or in the main group.
    QuenmoorSynth::NodeTreeMirror& tree = engine_->nodeTreeMirror();
    // Counted before the two frees are sent, which change what the tree shows. The main group is
    // itself a child of the root and is left out: 2 other nodes beside it and 3 inside it make 5.
    int64_t found = 0;
    for (const std::shared_ptr<Synthesizer>& node : tree.children(*engine_->rootGroup()))
        if (node.get() != engine_->mainGroup().get()) ++found;
    found += static_cast<int64_t>(tree.children(*engine_->mainGroup()).size());
    // Then the engine empties its main group and the top of its tree with one request each: everything it
    // holds goes now, also what the mirror no longer shows (a node whose removal is scheduled for later, or
    // whose removal the engine discarded).
    for (const std::shared_ptr<Group>& group : {engine_->mainGroup(), engine_->rootGroup()}) {
        const Sent sent = sendGroupFree(group);
        if (sent == Sent::queued) continue;
        outcome.silent = false;
        outcome.stalled = sent == Sent::stalled;
        appendMessage("the removal of the other nodes on the engine was dropped (" + droppedBecause(sent) +
                      ") — still playing; stop again to remove them");
        return outcome;
    }
    // Set only after both frees were queued; a refusal returns above with 0.
    outcome.untrackedRemoved = found;
    // The engine's word, where it can be had: once it has applied every removal, it holds nothing.
    if (!pacer_.engineRendersLive()) return outcome;
    if (!pacer_.settle()) {
        outcome.silent = false;
        outcome.stalled = true;
        appendMessage(
            "the engine's audio thread is not rendering: whether anything still sounds cannot be told");
        return outcome;
    }
    // The tree's own lists, not the engine's counters (which a group's plain remove leaves counting its
    // members): the root holds the main group alone, and the main group nothing, but for nodes the mirror
    // stopped showing when their removal was queued. That removal either waits for a later sample (a
    // routine's voice, a swap set for a later beat), or the engine discarded it, which its count of
    // discarded events tells: no more nodes than that are lost.
    const int64_t inTree = engine_->mainGroup()->count() + engine_->rootGroup()->count() - 1;
    if (inTree <= 0) return outcome;
    outcome.silent = false;
    const uint64_t discarded = engine_->perBlockEventDropCount();
    // The smaller of the two numbers, since the discard count covers the engine's whole past and
    // may exceed what is left. With 5 nodes in the tree, 2 discards give 2 unreachable and 3
    // ending later; 9 discards give 5 and 0.
    outcome.unreachable =
        discarded < static_cast<uint64_t>(inTree) ? static_cast<int64_t>(discarded) : inTree;
    outcome.endingLater = inTree - outcome.unreachable;
    if (outcome.unreachable > 0)
        appendMessage(std::to_string(outcome.unreachable) +
                      " node(s) still in the engine that nothing can reach (their removal was discarded "
                      "earlier, more than the engine takes in one block) — stop and start the engine to "
                      "silence them");
    if (outcome.endingLater > 0)
        appendMessage(std::to_string(outcome.endingLater) +
                      " node(s) still in the engine whose removal is already scheduled for a later time — "
                      "they stop then");
    return outcome;
}

// Voices held in slots are not part of this number until they are released into the tracked list.
int64_t LiveSession::trackedSynthCount() const {
    std::lock_guard guard(trackingLock_);
    size_t count = trackedSynths_.size();
    for (const TrackedRun& run : trackedRuns_)
        count += run.voices.size();
    return static_cast<int64_t>(count);
}

std::vector<std::string> LiveSession::drainMessages() {
    std::vector<std::string> lines;
    lines.swap(_messageLog);
    return lines;
}

void LiveSession::appendMessage(std::string line) {
    _messageLog.push_back(std::move(line));
}

} // namespace QuenmoorLiveCompile
