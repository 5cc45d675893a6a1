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
// One horizon per engine, made when a keeper or a render first asks for it and gone when neither holds it.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

    class Keeper {
    public:
        Keeper(std::shared_ptr<ScheduleHorizon> horizon, int64_t actsAt, std::function<void()> stop);
        ~Keeper();
        Keeper(const Keeper&) = delete;
        Keeper& operator=(const Keeper&) = delete;

        /// The counter value at which the keeper next acts; a render does not start a block at or after it.
        void publish(int64_t actsAt);
        /// Publishes `actsAt`, then sleeps until the engine's counter reaches it, a waiting render wakes the
        /// keeper, or `seconds` of wall time have passed.
        void sleep(int64_t actsAt, double seconds);
        /// A hop to the main thread was posted; the render waits until it has run (hopDone).
        void hopPosted();
        void hopDone();
        const std::shared_ptr<ScheduleHorizon>& horizon() const noexcept { return horizon_; }

    private:
        friend class ScheduleHorizon;
        std::shared_ptr<ScheduleHorizon> horizon_;
        std::function<void()> stop_;
        int64_t actsAt_;
        int64_t outstandingHops_ = 0;
    };

    ScheduleHorizon(ConstructionKey, const SynthesisEngine& engine);

    /// The horizon of `engine`.
    static std::shared_ptr<ScheduleHorizon> of(const SynthesisEngine& engine);

    /// Registers a keeper that acts at `actsAt` (ScheduleHorizon::never: holds nothing yet); `stop` asks
    /// what it sequences to stop (see stopKeepers).
    std::shared_ptr<Keeper> enter(int64_t actsAt, std::function<void()> stop);

    /// Asks every keeper to stop: for the owner of an engine that has finished an offline render and lets it
    /// go, so that nothing waits on its counter any more.
    void stopKeepers();

    /// Marks the engine as rendered offline (nested calls count) until the matching end.
    void beginOfflineRender();
    void endOfflineRender();
    bool isRenderedOffline() const;

    /// Returns once no keeper acts at or before `blockStart` and no hop of a keeper is outstanding. On the
    /// main thread it serves the main executor meanwhile.
    void awaitKeepers(int64_t blockStart);

    /// The number of keepers registered.
    int64_t keeperCount() const;

private:
    bool holdsLocked(int64_t blockStart) const;
    void keeperChangedLocked();

    const SynthesisEngine* engine_;
    mutable std::mutex lock_;
    /// The render waits on it for keepers; keepers sleep on `renderWaiting_`.
    std::condition_variable keepersChanged_;
    std::condition_variable renderWaiting_;
    std::vector<Keeper*> keepers_;
    int64_t offlineRenders_ = 0;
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

private:
    std::shared_ptr<ScheduleHorizon> horizon_;
};

} // namespace QuenmoorSynth
