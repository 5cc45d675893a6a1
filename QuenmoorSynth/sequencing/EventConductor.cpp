/*
 * Runs a ticking task that turns queued pattern requests into starts on a beat grid. add() puts a
 * request in the inbox; the next tick gives it a fixed target beat and moves it to the pending
 * list; the tick that reaches the target moves its handle to the active list and starts the
 * pattern on the main thread. The lists and the phase are shared between callers and the task
 * under one lock. Each handle has its own lock, so a caller can cancel at any point, even while
 * the start is under way.
 */
#include "QuenmoorSynth/sequencing/EventConductor.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"
#include "QuenmoorSynth/sequencing/MainThreadWait.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorRoutine.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorRoutineContext.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <string>

namespace QuenmoorSynth {

double EventQuantum::targetBeat(double beat) const {
    switch (kind_) {
    case Kind::nextMultipleOfBeats:
        // The result lies strictly after the current beat: with a multiple of 4, beat 7.5 gives 8,
        // but beat 8 gives 12.
        return (std::floor(beat / value_) + 1.0) * value_;
    case Kind::atBeat:
        return value_;
    case Kind::afterBeats:
        // A negative offset counts as 0, so the target is never before the current beat.
        return beat + std::max(value_, 0.0);
    case Kind::now:
        return beat;
    case Kind::nextBeat:
        return std::floor(beat) + 1.0;
    }
    return beat;
}

// Handles.

void EventConductorHandle::stop() {
    // Pairs with _attach(): each writes its own mark and reads the other's under the lock.
    // Whichever comes second sees the first, so a pattern that starts during a stop is still
    // stopped.
    std::shared_ptr<EventPatternHandle> started;
    {
        std::lock_guard guard(lock_);
        cancelled_ = true;
        started = real_;
    }
    if (started) started->stop();
}

bool EventConductorHandle::isPlaying() const {
    std::lock_guard guard(lock_);
    // Once a pattern is attached its own state decides, and the cancelled flag no longer counts.
    return real_ ? real_->isPlaying() : !cancelled_;
}

// Only sets the flag and stops no task, so the conductor may call it while holding its own lock.
void EventConductorHandle::_cancel() {
    std::lock_guard guard(lock_);
    cancelled_ = true;
}

bool EventConductorHandle::_isCancelled() const {
    std::lock_guard guard(lock_);
    return cancelled_;
}

void EventConductorHandle::_attach(std::shared_ptr<EventPatternHandle> started) {
    bool cancelled = false;
    {
        std::lock_guard guard(lock_);
        real_ = started;
        cancelled = cancelled_;
    }
    if (cancelled && started) started->stop();
}

// The conductor.

std::shared_ptr<EventConductor> EventConductor::make(double tempo, std::shared_ptr<RoutineTimeSource> time) {
    auto conductor = std::make_shared<EventConductor>(ConstructionKey(), tempo, std::move(time));
    // The loop receives this weak pointer, so it must be set before start() can be called.
    conductor->weakSelf_ = conductor;
    return conductor;
}

EventConductor::EventConductor(ConstructionKey, double tempo, std::shared_ptr<RoutineTimeSource> time)
    : tempo_(tempo)
    , time_(std::move(time)) {
    QM_PRECONDITION(std::isfinite(tempo) && tempo > 0,
                    "a conductor's tempo must be finite and greater than 0");
}

EventConductor::~EventConductor() {
    // The task holds the conductor only weakly, so this can run while the loop is still waiting.
    if (task_) task_->stop();
}

void EventConductor::start(std::shared_ptr<SynthesisEngine> engine) {
    QM_PRECONDITION(engine != nullptr, "a conductor needs an engine to run on");
    std::shared_ptr<QuenmoorTask> task;
    {
        std::lock_guard guard(lock_);
        // Check and change happen under one lock, so two simultaneous calls create a single task.
        if (phase_ != Phase::idle) return;
        phase_ = Phase::running;
        engine_ = engine;
        task = std::make_shared<QuenmoorTask>(
            [weakSelf = weakSelf_](QuenmoorRoutineContext& ctx) { loop(weakSelf, ctx); }, time_);
        // Stored before the lock is released, so that a stop() from then on finds the task.
        task_ = task;
    }
    task->start(std::move(engine));
}

std::shared_ptr<EventConductorHandle> EventConductor::add(std::shared_ptr<EventPatternPlayable> pattern,
                                                          EventQuantum quantize) {
    QM_PRECONDITION(pattern != nullptr, "a conductor needs a pattern to start");
    switch (quantize.kind()) {
    case EventQuantum::Kind::nextMultipleOfBeats:
        QM_PRECONDITION(std::isfinite(quantize.value()) && quantize.value() > 0,
                        "a quantum's multiple of beats must be finite and greater than 0");
        break;
    case EventQuantum::Kind::atBeat:
    case EventQuantum::Kind::afterBeats:
        QM_PRECONDITION(std::isfinite(quantize.value()), "a quantum's beat must be finite");
        break;
    case EventQuantum::Kind::now:
    case EventQuantum::Kind::nextBeat:
        break;
    }
    auto handle = std::make_shared<EventConductorHandle>();
    std::lock_guard guard(lock_);
    // Tested under the lock stop() uses: a request is either queued in time for stop() to cancel
    // it, or comes back cancelled. In the idle phase requests simply wait in the inbox for the
    // first tick.
    if (phase_ == Phase::stopped)
        handle->_cancel();
    else
        inbox_.push_back(Request{handle, std::move(pattern), quantize});
    return handle;
}

void EventConductor::stop() {
    std::vector<std::shared_ptr<EventConductorHandle>> aside;
    std::shared_ptr<QuenmoorTask> task;
    {
        std::lock_guard guard(lock_);
        phase_ = Phase::stopped;
        for (auto& request : inbox_)
            request.handle->_cancel();
        for (auto& request : pending_)
            request.handle->_cancel();
        // Taken out under the lock and stopped after it is released, since stopping a handle stops
        // tasks. This list includes handles whose patterns are just being started; their stop()
        // leaves the mark that _attach() acts on.
        aside = std::move(active_);
        inbox_.clear();
        pending_.clear();
        active_.clear();
        task = task_;
    }
    if (task) task->stop();
    for (auto& handle : aside)
        handle->stop();
}

bool EventConductor::isRunning() const {
    std::lock_guard guard(lock_);
    return phase_ == Phase::running;
}

void EventConductor::pruneActiveLocked() {
    // The caller holds the conductor's lock. A handle whose pattern has not started yet reports
    // playing unless cancelled, so pruning keeps it.
    std::erase_if(active_, [](const auto& handle) { return !handle->isPlaying(); });
}

bool EventConductor::anyActiveLocked() const {
    return std::any_of(active_.begin(), active_.end(),
                       [](const auto& handle) { return handle->isPlaying(); });
}

bool EventConductor::hasActiveChildren() {
    std::lock_guard guard(lock_);
    pruneActiveLocked();
    return !active_.empty();
}

double EventConductor::currentBeat() const noexcept {
    // The beat is kept as the bits of a double in an atomic integer, so reading it takes no lock;
    // before the first tick it is 0.
    return std::bit_cast<double>(currentBeatBits_.load());
}

void EventConductor::waitUntilIdle(double releasePadding) {
    // The condition takes the lock anew at each check. A conductor that is idle or stopped ends
    // the wait at once, even with requests queued.
    waitServingMainThread([this] {
        std::lock_guard guard(lock_);
        return phase_ != Phase::running ||
               (inbox_.empty() && pending_.empty() && starting_ == 0 && !anyActiveLocked());
    });
    pauseServingMainThread(std::max(releasePadding, 0.0));
}

bool EventConductor::isDue(QuenmoorRoutineContext& ctx, double target, double beat) const {
    // Written as a negation so that NaN, which fails every comparison, returns false. Targets more
    // than a beat away on either side are settled without converting to samples: at beat 8, target
    // 9.5 is not due and target 4 is.
    if (!(target <= beat + 1.0)) return false;
    if (target <= beat - 1.0) return true;
    // On the engine's clock by sample, so that a target and the tick placed on it agree whatever the rounding
    // of their beats.
    if (ctx._onEngineClock()) return ctx._sampleAtLogical(target * 60.0 / tempo_) <= ctx._logicalSample();
    return target <= beat;
}

double EventConductor::beatAt(QuenmoorRoutineContext& ctx) const {
    // At tempo 120, 3 seconds of logical time make beat 6.
    return ctx._onEngineClock() ? ctx._logicalElapsed() * tempo_ / 60.0 : ctx.currentBeat();
}

void EventConductor::loop(const std::weak_ptr<EventConductor>& weakSelf, QuenmoorRoutineContext& ctx) {
    double tempo = 0;
    {
        // The strong reference lasts only for this block and the one in each round, never across
        // the wait, so the loop does not keep the conductor alive. When the lock fails, the
        // conductor is gone and the task ends.
        auto self = weakSelf.lock();
        if (!self) return;
        tempo = self->tempo_;
        ctx.setTempo(tempo);
    }
    // The 10 ms grid of ticks; on the engine's clock a pending target adds a tick of its own.
    double grid = ctx._nextWakeTime();
    for (;;) {
        double nextTarget = std::numeric_limits<double>::infinity();
        {
            auto self = weakSelf.lock();
            if (!self) return;
            nextTarget = self->handOver(ctx);
            self->currentBeatBits_ = std::bit_cast<uint64_t>(self->beatAt(ctx));
        }
        grid += 0.01;
        // At tempo 120 a target at beat 4 lies at 2 s; with 1.996 s elapsed the deadline comes 4
        // ms after the current wake time instead of on the grid.
        double deadline = grid;
        if (ctx._onEngineClock() && nextTarget < std::numeric_limits<double>::infinity())
            // At least half a sample on, so that a target rounding onto the tick's own sample cannot hold the
            // loop in place.
            deadline = std::min(
                grid, std::max(ctx._nextWakeTime() + nextTarget * 60.0 / tempo - ctx._logicalElapsed(),
                               ctx._nextWakeTime() + 0.5 / ctx.engine()->sampleRate()));
        const double reached = ctx.waitUntilDate(deadline);
        // A pause moved the deadline, and the grid with it.
        grid += reached - deadline;
        // The next deadline for a target is counted from this time.
        ctx._setNextWakeTime(reached);
    }
}

double EventConductor::handOver(QuenmoorRoutineContext& ctx) {
    // Read once, so every request handled in this tick is measured against the same beat.
    const double beat = beatAt(ctx);
    double nextTarget = std::numeric_limits<double>::infinity();
    std::vector<Pending> due;
    std::shared_ptr<SynthesisEngine> engine;
    {
        std::lock_guard guard(lock_);
        if (phase_ != Phase::running || !engine_) return nextTarget;
        engine = engine_;
        // The target is computed once and then kept: a nextBeat request taken at beat 3.1 waits
        // for 4, however late it is served.
        for (auto& request : inbox_)
            pending_.push_back(Pending{std::move(request.handle), std::move(request.pattern),
                                       request.quantize.targetBeat(beat)});
        inbox_.clear();
        // A NaN target never falls due.
        auto firstWaiting =
            std::stable_partition(pending_.begin(), pending_.end(), [&](const Pending& request) {
                return isDue(ctx, request.targetBeat, beat);
            });
        // The partition is stable, so patterns due at the same tick start in the order they were
        // queued.
        due.assign(std::make_move_iterator(pending_.begin()), std::make_move_iterator(firstWaiting));
        pending_.erase(pending_.begin(), firstWaiting);
        // A NaN target fails this comparison too, so it cannot become the loop's next deadline.
        for (const auto& request : pending_)
            if (request.targetBeat < nextTarget) nextTarget = request.targetBeat;
        if (!due.empty()) {
            // Handles join the active list before their patterns start, so that stop() reaches
            // them in between.
            pruneActiveLocked();
            for (const auto& request : due)
                active_.push_back(request.handle);
        }
        // Raised under the same lock that empties the pending list, so waitUntilIdle() sees no gap
        // between pending and started.
        starting_ += static_cast<int64_t>(due.size());
    }
    for (auto& request : due) {
        bool running = false;
        {
            // Looked up again for each request, because stop() may arrive while an earlier pattern
            // is starting.
            std::lock_guard guard(lock_);
            running = phase_ == Phase::running;
        }
        if (running && !request.handle->_isCancelled()) {
            try {
                EventPlayOptions options;
                options.tempo = tempo_;
                // On the target's own sample, or the tick's when the target lies before it (a beat already
                // passed).
                if (ctx._onEngineClock()) {
                    options.startSample = ctx._logicalSample();
                    if (request.targetBeat > beat - 1.0)
                        options.startSample = std::max(
                            *options.startSample, ctx._sampleAtLogical(request.targetBeat * 60.0 / tempo_));
                }
                auto started = ctx.onMain([&] { return request.pattern->playWith(engine, options); });
                request.handle->_attach(std::move(started));
            } catch (const std::exception& error) {
                // The request is dropped; the conductor and the other requests go on.
                request.handle->_cancel();
                // The cancelled handle now reports not playing, so a later prune drops it from the
                // active list.
                const std::string line =
                    std::string("[Quenmoor] EventConductor.start failed: ") + error.what() + "\n";
                std::fwrite(line.data(), 1, line.size(), stdout);
                std::fflush(stdout);
            }
        } else {
            request.handle->_cancel();
        }
        // Reached after a start, a caught failure and a cancelled request alike, which keeps the
        // count balanced.
        std::lock_guard guard(lock_);
        --starting_;
    }
    return nextTarget;
}

} // namespace QuenmoorSynth
