#pragma once

// How far everything that sequences an engine from threads of its own (routines, patterns, a conductor) has
// issued its work, so that an offline render can wait for it.
//
// Such a sequencer keeps its logical time on the engine's sample counter. Each one is a keeper of the
// engine's horizon: it publishes the counter value at which it next acts (wakes for its next deadline, or
// applies a parameter change that fell due), and counts the main-thread hops it posted that have not run
// yet. A live engine never waits for its keepers (they wake ahead of the counter instead). An offline render
// does: before it renders the block that starts at sample t it waits until no keeper acts at or before t and
// no hop is outstanding, so every voice a keeper adds or removes inside that block is already in the engine's
// queue. A keeper that ended, was stopped or is paused holds nothing.
//
// A render that waits on the main thread serves the main executor meanwhile: the keepers' hops to the main
// thread run there. A render on another thread needs a main thread that serves its executor.
//
// A render waits only for keepers that can still make progress. A keeper that blocks in a wait for other
// keepers (a routine awaiting a task's end, a conductor's idleness) holds nothing while it waits; a keeper
// that leaves meanwhile hands its hold (and its logical end) to it, so the render cannot pass the moment
// the waiter wakes for. A keeper that holds one block for `stallSeconds` of wall time (a body paced by
// sleeping, or computing without waiting) is named on standard output and in stallReports(), and the render
// goes on without it until it next waits on the engine's clock. A render can be cancelled.
//
// One horizon per engine, made when a keeper or a render first asks for it and gone when neither holds it.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace QuenmoorSynth {

class MainExecutor;
class SynthesisEngine;

class ScheduleHorizon : public std::enable_shared_from_this<ScheduleHorizon> {
    struct ConstructionKey {
        explicit ConstructionKey() = default;
    };

public:
    /// Never before the counter value the keeper publishes; the value of a keeper that holds nothing.
    static constexpr int64_t never = INT64_MAX;

    /// Wall time a render waits at one block before it names the keepers that hold it and goes on.
    static constexpr double stallSeconds = 3.0;

    class Keeper {
    public:
        Keeper(std::shared_ptr<ScheduleHorizon> horizon, int64_t actsAt, std::function<void()> stop,
               std::string label);
        ~Keeper();
        Keeper(const Keeper&) = delete;
        Keeper& operator=(const Keeper&) = delete;

        /// The counter value at which the keeper next acts; a render does not start a block at or after it.
        void publish(int64_t actsAt);
        /// The keeper acts at `counter` now (its wait has ended there). While the engine renders offline it
        /// returns only once no keeper that entered before it still acts at or before `counter`, so keepers
        /// that wake for one block act one after another in the order they entered: a render is the same
        /// every time.
        void takeTurn(int64_t counter);
        /// Publishes `actsAt`, then sleeps until the engine's counter reaches it, a waiting render wakes the
        /// keeper, or `seconds` of wall time have passed.
        void sleep(int64_t actsAt, double seconds);
        /// A hop to the main thread was posted; the render waits until it has run (hopDone).
        void hopPosted();
        void hopDone();
        const std::shared_ptr<ScheduleHorizon>& horizon() const noexcept { return horizon_; }

        /// The engine sample of the keeper's logical time when it leaves: handed to waiting keepers.
        void setEndSample(int64_t sample);
        /// Enters a wait for other keepers: holds nothing from here, unless one that leaves hands its hold.
        void beginWait();
        /// How many keepers have handed their hold over since beginWait.
        uint64_t handovers() const;
        /// Holds nothing again, unless a keeper handed its hold over after `handovers` was read as `seen`.
        void releaseUnlessHandedSince(uint64_t seen);
        /// Ends the wait: the logical end of the last keeper that handed its hold over, if any did. The hold
        /// handed over stays published; without one the keeper holds from the engine's counter.
        std::optional<int64_t> endWait();

    private:
        friend class ScheduleHorizon;
        std::shared_ptr<ScheduleHorizon> horizon_;
        std::function<void()> stop_;
        std::string label_;
        int64_t actsAt_;
        int64_t outstandingHops_ = 0;
        std::optional<int64_t> endSample_;
        bool waiting_ = false;
        uint64_t handovers_ = 0;
        std::optional<int64_t> handedEnd_;
        /// Named as stalled: holds nothing until it publishes again.
        bool released_ = false;
    };

    ScheduleHorizon(ConstructionKey, const SynthesisEngine& engine);

    /// The horizon of `engine`.
    static std::shared_ptr<ScheduleHorizon> of(const SynthesisEngine& engine);

    /// Registers a keeper that acts at `actsAt` (ScheduleHorizon::never: holds nothing yet); `stop` asks
    /// what it sequences to stop (see stopKeepers); `label` names it when it stalls a render.
    std::shared_ptr<Keeper> enter(int64_t actsAt, std::function<void()> stop, std::string label = "a keeper");

    /// Asks every keeper to stop: for the owner of an engine that has finished an offline render and lets it
    /// go, so that nothing waits on its counter any more.
    void stopKeepers();

    /// Marks the engine as rendered offline (nested calls count) until the matching end.
    void beginOfflineRender();
    void endOfflineRender();
    bool isRenderedOffline() const;

    /// Returns once no keeper acts at or before `blockStart` and no hop of a keeper is outstanding, or the
    /// render was cancelled. On the main thread it serves the main executor meanwhile. Keepers that hold it
    /// for stallSeconds are named and no longer waited for.
    void awaitKeepers(int64_t blockStart);

    /// Ends the offline render under way (any thread): it stops before its next block. Cleared by the next
    /// beginOfflineRender.
    void cancelOfflineRender();
    bool isOfflineRenderCancelled() const;
    /// The lines that named stalled keepers, oldest first.
    std::vector<std::string> stallReports() const;

    /// A keeper's voice reached the engine `samplesLate` after its sample (a live engine whose keeper woke
    /// too late, a machine under load): it starts at the next block instead. Counted, and said on standard
    /// output the first time and every hundredth.
    void noteLateVoice(int64_t samplesLate);
    int64_t lateVoiceCount() const;
    /// The most any voice was late, in samples.
    int64_t mostSamplesLate() const;

    /// The number of keepers registered.
    int64_t keeperCount() const;

private:
    bool holdsLocked(int64_t blockStart) const;
    /// True while a keeper that entered before `keeper` acts at or before `counter`.
    bool earlierActsLocked(const Keeper* keeper, int64_t counter) const;
    void keeperChangedLocked();
    /// Names and releases the keepers that hold `blockStart`, after `waited` seconds.
    void reportStallLocked(int64_t blockStart, double waited);

    const SynthesisEngine* engine_;
    mutable std::mutex lock_;
    /// The render waits on it for keepers; keepers sleep on `renderWaiting_`.
    std::condition_variable keepersChanged_;
    std::condition_variable renderWaiting_;
    std::vector<Keeper*> keepers_;
    int64_t offlineRenders_ = 0;
    bool cancelled_ = false;
    int64_t lateVoices_ = 0;
    int64_t mostSamplesLate_ = 0;
    std::vector<std::string> stallReports_;
    /// The executor a render on the main thread serves while it waits: a keeper's publication posts an empty
    /// work item there, so that the waiting render looks again at once.
    MainExecutor* servingExecutor_ = nullptr;
};

/// An offline render of `engine` for as long as it lives: its keepers take the short look-ahead of a render
/// that waits for them.
class OfflineRenderScope {
public:
    explicit OfflineRenderScope(const SynthesisEngine& engine);
    ~OfflineRenderScope();
    OfflineRenderScope(const OfflineRenderScope&) = delete;
    OfflineRenderScope& operator=(const OfflineRenderScope&) = delete;

    /// Waits until every keeper has issued what falls before `blockStart` + the engine's block size.
    void awaitBlock(int64_t blockStart) { horizon_->awaitKeepers(blockStart); }
    /// True once the render was cancelled: it renders no further block.
    bool isCancelled() const { return horizon_->isOfflineRenderCancelled(); }
    /// The engine's keepers are asked to stop: for the owner that lets the engine go after its render.
    void stopKeepers() { horizon_->stopKeepers(); }

private:
    std::shared_ptr<ScheduleHorizon> horizon_;
};

} // namespace QuenmoorSynth
