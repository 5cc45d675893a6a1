#pragma once

// Internal: the MusicXML reader's parser and its state, shared by the reader's files (MusicXMLReader.cpp:
// numbers, texts and conversions and the parse driver; ...Elements.cpp: the element handlers;
// ...Measures.cpp: times, measures and the meter map; ...Directions.cpp: tempos, dynamics and barlines;
// ...Notes.cpp: notes, chords and ties; ...Assembly.cpp: the score the parts make).

#include "QuenmoorSynth/musicxml/MusicXMLReader.hpp"

// The installed library is built with DTD support (entity declarations and their expansion limits); its
// header declares the limits' settings only when told so.
#ifndef XML_DTD
#define XML_DTD 1
#endif
#include <expat.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace QuenmoorSynth::musicxmlimport {

/// The most dots, and the largest actual and normal counts of a time modification, of a note whose stated
/// length is read; beyond them its duration stands.
constexpr int64_t maxReadDots = 4;
constexpr int64_t maxReadTupletNotes = int64_t(1) << 16;
/// The most points of one measure a backup may return to; beyond them a backup goes back by its length.
constexpr size_t maxMeasurePoints = size_t(1) << 16;

// ---- Numbers, texts and conversions (MusicXMLReader.cpp) -------------------------------------------------

/// The whole text as an optional sign and decimal digits that fit in 64 bits.
std::optional<int64_t> readInteger(std::string_view text);
/// The whole text as a C-locale floating-point number ("1.5", "-2", "1e3", "inf"); nothing for an empty
/// text or one with leading white space. Out-of-range magnitudes read as infinity or zero.
std::optional<double> readFloat(const std::string& text);
/// The text without the white space around it.
std::string trimmed(std::string_view text);
Clef clefFrom(const std::string& sign, std::optional<int64_t> line, std::optional<int64_t> octaveChange);
std::optional<Letter> letterFromStep(const std::string& step);
std::optional<Accidental> accidentalFromAlter(double alter);
std::optional<Articulation> articulationFromMark(std::string_view name);
/// n/d with the default beat grouping (groups of three for 6/8, 9/8, 12/16 ...; one group per division
/// otherwise).
TimeSignature timeSignatureFrom(int64_t numerator, int64_t denominator);
bool containsPitch(const std::vector<Pitch>& pitches, const Pitch& pitch);
NoteDuration addDurations(const NoteDuration& a, const NoteDuration& b);

// ---- Marks (MusicXMLReaderDirections.cpp)
// ------------------------------------------------------------------

/// A dynamic mark the score has no name for, kept as the level it plays at: the level of the note it stands
/// over and, where the mark changes it for the notes after it (pppp, fp), theirs. An accent (sf, fz) leaves
/// the level after its note as it was.
struct UnprintedDynamic {
    double note;
    std::optional<double> after;
};

/// The level of a dynamic mark the score has no name for; nothing for any other name.
std::optional<UnprintedDynamic> unprintedDynamic(std::string_view name);

// ---- Elements (MusicXMLReaderNotes.cpp, MusicXMLReaderAssembly.cpp)
// ----------------------------------------

/// The exact length of a note, rest or chord; 0 for every other element.
Fraction elementLength(const ScoreElement& element);
/// A note of one pitch, else a chord, with the marks of `marks`.
ScoreElement soundingElement(const std::vector<Pitch>& pitches, const NoteDuration& duration,
                             const ScoreElement::Sounding& marks);

// ---- Reader state ----------------------------------------------------------------------------------------

struct NoteContext {
    bool isRest = false;
    bool isChord = false;
    bool isGrace = false;
    bool graceSlashed = false;
    std::optional<std::string> pitchStep;
    double pitchAlter = 0.0;
    int64_t pitchOctave = 4;
    /// The pitch named an octave that is not a whole number within minMusicXMLOctave ...
    /// maxMusicXMLOctave: the note has no pitch.
    bool octaveUnreadable = false;
    int64_t durationDivisions = 0;
    /// The length its type, dots and time modification state, in quarter notes, when it has a type.
    std::optional<Fraction> typeLength;
    int64_t dots = 0;
    int64_t actualNotes = 1;
    int64_t normalNotes = 1;
    /// The velocity the note's own `dynamics` attribute gives it.
    std::optional<Dynamic> dynamic;
    int64_t voice = 1;
    int64_t staff = 1;
    Articulation articulation = Articulation::normal;
    bool tieStop = false;
    bool tieStart = false;
    bool hasSlurStart = false;
    bool hasSlurStop = false;
    /// Written with print-object="no": a rest of a voice that is not present there.
    bool unprinted = false;
};

struct PartEntry {
    /// Onset in quarter notes from the start of the part.
    Fraction beat;
    /// The MusicXML voice number (1 and up).
    int64_t voice = 1;
    ScoreElement element;
    std::optional<WedgeKind> wedgeStart;
    bool wedgeStop = false;
    /// The staff the note or mark is written on (1 and up).
    int64_t staff = 1;
    /// A rest where its voice is not present (a forward, an unprinted rest): kept unprinted.
    bool unprinted = false;
    /// For a hairpin's start, the onset of the last note it spans (the entry its stop mark went to, which
    /// may be a note a tie split off into another layer); none where no stop follows.
    std::optional<Fraction> wedgeEnd;
    /// A note or chord that plays at the part's level in force at its onset (no level of its own, no
    /// accent): settled by time once the part is read.
    bool atLevelInForce = false;
};

/// A level the part's notes play at from `beat` on: a dynamic mark, or a level given as a number.
struct WrittenLevel {
    Fraction beat;
    Dynamic level;
    /// A printed mark (p, f ...), which a mark restating the level in force leaves no trace of.
    bool mark = false;
};

struct PartBuilder {
    std::string id;
    std::string name;
    Clef clef = Clef::treble;
    bool clefWasSet = false;
    std::optional<KeySignature> keySignature;
    std::optional<Transpose> transpose;
    /// The time cursor in quarter notes from the start of the part. Kept in quarter notes rather than in
    /// divisions, so that a change of divisions inside the part does not move what was read before it.
    Fraction cursor;
    /// The cursor as the document's durations count it, and where the cursor stood at each such point of
    /// the measure: a backup returns to the point it names, which is where the notes before it began even
    /// when their durations were rounded.
    Fraction countedCursor;
    std::map<Fraction, Fraction> measurePoints;
    /// Where the open measure began, and the furthest point any of its voices reached (with the counted
    /// cursor there): the next measure begins there, however early the last voice written ends.
    Fraction measureStart;
    Fraction furthest;
    Fraction furthestCounted;
    /// How many measures of the part have been read, and where each began.
    size_t measuresRead = 0;
    std::vector<Fraction> measureStarts;
    std::vector<PartEntry> entries;
    /// The first clef of each staff number; later clefs of a staff are clef changes.
    std::map<int64_t, Clef> staffClefs;
    /// Per MusicXML voice, the index of its last entry; per voice field of notes and chords, the indices of
    /// the notes and chords that the last committed chord made (one, or more where a tie continued only
    /// some of a chord's notes). They answer the backward searches of hairpin stops and ties without
    /// walking the entries, so that a document of many voices costs no more than one of a single voice.
    std::map<int64_t, size_t> lastEntryByVoice;
    std::map<int64_t, std::vector<size_t>> lastSoundingByVoiceField;
    /// Voice fields whose last chord had a note ending at a beat, a few per beat: where a tie from another
    /// voice is looked for.
    std::map<Fraction, std::vector<int64_t>> voicesEndingAt;
    /// Per voice field, the pitches its last chord ties on and where that chord ends: a note of such a pitch
    /// beginning there continues it, also where the document writes no tie stop (notation programs read
    /// the tie start alone).
    std::map<int64_t, std::pair<Fraction, std::vector<Pitch>>> openTiesByVoiceField;
    /// The levels the part's marks set, in the order they are written.
    std::vector<WrittenLevel> levels;
    /// The summed lengths of the part's notes, rests and forwards, for the bound on times.
    double lengthQuarters = 0.0;
};

/// Thrown inside the reader when the document goes beyond a bound (times, sizes); becomes xmlParseFailed.
struct DocumentOutOfBounds {
    std::string description;
};

class MusicXMLParser {
public:
    explicit MusicXMLParser(XML_Parser parser)
        : parser_(parser) {}

    void startElement(const std::string& name, const XML_Char** attributes);
    void characters(const XML_Char* text, int length) {
        if (currentText.size() + size_t(length) > maxMusicXMLTextBytes)
            throw DocumentOutOfBounds{"an element's text is longer than " +
                                      std::to_string(maxMusicXMLTextBytes) + " bytes"};
        currentText.append(text, size_t(length));
    }
    void endElement(const std::string& name);
    void refuseDocument(std::string description);

    Score buildScore();

    std::optional<MusicXMLError> rootError;
    bool stopped = false;
    /// What a handler threw besides the reader's own refusals.
    std::exception_ptr failure;

private:
    static std::optional<std::string> attribute(const XML_Char** attributes, std::string_view name) {
        for (size_t i = 0; attributes[i] != nullptr; i += 2)
            if (name == attributes[i]) return std::string(attributes[i + 1]);
        return std::nullopt;
    }

    void stopWith(MusicXMLError error) {
        rootError = std::move(error);
        stopped = true;
        XML_StopParser(parser_, XML_FALSE);
    }

    void finishElement() {
        if (!elementStack.empty()) elementStack.pop_back();
        currentText.clear();
    }

    PartBuilder* openPart() { return currentPartIndex ? &parts[*currentPartIndex] : nullptr; }

    /// Whether the element being started or ended sits directly inside `parent`.
    bool parentIs(std::string_view parent) const {
        return elementStack.size() >= 2 && elementStack[elementStack.size() - 2] == parent;
    }

    // Times, bounded so that every sum and comparison the score model makes of them fits in 64 bits.
    void noteDivisionsInUse();
    Fraction quarters(int64_t divisions);
    Fraction cursorBeat();
    /// Moves the cursor on by `length`, which the document counts as `divisions`.
    void advanceCursor(PartBuilder& part, const Fraction& length, int64_t divisions);
    /// The length of the note being read: what its type states where its duration is that, rounded.
    Fraction noteLength();

    /// Moves the cursor to where the measure ends: the furthest point any of its voices reached, at least
    /// where the first part's measure ends; a measure that holds nothing lasts its signature's bar.
    void endMeasure(PartBuilder& part);
    void startPart(const XML_Char** attributes);
    void endPart();
    void applyKey();
    void applyTime();
    void applyClef();
    void applyBackup();
    void applyForward();
    void applyDirection();
    void applyBarline();
    void applyTempo(double value);
    /// From the open part's cursor on, its notes play at `level`.
    void setLevel(const Dynamic& level, bool mark);
    /// Gives each note of the part that plays at the level in force the level the latest mark at or before
    /// its onset set, whatever the order the document wrote them in (a mark after a backup sets the level
    /// of notes before it in time), and counts the marks that restate the level in force.
    void settleLevels(PartBuilder& part);

    void finalizeNote();
    void flushPendingChord(size_t partIndex);
    /// Lengthens the notes of the voice's last chord that the pending chord's tied notes continue; returns
    /// the pitches it continued.
    std::vector<Pitch> mergeTiedContinuations(PartBuilder& part, std::vector<size_t>& made);
    void appendEntry(PartBuilder& part, ScoreElement element, int64_t staff, bool unprinted = false) {
        pushEntry(part, PartEntry{cursorBeat(), noteContext.voice, std::move(element), std::nullopt, false,
                                  staff, unprinted, std::nullopt, false});
    }
    void pushEntry(PartBuilder& part, PartEntry entry);
    /// Counts one more note, chord note or mark against the document's bound.
    void countNote();

    MeterMap buildMeterMap(const Fraction& anacrusis) const;
    /// One line on standard error naming what the score could not keep: text directions, lyrics, chord
    /// symbols, restated dynamic marks, marks read as levels only.
    void reportUnprintedMarks() const;
    static ScoreElements partElements(std::vector<PartEntry> entries,
                                      const std::map<int64_t, Clef>& staffClefs);

    /// The bar the open part is in: 0 for a pickup, else its measure's place counted from 1.
    int64_t openBar() const;
    /// Lays every part's measures out at the length of the longest part's: a part whose measure is shorter
    /// is padded at its end, so that each keeps its onsets when the parts disagree on a bar's length.
    void alignMeasures();
    /// The opening tempo and the tempo changes of every part, each at its point of the bar.
    std::pair<double, std::vector<TempoChange>> tempos() const;

    XML_Parser parser_;

    std::vector<PartBuilder> parts;
    std::pair<int64_t, int64_t> timeSignature{4, 4};
    /// The signature of the open part where it is read: the length of a measure that holds nothing.
    std::pair<int64_t, int64_t> timeSignatureInForce{4, 4};
    KeySignature keySignature = KeySignature::cMajor;
    bool sawTimeSignature = false;
    bool sawKeySignature = false;
    std::vector<std::string> elementStack;
    std::string currentText;
    bool inPartList = false;
    std::vector<std::pair<std::string, std::string>> partListEntries;
    std::optional<std::string> currentScorePartID;
    std::optional<std::string> currentScorePartName;
    std::optional<size_t> currentPartIndex;
    int64_t currentDivisions = 480;
    int64_t divisionsLcm = 1;
    int64_t noteCount = 0;
    std::vector<Pitch> pendingChordPitches;
    /// Per pending pitch: written with a tie stop.
    std::vector<bool> pendingChordTieStops;
    /// Per pending pitch: written with a tie start.
    std::vector<bool> pendingChordTieStarts;
    int64_t pendingChordStaff = 1;
    NoteDuration pendingChordDuration = NoteDuration::zero;
    int64_t pendingChordVoice = 0;
    Articulation pendingChordArticulation = Articulation::normal;
    Dynamic pendingChordDynamic = Dynamic::mf;
    bool pendingChordAtLevelInForce = false;
    Fraction pendingChordBeat;
    /// The onset of the last pitched note that was not a chord note: where its later chord notes sound.
    Fraction lastNoteOnset;
    NoteContext noteContext;
    bool inPitch = false;
    bool inArticulations = false;
    bool inNotations = false;
    bool inTime = false;
    bool inKey = false;
    int64_t keyFifths = 0;
    std::string keyMode = "major";
    bool inClef = false;
    std::string clefSign;
    std::optional<int64_t> clefLine;
    std::optional<int64_t> clefOctaveChange;
    int64_t clefStaff = 1;
    bool inTranspose = false;
    int64_t transposeDiatonic = 0;
    int64_t transposeChromatic = 0;
    int64_t transposeOctaveChange = 0;
    std::optional<PedalKind> pendingPedalKind;
    std::map<int64_t, bool> slurActiveByVoice;
    bool inBackup = false;
    bool inForward = false;
    int64_t backupForwardDivisions = 0;
    bool inDirection = false;
    /// The open direction's `<offset>`: how far after the cursor it takes effect.
    Fraction directionOffset;
    bool inDirectionType = false;
    bool inDynamics = false;
    std::optional<Dynamic> pendingDynamic;
    Dynamic currentDynamic = Dynamic::mf;
    std::map<int64_t, WedgeKind> wedgeActiveByVoice;
    /// The voices of wedgeActiveByVoice that have entries in the open part, by the index of their last entry.
    std::set<std::pair<size_t, int64_t>> openHairpinsByLastEntry;
    std::optional<WedgeKind> pendingWedgeStart;
    bool pendingWedgeStop = false;
    std::optional<WedgeKind> pendingWedgeStartForNextNote;
    bool firstMeasureIsImplicit = false;
    bool firstMeasureEnded = false;
    bool isFirstPart = true;
    int64_t currentMeasureNumber = 0;
    bool inBarline = false;
    std::string barlineLocation;
    bool barlineHasRepeatForward = false;
    bool barlineHasRepeatBackward = false;
    /// The `times` of the barline's backward repeat, where it states one.
    std::optional<int64_t> barlineRepeatTimes;
    int64_t barlineEndingNumber = 0;
    std::string barlineEndingType;
    std::set<int64_t> parsedForwardRepeatMeasures;
    std::set<int64_t> parsedBackwardRepeatMeasures;
    std::map<int64_t, int64_t> parsedRepeatTimes;
    std::map<int64_t, int64_t> pendingEndingStarts;
    std::vector<Ending> parsedEndings;
    // A direction's metronome mark gives its tempo in its own beat unit; the direction's sound tempo,
    // already in quarter notes per minute, wins over it. Both are settled at the end of the direction.
    bool inMetronome = false;
    int64_t metronomeBeatUnits = 0;
    std::optional<Fraction> metronomeBeatUnit;
    int64_t metronomeBeatUnitDots = 0;
    std::optional<double> directionMetronomeTempo;
    std::optional<double> directionSoundTempo;
    /// Per bar and point of the bar, the tempo written there and the part that wrote it. Tempo belongs to
    /// the score, whichever part writes it; of the tempos one part writes at a point, the last holds.
    std::map<std::pair<int64_t, Fraction>, std::pair<size_t, double>> writtenTempos;
    /// Per bar number, its length: the longest any part gives it.
    std::map<int64_t, Fraction> measureLengthsByNumber;
    /// The playback level of a direction's `<sound dynamics>`, in force where the direction has no mark.
    std::optional<double> directionSoundDynamics;
    /// A mark the score cannot print, read in the open direction; the level the next note plays at when
    /// the mark is an accent (sf, fz, fp ...); and how many of each mark were left out.
    std::optional<std::string> pendingUnprintedMark;
    std::optional<Dynamic> accentForNextNote;
    std::map<std::string, int64_t> unprintedMarks;
    /// How many marks restated the level in force where they stand.
    int64_t restatedMarks = 0;
    /// What the score has no place for, counted for the line that names it: text directions (words),
    /// lyrics and chord symbols.
    int64_t leftOutWords = 0;
    int64_t leftOutLyrics = 0;
    int64_t leftOutChordSymbols = 0;
    /// The rehearsal mark of the open direction, and those of the first part by bar.
    std::optional<std::string> pendingRehearsal;
    std::map<int64_t, std::string> rehearsalMarks;
    int64_t pendingTimeBeatCount = 0;
    int64_t pendingTimeBeatType = 0;
    std::map<int64_t, TimeSignature> parsedMeterByMeasure;
};

} // namespace QuenmoorSynth::musicxmlimport
