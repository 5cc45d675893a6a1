#pragma once

// Value patterns: sequences of values handed out one at a time, on demand. A `Pattern<T>` is a handle on one
// engine, the object that keeps the whole state of the sequence; copies of a handle, and every combinator
// built on it, share that engine, so a pull or a reset through any of them moves all of them.
//
// Every engine answers three operations: `next()` (the next value, or nothing once the sequence has ended),
// `reset()` (start over) and `isExhausted()`. An ended sequence yields nothing, never an error. Counts,
// lengths and indices are signed 64-bit; a negative length or repeat count means without end.
//
// Threads: an engine takes no lock and is pulled by one thread at a time (an event pattern's thread, or the
// audio thread when it sits inside a demand source). `next()`, `reset()` and `isExhausted()` allocate
// nothing, except the tuple engine's `next()`, which builds a list.
//
// Random engines keep their own xorshift64 word (shifts 13, 7, 17). A seed that is absent is read from the
// monotonic clock; a seed of 0 becomes 0xDEADBEEFCAFE1337. A reset never reseeds: the random sequence goes
// on.

#include "QuenmoorSynth/platform/Error.hpp"

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace QuenmoorSynth {

/// A constructor argument that makes a pattern or a demand source impossible. Thrown by the constructors on
/// the caller's thread, never while values are pulled.
class PatternError : public Error {
public:
    enum class Kind {
        /// A count or repeat count below the least the constructor takes.
        countOutOfRange,
        /// A weighted choice without values.
        emptyValues,
        /// A weight list whose length differs from the value list's.
        weightCountMismatch,
        /// A weight that is negative or not finite.
        invalidWeight,
        /// Weights that add up to 0 or less.
        weightSumNotPositive,
        /// Wrap bounds that are not low < high, or clip bounds that are not low <= high.
        invalidBounds,
        /// A rounding step that is not greater than 0.
        invalidStep,
        /// A null engine, source or callback.
        missingArgument,
    };

    PatternError(Kind kind, std::string message)
        : Error(std::move(message))
        , kind_(kind) {}

    Kind kind() const noexcept { return kind_; }

    /// `operation` needs a count of at least `minimum` (and at most `maximum` when given).
    static PatternError countOutOfRange(const char* operation, int64_t count, int64_t minimum,
                                        std::optional<int64_t> maximum = std::nullopt);

private:
    Kind kind_;
};

/// The engine interface. Engines are owned through std::shared_ptr and reached through `Pattern` handles.
template <class T>
class PatternEngine {
public:
    using Element = T;
    virtual ~PatternEngine() = default;

    /// The next value, or nothing once the sequence has ended.
    virtual std::optional<T> next() = 0;
    /// Starts the sequence over.
    virtual void reset() = 0;
    /// Whether the sequence will yield nothing more.
    virtual bool isExhausted() const = 0;
};

/// Base of the random engines: one xorshift64 word.
class RandomPatternBase {
public:
    /// The word a seed gives: no seed reads the monotonic clock; 0 becomes 0xDEADBEEFCAFE1337.
    static uint64_t seedState(std::optional<uint64_t> seed) noexcept;

protected:
    explicit RandomPatternBase(std::optional<uint64_t> seed) noexcept
        : _rngState(seedState(seed)) {}

    /// Advances the word by one step and returns it times 2^-64: a value in [2^-64, 1].
    double unitDraw() noexcept;
    /// Advances the word by one step and returns the new word.
    uint64_t stepState() noexcept;

    uint64_t _rngState;
};

/// The public handle of a value sequence. A handle is cheap to copy; copies share the engine, so `const`
/// applies to the handle, not to the sequence behind it. The static constructors (in Pattern.hpp) make a
/// new engine each: list arguments are copied, pattern arguments are held.
template <class T>
class Pattern {
public:
    using Element = T;

    /// A handle on `engine`, which must not be null.
    explicit Pattern(std::shared_ptr<PatternEngine<T>> engine);

    /// The next value, or nothing once the sequence has ended; advances the sequence by one step.
    std::optional<T> next() const { return _engine->next(); }
    /// Starts the sequence over, for every holder of the engine.
    void reset() const { _engine->reset(); }
    /// Whether the sequence will yield nothing more.
    bool isExhausted() const { return _engine->isExhausted(); }

    const std::shared_ptr<PatternEngine<T>>& engine() const noexcept { return _engine; }

    // Constructors for every element type.

    /// The values in order, `repeats` passes (negative: without end); the first pass starts at `offset`
    /// (negative counts back from the end), later passes at the first value.
    static Pattern sequence(std::vector<T> values, int64_t repeats, int64_t offset);
    /// The values shuffled once by the seed, the same order in every pass.
    static Pattern shuffle(std::vector<T> values, int64_t repeats, std::optional<uint64_t> seed);
    /// `repeats` values drawn at random, never the same index twice in a row.
    static Pattern nonRepeatingRandom(std::vector<T> values, int64_t repeats, std::optional<uint64_t> seed);
    /// `repeats` values drawn with the given weights (finite, not negative, with a positive sum; one per
    /// value). Throws PatternError otherwise.
    static Pattern weightedRandom(std::vector<T> values, const std::vector<double>& weights, int64_t repeats,
                                  std::optional<uint64_t> seed);
    /// The callback's values until it returns nothing; a reset calls it again.
    static Pattern closure(std::function<std::optional<T>()> body);
    /// `count` passes of the source (-1: without end; below -1 throws).
    static Pattern repeating(Pattern source, int64_t count);
    /// At most `count` values of the source (below 0 throws).
    static Pattern limit(Pattern source, int64_t count);
    /// The source without its first `count` values (below 0 throws).
    static Pattern drop(Pattern source, int64_t count);
    /// Each source value repeated as often as the next count says; counts of 0 or less drop the value.
    static Pattern stutter(Pattern source, Pattern<int64_t> count);
    /// Each value from the pattern the index pattern names; an index out of range ends the switch.
    static Pattern switching(std::vector<Pattern> patterns, Pattern<int64_t> index);
    /// The patterns one after another.
    static Pattern concatenate(std::vector<Pattern> patterns);
    /// One value of each live pattern in turn, until all have ended.
    static Pattern roundRobin(std::vector<Pattern> patterns);
    /// One value of every pattern per step, as a list, until the first of them ends.
    static Pattern<std::vector<T>> tuple(std::vector<Pattern> patterns);
    /// One value of every non-empty list per round, shorter lists wrapping; `repeats` rounds (-1: without
    /// end; below -1 throws).
    static Pattern interleave(const std::vector<std::vector<T>>& lists, int64_t repeats);
    /// The source's values passed through `transform` (S is deduced from the source).
    template <class S>
    static Pattern map(Pattern<S> source, std::type_identity_t<std::function<T(const S&)>> transform);
    /// The source's values for which `predicate` is true.
    static Pattern filter(Pattern source, std::function<bool(const T&)> predicate);
    /// The source's values for which `predicate` is false.
    static Pattern reject(Pattern source, std::function<bool(const T&)> predicate);

    // Constructors of Double patterns.

    /// start, start + step, start + 2 step, ... (`length` values; negative: without end).
    static Pattern series(double start, double step, int64_t length) requires std::same_as<T, double>;
    /// start, start * ratio, start * ratio^2, ...
    static Pattern geometric(double start, double ratio, int64_t length) requires std::same_as<T, double>;
    /// Uniform draws in [low, high].
    static Pattern uniformRandom(double low, double high, int64_t length,
                                 std::optional<uint64_t> seed) requires std::same_as<T, double>;
    /// A random walk with steps in [-step, step], held to [low, high]; it starts from `start`, or from the
    /// middle of the range when none is given.
    static Pattern brownian(double low, double high, double step, std::optional<double> start, int64_t length,
                            std::optional<uint64_t> seed) requires std::same_as<T, double>;
    /// Normal draws (Box-Muller).
    static Pattern gaussian(double mean, double stdDev, int64_t length,
                            std::optional<uint64_t> seed) requires std::same_as<T, double>;
    /// Cauchy draws.
    static Pattern cauchy(double location, double scale, int64_t length,
                          std::optional<uint64_t> seed) requires std::same_as<T, double>;
    /// Beta draws from two gamma draws.
    static Pattern beta(double alpha, double beta, int64_t length,
                        std::optional<uint64_t> seed) requires std::same_as<T, double>;
    /// Running sums of the source, starting from `initial`.
    static Pattern accumulate(Pattern source, double initial) requires std::same_as<T, double>;
    /// The first source value, then differences of successive values.
    static Pattern difference(Pattern source) requires std::same_as<T, double>;
    /// The source's values wrapped into [low, high) (needs low < high; throws otherwise).
    static Pattern wrap(Pattern source, double low, double high) requires std::same_as<T, double>;
    /// The source's values clipped to [low, high] (needs low <= high; throws otherwise).
    static Pattern clip(Pattern source, double low, double high) requires std::same_as<T, double>;
    /// The source's values rounded to the nearest multiple of `step`, halves away from zero (needs step > 0;
    /// throws otherwise).
    static Pattern round(Pattern source, double step) requires std::same_as<T, double>;
    /// One-pole smoothing: value * (1 - c) + previous * c, with c clamped to [0, 1].
    static Pattern smooth(Pattern source, double coefficient) requires std::same_as<T, double>;

private:
    std::shared_ptr<PatternEngine<T>> _engine;
};

template <class T>
Pattern<T>::Pattern(std::shared_ptr<PatternEngine<T>> engine)
    : _engine(std::move(engine)) {
    if (!_engine) throw PatternError(PatternError::Kind::missingArgument, "a pattern needs an engine");
}

} // namespace QuenmoorSynth
