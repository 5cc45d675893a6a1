#pragma once

// The pieces of text the MusicXML writer assembles a part from: notes and their notations, directions
// (dynamics, hairpins, pedals, tempo, rehearsal marks), the attributes of a measure, barlines, and the
// measure writer that strings them together. Each returns whole lines, every line ending in one line feed,
// indented two spaces per nesting level (a measure's children at six spaces). Shown here so that they can be
// tested one by one; `MusicXMLWriter.hpp` is the public entry.

#include "QuenmoorSynth/musicxml/MusicXMLExportAtoms.hpp"
#include "QuenmoorSynth/musicxml/MusicXMLReader.hpp"
#include "QuenmoorSynth/score/Barlines.hpp"
#include "QuenmoorSynth/score/Interval.hpp"
#include "QuenmoorSynth/score/KeySignature.hpp"
#include "QuenmoorSynth/score/ScorePart.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace QuenmoorSynth::musicxmlexport {

/// Appends one line of the document: `indent` spaces, the text and a line feed.
inline void line(std::string& out, int indent, std::string_view text) {
    out.append(static_cast<size_t>(indent), ' ');
    out += text;
    out += '\n';
}

// Notes
// -------------------------------------------------------------------------------------------------------

/// The `<pitch>` block of a spelled step, alteration and octave; no `<alter>` for an absent or zero one.
std::string pitchXML(std::string_view step, std::optional<double> alter, int64_t octave);
/// The `<pitch>` block of any pitch: named pitches as spelled, MIDI numbers 0 ... 127 (and frequencies
/// rounded to them) with sharps; nothing when the pitch cannot be spelled, which includes every pitch whose
/// octave falls outside MusicXML's 0 ... 9 (MIDI 0 ... 11, a named C in octave 10).
std::optional<std::string> pitchXML(const Pitch& pitch);

/// A grace note; nothing at all when its pitch cannot be spelled (a grace note needs a pitch, and a rest
/// with no duration would say nothing).
std::string graceNoteXML(const Pitch& pitch, bool slashed, int64_t voice);

/// An atom written whole: every note of a note or chord, a rest (a measure rest when `wholeMeasureRest`), a
/// grace note, a clef change or a pedal direction. Throws MusicXMLExportError::divisionsOverflow when the
/// duration in divisions does not fit 64 bits.
std::string atomXML(const Atom& atom, int64_t divisions, bool wholeMeasureRest, bool nestedTuplets,
                    bool multiStaff);
/// The same with the duration the measure writer gives it: the distance between its onset and its end,
/// each rounded to the part's divisions.
std::string atomXMLWithDuration(const Atom& atom, int64_t duration, bool wholeMeasureRest, bool nestedTuplets,
                                bool multiStaff);

/// One piece of an atom split at a bar line and into notatable values: the caller decides its length, type,
/// ties, slur and glissando ends, and for a piece of a tuplet its time modification and the tuplet
/// brackets that start or stop on it.
struct AtomPiece {
    int64_t durationDivisions = 1;
    std::string_view type;
    int64_t dots = 0;
    std::optional<TupletRatio> timeModification;
    std::vector<TupletBracket> brackets;
    bool tieStart = false;
    bool tieStop = false;
    bool slurStart = false;
    bool slurStop = false;
    std::optional<Glissando> glissandoStart;
    bool glissandoStop = false;
    std::optional<GlissandoKind> glissandoStopKind;
    /// The notes of a chord that the tie start and stop hold for, one flag per pitch; all when absent or
    /// empty.
    const std::vector<bool>* tieStartPitches = nullptr;
    const std::vector<bool>* tieStopPitches = nullptr;
};
std::string atomPieceXML(const Atom& atom, const AtomPiece& piece, bool multiStaff);

/// How a length of an atom is written: notatable values, longest first, tied to one another, and the time
/// modification they all carry when the length is a tuplet value.
struct WrittenValues {
    std::vector<MusicXMLNoteValue> values;
    std::optional<TupletRatio> timeModification;
    /// The time modification is a tuplet of the writer's own (the atom has none that states the length),
    /// whose bracket the values open and close.
    bool rebuiltTuplet = false;
    /// The time the values take: the length asked for, or the nearest one they can state.
    Fraction length;
};
/// The written values of `portion` quarter notes of the atom: under the atom's own tuplet ratio when the
/// portion is notatable with it, else plain values when they add up exactly, else the values of the
/// smallest odd tuplet (3:2, 5:4, 7:4 ... 15:8, or up to 63:32 the odd part of the portion's denominator,
/// 17:16 for a seventeenth) that writes it exactly, in whole 1024ths. A length that none of these writes
/// exactly is written as the nearest multiple of 1/480 quarter note (at least one), which they all can.
/// Throws MusicXMLExportError::duration when that too takes more than 64 values.
WrittenValues writtenValues(const Atom& atom, const Fraction& portion);
/// The split of a written length into values that each have a note type of their own, or nothing. A length
/// that is not a whole number of 1024ths would need a dot worth half a 1024th, a part no notation program
/// counts in (tuplets are grouped by their shortest part): it is not split.
std::optional<std::vector<MusicXMLNoteValue>> exactValues(const Fraction& written);
/// The atoms by the MusicXML voice they are written in, each at its onset, at most four voices on a staff
/// (MusicXMLWriterVoices.cpp).
std::map<int64_t, Atoms> placedVoices(Atoms atoms);
/// The sounding length of a written value under an optional time modification.
Fraction soundingLength(const MusicXMLNoteValue& value, const std::optional<TupletRatio>& timeModification);

/// The text of an atom of zero duration (grace note, clef change, pedal) in its place; nothing for a note,
/// chord or rest.
std::string zeroDurationAtomXML(const Atom& atom, bool multiStaff);

/// What one `<notations>` block holds, decided by the note writer.
struct NotationsInput {
    bool tiedStop = false;
    bool tiedStart = false;
    std::vector<TupletBracket> brackets;
    std::optional<TupletRatio> tupletRatio;
    std::optional<std::string_view> type;
    bool nestedTuplets = false;
    bool slurStart = false;
    bool slurStop = false;
    std::optional<Glissando> glissandoStart;
    bool glissandoStop = false;
    std::optional<GlissandoKind> glissandoStopKind;
    Articulation articulation = Articulation::normal;
    std::vector<NotationMark> marks;
};
/// The `<notations>` block of a pitched note, or nothing when it would hold nothing.
std::string notationsXML(const NotationsInput& input);
/// The `<notations>` block of a rest: its tuplet lines only, written whenever it carries brackets.
std::string restNotationsXML(const NotationsInput& input);

// Directions
// --------------------------------------------------------------------------------------------------

/// The `<dynamics>` element of a dynamic's mark; empty for niente and for a level given as a number.
std::string dynamicsXML(const Dynamic& dynamic);
/// A dynamic's velocity in percent of a forte's (90 of 127), as a note's `dynamics` attribute and a sound's
/// state it.
std::string dynamicsPercent(const Dynamic& dynamic);
/// The sound of a mark played at a level of its own; nothing for any other.
void ownPlaybackLevelXML(const Dynamic& dynamic, std::string& out);
/// The direction of a dynamic's mark. A level given as a number has no mark: each of its notes states it
/// as its own `dynamics`, which readers play and never print, and this writes nothing.
std::string dynamicsDirectionXML(const Dynamic& dynamic);
/// The same at an offset inside a note (a point of its dynamic curve); a level given as a number is a
/// `<sound dynamics>` at that offset.
std::string dynamicsDirectionXML(const Dynamic& dynamic, int64_t offset);
/// Appends the dynamic's direction unless `collapseRedundant` is set and `written` holds an equal dynamic
/// under `key`; records what it writes.
void appendDynamicsDirection(const Dynamic& dynamic, const DynamicDedupKey& key, bool collapseRedundant,
                             DynamicsRecord& written, std::string& out);
std::string wedgeXML(std::string_view type, std::string_view attributes);
std::string wedgeDirectionXML(WedgeKind kind);
std::string wedgeStopDirectionXML();
/// Dynamics and hairpins along a note's dynamic curve, as directions with offsets.
std::string dynamicCurveXML(const std::vector<DynamicCurvePoint>& curve, const Fraction& duration,
                            int64_t divisions);
std::string pedalDirectionXML(PedalKind kind, std::optional<int64_t> staff);

// Attributes, tempo, rehearsal marks, barlines
// ----------------------------------------------------------------

std::string clefXML(Clef clef, int64_t staff, bool unnumbered);
std::string transposeXML(const Transpose& transpose);
std::string metronomeXML(double bpm);
std::string tempoDirectionXML(double bpm);
std::string rehearsalContentXML(bool asWords, std::string_view text);
std::string rehearsalDirectionXML(std::string_view text, bool asWords);

/// What the measure openings and closings of one part read.
struct MeasureContext {
    int64_t divisions = 480;
    Clef resolvedClef = Clef::treble;
    StaffClefs staffClefs;
    bool multiStaff = false;
    int64_t staffCount = 1;
    KeySignature keySignature = KeySignature::cMajor;
    std::optional<Transpose> transpose;
    MeterMap meter{TimeSignature(4, 4)};
    double bpm = 120.0;
    std::vector<TempoChange> tempoChanges;
    std::map<int64_t, std::string> rehearsalMarks;
    RepeatStructure repeats;
    std::map<int64_t, BarlineStyle> measureBarlines;
    bool rehearsalMarksAsWords = false;
};

std::string firstMeasureAttributesXML(const MeasureContext& context);
/// The direction of the tempo change at the start of `measure`.
void tempoChangesXML(int64_t measure, const MeasureContext& context, std::string& out);
/// The directions of the tempo changes between the bar lines of `measure`, each after a backup from the
/// measure's end to its point of the bar.
void midBarTempoChangesXML(int64_t measure, const MeasureContext& context, std::string& out);
/// The measure tag, attributes, tempo, rehearsal mark and left barline of a part's first measure.
std::string firstMeasureOpeningXML(const MeasureContext& context);
std::string measureOpeningXML(int64_t measure, const MeasureContext& context);
std::string leftBarlineXML(int64_t measure, const RepeatStructure& repeats);
std::string rightBarlineXML(int64_t measure, const RepeatStructure& repeats,
                            const std::map<int64_t, BarlineStyle>& measureBarlines);
/// The right barline and `</measure>`.
std::string measureClosingXML(int64_t measure, const MeasureContext& context);

// Measures
// ----------------------------------------------------------------------------------------------------

/// The most measures the writer writes for one part. A longer part (by its notes, or by the measure numbers
/// its repeats and barlines name) is refused: it is almost surely a runaway duration or bar number, and
/// writing it would take the memory of the program.
inline constexpr int64_t maxExportedMeasures = 100000;

/// The most measures one document writes, each counted once per voice written in it. Every voice of a
/// measure is written whole, rests included, so a short document of many voices and one long voice would
/// otherwise be written as gigabytes.
inline constexpr int64_t maxExportedMeasureVoices = int64_t{1} << 20;

/// The most bytes one document writes: what the reader reads at most. Every other bound counts notes or
/// measures, and a handful of notes lasting thousands of measures in a meter of tiny bars still writes
/// hundreds of megabytes within them; no score of music comes near this.
inline constexpr size_t maxExportedBytes = size_t{64} << 20;

/// What the document writer hands the measure writer for one part.
struct PartExportInput {
    int64_t divisions = 480;
    MeterMap meterMap{TimeSignature(4, 4)};
    KeySignature scoreKeySignature = KeySignature::cMajor;
    double bpm = 120.0;
    std::vector<TempoChange> tempoChanges;
    RepeatStructure repeats;
    std::map<int64_t, BarlineStyle> measureBarlines;
    std::map<int64_t, std::string> rehearsalMarks;
    bool collapseRedundantDynamics = false;
    bool rehearsalMarksAsStaffText = false;
};

/// The clef a part is written with: its own, or for `auto` the clef its median note suggests.
Clef resolvedClef(const ScorePart& part);

/// The greatest measure number the repeats name, or 0.
int64_t repeatStructureExtent(const RepeatStructure& repeats);

/// The most divisions per quarter note the parts of one document are written with, together (the least
/// common multiple of theirs): what the reader reads.
inline constexpr int64_t maxStatedDivisions = maxMusicXMLDivisionsLcm;

/// A part lowered, its atoms placed in the voices they are written in, with what its measures need.
struct PreparedPart {
    /// `divisions` is the one the part is written with.
    MeasureContext context;
    bool nestedTuplets = false;
    bool collapseRedundantDynamics = false;
    std::map<int64_t, Atoms> voices;
    /// The last measure the repeats and barlines name (0 for a part with a meter map of its own).
    int64_t extent = 0;
    /// The measures the part writes, counted once per voice.
    int64_t measureVoices = 0;
    /// The least multiple of the asked divisions that states the onset and end of every note and rest the
    /// part writes, as its type, dots and time modification give them; none above maxStatedDivisions.
    std::optional<int64_t> statedDivisions;
    /// The voices and measures (voice, measure) whose lengths outside the atoms' own tuplets are written on
    /// the grid of 1/480 quarter note, where the tuplets of the writer's own cannot be grouped otherwise.
    std::set<std::pair<int64_t, int64_t>> griddedMeasures;
    /// Most of its notes begin or last off every note value and its tuplets (a performance recorded
    /// unquantized): what a refusal for size names as the cause.
    bool unquantized = false;
    /// Most of its notes begin where only values shorter than a 64th note reach, or none, as a recorded
    /// performance's do at ticks of their own (239/960): its measures are written plainly, each note from its
    /// exact onset as the whole 1024ths nearest its length (or as many as fit before the next note) and the
    /// time between notes as forwards, where the exact lengths would take chains of tied tuplet values.
    bool performance = false;
    /// The voices and measures of a performance written with tuplets like any other part's, where a note
    /// has no room for a whole 1024th before the next one or a tuplet of its own needs the writer's.
    std::set<std::pair<int64_t, int64_t>> tupletMeasures;
};

/// Lowers and places a part. Throws MusicXMLExportError for durations and tuplets it cannot write and for
/// parts longer than maxExportedMeasures.
PreparedPart preparedPart(const ScorePart& part, const PartExportInput& input);
/// Throws MusicXMLExportError::tooManyMeasures for more than maxExportedMeasureVoices.
void requireMeasureVoices(int64_t measureVoices);
/// Finds the part's `statedDivisions` by writing it once without keeping the text. Throws as
/// preparedPartXML does.
void surveyDivisions(PreparedPart& prepared, size_t budget);
/// The divisions a part is written with: its `statedDivisions` where the document's divisions together
/// (`documentDivisions`, the least common multiple of those of the parts before it) stay within
/// maxStatedDivisions; else the least multiple of the asked ones and 480, on which the nearest note values
/// lie, where that fits; else the asked ones. Takes the choice into `documentDivisions`.
int64_t chosenDivisions(const PreparedPart& prepared, int64_t asked, int64_t& documentDivisions);
/// The lines between `<part>` and `</part>` of a prepared part. Throws MusicXMLExportError::tooLarge as soon
/// as they grow past `budget` bytes.
std::string preparedPartXML(PreparedPart prepared, size_t budget);

/// The lines between `<part>` and `</part>` for one part: prepared, held to the document bounds alone, and
/// written.
std::string partMeasuresXML(const ScorePart& part, const PartExportInput& input);

} // namespace QuenmoorSynth::musicxmlexport
