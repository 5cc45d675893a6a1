// The voices a part is written in: the atoms of each stretch of the tree placed in a MusicXML voice at their
// onset, at most four voices on a staff, notes that sound together in one voice joined as chords, and the
// gaps of a voice padded with rests.

#include "QuenmoorSynth/musicxml/MusicXMLWriterFragments.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

namespace QuenmoorSynth::musicxmlexport {

namespace {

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
        rest.paddingRest = true;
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

} // namespace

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

} // namespace QuenmoorSynth::musicxmlexport
