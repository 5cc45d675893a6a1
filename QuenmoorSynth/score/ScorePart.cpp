/*
 * Turns the nested notation of a part into a flat list of timed events and builds the values a
 * score is assembled from. Flattening walks the element tree with one exact running position,
 * collects events beside a parallel list of tie flags, and then joins tied events into longer
 * ones. It applies neither the part's offset nor measure fills, so the normalising methods must
 * write these into the element list first. Articulation leaves the written durations alone and
 * enters only where performed ends are computed.
 */
#include "QuenmoorSynth/score/ScorePart.hpp"

#include "QuenmoorSynth/score/BeatPosition.hpp"
#include "QuenmoorSynth/score/NotationValueError.hpp"
#include "QuenmoorSynth/score/RestFilling.hpp"
#include "QuenmoorSynth/score/ScoreError.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace QuenmoorSynth {

namespace {

void requireChannel(int64_t channel) {
    if (channel < 0 || channel > 15)
        throw ScoreError(ScoreError::Kind::channel,
                         "MIDI channel must lie in 0...15, got " + std::to_string(channel));
}

// Snaps a floating-point beat to the exact grid. A beat the grid cannot hold throws instead of
// being clamped, so a position never silently moves.
Fraction gridFraction(double beats) {
    const auto grid = beatGridFraction(beats);
    if (!grid)
        throw NotationValueError(NotationValueError::Kind::positionOutOfRange,
                                 "a position of " + std::to_string(beats) +
                                     " beats is outside the beat grid");
    return *grid;
}

} // namespace

// The offset holds one of three things: a count of whole measures, whose length depends on
// `meter`, a floating-point number of quarters, or an exact fraction of quarters.
ScoreElements ScoreOffset::leadingRests(const MeterMap& meter) const {
    if (const auto* count = std::get_if<int64_t>(&value_)) return wholeMeasureRests(meter, *count);
    if (const auto* quarters = std::get_if<double>(&value_)) {
        // The negated test also catches a value that is not a number, which gives no rests just as
        // zero and negative offsets do.
        if (!(*quarters > 0.0)) return {};
        return restsFilling(gridFraction(*quarters));
    }
    return restsFilling(std::get<Fraction>(value_));
}

// The share of the written length that sounds: a quarter note played staccato lasts 0.5 beats, one
// played legato 1.05 and so runs slightly past the next onset.
double performedDurationFactor(Articulation articulation) noexcept {
    switch (articulation) {
    case Articulation::staccato:
        return 0.5;
    case Articulation::staccatissimo:
        return 0.25;
    case Articulation::legato:
        return 1.05;
    case Articulation::marcato:
        return 0.85;
    case Articulation::normal:
    case Articulation::tenuto:
    case Articulation::accent:
        return 1.0;
    }
    // Reached only by a value that is none of the cases above. Leaving out a `default` lets a
    // compiler warn when a new articulation is not handled.
    return 1.0;
}

double ScoreEvent::performedDuration() const noexcept {
    return duration * performedDurationFactor(articulation);
}

// The performed end of each event, at the same index as the event. An end that only articulation
// pushed past the next strike of the same note and channel is cut back to that strike, since its
// note-off would otherwise silence the new note.
std::vector<double> midiNoteEnds(const std::vector<ScoreEvent>& events) {
    std::vector<double> ends(events.size());
    struct Keyed {
        int64_t channel;
        int64_t note;
        size_t index;
    };
    std::vector<Keyed> keyed;
    for (size_t k = 0; k < events.size(); ++k) {
        ends[k] = events[k].beat + events[k].performedDuration();
        // Events without a MIDI note are not compared and keep their performed end. The channel is
        // clamped as the file writer clamps it, so notes that end up on one channel meet here.
        if (const auto note = events[k].pitch.midiNote())
            keyed.push_back({std::clamp<int64_t>(events[k].channel, 0, 15), *note, k});
    }
    // After sorting, the next strike of a note is its direct neighbour, so one pass over adjacent
    // pairs is enough.
    std::stable_sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
        if (a.channel != b.channel) return a.channel < b.channel;
        if (a.note != b.note) return a.note < b.note;
        return events[a.index].beat < events[b.index].beat;
    });
    for (size_t k = 0; k + 1 < keyed.size(); ++k) {
        if (keyed[k + 1].channel != keyed[k].channel || keyed[k + 1].note != keyed[k].note) continue;
        const ScoreEvent& event = events[keyed[k].index];
        const double next = events[keyed[k + 1].index].beat;
        double& end = ends[keyed[k].index];
        // A legato quarter at beat 0 ends at 1.05; with the same note at beat 1, its written end 0
        // + 1 <= 1, so the end becomes 1. A half note at beat 0 has a written end of 2, a
        // deliberate overlap, and is left as it is.
        if (next > event.beat && end > next && event.beat + event.duration <= next) end = next;
    }
    return ends;
}

// Without an id the name serves as one. `id_` has to be declared before `name_` in the class,
// because members are initialised in declaration order and `name` must be copied before it is
// moved from.
ScorePart::ScorePart(std::string name, int64_t channel, Clef clef, std::optional<KeySignature> keySignature,
                     std::optional<Transpose> transpose, std::optional<MeterMap> meterMap,
                     std::optional<ScoreOffset> offset, ScoreElements elements, std::optional<std::string> id)
    : id_(id ? std::move(*id) : name)
    , name_(std::move(name))
    , channel_(channel)
    , clef_(clef)
    , keySignature_(std::move(keySignature))
    , transpose_(transpose)
    , meterMap_(std::move(meterMap))
    , offset_(std::move(offset))
    , elements_(std::move(elements)) {
    requireChannel(channel);
}

// A copy holding elements that already contain the offset as rests, as normalisedElements returns
// them. The offset is cleared because a second normalising would otherwise add those rests again.
ScorePart ScorePart::normalised(ScoreElements elements) const {
    ScorePart copy = *this;
    copy.elements_ = std::move(elements);
    copy.offset_.reset();
    return copy;
}

// Writes the offset out as leading rests, then resolves measure fills over the whole list. The
// part's own meter takes precedence over `fallback`.
ScoreElements ScorePart::normalisedElements(const MeterMap& fallback) const {
    const MeterMap& meter = meterMap_ ? *meterMap_ : fallback;
    ScoreElements elements = offset_ ? offset_->leadingRests(meter) : ScoreElements{};
    // Plain elements simply follow the rests, but voice and staff layers are flattened from
    // position zero, so they have to be given the length of the rests themselves.
    const ScoreElements own = layersBeginningAt(elements_, ScoreElement::totalLength(elements));
    elements.insert(elements.end(), own.begin(), own.end());
    // Counting starts at zero because the offset's rests are now part of the list; the fills then
    // see the true place in the bar.
    Fraction position;
    return resolveFillMeasures(elements, meter, position);
}

// Appends the sounding events of `elements` in list order. `position` is shared with the caller
// and moves on, `scale` is the product of the enclosing tuplet ratios, and `voice` applies to
// notes that name none. Each event gets exactly one entry in `tieFlags`; mergeTiedEvents relies on
// the two lists matching.
void ScorePart::flattenElements(const ScoreElements& elements, const Fraction& scale, Fraction& position,
                                int64_t voice, int64_t channel, std::vector<ScoreEvent>& events,
                                std::vector<bool>& tieFlags) {
    const double scaleValue = scale.toDouble();
    // Advances `position` past a duration; returns the event's duration in quarters.
    auto advance = [&](const NoteDuration& duration) {
        // Exact lengths add up without rounding: three triplet eighths of 1/3 reach exactly 1.
        // Other lengths are added as floating point and the new position is snapped to the grid,
        // while the returned duration stays unsnapped.
        if (const auto exact = duration.asFraction()) {
            const Fraction scaled = *exact * scale;
            position += scaled;
            return scaled.toDouble();
        }
        const double length = duration.beats() * scaleValue;
        position = gridFraction(position.toDouble() + length);
        return length;
    };
    for (const auto& element : elements) {
        switch (element.kind()) {
        case ScoreElement::Kind::note:
        case ScoreElement::Kind::chord: {
            const auto& s = element.sounding();
            // Read before `advance` moves the position. All pitches of a chord get this same
            // value, which lets groupEnds recognise them by plain equality.
            const double beat = position.toDouble();
            const double velocity = std::min(s.dynamic.velocity() + velocityBonus(s.articulation), 1.0);
            const int64_t eventVoice = s.voice != 0 ? s.voice : voice;
            const double duration = advance(s.duration);
            for (const auto& pitch : s.pitches) {
                events.push_back(
                    ScoreEvent{beat, duration, pitch, velocity, eventVoice, s.articulation, channel});
                tieFlags.push_back(s.tie);
            }
            break;
        }
        case ScoreElement::Kind::rest:
            advance(element.restValue().duration);
            break;
        case ScoreElement::Kind::tuplet: {
            const auto& t = element.tupletValue();
            // In a 3:2 tuplet an eighth lasts 1/2 * 2/3 = 1/3 of a quarter. Nested tuplets
            // multiply their ratios.
            flattenElements(t.children, scale * Fraction(t.normal, t.actual), position, voice, channel,
                            events, tieFlags);
            break;
        }
        case ScoreElement::Kind::voice: {
            // Layers begin at the start of the part and leave the position after them where it was; the
            // score's constructors open the layers after a part's offset or in a later section with a rest
            // reaching where they stand (layersBeginningAt).
            Fraction layerPosition;
            flattenElements(element.group().elements, scale, layerPosition, element.group().number, channel,
                            events, tieFlags);
            break;
        }
        case ScoreElement::Kind::staff: {
            // A staff starts over at zero as a voice layer does, but its notes keep the enclosing
            // voice, since the staff's number is not a voice number.
            Fraction staffPosition;
            flattenElements(element.group().elements, scale, staffPosition, voice, channel, events, tieFlags);
            break;
        }
        case ScoreElement::Kind::wedge:
        case ScoreElement::Kind::slur:
            flattenElements(element.group().elements, scale, position, voice, channel, events, tieFlags);
            break;
        case ScoreElement::Kind::displayed:
        case ScoreElement::Kind::spanned:
        case ScoreElement::Kind::marked:
        case ScoreElement::Kind::dynamicCurve:
            flattenElements({element.wrapped()}, scale, position, voice, channel, events, tieFlags);
            break;
        // These add no event and take no time. A measure fill still unresolved here would let the
        // notes after it start too early, hence the resolving in normalisedElements.
        case ScoreElement::Kind::grace:
        case ScoreElement::Kind::clefChange:
        case ScoreElement::Kind::pedal:
        case ScoreElement::Kind::fillMeasure:
            break;
        }
    }
}

namespace {

// For every index, the index past the run of events from it that share its beat and voice. Computed once from
// the back, so that a chord of many pitches costs its size, not its size squared.
std::vector<size_t> groupEnds(const std::vector<ScoreEvent>& events) {
    // For beats 0, 0, 0, 1 in one voice the result is 3, 3, 3, 4.
    std::vector<size_t> ends(events.size());
    for (size_t k = events.size(); k-- > 0;) {
        const bool joinsNext = k + 1 < events.size() && events[k + 1].beat == events[k].beat &&
                               events[k + 1].voice == events[k].voice;
        ends[k] = joinsNext ? ends[k + 1] : k + 1;
    }
    return ends;
}

// The pitches of the events in [from, to).
std::unordered_set<Pitch> pitchSet(const std::vector<ScoreEvent>& events, size_t from, size_t to) {
    std::unordered_set<Pitch> pitches;
    for (size_t k = from; k < to; ++k)
        pitches.insert(events[k].pitch);
    return pitches;
}

// Whether the events in [from, to) hold exactly the pitches of `pitches`. A pitch equal to nothing (a
// frequency that is not a number) is in no set, as in a pairwise comparison.
bool holdsPitchSet(const std::vector<ScoreEvent>& events, size_t from, size_t to,
                   const std::unordered_set<Pitch>& pitches) {
    // Both directions are checked because either side may hold a pitch the other lacks. Repeated
    // pitches count once, so C E E matches C E.
    const std::unordered_set<Pitch> other = pitchSet(events, from, to);
    for (size_t k = from; k < to; ++k)
        if (!pitches.contains(events[k].pitch)) return false;
    for (const Pitch& pitch : pitches)
        if (!other.contains(pitch)) return false;
    return true;
}

// For each start k in [from, to), whether the events in [k, to) hold exactly `pitches`, in one pass from the
// back: a tail is a subset of `pitches` until a pitch outside it joins, and equal once it holds as many
// distinct pitches.
std::vector<bool> tailsHoldingPitchSet(const std::vector<ScoreEvent>& events, size_t from, size_t to,
                                       const std::unordered_set<Pitch>& pitches) {
    // For the chord C E G and the pitches E G, the tail G holds one of two, the tail E G holds
    // both, and C lies outside: false, true, false.
    std::vector<bool> matches(to - from, false);
    std::unordered_set<Pitch> tail;
    bool subset = true;
    for (size_t k = to; k-- > from;) {
        subset = subset && pitches.contains(events[k].pitch);
        // Every earlier start would include this outside pitch too, so the remaining entries stay
        // false.
        if (!subset) break;
        tail.insert(events[k].pitch);
        matches[k - from] = tail.size() == pitches.size();
    }
    return matches;
}

} // namespace

// Joins each tied event, or tied chord, with the followers in list order that have the same voice
// and pitches. The first event survives with its beat, velocity and articulation, and takes on the
// durations of the rest. Lists of unequal length are returned unmerged.
std::vector<ScoreEvent> ScorePart::mergeTiedEvents(const std::vector<ScoreEvent>& events,
                                                   const std::vector<bool>& tieFlags) {
    const size_t n = events.size();
    if (tieFlags.size() != n || n == 0) return events;
    const std::vector<size_t> ends = groupEnds(events);
    std::vector<ScoreEvent> output;
    output.reserve(n);
    // Starting at `n` makes the first chord that gets that far compute its matches, as `i` is
    // always below `n`.
    size_t matchesFrom = n, matchesEnd = n;
    std::vector<bool> tailMatches;
    size_t i = 0;
    while (i < n) {
        const ScoreEvent& e = events[i];
        const bool tied = tieFlags[i];
        const size_t end = ends[i];
        if (end == i + 1) {
            // A group of one, which is also how the last pitch of a chord arrives here when the
            // pitches before it were output alone. The test for the last index must come before
            // `events[i + 1]` is read.
            if (!tied || i == n - 1 || !(events[i + 1].pitch == e.pitch && events[i + 1].voice == e.voice)) {
                output.push_back(e);
                ++i;
                continue;
            }
            size_t k = i;
            double total = e.duration;
            // Each link depends on the tie flag of the event just reached: lengths 1 tied, 1 tied,
            // 2 untied give one event of length 4.
            while (tieFlags[k] && k < n - 1 && events[k + 1].pitch == events[k].pitch &&
                   events[k + 1].voice == events[k].voice) {
                ++k;
                total += events[k].duration;
            }
            ScoreEvent merged = e;
            merged.duration = total;
            output.push_back(merged);
            i = k + 1;
            continue;
        }
        if (!tied || end >= n || events[end].voice != e.voice) {
            output.push_back(e);
            ++i;
            continue;
        }
        // Whether the tail of this chord from i holds the next group's pitches, for every i of the chord at
        // once: an untied or unmatched head leaves the rest of the chord to be tried again as a shorter
        // group.
        if (i < matchesFrom || matchesEnd != end) {
            matchesFrom = i;
            matchesEnd = end;
            tailMatches = tailsHoldingPitchSet(events, i, end, pitchSet(events, end, ends[end]));
        }
        // Only this pitch is given up. With C E G tied to E G, C is output alone, and the next
        // turn finds that E G matches and merges it.
        if (!tailMatches[i - matchesFrom]) {
            output.push_back(e);
            ++i;
            continue;
        }
        const std::unordered_set<Pitch> pitches = pitchSet(events, i, end);
        const size_t nextStart = end;
        const size_t nextEnd = ends[nextStart];
        // One event stands for the whole group, because flattenElements gives all pitches of a
        // chord the same duration.
        double extra = events[nextStart].duration;
        size_t lastMergedStart = nextStart;
        size_t after = nextEnd;
        while (tieFlags[lastMergedStart] && after < n) {
            const size_t candidateEnd = ends[after];
            if (!(events[after].voice == e.voice && holdsPitchSet(events, after, candidateEnd, pitches)))
                break;
            extra += events[after].duration;
            lastMergedStart = after;
            after = candidateEnd;
        }
        // Every pitch of the tail is lengthened by the same amount; the merged groups are then
        // skipped by moving on to `after`.
        for (size_t k = i; k < end; ++k) {
            ScoreEvent merged = events[k];
            merged.duration += extra;
            output.push_back(merged);
        }
        i = after;
    }
    return output;
}

// Starts at position zero with voice 0, which stands for no voice given. `offset_` is not read
// here.
std::vector<ScoreEvent> ScorePart::flatten() const {
    std::vector<ScoreEvent> events;
    std::vector<bool> tieFlags;
    Fraction position;
    flattenElements(elements_, Fraction::one, position, 0, channel_, events, tieFlags);
    return mergeTiedEvents(events, tieFlags);
}

// The latest performed end, or 0 without events. All events are compared because an earlier long
// note may outlast the last one. Trailing rests do not count, and a staccato quarter at beat 3
// ends at 3.5. Each call flattens the part anew.
double ScorePart::lastBeat() const {
    double last = 0.0;
    for (const auto& event : flatten())
        last = std::max(last, event.beat + event.performedDuration());
    return last;
}

// `offset` is counted in quarter notes from the bar line of `measure`; zero is the bar line
// itself.
TempoChange::TempoChange(int64_t measure, double bpm, Fraction offset)
    : measure_(measure)
    , bpm_(bpm)
    , offset_(offset) {
    if (measure < 1)
        throw ScoreError(ScoreError::Kind::tempo,
                         "tempo changes start at measure 1, got " + std::to_string(measure));
    // The negated comparison refuses a value that is not a number along with zero and negatives;
    // infinity needs its own test.
    if (!(bpm > 0.0) || !std::isfinite(bpm))
        throw ScoreError(ScoreError::Kind::tempo,
                         "a tempo must be a finite number greater than zero, got " + std::to_string(bpm));
    if (offset < Fraction::zero)
        throw ScoreError(ScoreError::Kind::tempo,
                         "a tempo change lies after its bar line, got an offset of " +
                             std::to_string(offset.toDouble()) + " quarter notes");
}

// Calls `elements` once, immediately, and keeps only the list it returns. An exception from it or
// from the channel check reaches the caller.
ScorePart Part(std::string name, int64_t channel, Clef clef, const std::function<ScoreElements()>& elements,
               std::optional<KeySignature> keySignature, std::optional<Transpose> transpose,
               std::optional<MeterMap> meterMap, std::optional<ScoreOffset> offset,
               std::optional<std::string> id) {
    ScoreElements list = elements();
    return ScorePart(std::move(name), channel, clef, std::move(keySignature), transpose, std::move(meterMap),
                     std::move(offset), std::move(list), std::move(id));
}

// Runs `parts` at once, as Part does with its elements, and stores the results without checking
// them here.
ScoreSection Section(std::string name, const std::function<std::vector<ScorePart>()>& parts,
                     std::optional<MeterMap> meterMap, std::optional<KeySignature> keySignature,
                     std::vector<TempoChange> tempoChanges, RepeatStructure repeats,
                     std::optional<BarlineStyle> endBarline) {
    auto list = parts();
    return ScoreSection{std::move(name),         std::move(meterMap), std::move(keySignature),
                        std::move(tempoChanges), std::move(repeats),  endBarline,
                        std::move(list)};
}

} // namespace QuenmoorSynth
