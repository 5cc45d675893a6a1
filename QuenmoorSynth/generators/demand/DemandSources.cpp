/*
 * Implements sources that hand out one value per pull. The numeric and list patterns at the top
 * pass their arguments to PatternEngineDemand, while the sequence, the random choice and the
 * sources that combine others keep their own counters here. Combining sources pull their children
 * on demand and hold them by shared pointer, so a child used elsewhere too advances for all its
 * holders. Resetting a combining source also resets its children.
 */
#include "QuenmoorSynth/generators/demand/DemandSources.hpp"

#include "QuenmoorSynth/services/QuenmoorRandom.hpp"

#include <cmath>
#include <string>
#include <utility>

namespace QuenmoorSynth {

namespace {

std::shared_ptr<DemandGenerator> checkedSource(std::shared_ptr<DemandGenerator> demand, const char* owner) {
    if (!demand)
        throw PatternError(PatternError::Kind::missingArgument,
                           std::string(owner) + " was given a null source");
    return demand;
}

// An empty list passes; a concatenation or switch built on it then yields nothing at its first
// pull.
std::vector<std::shared_ptr<DemandGenerator>>
checkedSources(std::vector<std::shared_ptr<DemandGenerator>> demands, const char* owner) {
    for (const auto& demand : demands)
        checkedSource(demand, owner);
    return demands;
}

} // namespace

DemandBrownian::DemandBrownian(double low, double high, double step, std::optional<double> start,
                               int64_t length, std::optional<uint64_t> seed)
    : PatternEngineDemand(low, high, step, start, length, seed) {}

DemandGeometric::DemandGeometric(double start, double ratio, int64_t length)
    : PatternEngineDemand(start, ratio, length) {}

DemandNonRepeatingRandom::DemandNonRepeatingRandom(std::vector<double> values, int64_t repeats,
                                                   std::optional<uint64_t> seed)
    : PatternEngineDemand(std::move(values), repeats, seed) {}

DemandSeries::DemandSeries(double start, double step, int64_t length)
    : PatternEngineDemand(start, step, length) {}

DemandShuffle::DemandShuffle(std::vector<double> values, int64_t repeats, std::optional<uint64_t> seed)
    : PatternEngineDemand(std::move(values), repeats, seed) {}

DemandUniformRandom::DemandUniformRandom(double low, double high, int64_t length,
                                         std::optional<uint64_t> seed)
    : PatternEngineDemand(low, high, length, seed) {}

DemandWeightedRandom::DemandWeightedRandom(std::vector<double> values, const std::vector<double>& weights,
                                           int64_t repeats, std::optional<uint64_t> seed)
    : PatternEngineDemand(std::move(values), weights, repeats, seed) {}

// Sequence

DemandSequence::DemandSequence(std::vector<double> values, int64_t repeats)
    : _values(std::move(values))
    , _repeats(repeats) {}

// The values {1, 2} with 2 repeats give 1, 2, 1, 2 and then nothing. A negative repeat count runs
// without end, and 0 yields nothing at all.
std::optional<double> DemandSequence::nextValue() {
    if ((_repeats >= 0 && _cycleCount >= _repeats) || _values.empty()) return std::nullopt;
    const double value = _values[static_cast<size_t>(_index)];
    // Wrapping right after the last value keeps _index inside the list and completes the pass at
    // once, so isExhausted() turns true with the final value, not one pull later.
    if (++_index == static_cast<int64_t>(_values.size())) {
        _index = 0;
        ++_cycleCount;
    }
    return value;
}

void DemandSequence::reset() {
    _index = 0;
    _cycleCount = 0;
}

bool DemandSequence::isExhausted() const {
    return _repeats >= 0 && _cycleCount >= _repeats;
}

// Random

DemandRandom::DemandRandom(std::vector<double> values, int64_t repeats, std::optional<uint64_t> seed)
    : _values(std::move(values))
    , _repeats(repeats)
    , _rngState(RandomPatternBase::seedState(seed)) {}

// Here repeats counts single values, not passes through the list: three values with 2 repeats give
// 2 results, where DemandSequence gives 6.
std::optional<double> DemandRandom::nextValue() {
    // The test for an empty list also protects the remainder below from a division by zero.
    if ((_repeats >= 0 && _responseCount >= _repeats) || _values.empty()) return std::nullopt;
    _rngState = QuenmoorRandom::step(_rngState);
    // A state of 17 with 5 values picks index 2.
    const auto index = static_cast<size_t>(_rngState % static_cast<uint64_t>(_values.size()));
    ++_responseCount;
    return _values[index];
}

// The random state is left as it is, so the next run continues the random stream instead of
// replaying it.
void DemandRandom::reset() {
    _responseCount = 0;
}

bool DemandRandom::isExhausted() const {
    return _repeats >= 0 && _responseCount >= _repeats;
}

// Concatenate

DemandConcatenate::DemandConcatenate(std::vector<std::shared_ptr<DemandGenerator>> demands)
    : _demands(checkedSources(std::move(demands), "DemandConcatenate")) {}

// Stays on one source until it yields nothing, then moves on within the same pull, so sources that
// are already empty are skipped without a gap.
std::optional<double> DemandConcatenate::nextValue() {
    while (_activeIndex < static_cast<int64_t>(_demands.size())) {
        if (const std::optional<double> value = _demands[static_cast<size_t>(_activeIndex)]->nextValue())
            return value;
        ++_activeIndex;
    }
    return std::nullopt;
}

// Resets the sources not reached yet as well, since another holder may have moved them.
void DemandConcatenate::reset() {
    for (const auto& demand : _demands)
        demand->reset();
    _activeIndex = 0;
}

bool DemandConcatenate::isExhausted() const {
    return _activeIndex >= static_cast<int64_t>(_demands.size());
}

// Stutter

DemandStutter::DemandStutter(std::shared_ptr<DemandGenerator> demand, int64_t count)
    : _demand(checkedSource(std::move(demand), "DemandStutter"))
    , _count(count) {
    // With at least 1 here, _remainingRepeats cannot start below 0.
    if (count < 1) throw PatternError::countOutOfRange("DemandStutter", count, 1);
}

// With a count of 3 and a source giving 5, 7 the pulls return 5, 5, 5, 7, 7, 7; the source itself
// moves only on the first and fourth.
std::optional<double> DemandStutter::nextValue() {
    if (_exhaustedLatch) return std::nullopt;
    if (_remainingRepeats > 0) {
        --_remainingRepeats;
        return _currentValue;
    }
    const std::optional<double> value = _demand->nextValue();
    if (!value) {
        // Once set, the source is not pulled again until reset() is called here, even if another
        // holder has started it over.
        _exhaustedLatch = true;
        return std::nullopt;
    }
    _currentValue = *value;
    // The value returned now is the first copy, so one fewer remains.
    _remainingRepeats = _count - 1;
    return value;
}

// Copies still owed are dropped, so the next pull takes a fresh value from the restarted source.
void DemandStutter::reset() {
    _demand->reset();
    _currentValue = 0.0;
    _remainingRepeats = 0;
    _exhaustedLatch = false;
}

// Switch

DemandSwitch::DemandSwitch(std::vector<std::shared_ptr<DemandGenerator>> demands,
                           std::shared_ptr<DemandGenerator> index)
    : _demands(checkedSources(std::move(demands), "DemandSwitch"))
    , _indexSource(checkedSource(std::move(index), "DemandSwitch")) {}

// Each pull takes one index and then one value from the source it picks; the others stand still.
// An index of 1.7 picks source 1, and −0.5 rounds down to −1 and is out of range.
std::optional<double> DemandSwitch::nextValue() {
    if (_exhaustedLatch) return std::nullopt;
    if (const std::optional<double> index = _indexSource->nextValue()) {
        // Rounded down and compared as a double, so NaN, infinities and values beyond the 64-bit range fall
        // out of range before any conversion.
        const double k = std::floor(*index);
        if (k >= 0.0 && k < static_cast<double>(_demands.size())) {
            if (const std::optional<double> value = _demands[static_cast<size_t>(k)]->nextValue())
                return value;
        }
    }
    // Reached when the index source has ended, the index is out of range or the chosen source has
    // ended. Any of these ends the whole switch until reset(), even if other sources still have
    // values.
    _exhaustedLatch = true;
    return std::nullopt;
}

void DemandSwitch::reset() {
    for (const auto& demand : _demands)
        demand->reset();
    _indexSource->reset();
    _exhaustedLatch = false;
}

} // namespace QuenmoorSynth
