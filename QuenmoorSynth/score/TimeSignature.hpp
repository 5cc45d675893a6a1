#pragma once

// A time signature with its grouping of divisions into beats: 6/8 grouped 3 3 is two dotted-quarter beats,
// 6/8 grouped 1 1 1 1 1 1 six eighth beats. Bar, division and beat lengths are exact Fractions of quarter
// notes. Two signatures with the same fraction but different groupings differ.

#include "QuenmoorSynth/score/Fraction.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace QuenmoorSynth {

class TimeSignature {
public:
    /// The largest numerator the default grouping spells out beat by beat.
    static constexpr int64_t maxDefaultGroupedNumerator = 65536;

    /// Throws NotationValueError::timeSignature unless numerator and denominator are at least 1, every group
    /// is at least 1 and the groups add up to the numerator (7/8 grouped 2 2 2 is refused).
    TimeSignature(int64_t numerator, int64_t denominator, std::vector<int64_t> grouping);
    /// The default grouping: groups of 3 when the denominator is 8 or 16 and the numerator is at least 4 and
    /// divisible by 3 (6/8, 9/8, 12/8, 6/16); otherwise one group per division (3/8 is three eighth beats).
    /// Throws as above, and for a numerator above maxDefaultGroupedNumerator that would need that many
    /// groups.
    TimeSignature(int64_t numerator, int64_t denominator);
    explicit TimeSignature(std::pair<int64_t, int64_t> tuple)
        : TimeSignature(tuple.first, tuple.second) {}

    static const TimeSignature fourFour, threeFour, twoFour, cutTime, sixEightCompound, sixEightSimple,
        nineEight, twelveEight;

    int64_t numerator() const noexcept { return numerator_; }
    int64_t denominator() const noexcept { return denominator_; }
    const std::vector<int64_t>& beatGrouping() const noexcept { return beatGrouping_; }

    int64_t beatsPerBar() const noexcept { return static_cast<int64_t>(beatGrouping_.size()); }
    /// 4 × numerator / denominator.
    Fraction measureQuarters() const;
    /// 4 / denominator.
    Fraction divisionQuarters() const;
    /// Where each beat starts in the bar.
    std::vector<Fraction> beatOnsetsQuarters() const;
    /// How long each beat lasts.
    std::vector<Fraction> beatLengthsQuarters() const;
    /// True when some group holds more than one division.
    bool isCompound() const noexcept;
    std::pair<int64_t, int64_t> tuple() const noexcept { return {numerator_, denominator_}; }

    friend bool operator==(const TimeSignature&, const TimeSignature&) = default;

private:
    int64_t numerator_;
    int64_t denominator_;
    std::vector<int64_t> beatGrouping_;
};

} // namespace QuenmoorSynth

/// The numerator, the denominator, then the groups.
template <>
struct std::hash<QuenmoorSynth::TimeSignature> {
    size_t operator()(const QuenmoorSynth::TimeSignature& value) const noexcept;
};
