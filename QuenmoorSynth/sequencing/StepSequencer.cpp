/*
 * Plays a list of steps in a loop against a clock, calling a note-on and a note-off callback for
 * each step that sounds. start wraps the loop in a task; pause, resume, stop and reset act on that
 * task. Steps, callbacks and the task pointer are guarded by one lock, and the loop works on
 * copies taken under it, so they can be replaced during playback and callbacks run without the
 * lock held.
 */
#include "QuenmoorSynth/sequencing/StepSequencer.hpp"

#include "QuenmoorSynth/platform/Precondition.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorClock.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorRoutineContext.hpp"

#include <algorithm>
#include <cmath>
#include <random>

namespace QuenmoorSynth {

const SequencerStep SequencerStep::rest{};

namespace {
/// The shortest and the longest step, in beats.
constexpr double shortestStep = 0.001;
constexpr double longestStep = 1e9;

// NaN is handled apart because std::clamp would return it unchanged. The lower bound keeps the
// beat moving forward even for a step of duration 0.
double usableDuration(double duration) {
    if (std::isnan(duration)) return shortestStep;
    return std::clamp(duration, shortestStep, longestStep);
}

double usableGate(double gate) {
    if (std::isnan(gate)) return 1.0;
    return std::clamp(gate, 0.0, 1.0);
}
} // namespace

std::shared_ptr<StepSequencer> StepSequencer::make(std::vector<SequencerStep> steps,
                                                   std::shared_ptr<QuenmoorClock> clock,
                                                   std::shared_ptr<RoutineTimeSource> time) {
    auto sequencer = std::make_shared<StepSequencer>(ConstructionKey(), std::move(steps), std::move(clock),
                                                     std::move(time));
    // The weak reference can only be set once the shared pointer exists, which is why construction
    // goes through make. start hands it to the routine.
    sequencer->weakSelf_ = sequencer;
    return sequencer;
}

StepSequencer::StepSequencer(ConstructionKey, std::vector<SequencerStep> steps,
                             std::shared_ptr<QuenmoorClock> clock, std::shared_ptr<RoutineTimeSource> time)
    : clock_(std::move(clock))
    , time_(std::move(time))
    , steps_(std::move(steps)) {
    QM_PRECONDITION(clock_ != nullptr, "a step sequencer needs a clock");
}

std::vector<SequencerStep> StepSequencer::steps() const {
    std::lock_guard guard(lock_);
    return steps_;
}

void StepSequencer::setSteps(std::vector<SequencerStep> steps) {
    std::lock_guard guard(lock_);
    steps_ = std::move(steps);
}

StepSequencer::NoteCallback StepSequencer::onNoteOn() const {
    std::lock_guard guard(lock_);
    return onNoteOn_;
}

void StepSequencer::setOnNoteOn(NoteCallback callback) {
    std::lock_guard guard(lock_);
    onNoteOn_ = std::move(callback);
}

StepSequencer::NoteCallback StepSequencer::onNoteOff() const {
    std::lock_guard guard(lock_);
    return onNoteOff_;
}

void StepSequencer::setOnNoteOff(NoteCallback callback) {
    std::lock_guard guard(lock_);
    onNoteOff_ = std::move(callback);
}

std::shared_ptr<QuenmoorTask> StepSequencer::task() const {
    std::lock_guard guard(lock_);
    return task_;
}

QuenmoorTask::State StepSequencer::state() const {
    auto current = task();
    return current ? current->state() : QuenmoorTask::State::idle;
}

void StepSequencer::start(std::shared_ptr<SynthesisEngine> engine, bool quantized) {
    std::shared_ptr<QuenmoorTask> fresh;
    {
        std::lock_guard guard(lock_);
        // A task in any state but stopped, paused included, makes this call do nothing; a stopped
        // one is replaced by a fresh task.
        if (task_ && task_->state() != QuenmoorTask::State::stopped) return;
        currentStep_ = 0;
        // Capturing the weak reference avoids a cycle in which the sequencer owns the task and the
        // task's routine owns the sequencer.
        fresh = std::make_shared<QuenmoorTask>(
            [weakSelf = weakSelf_, quantized](QuenmoorRoutineContext& ctx) {
                loop(weakSelf, quantized, ctx);
            },
            time_);
        task_ = fresh;
    }
    // Started after the lock is released, since the routine takes the same lock through steps().
    fresh->start(std::move(engine));
}

void StepSequencer::pause() {
    // The copied pointer keeps the task alive during the call even if reset drops it meanwhile.
    if (auto current = task()) current->pause();
}

void StepSequencer::resume() {
    if (auto current = task()) current->resume();
}

void StepSequencer::stop() {
    if (auto current = task()) current->stop();
}

void StepSequencer::reset() {
    std::shared_ptr<QuenmoorTask> taken;
    {
        std::lock_guard guard(lock_);
        // Moving the pointer out leaves task_ null, so state() reads idle from here on and a later
        // start creates a new task.
        taken = std::move(task_);
    }
    if (taken) taken->reset();
    currentStep_ = 0;
}

void StepSequencer::loop(const std::weak_ptr<StepSequencer>& weakSelf, bool quantized,
                         QuenmoorRoutineContext& ctx) {
    // The strong reference is held until the loop ends, so the sequencer outlives a running
    // routine.
    auto self = weakSelf.lock();
    if (!self) return;
    QuenmoorClock& clock = *self->clock_;
    if (quantized) ctx.waitUntilSampleTime(clock.nextBeat());
    // Read after the quantized wait, so that the first step counts from the beat waited for.
    double beat = clock.currentBeat();
    std::mt19937_64 random{std::random_device{}()};
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int64_t index = 0;; ++index) {
        // A fresh copy for each step lets setSteps take effect at the next one, while `step` below
        // stays valid until its note-off.
        auto steps = self->steps();
        while (steps.empty()) {
            // An empty list is polled every 0.1 s. The beat is read again so that steps added
            // later start from the present instead of catching up on the silence.
            ctx._setNextWakeTime(ctx.waitUntilDate(ctx._nextWakeTime() + 0.1));
            beat = clock.currentBeat();
            steps = self->steps();
        }
        // The index runs on when the list changes length: index 5 is step 1 of four, but step 2 of
        // three.
        const int64_t k = index % static_cast<int64_t>(steps.size());
        const SequencerStep& step = steps[static_cast<size_t>(k)];
        // Each wait aims at a position on the clock rather than a time span, so time spent in
        // callbacks does not add up from step to step.
        ctx.waitUntilSampleTime(clock.sampleTime(beat));
        self->currentStep_ = k;
        // The draw lies in [0, 1), so probability 0 never plays, and 0.25 plays about one time in
        // four.
        const bool played = step.probability >= 1.0 || step.probability > unit(random);
        // A negative pitch is silent but still takes up its duration. The flag is decided once, so
        // note-on and note-off are attempted for the same steps.
        const bool note = played && step.pitch >= 0;
        if (note) {
            if (auto noteOn = self->onNoteOn()) noteOn(k, step, ctx);
        }
        const double duration = usableDuration(step.duration);
        // A step of duration 2 and gate 0.5 at beat 8 ends its note at beat 9, and the next step
        // begins at beat 10. With gate 1 the note-off falls on the next step's beat but is still
        // called before its note-on.
        ctx.waitUntilSampleTime(clock.sampleTime(beat + usableGate(step.gate) * duration));
        if (note) {
            if (auto noteOff = self->onNoteOff()) noteOff(k, step, ctx);
        }
        beat += duration;
    }
}

} // namespace QuenmoorSynth
