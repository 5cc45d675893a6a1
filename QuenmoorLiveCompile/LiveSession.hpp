#pragma once

// The live-coding session over one engine. Everything the scratchpad evaluates goes through it: a graph
// program is evaluated at once and its graphs play as synthesizers; a compiled snippet's entry is called
// with a fresh SnippetContext. The session remembers what each run started, so that the next run can
// replace it (a non-additive run first removes the tracked synthesizers of earlier runs) or add to it.
// Named synthesizers live in slots and are swapped in place, at once or on the next beat or bar of a swap
// clock, the new one starting and the old one stopping on the same sample.
//
// Threads: runs, slot operations, snippet entries and the message log belong to the main thread. The runs
// and runSnippet() hop there through the current main executor when called elsewhere (and run in place
// when no executor is installed). One lock, the tracking lock, guards the tracked list, the loaded
// snippets, the slots, the swap clock, the swap rule and the pending swap beat; it is held for the
// bookkeeping only, never while the engine, the clock or a snippet is called.
//
// The engine takes a bounded number of requests per block and discards the rest, so everything the session
// sends is spread over blocks (EventPacer): a run of a thousand voices starts a thousand. The voices a run
// plays go into a group of the run's own, which a replacing run or a kill removes with one request. A
// removal that the engine refuses (its pending queue full) never loses the synthesizer: it stays tracked
// (or in its slot), a line goes to the message log and the operation answers false, so that a caller never
// reports silence while something still sounds. The next clearTracked() tries again.
//
// One run's scheduled swaps belong to one beat, the one reckoned at the run's first swap: they are gathered
// while the run lasts and sent when it ends, into a group of their own. The group is scheduled for the
// beat's sample with one request, and the new voices are sent into it ahead of that sample (it is not in the
// engine's tree yet, so they wait silently), so that every one of them starts on that sample however many
// there are. When the engine can no longer be reached before that sample with all of them (the run took
// long), they move whole to the rule's first beat that it can, and the message log says so. The voices they
// replace end on the same sample, however many: they go with one request (a swap group whose every voice is
// replaced goes whole with it). A slot holds one voice: a swap made
// while an earlier one is still pending replaces that pending voice, which never sounds, and the voice
// sounding in the slot ends where the new one starts. A swap group whose voices all left it (replaced,
// cleared, or released and then removed) is freed.

#include "QuenmoorLiveCompile/CompiledSnippet.hpp"
#include "QuenmoorLiveCompile/Diagnostic.hpp"
#include "QuenmoorLiveCompile/EventPacer.hpp"
#include "QuenmoorLiveCompile/SwapQuantize.hpp"

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QuenmoorSynth {
class Group;
class QuenmoorClock;
class ScopeCapture;
class SynthesisEngine;
class Synthesizer;
} // namespace QuenmoorSynth

namespace QuenmoorLiveCompile {

class DSLResourceResolver;
class SnippetContext;

class LiveSession : public std::enable_shared_from_this<LiveSession> {
    struct ConstructionKey {
        explicit ConstructionKey() = default;
    };

public:
    /// A session over `engine`. With `attachScope`, an engine that is not running, has no scope tap yet and
    /// has outputs gets a 1024-sample scope capture of output buses 0 and 1 (bus 0 alone when mono);
    /// otherwise the session takes whatever tap the engine has. The four lists are the snippet compiler's
    /// include folders, library folders, library names and run paths.
    static std::shared_ptr<LiveSession> make(std::shared_ptr<QuenmoorSynth::SynthesisEngine> engine,
                                             bool attachScope = false,
                                             std::vector<std::filesystem::path> importPaths = {},
                                             std::vector<std::filesystem::path> librarySearchPaths = {},
                                             std::vector<std::string> libraries = {},
                                             std::vector<std::filesystem::path> rpaths = {});

    /// Use make(): a session is held by std::shared_ptr, so that snippet contexts can refer to it weakly.
    LiveSession(ConstructionKey, std::shared_ptr<QuenmoorSynth::SynthesisEngine> engine, bool attachScope,
                std::vector<std::filesystem::path> importPaths,
                std::vector<std::filesystem::path> librarySearchPaths, std::vector<std::string> libraries,
                std::vector<std::filesystem::path> rpaths);
    /// Removes nothing and unloads nothing.
    ~LiveSession();
    LiveSession(const LiveSession&) = delete;
    LiveSession& operator=(const LiveSession&) = delete;

    const std::shared_ptr<QuenmoorSynth::SynthesisEngine>& engine() const noexcept { return engine_; }
    const std::shared_ptr<QuenmoorSynth::ScopeCapture>& scope() const noexcept { return scope_; }
    const std::vector<std::filesystem::path>& importPaths() const noexcept { return importPaths_; }
    const std::vector<std::filesystem::path>& librarySearchPaths() const noexcept {
        return librarySearchPaths_;
    }
    const std::vector<std::string>& libraries() const noexcept { return libraries_; }
    const std::vector<std::filesystem::path>& rpaths() const noexcept { return rpaths_; }

    // Runs.

    /// Evaluates a graph program for the engine's sample rate and plays one synthesizer per statement on
    /// bus 0: named statements swap into their slots, bare ones are added now and tracked. Unless
    /// `additive`, the tracked synthesizers of earlier runs are removed first. A parse or build error
    /// throws LiveSessionError::graphDSLFailed before anything changes; add and schedule failures are
    /// collected over all statements and thrown together at the end, the others playing on. Voices that
    /// found no room in the engine are one diagnostic: "<n> of <m> voices could not start: " and why.
    /// Returns the program's notices (values its generators take otherwise than written) as located
    /// warnings; a failed run carries them among its diagnostics.
    std::vector<Diagnostic> runGraphDSL(std::string_view program, bool additive,
                                        const DSLResourceResolver& resources);

    /// Compiles the snippet body `body` and runs it on the main thread, blocking for the whole compile.
    /// Unless `additive`, the tracked synthesizers are removed first (so a failed compile has already
    /// stopped them). A compile error throws LiveSessionError::snippetCompileFailed with the diagnostics on
    /// the body's lines; any other failure of the compiler throws LiveSessionError::compilerError. Main
    /// thread.
    CompiledSnippet compileAndRun(std::string_view body, bool additive);
    /// The same from any thread: the removal of a non-additive run hops to the main thread at once, the
    /// compile runs on a thread of its own, and the entry runs on the main thread when the compile is done.
    /// A main-thread caller waits for the result through its executor's runUntil(), which serves the hop.
    /// A killAll() after the call and before the entry cancels the run (LiveSessionError::runCancelled):
    /// the key pressed last wins, and a kill is never followed by the sound of a compile under way.
    std::future<CompiledSnippet> compileAndRunAsync(std::string body, bool additive);
    /// Starts the compiler's warm-up (a precompiled header of the snippet headers) on a thread of its own,
    /// unless one is running or has succeeded; a failed warm-up is dropped, and the next call tries again.
    /// A compile that starts while a warm-up runs waits for it (at most the compiler's time-out) and then
    /// compiles warm: that is sooner than a compile without the precompiled header.
    std::shared_future<void> prewarm();
    bool isPrewarmed() const;

    /// "-I" and each include folder.
    std::vector<std::string> searchPathArguments() const;
    /// The search-path arguments, then: when a library folder holds libQuenmoorDynamic.so, "-L" and each
    /// library folder, "-l" + each library name, and "-Xlinker" "-rpath" "-Xlinker" and each run path;
    /// otherwise "-Xlinker" "-z" "-Xlinker" "undefs", so that the snippet binds at load time to the copy
    /// of the libraries already in the process.
    std::vector<std::string> compilerArguments() const;

    /// Calls a loaded snippet's entry on the main thread with a new SnippetContext over this session, kept
    /// alive for the call, then keeps the snippet for the life of the session. Voices the snippet played
    /// that found no room in the engine are one line in the message log: "<n> of <m> voices could not
    /// start: " and why.
    void runSnippet(const CompiledSnippet& snippet);
    /// The number of snippets whose entry has been called.
    int64_t loadedSnippetCount() const;

    /// One diagnostic for an error of the graph program `source` (see graphProgramDiagnostics()).
    static std::vector<Diagnostic> diagnostics(const std::exception& error, std::string_view source);

    // Tracking and messages.

    /// Removes every tracked synthesizer now: each run's group with one request, the voices outside a run's
    /// group one by one. Those whose removal the engine refuses (its queue full, or its audio thread
    /// stalled) stay tracked and are logged; false then.
    bool clearTracked();
    /// clearTracked(), clearSlots(), then forgets the pending swap beat. False when any removal was refused.
    bool resetAll();

    /// What killAll() did beyond resetAll().
    struct KillOutcome {
        /// Every removal was queued and, on an engine that renders on a thread of its own, the engine holds
        /// no node any more: nothing the engine played is left.
        bool silent = true;
        /// Nodes the session did not know of (a snippet's own engine.add(), a routine's voices) that were
        /// removed with the session's own.
        int64_t untrackedRemoved = 0;
        /// Nodes still in the engine's tree (at its top level, a group with its members counting one) once
        /// it has applied every removal, which neither the session nor the engine's mirror can reach: their
        /// own removal was discarded earlier. The engine does not tell which ones, only how many events it
        /// ever discarded: no more than that are counted here. Only an engine that renders on a thread of
        /// its own is asked; 0 otherwise.
        int64_t unreachable = 0;
        /// The other nodes still in the engine's tree then: their removal is queued for a later sample (a
        /// routine's voice ended some beats on, a swap set for a later beat), and they stop at that time.
        int64_t endingLater = 0;
        /// The engine renders on a thread of its own, which has rendered nothing for a while: what it holds
        /// cannot be told, nor whether it would take a removal.
        bool stalled = false;
    };
    /// Kill All Sound: resetAll(), then removes every other node in the engine's tree, so that what a
    /// snippet added through the engine itself stops as well. When resetAll() is refused the rest is left for
    /// the next call (the engine's queue is full anyway); other refused removals are logged and leave
    /// `silent` false. On an engine that renders on a thread of its own it then waits for the engine to apply
    /// them and asks its counts. Main thread (the engine's tree as requested is the owner thread's).
    KillOutcome killAll();
    int64_t trackedSynthCount() const;
    /// The message log's lines, leaving it empty. Main thread.
    std::vector<std::string> drainMessages();
    /// Appends a line to the message log. Main thread.
    void appendMessage(std::string line);
    /// The sample rate a snippet last reported through its context. Main thread.
    std::optional<double> reportedSampleRate() const noexcept { return reportedSampleRate_; }
    void setReportedSampleRate(double sampleRate) noexcept { reportedSampleRate_ = sampleRate; }

    // Named slots and quantized swaps.

    std::shared_ptr<QuenmoorSynth::QuenmoorClock> swapClock() const;
    /// Also forgets the pending swap beat.
    void setSwapClock(std::shared_ptr<QuenmoorSynth::QuenmoorClock> clock);
    SwapQuantize swapQuantize() const;
    /// Also forgets the pending swap beat.
    void setSwapQuantize(SwapQuantize rule);
    /// The latest beat at which a scheduled swap happens, while the swap clock has not passed it.
    std::optional<double> pendingSwapBeat() const;
    int64_t slotCount() const;
    /// In no particular order.
    std::vector<std::string> slotNames() const;

    /// Removes every slot's synthesizer now (not before its own start). Refused removals leave their slots
    /// in place and are logged; false then.
    bool clearSlots();
    /// The same for one slot (and its swap of the run under way, never sent then); false when there was
    /// none or its removal was refused.
    bool clearSlot(const std::string& slot);
    /// Releases the slot's synthesizer (closing its gate) and moves it to the tracked list, so that it fades
    /// out and the next run removes it. False when the slot is empty or the synthesizer cannot be released
    /// (logged; the slot keeps playing).
    bool releaseSlot(const std::string& slot);

    /// Puts `synth` into the slot: at once (added now; the old one removed at the same time), or without a
    /// swap clock, or on the swap rule's next beat or bar (scheduled; the old one removed on that sample).
    /// The scheduled swaps of one run start together on one beat (see above), sent when the run ends; a
    /// swap that fails then (the engine's refusal) is a line of the run's failure, and its slot keeps its
    /// synthesizer. An earlier swap of the slot still pending is replaced: its voice never sounds, and the
    /// voice sounding now ends where `synth` starts. Outside a run the swap is sent at once and throws what
    /// the engine's add or schedule throws (EngineAddError), or EngineTimeError for a beat past the sample
    /// clock; the slot then keeps its synthesizer. Main thread.
    void swapSlot(const std::string& slot, std::shared_ptr<QuenmoorSynth::Synthesizer> synth);
    /// The bookkeeping of a scheduled swap: `synth` takes the slot from `sampleTime` on, the pending beat
    /// rises to `beat`, and the old synthesizer is removed when the new one starts.
    void recordScheduledSwap(const std::string& slot, std::shared_ptr<QuenmoorSynth::Synthesizer> synth,
                             int64_t sampleTime, double beat);

private:
    friend class SnippetContext;

    /// A voice that is or was in a slot.
    struct SlotVoice {
        std::shared_ptr<QuenmoorSynth::Synthesizer> synth;
        /// The engine sample time at which the synthesizer was added or is scheduled to start.
        int64_t addTime = 0;
        /// The swap group it plays in, or null (the main group) for a swap made at once.
        std::shared_ptr<QuenmoorSynth::Group> group;
    };

    struct SlotEntry {
        SlotVoice voice;
        /// The voice that sounds in the slot until `voice` starts, when that start lies ahead.
        std::optional<SlotVoice> sounding;
    };

    /// A voice leaving its slot at `time`.
    struct Retirement {
        std::string slot;
        SlotVoice voice;
        int64_t time = 0;
        /// Its group's count already left out: an earlier removal of it is being brought forward.
        bool again = false;
    };

    struct PendingSwap {
        std::string slot;
        std::shared_ptr<QuenmoorSynth::Synthesizer> synth;
    };

    /// The scheduled swaps of a run, gathered until it ends, all for one beat.
    struct SwapBatch {
        std::shared_ptr<QuenmoorSynth::QuenmoorClock> clock;
        SwapQuantize rule = SwapQuantize::immediate();
        /// The beat reckoned at the batch's first swap.
        double beat = 0;
        /// One per slot, in the order of their first swap.
        std::vector<PendingSwap> swaps;
    };

    /// A swap group: the number of slots whose voice plays in it, and the voices released from its slots
    /// that still fade out in it (tracked).
    struct SwapGroupUse {
        std::shared_ptr<QuenmoorSynth::Group> group;
        int64_t members = 0;
        std::vector<std::shared_ptr<QuenmoorSynth::Synthesizer>> released;
    };

    /// The voices one run played into a group of its own.
    struct TrackedRun {
        std::shared_ptr<QuenmoorSynth::Group> group;
        std::vector<std::shared_ptr<QuenmoorSynth::Synthesizer>> voices;
    };

    /// What a run's tracked voices came to.
    struct RunCounts {
        int64_t played = 0;
        /// Voices that found no room: the engine's queue full, or its audio thread stalled.
        int64_t refused = 0;
        std::exception_ptr firstRefusal;
        /// The engine's count of discarded events when the run began.
        uint64_t droppedBefore = 0;
        /// Events the engine discarded during the run, when it renders live and could be asked.
        uint64_t discarded = 0;
        /// Lines for swaps that did not land whole on their beat.
        std::vector<std::string> swapProblems;
    };

    /// How a request to the engine went.
    enum class Sent { queued, queueFull, stalled };

    std::vector<Diagnostic> runGraphDSLHere(std::string_view program, bool additive,
                                            const DSLResourceResolver& resources);
    void runSnippetHere(const CompiledSnippet& snippet);
    /// runSnippet(), unless killAll() came since the kill count was `killsBefore`.
    void runSnippetUnlessKilled(const CompiledSnippet& snippet, uint64_t killsBefore);
    /// A run begins: voices played until the matching endRun() go into the run's group. Returns the counts
    /// of an enclosing run, which endRun() puts back.
    RunCounts beginRun();
    /// The run's counts. An engine that renders live is asked, once it has applied what the outermost run
    /// sent, how many events it discarded meanwhile.
    RunCounts endRun(RunCounts enclosing);
    /// "<n> of <m> voices could not start: " and why.
    static std::string refusedVoicesLine(const RunCounts& counts);
    /// The line that says the engine discarded events during the run.
    std::string discardedLine(const RunCounts& counts) const;
    /// The lines of what the run did not play as it asked: events the engine discarded, swaps that did not
    /// land whole on their beat.
    std::vector<std::string> incompleteRunLines(const RunCounts& counts) const;
    /// Adds a voice the session tracks: during a run into the run's group, else at the head of the main
    /// group. False when the engine had no room for it (counted in the run; outside a run it throws);
    /// throws the engine's other refusals.
    bool playTracked(std::shared_ptr<QuenmoorSynth::Synthesizer> synth);
    /// Adds `node` at the head of `into` (the main group when null), sent at the time the pacer gives for
    /// `requests` requests that go together, the add first; the node starts then, or at `startAt` when given.
    /// Returns the time it was sent at. A refused add gives the room back and throws the engine's error.
    int64_t addPaced(std::shared_ptr<QuenmoorSynth::Synthesizer> node,
                     std::shared_ptr<QuenmoorSynth::Group> into = nullptr, int64_t requests = 1,
                     std::optional<int64_t> startAt = std::nullopt);
    /// The run's group, added to the engine on the first voice of the run.
    const std::shared_ptr<QuenmoorSynth::Group>& runGroup();
    /// Appends to the tracked list.
    void track(std::shared_ptr<QuenmoorSynth::Synthesizer> synth);
    /// Sends a removal no earlier than `notBefore`.
    Sent sendRemoval(const std::shared_ptr<QuenmoorSynth::Synthesizer>& synth, int64_t notBefore = 0);
    /// Sends the freeing of a group with everything in it.
    Sent sendGroupFree(const std::shared_ptr<QuenmoorSynth::Group>& group);
    /// Why a request was not sent: "pending queue full", or that the audio thread stalled.
    static std::string droppedBecause(Sent sent);
    /// Stores `voice` as the slot's entry and returns what leaves the slot for it: the old voice at the new
    /// one's start (or at its own, when that is later: it never sounds), and, when the old voice had not
    /// started, the voice sounding before it, brought forward to the new start. Under the tracking lock.
    std::vector<Retirement> replaceEntryLocked(const std::string& slot, SlotVoice voice);
    /// Takes a slot's entry out at `now` and returns what leaves it. Under the tracking lock.
    static std::vector<Retirement> retirementsOfCleared(const std::string& slot, SlotEntry entry,
                                                        int64_t now);
    /// Sends the removals of retiring voices, one request for all that leave on one sample however many
    /// they are: a swap group all of whose slots leave goes whole at the latest of their times. `paced`
    /// spreads the requests over blocks (clearing slots); otherwise they go as they are (a swap). Those the
    /// engine refuses are returned.
    std::vector<Retirement> sendRetirements(std::vector<Retirement> retirements, bool paced, Sent* why);
    /// The retirements of cleared slots, spread over blocks. Refused ones go back into their slot (tracked
    /// when it was filled meanwhile), and a line for each such slot goes to the log; false then.
    bool retireCleared(std::vector<Retirement> retirements);
    /// A swap's retirements, sent at once. Refused ones stay tracked and are logged.
    void retireReplaced(std::vector<Retirement> retirements);
    /// Sends the open batch whole (see above), records its slots and sends the removals of the voices they
    /// replace, and closes it. Throws nothing: swaps that failed are noted (in a run), and the first
    /// failure is returned.
    std::exception_ptr closeSwapBatch();
    /// Whether the open batch holds a swap of the slot.
    bool isSwapPending(const std::string& slot) const;
    /// Takes the slot's swap out of the open batch, so that it is never sent; false when there was none.
    bool dropPendingSwap(const std::string& slot);
    /// A tracked voice that was released from a slot leaves the swap group it fades out in: the group to
    /// free instead of removing the voice alone when it is the last one there, else null. `commit` false
    /// only looks.
    std::shared_ptr<QuenmoorSynth::Group> leaveSwapGroup(const QuenmoorSynth::Synthesizer& voice,
                                                         bool commit);
    /// Whether a request sent at `sentAt` (a time the pacer gave) is applied no later than `time`.
    bool reachesInTime(int64_t sentAt, int64_t time) const;
    /// A swap that did not land whole: in the run's counts, or the message log outside a run.
    void noteSwapProblem(std::string line);

    const std::shared_ptr<QuenmoorSynth::SynthesisEngine> engine_;
    std::shared_ptr<QuenmoorSynth::ScopeCapture> scope_;
    const std::vector<std::filesystem::path> importPaths_;
    const std::vector<std::filesystem::path> librarySearchPaths_;
    const std::vector<std::string> libraries_;
    const std::vector<std::filesystem::path> rpaths_;

    // Main thread only.
    std::optional<double> reportedSampleRate_;
    std::vector<std::string> _messageLog;
    EventPacer pacer_;
    int64_t runDepth_ = 0;
    RunCounts runCounts_;
    /// The group of the run under way; none until its first voice, and again once it was removed.
    std::shared_ptr<QuenmoorSynth::Group> runGroup_;
    std::optional<SwapBatch> swapBatch_;
    /// killAll() calls so far; read by compile threads.
    std::atomic<uint64_t> kills_{0};
    std::map<const QuenmoorSynth::Group*, SwapGroupUse> swapGroups_;

    // Under the tracking lock.
    mutable std::mutex trackingLock_;
    std::vector<TrackedRun> trackedRuns_;
    /// Tracked voices outside any run's group: played outside a run, released from a slot, or replaced in a
    /// slot without their removal.
    std::vector<std::shared_ptr<QuenmoorSynth::Synthesizer>> trackedSynths_;
    std::vector<CompiledSnippet> loadedSnippets_;
    std::map<std::string, SlotEntry, std::less<>> slottedSynths_;
    std::shared_ptr<QuenmoorSynth::QuenmoorClock> _swapClock;
    SwapQuantize _swapQuantize = SwapQuantize::immediate();
    std::optional<double> _pendingSwapBeat;
    bool _prewarming = false;
    bool _prewarmed = false;
    std::shared_future<void> _prewarmDone;

    void awaitRunningPrewarm() const;
};

} // namespace QuenmoorLiveCompile
