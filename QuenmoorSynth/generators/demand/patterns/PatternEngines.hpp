#pragma once

// The 26 pattern engines behind `Pattern` (see PatternEngine.hpp for the interface and its rules). Leaf
// engines make values themselves: a list in order or shuffled, arithmetic and geometric series, draws from
// random laws, a user callback. Combinators draw from other patterns through their handles: concatenation,
// interleaving, round robin, switching, repetition, limiting, dropping, stuttering, mapping, filtering,
// tuples, running sums, differences and smoothing.
//
// Counting rules shared by the leaf engines:
// - length-counted (series, geometric, uniform, Brownian, Gaussian, Cauchy, Beta): nothing, and no change,
//   once `_length` >= 0 values were given; a reset starts the count (and the walk or the product) again;
// - draw-counted (non-repeating, weighted): `_repeats` counts single values;
// - pass-counted (sequence, shuffle): `_repeats` counts passes through the list.
//
// Combinators that latch their end (closure, limit, repeat, stutter, switch, tuple) stay ended until a
// reset; the others ask their source again on every call. A reset resets the sources: lists in list order,
// then an index or count pattern. Each `next()` costs O(1) apart from the loops a Part of the sequence asks
// for (filter, stutter and drop pull until they find a value; see their comments).

#include "QuenmoorSynth/generators/demand/patterns/PatternEngine.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace QuenmoorSynth {

/// Most values a filter or a stutter pulls in one `next()` while it finds nothing to give. Past it the call
/// yields nothing (without latching), so an endless source that never matches cannot hang its thread.
inline constexpr int64_t patternSearchLimit = int64_t{1} << 20;

// Leaf engines of any element type.

template <class T>
class SequencePatternEngine final : public PatternEngine<T> {
public:
    SequencePatternEngine(std::vector<T> values, int64_t repeats, int64_t offset)
        : _values(std::move(values))
        , _repeats(repeats) {
        const auto n = static_cast<int64_t>(_values.size());
        _offset = n > 0 ? ((offset % n) + n) % n : 0;
        _index = _offset;
    }

    std::optional<T> next() override {
        if (isExhausted() || _values.empty()) return std::nullopt;
        std::optional<T> value(_values[static_cast<size_t>(_index)]);
        if (++_index == static_cast<int64_t>(_values.size())) {
            _index = 0;
            ++_cycleCount;
        }
        return value;
    }
    void reset() override {
        _index = _offset;
        _cycleCount = 0;
    }
    bool isExhausted() const override { return _repeats >= 0 && _cycleCount >= _repeats; }

private:
    std::vector<T> _values;
    int64_t _repeats;
    int64_t _offset = 0;
    int64_t _index = 0;
    int64_t _cycleCount = 0;
};

template <class T>
class ShufflePatternEngine final : public PatternEngine<T> {
public:
    /// Shuffles once (Fisher-Yates from the end, j = state rem (i + 1)) with a word seeded by the seed rule;
    /// the word is not kept.
    ShufflePatternEngine(std::vector<T> values, int64_t repeats, std::optional<uint64_t> seed)
        : _shuffled(std::move(values))
        , _repeats(repeats) {
        uint64_t state = RandomPatternBase::seedState(seed);
        for (size_t i = _shuffled.size() > 1 ? _shuffled.size() - 1 : 0; i >= 1; --i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            const auto j = static_cast<size_t>(state % static_cast<uint64_t>(i + 1));
            using std::swap;
            swap(_shuffled[i], _shuffled[j]);
        }
    }

    std::optional<T> next() override {
        if (isExhausted() || _shuffled.empty()) return std::nullopt;
        std::optional<T> value(_shuffled[static_cast<size_t>(_index)]);
        if (++_index == static_cast<int64_t>(_shuffled.size())) {
            _index = 0;
            ++_cycleCount;
        }
        return value;
    }
    void reset() override {
        _index = 0;
        _cycleCount = 0;
    }
    bool isExhausted() const override { return _repeats >= 0 && _cycleCount >= _repeats; }

private:
    std::vector<T> _shuffled;
    int64_t _repeats;
    int64_t _index = 0;
    int64_t _cycleCount = 0;
};

template <class T>
class NonRepeatingRandomPatternEngine final : public PatternEngine<T>, RandomPatternBase {
public:
    NonRepeatingRandomPatternEngine(std::vector<T> values, int64_t repeats, std::optional<uint64_t> seed)
        : RandomPatternBase(seed)
        , _values(std::move(values))
        , _repeats(repeats) {}

    /// With one value no random step is taken; otherwise indices are drawn until one differs from the last.
    std::optional<T> next() override {
        if (isExhausted() || _values.empty()) return std::nullopt;
        const auto n = static_cast<uint64_t>(_values.size());
        int64_t index = 0;
        if (n > 1) {
            do {
                index = static_cast<int64_t>(stepState() % n);
            } while (index == _lastIndex);
        }
        _lastIndex = index;
        ++_responseCount;
        return _values[static_cast<size_t>(index)];
    }
    void reset() override {
        _responseCount = 0;
        _lastIndex = -1;
    }
    bool isExhausted() const override { return _repeats >= 0 && _responseCount >= _repeats; }

private:
    std::vector<T> _values;
    int64_t _repeats;
    int64_t _responseCount = 0;
    int64_t _lastIndex = -1;
};

/// The cumulative distribution of `weights` (checked: as many as `valueCount`, finite, not negative, with a
/// positive sum; throws PatternError otherwise). The last entry is exactly 1.
std::vector<double> weightedCumulative(size_t valueCount, const std::vector<double>& weights);

template <class T>
class WeightedRandomPatternEngine final : public PatternEngine<T>, RandomPatternBase {
public:
    WeightedRandomPatternEngine(std::vector<T> values, const std::vector<double>& weights, int64_t repeats,
                                std::optional<uint64_t> seed)
        : RandomPatternBase(seed)
        , _values(std::move(values))
        , _cumulative(weightedCumulative(_values.size(), weights))
        , _repeats(repeats) {}

    std::optional<T> next() override {
        if (isExhausted() || _values.empty()) return std::nullopt;
        const double u = unitDraw();
        size_t index = _cumulative.size() - 1;
        for (size_t k = 0; k < _cumulative.size(); ++k) {
            if (u < _cumulative[k]) {
                index = k;
                break;
            }
        }
        ++_responseCount;
        return _values[index];
    }
    void reset() override { _responseCount = 0; }
    bool isExhausted() const override { return _repeats >= 0 && _responseCount >= _repeats; }

private:
    std::vector<T> _values;
    std::vector<double> _cumulative;
    int64_t _repeats;
    int64_t _responseCount = 0;
};

template <class T>
class ClosurePatternEngine final : public PatternEngine<T> {
public:
    explicit ClosurePatternEngine(std::function<std::optional<T>()> body)
        : _body(std::move(body)) {}

    std::optional<T> next() override {
        if (_exhausted) return std::nullopt;
        std::optional<T> value = _body ? _body() : std::nullopt;
        if (!value) _exhausted = true;
        return value;
    }
    /// Only clears the end: the callback keeps whatever state it has of its own.
    void reset() override { _exhausted = false; }
    bool isExhausted() const override { return _exhausted; }

private:
    std::function<std::optional<T>()> _body;
    bool _exhausted = false;
};

template <class T>
class InterleavePatternEngine final : public PatternEngine<T> {
public:
    /// Keeps the non-empty lists. Repeats below -1 throw PatternError.
    InterleavePatternEngine(const std::vector<std::vector<T>>& lists, int64_t repeats)
        : _repeats(repeats) {
        if (repeats < -1) throw PatternError::countOutOfRange("Pattern.interleave", repeats, -1);
        for (const std::vector<T>& list : lists)
            if (!list.empty()) _lists.push_back(list);
    }

    std::optional<T> next() override {
        if (isExhausted()) return std::nullopt;
        const std::vector<T>& list = _lists[static_cast<size_t>(_innerStep)];
        std::optional<T> value(list[static_cast<size_t>(_outerStep % static_cast<int64_t>(list.size()))]);
        if (++_innerStep == static_cast<int64_t>(_lists.size())) {
            _innerStep = 0;
            ++_outerStep;
        }
        return value;
    }
    void reset() override {
        _outerStep = 0;
        _innerStep = 0;
    }
    bool isExhausted() const override { return _lists.empty() || (_repeats >= 0 && _outerStep >= _repeats); }

private:
    std::vector<std::vector<T>> _lists;
    int64_t _repeats;
    int64_t _outerStep = 0;
    int64_t _innerStep = 0;
};

// Combinators of any element type.

template <class T>
class ConcatenatePatternEngine final : public PatternEngine<T> {
public:
    explicit ConcatenatePatternEngine(std::vector<Pattern<T>> patterns)
        : _patterns(std::move(patterns)) {}

    std::optional<T> next() override {
        while (_activeIndex < static_cast<int64_t>(_patterns.size())) {
            if (std::optional<T> value = _patterns[static_cast<size_t>(_activeIndex)].next()) return value;
            ++_activeIndex;
        }
        return std::nullopt;
    }
    void reset() override {
        for (const Pattern<T>& pattern : _patterns)
            pattern.reset();
        _activeIndex = 0;
    }
    bool isExhausted() const override { return _activeIndex >= static_cast<int64_t>(_patterns.size()); }

private:
    std::vector<Pattern<T>> _patterns;
    int64_t _activeIndex = 0;
};

template <class T>
class RoundRobinPatternEngine final : public PatternEngine<T> {
public:
    explicit RoundRobinPatternEngine(std::vector<Pattern<T>> patterns)
        : _patterns(std::move(patterns))
        , _alive(_patterns.size(), true)
        , _aliveCount(static_cast<int64_t>(_patterns.size())) {}

    std::optional<T> next() override {
        const auto n = static_cast<int64_t>(_patterns.size());
        while (_aliveCount >= 1) {
            int64_t skipped = 0;
            int64_t pos = _cursor;
            while (!_alive[static_cast<size_t>(pos)]) {
                _cursor = (pos + 1) % n;
                if (++skipped == n) return std::nullopt;
                pos = _cursor;
            }
            _cursor = (pos + 1) % n;
            if (std::optional<T> value = _patterns[static_cast<size_t>(pos)].next()) return value;
            _alive[static_cast<size_t>(pos)] = false;
            --_aliveCount;
        }
        return std::nullopt;
    }
    void reset() override {
        for (const Pattern<T>& pattern : _patterns)
            pattern.reset();
        _alive.assign(_patterns.size(), true);
        _aliveCount = static_cast<int64_t>(_patterns.size());
        _cursor = 0;
    }
    bool isExhausted() const override { return _aliveCount == 0; }

private:
    std::vector<Pattern<T>> _patterns;
    std::vector<bool> _alive;
    int64_t _cursor = 0;
    int64_t _aliveCount;
};

template <class T>
class SwitchPatternEngine final : public PatternEngine<T> {
public:
    SwitchPatternEngine(std::vector<Pattern<T>> patterns, Pattern<int64_t> indexPattern)
        : _patterns(std::move(patterns))
        , _indexPattern(std::move(indexPattern)) {}

    std::optional<T> next() override {
        if (_exhaustedLatch) return std::nullopt;
        const std::optional<int64_t> index = _indexPattern.next();
        if (index && *index >= 0 && *index < static_cast<int64_t>(_patterns.size()))
            if (std::optional<T> value = _patterns[static_cast<size_t>(*index)].next()) return value;
        _exhaustedLatch = true;
        return std::nullopt;
    }
    void reset() override {
        for (const Pattern<T>& pattern : _patterns)
            pattern.reset();
        _indexPattern.reset();
        _exhaustedLatch = false;
    }
    bool isExhausted() const override { return _exhaustedLatch; }

private:
    std::vector<Pattern<T>> _patterns;
    Pattern<int64_t> _indexPattern;
    bool _exhaustedLatch = false;
};

template <class T>
class RepeatPatternEngine final : public PatternEngine<T> {
public:
    /// A count below -1 throws PatternError.
    RepeatPatternEngine(Pattern<T> pattern, int64_t count)
        : _pattern(std::move(pattern))
        , _count(count) {
        if (count < -1) throw PatternError::countOutOfRange("Pattern.repeating", count, -1);
    }

    std::optional<T> next() override {
        if (isExhausted()) return std::nullopt;
        if (std::optional<T> value = _pattern.next()) return value;
        ++_cycleIndex;
        if (_count >= 0 && _cycleIndex >= _count) return std::nullopt;
        _pattern.reset();
        if (std::optional<T> value = _pattern.next()) return value;
        _exhaustedLatch = true;
        return std::nullopt;
    }
    void reset() override {
        _cycleIndex = 0;
        _exhaustedLatch = false;
        _pattern.reset();
    }
    bool isExhausted() const override { return _exhaustedLatch || (_count >= 0 && _cycleIndex >= _count); }

private:
    Pattern<T> _pattern;
    int64_t _count;
    int64_t _cycleIndex = 0;
    bool _exhaustedLatch = false;
};

template <class T>
class LimitPatternEngine final : public PatternEngine<T> {
public:
    /// A count below 0 throws PatternError.
    LimitPatternEngine(Pattern<T> pattern, int64_t count)
        : _pattern(std::move(pattern))
        , _count(count) {
        if (count < 0) throw PatternError::countOutOfRange("Pattern.limit", count, 0);
    }

    std::optional<T> next() override {
        if (isExhausted()) return std::nullopt;
        std::optional<T> value = _pattern.next();
        if (!value)
            _exhaustedLatch = true;
        else
            ++_index;
        return value;
    }
    void reset() override {
        _index = 0;
        _exhaustedLatch = false;
        _pattern.reset();
    }
    bool isExhausted() const override { return _exhaustedLatch || _index >= _count; }

private:
    Pattern<T> _pattern;
    int64_t _count;
    int64_t _index = 0;
    bool _exhaustedLatch = false;
};

template <class T>
class DropPatternEngine final : public PatternEngine<T> {
public:
    /// A count below 0 throws PatternError.
    DropPatternEngine(Pattern<T> pattern, int64_t count)
        : _pattern(std::move(pattern))
        , _dropCount(count)
        , _dropsRemaining(count) {
        if (count < 0) throw PatternError::countOutOfRange("Pattern.drop", count, 0);
    }

    std::optional<T> next() override {
        while (_dropsRemaining > 0) {
            if (!_pattern.next()) {
                _dropsRemaining = 0;
                return std::nullopt;
            }
            --_dropsRemaining;
        }
        return _pattern.next();
    }
    void reset() override {
        _pattern.reset();
        _dropsRemaining = _dropCount;
    }
    bool isExhausted() const override { return _dropsRemaining > 0 ? false : _pattern.isExhausted(); }

private:
    Pattern<T> _pattern;
    int64_t _dropCount;
    int64_t _dropsRemaining;
};

template <class T>
class StutterPatternEngine final : public PatternEngine<T> {
public:
    StutterPatternEngine(Pattern<T> pattern, Pattern<int64_t> countPattern)
        : _pattern(std::move(pattern))
        , _countPattern(std::move(countPattern)) {}

    /// The count is read once per source value, after the value. A value whose count is 0 or less is
    /// dropped; after patternSearchLimit dropped values in one call the call yields nothing.
    std::optional<T> next() override {
        if (_exhaustedLatch) return std::nullopt;
        int64_t pulls = 0;
        while (_remainingRepeats <= 0) {
            if (pulls++ == patternSearchLimit) return std::nullopt;
            std::optional<T> value = _pattern.next();
            if (!value) {
                _exhaustedLatch = true;
                return std::nullopt;
            }
            const std::optional<int64_t> count = _countPattern.next();
            if (!count) {
                _exhaustedLatch = true;
                return std::nullopt;
            }
            _currentValue = std::move(value);
            _remainingRepeats = *count;
        }
        --_remainingRepeats;
        return _currentValue;
    }
    void reset() override {
        _pattern.reset();
        _countPattern.reset();
        _currentValue.reset();
        _remainingRepeats = 0;
        _exhaustedLatch = false;
    }
    bool isExhausted() const override { return _exhaustedLatch; }

private:
    Pattern<T> _pattern;
    Pattern<int64_t> _countPattern;
    std::optional<T> _currentValue;
    int64_t _remainingRepeats = 0;
    bool _exhaustedLatch = false;
};

template <class T>
class TuplePatternEngine final : public PatternEngine<std::vector<T>> {
public:
    explicit TuplePatternEngine(std::vector<Pattern<T>> patterns)
        : _patterns(std::move(patterns)) {}

    /// Builds a new list on every call: the one engine whose `next()` allocates.
    std::optional<std::vector<T>> next() override {
        if (_exhaustedLatch) return std::nullopt;
        if (_patterns.empty()) {
            _exhaustedLatch = true;
            return std::nullopt;
        }
        std::vector<T> values;
        values.reserve(_patterns.size());
        for (const Pattern<T>& pattern : _patterns) {
            std::optional<T> value = pattern.next();
            if (!value) {
                _exhaustedLatch = true;
                return std::nullopt;
            }
            values.push_back(std::move(*value));
        }
        return values;
    }
    void reset() override {
        for (const Pattern<T>& pattern : _patterns)
            pattern.reset();
        _exhaustedLatch = false;
    }
    bool isExhausted() const override { return _exhaustedLatch; }

private:
    std::vector<Pattern<T>> _patterns;
    bool _exhaustedLatch = false;
};

template <class S, class T>
class MapPatternEngine final : public PatternEngine<T> {
public:
    /// A null transform throws PatternError.
    MapPatternEngine(Pattern<S> pattern, std::function<T(const S&)> transform)
        : _pattern(std::move(pattern))
        , _transform(std::move(transform)) {
        if (!_transform)
            throw PatternError(PatternError::Kind::missingArgument, "Pattern.map needs a transform");
    }

    std::optional<T> next() override {
        std::optional<S> value = _pattern.next();
        if (!value) return std::nullopt;
        return _transform(*value);
    }
    void reset() override { _pattern.reset(); }
    bool isExhausted() const override { return _pattern.isExhausted(); }

private:
    Pattern<S> _pattern;
    std::function<T(const S&)> _transform;
};

template <class T>
class FilterPatternEngine final : public PatternEngine<T> {
public:
    /// A null predicate throws PatternError.
    FilterPatternEngine(Pattern<T> pattern, std::function<bool(const T&)> predicate)
        : _pattern(std::move(pattern))
        , _predicate(std::move(predicate)) {
        if (!_predicate)
            throw PatternError(PatternError::Kind::missingArgument, "Pattern.filter needs a predicate");
    }

    /// Pulls until a value passes; after patternSearchLimit rejected values the call yields nothing.
    std::optional<T> next() override {
        for (int64_t pulls = 0; pulls < patternSearchLimit; ++pulls) {
            std::optional<T> value = _pattern.next();
            if (!value || _predicate(*value)) return value;
        }
        return std::nullopt;
    }
    void reset() override { _pattern.reset(); }
    bool isExhausted() const override { return _pattern.isExhausted(); }

private:
    Pattern<T> _pattern;
    std::function<bool(const T&)> _predicate;
};

// Engines of Double values (PatternEngines.cpp).

class SeriesPatternEngine final : public PatternEngine<double> {
public:
    SeriesPatternEngine(double start, double step, int64_t length);
    std::optional<double> next() override;
    void reset() override;
    bool isExhausted() const override;

private:
    double _start, _step;
    int64_t _length, _index = 0;
};

class GeometricPatternEngine final : public PatternEngine<double> {
public:
    GeometricPatternEngine(double start, double ratio, int64_t length);
    std::optional<double> next() override;
    void reset() override;
    bool isExhausted() const override;

private:
    double _start, _ratio;
    int64_t _length, _index = 0;
    double _current;
};

class UniformRandomPatternEngine final : public PatternEngine<double>, RandomPatternBase {
public:
    UniformRandomPatternEngine(double low, double high, int64_t length, std::optional<uint64_t> seed);
    std::optional<double> next() override;
    void reset() override;
    bool isExhausted() const override;

private:
    double _low, _high;
    int64_t _length, _index = 0;
};

class BrownianPatternEngine final : public PatternEngine<double>, RandomPatternBase {
public:
    /// Without a start the walk starts from (low + high) * 0.5.
    BrownianPatternEngine(double low, double high, double step, std::optional<double> start, int64_t length,
                          std::optional<uint64_t> seed);
    std::optional<double> next() override;
    void reset() override;
    bool isExhausted() const override;

private:
    double _low, _high, _step, _initialState;
    int64_t _length, _index = 0;
    double _current;
};

class GaussianPatternEngine final : public PatternEngine<double>, RandomPatternBase {
public:
    GaussianPatternEngine(double mean, double stdDev, int64_t length, std::optional<uint64_t> seed);
    std::optional<double> next() override;
    void reset() override;
    bool isExhausted() const override;

private:
    double _mean, _stdDev;
    int64_t _length, _index = 0;
};

class CauchyPatternEngine final : public PatternEngine<double>, RandomPatternBase {
public:
    CauchyPatternEngine(double location, double scale, int64_t length, std::optional<uint64_t> seed);
    std::optional<double> next() override;
    void reset() override;
    bool isExhausted() const override;

private:
    double _location, _scale;
    int64_t _length, _index = 0;
};

class BetaPatternEngine final : public PatternEngine<double>, RandomPatternBase {
public:
    BetaPatternEngine(double alpha, double beta, int64_t length, std::optional<uint64_t> seed);
    std::optional<double> next() override;
    void reset() override;
    bool isExhausted() const override;

private:
    double _alpha, _beta;
    int64_t _length, _index = 0;
};

class AccumulatePatternEngine final : public PatternEngine<double> {
public:
    AccumulatePatternEngine(Pattern<double> pattern, double initial);
    std::optional<double> next() override;
    void reset() override;
    bool isExhausted() const override;

private:
    Pattern<double> _pattern;
    double _initial, _total;
};

class DifferencePatternEngine final : public PatternEngine<double> {
public:
    explicit DifferencePatternEngine(Pattern<double> pattern);
    std::optional<double> next() override;
    void reset() override;
    bool isExhausted() const override;

private:
    Pattern<double> _pattern;
    double _previous = 0.0;
    bool _hasPrevious = false;
};

class SmoothPatternEngine final : public PatternEngine<double> {
public:
    /// The coefficient is clamped to [0, 1] (NaN counts as 0).
    SmoothPatternEngine(Pattern<double> pattern, double coefficient);
    std::optional<double> next() override;
    void reset() override;
    bool isExhausted() const override;

private:
    Pattern<double> _pattern;
    double _coefficient, _complement;
    double _previous = 0.0;
    bool _hasPrevious = false;
};

/// The value functions of Pattern.wrap, Pattern.clip and Pattern.round; range = high - low.
double patternWrap(double x, double low, double range) noexcept;
double patternClip(double x, double low, double high) noexcept;
double patternRound(double x, double step) noexcept;

} // namespace QuenmoorSynth
