/*
 * Lays out elements given at absolute beats as the back-to-back lists a score part holds, filling
 * gaps with rests. Each public function first turns its beats into exact fractions, then picks one
 * of three layouts: a single line, voices numbered by the caller, or voices opened as overlaps
 * demand. All three end in sequence, which has the last word on overlaps. Positions stay fractions
 * throughout, so that an element starting exactly where another ends is neither a gap nor an
 * overlap; doubles return only in error values.
 */
#include "QuenmoorSynth/score/ScoreTimeline.hpp"

#include <algorithm>
#include <map>

namespace QuenmoorSynth {

ScoreTimelineError ScoreTimelineError::overlap(double atBeat, double previousEndsAtBeat,
                                               std::string elementDescription) {
    // The text is built while the description is still intact; it is moved into its field only
    // afterwards.
    ScoreTimelineError error(Kind::overlap,
                             "overlap(atBeat: " + std::to_string(atBeat) +
                                 ", previousEndsAtBeat: " + std::to_string(previousEndsAtBeat) +
                                 ", elementDescription: " + elementDescription + ")");
    error.atBeat_ = atBeat;
    error.previousEndsAtBeat_ = previousEndsAtBeat;
    error.elementDescription_ = std::move(elementDescription);
    return error;
}

ScoreTimelineError ScoreTimelineError::negativeBeat(double beat) {
    ScoreTimelineError error(Kind::negativeBeat, "negativeBeat(beat: " + std::to_string(beat) + ")");
    // The offending beat shares the field that an overlap uses for its start.
    error.atBeat_ = beat;
    return error;
}

ScoreTimelineError ScoreTimelineError::invalidVoice(int64_t voice) {
    ScoreTimelineError error(Kind::invalidVoice, "invalidVoice(voice: " + std::to_string(voice) + ")");
    error.voice_ = voice;
    return error;
}

// The returned views refer to string literals, so they stay valid for the whole run.
std::string_view caseName(ScoreElement::Kind kind) noexcept {
    using K = ScoreElement::Kind;
    switch (kind) {
    case K::note:
        return "note";
    case K::rest:
        return "rest";
    case K::chord:
        return "chord";
    case K::tuplet:
        return "tuplet";
    case K::voice:
        return "voice";
    case K::wedge:
        return "wedge";
    case K::grace:
        return "grace";
    case K::clefChange:
        return "clefChange";
    case K::staff:
        return "staff";
    case K::pedal:
        return "pedal";
    case K::slur:
        return "slur";
    case K::displayed:
        return "displayed";
    case K::spanned:
        return "spanned";
    case K::marked:
        return "marked";
    case K::dynamicCurve:
        return "dynamicCurve";
    case K::fillMeasure:
        return "fillMeasure";
    }
    // Reached only by a value outside the listed kinds. With no default label in the switch, a
    // compiler can warn when a new kind is added but not named here.
    return "unknown";
}

namespace ScoreTimeline {

namespace {

using Placed = std::pair<Fraction, ScoreElement>;

Fraction position(double beat) {
    // Written as a negation so that NaN, which fails every comparison, is rejected together with
    // negative beats.
    if (!(beat >= 0.0)) throw ScoreTimelineError::negativeBeat(beat);
    const auto grid = beatGridFraction(beat);
    QM_PRECONDITION(grid.has_value(), "beat too large for the beat grid");
    return *grid;
}

// The sign can be tested only after resolving, because the meter decides which quarter-note
// position the bar and beat stand for.
Fraction position(const BeatPosition& beat, const MeterMap& meter) {
    const Fraction resolved = beat.resolve(meter);
    if (resolved < Fraction::zero) throw ScoreTimelineError::negativeBeat(resolved.toDouble());
    return resolved;
}

// Stability is part of the result: entries at the same position keep the caller's order, so a
// zero-length element listed before a note stays before it.
void sortByPosition(std::vector<Placed>& placed) {
    std::stable_sort(placed.begin(), placed.end(),
                     [](const Placed& a, const Placed& b) { return a.first < b.first; });
}

ScoreElements sequence(const std::vector<Placed>& placed) {
    ScoreElements elements;
    Fraction cursor;
    for (const auto& [at, element] : placed) {
        if (at > cursor) elements.push_back(ScoreElement::rest(NoteDuration::fraction(at - cursor)));
        // The error names the later element, the one that starts too early, and gives the cursor
        // as the end of what precedes it.
        if (at < cursor)
            throw ScoreTimelineError::overlap(at.toDouble(), cursor.toDouble(),
                                              std::string(caseName(element.kind())));
        elements.push_back(element);
        // A zero-length element leaves the cursor in place, so the next one may share its
        // position.
        cursor = at + element.length();
    }
    return elements;
}

// Rebuilds the element around a new length. Only notes, rests and chords may be passed, which
// fillPlaced checks first; a rest is handled before the sounding data is read.
ScoreElement shortened(const ScoreElement& element, const Fraction& length) {
    const auto duration = NoteDuration::fraction(length);
    if (element.kind() == ScoreElement::Kind::rest) return ScoreElement::rest(duration);
    const auto& s = element.sounding();
    if (element.kind() == ScoreElement::Kind::note)
        return ScoreElement::note(s.pitches.front(), duration, s.dynamic, s.articulation, s.voice, s.tie);
    return ScoreElement::chord(s.pitches, duration, s.dynamic, s.articulation, s.voice, s.tie);
}

ScoreElements fillPlaced(std::vector<Placed> placed, ScoreTimelineOverlap overlap) {
    sortByPosition(placed);
    // With any other policy the entries go on unchanged, and sequence throws at the first overlap.
    if (overlap == ScoreTimelineOverlap::truncatePrevious) {
        std::vector<Placed> kept;
        Fraction end;
        for (auto& entry : placed) {
            // Comparing with the last kept entry is enough, since each earlier one was already cut
            // back to its successor's start. A half note at 0 followed by a quarter at 1 is cut to
            // length 1.
            if (!kept.empty() && entry.first < end) {
                Placed& last = kept.back();
                const Fraction length = entry.first - last.first;
                const auto kind = last.second.kind();
                const bool shortenable = kind == ScoreElement::Kind::note ||
                                         kind == ScoreElement::Kind::rest ||
                                         kind == ScoreElement::Kind::chord;
                // Two entries at one position would leave the first with no length, so that still
                // throws, as does an overlap with a kind that cannot be rebuilt, such as a tuplet.
                if (!shortenable || length <= Fraction::zero)
                    throw ScoreTimelineError::overlap(entry.first.toDouble(), end.toDouble(),
                                                      std::string(caseName(entry.second.kind())));
                last.second = shortened(last.second, length);
            }
            // Must be read before the entry is moved from on the next line.
            end = entry.first + entry.second.length();
            kept.push_back(std::move(entry));
        }
        placed = std::move(kept);
    }
    return sequence(placed);
}

ScoreElements voicesOf(const std::vector<std::pair<int64_t, Placed>>& voiced) {
    // All the numbers are checked before any layout, so an invalid voice is reported ahead of an
    // overlap.
    for (const auto& [voice, entry] : voiced)
        if (voice < 1) throw ScoreTimelineError::invalidVoice(voice);
    // The ordered map puts voices out in ascending number, whatever the input order. Each is
    // sequenced from beat 0, so a voice whose first note is at beat 3 opens with a rest of 3.
    std::map<int64_t, std::vector<Placed>> byVoice;
    for (const auto& [voice, entry] : voiced)
        byVoice[voice].push_back(entry);
    ScoreElements voices;
    for (auto& [number, entries] : byVoice) {
        sortByPosition(entries);
        voices.push_back(ScoreElement::voice(number, sequence(entries)));
    }
    return voices;
}

// First fit: each entry joins the lowest voice that has ended by its start. With a half note at 0
// and quarters at 1 and 2, the quarter at 1 opens voice 2 and the one at 2 returns to voice 1.
ScoreElements autoVoiced(std::vector<Placed> placed) {
    sortByPosition(placed);
    std::vector<std::pair<Fraction, std::vector<Placed>>> voices;
    for (auto& entry : placed) {
        auto free =
            std::find_if(voices.begin(), voices.end(), [&](const auto& v) { return v.first <= entry.first; });
        if (free == voices.end()) {
            voices.emplace_back(Fraction::zero, std::vector<Placed>{});
            free = voices.end() - 1;
        }
        // The stored fraction is the end of the voice's last entry. As nothing joins before that
        // end, the sequencing below meets no overlap.
        free->first = entry.first + entry.second.length();
        free->second.push_back(std::move(entry));
    }
    ScoreElements result;
    // Numbers start at 1 in the order the voices were opened; no entries give an empty list.
    int64_t number = 0;
    for (auto& [end, entries] : voices)
        result.push_back(ScoreElement::voice(++number, sequence(entries)));
    return result;
}

} // namespace

// Every beat is converted before anything is placed, so a negative beat is reported ahead of any
// overlap.
ScoreElements fill(const std::vector<BeatEntry>& entries, ScoreTimelineOverlap overlap) {
    std::vector<Placed> placed;
    for (const auto& [beat, element] : entries)
        placed.emplace_back(position(beat), element);
    return fillPlaced(std::move(placed), overlap);
}

ScoreElements fill(const std::vector<PositionEntry>& entries, const MeterMap& meter,
                   ScoreTimelineOverlap overlap) {
    std::vector<Placed> placed;
    for (const auto& [beat, element] : entries)
        placed.emplace_back(position(beat, meter), element);
    return fillPlaced(std::move(placed), overlap);
}

ScoreElements fillVoices(const std::vector<VoicedBeatEntry>& entries) {
    std::vector<std::pair<int64_t, Placed>> voiced;
    // Positions are resolved while collecting, so a bad beat throws before the voice numbers are
    // looked at.
    for (const auto& [beat, voice, element] : entries)
        voiced.emplace_back(voice, Placed{position(beat), element});
    return voicesOf(voiced);
}

ScoreElements fillVoices(const std::vector<VoicedPositionEntry>& entries, const MeterMap& meter) {
    std::vector<std::pair<int64_t, Placed>> voiced;
    for (const auto& [beat, voice, element] : entries)
        voiced.emplace_back(voice, Placed{position(beat, meter), element});
    return voicesOf(voiced);
}

// Takes no overlap policy, because an overlapping element opens another voice instead of being cut
// or refused.
ScoreElements fillAutoVoiced(const std::vector<BeatEntry>& entries) {
    std::vector<Placed> placed;
    for (const auto& [beat, element] : entries)
        placed.emplace_back(position(beat), element);
    return autoVoiced(std::move(placed));
}

ScoreElements fillAutoVoiced(const std::vector<PositionEntry>& entries, const MeterMap& meter) {
    std::vector<Placed> placed;
    for (const auto& [beat, element] : entries)
        placed.emplace_back(position(beat, meter), element);
    return autoVoiced(std::move(placed));
}

} // namespace ScoreTimeline

} // namespace QuenmoorSynth
