#pragma once

// What a routine or task body receives: waits, two timelines and the engine operations.
//
// Waits sleep the routine thread to a deadline in beats, seconds or engine samples, in slices of at most
// 10 ms, noticing a stop (they throw QuenmoorRoutineError) or a pause, and applying scheduled parameter sets
// that have fallen due. Beat and second waits count from the previous deadline (the routine's logical time),
// not from the call, so time the body spends between waits does not make it drift, and a routine that fell
// behind catches up without waiting.
//
// Timelines: `now` and `currentBeat` run on the routine's time source from its start, with paused time taken
// out; `elapsedSamples`, `elapsedSeconds` and `elapsedBeats` run on the engine's sample counter, likewise.
// The context's tempo (120 bpm at start) belongs to it alone; it follows no QuenmoorClock.
//
// Adds, schedules and removes hop to the main thread without waiting; parameter values are written at once
// (they are atomic words). Times given by the body that are not finite, or that do not fit the engine's
// sample counter, are refused with EngineTimeError. Only the routine's own thread uses a context.

#include "QuenmoorSynth/platform/MainExecutor.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"

#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

namespace QuenmoorSynth {

class ParameterNode;
class RoutineControl;
class RoutineTimeSource;
class SynthesisEngine;
class Synthesizer;

namespace detail {
struct RoutineCore;
}

class QuenmoorRoutineContext {
public:
    /// Made by a routine's or task's start: tempo 120, both timelines starting now.
    QuenmoorRoutineContext(std::shared_ptr<SynthesisEngine> engine, std::shared_ptr<detail::RoutineCore> core,
                           std::shared_ptr<RoutineTimeSource> time);

    const std::shared_ptr<SynthesisEngine>& engine() const noexcept { return engine_; }
    RoutineControl& control() noexcept;

    // Time readings.

    /// Seconds since the start on the routine's time source, paused time excluded.
    double now();
    /// (now - time of the last tempo change) x tempo / 60 + the beat then.
    double currentBeat();
    /// Engine samples since the start, paused samples excluded; never below 0.
    int64_t elapsedSamples() const;
    double elapsedSeconds() const;
    double elapsedBeats() const;
    /// The engine's own elapsed samples and seconds since its last start.
    int64_t engineSamples() const;
    double engineNow() const;
    double tempo() const noexcept { return tempo_; }
    /// Keeps currentBeat and elapsedBeats continuous; the next beat wait converts at the new tempo. A tempo
    /// that is not > 0 stops the program.
    void setTempo(double bpm);

    // Waits. Each throws QuenmoorRoutineError once the routine is asked to stop, and EngineTimeError for a
    // time that is not finite.

    /// Until the previous deadline + beats x 60 / tempo.
    void waitBeats(double beats);
    /// Until the previous deadline + seconds.
    void waitSeconds(double seconds);
    /// Until the engine's counter reaches `sampleTime` (polled every 10 ms at most); the logical time then
    /// becomes the present. Applies no scheduled sets.
    void waitUntilSampleTime(int64_t sampleTime);
    /// Until every scheduled parameter set has been applied.
    void waitForScheduledSets();
    /// Waits to `deadline` (a time of the routine's time source) and returns it, moved later by the time
    /// spent paused; the caller usually stores it with _setNextWakeTime().
    double waitUntilDate(double deadline);

    // Engine operations. The asynchronous ones return at once; failures of the labelled ones are printed on
    // the main thread ("[Quenmoor] RoutineContext.add failed: ...").

    /// At the engine's current time when the hop runs ("RoutineContext.add").
    void add(std::shared_ptr<Synthesizer> synth);
    /// At that sample time ("RoutineContext.schedule(at:)").
    void schedule(std::shared_ptr<Synthesizer> synth, int64_t sampleTime);
    /// That many seconds after the engine's time when the hop runs ("RoutineContext.schedule(after:)").
    void scheduleAfter(std::shared_ptr<Synthesizer> synth, double seconds);
    /// As scheduleAfter, with beats at the tempo of the call.
    void scheduleAfterBeats(std::shared_ptr<Synthesizer> synth, double beats);
    /// At the engine's current time when the hop runs.
    void remove(std::shared_ptr<Synthesizer> synth);
    void remove(std::shared_ptr<Synthesizer> synth, int64_t sampleTime);
    /// beats x 60 / tempo (tempo of the call) after the engine's time when the hop runs, truncated to a
    /// sample.
    void removeAfterBeats(std::shared_ptr<Synthesizer> synth, double beats);
    /// Writes the parameter's value now.
    void set(const std::shared_ptr<ParameterNode>& param, double value);
    /// Writes it once `now` has passed now + max(seconds, 0), inside a later wait.
    void setAfter(std::shared_ptr<ParameterNode> param, double value, double seconds);
    void setAfterBeats(std::shared_ptr<ParameterNode> param, double value, double beats);
    /// Steps the parameter to `target` in steps of about 10 ms, each value written at the start of its step
    /// and the target written exactly at the end; moves the logical time by `seconds`. A duration that is not
    /// > 0 (NaN included) writes the target at once.
    void ramp(const std::shared_ptr<ParameterNode>& param, double target, double seconds);
    void rampBeats(const std::shared_ptr<ParameterNode>& param, double target, double beats);
    /// Runs `work` on the main thread (in place when already there) and returns its result or rethrows its
    /// error; the routine thread waits meanwhile. Throws MainExecutorMissingError when none is installed.
    template <class Work>
    std::invoke_result_t<Work&> onMain(Work&& work) {
        auto executor = currentMainExecutor();
        if (!executor) throw MainExecutorMissingError("RoutineContext.onMain");
        return executor->runSync(std::forward<Work>(work));
    }

    // Internal, for event patterns, the conductor and the step sequencer.

    double _nextWakeTime() const noexcept { return nextWakeTime_; }
    void _setNextWakeTime(double deadline) noexcept { nextWakeTime_ = deadline; }
    /// Writes every pending scheduled set at once, in request order, and forgets them.
    void _applyAllScheduledSets();
    int64_t _scheduledSetCount() const noexcept { return static_cast<int64_t>(scheduledSets_.size()); }

private:
    struct ScheduledSet {
        double fireAtNow;
        std::shared_ptr<ParameterNode> param;
        double value;
    };

    int64_t engineElapsed() const;
    void throwIfStopped();
    /// Waits while the task is paused, then takes the pauses that have ended into the timelines and, given
    /// one, into the deadline.
    void takePausedTime(double* deadline);
    void waitWhilePaused();
    void applyDueSets();
    double secondsForBeats(double beats, const char* operation) const;

    std::shared_ptr<SynthesisEngine> engine_;
    std::shared_ptr<detail::RoutineCore> core_;
    std::shared_ptr<RoutineTimeSource> time_;
    double sampleRate_;
    double tempo_ = 120.0;
    double startTime_;
    double pauseAccumulated_ = 0.0;
    double beatOffset_ = 0.0;
    double tempoChangeTime_ = 0.0;
    double nextWakeTime_;
    int64_t startSampleTime_;
    int64_t pauseAccumulatedSamples_ = 0;
    /// The task's ended pauses already taken into the timelines.
    double pausedSecondsTaken_ = 0.0;
    int64_t pausedSamplesTaken_ = 0;
    double sampleBeatOffset_ = 0.0;
    int64_t sampleTempoChangeSamples_ = 0;
    std::vector<ScheduledSet> scheduledSets_;
};

} // namespace QuenmoorSynth
