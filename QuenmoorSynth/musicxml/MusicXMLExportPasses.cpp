// The post-passes over lowered atoms (ties, legato slurs, beams) and the spanner balance check.

#include "QuenmoorSynth/musicxml/MusicXMLExportAtoms.hpp"

#include "QuenmoorSynth/musicxml/MusicXMLExportError.hpp"
#include "QuenmoorSynth/musicxml/MusicXMLText.hpp"
#include "QuenmoorSynth/platform/MainExecutor.hpp"
#include "QuenmoorSynth/platform/MainThreadDispatch.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"
#include "QuenmoorSynth/platform/QuenmoorMessageCenter.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <unordered_set>

namespace QuenmoorSynth::musicxmlexport {

namespace {

// Compares as sets, so neither the order of the pitches nor a repeated pitch in a chord matters.
bool samePitchSet(const std::vector<Pitch>& a, const std::vector<Pitch>& b) {
    const std::unordered_set<Pitch> left(a.begin(), a.end());
    const std::unordered_set<Pitch> right(b.begin(), b.end());
    return left == right;
}

// A note never ties to a chord, even when the chord contains its pitch. Voices must match too, as
// the next atom in the list may belong to another one.
bool tieConnects(const Atom& from, const Atom& to) {
    if (from.voiceMusicXML != to.voiceMusicXML) return false;
    if (from.kind.tag == AtomKind::Tag::note && to.kind.tag == AtomKind::Tag::note)
        return from.kind.pitches.front() == to.kind.pitches.front();
    if (from.kind.tag == AtomKind::Tag::chord && to.kind.tag == AtomKind::Tag::chord)
        return samePitchSet(from.kind.pitches, to.kind.pitches);
    return false;
}

// Built once on first use. The views stay valid because they refer to string literals.
const std::set<std::string_view>& beamableNoteTypes() {
    static const std::set<std::string_view> types{"eighth", "16th",  "32nd",  "64th",
                                                  "128th",  "256th", "512th", "1024th"};
    return types;
}

// Judges by the written duration, not the sounding one, so an eighth in a triplet still counts as
// an eighth although it lasts 1/3 of a quarter.
bool beamable(const Atom& atom) {
    if (atom.kind.tag == AtomKind::Tag::rest || atom.display.hideBeam) return false;
    std::optional<Fraction> written = atom.rawDuration.asFraction();
    if (!written) {
        // This grid is finer than the 480 used for lowering and holds short binary values exactly:
        // a 256th is 1/64 of a quarter, which is 16/1024 but would be 7.5/480.
        written = quantizedBeats(atom.rawDuration.beats(), 1024);
        if (!written)
            throw MusicXMLExportError(MusicXMLExportError::Kind::duration,
                                      "a duration of " + std::to_string(atom.rawDuration.beats()) +
                                          " beats cannot be written: it is not finite or too large");
    }
    // A length that has no single note type is left unbeamed.
    const std::optional<MusicXMLNoteType> type = writtenNoteType(*written);
    return type && beamableNoteTypes().contains(type->type);
}

// floor of a non-negative position, exactly.
int64_t wholeBeats(const Fraction& position) {
    // Integer division truncates toward zero, so negative positions need rounding away from it:
    // 7/2 gives 3, while -1/2 gives -((1 + 2 - 1) / 2) = -1.
    return position.num() >= 0 ? position.num() / position.den()
                               : -((-position.num() + position.den() - 1) / position.den());
}

// The text is composed before dispatch and moved into the callback, so the callback depends on
// nothing from the caller's stack. The callback is mutable so that it can move the text on into
// the message center.
void postWarning(std::string prefix, int64_t voice, std::string_view suffix) {
    std::string text = std::move(prefix) + std::to_string(voice) + std::string(suffix);
    try {
        dispatchToMainActor("Score.validateSpannerBalance", [text = std::move(text)]() mutable {
            QuenmoorMessageCenter::shared().post(QuenmoorMessageTier::warning, std::move(text),
                                                 "Score.validateSpannerBalance");
        });
    } catch (const MainExecutorMissingError&) {
        // A headless program without a main thread has nobody to show the warning to; the export goes on.
    }
}

} // namespace

Fraction measureLength(int64_t index, const MeterMap& meter) {
    if (index == 0) return meter.anacrusis();
    return meter.barLength(index);
}

void resolveAuthoredTies(Atoms& atoms) {
    for (size_t a = 0; a < atoms.size(); ++a) {
        if (!atoms[a].tieAuthoredStart) continue;
        size_t next = a + 1;
        // Skips grace notes, clef changes and pedal marks, which take no time. A rest does take
        // time, so it ends the search and the tie is dropped.
        while (next < atoms.size() && atoms[next].soundingDuration.isZero())
            ++next;
        if (next < atoms.size() && tieConnects(atoms[a], atoms[next]))
            atoms[next].tieAuthoredStop = true;
        else
            atoms[a].tieAuthoredStart = false;
    }
}

void applyLegatoSlurs(Atoms& atoms) {
    std::set<int64_t> voices;
    for (const Atom& atom : atoms)
        voices.insert(atom.voiceMusicXML);
    for (const int64_t voice : voices) {
        // Indices of this voice's sounding atoms. Working on them lets a run continue across
        // rests, grace notes and atoms of other voices that lie between in the list.
        std::vector<size_t> sounding;
        for (size_t i = 0; i < atoms.size(); ++i)
            if (atoms[i].voiceMusicXML == voice && atoms[i].isSounding()) sounding.push_back(i);
        size_t entry = 0;
        while (entry < sounding.size()) {
            if (atoms[sounding[entry]].articulation != Articulation::legato) {
                ++entry;
                continue;
            }
            // Finds the end of the run, one past its last legato note. With articulations legato,
            // legato, normal, the entry is 0 and the end is 2, so the slur starts on the first
            // note and stops on the third.
            size_t end = entry;
            while (end < sounding.size() && atoms[sounding[end]].articulation == Articulation::legato)
                ++end;
            const bool hasFollower = end < sounding.size();
            bool touchesSlur = false;
            // The follower is checked along with the run because the new slur would stop on it.
            // One authored start or stop anywhere in this range leaves the whole run without an
            // added slur.
            for (size_t k = entry; k < end + (hasFollower ? 1 : 0); ++k) {
                const SlurAnnotation& slur = atoms[sounding[k]].slur;
                touchesSlur = touchesSlur || slur.emitStart || slur.emitStop;
            }
            if (!touchesSlur) {
                if (hasFollower) {
                    atoms[sounding[entry]].slur.emitStart = true;
                    atoms[sounding[end]].slur.emitStop = true;
                } else if (end - entry >= 2) {
                    atoms[sounding[entry]].slur.emitStart = true;
                    atoms[sounding[end - 1]].slur.emitStop = true;
                }
                // A lone legato note at the end of the voice gets no slur.
            }
            // Continues at the follower, which is not legato and is stepped over on the next turn.
            // Two runs therefore never share an atom.
            entry = end;
        }
    }
}

void assignBeams(Atoms& atoms, const MeterMap& meter) {
    // Without an anacrusis, measure 0 has no length. Starting there would leave no room for the
    // first atom, and it would miss its beam key.
    int64_t measure = meter.anacrusis() > Fraction::zero ? 0 : 1;
    Fraction remaining = measureLength(measure, meter);
    Fraction position = Fraction::zero;
    // The beat within its measure in which each beamable atom begins; empty for atoms that cannot
    // join a beam. Positions are counted by adding up durations in list order, without using the
    // atoms' onsets or layers, so the list has to be one continuous line for the beats to be
    // right.
    std::vector<std::optional<int64_t>> keys(atoms.size());
    for (size_t i = 0; i < atoms.size(); ++i) {
        Fraction left = atoms[i].soundingDuration;
        if (!(left > Fraction::zero)) continue;
        // An atom that runs past the bar line gets no key. Otherwise the beat is the whole part of
        // its start: position 3/2 lies in beat 1.
        if (left <= remaining && beamable(atoms[i])) keys[i] = wholeBeats(position);
        // Spends the duration measure by measure. With 3 quarters to place and 1 remaining, the
        // first step fills the measure and the next takes 2 from the following one. Position and
        // remaining are reset together at each bar line, so beats count from the start of the
        // measure.
        while (left > Fraction::zero) {
            const Fraction step = std::min(left, remaining);
            position += step;
            left -= step;
            remaining -= step;
            if (remaining.isZero()) {
                ++measure;
                remaining = measureLength(measure, meter);
                position = Fraction::zero;
            }
        }
    }
    // Atoms of zero duration have no key, so they break a group like rests do.
    size_t i = 0;
    while (i < atoms.size()) {
        if (!keys[i]) {
            ++i;
            continue;
        }
        // Extends over neighbours with the same beat. Four eighths from the start of a measure
        // have keys 0, 0, 1, 1 and make two pairs.
        size_t end = i + 1;
        while (end < atoms.size() && keys[end] && *keys[end] == *keys[i])
            ++end;
        // A beam needs two atoms; a lone one keeps its kind of none. For a pair the loop in
        // between does nothing.
        if (end - i >= 2) {
            atoms[i].beam = BeamKind::begin;
            for (size_t k = i + 1; k + 1 < end; ++k)
                atoms[k].beam = BeamKind::continue_;
            atoms[end - 1].beam = BeamKind::end;
        }
        i = end;
    }
}

void validateSpannerBalance(Atoms& atoms) {
    // For each voice, the index of the atom whose start is still open. One entry per voice means
    // that slurs, hairpins and glissandi may overlap each other, but a second of the same type
    // cannot open inside the first.
    std::map<int64_t, size_t> slurs, hairpins, glissandi;
    for (size_t i = 0; i < atoms.size(); ++i) {
        Atom& atom = atoms[i];
        if (!atom.isSounding()) continue;
        const int64_t v = atom.voiceMusicXML;
        // Starts are handled before stops, so a slur over a single note, with both flags on one
        // atom, opens and closes here and is kept.
        if (atom.slur.emitStart) {
            if (slurs.contains(v)) {
                postWarning("Score: unbalanced slur — a new slur-start was encountered on voice ", v,
                            " while a slur is already open. Dropping the redundant start.");
                atom.slur.emitStart = false;
            } else {
                slurs[v] = i;
            }
        }
        if (atom.slur.emitStop) {
            // The erase both closes the open slur and tells whether there was one: it returns 0
            // when this voice had none.
            if (slurs.erase(v) == 0) {
                postWarning("Score: unbalanced slur — a slur-stop was encountered on voice ", v,
                            " with no matching slur-start. Dropping the orphan stop.");
                atom.slur.emitStop = false;
            }
        }
        if (atom.wedge.wedgeStart) {
            if (hairpins.contains(v)) {
                postWarning("Score: unbalanced hairpin — a new hairpin-start was encountered on voice ", v,
                            " while a hairpin is already open. Dropping the redundant start.");
                atom.wedge.wedgeStart.reset();
            } else {
                hairpins[v] = i;
            }
        }
        if (atom.wedge.wedgeStop) {
            if (hairpins.erase(v) == 0) {
                postWarning("Score: unbalanced hairpin — a hairpin-stop was encountered on voice ", v,
                            " with no matching hairpin-start. Dropping the orphan stop.");
                atom.wedge.wedgeStop = false;
            }
        }
        if (atom.glissando.glissandoStart) {
            if (glissandi.contains(v)) {
                postWarning("Score: unbalanced glissando — a new glissando-start was encountered on voice ",
                            v, " while a glissando is already open. Dropping the redundant start.");
                atom.glissando.glissandoStart.reset();
            } else {
                glissandi[v] = i;
            }
        }
        if (atom.glissando.glissandoStop) {
            const auto open = glissandi.find(v);
            if (open != glissandi.end()) {
                // The start is still present on the opening atom, since only starts that were kept
                // are recorded in the map. It has to be read before the entry is erased.
                atom.glissando.glissandoStopKind = atoms[open->second].glissando.glissandoStart->kind;
                glissandi.erase(open);
            } else {
                postWarning("Score: unbalanced glissando — a glissando-stop was encountered on voice ", v,
                            " with no matching glissando-start. Dropping the orphan stop.");
                atom.glissando.glissandoStop = false;
                atom.glissando.glissandoStopKind.reset();
            }
        }
    }
    // What is left in the maps was never closed. The stored index leads back to the opening atom,
    // so just that start is removed; this can be known only after the whole list has been seen.
    for (const auto& [v, i] : slurs) {
        postWarning("Score: unbalanced slur — a slur opened on voice ", v,
                    " has no matching stop by the end of the part. The open slur will not be emitted.");
        atoms[i].slur.emitStart = false;
    }
    for (const auto& [v, i] : hairpins) {
        postWarning("Score: unbalanced hairpin — a hairpin opened on voice ", v,
                    " has no matching stop by the end of the part. The open hairpin will not be emitted.");
        atoms[i].wedge.wedgeStart.reset();
    }
    for (const auto& [v, i] : glissandi) {
        postWarning("Score: unbalanced glissando — a glissando opened on voice ", v,
                    " has no matching stop by the end of the part. The open glissando will not be emitted.");
        atoms[i].glissando.glissandoStart.reset();
    }
}

} // namespace QuenmoorSynth::musicxmlexport
