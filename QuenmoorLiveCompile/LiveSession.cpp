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
#include "QuenmoorSynth/platform/MainExecutor.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorClock.hpp"

#include <algorithm>
#include <thread>

namespace QuenmoorLiveCompile {

using QuenmoorSynth::ClosureSynthesizer;
using QuenmoorSynth::QuenmoorClock;
using QuenmoorSynth::Synthesizer;

namespace {

/// Runs `work` on the main thread: in place there (or when no executor is installed), else through the
/// current executor, waiting for it and passing its exceptions on.
template <class Work>
void onMainThread(Work&& work) {
    const std::shared_ptr<QuenmoorSynth::MainExecutor> executor = QuenmoorSynth::currentMainExecutor();
    if (!executor || executor->isMainThread()) {
        work();
        return;
    }
    executor->runSync(work);
}

std::string droppedRemovalLine(const std::string& slot) {
    return "slot '" + slot + "': previous voice removal dropped (pending queue full) — voices may overlap";
}

} // namespace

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
    : engine_(std::move(engine))
    , importPaths_(std::move(importPaths))
    , librarySearchPaths_(std::move(librarySearchPaths))
    , libraries_(std::move(libraries))
    , rpaths_(std::move(rpaths)) {
    QM_PRECONDITION(engine_ != nullptr, "a live session needs an engine");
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

void LiveSession::runGraphDSL(std::string_view program, bool additive, const DSLResourceResolver& resources) {
    onMainThread([&] { runGraphDSLHere(program, additive, resources); });
}

void LiveSession::runGraphDSLHere(std::string_view program, bool additive,
                                  const DSLResourceResolver& resources) {
    std::vector<DSLOutput> outputs;
    try {
        outputs = DSLInterpreter::evaluate(program, resources, engine_->sampleRate());
    } catch (const std::exception& error) {
        throw LiveSessionError::graphDSLFailed(diagnostics(error, program), std::current_exception());
    }
    if (!additive) clearTracked();

    std::vector<Diagnostic> collected;
    std::exception_ptr firstError;
    for (DSLOutput& output : outputs) {
        auto synth = std::make_shared<ClosureSynthesizer>(
            QuenmoorSynth::ValidBus(0), [graph = std::move(output.graph)] { return graph; });
        try {
            if (output.slot) {
                swapSlot(*output.slot, synth);
            } else {
                engine_->add(synth);
                track(synth);
            }
        } catch (const std::exception& error) {
            if (!firstError) firstError = std::current_exception();
            const std::vector<Diagnostic> these = diagnostics(error, program);
            collected.insert(collected.end(), these.begin(), these.end());
        }
    }
    if (firstError) throw LiveSessionError::graphDSLFailed(std::move(collected), firstError);
}

namespace {

/// The compile of a wrapped body, its failures turned into the session's errors.
CompiledSnippet compileWrapped(const WrappedSnippet& wrapped, const std::vector<std::string>& arguments) {
    try {
        return LiveCompiler::compile(wrapped.source, arguments);
    } catch (const LiveCompileError& error) {
        if (error.kind() == LiveCompileError::Kind::compileFailed) {
            std::vector<Diagnostic> diagnostics = DiagnosticParser::parse(
                error.standardError(), wrapped.userBodyLineOffset, LiveCompiler::sourceFileName);
            explainTemplatesInSnippetBody(diagnostics, wrapped.source);
            throw LiveSessionError::snippetCompileFailed(std::move(diagnostics), error);
        }
        throw LiveSessionError::compilerError(error);
    }
}

} // namespace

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
    for (const std::filesystem::path& folder : rpaths_)
        arguments.insert(arguments.end(), {"-Xlinker", "-rpath", "-Xlinker", folder.string()});
    return arguments;
}

CompiledSnippet LiveSession::compileAndRun(std::string_view body, bool additive) {
    if (!additive) clearTracked();
    const WrappedSnippet wrapped = SnippetHarness::wrap(body);
    awaitRunningPrewarm();
    const CompiledSnippet snippet = compileWrapped(wrapped, compilerArguments());
    runSnippet(snippet);
    return snippet;
}

std::future<CompiledSnippet> LiveSession::compileAndRunAsync(std::string body, bool additive) {
    if (!additive) onMainThread([&] { clearTracked(); });
    auto promise = std::make_shared<std::promise<CompiledSnippet>>();
    std::future<CompiledSnippet> result = promise->get_future();
    std::thread([self = shared_from_this(), body = std::move(body), promise] {
        try {
            const WrappedSnippet wrapped = SnippetHarness::wrap(body);
            self->awaitRunningPrewarm();
            const CompiledSnippet snippet = compileWrapped(wrapped, self->compilerArguments());
            self->runSnippet(snippet);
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
        if (_prewarming || _prewarmed) {
            std::promise<void> nothing;
            nothing.set_value();
            return nothing.get_future().share();
        }
        _prewarming = true;
    }
    auto promise = std::make_shared<std::promise<void>>();
    std::shared_future<void> done = promise->get_future().share();
    {
        std::lock_guard guard(trackingLock_);
        _prewarmDone = done;
    }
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
        if (const auto session = weak.lock()) {
            std::lock_guard guard(session->trackingLock_);
            session->_prewarming = false;
            session->_prewarmed = succeeded;
        }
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
    if (running.valid()) running.wait_for(LiveCompiler::defaultTimeout);
}

bool LiveSession::isPrewarmed() const {
    std::lock_guard guard(trackingLock_);
    return _prewarmed;
}

void LiveSession::runSnippet(const CompiledSnippet& snippet) {
    onMainThread([&] { runSnippetHere(snippet); });
}

void LiveSession::runSnippetHere(const CompiledSnippet& snippet) {
    QM_PRECONDITION(snippet.entry != nullptr, "a compiled snippet has an entry");
    std::optional<std::string> failure;
    {
        // The context refers to the session without owning it; it lives for the call, and longer only when
        // the snippet keeps a reference of its own.
        const auto context = std::make_shared<SnippetContext>(weak_from_this());
        snippet.entry(context.get());
        failure = context->failure();
    }
    {
        std::lock_guard guard(trackingLock_);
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

bool LiveSession::clearTracked() {
    std::vector<std::shared_ptr<Synthesizer>> taken;
    {
        std::lock_guard guard(trackingLock_);
        taken.swap(trackedSynths_);
    }
    std::vector<std::shared_ptr<Synthesizer>> refused;
    for (const auto& synth : taken)
        if (!engine_->remove(synth)) refused.push_back(synth);
    if (refused.empty()) return true;
    {
        // Put back in front of whatever was tracked meanwhile, keeping the order of adding.
        std::lock_guard guard(trackingLock_);
        trackedSynths_.insert(trackedSynths_.begin(), refused.begin(), refused.end());
    }
    appendMessage(std::to_string(refused.size()) +
                  " voice removal(s) dropped (pending queue full) — still playing and tracked; stop again to "
                  "remove them");
    return false;
}

bool LiveSession::resetAll() {
    const bool trackedCleared = clearTracked();
    const bool slotsCleared = clearSlots();
    std::lock_guard guard(trackingLock_);
    _pendingSwapBeat.reset();
    return trackedCleared && slotsCleared;
}

LiveSession::KillOutcome LiveSession::killAll() {
    KillOutcome outcome;
    if (!resetAll()) {
        outcome.silent = false;
        return outcome;
    }
    // The session's own synthesizers are gone from the tree by now: whatever it still holds was added
    // around the session, at the top of the tree or in the main group.
    QuenmoorSynth::NodeTreeMirror& tree = engine_->nodeTreeMirror();
    const auto untracked = [&] {
        std::vector<std::shared_ptr<Synthesizer>> nodes;
        for (std::shared_ptr<Synthesizer>& node : tree.children(*engine_->rootGroup()))
            if (node.get() != engine_->mainGroup().get()) nodes.push_back(std::move(node));
        for (std::shared_ptr<Synthesizer>& node : tree.children(*engine_->mainGroup()))
            nodes.push_back(std::move(node));
        return nodes;
    };
    const std::vector<std::shared_ptr<Synthesizer>> found = untracked();
    for (const std::shared_ptr<Synthesizer>& node : found) {
        // A node's own free() (a group's frees its members with it) takes it out of the tree once queued.
        try {
            node->free(*engine_);
        } catch (const std::exception&) {
            // Counted below as still playing.
        }
    }
    const size_t left = untracked().size();
    outcome.untrackedRemoved = static_cast<int64_t>(found.size() - std::min(left, found.size()));
    if (left == 0) return outcome;
    outcome.silent = false;
    appendMessage(
        std::to_string(left) +
        " removal(s) of other nodes on the engine dropped (pending queue full) — still playing; stop "
        "again to remove them");
    return outcome;
}

int64_t LiveSession::trackedSynthCount() const {
    std::lock_guard guard(trackingLock_);
    return static_cast<int64_t>(trackedSynths_.size());
}

std::vector<std::string> LiveSession::drainMessages() {
    std::vector<std::string> lines;
    lines.swap(_messageLog);
    return lines;
}

void LiveSession::appendMessage(std::string line) {
    _messageLog.push_back(std::move(line));
}

// Named slots and quantized swaps.

std::shared_ptr<QuenmoorClock> LiveSession::swapClock() const {
    std::lock_guard guard(trackingLock_);
    return _swapClock;
}

void LiveSession::setSwapClock(std::shared_ptr<QuenmoorClock> clock) {
    std::lock_guard guard(trackingLock_);
    _swapClock = std::move(clock);
    _pendingSwapBeat.reset();
}

SwapQuantize LiveSession::swapQuantize() const {
    std::lock_guard guard(trackingLock_);
    return _swapQuantize;
}

void LiveSession::setSwapQuantize(SwapQuantize rule) {
    std::lock_guard guard(trackingLock_);
    _swapQuantize = rule;
    _pendingSwapBeat.reset();
}

std::optional<double> LiveSession::pendingSwapBeat() const {
    std::optional<double> pending;
    std::shared_ptr<QuenmoorClock> clock;
    {
        std::lock_guard guard(trackingLock_);
        pending = _pendingSwapBeat;
        clock = _swapClock;
    }
    if (!pending || !clock || !(*pending > clock->currentBeat())) return std::nullopt;
    return pending;
}

int64_t LiveSession::slotCount() const {
    std::lock_guard guard(trackingLock_);
    return static_cast<int64_t>(slottedSynths_.size());
}

std::vector<std::string> LiveSession::slotNames() const {
    std::lock_guard guard(trackingLock_);
    std::vector<std::string> names;
    for (const auto& [name, entry] : slottedSynths_)
        names.push_back(name);
    return names;
}

bool LiveSession::clearSlots() {
    const int64_t now = engine_->currentTime();
    std::map<std::string, SlotEntry, std::less<>> taken;
    {
        std::lock_guard guard(trackingLock_);
        taken.swap(slottedSynths_);
    }
    std::vector<std::pair<std::string, SlotEntry>> refused;
    for (auto& [name, entry] : taken)
        if (!engine_->remove(entry.synth, std::max(now, entry.addTime))) refused.emplace_back(name, entry);
    if (refused.empty()) return true;
    {
        // A slot filled meanwhile keeps its new synthesizer; the refused one is then tracked instead.
        std::lock_guard guard(trackingLock_);
        for (auto& [name, entry] : refused)
            if (!slottedSynths_.emplace(name, entry).second) trackedSynths_.push_back(entry.synth);
    }
    for (const auto& [name, entry] : refused)
        appendMessage("slot '" + name +
                      "': removal dropped (pending queue full) — still playing in its slot");
    return false;
}

bool LiveSession::clearSlot(const std::string& slot) {
    const int64_t now = engine_->currentTime();
    std::optional<SlotEntry> entry;
    {
        std::lock_guard guard(trackingLock_);
        if (auto found = slottedSynths_.find(slot); found != slottedSynths_.end()) {
            entry = std::move(found->second);
            slottedSynths_.erase(found);
        }
    }
    if (!entry) return false;
    if (engine_->remove(entry->synth, std::max(now, entry->addTime))) return true;
    {
        std::lock_guard guard(trackingLock_);
        if (!slottedSynths_.emplace(slot, *entry).second) trackedSynths_.push_back(entry->synth);
    }
    appendMessage("slot '" + slot + "': removal dropped (pending queue full) — still playing in its slot");
    return false;
}

bool LiveSession::releaseSlot(const std::string& slot) {
    std::shared_ptr<Synthesizer> synth;
    {
        std::lock_guard guard(trackingLock_);
        if (auto found = slottedSynths_.find(slot); found != slottedSynths_.end())
            synth = found->second.synth;
    }
    if (!synth) return false;
    try {
        synth->release(*engine_);
    } catch (const std::exception& error) {
        appendMessage("slot '" + slot + "': release failed (" + error.what() +
                      ") — use clearSlot() to stop it");
        return false;
    }
    std::lock_guard guard(trackingLock_);
    if (auto found = slottedSynths_.find(slot);
        found != slottedSynths_.end() && found->second.synth == synth) {
        slottedSynths_.erase(found);
        trackedSynths_.push_back(std::move(synth));
    }
    return true;
}

void LiveSession::swapSlot(const std::string& slot, std::shared_ptr<Synthesizer> synth) {
    SwapQuantize rule = SwapQuantize::immediate();
    std::shared_ptr<QuenmoorClock> clock;
    {
        std::lock_guard guard(trackingLock_);
        rule = _swapQuantize;
        clock = _swapClock;
    }
    const std::optional<double> beat = clock ? rule.targetBeat(*clock) : std::nullopt;
    if (!beat) {
        engine_->add(synth);
        const int64_t now = engine_->currentTime();
        std::optional<SlotEntry> old;
        {
            std::lock_guard guard(trackingLock_);
            auto [position, inserted] = slottedSynths_.try_emplace(slot, SlotEntry{synth, now});
            if (!inserted) {
                old = std::move(position->second);
                position->second = SlotEntry{std::move(synth), now};
            }
        }
        if (old) removeReplaced(slot, std::move(old->synth), std::max(now, old->addTime));
        return;
    }
    const int64_t time = clock->sampleTime(*beat);
    engine_->schedule(synth, time);
    recordScheduledSwap(slot, std::move(synth), time, *beat);
}

void LiveSession::recordScheduledSwap(const std::string& slot, std::shared_ptr<Synthesizer> synth,
                                      int64_t sampleTime, double beat) {
    std::optional<SlotEntry> old;
    {
        std::lock_guard guard(trackingLock_);
        auto [position, inserted] = slottedSynths_.try_emplace(slot, SlotEntry{synth, sampleTime});
        if (!inserted) {
            old = std::move(position->second);
            position->second = SlotEntry{std::move(synth), sampleTime};
        }
        _pendingSwapBeat = _pendingSwapBeat ? std::max(*_pendingSwapBeat, beat) : beat;
    }
    if (old) removeReplaced(slot, std::move(old->synth), std::max(sampleTime, old->addTime));
}

void LiveSession::removeReplaced(const std::string& slot, std::shared_ptr<Synthesizer> old, int64_t time) {
    if (engine_->remove(old, time)) return;
    // Still sounding: keep a hold on it, so that the next run or clearTracked() can stop it.
    track(std::move(old));
    appendMessage(droppedRemovalLine(slot));
}

} // namespace QuenmoorLiveCompile
