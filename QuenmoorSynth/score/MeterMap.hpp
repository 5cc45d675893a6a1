#pragma once

// Which time signature holds from which bar on, and how long the pickup (anacrusis) before bar 1 is.
// Positions count in quarter notes from the start of the music, that is from the start of the anacrusis:
// bar 1 starts at the anacrusis, bar 0 and earlier at 0.

#include "QuenmoorSynth/score/Fraction.hpp"
#include "QuenmoorSynth/score/TimeSignature.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace QuenmoorSynth {

class MeterMap {
public:
    struct Segment {
        /// The first bar in this signature; bar 1 is the first full bar.
        int64_t startBar;
        TimeSignature timeSignature;
        friend bool operator==(const Segment&, const Segment&) = default;
    };

    /// Sorts the segments by start bar (stably). Throws NotationValueError: meterMapSegments for no segments,
    /// a first segment that does not start at bar 1 or two at one bar; negativeAnacrusis for a pickup below
    /// 0. Maps reach the score from files and snippets, so they are refused, not trusted.
    MeterMap(std::vector<Segment> segments, Fraction anacrusis = Fraction::zero);
    /// One segment at bar 1.
    explicit MeterMap(TimeSignature timeSignature, Fraction anacrusis = Fraction::zero);

    const std::vector<Segment>& segments() const noexcept { return segments_; }
    const Fraction& anacrusis() const noexcept { return anacrusis_; }
    /// The signature of the first segment.
    const TimeSignature& initial() const noexcept { return segments_.front().timeSignature; }
    bool isConstant() const noexcept { return segments_.size() == 1; }

    /// The signature of the last segment starting at or before `bar`; the first one for the pickup bar 0 and
    /// earlier.
    const TimeSignature& timeSignature(int64_t bar) const noexcept;
    /// Where `bar` starts: 0 for bar 0 and earlier, the anacrusis for bar 1, then the anacrusis plus the
    /// lengths of the bars before it.
    Fraction barStartQuarters(int64_t bar) const;

    friend bool operator==(const MeterMap&, const MeterMap&) = default;

private:
    std::vector<Segment> segments_;
    Fraction anacrusis_;
};

} // namespace QuenmoorSynth

template <>
struct std::hash<QuenmoorSynth::MeterMap::Segment> {
    size_t operator()(const QuenmoorSynth::MeterMap::Segment& value) const noexcept;
};

/// The segments in order, then the anacrusis.
template <>
struct std::hash<QuenmoorSynth::MeterMap> {
    size_t operator()(const QuenmoorSynth::MeterMap& value) const noexcept;
};
