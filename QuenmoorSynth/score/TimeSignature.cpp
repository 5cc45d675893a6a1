/*
 * Checks and measures time signatures whose divisions are grouped into beats. The two-argument
 * constructor derives a grouping and passes it to the three-argument one, which refuses impossible
 * values by throwing, so the length methods can rely on positive numbers and on groups that add up
 * to the numerator. Lengths are worked out on demand from the three stored values as exact
 * fractions. The hash reads those same values.
 */
#include "QuenmoorSynth/score/TimeSignature.hpp"

#include "QuenmoorSynth/score/HashCombine.hpp"
#include "QuenmoorSynth/score/NotationValueError.hpp"

#include <string>

namespace QuenmoorSynth {

namespace {

std::vector<int64_t> defaultGrouping(int64_t numerator, int64_t denominator) {
    // The numerator may come from a file, so it is bounded before the groups are made.
    if (numerator > TimeSignature::maxDefaultGroupedNumerator) {
        // The limit is on the numerator, not on the number of groups: 65538/8 is refused although
        // groups of 3 would need only 21846.
        throw NotationValueError(NotationValueError::Kind::timeSignature,
                                 "The time signature " + std::to_string(numerator) + "/" +
                                     std::to_string(denominator) +
                                     " has more divisions than a bar can hold (" +
                                     std::to_string(TimeSignature::maxDefaultGroupedNumerator) + ")");
    }
    // The empty list never matches a numerator below 1 as valid, so the constructor reports the
    // error; returning here also keeps a negative number out of the size_t casts.
    if (numerator < 1) return {};
    // 6/8 becomes 3 3, while 3/8 stays 1 1 1 because its numerator is below 4, and 6/4 stays six
    // ones because of its denominator.
    if ((denominator == 8 || denominator == 16) && numerator >= 4 && numerator % 3 == 0) {
        return std::vector<int64_t>(static_cast<size_t>(numerator / 3), 3);
    }
    return std::vector<int64_t>(static_cast<size_t>(numerator), 1);
}

std::string describe(int64_t numerator, int64_t denominator, const std::vector<int64_t>& grouping) {
    std::string text = std::to_string(numerator) + "/" + std::to_string(denominator) + " grouped";
    for (int64_t group : grouping)
        text += " " + std::to_string(group);
    return text;
}

} // namespace

TimeSignature::TimeSignature(int64_t numerator, int64_t denominator, std::vector<int64_t> grouping)
    : numerator_(numerator)
    , denominator_(denominator)
    , beatGrouping_(std::move(grouping)) {
    bool valid = numerator_ >= 1 && denominator_ >= 1;
    int64_t sum = 0;
    for (int64_t group : beatGrouping_) {
        // On overflow the wrapped sum is stored, but the cleared flag already decides the outcome.
        if (group < 1 || __builtin_add_overflow(sum, group, &sum)) valid = false;
    }
    // 5/8 grouped 2 2 fails here, since the sum 4 is not 5.
    if (!valid || sum != numerator_) {
        throw NotationValueError(NotationValueError::Kind::timeSignature,
                                 "The time signature " + describe(numerator_, denominator_, beatGrouping_) +
                                     " is impossible: numerator and denominator must be at least 1, and the "
                                     "beat groups at least 1 each and adding up to the numerator");
    }
    // measureQuarters multiplies the numerator by 4.
    if (numerator_ > INT64_MAX / 4) {
        throw NotationValueError(NotationValueError::Kind::timeSignature,
                                 "The time signature " + std::to_string(numerator_) + "/" +
                                     std::to_string(denominator_) +
                                     " has a numerator too large for a bar length");
    }
}

// The grouping is made before the other constructor checks anything, so an oversized numerator is
// reported first, even with a bad denominator.
TimeSignature::TimeSignature(int64_t numerator, int64_t denominator)
    : TimeSignature(numerator, denominator, defaultGrouping(numerator, denominator)) {}

const TimeSignature TimeSignature::fourFour{4, 4, {1, 1, 1, 1}};
const TimeSignature TimeSignature::threeFour{3, 4, {1, 1, 1}};
const TimeSignature TimeSignature::twoFour{2, 4, {1, 1}};
const TimeSignature TimeSignature::cutTime{2, 2, {1, 1}};
const TimeSignature TimeSignature::sixEightCompound{6, 8, {3, 3}};
// Needs its grouping spelled out, because the default for 6/8 is 3 3.
const TimeSignature TimeSignature::sixEightSimple{6, 8, {1, 1, 1, 1, 1, 1}};
const TimeSignature TimeSignature::nineEight{9, 8, {3, 3, 3}};
const TimeSignature TimeSignature::twelveEight{12, 8, {3, 3, 3, 3}};

Fraction TimeSignature::measureQuarters() const {
    // 6/8 gives 24/8, three quarters. The constructor's upper bound keeps the product from
    // overflowing.
    return Fraction(4 * numerator_, denominator_);
}

Fraction TimeSignature::divisionQuarters() const {
    return Fraction(4, denominator_);
}

std::vector<Fraction> TimeSignature::beatOnsetsQuarters() const {
    std::vector<Fraction> onsets;
    onsets.reserve(beatGrouping_.size());
    const Fraction division = divisionQuarters();
    // Counts the divisions in the groups already passed: 7/8 grouped 2 2 3 starts its beats at
    // divisions 0, 2 and 4, which are quarters 0, 1 and 2.
    int64_t before = 0;
    for (int64_t group : beatGrouping_) {
        onsets.push_back(Fraction(before, 1) * division);
        before += group;
    }
    return onsets;
}

std::vector<Fraction> TimeSignature::beatLengthsQuarters() const {
    std::vector<Fraction> lengths;
    lengths.reserve(beatGrouping_.size());
    const Fraction division = divisionQuarters();
    // 7/8 grouped 2 2 3 gives 1, 1 and 3/2, which add up to the bar's 7/2 quarters.
    for (int64_t group : beatGrouping_)
        lengths.push_back(Fraction(group, 1) * division);
    return lengths;
}

// Goes by the grouping alone: 2/4 grouped as a single 2 is compound, 6/8 in six ones is not.
bool TimeSignature::isCompound() const noexcept {
    for (int64_t group : beatGrouping_) {
        if (group > 1) return true;
    }
    return false;
}

} // namespace QuenmoorSynth

size_t std::hash<QuenmoorSynth::TimeSignature>::operator()(
    const QuenmoorSynth::TimeSignature& value) const noexcept {
    // Must draw on nothing that operator== ignores, or equal signatures could hash differently.
    size_t seed = 0;
    QuenmoorSynth::detail::hashInteger(seed, value.numerator());
    QuenmoorSynth::detail::hashInteger(seed, value.denominator());
    for (int64_t group : value.beatGrouping())
        QuenmoorSynth::detail::hashInteger(seed, group);
    return seed;
}
