#include "QuenmoorSynth/sequencing/QuenmoorRoutineContext.hpp"

#include "QuenmoorSynth/engine/ParameterNode.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/platform/MainThreadDispatch.hpp"
#include "QuenmoorSynth/platform/TextFormatting.hpp"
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
                                               std::shared_ptr<RoutineTimeSource> time)
    : engine_(std::move(engine))
    , core_(std::move(core))
    , time_(std::move(time)) {
    sampleRate_ = engine_->sampleRate();
    startTime_ = time_->now();
    nextWakeTime_ = startTime_;
    startSampleTime_ = engine_->currentTime();
    pausedSecondsTaken_ = core_->control.pausedSeconds.load(std::memory_order_acquire);
    pausedSamplesTaken_ = core_->control.pausedSamples.load(std::memory_order_acquire);
}

RoutineControl& QuenmoorRoutineContext::control() noexcept {
    return core_->control;
}

// Time readings.

double QuenmoorRoutineContext::now() {
    return time_->now() - startTime_ - pauseAccumulated_;
}

double QuenmoorRoutineContext::currentBeat() {
    return (now() - tempoChangeTime_) * tempo_ / 60.0 + beatOffset_;
}

int64_t QuenmoorRoutineContext::engineElapsed() const {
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
    if (deadline) *deadline += paused;
    pauseAccumulated_ += paused;
    pausedSecondsTaken_ = seconds;
    pauseAccumulatedSamples_ += samples - pausedSamplesTaken_;
    pausedSamplesTaken_ = samples;
}

void QuenmoorRoutineContext::applyDueSets() {
    const double t = now();
    // Stable: due entries are written in request order, the rest keep theirs.
    auto firstKept = std::stable_partition(scheduledSets_.begin(), scheduledSets_.end(),
                                           [t](const ScheduledSet& set) { return set.fireAtNow <= t; });
    std::vector<ScheduledSet> due(std::make_move_iterator(scheduledSets_.begin()),
                                  std::make_move_iterator(firstKept));
    scheduledSets_.erase(scheduledSets_.begin(), firstKept);
    for (auto& set : due)
        set.param->setValue(set.value);
}

double QuenmoorRoutineContext::waitUntilDate(double deadline) {
    requireFinite(deadline, "a wait's deadline");
    throwIfStopped();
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
        const double deadline = time_->now() + std::max(earliest - now(), 0.0);
        nextWakeTime_ = waitUntilDate(deadline);
        applyDueSets();
    }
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

void QuenmoorRoutineContext::add(std::shared_ptr<Synthesizer> synth) {
    dispatchToMainActor("RoutineContext.add",
                        [engine = engine_, synth = std::move(synth)] { engine->add(synth); });
}

void QuenmoorRoutineContext::schedule(std::shared_ptr<Synthesizer> synth, int64_t sampleTime) {
    dispatchToMainActor(
        "RoutineContext.schedule(at:)",
        [engine = engine_, synth = std::move(synth), sampleTime] { engine->schedule(synth, sampleTime); });
}

void QuenmoorRoutineContext::scheduleAfter(std::shared_ptr<Synthesizer> synth, double seconds) {
    requireFinite(seconds, "a schedule");
    dispatchToMainActor(
        "RoutineContext.schedule(after:)",
        [engine = engine_, synth = std::move(synth), seconds] { engine->scheduleAfter(synth, seconds); });
}

void QuenmoorRoutineContext::scheduleAfterBeats(std::shared_ptr<Synthesizer> synth, double beats) {
    scheduleAfter(std::move(synth), secondsForBeats(beats, "a schedule"));
}

void QuenmoorRoutineContext::remove(std::shared_ptr<Synthesizer> synth) {
    requireExecutor("RoutineContext.remove")->post([engine = engine_, synth = std::move(synth)] {
        engine->remove(synth);
    });
}

void QuenmoorRoutineContext::remove(std::shared_ptr<Synthesizer> synth, int64_t sampleTime) {
    requireExecutor("RoutineContext.remove(at:)")
        ->post(
            [engine = engine_, synth = std::move(synth), sampleTime] { engine->remove(synth, sampleTime); });
}

void QuenmoorRoutineContext::removeAfterBeats(std::shared_ptr<Synthesizer> synth, double beats) {
    const double seconds = secondsForBeats(beats, "a removal");
    // The sample time is known only on the main thread; one that does not fit the counter is reported there.
    dispatchToMainActor(
        "RoutineContext.remove(afterBeats:)", [engine = engine_, synth = std::move(synth), seconds] {
            const int64_t delta = engine->seconds(seconds);
            const int64_t now = engine->currentTime();
            int64_t at = 0;
            if (__builtin_add_overflow(now, delta, &at))
                throw EngineTimeError(doubleDescription(seconds) + " seconds from sample time " +
                                      std::to_string(now) + " is not a representable sample time");
            engine->remove(synth, at);
        });
}

void QuenmoorRoutineContext::set(const std::shared_ptr<ParameterNode>& param, double value) {
    param->setValue(value);
}

void QuenmoorRoutineContext::setAfter(std::shared_ptr<ParameterNode> param, double value, double seconds) {
    requireFinite(seconds, "a scheduled set");
    scheduledSets_.push_back(ScheduledSet{now() + std::max(seconds, 0.0), std::move(param), value});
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
