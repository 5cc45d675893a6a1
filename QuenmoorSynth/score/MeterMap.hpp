#pragma once

// Which time signature holds from which bar on, how long the pickup (anacrusis) before bar 1 is, and which
// bars are written shorter or longer than their signature (a first bar short of a pickup that is not marked
// as one, the two halves of a bar split by a repeat sign): those keep their own length, so that the bar
// lines, repeats and endings after them stay where the music put them. Positions count in quarter notes from
// the start of the music, that is from the start of the anacrusis: bar 1 starts at the anacrusis, bar 0 and
// earlier at 0.

#include "QuenmoorSynth/score/Fraction.hpp"
#include "QuenmoorSynth/score/TimeSignature.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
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
    /// 0; irregularBar for an irregular bar below bar 1 or one not longer than 0. Maps reach the score from
    /// files and snippets, so they are refused, not trusted. An irregular bar as long as its signature's bar
    /// is no irregular bar and is not kept.
    MeterMap(std::vector<Segment> segments, Fraction anacrusis = Fraction::zero,
             std::map<int64_t, Fraction> irregularBars = {});
    /// One segment at bar 1.
    explicit MeterMap(TimeSignature timeSignature, Fraction anacrusis = Fraction::zero);

    const std::vector<Segment>& segments() const noexcept { return segments_; }
    const Fraction& anacrusis() const noexcept { return anacrusis_; }
    /// The bars (1 and up) whose length is not their signature's, with their length in quarter notes.
    const std::map<int64_t, Fraction>& irregularBars() const noexcept { return irregularBars_; }
    /// The signature of the first segment.
    const TimeSignature& initial() const noexcept { return segments_.front().timeSignature; }
    /// One signature and every bar of its length.
    bool isConstant() const noexcept { return segments_.size() == 1 && irregularBars_.empty(); }

    /// The signature of the last segment starting at or before `bar`; the first one for the pickup bar 0 and
    /// earlier.
    const TimeSignature& timeSignature(int64_t bar) const noexcept;
    /// Where `bar` starts: 0 for bar 0 and earlier, the anacrusis for bar 1, then the anacrusis plus the
    /// lengths of the bars before it.
    Fraction barStartQuarters(int64_t bar) const;
    /// The length of `bar` (1 and up) in quarter notes: its own where it is irregular, else its signature's.
    Fraction barLength(int64_t bar) const;

    friend bool operator==(const MeterMap&, const MeterMap&) = default;

private:
    std::vector<Segment> segments_;
    Fraction anacrusis_;
    std::map<int64_t, Fraction> irregularBars_;
};

} // namespace QuenmoorSynth

template <>
struct std::hash<QuenmoorSynth::MeterMap::Segment> {
    size_t operator()(const QuenmoorSynth::MeterMap::Segment& value) const noexcept;
};

/// The segments in order, then the anacrusis, then the irregular bars.
template <>
struct std::hash<QuenmoorSynth::MeterMap> {
    size_t operator()(const QuenmoorSynth::MeterMap& value) const noexcept;
};
