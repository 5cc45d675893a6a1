#pragma once

// Routines and tasks: user code (the body) that runs over musical time on a thread of its own. The body gets
// a QuenmoorRoutineContext and paces itself with its waits; the engine operations it makes through the
// context hop to the main thread.
//
// Stopping is cooperative: stop() raises a flag that the context's waits look at every 10 ms at most, and
// the next wait throws QuenmoorRoutineError, which unwinds the body and ends the thread without a message.
// Nothing interrupts a body that never waits. A task can also be paused (its waits block, and the paused
// time is taken out of its timeline), resumed and waited for.
//
// Each start makes a new context and a new thread (SCHED_OTHER, default stack, no name); the thread holds
// what it runs, so a routine object may be dropped while its body goes on. The control functions may be
// called from any thread but the body's own; reset() and waitUntilComplete() wait for that thread to end.
//
// Logical time: a routine made without a time source of its own keeps its logical time on its engine's
// sample counter. Its waits end at deadlines in engine samples, computed from the previous deadline, and what
// the body adds or removes after a wait is scheduled at that deadline's sample. It wakes ahead of the counter
// by a look-ahead (a block and 100 ms on a live engine, a block while the engine renders offline) so the
// engine receives its voices in time; an offline render waits for it (see ScheduleHorizon). A routine given a
// time source (a test's virtual one) waits on that source instead, and its engine operations take effect at
// the engine's time when their hop runs.
//
// A pause counts from the moment pause() is called to the moment resume() is, on the routine's time source
// and on the engine's sample counter, however late the body's wait notices it: a wait paused for two seconds
// ends exactly two seconds later than it would have.

#include "QuenmoorSynth/engine/ScheduleHorizon.hpp"
#include "QuenmoorSynth/platform/Error.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace QuenmoorSynth {

class QuenmoorRoutineContext;
class RoutineTimeSource;
class SynthesisEngine;

/// What every wait of a context throws once its routine is asked to stop. The routine's thread drops it.
class QuenmoorRoutineError : public Error {
public:
    enum class Kind { stopped };
    static QuenmoorRoutineError stopped() { return QuenmoorRoutineError(); }
    Kind kind() const noexcept { return Kind::stopped; }
    bool operator==(const QuenmoorRoutineError&) const noexcept { return true; }

private:
    QuenmoorRoutineError();
};

/// The flags one routine or task shares with every context it makes.
class RoutineControl {
public:
    std::atomic<bool> shouldStop{false};
    std::atomic<bool> isPaused{false};
    std::atomic<bool> threadActive{false};
    /// Paused waits sleep on it; stop, reset and resume broadcast it.
    std::mutex pauseMutex;
    std::condition_variable pauseCondition;
    /// The pauses that have ended since the start: seconds of the time source and engine samples, each from
    /// its pause() call to its resume() call. Grown by resume() under pauseMutex before it clears isPaused.
    std::atomic<double> pausedSeconds{0.0};
    std::atomic<int64_t> pausedSamples{0};

    /// Wakes every wait that sleeps on a pause.
    void broadcastPause();
};

using RoutineBody = std::function<void(QuenmoorRoutineContext&)>;

namespace detail {
/// What a routine object and its running thread share.
struct RoutineCore {
    RoutineBody body;
    RoutineControl control;
    std::atomic<uint8_t> stateRaw{0};
    /// The wall-clock source of the context's readings (and of its waits when onEngineClock is false).
    std::shared_ptr<RoutineTimeSource> time;
    /// True when no time source was given: waits follow the engine's sample counter.
    bool onEngineClock = true;
    /// "[QuenmoorRoutine] " or "[QuenmoorTask] ".
    const char* tag;
    /// Under control.pauseMutex: the engine of the current run (its counter times the pauses; the body's
    /// context holds it) and where the current pause began.
    std::weak_ptr<SynthesisEngine> engine;
    double pauseBeganAt = 0.0;
    int64_t pauseBeganSample = 0;
    /// The keeper of the running start (engine clock), for a resume that holds the render again at once.
    std::weak_ptr<ScheduleHorizon::Keeper> keeper;
    /// The engine sample of the logical time at which the body last ended (engine clock), else -1 when none.
    std::atomic<int64_t> endSample{-1};
    std::atomic<bool> hasEnded{false};

    /// `startSample`: the engine sample at which the routine's logical time begins (absent: the engine's
    /// current time).
    void start(std::shared_ptr<RoutineCore> self, std::shared_ptr<SynthesisEngine> engine,
               std::optional<int64_t> startSample = std::nullopt);
    void stop();
    void reset();
    void pause();
    void resume();
    /// A routine on the engine's clock that waited for this one goes on from its end, if later.
    void catchUpActingRoutine() const;
    /// Where something done now acts on `engine`: the acting routine's logical sample, else the counter.
    static int64_t actingSampleOf(const SynthesisEngine& engine);
    /// The acting routine's logical sample on `engine`, if a routine on its clock acts on this thread.
    static std::optional<int64_t> actingRoutineSample(const SynthesisEngine& engine);
};
} // namespace detail

class QuenmoorRoutine {
public:
    enum class State { idle, running, stopped };

    /// A null time source means the monotonic clock.
    explicit QuenmoorRoutine(RoutineBody body, std::shared_ptr<RoutineTimeSource> time = nullptr);

    /// Runs the body on a new thread over `engine`; ignored unless idle (a finished routine is reset first).
    void start(std::shared_ptr<SynthesisEngine> engine);
    /// Asks the body to stop and returns at once; the state turns stopped when the body has returned.
    void stop();
    /// Stops, waits until the thread has ended (sleeping, serving nothing), then makes the routine idle.
    void reset();
    State state() const noexcept;
    RoutineControl& control() noexcept { return core_->control; }

private:
    std::shared_ptr<detail::RoutineCore> core_;
};

class QuenmoorTask {
public:
    enum class State { idle, running, paused, stopped };

    explicit QuenmoorTask(RoutineBody body, std::shared_ptr<RoutineTimeSource> time = nullptr);

    /// Makes a task, starts it and waits until it has finished (serving the main thread when called there).
    static std::shared_ptr<QuenmoorTask> run(std::shared_ptr<SynthesisEngine> engine, RoutineBody body);

    void start(std::shared_ptr<SynthesisEngine> engine);
    /// As start(), with the logical time beginning at the engine sample `sampleTime` rather than at the
    /// engine's current time (patterns started on a conductor's beat).
    void _startAt(std::shared_ptr<SynthesisEngine> engine, int64_t sampleTime);
    void stop();
    void reset();
    /// running -> paused; nothing in any other state. Takes effect in the body's current or next wait.
    void pause();
    /// paused -> running; nothing in any other state.
    void resume();
    /// Returns when the thread body has finished (at once when no thread is active). On the main thread it
    /// serves the main executor meanwhile, so the body's synchronous hops still run.
    void waitUntilComplete();
    State state() const noexcept;
    RoutineControl& control() noexcept { return core_->control; }

private:
    std::shared_ptr<detail::RoutineCore> core_;
};

} // namespace QuenmoorSynth
