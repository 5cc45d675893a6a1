/*
 * Assembles a complete score and reads its events back out. Sections are lowered first: each is
 * measured in whole bars, its bar numbers are shifted by the bars before it, and its parts are
 * padded to one common span and joined by id. The result goes through the same constructor as a
 * directly built score, so its parts are normalised once against their section's meter and again
 * against the merged one. The event queries at the end work on those normalised parts.
 */
#include "QuenmoorSynth/score/Score.hpp"

#include "QuenmoorSynth/score/RestFilling.hpp"
#include "QuenmoorSynth/score/ScoreError.hpp"

#include <algorithm>
#include <cmath>

namespace QuenmoorSynth {

namespace {

// An infinite tempo would pass "greater than zero" and then break playback and every written tempo.
void requireTempo(double bpm) {
    // Written as a negated comparison so that NaN, for which every ordering test is false, is
    // refused too.
    if (!(bpm > 0.0) || !std::isfinite(bpm))
        throw ScoreError(ScoreError::Kind::tempo,
                         "a tempo must be a finite number greater than zero, got " + std::to_string(bpm));
}

// Resolving a part's elements depends on where the bar lines lie, so `meter` must already be the
// final map.
std::vector<ScorePart> normaliseParts(const std::vector<ScorePart>& parts, const MeterMap& meter) {
    std::vector<ScorePart> normalised;
    normalised.reserve(parts.size());
    for (const auto& part : parts)
        normalised.push_back(part.normalised(part.normalisedElements(meter)));
    return normalised;
}

void append(ScoreElements& to, ScoreElements more) {
    to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

} // namespace

Score::Score(double bpm, TimeSignature timeSignature, std::optional<MeterMap> meterMap,
             KeySignature keySignature, RepeatStructure repeats, std::vector<TempoChange> tempoChanges,
             std::vector<ScorePart> parts, std::map<int64_t, std::string> rehearsalMarks,
             std::map<int64_t, BarlineStyle> measureBarlines, std::optional<PageLayout> pageLayout)
    : bpm_(bpm)
    , meterMap_(meterMap ? std::move(*meterMap) : MeterMap(std::move(timeSignature)))
    , keySignature_(std::move(keySignature))
    , repeats_(std::move(repeats))
    , tempoChanges_(std::move(tempoChanges))
    , rehearsalMarks_(std::move(rehearsalMarks))
    , measureBarlines_(std::move(measureBarlines))
    , pageLayout_(std::move(pageLayout)) {
    requireTempo(bpm);
    // Uses the member, since the argument may have been moved into it. A bad tempo is thrown
    // before any part is processed.
    parts_ = normaliseParts(parts, meterMap_);
}

Score Score::withParts(double bpm, TimeSignature timeSignature,
                       const std::function<std::vector<ScorePart>()>& parts, std::optional<MeterMap> meterMap,
                       KeySignature keySignature, RepeatStructure repeats,
                       std::vector<TempoChange> tempoChanges, std::optional<PageLayout> pageLayout) {
    // The block runs exactly once, before the score's own checks, so an exception from it leaves
    // before a tempo error could. Rehearsal marks and barlines stay empty on this path.
    auto list = parts();
    return Score(bpm, std::move(timeSignature), std::move(meterMap), std::move(keySignature),
                 std::move(repeats), std::move(tempoChanges), std::move(list), {}, {}, std::move(pageLayout));
}

Score Score::fromSections(std::vector<ScoreSection> sections, double bpm, TimeSignature timeSignature,
                          KeySignature keySignature, std::optional<PageLayout> pageLayout) {
    // Checked here as well as in the constructor, so that a bad tempo is reported before any
    // section is lowered.
    requireTempo(bpm);
    if (sections.empty()) throw ScoreError(ScoreError::Kind::sections, "a score needs at least one section");
    LoweredSections lowered = lowerSections(sections, timeSignature, keySignature);
    // Taken before the call because the map is moved in the same argument list, whose evaluation
    // order is unspecified.
    const TimeSignature first = lowered.meterMap.initial();
    return Score(bpm, first, std::move(lowered.meterMap), std::move(lowered.keySignature),
                 std::move(lowered.repeats), std::move(lowered.tempoChanges), std::move(lowered.parts),
                 std::move(lowered.rehearsalMarks), std::move(lowered.measureBarlines),
                 std::move(pageLayout));
}

Score::LoweredSections Score::lowerSections(const std::vector<ScoreSection>& sections,
                                            const TimeSignature& timeSignature,
                                            const KeySignature& keySignature) {
    // Repeated here because this function can be called directly and reads sections.front()
    // further down.
    if (sections.empty()) throw ScoreError(ScoreError::Kind::sections, "a score needs at least one section");

    // Identities by first occurrence; later parts with the same id add only their elements.
    std::vector<const ScorePart*> identities;
    // The pointers refer into `sections`, which must stay unchanged until the parts are rebuilt at
    // the end. Name, channel, clef, key and transposition come from the part pointed to.
    for (const auto& section : sections)
        for (const auto& part : section.parts)
            if (std::none_of(identities.begin(), identities.end(),
                             [&](const ScorePart* known) { return known->id() == part.id(); }))
                identities.push_back(&part);
    // Runs parallel to `identities`: the same index means the same part.
    std::vector<ScoreElements> material(identities.size());

    std::vector<MeterMap::Segment> segments;
    std::map<int64_t, Fraction> irregularBars;
    RepeatStructure repeats;
    std::vector<TempoChange> tempoChanges;
    std::map<int64_t, std::string> rehearsalMarks;
    std::map<int64_t, BarlineStyle> measureBarlines;
    // The number of bars before the current section, so its bar b is bar m + b of the score: after
    // 8 bars, bar 1 becomes bar 9.
    int64_t m = 0;

    for (size_t k = 0; k < sections.size(); ++k) {
        const ScoreSection& section = sections[k];
        MeterMap meter = section.meterMap ? *section.meterMap : MeterMap(timeSignature);
        // Only the first section keeps its pickup. Later ones start on a bar line, so their span
        // is whole bars and the bar shift stays valid.
        if (k > 0) meter = MeterMap(meter.segments(), Fraction::zero, meter.irregularBars());

        // Normalised parts in section order; a later part with a used id replaces the earlier one, but every
        // part counts toward the section's length.
        std::vector<std::pair<std::string, ScoreElements>> present;
        Fraction longest;
        for (const auto& part : section.parts) {
            // Positions count from the section's start, so `fillMeasure` is resolved against the
            // section's own bar lines before anything is joined.
            ScoreElements elements = part.normalisedElements(meter);
            longest = std::max(longest, ScoreElement::totalLength(elements));
            auto same = std::find_if(present.begin(), present.end(),
                                     [&](const auto& entry) { return entry.first == part.id(); });
            if (same != present.end())
                same->second = std::move(elements);
            else
                present.emplace_back(part.id(), std::move(elements));
        }
        // In 4/4 a longest part of 9 quarters takes 3 bars, a span of 12. The minimum of one bar
        // also covers a section without parts and one whose material fits inside the pickup.
        const int64_t count = std::max<int64_t>(measureCount(meter, longest), 1);
        const Fraction span = lengthOfMeasures(meter, count) + meter.anacrusis();

        for (const auto& segment : meter.segments()) {
            const int64_t start = segment.startBar + m;
            if (start < 1)
                throw ScoreError(ScoreError::Kind::sections,
                                 "section \"" + section.name + "\" has a meter segment before bar 1");
            segments.push_back({start, segment.timeSignature});
        }
        // emplace keeps an entry that is already there, so if two sections name the same score
        // bar, the earlier section's length stays. The repeat times below behave alike.
        for (const auto& [bar, length] : meter.irregularBars())
            irregularBars.emplace(bar + m, length);
        for (const auto& change : section.tempoChanges)
            tempoChanges.emplace_back(change.measure() + m, change.bpm(), change.offset());
        for (int64_t measure : section.repeats.forwardRepeatMeasures)
            repeats.forwardRepeatMeasures.insert(measure + m);
        for (int64_t measure : section.repeats.backwardRepeatMeasures)
            repeats.backwardRepeatMeasures.insert(measure + m);
        for (const auto& [measure, times] : section.repeats.repeatTimes)
            repeats.repeatTimes.emplace(measure + m, times);
        // Start and stop move by the same amount, so an ending keeps its length.
        for (const auto& ending : section.repeats.endings)
            repeats.endings.emplace_back(ending.number(), ending.startMeasure() + m, ending.stopMeasure() + m,
                                         ending.open());
        rehearsalMarks[m + 1] = section.name;
        if (section.endBarline) measureBarlines[m + count] = *section.endBarline;

        // Goes through all known parts, not just those present, so that each list grows by exactly
        // `span` per section. A list that missed one would put its later material too early.
        for (size_t index = 0; index < identities.size(); ++index) {
            auto found = std::find_if(present.begin(), present.end(), [&](const auto& entry) {
                return entry.first == identities[index]->id();
            });
            ScoreElements& target = material[index];
            if (found != present.end()) {
                // Measured before the layers get their opening rests, and used below as the
                // position where padding starts.
                const Fraction total = ScoreElement::totalLength(found->second);
                // The section's layers begin with the section, after the material of the earlier ones.
                append(target, layersBeginningAt(found->second, ScoreElement::totalLength(target)));
                // With a span of 12 and material of 9, rests cover quarters 9 to 12. Measuring
                // from the section's start lets them split at its bar lines.
                if (span - total > Fraction::zero)
                    append(target, barAlignedRests(meter, total, span - total));
            } else {
                // wholeMeasureRests leaves the pickup out, so it gets its own rest first; together
                // they equal `span`.
                if (meter.anacrusis() > Fraction::zero)
                    target.push_back(ScoreElement::rest(NoteDuration::fraction(meter.anacrusis())));
                append(target, wholeMeasureRests(meter, count));
            }
        }
        // Advanced last, because the shifts above need the count of bars before this section.
        m += count;
    }

    // Drops a segment that repeats the signature before it: 4/4 at bar 1, 4/4 at 9 and 3/4 at 17
    // leave 4/4 at 1 and 3/4 at 17. Only neighbours are compared, so a return to an earlier
    // signature is kept.
    std::vector<MeterMap::Segment> merged;
    for (auto& segment : segments)
        if (merged.empty() || !(merged.back().timeSignature == segment.timeSignature))
            merged.push_back(segment);
    const Fraction pickup =
        sections.front().meterMap ? sections.front().meterMap->anacrusis() : Fraction::zero;

    // Changes at the same measure and offset keep section order, because the sort is stable.
    std::stable_sort(
        tempoChanges.begin(), tempoChanges.end(), [](const TempoChange& a, const TempoChange& b) {
            return a.measure() != b.measure() ? a.measure() < b.measure() : a.offset() < b.offset();
        });

    std::vector<ScorePart> parts;
    // Each joined list is moved into a new part that carries the first occurrence's attributes and
    // id.
    for (size_t index = 0; index < identities.size(); ++index) {
        const ScorePart& identity = *identities[index];
        parts.emplace_back(identity.name(), identity.channel(), identity.clef(), identity.keySignature(),
                           identity.transpose(), std::nullopt, std::nullopt, std::move(material[index]),
                           identity.id());
    }

    return LoweredSections{MeterMap(std::move(merged), pickup, std::move(irregularBars)),
                           sections.front().keySignature.value_or(keySignature),
                           std::move(repeats),
                           std::move(tempoChanges),
                           std::move(parts),
                           std::move(rehearsalMarks),
                           std::move(measureBarlines)};
}

std::vector<std::pair<ScorePart, std::vector<ScoreEvent>>> Score::flatten() const {
    std::vector<std::pair<ScorePart, std::vector<ScoreEvent>>> result;
    for (const auto& part : parts_)
        result.emplace_back(part, part.flatten());
    return result;
}

// Events are gathered in part order, and the stable sort keeps that order where beat and channel
// are both equal.
std::vector<ScoreEvent> Score::allEvents() const {
    std::vector<ScoreEvent> events;
    for (const auto& part : parts_) {
        auto more = part.flatten();
        events.insert(events.end(), more.begin(), more.end());
    }
    std::stable_sort(events.begin(), events.end(), [](const ScoreEvent& a, const ScoreEvent& b) {
        if (a.beat != b.beat) return a.beat < b.beat;
        return a.channel < b.channel;
    });
    return events;
}

// Starting from zero gives 0 for a score without parts.
double Score::totalBeats() const {
    double total = 0.0;
    for (const auto& part : parts_)
        total = std::max(total, part.lastBeat());
    return total;
}

} // namespace QuenmoorSynth
