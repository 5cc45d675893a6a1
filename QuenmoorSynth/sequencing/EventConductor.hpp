#pragma once

// The event conductor starts event patterns on a common beat grid. It keeps a timeline of its own: a task
// whose context runs at the conductor's tempo and ticks every 10 ms. A pattern handed over with a quantum
// (now, the next beat, the next multiple of some beats, a given beat, after some beats) gets a target beat on
// that timeline at the first tick after the hand-over and is started, through a synchronous hop to the main
// thread, at the first tick at which the conductor's beat has reached the target. The caller gets a handle at
// once, which stops the pattern before or after it started.
//
// On the engine's clock (a conductor made without a time source) its beats are logical time on the engine's
// sample counter: a tick also falls on the next pending target, and the pattern starts at that target's
// exact sample (never before the tick's own). A pattern that sets no tempo of its own plays at the
// conductor's tempo.
//
// Locks: the conductor's lock is taken before a handle's, never the reverse, and neither is held while a
// pattern starts on the main thread or while tasks are stopped. waitUntilIdle() called on the main thread
// serves the main executor while it waits, so the conductor's and the patterns' hops still run.

#include "QuenmoorSynth/sequencing/EventPattern.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace QuenmoorSynth {

class QuenmoorRoutineContext;
class QuenmoorTask;
class RoutineTimeSource;
class SynthesisEngine;

/// When a pattern handed to the conductor starts, as a target beat computed from the conductor's beat B at
/// the tick that takes the request.
class EventQuantum {
public:
    enum class Kind { nextMultipleOfBeats, atBeat, afterBeats, now, nextBeat };

    /// (floor(B / beats) + 1) x beats.
    static EventQuantum nextMultiple(double beats) { return EventQuantum(Kind::nextMultipleOfBeats, beats); }
    /// The beat itself.
    static EventQuantum atBeat(double beat) { return EventQuantum(Kind::atBeat, beat); }
    /// B + max(beats, 0).
    static EventQuantum afterBeats(double beats) { return EventQuantum(Kind::afterBeats, beats); }
    /// B.
    static EventQuantum now() { return EventQuantum(Kind::now, 0); }
    /// floor(B) + 1.
    static EventQuantum nextBeat() { return EventQuantum(Kind::nextBeat, 0); }

    Kind kind() const noexcept { return kind_; }
    double value() const noexcept { return value_; }
    double targetBeat(double beat) const;

private:
    EventQuantum(Kind kind, double value)
        : kind_(kind)
        , value_(value) {}
    Kind kind_;
    double value_;
};

/// A request handed to the conductor: cancelled, waiting, or started with the pattern's own handle.
class EventConductorHandle {
public:
    /// Cancels the request, or stops the started pattern.
    void stop();
    /// The started pattern's isPlaying(); before the start, whether the request is not cancelled.
    bool isPlaying() const;

    // Internal, for the conductor.

    void _cancel();
    bool _isCancelled() const;
    /// Keeps the started pattern's handle; stops it at once if the request was cancelled meanwhile.
    void _attach(std::shared_ptr<EventPatternHandle> started);

private:
    mutable std::mutex lock_;
    std::shared_ptr<EventPatternHandle> real_;
    bool cancelled_ = false;
};

class EventConductor {
    struct ConstructionKey {
        explicit ConstructionKey() = default;
    };

public:
    /// A tempo that is not finite and > 0 stops the program. A null time source means the monotonic clock
    /// (for the conductor's own timeline; the patterns it starts use theirs).
    static std::shared_ptr<EventConductor> make(double tempo,
                                                std::shared_ptr<RoutineTimeSource> time = nullptr);
    EventConductor(ConstructionKey, double tempo, std::shared_ptr<RoutineTimeSource> time);
    /// Stops the conductor's loop (not the patterns it started).
    ~EventConductor();

    /// idle -> running: starts the loop on `engine`; ignored in any other phase.
    void start(std::shared_ptr<SynthesisEngine> engine);
    /// Queues the pattern and returns its handle at once; a stopped conductor returns it cancelled. A
    /// multiple that is not finite and > 0, or a beat that is not finite, stops the program.
    std::shared_ptr<EventConductorHandle> add(std::shared_ptr<EventPatternPlayable> pattern,
                                              EventQuantum quantize);
    /// Stops the loop, cancels every queued request and stops every started pattern. For good: a stopped
    /// conductor does not start again.
    void stop();
    bool isRunning() const;
    /// Whether a started (or starting) pattern still plays; queued requests do not count.
    bool hasActiveChildren();
    /// The beat of the conductor's last tick.
    double currentBeat() const noexcept;
    /// While the conductor runs, waits until nothing is queued, starting or playing; then lets
    /// max(releasePadding, 0) seconds pass. Serves the main thread when called there.
    void waitUntilIdle(double releasePadding = 0);

private:
    enum class Phase { idle, running, stopped };

    struct Request {
        std::shared_ptr<EventConductorHandle> handle;
        std::shared_ptr<EventPatternPlayable> pattern;
        EventQuantum quantize;
    };
    struct Pending {
        std::shared_ptr<EventConductorHandle> handle;
        std::shared_ptr<EventPatternPlayable> pattern;
        double targetBeat;
    };

    static void loop(const std::weak_ptr<EventConductor>& weakSelf, QuenmoorRoutineContext& ctx);
    /// Starts what fell due at the tick; returns the earliest target beat still pending (infinity if none).
    double handOver(QuenmoorRoutineContext& ctx);
    /// Whether a request for `target` is due at the tick whose beat is `beat` (a NaN target never is).
    bool isDue(QuenmoorRoutineContext& ctx, double target, double beat) const;
    /// The conductor's beat at the tick.
    double beatAt(QuenmoorRoutineContext& ctx) const;
    void pruneActiveLocked();
    bool anyActiveLocked() const;

    const double tempo_;
    const std::shared_ptr<RoutineTimeSource> time_;
    std::weak_ptr<EventConductor> weakSelf_;
    mutable std::mutex lock_;
    Phase phase_ = Phase::idle;
    std::vector<Request> inbox_;
    std::vector<Pending> pending_;
    int64_t starting_ = 0;
    std::vector<std::shared_ptr<EventConductorHandle>> active_;
    std::shared_ptr<SynthesisEngine> engine_;
    std::shared_ptr<QuenmoorTask> task_;
    std::atomic<uint64_t> currentBeatBits_{0};
};

} // namespace QuenmoorSynth
