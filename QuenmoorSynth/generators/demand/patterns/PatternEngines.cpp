/*
 * Holds the pattern code that does not depend on an element type: error text, the random word, the
 * weight table, the engines of Double values and the functions behind wrap, clip and round.
 * Engines with a length test their count first, then compute a value and advance the count;
 * isExhausted repeats the same test, so both agree. Random engines draw only after that test, so
 * pulling an ended sequence leaves the random word alone, and their reset rewinds the count but
 * not the word. Engines with a source pull one value per step, pass its end on and reset it
 * together with their own memory.
 */
#include "QuenmoorSynth/generators/demand/patterns/PatternEngines.hpp"

#include "QuenmoorSynth/platform/Defaults.hpp"
#include "QuenmoorSynth/services/QuenmoorRandom.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <string>

namespace QuenmoorSynth {

namespace {

// The smallest positive double (bit pattern 1), the floor of the random laws' spreads.
constexpr double smallestPositive = std::numeric_limits<double>::denorm_min();

// The length-counted rule: a length >= 0 ends the sequence after that many values.
bool lengthReached(int64_t length, int64_t index) noexcept {
    // A length of 3 lets indices 0, 1 and 2 through and ends at 3; a length of 0 is ended from the
    // start, and a negative one fails the first test at any index.
    return length >= 0 && index >= length;
}

} // namespace

// Builds the error but does not throw it; that is left to the caller. For a minimum of 0 and a
// count of -2 the text ends in "needs a count of at least 0, not -2".
PatternError PatternError::countOutOfRange(const char* operation, int64_t count, int64_t minimum,
                                           std::optional<int64_t> maximum) {
    std::string message = std::string(operation) + " needs a count of at least " + std::to_string(minimum);
    if (maximum) message += " and at most " + std::to_string(*maximum);
    message += ", not " + std::to_string(count);
    return PatternError(Kind::countOutOfRange, std::move(message));
}

uint64_t RandomPatternBase::seedState(std::optional<uint64_t> seed) noexcept {
    const uint64_t value = seed ? *seed : QuenmoorRandom::clockSeed();
    // Zero has to be replaced whether it came from the caller or the clock: xorshift maps 0 to 0,
    // so the word would never change.
    return value == 0 ? quenmoorGranularDefaultSeed : value;
}

double RandomPatternBase::unitDraw() noexcept {
    return QuenmoorRandom::unit(_rngState);
}

uint64_t RandomPatternBase::stepState() noexcept {
    // The new word must be stored, or the next draw would repeat this one.
    _rngState = QuenmoorRandom::step(_rngState);
    return _rngState;
}

// Turns weights into rising upper edges in [0, 1]: weights 1, 1, 2 add up to 4 and give 0.25, 0.5,
// 1. A weight of 0 repeats the edge before it, which leaves its value no room of its own.
std::vector<double> weightedCumulative(size_t valueCount, const std::vector<double>& weights) {
    using Kind = PatternError::Kind;
    // Checked first because back() below needs at least one element.
    if (valueCount == 0)
        throw PatternError(Kind::emptyValues, "Pattern.weightedRandom needs at least one value");
    if (weights.size() != valueCount)
        throw PatternError(Kind::weightCountMismatch, "Pattern.weightedRandom needs one weight per value: " +
                                                          std::to_string(valueCount) + " values, " +
                                                          std::to_string(weights.size()) + " weights");
    double total = 0.0;
    for (double weight : weights) {
        // The finite test is what catches NaN, since NaN < 0 is false.
        if (!std::isfinite(weight) || weight < 0.0)
            throw PatternError(Kind::invalidWeight,
                               "Pattern.weightedRandom needs finite weights that are not negative");
        total += weight;
    }
    // The sum is the divisor below, so a list of nothing but zeros has to stop here.
    if (!(total > 0.0))
        throw PatternError(Kind::weightSumNotPositive,
                           "Pattern.weightedRandom needs weights with a sum above 0");
    std::vector<double> cumulative(weights.size());
    double running = 0.0;
    for (size_t k = 0; k < weights.size(); ++k) {
        running += weights[k];
        cumulative[k] = running / total;
    }
    // The top edge must be exactly 1, because unitDraw can return 1 and a draw above the last edge
    // would belong to no value.
    cumulative.back() = 1.0;
    return cumulative;
}

// Series

SeriesPatternEngine::SeriesPatternEngine(double start, double step, int64_t length)
    : _start(start)
    , _step(step)
    , _length(length) {}

std::optional<double> SeriesPatternEngine::next() {
    if (lengthReached(_length, _index)) return std::nullopt;
    // Computed from the index rather than by repeated adding, so rounding errors do not build up
    // over a long series. Start 1 and step 0.5 give 1, 1.5, 2.
    const double value = static_cast<double>(_index) * _step + _start;
    ++_index;
    return value;
}

void SeriesPatternEngine::reset() {
    _index = 0;
}

bool SeriesPatternEngine::isExhausted() const {
    return lengthReached(_length, _index);
}

// Geometric

GeometricPatternEngine::GeometricPatternEngine(double start, double ratio, int64_t length)
    : _start(start)
    , _ratio(ratio)
    , _length(length)
    , _current(start) {}

std::optional<double> GeometricPatternEngine::next() {
    if (lengthReached(_length, _index)) return std::nullopt;
    // The value is taken before the multiplication, so the first one is the start itself: start 2
    // and ratio 3 give 2, 6, 18.
    const double value = _current;
    _current = _ratio * _current;
    ++_index;
    return value;
}

void GeometricPatternEngine::reset() {
    _index = 0;
    // Must go back together with the count, or the new pass would carry on from the last product.
    _current = _start;
}

bool GeometricPatternEngine::isExhausted() const {
    return lengthReached(_length, _index);
}

// UniformRandom

UniformRandomPatternEngine::UniformRandomPatternEngine(double low, double high, int64_t length,
                                                       std::optional<uint64_t> seed)
    : RandomPatternBase(seed)
    , _low(low)
    , _high(high)
    , _length(length) {}

std::optional<double> UniformRandomPatternEngine::next() {
    if (lengthReached(_length, _index)) return std::nullopt;
    const double u = unitDraw();
    ++_index;
    // A draw of 0.25 between 0 and 10 gives 2.5. The bounds are not ordered or checked here.
    return (_high - _low) * u + _low;
}

void UniformRandomPatternEngine::reset() {
    _index = 0;
}

bool UniformRandomPatternEngine::isExhausted() const {
    return lengthReached(_length, _index);
}

// Brownian

BrownianPatternEngine::BrownianPatternEngine(double low, double high, double step,
                                             std::optional<double> start, int64_t length,
                                             std::optional<uint64_t> seed)
    : RandomPatternBase(seed)
    , _low(low)
    , _high(high)
    , _step(step)
    , _initialState(start ? *start : (low + high) * 0.5)
    , _length(length)
    , _current(_initialState) {}

std::optional<double> BrownianPatternEngine::next() {
    if (lengthReached(_length, _index)) return std::nullopt;
    const double u = unitDraw();
    // Maps the draw from [0, 1] to a step in [-step, step]: with a step of 2, a draw of 0.75 moves
    // the walk by +1. The starting point itself is never handed out, only used as the base of the
    // first step.
    double x = (_step + _step) * u - _step + _current;
    // The walk stops at a bound instead of bouncing off it, and the held value is what gets
    // stored: 9.5 + 1 under a high of 10 becomes 10, and the next step leaves from 10. This also
    // pulls in a start that lies outside the range. A NaN fails both comparisons and becomes high.
    if (x <= _low) x = _low;
    x = x < _high ? x : _high;
    _current = x;
    ++_index;
    return x;
}

void BrownianPatternEngine::reset() {
    _index = 0;
    _current = _initialState;
}

bool BrownianPatternEngine::isExhausted() const {
    return lengthReached(_length, _index);
}

// Gaussian. The spread floors are explicit comparisons, not max(tiny, x): under the audio thread's
// flush-to-zero mode the smallest positive double reads as 0, and a max() against it would let 0 through
// where the floor is meant to hold.

GaussianPatternEngine::GaussianPatternEngine(double mean, double stdDev, int64_t length,
                                             std::optional<uint64_t> seed)
    : RandomPatternBase(seed)
    , _mean(mean)
    , _stdDev(stdDev)
    , _length(length) {}

std::optional<double> GaussianPatternEngine::next() {
    if (lengthReached(_length, _index)) return std::nullopt;
    // Each value uses two draws, the first for the radius and the second for the angle, so
    // swapping them changes the sequence a seed gives.
    const double u1 = unitDraw();
    const double u2 = unitDraw();
    // A negative deviation counts by its size.
    const double magnitude = std::fabs(_stdDev);
    const double s = magnitude > smallestPositive ? magnitude : smallestPositive;
    // Keeps the logarithm away from 0. As the smallest draw is 2^-64, the radius stays below about
    // 9.42 spreads.
    const double radiusArgument = u1 > smallestPositive ? u1 : smallestPositive;
    ++_index;
    return _mean + std::cos(2.0 * std::numbers::pi * u2) * (std::sqrt(-2.0 * std::log(radiusArgument)) * s);
}

void GaussianPatternEngine::reset() {
    _index = 0;
}

bool GaussianPatternEngine::isExhausted() const {
    return lengthReached(_length, _index);
}

// Cauchy

CauchyPatternEngine::CauchyPatternEngine(double location, double scale, int64_t length,
                                         std::optional<uint64_t> seed)
    : RandomPatternBase(seed)
    , _location(location)
    , _scale(scale)
    , _length(length) {}

std::optional<double> CauchyPatternEngine::next() {
    if (lengthReached(_length, _index)) return std::nullopt;
    double u = unitDraw();
    // Written as a negation so that NaN would take the floor as well.
    if (!(u > smallestPositive)) u = smallestPositive;
    if (u > 1.0) u = 1.0;
    const double magnitude = std::fabs(_scale);
    const double s = magnitude > smallestPositive ? magnitude : smallestPositive;
    ++_index;
    // A draw of 0.5 gives the location, 0.75 gives location + s and 0.25 gives location - s. At a
    // draw of 1 the tangent is huge but finite, since the double nearest to pi/2 is not exactly
    // pi/2.
    return _location + std::tan((u - 0.5) * std::numbers::pi) * s;
}

void CauchyPatternEngine::reset() {
    _index = 0;
}

bool CauchyPatternEngine::isExhausted() const {
    return lengthReached(_length, _index);
}

// Beta: x / (x + y) of two gamma draws. When both draws underflow to 0 the ratio is 0, the value the
// floored divisor gives without flush-to-zero; the explicit test keeps it 0 (not 0 / 0) under flush-to-zero.

BetaPatternEngine::BetaPatternEngine(double alpha, double beta, int64_t length, std::optional<uint64_t> seed)
    : RandomPatternBase(seed)
    , _alpha(alpha)
    , _beta(beta)
    , _length(length) {}

std::optional<double> BetaPatternEngine::next() {
    if (lengthReached(_length, _index)) return std::nullopt;
    constexpr double shapeFloor = 1e-6;
    // Shapes that are 0, negative or NaN are all replaced by the floor.
    const double a = _alpha > shapeFloor ? _alpha : shapeFloor;
    const double b = _beta > shapeFloor ? _beta : shapeFloor;
    // Both draws advance the same word, so they stay separate statements: within one expression
    // their order would be unspecified, and a seed could give different values.
    const double x = QuenmoorRandom::gamma(a, _rngState);
    const double y = QuenmoorRandom::gamma(b, _rngState);
    const double sum = x + y;
    ++_index;
    return sum > 0.0 ? x / sum : 0.0;
}

void BetaPatternEngine::reset() {
    _index = 0;
}

bool BetaPatternEngine::isExhausted() const {
    return lengthReached(_length, _index);
}

// Accumulate, Difference, Smooth

AccumulatePatternEngine::AccumulatePatternEngine(Pattern<double> pattern, double initial)
    : _pattern(std::move(pattern))
    , _initial(initial)
    , _total(initial) {}

std::optional<double> AccumulatePatternEngine::next() {
    const std::optional<double> value = _pattern.next();
    if (!value) return std::nullopt;
    // With an initial value of 10, a source of 1, 2, 3 gives 11, 13, 16; the initial value itself
    // is not handed out. The end of the source leaves the total unchanged.
    _total = *value + _total;
    return _total;
}

void AccumulatePatternEngine::reset() {
    _pattern.reset();
    _total = _initial;
}

bool AccumulatePatternEngine::isExhausted() const {
    return _pattern.isExhausted();
}

DifferencePatternEngine::DifferencePatternEngine(Pattern<double> pattern)
    : _pattern(std::move(pattern)) {}

std::optional<double> DifferencePatternEngine::next() {
    const std::optional<double> value = _pattern.next();
    if (!value) return std::nullopt;
    // A source of 5, 8, 6 gives 5, 3, -2, so there are as many results as source values.
    const double result = _hasPrevious ? *value - _previous : *value;
    _previous = *value;
    _hasPrevious = true;
    return result;
}

void DifferencePatternEngine::reset() {
    _pattern.reset();
    _previous = 0.0;
    _hasPrevious = false;
}

bool DifferencePatternEngine::isExhausted() const {
    return _pattern.isExhausted();
}

// The nested choice clamps the coefficient and turns NaN into 0, as NaN fails both comparisons.
// The complement is computed from the clamped member, which must therefore be declared before it.
SmoothPatternEngine::SmoothPatternEngine(Pattern<double> pattern, double coefficient)
    : _pattern(std::move(pattern))
    , _coefficient(coefficient > 1.0 ? 1.0 : (coefficient > 0.0 ? coefficient : 0.0))
    , _complement(1.0 - _coefficient) {}

std::optional<double> SmoothPatternEngine::next() {
    const std::optional<double> value = _pattern.next();
    if (!value) return std::nullopt;
    // The first value passes unchanged; blending it with the initial 0 would drag it down, for
    // example 10 to 5 at a coefficient of 0.5. With 0.25, a source of 0, 8, 8 gives 0, 6, 7.5. A
    // coefficient of 1 holds the first value.
    const double result = _hasPrevious ? *value * _complement + _previous * _coefficient : *value;
    // Keeps the smoothed result, not the source value, so that earlier values go on fading through
    // later ones.
    _previous = result;
    _hasPrevious = true;
    return result;
}

void SmoothPatternEngine::reset() {
    _pattern.reset();
    _previous = 0.0;
    _hasPrevious = false;
}

bool SmoothPatternEngine::isExhausted() const {
    return _pattern.isExhausted();
}

// Value functions

double patternWrap(double x, double low, double range) noexcept {
    // Needs a range above 0. With low 2 and range 10, x = -3 gives d = -5, whose floor(d / range)
    // is -1, so r is 5 and the result 7.
    const double d = x - low;
    double r = d - std::floor(d / range) * range;
    // Rounding can put r on the excluded end: a d of -1e-20 with range 10 adds up to exactly 10,
    // which has to become 0. The next line covers a slip below 0.
    if (r >= range) r -= range;
    if (r < 0.0) r += range;
    return r + low;
}

double patternClip(double x, double low, double high) noexcept {
    // NaN fails both comparisons here and comes out as high.
    const double floored = x <= low ? low : x;
    return floored < high ? floored : high;
}

double patternRound(double x, double step) noexcept {
    // With a step of 0.25, 0.4 becomes 1.6 steps, rounds to 2 and gives 0.5; -0.375 is -1.5 steps,
    // which rounds to -2 and gives -0.5.
    return std::round(x / step) * step;
}

} // namespace QuenmoorSynth
