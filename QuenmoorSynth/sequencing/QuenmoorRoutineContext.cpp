#include "QuenmoorSynth/sequencing/QuenmoorRoutineContext.hpp"

#include "QuenmoorSynth/engine/ParameterNode.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/platform/MainThreadDispatch.hpp"
#include "QuenmoorSynth/platform/TextFormatting.hpp"
#include "QuenmoorSynth/sequencing/MainThreadWait.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorRoutine.hpp"
#include "QuenmoorSynth/sequencing/RoutineTimeSource.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace QuenmoorSynth {

namespace {
/// The longest sleep of a wait: how soon a routine notices a stop, a pause or a due parameter set.
constexpr double slice = 0.01;

void requireFinite(double value, const char* what) {
    if (!std::isfinite(value))
        throw EngineTimeError(std::string(what) + " of " + doubleDescription(value) +
                              " is not a finite time");
}

std::shared_ptr<MainExecutor> requireExecutor(const char* what) {
    auto executor = currentMainExecutor();
    if (!executor) throw MainExecutorMissingError(what);
    return executor;
}
} // namespace

QuenmoorRoutineContext::QuenmoorRoutineContext(std::shared_ptr<SynthesisEngine> engine,
                                               std::shared_ptr<detail::RoutineCore> core,
                                               std::shared_ptr<RoutineTimeSource> time,
                                               std::shared_ptr<ScheduleHorizon::Keeper> keeper,
                                               std::optional<int64_t> startSample)
    : engine_(std::move(engine))
    , core_(std::move(core))
    , time_(std::move(time))
    , keeper_(std::move(keeper))
    , engineClock_(keeper_ != nullptr) {
    sampleRate_ = engine_->sampleRate();
    startTime_ = time_->now();
    startSampleTime_ = startSample.value_or(engine_->currentTime());
    nextWakeTime_ = engineClock_ ? static_cast<double>(startSampleTime_) / sampleRate_ : startTime_;
    clockStart_ = nextWakeTime_;
    pausedSecondsTaken_ = core_->control.pausedSeconds.load(std::memory_order_acquire);
    pausedSamplesTaken_ = core_->control.pausedSamples.load(std::memory_order_acquire);
}

RoutineControl& QuenmoorRoutineContext::control() noexcept {
    return core_->control;
}

// Time readings.

double QuenmoorRoutineContext::now() {
    if (engineClock_) return nextWakeTime_ - clockStart_ - pausedOnClock_;
    return time_->now() - startTime_ - pauseAccumulated_;
}

namespace {
thread_local QuenmoorRoutineContext* actingRoutine = nullptr;
} // namespace

QuenmoorRoutineContext* QuenmoorRoutineContext::_acting() noexcept {
    return actingRoutine;
}

QuenmoorRoutineContext* QuenmoorRoutineContext::_actingOnClockOf(const SynthesisEngine& engine) noexcept {
    auto* routine = actingRoutine;
    return routine && routine->engineClock_ && routine->engine_.get() == &engine ? routine : nullptr;
}

QuenmoorRoutineContext::ActingScope::ActingScope(QuenmoorRoutineContext* context) noexcept
    : previous_(actingRoutine) {
    actingRoutine = context;
}

QuenmoorRoutineContext::ActingScope::~ActingScope() {
    actingRoutine = previous_;
}

double QuenmoorRoutineContext::currentBeat() {
    return (now() - tempoChangeTime_) * tempo_ / 60.0 + beatOffset_;
}

int64_t QuenmoorRoutineContext::engineElapsed() const {
    // On the engine's clock the routine reads its logical time: after a wait of 16 beats it is 16 beats on,
    // wherever the counter stands while it runs ahead of it.
    if (engineClock_) {
        const double elapsed = std::round((nextWakeTime_ - clockStart_ - pausedOnClock_) * sampleRate_);
        return elapsed > 0 && elapsed < 9.0e18 ? static_cast<int64_t>(elapsed) : 0;
    }
    return std::max<int64_t>(engine_->currentTime() - startSampleTime_ - pauseAccumulatedSamples_, 0);
}

int64_t QuenmoorRoutineContext::elapsedSamples() const {
    return engineElapsed();
}

double QuenmoorRoutineContext::elapsedSeconds() const {
    return static_cast<double>(engineElapsed()) / sampleRate_;
}

double QuenmoorRoutineContext::elapsedBeats() const {
    return static_cast<double>(engineElapsed() - sampleTempoChangeSamples_) / sampleRate_ * tempo_ / 60.0 +
           sampleBeatOffset_;
}

int64_t QuenmoorRoutineContext::engineSamples() const {
    return engine_->elapsedSamples();
}

double QuenmoorRoutineContext::engineNow() const {
    return engine_->elapsedSeconds();
}

void QuenmoorRoutineContext::setTempo(double bpm) {
    QM_PRECONDITION(bpm > 0, "a routine's tempo must be greater than 0");
    const double previous = tempo_;
    tempo_ = bpm;
    const double t = now();
    beatOffset_ += (t - tempoChangeTime_) * previous / 60.0;
    tempoChangeTime_ = t;
    const int64_t e = engineElapsed();
    sampleBeatOffset_ += previous * (static_cast<double>(e - sampleTempoChangeSamples_) / sampleRate_) / 60.0;
    sampleTempoChangeSamples_ = e;
}

// Waits.

void QuenmoorRoutineContext::throwIfStopped() {
    if (core_->control.shouldStop) throw QuenmoorRoutineError::stopped();
}

void QuenmoorRoutineContext::waitWhilePaused() {
    auto& control = core_->control;
    // A paused routine holds no offline render; the wait it returns to publishes again.
    if (keeper_) keeper_->publish(ScheduleHorizon::never);
    std::unique_lock guard(control.pauseMutex);
    while (control.isPaused) {
        time_->waitOn(control.pauseCondition, guard, slice);
        if (control.shouldStop) throw QuenmoorRoutineError::stopped();
    }
}

void QuenmoorRoutineContext::takePausedTime(double* deadline) {
    auto& control = core_->control;
    if (control.isPaused) waitWhilePaused();
    // Every pause that has ended, counted by the task from its pause() to its resume(): also one this wait
    // noticed late, or not at all.
    const double seconds = control.pausedSeconds.load(std::memory_order_acquire);
    const int64_t samples = control.pausedSamples.load(std::memory_order_acquire);
    const double paused = seconds - pausedSecondsTaken_;
    // On the engine's clock the deadlines and the pending sets move by the samples the pause took.
    const double moved =
        engineClock_ ? static_cast<double>(samples - pausedSamplesTaken_) / sampleRate_ : paused;
    if (deadline) *deadline += moved;
    if (engineClock_ && moved != 0) {
        pausedOnClock_ += moved;
        for (auto& set : scheduledSets_)
            set.fireAtNow += moved;
    }
    pauseAccumulated_ += paused;
    pausedSecondsTaken_ = seconds;
    pauseAccumulatedSamples_ += samples - pausedSamplesTaken_;
    pausedSamplesTaken_ = samples;
}

void QuenmoorRoutineContext::applyDueSets() {
    // Due on the engine's counter, or at the context time on another time source.
    const int64_t counter = engine_->currentTime();
    const double t = engineClock_ ? 0.0 : now();
    const auto isDue = [&](const ScheduledSet& set) {
        return engineClock_ ? reached(counter, set.fireAtNow, 0) : set.fireAtNow <= t;
    };
    // Stable: due entries are written in request order, the rest keep theirs.
    auto firstKept = std::stable_partition(scheduledSets_.begin(), scheduledSets_.end(), isDue);
    std::vector<ScheduledSet> due(std::make_move_iterator(scheduledSets_.begin()),
                                  std::make_move_iterator(firstKept));
    scheduledSets_.erase(scheduledSets_.begin(), firstKept);
    for (auto& set : due)
        set.param->setValue(set.value);
}

double QuenmoorRoutineContext::waitUntilDate(double deadline) {
    requireFinite(deadline, "a wait's deadline");
    throwIfStopped();
    if (engineClock_)
        return waitOnEngine(deadline, runsAhead_ ? LookAhead::full : LookAhead::offlineOnly, true);
    for (;;) {
        takePausedTime(&deadline);
        if (!scheduledSets_.empty()) applyDueSets();
        const double remaining = deadline - time_->now();
        if (remaining <= 0) {
            throwIfStopped();
            return deadline;
        }
        time_->sleep(std::min(remaining, slice));
        throwIfStopped();
    }
}

void QuenmoorRoutineContext::waitBeats(double beats) {
    const double deadline = nextWakeTime_ + secondsForBeats(beats, "a wait");
    nextWakeTime_ = waitUntilDate(deadline);
}

void QuenmoorRoutineContext::waitSeconds(double seconds) {
    requireFinite(seconds, "a wait");
    nextWakeTime_ = waitUntilDate(nextWakeTime_ + seconds);
}

void QuenmoorRoutineContext::waitUntilSampleTime(int64_t sampleTime) {
    throwIfStopped();
    if (engineClock_) {
        // The target becomes the logical time, or the present when the target had passed already (later waits
        // count from there rather than catching up).
        // Ahead of the counter as the other waits: what the body does next acts at the target.
        const double target = waitOnEngine(static_cast<double>(sampleTime) / sampleRate_,
                                           runsAhead_ ? LookAhead::full : LookAhead::offlineOnly, false);
        nextWakeTime_ = std::max(target, static_cast<double>(engine_->currentTime()) / sampleRate_);
        return;
    }
    for (;;) {
        const int64_t current = engine_->currentTime();
        if (current >= sampleTime) break;
        throwIfStopped();
        // A pause is waited out before the counter is read again; pauses that ended unseen are taken too.
        const bool paused = core_->control.isPaused;
        takePausedTime(nullptr);
        if (paused) continue;
        // Up to one slice, less when the target is nearer (but at least 1 ms, since the counter moves a
        // block at a time).
        const double remaining = static_cast<double>(sampleTime - current) / sampleRate_;
        time_->sleep(std::clamp(remaining, 0.001, slice));
    }
    nextWakeTime_ = time_->now();
}

void QuenmoorRoutineContext::waitForScheduledSets() {
    while (!scheduledSets_.empty()) {
        throwIfStopped();
        double earliest = scheduledSets_.front().fireAtNow;
        for (const auto& set : scheduledSets_)
            earliest = std::min(earliest, set.fireAtNow);
        if (engineClock_) {
            // No look-ahead: the wait ends when the engine reaches the set, which it applies on the way.
            nextWakeTime_ = waitOnEngine(earliest, LookAhead::none, true);
            continue;
        }
        const double deadline = time_->now() + std::max(earliest - now(), 0.0);
        nextWakeTime_ = waitUntilDate(deadline);
        applyDueSets();
    }
}

int64_t QuenmoorRoutineContext::lookAheadSamples(LookAhead kind) const {
    if (kind == LookAhead::none) return 0;
    const int64_t block = engine_->blockSize();
    // An offline render waits for the routine before each block, so a block ahead is enough (and needed:
    // what falls inside a block must be issued before it is rendered).
    if (keeper_ && keeper_->horizon()->isRenderedOffline()) return block;
    if (kind == LookAhead::offlineOnly) return 0;
    return block + static_cast<int64_t>(std::llround(liveLookAheadSeconds * sampleRate_));
}

bool QuenmoorRoutineContext::reached(int64_t counter, double time, int64_t lead) const {
    // The one comparison both the wait and what it publishes to an offline render use, so the two agree on
    // every counter value.
    return static_cast<double>(counter + lead) / sampleRate_ >= time;
}

int64_t QuenmoorRoutineContext::firstCounterReaching(double time, int64_t lead) const {
    constexpr double bound = 4.0e18;
    const double guess = std::ceil(time * sampleRate_) - static_cast<double>(lead);
    if (!(guess < bound)) return ScheduleHorizon::never;
    int64_t counter = guess > -bound ? static_cast<int64_t>(guess) : static_cast<int64_t>(-bound);
    while (reached(counter - 1, time, lead))
        --counter;
    while (!reached(counter, time, lead))
        ++counter;
    return counter;
}

double QuenmoorRoutineContext::waitOnEngine(double deadline, LookAhead ahead, bool movesWithPause) {
    for (;;) {
        takePausedTime(movesWithPause ? &deadline : nullptr);
        const int64_t counter = engine_->currentTime();
        if (!scheduledSets_.empty()) applyDueSets();
        const int64_t lead = lookAheadSamples(ahead);
        if (reached(counter, deadline, lead)) {
            throwIfStopped();
            // The body runs from here to its next wait: an offline render stays at this counter meanwhile,
            // and routines that woke for the same block run one after another, in the order they started.
            if (keeper_) keeper_->takeTurn(counter);
            return deadline;
        }
        int64_t actsAt = firstCounterReaching(deadline, lead);
        for (const auto& set : scheduledSets_)
            actsAt = std::min(actsAt, firstCounterReaching(set.fireAtNow, 0));
        // A live engine's counter moves with the wall clock: sleep about until it gets there, a slice at
        // most.
        const double remaining = static_cast<double>(actsAt - counter) / sampleRate_;
        const double look = std::clamp(remaining, 0.001, slice);
        if (keeper_)
            keeper_->sleep(actsAt, look);
        else
            time_->sleep(look);
        throwIfStopped();
    }
}

int64_t QuenmoorRoutineContext::sampleOf(double clockSeconds, const char* what) const {
    const double sample = std::round(clockSeconds * sampleRate_);
    if (!(sample >= -9223372036854775808.0 && sample < 9223372036854775808.0))
        throw EngineTimeError(std::string(what) + " at " + doubleDescription(clockSeconds) +
                              " seconds is not a representable sample time");
    return static_cast<int64_t>(sample);
}

int64_t QuenmoorRoutineContext::_logicalSample() const {
    return sampleOf(nextWakeTime_, "an event");
}

double QuenmoorRoutineContext::_logicalElapsed() {
    return engineClock_ ? nextWakeTime_ - clockStart_ - pausedOnClock_ : now();
}

int64_t QuenmoorRoutineContext::_sampleAtLogical(double seconds) const {
    return sampleOf(clockStart_ + pausedOnClock_ + seconds, "a start");
}

std::optional<int64_t> QuenmoorRoutineContext::_leaveHorizon() noexcept {
    std::optional<int64_t> end;
    if (engineClock_) {
        try {
            end = _logicalSample();
        } catch (...) {
        }
    }
    if (keeper_ && end) keeper_->setEndSample(*end);
    keeper_.reset();
    return end;
}

void QuenmoorRoutineContext::_catchUpTo(int64_t sample) {
    if (!engineClock_) return;
    nextWakeTime_ = std::max(nextWakeTime_, static_cast<double>(sample) / sampleRate_);
}

void QuenmoorRoutineContext::_waitReleasingRender(FunctionRef<bool()> done) {
    if (done()) return;
    if (!keeper_) {
        while (!done()) {
            throwIfStopped();
            waitStepServingMainThread(done);
        }
        return;
    }
    keeper_->beginWait();
    // Every way out ends the wait: the routine holds from where it goes on.
    struct EndWait {
        ScheduleHorizon::Keeper& keeper;
        std::optional<int64_t> end;
        bool ended = false;
        void finish() {
            end = keeper.endWait();
            ended = true;
        }
        ~EndWait() {
            if (!ended) keeper.endWait();
        }
    } ending{*keeper_};
    for (;;) {
        // A keeper that leaves between this look and the release keeps its hand-over: the render stays
        // where the routine will go on.
        const uint64_t seen = keeper_->handovers();
        if (done()) break;
        keeper_->releaseUnlessHandedSince(seen);
        throwIfStopped();
        waitStepServingMainThread(done);
    }
    ending.finish();
    if (ending.end) _catchUpTo(*ending.end);
}

void QuenmoorRoutineContext::_applyAllScheduledSets() {
    auto sets = std::move(scheduledSets_);
    scheduledSets_.clear();
    for (auto& set : sets)
        set.param->setValue(set.value);
}

double QuenmoorRoutineContext::secondsForBeats(double beats, const char* operation) const {
    const double seconds = beats * 60.0 / tempo_;
    if (!std::isfinite(seconds))
        throw EngineTimeError(std::string(operation) + " of " + doubleDescription(beats) + " beats at " +
                              doubleDescription(tempo_) + " bpm is not a finite time");
    return seconds;
}

// Engine operations.

namespace {
/// Counts one posted hop as outstanding for an offline render until the work has run or was dropped.
struct OutstandingHop {
    explicit OutstandingHop(std::shared_ptr<ScheduleHorizon::Keeper> keeper)
        : keeper(std::move(keeper)) {
        this->keeper->hopPosted();
    }
    ~OutstandingHop() { keeper->hopDone(); }
    OutstandingHop(const OutstandingHop&) = delete;
    OutstandingHop& operator=(const OutstandingHop&) = delete;
    std::shared_ptr<ScheduleHorizon::Keeper> keeper;
};

/// Schedules `synth` at `at`; one that reaches the engine after its sample has passed is counted late.
void scheduleNotingLateness(SynthesisEngine& engine, const std::shared_ptr<Synthesizer>& synth, int64_t at) {
    const int64_t now = engine.currentTime();
    engine.schedule(synth, at);
    if (at < now) ScheduleHorizon::of(engine)->noteLateVoice(now - at);
}

int64_t offsetSample(int64_t from, int64_t delta, double seconds) {
    int64_t at = 0;
    if (__builtin_add_overflow(from, delta, &at))
        throw EngineTimeError(doubleDescription(seconds) + " seconds from sample time " +
                              std::to_string(from) + " is not a representable sample time");
    return at;
}
} // namespace

void QuenmoorRoutineContext::post(const char* label, bool labelled, std::function<void()> work) {
    if (keeper_) {
        auto hop = std::make_shared<OutstandingHop>(keeper_);
        work = [hop, work = std::move(work)] { work(); };
    }
    if (labelled)
        dispatchToMainActor(label, std::move(work));
    else
        requireExecutor(label)->post(std::move(work));
}

void QuenmoorRoutineContext::add(std::shared_ptr<Synthesizer> synth) {
    // A routine asked to stop starts nothing more, also one that never waits.
    throwIfStopped();
    if (engineClock_) {
        post("RoutineContext.add", true, [engine = engine_, synth = std::move(synth), at = _logicalSample()] {
            scheduleNotingLateness(*engine, synth, at);
        });
        return;
    }
    post("RoutineContext.add", true, [engine = engine_, synth = std::move(synth)] { engine->add(synth); });
}

void QuenmoorRoutineContext::schedule(std::shared_ptr<Synthesizer> synth, int64_t sampleTime) {
    throwIfStopped();
    if (engineClock_) {
        post("RoutineContext.schedule(at:)", true, [engine = engine_, synth = std::move(synth), sampleTime] {
            scheduleNotingLateness(*engine, synth, sampleTime);
        });
        return;
    }
    post("RoutineContext.schedule(at:)", true,
         [engine = engine_, synth = std::move(synth), sampleTime] { engine->schedule(synth, sampleTime); });
}

void QuenmoorRoutineContext::scheduleAfter(std::shared_ptr<Synthesizer> synth, double seconds) {
    throwIfStopped();
    requireFinite(seconds, "a schedule");
    if (engineClock_) {
        // A time that does not fit the counter is reported on the main thread, as the engine reports it.
        post("RoutineContext.schedule(after:)", true,
             [engine = engine_, synth = std::move(synth), from = _logicalSample(), seconds] {
                 scheduleNotingLateness(*engine, synth,
                                        offsetSample(from, engine->seconds(seconds), seconds));
             });
        return;
    }
    post("RoutineContext.schedule(after:)", true,
         [engine = engine_, synth = std::move(synth), seconds] { engine->scheduleAfter(synth, seconds); });
}

void QuenmoorRoutineContext::scheduleAfterBeats(std::shared_ptr<Synthesizer> synth, double beats) {
    scheduleAfter(std::move(synth), secondsForBeats(beats, "a schedule"));
}

void QuenmoorRoutineContext::remove(std::shared_ptr<Synthesizer> synth) {
    if (engineClock_) {
        post("RoutineContext.remove", false,
             [engine = engine_, synth = std::move(synth), at = _logicalSample()] {
                 engine->remove(synth, at);
             });
        return;
    }
    post("RoutineContext.remove", false,
         [engine = engine_, synth = std::move(synth)] { engine->remove(synth); });
}

void QuenmoorRoutineContext::remove(std::shared_ptr<Synthesizer> synth, int64_t sampleTime) {
    post("RoutineContext.remove(at:)", false,
         [engine = engine_, synth = std::move(synth), sampleTime] { engine->remove(synth, sampleTime); });
}

void QuenmoorRoutineContext::removeAfterBeats(std::shared_ptr<Synthesizer> synth, double beats) {
    const double seconds = secondsForBeats(beats, "a removal");
    // From the logical time on the engine's clock, else from the engine's time when the hop runs; a sample
    // time that does not fit the counter is reported on the main thread.
    const std::optional<int64_t> from =
        engineClock_ ? std::optional<int64_t>(_logicalSample()) : std::nullopt;
    post("RoutineContext.remove(afterBeats:)", true,
         [engine = engine_, synth = std::move(synth), seconds, from] {
             engine->remove(synth, offsetSample(from.value_or(engine->currentTime()),
                                                engine->seconds(seconds), seconds));
         });
}

void QuenmoorRoutineContext::set(const std::shared_ptr<ParameterNode>& param, double value) {
    // Ahead of the counter the value waits for the logical time, as every other act of the body.
    if (engineClock_ && !reached(engine_->currentTime(), nextWakeTime_, 0)) {
        scheduledSets_.push_back(ScheduledSet{nextWakeTime_, param, value, true});
        return;
    }
    param->setValue(value);
}

double QuenmoorRoutineContext::_waitUntilOnCounter(double deadline) {
    requireFinite(deadline, "a wait's deadline");
    throwIfStopped();
    if (!engineClock_) return waitUntilDate(deadline);
    return waitOnEngine(deadline, LookAhead::none, true);
}

void QuenmoorRoutineContext::_settleSets() noexcept {
    const auto fromSet = [](const ScheduledSet& set) { return set.fromSet; };
    try {
        // A stopped engine's counter stands still: nothing would ever fall due.
        if (!engine_->isRunning() && !(keeper_ && keeper_->horizon()->isRenderedOffline()))
            throw QuenmoorRoutineError::stopped();
        while (std::any_of(scheduledSets_.begin(), scheduledSets_.end(), fromSet)) {
            double latest = -std::numeric_limits<double>::infinity();
            for (const auto& set : scheduledSets_)
                if (set.fromSet) latest = std::max(latest, set.fireAtNow);
            waitOnEngine(latest, LookAhead::none, true);
        }
    } catch (...) {
        // Stopped (or the engine's time out of reach): what set() left is written now.
        for (auto& set : scheduledSets_)
            if (set.fromSet) set.param->setValue(set.value);
    }
    scheduledSets_.clear();
}

void QuenmoorRoutineContext::setAfter(std::shared_ptr<ParameterNode> param, double value, double seconds) {
    requireFinite(seconds, "a scheduled set");
    const double from = engineClock_ ? nextWakeTime_ : now();
    scheduledSets_.push_back(ScheduledSet{from + std::max(seconds, 0.0), std::move(param), value});
}

void QuenmoorRoutineContext::setAfterBeats(std::shared_ptr<ParameterNode> param, double value, double beats) {
    setAfter(std::move(param), value, secondsForBeats(beats, "a scheduled set"));
}

void QuenmoorRoutineContext::ramp(const std::shared_ptr<ParameterNode>& param, double target,
                                  double seconds) {
    if (!(seconds > 0)) {
        param->setValue(target);
        return;
    }
    requireFinite(seconds, "a ramp");
    const double rounded = std::round(seconds / slice);
    if (!(rounded < 9223372036854775808.0))
        throw EngineTimeError("a ramp of " + doubleDescription(seconds) + " seconds has too many steps");
    const int64_t steps = rounded < 2 ? 1 : static_cast<int64_t>(rounded);
    const double step = seconds / static_cast<double>(steps);
    const double start = param->value();
    const double delta = target - start;
    for (int64_t k = 1; k <= steps; ++k) {
        param->setValue(start + (static_cast<double>(k) / static_cast<double>(steps)) * delta);
        nextWakeTime_ = waitUntilDate(nextWakeTime_ + step);
    }
    param->setValue(target);
}

void QuenmoorRoutineContext::rampBeats(const std::shared_ptr<ParameterNode>& param, double target,
                                       double beats) {
    ramp(param, target, secondsForBeats(beats, "a ramp"));
}

} // namespace QuenmoorSynth
