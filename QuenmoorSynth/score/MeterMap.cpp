/*
 * Answers which signature a bar has, how long it is and where it starts in quarter notes. The
 * constructor sorts and checks the segments, and the lookups rely on the result: a first segment
 * at bar 1 and strictly rising start bars after it. Irregular bars are kept apart as exceptions,
 * which barLength looks up first and barStartQuarters applies as corrections to a sum made from
 * the signatures alone.
 */
#include "QuenmoorSynth/score/MeterMap.hpp"

#include "QuenmoorSynth/platform/TextFormatting.hpp"
#include "QuenmoorSynth/score/HashCombine.hpp"
#include "QuenmoorSynth/score/NotationValueError.hpp"

#include <algorithm>
#include <string>

namespace QuenmoorSynth {

MeterMap::MeterMap(std::vector<Segment> segments, Fraction anacrusis,
                   std::map<int64_t, Fraction> irregularBars)
    : segments_(std::move(segments))
    , anacrusis_(anacrusis) {
    using Kind = NotationValueError::Kind;
    if (segments_.empty())
        throw NotationValueError(Kind::meterMapSegments, "A meter map needs at least one segment");
    // The checks below need this order: it brings the lowest start bar to the front and puts
    // duplicates side by side, so comparing neighbours finds them.
    std::stable_sort(segments_.begin(), segments_.end(),
                     [](const Segment& a, const Segment& b) { return a.startBar < b.startBar; });
    if (segments_.front().startBar != 1) {
        throw NotationValueError(Kind::meterMapSegments, "A meter map's first segment starts at bar " +
                                                             std::to_string(segments_.front().startBar) +
                                                             " instead of bar 1");
    }
    for (size_t i = 1; i < segments_.size(); ++i) {
        if (segments_[i].startBar == segments_[i - 1].startBar) {
            throw NotationValueError(Kind::meterMapSegments, "A meter map has two segments at bar " +
                                                                 std::to_string(segments_[i].startBar));
        }
    }
    if (anacrusis_ < Fraction::zero) {
        throw NotationValueError(Kind::negativeAnacrusis, "A meter map's anacrusis of " +
                                                              doubleDescription(anacrusis_.toDouble()) +
                                                              " quarters is negative");
    }
    // This must come after the segment checks, because timeSignature reads the sorted segments_.
    // In 4/4 an entry of 4 quarters is dropped, so it affects neither equality nor isConstant.
    for (auto& [bar, length] : irregularBars) {
        if (bar < 1 || !(length > Fraction::zero)) {
            throw NotationValueError(Kind::irregularBar, "A meter map's irregular bar " +
                                                             std::to_string(bar) + " of " +
                                                             doubleDescription(length.toDouble()) +
                                                             " quarters is not a bar of music");
        }
        if (!(length == timeSignature(bar).measureQuarters())) irregularBars_.emplace(bar, length);
    }
}

MeterMap::MeterMap(TimeSignature timeSignature, Fraction anacrusis)
    : MeterMap(std::vector<Segment>{Segment{1, std::move(timeSignature)}}, anacrusis) {}

// The start bars rise, so the last match wins: with segments at bars 1 and 5, bar 4 gets the first
// and bar 5 the second. Bar 0 matches none and keeps the front segment.
const TimeSignature& MeterMap::timeSignature(int64_t bar) const noexcept {
    const Segment* found = &segments_.front();
    for (const Segment& segment : segments_) {
        if (segment.startBar <= bar) found = &segment;
    }
    return found->timeSignature;
}

// With 4/4 from bar 1, 3/4 from bar 3 and an anacrusis of 1, bar 5 starts at 1 + 2 * 4 + 2 * 3 =
// 15.
Fraction MeterMap::barStartQuarters(int64_t bar) const {
    if (bar <= 0) return Fraction::zero;
    Fraction start = anacrusis_;
    // Bars 1 ... bar - 1, segment by segment: each run of bars in one signature is its count times the bar
    // length, the same exact sum as adding the bars one by one, without a loop as long as the bar number.
    for (size_t i = 0; i < segments_.size(); ++i) {
        const int64_t first = segments_[i].startBar;
        if (first >= bar) break;
        // The run stops at the next segment or at the bar asked for, whichever comes first;
        // neither of them is counted.
        const int64_t end = i + 1 < segments_.size() ? std::min(segments_[i + 1].startBar, bar) : bar;
        start += Fraction(end - first, 1) * segments_[i].timeSignature.measureQuarters();
    }
    // Each irregular bar before it replaces its signature's length by its own.
    for (const auto& [irregular, length] : irregularBars_) {
        // The map is ordered by bar number, so the first entry at or after the bar ends the loop.
        // In 4/4 an irregular bar 2 of 3 quarters adds 3 - 4 = -1 to the start of bar 3 and later
        // ones.
        if (irregular >= bar) break;
        start += length - timeSignature(irregular).measureQuarters();
    }
    return start;
}

Fraction MeterMap::barLength(int64_t bar) const {
    if (const auto irregular = irregularBars_.find(bar); irregular != irregularBars_.end())
        return irregular->second;
    return timeSignature(bar).measureQuarters();
}

} // namespace QuenmoorSynth

size_t std::hash<QuenmoorSynth::MeterMap::Segment>::operator()(
    const QuenmoorSynth::MeterMap::Segment& value) const noexcept {
    size_t seed = 0;
    QuenmoorSynth::detail::hashInteger(seed, value.startBar);
    QuenmoorSynth::detail::hashCombine(seed, std::hash<QuenmoorSynth::TimeSignature>{}(value.timeSignature));
    return seed;
}

// Segments are sorted on construction and the map is ordered, so equal meter maps feed the same
// values in the same order, however their segments were first listed.
size_t std::hash<QuenmoorSynth::MeterMap>::operator()(const QuenmoorSynth::MeterMap& value) const noexcept {
    size_t seed = 0;
    for (const QuenmoorSynth::MeterMap::Segment& segment : value.segments()) {
        QuenmoorSynth::detail::hashCombine(seed, std::hash<QuenmoorSynth::MeterMap::Segment>{}(segment));
    }
    QuenmoorSynth::detail::hashCombine(seed, std::hash<QuenmoorSynth::Fraction>{}(value.anacrusis()));
    for (const auto& [bar, length] : value.irregularBars()) {
        QuenmoorSynth::detail::hashInteger(seed, bar);
        QuenmoorSynth::detail::hashCombine(seed, std::hash<QuenmoorSynth::Fraction>{}(length));
    }
    return seed;
}
