// The note writer: `<note>` elements of notes, chords, rests and grace notes, with their `<notations>`.

#include "QuenmoorSynth/musicxml/MusicXMLExportError.hpp"
#include "QuenmoorSynth/musicxml/MusicXMLText.hpp"
#include "QuenmoorSynth/musicxml/MusicXMLWriterFragments.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace QuenmoorSynth::musicxmlexport {

namespace {

// The letter's numeric value is the index, so `Letter` must count from C as 0 up to B as 6;
// reordering the enum would silently write wrong steps.
std::string_view letterStep(Letter letter) {
    static constexpr std::array<std::string_view, 7> steps{"C", "D", "E", "F", "G", "A", "B"};
    return steps[static_cast<size_t>(letter)];
}

// Semitones, with quarter tones as halves. A natural yields no value, so `pitchXML` leaves out the
// `<alter>` element instead of writing a zero.
std::optional<double> alteration(Accidental accidental) {
    switch (accidental) {
    case Accidental::doubleFlat:
        return -2.0;
    case Accidental::threeQuarterFlat:
        return -1.5;
    case Accidental::flat:
        return -1.0;
    case Accidental::quarterFlat:
        return -0.5;
    case Accidental::natural:
        return std::nullopt;
    case Accidental::quarterSharp:
        return 0.5;
    case Accidental::sharp:
        return 1.0;
    case Accidental::threeQuarterSharp:
        return 1.5;
    case Accidental::doubleSharp:
        return 2.0;
    }
    return std::nullopt;
}

// A MusicXML octave lies in 0 ... 9; anything outside would make the document invalid, so such pitches
// count as unspellable (MIDI 0 ... 11 included, whose octave would be -1).
constexpr int64_t lowestOctave = 0;
// Checked for named pitches only: a MIDI number cannot exceed it, since the highest, 127, gives
// 127 / 12 - 1 = 9.
constexpr int64_t highestOctave = 9;

// A MIDI number carries no spelling, so black keys are written as sharps. For 61, 61 % 12 = 1
// picks C with a sharp and 61 / 12 - 1 = 4 is the octave, giving C sharp 4.
std::optional<std::string> midiPitchXML(int64_t note) {
    // This range check must come before the table lookup, because a negative remainder would index
    // outside it. The lowest number that passes is 12, which is C in octave 0.
    if (note < 0 || note > 127 || note / 12 - 1 < lowestOctave) return std::nullopt;
    static constexpr std::array<std::pair<std::string_view, bool>, 12> sharps{{{"C", false},
                                                                               {"C", true},
                                                                               {"D", false},
                                                                               {"D", true},
                                                                               {"E", false},
                                                                               {"F", false},
                                                                               {"F", true},
                                                                               {"G", false},
                                                                               {"G", true},
                                                                               {"A", false},
                                                                               {"A", true},
                                                                               {"B", false}}};
    const auto& [step, sharp] = sharps[static_cast<size_t>(note % 12)];
    return pitchXML(step, sharp ? std::optional<double>(1.0) : std::nullopt, note / 12 - 1);
}

// An empty word means there is nothing to write; `notationsXML` tests for it before adding the
// word to its list. Marcato has another name in MusicXML, `strong-accent`.
std::string_view articulationWord(Articulation articulation) {
    switch (articulation) {
    case Articulation::staccato:
        return "staccato";
    case Articulation::staccatissimo:
        return "staccatissimo";
    case Articulation::tenuto:
        return "tenuto";
    case Articulation::accent:
        return "accent";
    case Articulation::marcato:
        return "strong-accent";
    case Articulation::normal:
    case Articulation::legato:
        return {};
    }
    return {};
}

// The mark's word inside <articulations> or <technical>; empty for a fermata.
std::string_view markWord(const NotationMark& mark, bool& technical) {
    // Reset on entry, so the result does not depend on what the caller's variable held before.
    technical = false;
    switch (mark.kind()) {
    case NotationMark::Kind::staccato:
        return "staccato";
    case NotationMark::Kind::staccatissimo:
        return "staccatissimo";
    case NotationMark::Kind::tenuto:
        return "tenuto";
    case NotationMark::Kind::accent:
        return "accent";
    case NotationMark::Kind::marcato:
        return "strong-accent";
    case NotationMark::Kind::fermata:
        // A fermata stands directly under `<notations>` and may carry a shape, so `notationsXML`
        // checks the kind and never uses this empty word.
        return {};
    case NotationMark::Kind::leftHandPizzicato:
        technical = true;
        // MusicXML's `stopped` is the plus sign above the note, which is also how left-hand
        // pizzicato is marked.
        return "stopped";
    case NotationMark::Kind::snapPizzicato:
        technical = true;
        return "snap-pizzicato";
    case NotationMark::Kind::upBow:
        technical = true;
        return "up-bow";
    case NotationMark::Kind::downBow:
        technical = true;
        return "down-bow";
    case NotationMark::Kind::harmonic:
        technical = true;
        return "harmonic";
    case NotationMark::Kind::openString:
        technical = true;
        return "open-string";
    }
    return {};
}

// A bracket that starts and stops on one note says nothing its time modification does not, and notation
// programs take it for a stop before its start: it is not written.
std::vector<TupletBracket> bracketsOverSeveralNotes(const std::vector<TupletBracket>& brackets) {
    // The order of the kept brackets matters: `tupletLines` writes starts in list order and stops
    // in reverse.
    std::vector<TupletBracket> kept;
    for (const TupletBracket& bracket : brackets)
        if (!(bracket.isStart && bracket.isStop)) kept.push_back(bracket);
    return kept;
}

// Expects brackets already filtered by `bracketsOverSeveralNotes`. It writes all starts first and
// then all stops, and writes nothing when no bracket starts or stops here.
void tupletLines(const NotationsInput& input, std::string& out) {
    for (const TupletBracket& bracket : input.brackets) {
        if (!bracket.isStart) continue;
        const std::string number = std::to_string(bracket.number);
        // The short form lets a reader take the tuplet's numbers from the note's time
        // modification, so it serves only where the two agree. A 3:2 bracket on a note with ratio
        // 3:2 stays short; on a note with ratio 15:8, 3 differs from 15 and the bracket spells out
        // its own numbers. Nested tuplets always do so, provided the note has a ratio at all.
        const bool full =
            input.tupletRatio && (input.nestedTuplets || bracket.localActual != input.tupletRatio->actual ||
                                  bracket.localNormal != input.tupletRatio->normal);
        if (!full) {
            line(out, 10, "<tuplet type=\"start\" number=\"" + number + "\"/>");
            continue;
        }
        // The note's own type stands for both the actual and the normal side. A note without a
        // written type falls back to a quarter, so that the element is never empty.
        const std::string type(input.type.value_or("quarter"));
        line(out, 10, "<tuplet type=\"start\" number=\"" + number + "\">");
        line(out, 12, "<tuplet-actual>");
        line(out, 14, "<tuplet-number>" + std::to_string(bracket.localActual) + "</tuplet-number>");
        line(out, 14, "<tuplet-type>" + type + "</tuplet-type>");
        line(out, 12, "</tuplet-actual>");
        line(out, 12, "<tuplet-normal>");
        line(out, 14, "<tuplet-number>" + std::to_string(bracket.localNormal) + "</tuplet-number>");
        line(out, 14, "<tuplet-type>" + type + "</tuplet-type>");
        line(out, 12, "</tuplet-normal>");
        line(out, 10, "</tuplet>");
    }
    // Walking backwards closes the bracket listed last first, so nested brackets 1 and 2 that end
    // on the same note stop as 2, then 1.
    for (auto bracket = input.brackets.rbegin(); bracket != input.brackets.rend(); ++bracket)
        if (bracket->isStop)
            line(out, 10, "<tuplet type=\"stop\" number=\"" + std::to_string(bracket->number) + "\"/>");
}

// A rest where its voice is not present is not printed: a notation program draws nothing there.
std::string_view restOpening(const Atom& atom) {
    return atom.unprintedRest ? "<note print-object=\"no\">" : "<note>";
}

// Grace notes, clef changes and pedal marks stand between the notes of a voice and take none of its time.
bool takesTime(AtomKind::Tag tag) {
    // The answer steers two callers: `atomXML` skips the duration arithmetic and
    // `atomXMLWithDuration` hands over to `zeroDurationAtomXML` when it is false. A new tag must
    // be placed here, since an unlisted one counts as taking time.
    switch (tag) {
    case AtomKind::Tag::grace:
    case AtomKind::Tag::clefChange:
    case AtomKind::Tag::pedal:
        return false;
    case AtomKind::Tag::note:
    case AtomKind::Tag::chord:
    case AtomKind::Tag::rest:
        return true;
    }
    return true;
}

// Multiplies in floating point and rounds to the nearest whole number of divisions. With 4
// divisions, a duration of 2/3 gives 2.67 and becomes 3, while 1/16 gives 0.25, rounds to 0 and is
// raised to 1.
int64_t divisionsOf(const Fraction& duration, int64_t divisions) {
    const double exact = static_cast<double>(divisions) * (duration.toDouble());
    const std::optional<int64_t> rounded = roundedHalfAway(exact);
    // No value means the product cannot be held as a 64-bit integer. Throwing stops the export
    // instead of writing a wrapped or cut-off duration.
    if (!rounded)
        throw MusicXMLExportError(MusicXMLExportError::Kind::divisionsOverflow,
                                  "a duration in divisions does not fit 64 bits");
    // A timed note must have a positive duration in MusicXML, so anything that rounds to zero or
    // below is written as one division.
    return std::max<int64_t>(1, *rounded);
}

// `display` may be null, as it is for rests, and then no size is written. The dots follow the type
// because the schema fixes that order.
void typeLines(std::string& out, std::string_view type, int64_t dots, const NoteDisplay* display) {
    std::string open = "<type>";
    // Normal size needs no attribute. Of the remaining sizes, cue is named and whatever else there
    // is counts as large.
    if (display && display->size && *display->size != NoteSize::normal)
        open = std::string("<type size=\"") + (*display->size == NoteSize::cue ? "cue" : "large") + "\">";
    line(out, 8, open + std::string(type) + "</type>");
    for (int64_t d = 0; d < dots; ++d)
        line(out, 8, "<dot/>");
}

void timeModificationLines(std::string& out, const TupletRatio& ratio) {
    line(out, 8, "<time-modification>");
    line(out, 10, "<actual-notes>" + std::to_string(ratio.actual) + "</actual-notes>");
    line(out, 10, "<normal-notes>" + std::to_string(ratio.normal) + "</normal-notes>");
    // The normal type is optional in the output: when the value cannot be expressed as a note type
    // with dots, it is left out and the two counts still stand.
    if (ratio.normalType) {
        if (const std::optional<MusicXMLNoteType> type = noteTypeAndDots(*ratio.normalType)) {
            line(out, 10, "<normal-type>" + std::string(type->type) + "</normal-type>");
            for (int64_t d = 0; d < type->dots; ++d)
                line(out, 10, "<normal-dot/>");
        }
    }
    line(out, 8, "</time-modification>");
}

// One <note> of a pitched atom. `whole` selects the atomXML form (time modification and beam).
struct NoteLines {
    // In divisions, already rounded by the caller. Each member of a chord repeats the same value.
    int64_t duration;
    // Empty when the duration has no single written note value; the `<type>` and its dots are then
    // left out.
    std::optional<MusicXMLNoteType> type;
    bool tieStop;
    // Both tie flags speak for the chord as a whole. `noteXML` narrows them for each member
    // through the two pitch lists at the end of this struct.
    bool tieStart;
    bool whole;
    bool multiStaff;
    // A piece's own time modification and tuplet brackets (the atom's are used when `whole`).
    const std::optional<TupletRatio>* pieceRatio;
    // The pointers here are borrowed from the atom or piece being written, so a `NoteLines` must
    // not outlive either.
    const std::vector<TupletBracket>* pieceBrackets;
    bool nestedTuplets;
    // Only the first chord member carries these.
    bool slurStart, slurStop;
    // Holds a value where a glissando begins. The end is a separate flag, so one note can finish
    // one glissando and start the next.
    std::optional<Glissando> glissandoStart;
    bool glissandoStop;
    std::optional<GlissandoKind> glissandoStopKind;
    // The chord members the ties hold for (all when null or empty).
    const std::vector<bool>* tieStartPitches;
    const std::vector<bool>* tieStopPitches;
};

// A null or empty list means the tie holds for all members. A list shorter than the chord leaves
// the rest untied: with {true, false}, member 0 is tied and members 1 and 2 are not.
bool holdsFor(const std::vector<bool>* pitches, size_t member) {
    return !pitches || pitches->empty() || (member < pitches->size() && (*pitches)[member]);
}

// Writes one chord member. The child elements come in the order the MusicXML schema demands, from
// `<chord>` through pitch, duration, ties, voice, type and staff to `<notations>`, so a new
// element must go in at its schema position.
void noteXML(const Atom& atom, const Pitch& pitch, size_t member, const NoteLines& lines, std::string& out) {
    // A copy, because the tie flags are narrowed for this member while `lines` is shared by all
    // members of the chord.
    NoteLines n = lines;
    n.tieStart = n.tieStart && holdsFor(n.tieStartPitches, member);
    n.tieStop = n.tieStop && holdsFor(n.tieStopPitches, member);
    // A level given as a number is how loud the note plays, which a note states as its own dynamics.
    if (atom.dynamic.kind() == Dynamic::Kind::raw)
        line(out, 6, "<note dynamics=\"" + dynamicsPercent(atom.dynamic) + "\">");
    else
        line(out, 6, "<note>");
    // The mark makes this note sound together with the one before it, so it does not move time
    // forward. The first member must go without it.
    if (member > 0) line(out, 8, "<chord/>");
    // A pitch that cannot be spelled becomes a rest of the same duration, so the time it takes in
    // the voice is kept.
    if (const std::optional<std::string> block = pitchXML(pitch))
        out += *block;
    else
        line(out, 8, "<rest/>");
    line(out, 8, "<duration>" + std::to_string(n.duration) + "</duration>");
    // `<tie>` describes the sound; its printed counterpart `<tied>` is written later by
    // `notationsXML` from the same narrowed flags, so the two agree.
    if (n.tieStop) line(out, 8, "<tie type=\"stop\"/>");
    if (n.tieStart) line(out, 8, "<tie type=\"start\"/>");
    line(out, 8, "<voice>" + std::to_string(atom.voiceMusicXML) + "</voice>");
    if (n.type) typeLines(out, n.type->type, n.type->dots, &atom.display);
    // A whole atom uses its own ratio and a piece uses the one handed in, which may be an empty
    // optional. With neither, the atom's ratio still reaches the notations below, but no time
    // modification is written.
    const std::optional<TupletRatio>& ratio = n.whole || !n.pieceRatio ? atom.tupletRatio : *n.pieceRatio;
    if ((n.whole || n.pieceRatio) && ratio) timeModificationLines(out, *ratio);
    if (atom.display.hideStem) line(out, 8, "<stem>none</stem>");
    if (atom.display.notehead)
        line(out, 8, "<notehead>" + xmlEscaped(atom.display.notehead->musicXMLValue()) + "</notehead>");
    if (n.multiStaff) line(out, 8, "<staff>" + std::to_string(atom.staff) + "</staff>");
    // Beams belong to whole atoms and to the first member of a chord. The word is looked up by the
    // enum's value, so `BeamKind` must stay in the order none, begin, continue, end.
    if (n.whole && member == 0 && atom.beam != BeamKind::none) {
        static constexpr std::array<std::string_view, 4> words{"", "begin", "continue", "end"};
        line(out, 8, "<beam number=\"1\">" + std::string(words[static_cast<size_t>(atom.beam)]) + "</beam>");
    }
    NotationsInput notations;
    notations.tiedStop = n.tieStop;
    notations.tiedStart = n.tieStart;
    // Brackets go on the first member alone; repeated on each one, a three-note chord would open
    // the same tuplet three times.
    if (n.whole && member == 0) notations.brackets = atom.tupletBrackets;
    if (!n.whole && member == 0 && n.pieceBrackets) notations.brackets = *n.pieceBrackets;
    notations.tupletRatio = ratio;
    if (n.type) notations.type = n.type->type;
    notations.nestedTuplets = n.nestedTuplets;
    if (member == 0) {
        notations.slurStart = n.slurStart;
        notations.slurStop = n.slurStop;
        notations.glissandoStart = n.glissandoStart;
        notations.glissandoStop = n.glissandoStop;
        notations.glissandoStopKind = n.glissandoStopKind;
    }
    // Unlike slurs and glissandos, the articulation and marks are handed over for each member, so
    // a chord of three pitches carries them on three notes.
    notations.articulation = atom.articulation;
    notations.marks = atom.marks;
    out += notationsXML(notations);
    line(out, 6, "</note>");
}

// The member index decides the `<chord>` mark and who carries beams, brackets and slurs, so the
// pitches must be written in order from 0. An atom without pitches adds nothing.
void pitchedNotes(const Atom& atom, const NoteLines& n, std::string& out) {
    for (size_t member = 0; member < atom.kind.pitches.size(); ++member)
        noteXML(atom, atom.kind.pitches[member], member, n, out);
}

} // namespace

std::string pitchXML(std::string_view step, std::optional<double> alter, int64_t octave) {
    std::string out;
    out.reserve(96);
    line(out, 8, "<pitch>");
    line(out, 10, "<step>" + std::string(step) + "</step>");
    // Both a missing alteration and an explicit zero leave the element out, which reads as the
    // plain step.
    if (alter && *alter != 0.0) line(out, 10, "<alter>" + musicXMLNumber(*alter) + "</alter>");
    line(out, 10, "<octave>" + std::to_string(octave) + "</octave>");
    line(out, 8, "</pitch>");
    return out;
}

// Named pitches keep their spelling, while MIDI numbers and frequencies go through `midiPitchXML`
// and come out with sharps. No value means unspellable, and the caller chooses what to do:
// `noteXML` writes a rest, `graceNoteXML` writes nothing.
std::optional<std::string> pitchXML(const Pitch& pitch) {
    switch (pitch.kind()) {
    case Pitch::Kind::named:
        if (pitch.octave() < lowestOctave || pitch.octave() > highestOctave) return std::nullopt;
        return pitchXML(letterStep(pitch.name().letter), alteration(pitch.name().accidental), pitch.octave());
    case Pitch::Kind::midi:
        return midiPitchXML(pitch.midiNumber());
    case Pitch::Kind::freq: {
        const std::optional<double> fractional = pitch.midiNoteFractional();
        if (!fractional) return std::nullopt;
        // Rounds to the nearest semitone, so a fractional note of 60.4 is written as 60, middle C,
        // and the 0.4 is not kept.
        const std::optional<int64_t> note = roundedHalfAway(*fractional);
        if (!note) return std::nullopt;
        return midiPitchXML(*note);
    }
    }
    return std::nullopt;
}

// Carries no `<duration>`, since a grace note takes no time, and its written type is always an
// eighth. An unspellable pitch gives an empty string, as there is no time that a rest would have
// to fill.
std::string graceNoteXML(const Pitch& pitch, bool slashed, int64_t voice) {
    const std::optional<std::string> block = pitchXML(pitch);
    if (!block) return {};
    std::string out;
    line(out, 6, "<note>");
    line(out, 8, slashed ? "<grace slash=\"yes\"/>" : "<grace/>");
    out += *block;
    line(out, 8, "<voice>" + std::to_string(voice) + "</voice>");
    line(out, 8, "<type>eighth</type>");
    line(out, 6, "</note>");
    return out;
}

std::string atomXML(const Atom& atom, int64_t divisions, bool wholeMeasureRest, bool nestedTuplets,
                    bool multiStaff) {
    // What takes no time has no duration to reckon, and so none that could overflow.
    const int64_t duration = takesTime(atom.kind.tag) ? divisionsOf(atom.soundingDuration, divisions) : 0;
    // The duration comes from the sounding length, while the written type is worked out later from
    // the raw one. In a triplet of eighths, the note still reads as an eighth though it sounds
    // shorter.
    return atomXMLWithDuration(atom, duration, wholeMeasureRest, nestedTuplets, multiStaff);
}

// Takes the duration in divisions as given, without rounding or raising it, so the caller must
// pass a usable value. It is ignored for atoms that take no time.
std::string atomXMLWithDuration(const Atom& atom, int64_t duration, bool wholeMeasureRest, bool nestedTuplets,
                                bool multiStaff) {
    if (!takesTime(atom.kind.tag)) return zeroDurationAtomXML(atom, multiStaff);
    // A whole-measure rest fills the bar whatever its length, so it gets no note type; its
    // `<duration>` alone tells how long it is.
    const std::optional<MusicXMLNoteType> type =
        wholeMeasureRest ? std::nullopt : noteTypeAndDots(atom.rawDuration);
    std::string out;
    out.reserve(256);
    if (atom.kind.tag == AtomKind::Tag::rest) {
        line(out, 6, restOpening(atom));
        line(out, 8, wholeMeasureRest ? "<rest measure=\"yes\"/>" : "<rest/>");
        line(out, 8, "<duration>" + std::to_string(duration) + "</duration>");
        line(out, 8, "<voice>" + std::to_string(atom.voiceMusicXML) + "</voice>");
        // The null display means that a rest takes no note size from the atom.
        if (type) typeLines(out, type->type, type->dots, nullptr);
        if (atom.tupletRatio) timeModificationLines(out, *atom.tupletRatio);
        if (multiStaff) line(out, 8, "<staff>" + std::to_string(atom.staff) + "</staff>");
        NotationsInput notations;
        notations.brackets = atom.tupletBrackets;
        notations.tupletRatio = atom.tupletRatio;
        if (type) notations.type = type->type;
        notations.nestedTuplets = nestedTuplets;
        out += restNotationsXML(notations);
        line(out, 6, "</note>");
        return out;
    }
    // The values are matched to the fields of `NoteLines` by position. Several neighbours share a
    // type, such as stop before start for ties but start before stop for slurs, so a swapped pair
    // would still compile. The two null pointers go with `whole` being true, which makes `noteXML`
    // read the ratio and brackets from the atom.
    NoteLines n{duration,
                type,
                atom.tieAuthoredStop,
                atom.tieAuthoredStart,
                true,
                multiStaff,
                nullptr,
                nullptr,
                nestedTuplets,
                atom.slur.emitStart,
                atom.slur.emitStop,
                atom.glissando.glissandoStart,
                atom.glissando.glissandoStop,
                atom.glissando.glissandoStopKind,
                &atom.tiedOnAfter,
                &atom.tiedFromBefore};
    pitchedNotes(atom, n, out);
    return out;
}

// Writes one part of an atom that is notated as several notes. Duration, type, dots, ties and
// brackets come from the piece; pitches, voice, staff, display and marks come from the atom.
std::string atomPieceXML(const Atom& atom, const AtomPiece& piece, bool multiStaff) {
    std::string out;
    out.reserve(256);
    const MusicXMLNoteType type{piece.type, piece.dots};
    switch (atom.kind.tag) {
    case AtomKind::Tag::grace:
    case AtomKind::Tag::clefChange:
    case AtomKind::Tag::pedal:
        return zeroDurationAtomXML(atom, multiStaff);
    case AtomKind::Tag::rest:
        line(out, 6, restOpening(atom));
        line(out, 8, "<rest/>");
        line(out, 8, "<duration>" + std::to_string(piece.durationDivisions) + "</duration>");
        line(out, 8, "<voice>" + std::to_string(atom.voiceMusicXML) + "</voice>");
        typeLines(out, piece.type, piece.dots, nullptr);
        if (piece.timeModification) timeModificationLines(out, *piece.timeModification);
        if (multiStaff) line(out, 8, "<staff>" + std::to_string(atom.staff) + "</staff>");
        // `nestedTuplets` keeps its default here, so the form of a bracket is chosen from the
        // piece's own ratio.
        if (!piece.brackets.empty()) {
            NotationsInput notations;
            notations.brackets = piece.brackets;
            notations.tupletRatio = piece.timeModification;
            notations.type = piece.type;
            out += restNotationsXML(notations);
        }
        line(out, 6, "</note>");
        return out;
    case AtomKind::Tag::note:
    case AtomKind::Tag::chord:
        break;
    }
    // Here `whole` is false, so `noteXML` writes no beam and takes ratio and brackets through the
    // pointers into `piece`, which must stay alive until `pitchedNotes` returns.
    NoteLines n{piece.durationDivisions,
                type,
                piece.tieStop,
                piece.tieStart,
                false,
                multiStaff,
                &piece.timeModification,
                &piece.brackets,
                false,
                piece.slurStart,
                piece.slurStop,
                piece.glissandoStart,
                piece.glissandoStop,
                piece.glissandoStopKind,
                piece.tieStartPitches,
                piece.tieStopPitches};
    pitchedNotes(atom, n, out);
    return out;
}

// Handles what stands between the timed notes. Notes, chords and rests yield an empty string, so
// they must go through the other writers or they would vanish from the output.
std::string zeroDurationAtomXML(const Atom& atom, bool multiStaff) {
    switch (atom.kind.tag) {
    case AtomKind::Tag::pedal:
        // The staff is passed on only in a part with several staves; otherwise the direction gets
        // no staff number.
        return pedalDirectionXML(atom.kind.pedal,
                                 multiStaff ? std::optional<int64_t>(atom.staff) : std::nullopt);
    case AtomKind::Tag::clefChange: {
        std::string out;
        line(out, 6, "<attributes>");
        // Unnumbered, a clef would change every staff of the part.
        out += clefXML(atom.kind.clef, atom.staff, !multiStaff);
        line(out, 6, "</attributes>");
        return out;
    }
    case AtomKind::Tag::grace:
        // Uses the first pitch alone, and the list must not be empty, as `front()` on an empty
        // list is undefined.
        return graceNoteXML(atom.kind.pitches.front(), atom.kind.slashed, atom.voiceMusicXML);
    case AtomKind::Tag::note:
    case AtomKind::Tag::chord:
    case AtomKind::Tag::rest:
        return {};
    }
    return {};
}

// Gathers the words into lists before writing anything, since technical marks and articulations
// each need one enclosing element, and an empty `<notations>` must be avoided.
std::string notationsXML(const NotationsInput& given) {
    NotationsInput input = given;
    // Must run before the test for content: a note whose sole notation is a bracket that starts
    // and stops on it then yields no `<notations>` at all.
    input.brackets = bracketsOverSeveralNotes(given.brackets);
    std::vector<std::string_view> technical, articulations;
    std::vector<FermataShape> fermatas;
    const std::string_view fieldWord = articulationWord(input.articulation);
    // The field's articulation goes in first, so a mark of the same kind is found as a duplicate
    // below. A staccato field plus a staccato mark gives one `<staccato/>`; technical marks are
    // not compared in this way.
    if (!fieldWord.empty()) articulations.push_back(fieldWord);
    for (const NotationMark& mark : input.marks) {
        bool isTechnical = false;
        const std::string_view word = markWord(mark, isTechnical);
        if (mark.kind() == NotationMark::Kind::fermata)
            fermatas.push_back(mark.fermataShape());
        else if (isTechnical)
            technical.push_back(word);
        else if (std::find(articulations.begin(), articulations.end(), word) == articulations.end())
            articulations.push_back(word);
    }
    // Must name each kind of content written below; one that is missing here would be dropped
    // whenever it stands alone.
    const bool any = input.tiedStop || input.tiedStart || !input.brackets.empty() || input.slurStart ||
                     input.slurStop || input.glissandoStart || input.glissandoStop || !technical.empty() ||
                     !articulations.empty() || !fermatas.empty();
    if (!any) return {};
    std::string out;
    line(out, 8, "<notations>");
    if (input.tiedStop) line(out, 10, "<tied type=\"stop\"/>");
    if (input.tiedStart) line(out, 10, "<tied type=\"start\"/>");
    tupletLines(input, out);
    if (input.slurStart) line(out, 10, "<slur number=\"1\" type=\"start\"/>");
    if (input.slurStop) line(out, 10, "<slur number=\"1\" type=\"stop\"/>");
    if (input.glissandoStart) {
        const Glissando& g = *input.glissandoStart;
        const std::string element(musicXMLElementName(g.kind));
        // Left without its closing bracket, so that the same start tag can either enclose the text
        // or close itself.
        const std::string open = "<" + element + " type=\"start\" line-type=\"" +
                                 std::string(musicXMLValue(g.lineType)) + "\" number=\"1\"";
        if (g.text)
            line(out, 10, open + ">" + xmlEscaped(*g.text) + "</" + element + ">");
        else
            line(out, 10, open + "/>");
    }
    if (input.glissandoStop) {
        // Start and stop must use the same element name to pair up, hence the stop carries its
        // kind. With no kind given, it is written as a glissando.
        const bool slide = input.glissandoStopKind == GlissandoKind::slide;
        line(out, 10, std::string("<") + (slide ? "slide" : "glissando") + " type=\"stop\" number=\"1\"/>");
    }
    if (!technical.empty()) {
        line(out, 10, "<technical>");
        for (const std::string_view word : technical)
            line(out, 12, "<" + std::string(word) + "/>");
        line(out, 10, "</technical>");
    }
    if (!articulations.empty()) {
        line(out, 10, "<articulations>");
        for (const std::string_view word : articulations)
            line(out, 12, "<" + std::string(word) + "/>");
        line(out, 10, "</articulations>");
    }
    // Each fermata becomes its own element, and a shape without a MusicXML name is written as an
    // empty `<fermata/>`.
    for (const FermataShape shape : fermatas) {
        if (const std::optional<std::string_view> word = musicXMLShape(shape))
            line(out, 10, "<fermata>" + std::string(*word) + "</fermata>");
        else
            line(out, 10, "<fermata/>");
    }
    line(out, 8, "</notations>");
    return out;
}

// Only tuplet brackets are considered for a rest: ties, slurs, articulations and marks in the
// input are ignored. As with notes, brackets confined to this one rest are dropped first, and
// nothing is written if none remain.
std::string restNotationsXML(const NotationsInput& given) {
    NotationsInput input = given;
    input.brackets = bracketsOverSeveralNotes(given.brackets);
    if (input.brackets.empty()) return {};
    std::string out;
    line(out, 8, "<notations>");
    tupletLines(input, out);
    line(out, 8, "</notations>");
    return out;
}

} // namespace QuenmoorSynth::musicxmlexport
