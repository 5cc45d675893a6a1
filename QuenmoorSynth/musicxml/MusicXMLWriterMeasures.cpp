// The measure writer: lowers a part, settles its clef, staves and voices, and writes it measure by measure,
// splitting notes at bar lines into tied runs and filling silent stretches with rests. Parts with one voice
// take a simple walk through the atoms; parts with several voices are written measure by measure and voice
// by voice, with a backup to the start of the measure between voices.

#include "QuenmoorSynth/musicxml/MusicXMLExportError.hpp"
#include "QuenmoorSynth/musicxml/MusicXMLText.hpp"
#include "QuenmoorSynth/musicxml/MusicXMLWriterFragments.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <set>

namespace QuenmoorSynth::musicxmlexport {

namespace {

[[noreturn]] void tooManyMeasures(const std::string& why) {
    throw MusicXMLExportError(MusicXMLExportError::Kind::tooManyMeasures,
                              why + ": a part may have at most " + std::to_string(maxExportedMeasures) +
                                  " measures");
}

// The most tied values one stretch of a measure is written as. A measure of several hundred quarter notes
// can need more; writing fewer would shorten the note and the measure without a word, so such a stretch is
// refused.
constexpr size_t maxWrittenPieces = 64;

// The grid that every length written in place of one no value can state lies on: any multiple of 1/480 of a
// quarter note is a 15:8 tuplet of values down to the 1024th, and 1/480 is the grid of lengths given in
// beats.
constexpr int64_t nearestGrid = 480;

[[noreturn]] void tooManyPieces(const Fraction& duration) {
    throw MusicXMLExportError(MusicXMLExportError::Kind::duration,
                              "A stretch of " + std::to_string(duration.num()) + "/" +
                                  std::to_string(duration.den()) +
                                  " quarter notes in one measure needs more than " +
                                  std::to_string(maxWrittenPieces) + " written notes");
}

// `length` × actual / normal, when it fits 64-bit fractions.
std::optional<Fraction> scaled(const Fraction& length, int64_t actual, int64_t normal) {
    int64_t num = 0, den = 0;
    if (__builtin_mul_overflow(length.num(), actual, &num) ||
        __builtin_mul_overflow(length.den(), normal, &den))
        return std::nullopt;
    return Fraction(num, den);
}

// The split of a written length into values that each have a note type of their own, or nothing.
std::optional<std::vector<MusicXMLNoteValue>> exactValues(const Fraction& written) {
    return writtenNoteValues(written, maxWrittenPieces);
}

// a ≤ b for any two fractions: the cross products are taken in 128 bits, where they cannot overflow (the bar
// lines of a meter of tiny beats have denominators that 64-bit cross products overflow against).
bool atMost(const Fraction& a, const Fraction& b) {
    return static_cast<__int128>(a.num()) * b.den() <= static_cast<__int128>(b.num()) * a.den();
}

// How many measures from bar 1 a voice of these atoms fills (0 when it fits in the pickup); refuses more than
// maxExportedMeasures.
int64_t voiceMeasureCount(const Atoms& atoms, const std::vector<MeterMap::Segment>& segments,
                          const Fraction& anacrusis) {
    Fraction sum;
    for (const Atom& atom : atoms)
        if (atom.soundingDuration > Fraction::zero) sum += atom.soundingDuration;
    if (anacrusis > Fraction::zero) {
        if (atMost(sum, anacrusis)) return 0;
    } else if (sum.isZero()) {
        return 1;
    }
    Fraction barLine = anacrusis;
    for (int64_t bar = 1;; ++bar) {
        if (bar > maxExportedMeasures) tooManyMeasures("the notes of a part are too long");
        barLine += measureLength(bar, segments, anacrusis);
        if (atMost(sum, barLine)) return bar;
    }
}

// A note, chord or rest whose written length has no note type of its own (a tie merged into 5/2, a
// triplet quarter of 2/3 read back as a plain length), or whose type under its time modification is not the
// time it takes (a length in beats typed on a finer grid than the one it sounds on): a notation program
// takes a note's length from its type, so such an atom is written as tied values that state it instead.
bool needsWrittenValues(const Atom& atom) {
    if (atom.kind.tag != AtomKind::Tag::note && atom.kind.tag != AtomKind::Tag::chord &&
        atom.kind.tag != AtomKind::Tag::rest)
        return false;
    const std::optional<MusicXMLNoteType> type = noteTypeAndDots(atom.rawDuration);
    const std::optional<Fraction> typed = type ? writtenLength(*type) : std::nullopt;
    if (!typed) return true;
    if (!atom.tupletRatio) return *typed != atom.soundingDuration;
    const std::optional<Fraction> sounding =
        scaled(*typed, atom.tupletRatio->normal, atom.tupletRatio->actual);
    return !sounding || *sounding != atom.soundingDuration;
}

// Rests of `gap` quarter notes at `onset` in `voice`, as written note values where they can be.
void appendPaddingRests(const Fraction& onset, const Fraction& gap, int64_t voice, const Atom& next,
                        Atoms& out) {
    std::vector<Fraction> pieces;
    if (const auto values = exactValues(gap))
        for (const MusicXMLNoteValue& value : *values)
            pieces.push_back(value.duration);
    else
        pieces.assign(1, gap);
    Fraction at = onset;
    for (const Fraction& piece : pieces) {
        Atom rest;
        rest.kind = AtomKind::rest();
        rest.rawDuration = NoteDuration::fraction(piece);
        rest.soundingDuration = piece;
        rest.voiceMusicXML = voice;
        rest.staff = next.staff;
        rest.onset = at;
        rest.layer = next.layer;
        out.push_back(std::move(rest));
        at += piece;
    }
}

// Notation programs keep at most this many voices on a staff and drop the others.
constexpr size_t maxVoicesPerStaff = 4;

Fraction endOf(const Atom& atom) {
    return atom.onset + atom.soundingDuration;
}

bool timed(const Atom& atom) {
    return atom.soundingDuration > Fraction::zero;
}

bool pitched(const Atom& atom) {
    return (atom.kind.tag == AtomKind::Tag::note || atom.kind.tag == AtomKind::Tag::chord) && timed(atom);
}

// The atoms of one stretch of the tree in one voice, in order.
struct Run {
    int64_t voice = 1;
    int64_t staff = 1;
    std::vector<size_t> atoms;
};

// A voice as it is written: its staff, the runs placed in it, where its notes sound (as disjoint spans) and
// the onsets of its notes.
struct WrittenVoice {
    int64_t staff = 1;
    std::vector<size_t> runs;
    std::map<Fraction, Fraction> spans;
    std::set<Fraction> onsets;
    bool overlaps = false;

    // The sounding notes of `run` that sound together with this voice's.
    size_t clashes(const Run& run, const Atoms& atoms) const {
        size_t count = 0;
        for (const size_t i : run.atoms) {
            if (!pitched(atoms[i])) continue;
            auto after = spans.upper_bound(atoms[i].onset);
            const bool before = after != spans.begin() && std::prev(after)->second > atoms[i].onset;
            if (before || (after != spans.end() && after->first < endOf(atoms[i]))) ++count;
        }
        return count;
    }
    // Every note of `run` that sounds together with this voice's begins with one of its notes, as the notes
    // of a chord do whose lengths differ.
    bool takesAsChords(const Run& run, const Atoms& atoms) const {
        for (const size_t i : run.atoms) {
            if (!pitched(atoms[i]) || onsets.contains(atoms[i].onset)) continue;
            Run one{run.voice, run.staff, {i}};
            if (clashes(one, atoms) > 0) return false;
        }
        return true;
    }
    void add(size_t index, const Run& run, const Atoms& atoms) {
        overlaps = overlaps || clashes(run, atoms) > 0;
        runs.push_back(index);
        for (const size_t i : run.atoms) {
            if (!pitched(atoms[i])) continue;
            onsets.insert(atoms[i].onset);
            Fraction from = atoms[i].onset, to = endOf(atoms[i]);
            auto at = spans.upper_bound(from);
            if (at != spans.begin() && std::prev(at)->second >= from) at = std::prev(at);
            while (at != spans.end() && at->first <= to) {
                from = std::min(from, at->first);
                to = std::max(to, at->second);
                at = spans.erase(at);
            }
            spans.emplace(from, to);
        }
    }
};

// The notes of `cluster` (sorted by onset, each sounding together with another) written as one line of
// chords: a chord from every onset or end to the next, holding the notes that sound there, each note tied
// on into the next chord while it lasts. The marks of a note go to the chord it begins or ends in.
void appendChords(const std::vector<const Atom*>& cluster, int64_t voice, Atoms& out) {
    std::set<Fraction> cuts;
    for (const Atom* atom : cluster) {
        cuts.insert(atom->onset);
        cuts.insert(endOf(*atom));
    }
    for (auto cut = cuts.begin(); std::next(cut) != cuts.end(); ++cut) {
        const Fraction from = *cut, to = *std::next(cut);
        Atom chord;
        const Atom* first = nullptr;
        std::vector<Pitch> pitches;
        for (const Atom* atom : cluster) {
            if (!(atom->onset <= from && endOf(*atom) > from)) continue;
            const bool begins = atom->onset == from, ends = endOf(*atom) == to;
            if (!first || (begins && first->onset != from)) first = atom;
            for (const Pitch& pitch : atom->kind.pitches) {
                pitches.push_back(pitch);
                chord.tiedFromBefore.push_back(!begins || atom->tieAuthoredStop);
                chord.tiedOnAfter.push_back(!ends || atom->tieAuthoredStart);
            }
            if (begins) {
                chord.slur.emitStart = chord.slur.emitStart || atom->slur.emitStart;
                if (atom->wedge.wedgeStart) chord.wedge.wedgeStart = atom->wedge.wedgeStart;
                if (atom->glissando.glissandoStart)
                    chord.glissando.glissandoStart = atom->glissando.glissandoStart;
                if (chord.dynamicCurve.empty()) chord.dynamicCurve = atom->dynamicCurve;
            }
            if (ends) {
                chord.slur.emitStop = chord.slur.emitStop || atom->slur.emitStop;
                chord.wedge.wedgeStop = chord.wedge.wedgeStop || atom->wedge.wedgeStop;
                if (atom->glissando.glissandoStop) {
                    chord.glissando.glissandoStop = true;
                    chord.glissando.glissandoStopKind = atom->glissando.glissandoStopKind;
                }
            }
        }
        if (!first) continue;
        chord.kind =
            pitches.size() == 1 ? AtomKind::note(pitches.front()) : AtomKind::chord(std::move(pitches));
        chord.rawDuration = NoteDuration::fraction(to - from);
        chord.soundingDuration = to - from;
        chord.dynamic = first->dynamic;
        chord.articulation = first->articulation;
        chord.display = first->display;
        if (first->onset == from) chord.marks = first->marks;
        chord.tieAuthoredStop = std::find(chord.tiedFromBefore.begin(), chord.tiedFromBefore.end(), true) !=
                                chord.tiedFromBefore.end();
        chord.tieAuthoredStart =
            std::find(chord.tiedOnAfter.begin(), chord.tiedOnAfter.end(), true) != chord.tiedOnAfter.end();
        chord.voiceMusicXML = voice;
        chord.staff = first->staff;
        chord.onset = from;
        chord.layer = first->layer;
        out.push_back(std::move(chord));
    }
}

// The atoms of a voice made of several runs, in time order: notes that sound together become chords, a rest
// is kept where nothing else of the voice sounds or rests, and instants (grace notes, clef changes, pedal
// marks) come before what begins where they stand.
Atoms mergedRuns(std::vector<Atom*> merged, bool overlaps, int64_t voice) {
    std::stable_sort(merged.begin(), merged.end(), [](const Atom* a, const Atom* b) {
        if (a->onset != b->onset) return a->onset < b->onset;
        return !timed(*a) && timed(*b);
    });
    // The onsets of the voice's notes, and the latest end of the notes up to each.
    std::vector<Fraction> onsets, latestEnds;
    for (const Atom* atom : merged)
        if (pitched(*atom)) {
            onsets.push_back(atom->onset);
            latestEnds.push_back(latestEnds.empty() ? endOf(*atom)
                                                    : std::max(latestEnds.back(), endOf(*atom)));
        }
    const auto soundsWithin = [&](const Fraction& from, const Fraction& to) {
        const size_t at = size_t(std::lower_bound(onsets.begin(), onsets.end(), from) - onsets.begin());
        return (at < onsets.size() && onsets[at] < to) || (at > 0 && latestEnds[at - 1] > from);
    };
    Atoms out;
    Fraction restsUpTo;
    for (size_t k = 0; k < merged.size(); ++k) {
        Atom& atom = *merged[k];
        if (atom.kind.tag == AtomKind::Tag::rest) {
            if (!timed(atom) || atom.onset < restsUpTo || soundsWithin(atom.onset, endOf(atom))) continue;
            restsUpTo = endOf(atom);
        } else if (overlaps && pitched(atom)) {
            // The notes that sound together with this one, directly or through others.
            std::vector<const Atom*> cluster{&atom};
            Fraction end = endOf(atom);
            size_t next = k + 1;
            for (; next < merged.size() && merged[next]->onset < end; ++next)
                if (pitched(*merged[next])) {
                    cluster.push_back(merged[next]);
                    end = std::max(end, endOf(*merged[next]));
                }
            if (cluster.size() > 1) {
                Atoms chords;
                appendChords(cluster, voice, chords);
                // Instants and rests met inside the cluster come after it.
                std::vector<Atom*> inside;
                for (size_t j = k + 1; j < next; ++j)
                    if (!pitched(*merged[j])) inside.push_back(merged[j]);
                for (Atom& chord : chords)
                    out.push_back(std::move(chord));
                for (Atom* other : inside)
                    if (other->kind.tag != AtomKind::Tag::rest) out.push_back(std::move(*other));
                restsUpTo = std::max(restsUpTo, end);
                k = next - 1;
                continue;
            }
        }
        atom.voiceMusicXML = voice;
        out.push_back(std::move(atom));
    }
    for (Atom& atom : out)
        atom.voiceMusicXML = voice;
    return out;
}

// The atoms by the MusicXML voice they are written in, each at its onset, at most four voices on a staff.
// The atoms of one stretch of the tree in one voice (a run) stay together, in order: in their own voice where
// they sound with nothing of it; else, with the notes of that voice they begin with, as chords (a note held
// on under a chord struck again, read back as a layer of its own); else in another voice of the staff that
// is silent there, or one that takes them as chords; else in a further voice while the staff has fewer than
// four; else as chords with the voice they clash with least. Gaps before an atom become rests. A voice number
// belongs to one staff.
std::map<int64_t, Atoms> placedVoices(Atoms atoms) {
    std::vector<Run> runs;
    std::map<std::pair<int64_t, int64_t>, size_t> runOf;
    std::set<int64_t> used;
    for (size_t i = 0; i < atoms.size(); ++i) {
        const std::pair<int64_t, int64_t> key{atoms[i].layer, atoms[i].voiceMusicXML};
        auto [at, isNew] = runOf.try_emplace(key, runs.size());
        if (isNew) runs.push_back(Run{atoms[i].voiceMusicXML, atoms[i].staff, {}});
        runs[at->second].atoms.push_back(i);
        used.insert(atoms[i].voiceMusicXML);
    }
    std::map<int64_t, WrittenVoice> written;
    std::map<int64_t, std::vector<int64_t>> voicesOfStaff;
    int64_t fresh = 1;
    for (size_t r = 0; r < runs.size(); ++r) {
        const Run& run = runs[r];
        std::vector<int64_t>& staffVoices = voicesOfStaff[run.staff];
        const auto own = written.find(run.voice);
        const bool ownHere = own != written.end() && own->second.staff == run.staff;
        const bool ownFree = own == written.end();
        std::optional<int64_t> target;
        if ((ownHere || (ownFree && staffVoices.size() < maxVoicesPerStaff)) &&
            (ownFree || own->second.clashes(run, atoms) == 0))
            target = run.voice;
        else if (ownHere && own->second.takesAsChords(run, atoms))
            target = run.voice;
        for (const int64_t voice : staffVoices)
            if (!target && written[voice].clashes(run, atoms) == 0) target = voice;
        for (const int64_t voice : staffVoices)
            if (!target && written[voice].takesAsChords(run, atoms)) target = voice;
        if (!target && staffVoices.size() < maxVoicesPerStaff) {
            if (ownFree) {
                target = run.voice;
            } else {
                while (used.contains(fresh))
                    ++fresh;
                target = fresh;
                used.insert(fresh);
            }
        }
        if (!target) {
            target = ownHere ? run.voice : staffVoices.front();
            size_t least = written[*target].clashes(run, atoms);
            for (const int64_t voice : staffVoices)
                if (const size_t clashes = written[voice].clashes(run, atoms); clashes < least) {
                    least = clashes;
                    target = voice;
                }
        }
        auto [voice, isNew] = written.try_emplace(*target);
        if (isNew) {
            voice->second.staff = run.staff;
            staffVoices.push_back(*target);
        }
        voice->second.add(r, run, atoms);
    }

    std::map<int64_t, Atoms> voices;
    for (auto& [number, voice] : written) {
        std::vector<Atom*> members;
        Fraction last;
        for (const size_t r : voice.runs)
            for (const size_t i : runs[r].atoms) {
                members.push_back(&atoms[i]);
                last = std::max(last, endOf(atoms[i]));
            }
        Atoms merged;
        if (voice.runs.size() == 1) {
            for (Atom* atom : members)
                merged.push_back(std::move(*atom));
        } else {
            merged = mergedRuns(std::move(members), voice.overlaps, number);
        }
        Atoms& out = voices[number];
        Fraction at;
        for (Atom& atom : merged) {
            if (atom.onset > at) appendPaddingRests(at, atom.onset - at, number, atom, out);
            atom.voiceMusicXML = number;
            at = std::max(at, endOf(atom));
            out.push_back(std::move(atom));
        }
        // A run of rests keeps its voice going as long as it lasts.
        if (last > at && !out.empty()) {
            const Atom end = out.back();
            appendPaddingRests(at, last - at, number, end, out);
        }
    }
    return voices;
}

// The end of the atoms of no duration from `i` on that a full measure takes at its end. Clef changes and
// pedal marks stay with what came before them; a grace note belongs to the note it precedes, so the measure
// stops at the first grace note that a note or rest follows (one at the end of its voice stays).
size_t closingInstantsEnd(const Atoms& atoms, size_t i) {
    size_t end = i;
    while (end < atoms.size() && !(atoms[end].soundingDuration > Fraction::zero))
        ++end;
    if (end == atoms.size()) return end;
    for (size_t k = i; k < end; ++k)
        if (atoms[k].kind.tag == AtomKind::Tag::grace) return k;
    return end;
}

std::optional<int64_t> medianMidi(const ScorePart& part) {
    std::vector<ScoreEvent> events;
    std::vector<bool> tieFlags;
    Fraction position;
    ScorePart::flattenElements(part.elements(), Fraction::one, position, 0, part.channel(), events, tieFlags);
    std::vector<int64_t> notes;
    for (const ScoreEvent& event : ScorePart::mergeTiedEvents(events, tieFlags)) {
        if (event.pitch.isRest()) continue;
        std::optional<double> value;
        switch (event.pitch.kind()) {
        case Pitch::Kind::midi:
            if (event.pitch.midiNumber() >= 0 && event.pitch.midiNumber() <= 127)
                notes.push_back(event.pitch.midiNumber());
            continue;
        case Pitch::Kind::freq:
            if (event.pitch.hertz() > 0.0) value = 69.0 + 12.0 * std::log2(event.pitch.hertz() / 440.0);
            break;
        case Pitch::Kind::named: {
            const NoteName& name = event.pitch.name();
            value = static_cast<double>(rootSemitone(name.letter)) + semitones(name.accidental) +
                    12.0 * (static_cast<double>(event.pitch.octave()) + 1.0);
            break;
        }
        }
        if (value && *value >= 0.0 && *value <= 127.0)
            notes.push_back(static_cast<int64_t>(std::round(*value)));
    }
    if (notes.empty()) return std::nullopt;
    std::sort(notes.begin(), notes.end());
    return notes[notes.size() / 2];
}

class PartWriter {
public:
    PartWriter(MeasureContext context, bool nestedTuplets, bool collapse, size_t budget)
        : context_(std::move(context))
        , nestedTuplets_(nestedTuplets)
        , collapse_(collapse)
        , budget_(budget) {}

    std::string singleVoice(const Atoms& atoms, int64_t extent);
    std::string multiVoice(std::map<int64_t, Atoms> voices, int64_t extent);

private:
    Fraction length(int64_t measure) const {
        return measureLength(measure, context_.segments, context_.anacrusis);
    }

    // max(1, nearest(x × divisions)), exactly.
    int64_t divisionsOf(const Fraction& x) const {
        const __int128 scaled = static_cast<__int128>(x.num()) * context_.divisions;
        const __int128 den = x.den();
        const __int128 rounded =
            scaled >= 0 ? (2 * scaled + den) / (2 * den) : -((-2 * scaled + den) / (2 * den));
        if (rounded > std::numeric_limits<int64_t>::max())
            throw MusicXMLExportError(MusicXMLExportError::Kind::divisionsOverflow,
                                      "a length in divisions does not fit 64 bits");
        return std::max<int64_t>(1, static_cast<int64_t>(rounded));
    }

    // Refuses the part as soon as its text has grown past what the document has left: every note, rest,
    // direction and measure end is checked as it is written.
    void holdToBudget() const {
        if (out_.size() > budget_)
            throw MusicXMLExportError(MusicXMLExportError::Kind::tooLarge,
                                      "the score would write more than " + std::to_string(maxExportedBytes) +
                                          " bytes of MusicXML, more than any score of music needs");
    }

    void closeMeasure(int64_t measure) {
        settle();
        out_ += measureClosingXML(measure, context_);
        holdToBudget();
    }

    // The last piece of a group of the writer's own tuplet, kept back until it is known whether the group
    // goes on past it: anything else written in the voice closes the group on it first.
    struct HeldPiece {
        Atom atom;
        AtomPiece piece;
        bool withStaff = true;
        bool wedgeStop = false;
        TupletBracket bracket;
    };
    void writeHeld(bool closesGroup);
    void settle() {
        if (held_) writeHeld(true);
    }
    void append(const std::string& text) {
        if (text.empty()) return;
        settle();
        out_ += text;
        holdToBudget();
    }

    void dynamicsAndWedgeStart(const Atom& atom, const Fraction& onset);
    void fitting(const Atom& atom, const Fraction& onset, const Fraction& full);
    void tiedRun(const Atom& atom, const Fraction& portion, bool more, bool& firstNote, bool endsMeasure);
    void wholeMeasureRest(int64_t measure, int64_t voice, int64_t staff);
    void restsByValue(const Fraction& remaining, int64_t voice, int64_t staff);
    // Filler rests name the staff of their voice, as its notes do, on a part of several staves.
    void fill(const Fraction& remaining, const Fraction& full, int64_t measure, int64_t voice,
              int64_t staff) {
        if (remaining == full)
            wholeMeasureRest(measure, voice, staff);
        else if (remaining > Fraction::zero || carry_ > Fraction::zero)
            restsByValue(remaining, voice, staff);
        carry_ = Fraction::zero;
    }

    MeasureContext context_;
    bool nestedTuplets_;
    bool collapse_;
    size_t budget_;
    bool multiVoice_ = false;
    std::optional<HeldPiece> held_;
    std::map<int64_t, Dynamic> lastDynamic_;
    // How far the voice's written notes stand behind its exact position in the measure: a length no value
    // states was written as the nearest one that does, and the next rest takes up the difference.
    Fraction carry_;
    DynamicsRecord written_;
    std::string out_;
};

void PartWriter::dynamicsAndWedgeStart(const Atom& atom, const Fraction& onset) {
    if (atom.kind.tag == AtomKind::Tag::rest || atom.isTiedContinuation) return;
    const DynamicDedupKey key{onset, atom.staff};
    if (!atom.dynamicCurve.empty()) {
        append(dynamicCurveXML(atom.dynamicCurve, atom.soundingDuration, context_.divisions));
        const Dynamic last = atom.dynamicCurve.back().second;
        lastDynamic_.insert_or_assign(atom.voiceMusicXML, last);
        if (multiVoice_) written_.insert_or_assign(key, last);
    } else {
        const auto previous = lastDynamic_.find(atom.voiceMusicXML);
        if (previous == lastDynamic_.end() || !(previous->second == atom.dynamic)) {
            std::string direction;
            if (multiVoice_)
                appendDynamicsDirection(atom.dynamic, key, collapse_, written_, direction);
            else
                direction = dynamicsDirectionXML(atom.dynamic);
            append(direction);
        }
        lastDynamic_.insert_or_assign(atom.voiceMusicXML, atom.dynamic);
    }
    if (atom.wedge.wedgeStart) append(wedgeDirectionXML(*atom.wedge.wedgeStart));
}

void PartWriter::fitting(const Atom& atom, const Fraction& onset, const Fraction& full) {
    if (atom.isTiedContinuation) {
        // The remainder of a note split at the previous bar line: its first note closes that tie.
        bool firstNote = true;
        tiedRun(atom, atom.soundingDuration, false, firstNote, onset + atom.soundingDuration == full);
        return;
    }
    dynamicsAndWedgeStart(atom, onset);
    const bool rest = atom.kind.tag == AtomKind::Tag::rest;
    const bool wholeMeasureRest = rest && onset.isZero() && atom.soundingDuration == full;
    const bool takesUpCarry = !carry_.isZero() && (rest || onset + atom.soundingDuration == full);
    if (!wholeMeasureRest && (needsWrittenValues(atom) || takesUpCarry)) {
        bool firstNote = true;
        tiedRun(atom, atom.soundingDuration, false, firstNote, onset + atom.soundingDuration == full);
        return;
    }
    append(atomXML(atom, context_.divisions, wholeMeasureRest, nestedTuplets_, context_.multiStaff));
    if (atom.kind.tag != AtomKind::Tag::rest && atom.wedge.wedgeStop) append(wedgeStopDirectionXML());
}

void PartWriter::tiedRun(const Atom& atom, const Fraction& portion, bool more, bool& firstNote,
                         bool endsMeasure) {
    Fraction length = portion;
    // A rest takes up what earlier notes were written short or long by; so does a note that ends the measure,
    // which must end at its bar line.
    if (atom.kind.tag == AtomKind::Tag::rest || (endsMeasure && portion + carry_ > Fraction::zero)) {
        length += carry_;
        carry_ = Fraction::zero;
        if (!(length > Fraction::zero)) {
            carry_ = length;
            return;
        }
    }
    const WrittenValues written = writtenValues(atom, length);
    carry_ += length - written.length;
    const std::vector<MusicXMLNoteValue>& values = written.values;
    // A tuplet of the writer's own is the innermost one, numbered below the atom's own brackets.
    TupletBracket rebuilt;
    if (written.rebuiltTuplet) {
        rebuilt.number = atom.tupletRatio ? 2 : 1;
        for (const TupletBracket& bracket : atom.tupletBrackets)
            rebuilt.number = std::max(rebuilt.number, bracket.number + 1);
        rebuilt.localActual = written.timeModification->actual;
        rebuilt.localNormal = written.timeModification->normal;
    }
    for (size_t k = 0; k < values.size(); ++k) {
        const bool tieStart = k + 1 < values.size() || more;
        const bool final = !tieStart;
        AtomPiece piece;
        piece.durationDivisions = divisionsOf(soundingLength(values[k], written.timeModification));
        piece.type = values[k].type;
        piece.dots = values[k].dots;
        piece.timeModification = written.timeModification;
        // A tuplet of the writer's own in a part's own line goes on over the next notes and rests that take
        // the same one, so that a note and the rest after it make one whole group (a 479/480 note and its
        // 1/480 rest are fifteen 32nds at 15:8); elsewhere it spans this portion of the atom.
        const bool grouped = written.rebuiltTuplet && rebuilt.number == 1;
        if (grouped) {
            if (held_ && held_->piece.timeModification == written.timeModification) {
                writeHeld(false);
            } else {
                settle();
                TupletBracket start = rebuilt;
                start.isStart = true;
                piece.brackets.push_back(start);
            }
        } else if (written.rebuiltTuplet && (k == 0 || k + 1 == values.size())) {
            TupletBracket own = rebuilt;
            own.isStart = k == 0;
            own.isStop = k + 1 == values.size();
            piece.brackets.push_back(own);
        }
        // The atom's tuplet brackets open on its first piece and close on its last.
        for (const TupletBracket& bracket : atom.tupletBrackets) {
            TupletBracket own = bracket;
            own.isStart = bracket.isStart && firstNote;
            own.isStop = bracket.isStop && final;
            if (own.isStart || own.isStop) piece.brackets.push_back(own);
        }
        piece.tieStart = final ? atom.tieAuthoredStart : true;
        piece.tieStop = firstNote ? (atom.tieAuthoredStop || atom.isTiedContinuation) : true;
        // A chord of notes of differing lengths ties on, and from before, only the notes that go on; the
        // continuation of a note split at the bar line ties all its notes from before.
        if (final) piece.tieStartPitches = &atom.tiedOnAfter;
        if (firstNote && !atom.isTiedContinuation) piece.tieStopPitches = &atom.tiedFromBefore;
        if (firstNote) {
            piece.slurStart = atom.slur.emitStart;
            piece.glissandoStart = atom.glissando.glissandoStart;
        }
        if (final) {
            piece.slurStop = atom.slur.emitStop;
            piece.glissandoStop = atom.glissando.glissandoStop;
            piece.glissandoStopKind = atom.glissando.glissandoStopKind;
        }
        const bool wedgeStop = final && atom.kind.tag != AtomKind::Tag::rest && atom.wedge.wedgeStop;
        firstNote = false;
        if (grouped) {
            held_ = HeldPiece{atom, std::move(piece), context_.multiStaff, wedgeStop, rebuilt};
            continue;
        }
        append(atomPieceXML(atom, piece, context_.multiStaff));
        if (wedgeStop) append(wedgeStopDirectionXML());
    }
}

void PartWriter::writeHeld(bool closesGroup) {
    HeldPiece held = std::move(*held_);
    held_.reset();
    if (closesGroup) {
        TupletBracket stop = held.bracket;
        stop.isStart = false;
        stop.isStop = true;
        // Innermost first: a start on the same piece stays before it.
        const auto start =
            std::find_if(held.piece.brackets.begin(), held.piece.brackets.end(),
                         [&](const TupletBracket& b) { return b.isStart && b.number == stop.number; });
        if (start != held.piece.brackets.end())
            start->isStop = true;
        else
            held.piece.brackets.insert(held.piece.brackets.begin(), stop);
    }
    out_ += atomPieceXML(held.atom, held.piece, held.withStaff);
    if (held.wedgeStop) out_ += wedgeStopDirectionXML();
    holdToBudget();
}

void PartWriter::wholeMeasureRest(int64_t measure, int64_t voice, int64_t staff) {
    settle();
    line(out_, 6, "<note>");
    line(out_, 8, "<rest measure=\"yes\"/>");
    line(out_, 8, "<duration>" + std::to_string(divisionsOf(length(measure))) + "</duration>");
    line(out_, 8, "<voice>" + std::to_string(voice) + "</voice>");
    if (context_.multiStaff) line(out_, 8, "<staff>" + std::to_string(staff) + "</staff>");
    line(out_, 6, "</note>");
}

// The rest of a voice's measure after its last note, written as any rest is: a length that is a tuplet value
// (the end of a triplet the voice left open) as a tuplet, with its bracket.
void PartWriter::restsByValue(const Fraction& remaining, int64_t voice, int64_t staff) {
    Atom rest;
    rest.kind = AtomKind::rest();
    rest.rawDuration = NoteDuration::fraction(remaining);
    rest.soundingDuration = remaining;
    rest.voiceMusicXML = voice;
    rest.staff = staff;
    bool firstNote = true;
    tiedRun(rest, remaining, false, firstNote, true);
}

std::string PartWriter::singleVoice(const Atoms& atoms, int64_t extent) {
    int64_t measure = context_.anacrusis > Fraction::zero ? 0 : 1;
    out_ += firstMeasureOpeningXML(context_);
    Fraction full = length(measure);
    Fraction remaining = full;
    const auto nextMeasure = [&] {
        closeMeasure(measure);
        carry_ = Fraction::zero;
        ++measure;
        out_ += measureOpeningXML(measure, context_);
        full = remaining = length(measure);
    };
    bool closed = false;
    size_t i = 0;
    while (i < atoms.size()) {
        const Atom& atom = atoms[i];
        const Fraction duration = atom.soundingDuration;
        if (!(duration > Fraction::zero)) {
            append(zeroDurationAtomXML(atom, context_.multiStaff));
            ++i;
            continue;
        }
        if (duration <= remaining) {
            fitting(atom, full - remaining, full);
            remaining -= duration;
        } else {
            dynamicsAndWedgeStart(atom, full - remaining);
            Fraction left = duration;
            bool firstNote = true;
            while (left > Fraction::zero) {
                const Fraction portion = std::min(remaining, left);
                left -= portion;
                remaining -= portion;
                tiedRun(atom, portion, left > Fraction::zero, firstNote, remaining.isZero());
                if (remaining.isZero() && left > Fraction::zero) nextMeasure();
            }
        }
        ++i;
        if (remaining.isZero()) {
            for (const size_t end = closingInstantsEnd(atoms, i); i < end;)
                append(zeroDurationAtomXML(atoms[i++], context_.multiStaff));
            if (i == atoms.size()) {
                closeMeasure(measure);
                closed = true;
                break;
            }
            nextMeasure();
        }
    }
    const int64_t staff = atoms.empty() ? 1 : atoms.front().staff;
    if (!closed) {
        fill(remaining, full, measure, 1, staff);
        closeMeasure(measure);
    }
    for (int64_t filler = measure + 1; filler <= extent; ++filler) {
        out_ += measureOpeningXML(filler, context_);
        wholeMeasureRest(filler, 1, staff);
        closeMeasure(filler);
    }
    return std::move(out_);
}

std::string PartWriter::multiVoice(std::map<int64_t, Atoms> voices, int64_t extent) {
    multiVoice_ = true;
    int64_t counted = 0;
    for (const auto& [voice, atoms] : voices)
        counted = std::max(counted, voiceMeasureCount(atoms, context_.segments, context_.anacrusis));
    const bool pickup = context_.anacrusis > Fraction::zero;
    if (counted == 0 && !pickup) counted = 1;
    const int64_t last = std::max(extent, counted);
    std::map<int64_t, size_t> cursors;
    std::map<int64_t, int64_t> staves;
    for (const auto& [voice, atoms] : voices)
        staves[voice] = atoms.empty() ? 1 : atoms.front().staff;
    for (int64_t measure = pickup ? 0 : 1; measure <= last; ++measure) {
        out_ += measure == (pickup ? 0 : 1) ? firstMeasureOpeningXML(context_)
                                            : measureOpeningXML(measure, context_);
        written_.clear();
        const Fraction full = length(measure);
        size_t index = 0;
        for (auto& [voice, atoms] : voices) {
            size_t& cursor = cursors[voice];
            Fraction remaining = full;
            carry_ = Fraction::zero;
            while (cursor < atoms.size() && remaining > Fraction::zero) {
                const Atom& atom = atoms[cursor];
                const Fraction duration = atom.soundingDuration;
                if (!(duration > Fraction::zero)) {
                    append(zeroDurationAtomXML(atom, context_.multiStaff));
                    ++cursor;
                    continue;
                }
                if (duration <= remaining) {
                    fitting(atom, full - remaining, full);
                    remaining -= duration;
                    ++cursor;
                    if (remaining.isZero())
                        for (const size_t end = closingInstantsEnd(atoms, cursor); cursor < end;)
                            append(zeroDurationAtomXML(atoms[cursor++], context_.multiStaff));
                    continue;
                }
                // Up to the bar line now; the rest waits at the cursor for the voice's next measure.
                dynamicsAndWedgeStart(atom, full - remaining);
                bool firstNote = true;
                tiedRun(atom, remaining, true, firstNote, true);
                Atom remainder;
                remainder.kind = atom.kind;
                remainder.dynamic = atom.dynamic;
                remainder.articulation = atom.articulation;
                remainder.voiceMusicXML = atom.voiceMusicXML;
                remainder.staff = atom.staff;
                remainder.display = atom.display;
                remainder.marks = atom.marks;
                remainder.slur.emitStop = atom.slur.emitStop;
                remainder.glissando.glissandoStop = atom.glissando.glissandoStop;
                remainder.glissando.glissandoStopKind = atom.glissando.glissandoStopKind;
                remainder.wedge.wedgeStop = atom.wedge.wedgeStop;
                remainder.tieAuthoredStart = atom.tieAuthoredStart;
                remainder.tiedOnAfter = atom.tiedOnAfter;
                // The rest of a tuplet note stays in its tuplet, and closes the brackets the note closes.
                remainder.tupletRatio = atom.tupletRatio;
                for (const TupletBracket& bracket : atom.tupletBrackets)
                    if (bracket.isStop) {
                        TupletBracket stop = bracket;
                        stop.isStart = false;
                        remainder.tupletBrackets.push_back(stop);
                    }
                remainder.soundingDuration = duration - remaining;
                remainder.rawDuration = NoteDuration::fraction(remainder.soundingDuration);
                remainder.isTiedContinuation = true;
                atoms[cursor] = std::move(remainder);
                remaining = Fraction::zero;
            }
            fill(remaining, full, measure, voice, staves[voice]);
            settle();
            if (++index < voices.size()) {
                line(out_, 6, "<backup>");
                line(out_, 8, "<duration>" + std::to_string(divisionsOf(full)) + "</duration>");
                line(out_, 6, "</backup>");
            }
        }
        closeMeasure(measure);
    }
    return std::move(out_);
}

} // namespace

WrittenValues writtenValues(const Atom& atom, const Fraction& portion) {
    // Values under a ratio, when each one's sounding length fits as well.
    const auto underRatio = [&](const TupletRatio& ratio, bool rebuilt) -> std::optional<WrittenValues> {
        const auto written = scaled(portion, ratio.actual, ratio.normal);
        auto values = written ? exactValues(*written) : std::nullopt;
        if (!values) return std::nullopt;
        for (const MusicXMLNoteValue& value : *values)
            if (!scaled(value.duration, ratio.normal, ratio.actual)) return std::nullopt;
        return WrittenValues{std::move(*values), ratio, rebuilt, portion};
    };
    if (atom.tupletRatio)
        if (auto own = underRatio(*atom.tupletRatio, false)) return std::move(*own);
    if (auto values = exactValues(portion)) return {std::move(*values), std::nullopt, false, portion};
    for (const int64_t actual : {3, 5, 7, 9, 11, 13, 15})
        if (auto rebuilt = underRatio(
                TupletRatio{actual, int64_t(std::bit_floor(uint64_t(actual))), std::nullopt}, true))
            return std::move(*rebuilt);
    // No value states this length (a seventeenth of a quarter note): a type that says another length would
    // move every later note in a reader that trusts it, so the nearest length a value does state is written,
    // and the measure writer gives the difference to the rest or gap that follows.
    const __int128 scaledUp = static_cast<__int128>(portion.num()) * nearestGrid;
    const __int128 den = portion.den();
    const __int128 steps = scaledUp >= 0 ? (2 * scaledUp + den) / (2 * den) : 0;
    if (steps <= std::numeric_limits<int64_t>::max()) {
        const Fraction nearest(std::max<int64_t>(1, static_cast<int64_t>(steps)), nearestGrid);
        if (nearest != portion) {
            WrittenValues written = writtenValues(atom, nearest);
            written.length = nearest;
            return written;
        }
    }
    tooManyPieces(portion);
}

Fraction soundingLength(const MusicXMLNoteValue& value, const std::optional<TupletRatio>& timeModification) {
    if (!timeModification) return value.duration;
    // writtenValues checked that this fits.
    return *scaled(value.duration, timeModification->normal, timeModification->actual);
}

Clef resolvedClef(const ScorePart& part) {
    if (part.clef() != Clef::auto_) return part.clef();
    return inferredClef(medianMidi(part));
}

int64_t repeatStructureExtent(const RepeatStructure& repeats) {
    int64_t extent = 0;
    for (const int64_t measure : repeats.forwardRepeatMeasures)
        extent = std::max(extent, measure);
    for (const int64_t measure : repeats.backwardRepeatMeasures)
        extent = std::max(extent, measure);
    for (const Ending& ending : repeats.endings)
        extent = std::max({extent, ending.startMeasure(), ending.stopMeasure()});
    return extent;
}

PreparedPart preparedPart(const ScorePart& part, const PartExportInput& input) {
    PreparedPart prepared;
    MeasureContext& context = prepared.context;
    context.divisions = input.divisions;
    context.resolvedClef = resolvedClef(part);

    Atoms atoms;
    lowerElements(part.elements(), Fraction::one, 1, 1, context.staffClefs, atoms);
    resolveAuthoredTies(atoms);

    std::set<int64_t> staves;
    for (const Atom& atom : atoms) {
        staves.insert(atom.staff);
        for (const TupletBracket& bracket : atom.tupletBrackets)
            prepared.nestedTuplets = prepared.nestedTuplets || bracket.number >= 2;
    }
    prepared.voices = placedVoices(std::move(atoms));
    context.multiStaff = staves.size() >= 2;
    context.staffCount = context.multiStaff ? *staves.rbegin() : 1;
    context.keySignature = part.keySignature().value_or(input.scoreKeySignature);
    context.transpose = part.transpose();
    context.segments = input.meterMap.segments();
    context.anacrusis = input.meterMap.anacrusis();
    context.bpm = input.bpm;
    context.tempoChanges = input.tempoChanges;
    context.rehearsalMarks = input.rehearsalMarks;
    context.repeats = input.repeats;
    context.measureBarlines = input.measureBarlines;
    context.rehearsalMarksAsWords = input.rehearsalMarksAsStaffText;
    prepared.collapseRedundantDynamics = input.collapseRedundantDynamics;

    if (!part.meterMap()) {
        prepared.extent = repeatStructureExtent(input.repeats);
        if (!input.measureBarlines.empty())
            prepared.extent = std::max(prepared.extent, input.measureBarlines.rbegin()->first);
    }
    if (prepared.extent > maxExportedMeasures)
        tooManyMeasures("the repeats or barlines name measure " + std::to_string(prepared.extent));

    // Refuses a runaway length before the beam pass walks it measure by measure.
    int64_t measures = prepared.voices.empty() ? 1 : 0;
    for (const auto& [voice, voiceAtoms] : prepared.voices)
        measures = std::max(measures, voiceMeasureCount(voiceAtoms, context.segments, context.anacrusis));
    measures = std::max(measures, prepared.extent) + (context.anacrusis > Fraction::zero ? 1 : 0);
    prepared.measureVoices = measures * std::max<int64_t>(1, static_cast<int64_t>(prepared.voices.size()));
    return prepared;
}

void requireMeasureVoices(int64_t measureVoices) {
    if (measureVoices > maxExportedMeasureVoices)
        throw MusicXMLExportError(
            MusicXMLExportError::Kind::tooManyMeasures,
            "the score has too many measures for its voices: " + std::to_string(measureVoices) +
                " measures counted once per voice, where a document may hold " +
                std::to_string(maxExportedMeasureVoices));
}

std::string preparedPartXML(PreparedPart prepared, size_t budget) {
    const std::vector<MeterMap::Segment> segments = prepared.context.segments;
    const Fraction anacrusis = prepared.context.anacrusis;
    std::map<int64_t, Atoms>& voices = prepared.voices;
    PartWriter writer(std::move(prepared.context), prepared.nestedTuplets, prepared.collapseRedundantDynamics,
                      budget);
    if (voices.size() < 2) {
        Atoms single = voices.empty() ? Atoms{} : std::move(voices.begin()->second);
        applyLegatoSlurs(single);
        validateSpannerBalance(single);
        assignBeams(single, segments, anacrusis);
        return writer.singleVoice(single, prepared.extent);
    }
    for (auto& [voice, voiceAtoms] : voices) {
        applyLegatoSlurs(voiceAtoms);
        validateSpannerBalance(voiceAtoms);
        assignBeams(voiceAtoms, segments, anacrusis);
    }
    return writer.multiVoice(std::move(voices), prepared.extent);
}

std::string partMeasuresXML(const ScorePart& part, const PartExportInput& input) {
    PreparedPart prepared = preparedPart(part, input);
    requireMeasureVoices(prepared.measureVoices);
    return preparedPartXML(std::move(prepared), maxExportedBytes);
}

} // namespace QuenmoorSynth::musicxmlexport
