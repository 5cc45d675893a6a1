/*
 * Implements the handle over a played pattern's tasks, the timing helpers for pattern loops, and a
 * pattern that plays several children together. The parallel pattern shifts each child's start by
 * its offset, plays it, and gathers the resulting tasks into one handle, so stopping or waiting
 * covers all children.
 */
#include "QuenmoorSynth/sequencing/EventPattern.hpp"

#include "QuenmoorSynth/platform/MainExecutor.hpp"
#include "QuenmoorSynth/sequencing/MainThreadWait.hpp"

#include <algorithm>

namespace QuenmoorSynth {

EventGated::~EventGated() = default;
EventSustainAware::~EventSustainAware() = default;
EventRetriggerable::~EventRetriggerable() = default;
EventPatternPlayable::~EventPatternPlayable() = default;

EventPatternHandle::EventPatternHandle(std::vector<std::shared_ptr<QuenmoorTask>> tasks)
    : tasks_(std::move(tasks)) {}

bool EventPatternHandle::isPlaying() const {
    // A paused task still counts as playing; a handle without tasks does not.
    return std::any_of(tasks_.begin(), tasks_.end(), [](const auto& task) {
        const auto state = task->state();
        return state == QuenmoorTask::State::running || state == QuenmoorTask::State::paused;
    });
}

void EventPatternHandle::stop() {
    for (const auto& task : tasks_)
        task->stop();
}

void EventPatternHandle::waitUntilComplete(double releasePadding) {
    // Waiting for the tasks in turn takes as long as the slowest one, and the padding is added
    // once after that.
    for (const auto& task : tasks_)
        task->waitUntilComplete();
    pauseServingMainThread(std::max(releasePadding, 0.0));
}

namespace detail {

void runPatternLoop(QuenmoorRoutineContext& ctx, double tempo, double startAfterBeats,
                    const std::function<void()>& loop) {
    // The tempo comes first because the wait below is given in beats.
    ctx.setTempo(tempo);
    try {
        if (startAfterBeats > 0) ctx.waitBeats(startAfterBeats);
        loop();
    } catch (...) {
        // Every open gate is closed now, whether the play was stopped or failed.
        ctx._applyAllScheduledSets();
        // Passed on so that the caller still learns how the play ended.
        throw;
    }
}

void startPlayTask(QuenmoorTask& task, std::shared_ptr<SynthesisEngine> engine,
                   const EventPlayOptions& options) {
    if (options.startSample)
        task._startAt(std::move(engine), *options.startSample);
    else
        task.start(std::move(engine));
}

void waitForNextEvent(QuenmoorRoutineContext& ctx, double deltaBeats) {
    // Counts from the previous wake time rather than from now, so the time spent on an event does
    // not pile up as delay. Half a beat at tempo 120 adds 0.25 s. Storing the time actually
    // reached carries any shift over to the next event.
    ctx._setNextWakeTime(ctx.waitUntilDate(ctx._nextWakeTime() + deltaBeats * 60.0 / ctx.tempo()));
}

} // namespace detail

ParallelEventPattern::ParallelEventPattern(std::vector<std::shared_ptr<EventPatternPlayable>> children) {
    // Goes through add(), so children given here pass the same checks.
    for (auto& child : children)
        add(std::move(child));
}

ParallelEventPattern& ParallelEventPattern::add(std::shared_ptr<EventPatternPlayable> child) {
    return addAfter(0.0, std::move(child));
}

ParallelEventPattern& ParallelEventPattern::addAfter(double beats,
                                                     std::shared_ptr<EventPatternPlayable> child) {
    // NaN fails this check as well.
    QM_PRECONDITION(std::isfinite(beats) && beats >= 0,
                    "a parallel pattern's offset must be finite and 0 or more");
    QM_PRECONDITION(child != nullptr, "a parallel pattern needs a child to play");
    children_.push_back(Child{beats, std::move(child)});
    return *this;
}

std::shared_ptr<EventPatternHandle> ParallelEventPattern::play(std::shared_ptr<SynthesisEngine> engine,
                                                               double startAfterBeats) {
    EventPlayOptions options;
    options.startAfterBeats = startAfterBeats;
    return playWith(std::move(engine), options);
}

std::shared_ptr<EventPatternHandle> ParallelEventPattern::playWith(std::shared_ptr<SynthesisEngine> engine,
                                                                   const EventPlayOptions& options) {
    std::vector<std::shared_ptr<QuenmoorTask>> tasks;
    for (const auto& [offset, child] : children_) {
        QM_PRECONDITION(isOnMainThread(), "a parallel pattern plays its children on the main thread");
        EventPlayOptions childOptions = options;
        // Offsets add up through nesting: a child at 2 in a pattern started after 4 beats starts
        // after 6. The other options, such as the start sample, are passed on unchanged.
        childOptions.startAfterBeats = offset + options.startAfterBeats;
        auto handle = child->playWith(engine, childOptions);
        tasks.insert(tasks.end(), handle->tasks().begin(), handle->tasks().end());
    }
    // Checks the gathered tasks, so children that yield no task at all are refused like an empty
    // list.
    QM_PRECONDITION(!tasks.empty(), "a parallel pattern without children has nothing to play");
    return std::make_shared<EventPatternHandle>(std::move(tasks));
}

} // namespace QuenmoorSynth
