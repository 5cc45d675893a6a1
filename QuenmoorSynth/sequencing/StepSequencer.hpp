#pragma once

// A looping step sequencer in time with a QuenmoorClock. Each step has a pitch, a velocity, a gate length, a
// probability, a duration in beats and per-step parameter values. The sequencer makes no sound itself: at
// the start of a sounding step it calls the note-on callback, at the end of its gate the note-off callback,
// each with the step's index, the step and the routine context (through which they add, set or release
// synthesizers). It runs its loop as a QuenmoorTask on a thread of its own.
//
// Timing: the loop keeps a beat b on the clock (the clock's beat at the start) and waits for the clock's
// sample time of b, then of b + gate x duration, then moves b on by the duration. Beats become sample times
// only at each wait, so a tempo change of the clock applies from the next wait. The step index counts every
// step since the start; a replaced list goes on at that index modulo its new length.
//
// A duration is used as at least 0.001 beats and at most a billion beats (a duration that is not a number
// counts as 0.001, an infinite one as the longest), in the gate wait and in the move to the next step alike.
// The gate is clamped to 0 ... 1 (not a number counts as 1). A probability of 1 or more always plays; below
// it the step plays when it exceeds a uniform draw from the system's random source.
//
// The steps, the callbacks and the task are guarded by one lock; the loop copies what it needs and calls the
// callbacks outside it, so a callback may change the steps or the callbacks.

#include "QuenmoorSynth/sequencing/QuenmoorRoutine.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace QuenmoorSynth {

class QuenmoorClock;
class QuenmoorRoutineContext;
class RoutineTimeSource;
class SynthesisEngine;

inline constexpr double sequencerDefaultVelocity = 0.8;
inline constexpr double sequencerDefaultGate = 0.8;

struct SequencerStep {
    /// The note the callbacks play; below 0 a rest.
    int64_t pitch = -1;
    double velocity = sequencerDefaultVelocity;
    /// Held part of the step, a fraction of the duration.
    double gate = sequencerDefaultGate;
    /// Chance that the step sounds.
    double probability = 1.0;
    /// Length in beats.
    double duration = 1.0;
    /// Per-step parameter values for the callbacks.
    std::map<std::string, double> parameterLocks;

    /// Pitch -1, velocity 0.8, gate 0.8, probability 1, one beat, no locks.
    static const SequencerStep rest;
};

class StepSequencer {
    struct ConstructionKey {
        explicit ConstructionKey() = default;
    };

public:
    using NoteCallback =
        std::function<void(int64_t stepIndex, const SequencerStep& step, QuenmoorRoutineContext& context)>;

    /// A null time source means the monotonic clock.
    static std::shared_ptr<StepSequencer> make(std::vector<SequencerStep> steps,
                                               std::shared_ptr<QuenmoorClock> clock,
                                               std::shared_ptr<RoutineTimeSource> time = nullptr);
    StepSequencer(ConstructionKey, std::vector<SequencerStep> steps, std::shared_ptr<QuenmoorClock> clock,
                  std::shared_ptr<RoutineTimeSource> time);

    const std::shared_ptr<QuenmoorClock>& clock() const noexcept { return clock_; }
    std::vector<SequencerStep> steps() const;
    void setSteps(std::vector<SequencerStep> steps);
    NoteCallback onNoteOn() const;
    void setOnNoteOn(NoteCallback callback);
    NoteCallback onNoteOff() const;
    void setOnNoteOff(NoteCallback callback);
    /// The index of the step being played.
    int64_t currentStep() const noexcept { return currentStep_.load(); }
    /// The task's state; idle when there is none.
    QuenmoorTask::State state() const;

    /// Starts the loop from step 0 on a new task, on the first whole beat after now when `quantized`. Does
    /// nothing while a loop runs or is paused.
    void start(std::shared_ptr<SynthesisEngine> engine, bool quantized = false);
    void pause();
    void resume();
    /// Asks the loop to stop at its next wait (a held note gets no note-off).
    void stop();
    /// Stops the loop, waits until its thread has ended and forgets it; the next start plays from step 0.
    void reset();

private:
    static void loop(const std::weak_ptr<StepSequencer>& weakSelf, bool quantized,
                     QuenmoorRoutineContext& ctx);
    std::shared_ptr<QuenmoorTask> task() const;

    const std::shared_ptr<QuenmoorClock> clock_;
    const std::shared_ptr<RoutineTimeSource> time_;
    std::weak_ptr<StepSequencer> weakSelf_;
    mutable std::mutex lock_;
    std::vector<SequencerStep> steps_;
    NoteCallback onNoteOn_;
    NoteCallback onNoteOff_;
    std::atomic<int64_t> currentStep_{0};
    std::shared_ptr<QuenmoorTask> task_;
};

} // namespace QuenmoorSynth
