#pragma once

// What a routine or task body receives: waits, two timelines and the engine operations.
//
// Waits sleep the routine thread to a deadline in beats, seconds or engine samples, in slices of at most
// 10 ms, noticing a stop (they throw QuenmoorRoutineError) or a pause, and applying scheduled parameter sets
// that have fallen due. Beat and second waits count from the previous deadline (the routine's logical time),
// not from the call, so time the body spends between waits does not make it drift, and a routine that fell
// behind catches up without waiting.
//
// On the engine's clock (a routine made without a time source of its own) the logical time is a position on
// the engine's sample counter, in seconds (sample / sample rate): a deadline ends when the counter, plus a
// look-ahead, reaches it, and add, remove, scheduleAfter and removeAfterBeats take effect at the logical
// time's sample (rounded to the nearest), so events land on exact samples and stay locked to any
// QuenmoorClock of the engine, live and offline. Scheduled sets fall due on the counter, counted from the
// logical time. A value written with set() while the routine runs ahead of the counter is written when the
// counter reaches the logical time, as setAfter(param, value, 0) does (inside the next wait, or as the body
// ends): right after a wait it takes effect on the beat, never before. waitUntilSampleTime makes its target
// the logical time and ends, as the other waits, the look-ahead before it.
//
// Whatever else the body does acts at its logical time too (see _acting()): a routine, task or pattern it
// starts begins there, a pause or resume it makes takes effect there, a QuenmoorClock's tempo change
// anchors there and the clock's readings stand there, and the elapsed readings count to it. A wait for other
// routines (a task's or pattern's completion, a conductor's idleness) holds no offline render and goes on
// from the end of what it waited for. On another time source the waits follow that source and the engine
// operations take effect at the engine's time when their hop runs.
//
// Timelines: `now` and `currentBeat` run on the wall clock (or the routine's time source) from its start,
// with paused time taken out; `elapsedSamples`, `elapsedSeconds` and `elapsedBeats` run on the engine's
// sample counter, likewise. The context's tempo (120 bpm at start) belongs to it alone; it follows no
// QuenmoorClock.
//
// Adds, schedules and removes hop to the main thread without waiting; parameter values are written at once
// (they are atomic words). Times given by the body that are not finite, or that do not fit the engine's
// sample counter, are refused with EngineTimeError. Only the routine's own thread uses a context.

#include "QuenmoorSynth/engine/ScheduleHorizon.hpp"
#include "QuenmoorSynth/platform/FunctionRef.hpp"
#include "QuenmoorSynth/platform/MainExecutor.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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
    /// How far ahead of a live engine's counter a routine on the engine's clock wakes, besides one block:
    /// what its hop to the main thread and the driver's buffering may take before a voice reaches the
    /// engine's queue. (While the engine renders offline the look-ahead is one block.)
    static constexpr double liveLookAheadSeconds = 0.1;

    /// Made by a routine's or task's start: tempo 120, both timelines starting now (the engine timeline and
    /// the logical time at `startSample` when given). With a keeper the waits follow the engine's counter.
    QuenmoorRoutineContext(std::shared_ptr<SynthesisEngine> engine, std::shared_ptr<detail::RoutineCore> core,
                           std::shared_ptr<RoutineTimeSource> time,
                           std::shared_ptr<ScheduleHorizon::Keeper> keeper = nullptr,
                           std::optional<int64_t> startSample = std::nullopt);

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
    /// becomes the present (on the engine's clock: the target's sample, or the present when it had passed). A
    /// pause does not move the target.
    void waitUntilSampleTime(int64_t sampleTime);
    /// Until every scheduled parameter set has been applied.
    void waitForScheduledSets();
    /// Waits to `deadline` (a time of the routine's clock: engine seconds or its time source's) and returns
    /// it, moved later by the time spent paused; the caller usually stores it with _setNextWakeTime().
    double waitUntilDate(double deadline);

    // Engine operations. The asynchronous ones return at once; failures of the labelled ones are printed on
    // the main thread ("[Quenmoor] RoutineContext.add failed: ...").

    /// At the logical time ("RoutineContext.add"; see above).
    void add(std::shared_ptr<Synthesizer> synth);
    /// At that sample time ("RoutineContext.schedule(at:)").
    void schedule(std::shared_ptr<Synthesizer> synth, int64_t sampleTime);
    /// That many seconds after the logical time ("RoutineContext.schedule(after:)").
    void scheduleAfter(std::shared_ptr<Synthesizer> synth, double seconds);
    /// As scheduleAfter, with beats at the tempo of the call.
    void scheduleAfterBeats(std::shared_ptr<Synthesizer> synth, double beats);
    /// At the logical time.
    void remove(std::shared_ptr<Synthesizer> synth);
    void remove(std::shared_ptr<Synthesizer> synth, int64_t sampleTime);
    /// beats x 60 / tempo (tempo of the call) after the logical time, truncated to a sample.
    void removeAfterBeats(std::shared_ptr<Synthesizer> synth, double beats);
    /// Writes the parameter's value now; on the engine's clock at the logical time (see above).
    void set(const std::shared_ptr<ParameterNode>& param, double value);
    /// Writes it max(seconds, 0) after the logical time (on another time source: after `now`), inside a
    /// later wait.
    void setAfter(std::shared_ptr<ParameterNode> param, double value, double seconds);
    void setAfterBeats(std::shared_ptr<ParameterNode> param, double value, double beats);
    /// Steps the parameter to `target` in steps of about 10 ms, each value written at the start of its step
    /// and the target written exactly at the end; moves the logical time by `seconds`. A duration that is not
    /// > 0 (NaN included) writes the target at once.
    void ramp(const std::shared_ptr<ParameterNode>& param, double target, double seconds);
    void rampBeats(const std::shared_ptr<ParameterNode>& param, double target, double beats);
    /// Runs `work` on the main thread (in place when already there) and returns its result or rethrows its
    /// error; the routine thread waits meanwhile. Throws MainExecutorMissingError when none is installed.
    /// The work acts for this routine: what it starts, pauses or waits for acts at the routine's logical
    /// time, as it would on the routine's own thread.
    template <class Work>
    std::invoke_result_t<Work&> onMain(Work&& work) {
        auto executor = currentMainExecutor();
        if (!executor) throw MainExecutorMissingError("RoutineContext.onMain");
        return executor->runSync([this, &work]() -> std::invoke_result_t<Work&> {
            ActingScope acting(this);
            return work();
        });
    }

    /// The routine whose body runs on this thread, or on whose behalf its hop runs on the main thread; null
    /// elsewhere. Whatever the library does for it (starting a routine, a task or a pattern, pausing or
    /// resuming one, changing a clock's tempo, waiting for others) acts at its logical time.
    static QuenmoorRoutineContext* _acting() noexcept;
    /// The acting routine when it follows the counter of `engine`; null otherwise.
    static QuenmoorRoutineContext* _actingOnClockOf(const SynthesisEngine& engine) noexcept;
    /// Makes `context` the acting routine of this thread for the scope's life.
    class ActingScope {
    public:
        explicit ActingScope(QuenmoorRoutineContext* context) noexcept;
        ~ActingScope();
        ActingScope(const ActingScope&) = delete;
        ActingScope& operator=(const ActingScope&) = delete;

    private:
        QuenmoorRoutineContext* previous_;
    };

    // Internal, for event patterns, the conductor and the step sequencer.

    double _nextWakeTime() const noexcept { return nextWakeTime_; }
    void _setNextWakeTime(double deadline) noexcept { nextWakeTime_ = deadline; }
    /// Writes every pending scheduled set at once, in request order, and forgets them.
    void _applyAllScheduledSets();
    int64_t _scheduledSetCount() const noexcept { return static_cast<int64_t>(scheduledSets_.size()); }
    /// True when the waits follow the engine's counter.
    bool _onEngineClock() const noexcept { return engineClock_; }
    /// Seconds of logical time since the start, paused time excluded (on another time source: `now`).
    double _logicalElapsed();
    /// The engine sample `seconds` of logical time after the start, paused time excluded (engine clock).
    int64_t _sampleAtLogical(double seconds) const;
    /// The engine sample of the logical time (engine clock).
    int64_t _logicalSample() const;
    /// Off: beat and second waits end when a live engine's counter reaches their deadline, without the
    /// look-ahead, for a body whose work after a wait acts at once rather than at the logical time (a player
    /// that calls its handlers). On by default.
    void _setRunsAhead(bool runsAhead) noexcept { runsAhead_ = runsAhead; }
    /// Waits (without look-ahead) until `deadline` on the engine's counter and returns it moved by any pause:
    /// for a body whose work after the wait acts at once (a mono pattern writing its voice's values). On
    /// another time source, as waitUntilDate.
    double _waitUntilOnCounter(double deadline);
    /// When the body has ended: writes the values set() left for the logical time once the counter reaches
    /// it (at once when the routine was stopped).
    void _settleSets() noexcept;
    /// Holds no offline render any more: called when the body has ended. Returns the engine sample of the
    /// logical time then (engine clock).
    std::optional<int64_t> _leaveHorizon() noexcept;
    /// Waits until `done()` (on the main thread serving its executor), holding no offline render meanwhile;
    /// then goes on from the logical end of the routine that left last while it waited, if later than its
    /// own logical time (engine clock). Throws QuenmoorRoutineError when the routine is asked to stop.
    void _waitReleasingRender(FunctionRef<bool()> done);
    /// Moves the logical time to `sample` when that is later (engine clock).
    void _catchUpTo(int64_t sample);

private:
    struct ScheduledSet {
        /// Engine clock: the clock time at which it falls due; otherwise the context time (`now`).
        double fireAtNow;
        std::shared_ptr<ParameterNode> param;
        double value;
        /// Left by set() for the logical time: written also when the body ends before it falls due.
        bool fromSet = false;
    };

    int64_t engineElapsed() const;
    void throwIfStopped();
    /// Waits while the task is paused, then takes the pauses that have ended into the timelines and, given
    /// one, into the deadline.
    void takePausedTime(double* deadline);
    void waitWhilePaused();
    void applyDueSets();
    double secondsForBeats(double beats, const char* operation) const;
    /// How far ahead of the counter a wait ends: the full look-ahead, only an offline render's block, none.
    enum class LookAhead { full, offlineOnly, none };
    /// The engine-clock form of waitUntilDate; a deadline that does not move with a pause (`movesWithPause`
    /// false) keeps its place.
    double waitOnEngine(double deadline, LookAhead ahead, bool movesWithPause);
    int64_t lookAheadSamples(LookAhead kind) const;
    bool reached(int64_t counter, double time, int64_t lead) const;
    int64_t firstCounterReaching(double time, int64_t lead) const;
    int64_t sampleOf(double clockSeconds, const char* what) const;
    /// Posts `work` to the main thread, counted as outstanding by the keeper until it has run: `labelled`
    /// through the dispatch that prints its failures under `label`, otherwise plainly.
    void post(const char* label, bool labelled, std::function<void()> work);

    std::shared_ptr<SynthesisEngine> engine_;
    std::shared_ptr<detail::RoutineCore> core_;
    std::shared_ptr<RoutineTimeSource> time_;
    std::shared_ptr<ScheduleHorizon::Keeper> keeper_;
    const bool engineClock_;
    bool runsAhead_ = true;
    /// Engine-clock seconds of pauses taken into the deadlines so far, and the logical time at the start.
    double pausedOnClock_ = 0.0;
    double clockStart_ = 0.0;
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
