#pragma once

// Temporal algorithms: values that change with time and with the number of values drawn so far, behind one
// interface, and the stream that drives them. An algorithm is asked for its next value with the elapsed time
// (seconds, or beats of a clock), the count of values produced so far and the caller's random state, which it
// advances in place; an absent result means that it produces nothing (now or any more).
//
// - TemporalBrownian: a random walk of uniform steps in [-step, +step] between moving bounds, clamped (no
//   reflection): a walk that reaches a bound stays there until a step leads back.
// - TemporalMarkov: a chain of states, each emitting its value before the chain moves by weighted
// transitions.
// - TemporalRandomPick: a random entry of a list.
// - TemporalTendency: a draw from a distribution whose parameters may follow envelopes or callbacks.
// - TemporalSequence: a list in order, a number of passes.
// - TemporalClosure: a user callback, until it returns nothing.
//
// Random draws use xorshift64 (shifts 13, 7, 17); a unit value is the new state x 2^-64. None of these types
// locks or may be shared between threads; closures run on the caller's thread.

#include "QuenmoorSynth/services/Envelope.hpp"
#include "QuenmoorSynth/services/QuenmoorRandom.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace QuenmoorSynth {

class QuenmoorClock;
class RoutineTimeSource;

/// A number that may follow time: a constant, an envelope read at the elapsed value, or a callback of the
/// elapsed value and the counter.
class TemporalParameter {
public:
    using Closure = std::function<double(double elapsed, int64_t counter)>;

    TemporalParameter(double value)
        : payload_(value) {}
    TemporalParameter(Envelope envelope)
        : payload_(std::move(envelope)) {}
    TemporalParameter(Closure closure)
        : payload_(std::move(closure)) {}
    static TemporalParameter value(double value) { return TemporalParameter(value); }
    static TemporalParameter envelope(Envelope envelope) { return TemporalParameter(std::move(envelope)); }
    static TemporalParameter closure(Closure closure) { return TemporalParameter(std::move(closure)); }

    double resolve(double elapsed, int64_t counter) const;

private:
    std::variant<double, Envelope, Closure> payload_;
};

class TemporalAlgorithm {
public:
    virtual ~TemporalAlgorithm();
    virtual std::optional<double> nextValue(double elapsed, int64_t counter, uint64_t& rng) = 0;
    virtual void reset() = 0;
    virtual bool isExhausted() const = 0;
};

/// The base of the counted algorithms: at most `repeats` values (negative: without end) until a reset.
class TemporalAlgorithmBase : public TemporalAlgorithm {
public:
    virtual int64_t callCount() const { return callCount_; }
    virtual void setCallCount(int64_t count) { callCount_ = count; }
    explicit TemporalAlgorithmBase(int64_t repeats);
    bool isExhausted() const override;
    void reset() override;
    /// Subclasses override it; calling the base's is a programming error that stops the program.
    std::optional<double> nextValue(double elapsed, int64_t counter, uint64_t& rng) override;

protected:
    int64_t repeats_;
    int64_t callCount_ = 0;
};

class TemporalBrownian final : public TemporalAlgorithmBase {
public:
    /// Without a start, the walk begins at the midpoint of the bounds at its first value.
    TemporalBrownian(TemporalParameter lo, TemporalParameter hi, TemporalParameter stepSize,
                     std::optional<double> start = std::nullopt, int64_t repeats = -1);
    std::optional<double> nextValue(double elapsed, int64_t counter, uint64_t& rng) override;
    void reset() override;

private:
    TemporalParameter lo_, hi_, stepSize_;
    std::optional<double> explicitStart_;
    double current_ = 0;
    bool initialised_ = false;
};

class TemporalMarkov final : public TemporalAlgorithmBase {
public:
    struct Transition {
        /// Index of the target state (clamped to the states when taken).
        int64_t to;
        /// Weights of 0 or less count as 0.
        double weight;
    };
    struct State {
        State(TemporalParameter value, std::vector<Transition> transitions = {})
            : value(std::move(value))
            , transitions(std::move(transitions)) {}
        State(double value, std::vector<Transition> transitions = {})
            : value(value)
            , transitions(std::move(transitions)) {}
        TemporalParameter value;
        std::vector<Transition> transitions;
    };

    /// The initial state is clamped to the states (0 for none).
    TemporalMarkov(std::vector<State> states, int64_t initialState = 0, int64_t repeats = -1);
    std::optional<double> nextValue(double elapsed, int64_t counter, uint64_t& rng) override;
    void reset() override;
    int64_t currentState() const noexcept { return currentState_; }

private:
    std::vector<State> states_;
    int64_t initialState_;
    std::vector<std::vector<double>> cumulativeWeights_;
    int64_t currentState_;
};

class TemporalRandomPick final : public TemporalAlgorithmBase {
public:
    explicit TemporalRandomPick(std::vector<TemporalParameter> values, int64_t repeats = -1);
    std::optional<double> nextValue(double elapsed, int64_t counter, uint64_t& rng) override;
    void reset() override;

private:
    std::vector<TemporalParameter> values_;
};

class TemporalTendency final : public TemporalAlgorithmBase {
public:
    TemporalTendency(DistributionKind distribution, TemporalParameter parX, TemporalParameter parY,
                     std::optional<TemporalParameter> parA = std::nullopt,
                     std::optional<TemporalParameter> parB = std::nullopt, int64_t repeats = -1);
    std::optional<double> nextValue(double elapsed, int64_t counter, uint64_t& rng) override;
    void reset() override;

private:
    DistributionKind distribution_;
    TemporalParameter parX_, parY_;
    std::optional<TemporalParameter> parA_, parB_;
};

class TemporalSequence final : public TemporalAlgorithm {
public:
    /// `repeats` complete passes (negative: without end).
    explicit TemporalSequence(std::vector<TemporalParameter> values, int64_t repeats = 1);
    std::optional<double> nextValue(double elapsed, int64_t counter, uint64_t& rng) override;
    void reset() override;
    bool isExhausted() const override;

private:
    std::vector<TemporalParameter> values_;
    int64_t repeats_;
    int64_t index_ = 0;
    int64_t cycleCount_ = 0;
};

class TemporalClosure final : public TemporalAlgorithm {
public:
    using Body = std::function<std::optional<double>(double elapsed, int64_t counter, uint64_t& rng)>;
    explicit TemporalClosure(Body body);
    /// Absent for good once the body returned nothing, until a reset.
    std::optional<double> nextValue(double elapsed, int64_t counter, uint64_t& rng) override;
    void reset() override;
    bool isExhausted() const override;

private:
    Body body_;
    bool exhausted_ = false;
};

/// Drives an algorithm: owns the random state, measures the elapsed time from the first value drawn (beats
/// of the clock when there is one, otherwise seconds) and counts the values produced.
class TemporalStream {
public:
    /// An absent seed is taken from the host's monotonic clock; a seed of 0 becomes 0xDEADBEEFCAFE1337.
    /// Without a clock, seconds come from `time` (the monotonic clock when null).
    explicit TemporalStream(std::shared_ptr<TemporalAlgorithm> algorithm,
                            std::shared_ptr<QuenmoorClock> clock = nullptr,
                            std::optional<uint64_t> seed = std::nullopt,
                            std::shared_ptr<RoutineTimeSource> time = nullptr);

    std::optional<double> next();
    /// Restarts time and count and resets the algorithm; the random sequence goes on where it stood.
    void reset();
    bool isExhausted() const;
    /// Up to `count` values drawn one right after the other, fewer when the algorithm ends. A negative count
    /// is a programming error.
    std::vector<double> collect(int64_t count);
    uint64_t randomState() const noexcept { return rng_; }

private:
    double measureElapsed();
    std::optional<double> draw();

    std::shared_ptr<TemporalAlgorithm> algorithm_;
    std::shared_ptr<QuenmoorClock> clock_;
    std::shared_ptr<RoutineTimeSource> time_;
    uint64_t rng_;
    int64_t callCount_ = 0;
    std::optional<double> startDate_;
    std::optional<double> startBeat_;
};

} // namespace QuenmoorSynth
