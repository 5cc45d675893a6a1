#include "QuenmoorSynth/musicxml/MusicXMLReader.hpp"

#include "QuenmoorSynth/musicxml/MusicXMLText.hpp"
#include "QuenmoorSynth/platform/RegularFileRead.hpp"

// The installed library is built with DTD support (entity declarations and their expansion limits); its
// header declares the limits' settings only when told so.
#ifndef XML_DTD
#define XML_DTD 1
#endif
#include <expat.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <locale.h>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace QuenmoorSynth {

namespace {

/// The most dots, and the largest actual and normal counts of a time modification, of a note whose stated
/// length is read; beyond them its duration stands.
constexpr int64_t maxReadDots = 4;
constexpr int64_t maxReadTupletNotes = int64_t(1) << 16;
/// The most points of one measure a backup may return to; beyond them a backup goes back by its length.
constexpr size_t maxMeasurePoints = size_t(1) << 16;

// ---- Numbers and texts ----------------------------------------------------------------------------------

/// The whole text as an optional sign and decimal digits that fit in 64 bits.
std::optional<int64_t> readInteger(std::string_view text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    // Accumulated negatively, so that -2^63 itself is readable.
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        if (__builtin_mul_overflow(value, int64_t(10), &value)) return std::nullopt;
        if (__builtin_sub_overflow(value, int64_t(c - '0'), &value)) return std::nullopt;
    }
    if (!negative) {
        if (value == std::numeric_limits<int64_t>::min()) return std::nullopt;
        value = -value;
    }
    return value;
}

/// The whole text as a C-locale floating-point number ("1.5", "-2", "1e3", "inf"); nothing for an empty
/// text or one with leading white space. Out-of-range magnitudes read as infinity or zero.
std::optional<double> readFloat(const std::string& text) {
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
    char* end = nullptr;
    const double value = strtod_l(text.c_str(), &end, cLocale);
    if (end != text.c_str() + text.size()) return std::nullopt;
    return value;
}

/// The length of a white-space character encoded at the start (or, with `atEnd`, at the end) of `text`;
/// 0 when there is none. White space is Unicode's, line and paragraph separators included.
size_t whiteSpaceLength(std::string_view text, bool atEnd) {
    if (text.empty()) return 0;
    const unsigned char ascii = static_cast<unsigned char>(atEnd ? text.back() : text.front());
    if (ascii == ' ' || (ascii >= 0x09 && ascii <= 0x0D)) return 1;
    // Longer white space: U+0085, U+00A0, U+1680, U+2000...U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
    static constexpr std::string_view wide[] = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
        "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
        "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
        "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (const auto space : wide)
        if (atEnd ? text.ends_with(space) : text.starts_with(space)) return space.size();
    return 0;
}

std::string trimmed(std::string_view text) {
    while (const size_t n = whiteSpaceLength(text, false))
        text.remove_prefix(n);
    while (const size_t n = whiteSpaceLength(text, true))
        text.remove_suffix(n);
    return std::string(text);
}

std::string lowercased(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

// ---- Conversions ------------------------------------------------------------------------------------------

Clef clefFrom(const std::string& sign, std::optional<int64_t> line, std::optional<int64_t> octaveChange) {
    const std::string lower = lowercased(sign);
    if (lower == "g") return octaveChange == -1 ? Clef::treble8vb : Clef::treble;
    if (lower == "f") return Clef::bass;
    if (lower == "c") return line == 3 ? Clef::alto : line == 4 ? Clef::tenor : Clef::treble;
    if (lower == "percussion") return Clef::percussion;
    return Clef::treble;
}

std::optional<Letter> letterFromStep(const std::string& step) {
    static constexpr std::pair<std::string_view, Letter> letters[] = {
        {"C", Letter::c}, {"D", Letter::d}, {"E", Letter::e}, {"F", Letter::f},
        {"G", Letter::g}, {"A", Letter::a}, {"B", Letter::b}};
    std::string upper = step;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    for (const auto& [text, letter] : letters)
        if (upper == text) return letter;
    return std::nullopt;
}

std::optional<Accidental> accidentalFromAlter(double alter) {
    static constexpr std::pair<double, Accidental> accidentals[] = {
        {-2.0, Accidental::doubleFlat}, {-1.5, Accidental::threeQuarterFlat},
        {-1.0, Accidental::flat},       {-0.5, Accidental::quarterFlat},
        {0.0, Accidental::natural},     {0.5, Accidental::quarterSharp},
        {1.0, Accidental::sharp},       {1.5, Accidental::threeQuarterSharp},
        {2.0, Accidental::doubleSharp}};
    for (const auto& [value, accidental] : accidentals)
        if (alter == value) return accidental;
    return std::nullopt;
}

std::optional<Articulation> articulationFromMark(std::string_view name) {
    if (name == "staccato") return Articulation::staccato;
    if (name == "staccatissimo") return Articulation::staccatissimo;
    if (name == "tenuto") return Articulation::tenuto;
    if (name == "accent") return Articulation::accent;
    if (name == "strong-accent") return Articulation::marcato;
    return std::nullopt;
}

/// A dynamic mark the score has no name for, kept as the level it plays at: the level of the note it stands
/// over and, where the mark changes it for the notes after it (pppp, fp), theirs. An accent (sf, fz) leaves
/// the level after its note as it was.
struct UnprintedDynamic {
    double note;
    std::optional<double> after;
};

std::optional<UnprintedDynamic> unprintedDynamic(std::string_view name) {
    // Each p beyond ppp halves its level; fff is already the loudest level a note plays at.
    static const std::map<std::string_view, UnprintedDynamic> marks{
        {"pppp", {Dynamic::pppVelocity / 2, Dynamic::pppVelocity / 2}},
        {"ppppp", {Dynamic::pppVelocity / 4, Dynamic::pppVelocity / 4}},
        {"pppppp", {Dynamic::pppVelocity / 8, Dynamic::pppVelocity / 8}},
        {"ffff", {Dynamic::fffVelocity, Dynamic::fffVelocity}},
        {"fffff", {Dynamic::fffVelocity, Dynamic::fffVelocity}},
        {"ffffff", {Dynamic::fffVelocity, Dynamic::fffVelocity}},
        {"sf", {Dynamic::ffVelocity, std::nullopt}},
        {"sfz", {Dynamic::ffVelocity, std::nullopt}},
        {"fz", {Dynamic::ffVelocity, std::nullopt}},
        {"rf", {Dynamic::ffVelocity, std::nullopt}},
        {"rfz", {Dynamic::ffVelocity, std::nullopt}},
        {"sffz", {Dynamic::fffVelocity, std::nullopt}},
        {"fp", {Dynamic::fVelocity, Dynamic::pVelocity}},
        {"sfp", {Dynamic::ffVelocity, Dynamic::pVelocity}},
        {"sfzp", {Dynamic::ffVelocity, Dynamic::pVelocity}},
        {"sfpp", {Dynamic::ffVelocity, Dynamic::ppVelocity}},
        {"pf", {Dynamic::pVelocity, Dynamic::fVelocity}},
    };
    const auto found = marks.find(name);
    if (found == marks.end()) return std::nullopt;
    return found->second;
}

/// n/d with the default beat grouping (groups of three for 6/8, 9/8, 12/16 ...; one group per division
/// otherwise).
TimeSignature timeSignatureFrom(int64_t numerator, int64_t denominator) {
    return TimeSignature(numerator, denominator);
}

bool containsPitch(const std::vector<Pitch>& pitches, const Pitch& pitch) {
    return std::find(pitches.begin(), pitches.end(), pitch) != pitches.end();
}

NoteDuration addDurations(const NoteDuration& a, const NoteDuration& b) {
    const auto x = a.asFraction();
    const auto y = b.asFraction();
    if (x && y) return NoteDuration::fraction(*x + *y);
    return NoteDuration::beats(a.beats() + b.beats());
}

// ---- Reader state -----------------------------------------------------------------------------------------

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
    /// How many measures of the part have been read.
    size_t measuresRead = 0;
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

    void finalizeNote();
    void flushPendingChord(size_t partIndex);
    /// Lengthens the notes of the voice's last chord that the pending chord's tied notes continue; returns
    /// the pitches it continued.
    std::vector<Pitch> mergeTiedContinuations(PartBuilder& part, std::vector<size_t>& made);
    void appendEntry(PartBuilder& part, ScoreElement element, int64_t staff, bool unprinted = false) {
        pushEntry(part, PartEntry{cursorBeat(), noteContext.voice, std::move(element), std::nullopt, false,
                                  staff, unprinted});
    }
    void pushEntry(PartBuilder& part, PartEntry entry);
    /// Counts one more note, chord note or mark against the document's bound.
    void countNote();

    MeterMap buildMeterMap(const Fraction& anacrusis) const;
    /// One line on standard error naming the dynamic marks read as levels only.
    void reportUnprintedMarks() const;
    static ScoreElements partElements(std::vector<PartEntry> entries,
                                      const std::map<int64_t, Clef>& staffClefs);

    XML_Parser parser_;

    std::vector<PartBuilder> parts;
    double bpm = unmarkedBPM;
    /// The part and the point where the tempo `bpm` was written: a later tempo at that point replaces it.
    std::pair<size_t, Fraction> bpmWrittenAt;
    std::pair<int64_t, int64_t> timeSignature{4, 4};
    /// The signature of the open part where it is read: the length of a measure that holds nothing.
    std::pair<int64_t, int64_t> timeSignatureInForce{4, 4};
    KeySignature keySignature = KeySignature::cMajor;
    bool sawTempo = false;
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
    /// Where the first part's cursor stood at the end of its implicit first measure.
    Fraction pickupLength;
    bool isFirstPart = true;
    int64_t currentMeasureNumber = 0;
    bool inBarline = false;
    std::string barlineLocation;
    bool barlineHasRepeatForward = false;
    bool barlineHasRepeatBackward = false;
    int64_t barlineEndingNumber = 0;
    std::string barlineEndingType;
    std::set<int64_t> parsedForwardRepeatMeasures;
    std::set<int64_t> parsedBackwardRepeatMeasures;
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
    /// Per measure, where in the first part its tempo was written and what it is.
    std::map<int64_t, std::pair<Fraction, double>> parsedTempoChangesByMeasure;
    /// Per measure number of the first part, its length: where any of its voices reached.
    std::map<int64_t, Fraction> measureLengthsByNumber;
    /// Where each measure of the first part ends, in the order they are written: a later part's measure
    /// ends there too, where its own voices end earlier.
    std::vector<Fraction> firstPartMeasureEnds;
    /// The playback level of a direction's `<sound dynamics>`, in force where the direction has no mark.
    std::optional<double> directionSoundDynamics;
    /// A mark the score cannot print, read in the open direction; the level the next note plays at when
    /// the mark is an accent (sf, fz, fp ...); and how many of each mark were left out.
    std::optional<std::string> pendingUnprintedMark;
    std::optional<Dynamic> accentForNextNote;
    std::map<std::string, int64_t> unprintedMarks;
    /// How many marks came with a playback level of their own that differs from theirs.
    int64_t unheldMarkLevels = 0;
    int64_t pendingTimeBeatCount = 0;
    int64_t pendingTimeBeatType = 0;
    std::map<int64_t, TimeSignature> parsedMeterByMeasure;
};

// ---- Times ----------------------------------------------------------------------------------------------

void MusicXMLParser::refuseDocument(std::string description) {
    if (stopped) return;
    stopWith(MusicXMLError::xmlParseFailed(std::move(description)));
}

void MusicXMLParser::noteDivisionsInUse() {
    const std::optional<int64_t> lcm =
        Fraction::lcmWithin(divisionsLcm, currentDivisions, maxMusicXMLDivisionsLcm);
    if (!lcm)
        throw DocumentOutOfBounds{"the document's divisions have a least common multiple above " +
                                  std::to_string(maxMusicXMLDivisionsLcm)};
    divisionsLcm = *lcm;
}

Fraction MusicXMLParser::quarters(int64_t divisions) {
    noteDivisionsInUse();
    if (__int128(divisions) > __int128(maxMusicXMLPartQuarters) * currentDivisions)
        throw DocumentOutOfBounds{"a duration above " + std::to_string(maxMusicXMLPartQuarters) +
                                  " quarter notes"};
    return Fraction(divisions, currentDivisions);
}

Fraction MusicXMLParser::cursorBeat() {
    // The cursor never passes the bound: only advanceCursor moves it forward, and that checks the summed
    // lengths first.
    const PartBuilder* part = openPart();
    return part ? part->cursor : Fraction::zero;
}

void MusicXMLParser::advanceCursor(PartBuilder& part, const Fraction& length, int64_t divisions) {
    part.lengthQuarters += std::max(double(divisions) / double(currentDivisions), length.toDouble());
    if (part.lengthQuarters > double(maxMusicXMLPartQuarters))
        throw DocumentOutOfBounds{"notes, rests and forwards lasting more than " +
                                  std::to_string(maxMusicXMLPartQuarters) + " quarter notes in a part"};
    part.cursor += length;
    part.countedCursor += quarters(divisions);
    if (part.cursor > part.furthest) {
        part.furthest = part.cursor;
        part.furthestCounted = part.countedCursor;
    }
    if (part.measurePoints.size() < maxMeasurePoints)
        part.measurePoints.insert_or_assign(part.countedCursor, part.cursor);
}

Fraction MusicXMLParser::noteLength() {
    const Fraction counted = quarters(noteContext.durationDivisions);
    const NoteContext& n = noteContext;
    if (!n.typeLength || n.dots > maxReadDots || n.actualNotes > maxReadTupletNotes ||
        n.normalNotes > maxReadTupletNotes)
        return counted;
    // Type × (2 - 2^-dots) × normal / actual: all small enough to fit 64 bits.
    const int64_t dotScale = int64_t(1) << n.dots;
    const Fraction stated(n.typeLength->num() * (2 * dotScale - 1) * n.normalNotes,
                          n.typeLength->den() * dotScale * n.actualNotes);
    // A duration less than one division from the stated length is that length, rounded by the file's writer.
    const __int128 apart =
        __int128(stated.num()) * currentDivisions - __int128(n.durationDivisions) * stated.den();
    if ((apart < 0 ? -apart : apart) >= stated.den()) return counted;
    // Positions stay exact fractions of a bounded denominator: the stated one joins the divisions in use
    // only where they stay within their bound.
    const std::optional<int64_t> lcm =
        Fraction::lcmWithin(divisionsLcm, stated.den(), maxMusicXMLDivisionsLcm);
    if (!lcm) return counted;
    divisionsLcm = *lcm;
    return stated;
}

// ---- Element handlers -----------------------------------------------------------------------------------

void MusicXMLParser::startElement(const std::string& name, const XML_Char** attributes) {
    if (stopped) return;
    if (int64_t(elementStack.size()) >= maxMusicXMLNestingDepth)
        throw DocumentOutOfBounds{"elements nested deeper than " + std::to_string(maxMusicXMLNestingDepth)};
    elementStack.push_back(name);
    currentText.clear();

    if (elementStack.size() == 1) {
        if (name == "score-timewise")
            stopWith(MusicXMLError::unsupportedTimewiseDocument());
        else if (name != "score-partwise")
            stopWith(MusicXMLError::unsupportedRoot(name));
        return;
    }

    if (name == "part-list") {
        inPartList = true;
    } else if (name == "score-part") {
        if (inPartList) {
            currentScorePartID = attribute(attributes, "id");
            currentScorePartName.reset();
        }
    } else if (name == "part") {
        if (!inPartList) startPart(attributes);
    } else if (name == "measure") {
        if (PartBuilder* part = openPart()) {
            part->measurePoints.clear();
            part->measurePoints.emplace(part->countedCursor, part->cursor);
            part->measureStart = part->furthest = part->cursor;
            part->furthestCounted = part->countedCursor;
            if (isFirstPart && currentMeasureNumber == 0 && attribute(attributes, "implicit") == "yes") {
                firstMeasureIsImplicit = true;
                currentMeasureNumber = -1;
            }
            currentMeasureNumber += 1;
        }
    } else if (name == "key") {
        inKey = true;
        keyFifths = 0;
        keyMode = "major";
    } else if (name == "time") {
        inTime = true;
        pendingTimeBeatCount = 0;
        pendingTimeBeatType = 0;
    } else if (name == "clef") {
        inClef = true;
        clefSign.clear();
        clefLine.reset();
        clefOctaveChange.reset();
        const auto number = attribute(attributes, "number");
        const auto staff = number ? readInteger(*number) : std::nullopt;
        clefStaff = staff && *staff > 0 && *staff <= maxMusicXMLStaves ? *staff : 1;
    } else if (name == "transpose") {
        if (openPart()) {
            inTranspose = true;
            transposeDiatonic = transposeChromatic = transposeOctaveChange = 0;
        }
    } else if (name == "note") {
        noteContext = NoteContext{};
        noteContext.unprinted = attribute(attributes, "print-object") == "no";
        // The note's own velocity, in percent of a forte's (90 of 127).
        if (const auto dynamics = attribute(attributes, "dynamics"))
            if (const auto value = readFloat(*dynamics); value && std::isfinite(*value) && *value >= 0.0)
                noteContext.dynamic = Dynamic::raw(*value * 90.0 / 12700.0);
    } else if (name == "dot") {
        if (parentIs("note")) ++noteContext.dots;
    } else if (name == "grace") {
        noteContext.isGrace = true;
        noteContext.graceSlashed = attribute(attributes, "slash") == "yes";
    } else if (name == "rest") {
        noteContext.isRest = true;
    } else if (name == "chord") {
        noteContext.isChord = true;
    } else if (name == "pitch") {
        inPitch = true;
    } else if (name == "notations") {
        inNotations = true;
    } else if (name == "slur") {
        if (inNotations) {
            const auto type = attribute(attributes, "type");
            if (type == "start") noteContext.hasSlurStart = true;
            if (type == "stop") noteContext.hasSlurStop = true;
        }
    } else if (name == "tie") {
        const auto type = attribute(attributes, "type");
        if (type == "stop") noteContext.tieStop = true;
        if (type == "start") noteContext.tieStart = true;
    } else if (name == "tied") {
        // The drawn tie: notation programs tie by it also where the document writes no <tie>.
        if (inNotations) {
            const auto type = attribute(attributes, "type");
            if (type == "stop") noteContext.tieStop = true;
            if (type == "start") noteContext.tieStart = true;
        }
    } else if (name == "articulations") {
        inArticulations = true;
    } else if (name == "backup") {
        if (openPart()) {
            inBackup = true;
            backupForwardDivisions = 0;
        }
    } else if (name == "forward") {
        if (openPart()) {
            inForward = true;
            backupForwardDivisions = 0;
        }
    } else if (name == "direction") {
        if (openPart()) {
            inDirection = true;
            pendingDynamic.reset();
            pendingWedgeStart.reset();
            pendingPedalKind.reset();
            directionMetronomeTempo.reset();
            directionSoundTempo.reset();
            directionSoundDynamics.reset();
            pendingUnprintedMark.reset();
            pendingWedgeStop = false;
        }
    } else if (name == "direction-type") {
        if (inDirection) inDirectionType = true;
    } else if (name == "dynamics") {
        if (inDirectionType) inDynamics = true;
    } else if (name == "wedge") {
        if (inDirectionType) {
            const auto type = attribute(attributes, "type");
            if (type == "crescendo") pendingWedgeStart = WedgeKind::crescendo;
            if (type == "diminuendo") pendingWedgeStart = WedgeKind::diminuendo;
            if (type == "stop") pendingWedgeStop = true;
        }
    } else if (name == "pedal") {
        if (inDirectionType) {
            const auto type = attribute(attributes, "type");
            if (type == "start") pendingPedalKind = PedalKind::start;
            if (type == "stop") pendingPedalKind = PedalKind::stop;
        }
    } else if (name == "sound") {
        // A sound of its own in a measure sets how loud the notes after it play, in percent of a forte's
        // velocity (90 of 127): the writer's form of a level given as a number. Inside a direction it only
        // repeats the direction's mark, which wins.
        // A direction's is how loud the notes after it play where the direction has no mark of its own.
        if (openPart())
            if (const auto dynamics = attribute(attributes, "dynamics"))
                if (const auto value = readFloat(*dynamics);
                    value && std::isfinite(*value) && *value >= 0.0) {
                    if (inDirection)
                        directionSoundDynamics = *value * 90.0 / 12700.0;
                    else
                        currentDynamic = Dynamic::raw(*value * 90.0 / 12700.0);
                }
        if (const auto tempo = attribute(attributes, "tempo"))
            if (const auto value = readFloat(*tempo)) {
                if (!inDirection)
                    applyTempo(*value);
                else if (!directionSoundTempo && *value > 0.0 && std::isfinite(*value))
                    directionSoundTempo = *value;
            }
    } else if (name == "metronome") {
        inMetronome = true;
        metronomeBeatUnits = 0;
        metronomeBeatUnit.reset();
        metronomeBeatUnitDots = 0;
    } else if (name == "beat-unit-dot") {
        // Only the dots of the first beat unit: a second one belongs to the right side of "quarter = half".
        if (inMetronome && metronomeBeatUnits == 1) ++metronomeBeatUnitDots;
    } else if (name == "barline") {
        if (openPart() && isFirstPart) {
            inBarline = true;
            barlineLocation = attribute(attributes, "location").value_or("");
            barlineHasRepeatForward = barlineHasRepeatBackward = false;
            barlineEndingNumber = 0;
            barlineEndingType.clear();
        }
    } else if (name == "repeat") {
        if (inBarline && isFirstPart) {
            const auto direction = attribute(attributes, "direction");
            if (direction == "forward") barlineHasRepeatForward = true;
            if (direction == "backward") barlineHasRepeatBackward = true;
        }
    } else if (name == "ending") {
        if (inBarline && isFirstPart) {
            const auto numberText = attribute(attributes, "number");
            const auto type = attribute(attributes, "type");
            // An ending without a number (number="") is the first, as notation programs read it.
            const auto number = !numberText                    ? std::nullopt
                                : trimmed(*numberText).empty() ? std::optional<int64_t>(1)
                                                               : readInteger(*numberText);
            if (number && type) {
                barlineEndingNumber = *number;
                barlineEndingType = *type;
            }
        }
    } else if (inArticulations) {
        if (const auto articulation = articulationFromMark(name)) noteContext.articulation = *articulation;
    } else if (inDynamics) {
        if (const auto dynamic = Dynamic::fromMusicXMLName(name))
            pendingDynamic = *dynamic;
        else if (unprintedDynamic(name))
            pendingUnprintedMark = name;
    }
}

void MusicXMLParser::endElement(const std::string& name) {
    if (stopped) return;
    const std::string text = trimmed(currentText);

    if (name == "part-list") {
        inPartList = false;
    } else if (name == "score-part") {
        if (inPartList && currentScorePartID) {
            partListEntries.emplace_back(
                *currentScorePartID,
                currentScorePartName.value_or("Part " + std::to_string(partListEntries.size() + 1)));
            currentScorePartID.reset();
            currentScorePartName.reset();
        }
    } else if (name == "part-name") {
        if (inPartList) currentScorePartName = text;
    } else if (name == "part") {
        if (!inPartList) endPart();
    } else if (name == "measure") {
        if (PartBuilder* part = openPart()) endMeasure(*part);
        if (PartBuilder* part = openPart(); part && isFirstPart && !firstMeasureEnded) {
            firstMeasureEnded = true;
            if (firstMeasureIsImplicit && currentMeasureNumber == 0) {
                flushPendingChord(*currentPartIndex);
                pickupLength = part->cursor;
            }
        }
    } else if (name == "divisions") {
        if (const auto value = readInteger(text); value && *value > 0) currentDivisions = *value;
    } else if (name == "key") {
        applyKey();
    } else if (name == "fifths") {
        if (inKey)
            if (const auto value = readInteger(text)) keyFifths = *value;
    } else if (name == "mode") {
        if (inKey) keyMode = text;
    } else if (name == "time") {
        applyTime();
    } else if (name == "beats" || name == "beat-type") {
        // Larger numbers are not read: each beat becomes a group of the time signature, and a bar of a tiny
        // beat type would have a length whose exact arithmetic with the notes' positions overflows.
        const auto value = readInteger(text);
        const bool readable = value && *value > 0 && *value <= maxMusicXMLBeats;
        if (inTime && readable) {
            if (name == "beats") {
                pendingTimeBeatCount = *value;
                if (!sawTimeSignature) timeSignature.first = *value;
            } else {
                pendingTimeBeatType = *value;
                if (!sawTimeSignature) timeSignature.second = *value;
            }
        }
    } else if (name == "clef") {
        applyClef();
    } else if (name == "sign") {
        if (inClef) clefSign = text;
    } else if (name == "line") {
        if (inClef)
            if (const auto value = readInteger(text)) clefLine = *value;
    } else if (name == "clef-octave-change") {
        if (inClef)
            if (const auto value = readInteger(text)) clefOctaveChange = *value;
    } else if (name == "transpose") {
        inTranspose = false;
        if (PartBuilder* part = openPart(); part && !part->transpose)
            part->transpose = Transpose{transposeChromatic, transposeDiatonic, transposeOctaveChange};
    } else if (name == "diatonic" || name == "chromatic" || name == "octave-change") {
        if (inTranspose)
            if (const auto value = readInteger(text))
                (name == "diatonic"    ? transposeDiatonic
                 : name == "chromatic" ? transposeChromatic
                                       : transposeOctaveChange) = *value;
    } else if (name == "note") {
        finalizeNote();
    } else if (name == "pitch") {
        inPitch = false;
    } else if (name == "step") {
        if (inPitch) noteContext.pitchStep = text;
    } else if (name == "alter") {
        if (inPitch)
            if (const auto value = readFloat(text)) noteContext.pitchAlter = *value;
    } else if (name == "octave") {
        // A pitch in an octave beyond those of the MIDI range cannot sound, and the pitch arithmetic of
        // playback and of the MIDI file would overflow on huge ones: such a note has no pitch at all, as
        // notation programs read it, rather than one the document does not hold. So has a note whose octave
        // is not a whole number (empty, "4.5", "x").
        if (inPitch) {
            const auto value = readInteger(text);
            if (value && *value >= minMusicXMLOctave && *value <= maxMusicXMLOctave)
                noteContext.pitchOctave = *value;
            else
                noteContext.octaveUnreadable = true;
        }
    } else if (name == "type") {
        if (parentIs("note")) {
            for (const MusicXMLNoteTypeRow& row : writtenNoteTypes())
                if (row.type == text) noteContext.typeLength = row.length;
            if (text == "long") noteContext.typeLength = Fraction(16, 1);
            if (text == "maxima") noteContext.typeLength = Fraction(32, 1);
        }
    } else if (name == "actual-notes" || name == "normal-notes") {
        if (parentIs("time-modification"))
            if (const auto value = readInteger(text); value && *value > 0)
                (name == "actual-notes" ? noteContext.actualNotes : noteContext.normalNotes) = *value;
    } else if (name == "duration") {
        if (const auto value = readInteger(text); value && *value >= 0)
            (inBackup || inForward ? backupForwardDivisions : noteContext.durationDivisions) = *value;
    } else if (name == "voice") {
        if (const auto value = readInteger(text); value && *value > 0) noteContext.voice = *value;
    } else if (name == "staff") {
        if (!inBarline)
            if (const auto value = readInteger(text); value && *value > 0 && *value <= maxMusicXMLStaves)
                noteContext.staff = *value;
    } else if (name == "notations") {
        inNotations = false;
    } else if (name == "articulations") {
        inArticulations = false;
    } else if (name == "backup") {
        applyBackup();
    } else if (name == "forward") {
        applyForward();
    } else if (name == "direction") {
        applyDirection();
    } else if (name == "direction-type") {
        inDirectionType = false;
    } else if (name == "dynamics") {
        inDynamics = false;
    } else if (name == "other-dynamics") {
        if (inDynamics)
            if (const auto value = readFloat(text); value && std::isfinite(*value))
                pendingDynamic = Dynamic::raw(*value);
    } else if (name == "metronome") {
        inMetronome = false;
    } else if (name == "beat-unit") {
        if (inMetronome && ++metronomeBeatUnits == 1) {
            for (const MusicXMLNoteTypeRow& row : musicXMLNoteTypes())
                if (row.type == text) metronomeBeatUnit = row.length;
            if (text == "long") metronomeBeatUnit = Fraction(16, 1);
        }
    } else if (name == "per-minute") {
        if (const auto value = readFloat(text)) {
            // Beats of the metronome's unit per minute, in quarter notes per minute: a dotted quarter of
            // 80 is 120 quarters.
            double perQuarter = *value;
            if (inMetronome && metronomeBeatUnit) {
                double unit = metronomeBeatUnit->toDouble(), dot = unit;
                for (int64_t d = 0; d < metronomeBeatUnitDots && d < 4; ++d)
                    unit += (dot /= 2.0);
                perQuarter = *value * unit;
            }
            if (!inDirection)
                applyTempo(perQuarter);
            else if (!directionMetronomeTempo && perQuarter > 0.0 && std::isfinite(perQuarter))
                directionMetronomeTempo = perQuarter;
        }
    } else if (name == "barline") {
        if (isFirstPart && inBarline) applyBarline();
    }
    finishElement();
}

void MusicXMLParser::endMeasure(PartBuilder& part) {
    Fraction end = part.furthest;
    // An empty pickup is no pickup.
    const bool emptyPickup = isFirstPart && firstMeasureIsImplicit && currentMeasureNumber == 0;
    if (end == part.measureStart && !emptyPickup) {
        const auto [beats, beatType] = timeSignatureInForce;
        end += Fraction(4 * beats, beatType);
    }
    if (!isFirstPart && part.measuresRead < firstPartMeasureEnds.size())
        end = std::max(end, firstPartMeasureEnds[part.measuresRead]);
    if (end > part.cursor) {
        // The bound on times counts the stretch the measure ends later, as a forward would.
        part.lengthQuarters += (end - part.cursor).toDouble();
        if (part.lengthQuarters > double(maxMusicXMLPartQuarters))
            throw DocumentOutOfBounds{"notes, rests and forwards lasting more than " +
                                      std::to_string(maxMusicXMLPartQuarters) + " quarter notes in a part"};
        part.countedCursor += end - part.cursor;
        part.cursor = end;
    }
    ++part.measuresRead;
    if (isFirstPart) {
        firstPartMeasureEnds.push_back(part.cursor);
        measureLengthsByNumber.insert_or_assign(currentMeasureNumber, part.cursor - part.measureStart);
    }
}

void MusicXMLParser::startPart(const XML_Char** attributes) {
    PartBuilder part;
    part.id = attribute(attributes, "id").value_or("");
    const auto listed = std::find_if(partListEntries.begin(), partListEntries.end(),
                                     [&](const auto& entry) { return entry.first == part.id; });
    part.name = listed != partListEntries.end() ? listed->second : "Part " + std::to_string(parts.size() + 1);
    parts.push_back(std::move(part));

    currentPartIndex = parts.size() - 1;
    currentDivisions = 480;
    slurActiveByVoice.clear();
    currentDynamic = Dynamic::mf;
    pendingDynamic.reset();
    accentForNextNote.reset();
    inDirection = inDirectionType = inDynamics = false;
    wedgeActiveByVoice.clear();
    openHairpinsByLastEntry.clear();
    pendingWedgeStart.reset();
    pendingWedgeStop = false;
    pendingWedgeStartForNextNote.reset();
    currentMeasureNumber = 0;
    inTranspose = false;
    transposeDiatonic = transposeChromatic = transposeOctaveChange = 0;
}

void MusicXMLParser::endPart() {
    if (!currentPartIndex) return;
    flushPendingChord(*currentPartIndex);
    isFirstPart = false;
    currentPartIndex.reset();
}

void MusicXMLParser::applyKey() {
    inKey = false;
    const auto mode = keyMode == "minor" ? KeySignature::Mode::minor : KeySignature::Mode::major;
    const KeySignature key(std::clamp<int64_t>(keyFifths, -7, 7), mode);
    if (PartBuilder* part = openPart(); part && !part->keySignature) part->keySignature = key;
    if (!sawKeySignature) {
        keySignature = key;
        sawKeySignature = true;
    }
}

void MusicXMLParser::applyTime() {
    inTime = false;
    if (pendingTimeBeatCount > 0 && pendingTimeBeatType > 0)
        timeSignatureInForce = {pendingTimeBeatCount, pendingTimeBeatType};
    if (isFirstPart && pendingTimeBeatCount > 0 && pendingTimeBeatType > 0) {
        // A time signature in the pickup belongs to bar 1.
        const int64_t measure = currentMeasureNumber < 2 ? 1 : currentMeasureNumber;
        if (!parsedMeterByMeasure.contains(measure))
            parsedMeterByMeasure.emplace(measure,
                                         timeSignatureFrom(pendingTimeBeatCount, pendingTimeBeatType));
    }
    pendingTimeBeatCount = pendingTimeBeatType = 0;
    sawTimeSignature = true;
}

void MusicXMLParser::applyClef() {
    inClef = false;
    PartBuilder* part = openPart();
    if (!part) return;
    const Clef clef = clefFrom(clefSign, clefLine, clefOctaveChange);
    // The first clef of each staff is that staff's clef (staff 1's is the part's); later ones change it.
    if (part->staffClefs.try_emplace(clefStaff, clef).second) {
        if (!part->clefWasSet && clefStaff == 1) {
            part->clef = clef;
            part->clefWasSet = true;
        }
        return;
    }
    flushPendingChord(*currentPartIndex);
    appendEntry(*part, ScoreElement::clefChange(clef), clefStaff);
}

void MusicXMLParser::applyBackup() {
    PartBuilder* part = openPart();
    if (!part) return;
    inBackup = false;
    if (backupForwardDivisions > 0) {
        // Back to the point of the measure the durations name; where none stood there, by the length.
        const Fraction back = quarters(backupForwardDivisions);
        part->countedCursor = back < part->countedCursor ? part->countedCursor - back : Fraction::zero;
        if (const auto point = part->measurePoints.find(part->countedCursor);
            point != part->measurePoints.end())
            part->cursor = point->second;
        else
            part->cursor = back < part->cursor ? part->cursor - back : Fraction::zero;
        if (part->measurePoints.size() < maxMeasurePoints)
            part->measurePoints.insert_or_assign(part->countedCursor, part->cursor);
    }
    backupForwardDivisions = 0;
}

void MusicXMLParser::applyForward() {
    PartBuilder* part = openPart();
    if (!part) return;
    inForward = false;
    if (backupForwardDivisions > 0) {
        flushPendingChord(*currentPartIndex);
        const Fraction length = quarters(backupForwardDivisions);
        appendEntry(*part, ScoreElement::rest(NoteDuration::fraction(length)), noteContext.staff, true);
        advanceCursor(*part, length, backupForwardDivisions);
    }
    backupForwardDivisions = 0;
}

void MusicXMLParser::applyTempo(double value) {
    // Only finite tempos: an infinite one would pass the score's "greater than zero" and break playback.
    if (!(value > 0.0) || !std::isfinite(value)) return;
    // Of the tempos written at one point (a tempo word with a generic sound, then the metronome mark) the
    // last is the one played.
    const std::pair<size_t, Fraction> here{currentPartIndex.value_or(0), cursorBeat()};
    if (!sawTempo || (currentMeasureNumber < 2 && bpmWrittenAt == here)) {
        bpm = value;
        bpmWrittenAt = here;
        sawTempo = true;
    }
    if (isFirstPart && currentMeasureNumber >= 2) {
        const auto [change, fresh] =
            parsedTempoChangesByMeasure.try_emplace(currentMeasureNumber, here.second, value);
        if (!fresh && change->second.first == here.second) change->second.second = value;
    }
}

void MusicXMLParser::applyDirection() {
    if (const auto tempo = directionSoundTempo ? directionSoundTempo : directionMetronomeTempo)
        applyTempo(*tempo);
    directionSoundTempo.reset();
    directionMetronomeTempo.reset();
    inDirection = false;
    if (pendingDynamic) {
        currentDynamic = *pendingDynamic;
        // A mark's own playback level, where the document gives another, is one thing a score cannot
        // hold besides the mark: the mark is kept.
        if (directionSoundDynamics &&
            Dynamic::raw(*directionSoundDynamics).midiVelocity() != pendingDynamic->midiVelocity())
            ++unheldMarkLevels;
    } else if (pendingUnprintedMark) {
        const UnprintedDynamic level = *unprintedDynamic(*pendingUnprintedMark);
        ++unprintedMarks[*pendingUnprintedMark];
        if (level.after && *level.after == level.note) {
            currentDynamic = Dynamic::raw(level.note);
        } else {
            accentForNextNote = Dynamic::raw(level.note);
            if (level.after) currentDynamic = Dynamic::raw(*level.after);
        }
    } else if (directionSoundDynamics) {
        currentDynamic = Dynamic::raw(*directionSoundDynamics);
    }
    pendingDynamic.reset();
    pendingUnprintedMark.reset();
    directionSoundDynamics.reset();
    if (pendingPedalKind) {
        if (PartBuilder* part = openPart()) {
            flushPendingChord(*currentPartIndex);
            appendEntry(*part, ScoreElement::pedal(*pendingPedalKind), noteContext.staff);
        }
    }
    pendingPedalKind.reset();
    // A hairpin mark belongs where it is written: a start to the note after it, a stop to the note before
    // it. The chord still pending there is complete (chord notes follow one another without a direction
    // between them), so it is committed first, as for a pedal mark; otherwise a start would be carried by
    // the note before and a stop would miss the last note, and every hairpin written by us or by a notation
    // program would come back one note early.
    if (pendingWedgeStart || pendingWedgeStop)
        if (openPart()) flushPendingChord(*currentPartIndex);
    if (pendingWedgeStart) {
        pendingWedgeStartForNextNote = pendingWedgeStart;
        const int64_t voice = noteContext.voice;
        if (!wedgeActiveByVoice.contains(voice))
            if (const PartBuilder* part = openPart())
                if (const auto last = part->lastEntryByVoice.find(voice);
                    last != part->lastEntryByVoice.end())
                    openHairpinsByLastEntry.emplace(last->second, voice);
        wedgeActiveByVoice[voice] = *pendingWedgeStart;
        pendingWedgeStart.reset();
    }
    if (pendingWedgeStop) {
        pendingWedgeStop = false;
        if (PartBuilder* part = openPart()) {
            // The last entry of any voice with an open hairpin: the latest of those voices' last entries.
            if (!openHairpinsByLastEntry.empty()) {
                const auto [index, voice] = *openHairpinsByLastEntry.rbegin();
                part->entries[index].wedgeStop = true;
                wedgeActiveByVoice.erase(voice);
                openHairpinsByLastEntry.erase(std::prev(openHairpinsByLastEntry.end()));
            }
        }
    }
}

void MusicXMLParser::applyBarline() {
    inBarline = false;
    const int64_t measure = currentMeasureNumber;
    if (barlineLocation == "left" && barlineHasRepeatForward) parsedForwardRepeatMeasures.insert(measure);
    if (barlineLocation == "right" && barlineHasRepeatBackward) parsedBackwardRepeatMeasures.insert(measure);
    if (barlineEndingNumber > 0) {
        if (barlineEndingType == "start") {
            pendingEndingStarts[barlineEndingNumber] = measure;
        } else if (barlineEndingType == "stop" || barlineEndingType == "discontinue") {
            if (const auto start = pendingEndingStarts.find(barlineEndingNumber);
                start != pendingEndingStarts.end()) {
                // An ending that starts in the pickup (measure 0) cannot be stated; it is dropped.
                if (start->second >= 1 && measure >= start->second)
                    parsedEndings.emplace_back(barlineEndingNumber, start->second, measure);
                pendingEndingStarts.erase(start);
            }
        }
    }
    barlineEndingNumber = 0;
    barlineEndingType.clear();
}

void MusicXMLParser::countNote() {
    if (++noteCount > maxMusicXMLNotes)
        throw DocumentOutOfBounds{"more than " + std::to_string(maxMusicXMLNotes) + " notes"};
}

void MusicXMLParser::pushEntry(PartBuilder& part, PartEntry entry) {
    countNote();
    const size_t index = part.entries.size();
    const int64_t voice = entry.voice;
    if (wedgeActiveByVoice.contains(voice)) {
        if (const auto last = part.lastEntryByVoice.find(voice); last != part.lastEntryByVoice.end())
            openHairpinsByLastEntry.erase({last->second, voice});
        openHairpinsByLastEntry.emplace(index, voice);
    }
    part.lastEntryByVoice[voice] = index;
    part.entries.push_back(std::move(entry));
}

// ---- Notes and chords -------------------------------------------------------------------------------------

void MusicXMLParser::finalizeNote() {
    if (!currentPartIndex) return;
    const size_t partIndex = *currentPartIndex;
    const int64_t v = noteContext.voice;
    const int64_t w = std::max<int64_t>(v - 1, 0);

    // The spelled pitch; a grace note does not look at the rest mark.
    std::optional<Pitch> spelled;
    if (noteContext.pitchStep && !noteContext.octaveUnreadable) {
        const auto letter = letterFromStep(*noteContext.pitchStep);
        const auto accidental = accidentalFromAlter(noteContext.pitchAlter);
        if (letter && accidental)
            spelled = Pitch::named(NoteName{*letter, *accidental}, noteContext.pitchOctave);
    }

    if (noteContext.isGrace) {
        flushPendingChord(partIndex);
        if (spelled)
            appendEntry(parts[partIndex], ScoreElement::grace(*spelled, noteContext.graceSlashed),
                        noteContext.staff);
        return;
    }
    const std::optional<Pitch> pitch = noteContext.isRest ? std::nullopt : spelled;

    Articulation articulation = noteContext.articulation;
    const bool slurActive = slurActiveByVoice.contains(v) && slurActiveByVoice[v];
    if (noteContext.hasSlurStart) {
        articulation = Articulation::legato;
        slurActiveByVoice[v] = true;
    } else if (slurActive && !noteContext.hasSlurStop) {
        articulation = Articulation::legato;
    }
    if (noteContext.hasSlurStop) slurActiveByVoice[v] = false;

    const Fraction length = noteLength();
    const NoteDuration duration = NoteDuration::fraction(length);
    Dynamic dynamic = noteContext.dynamic.value_or(currentDynamic);
    // An accent mark is the level of the note it stands over (and of that note's chord).
    if (accentForNextNote && pitch && !noteContext.isChord) {
        dynamic = noteContext.dynamic.value_or(*accentForNextNote);
        accentForNextNote.reset();
    }

    if (noteContext.isChord) {
        if (!pitch) return;
        if (pendingChordPitches.empty()) {
            // A chord note after a rest: a chord of its own at the last note's onset, with its own length
            // and marks.
            pendingChordDuration = duration;
            pendingChordVoice = w;
            pendingChordArticulation = articulation;
            pendingChordDynamic = dynamic;
            pendingChordBeat = lastNoteOnset;
            pendingChordStaff = noteContext.staff;
        }
        countNote();
        pendingChordPitches.push_back(*pitch);
        pendingChordTieStops.push_back(noteContext.tieStop);
        pendingChordTieStarts.push_back(noteContext.tieStart);
        return;
    }

    flushPendingChord(partIndex);
    PartBuilder& part = parts[partIndex];
    if (!pitch) {
        appendEntry(part, ScoreElement::rest(duration), noteContext.staff, noteContext.unprinted);
        advanceCursor(part, length, noteContext.durationDivisions);
        return;
    }
    lastNoteOnset = cursorBeat();
    // Ties are settled when the chord is complete (flushPendingChord): only then is it known whether the
    // tied notes continue a whole chord or some of its notes.
    pendingChordPitches = {*pitch};
    pendingChordTieStops = {noteContext.tieStop};
    pendingChordTieStarts = {noteContext.tieStart};
    pendingChordDuration = duration;
    pendingChordVoice = w;
    pendingChordArticulation = articulation;
    pendingChordDynamic = dynamic;
    pendingChordBeat = lastNoteOnset;
    pendingChordStaff = noteContext.staff;
    advanceCursor(part, length, noteContext.durationDivisions);
}

Fraction elementLength(const ScoreElement& element);

/// How many voices ending at one beat a tie from another voice may continue.
constexpr size_t maxVoicesEndingTogether = 16;

ScoreElement soundingElement(const std::vector<Pitch>& pitches, const NoteDuration& duration,
                             const ScoreElement::Sounding& marks) {
    return pitches.size() == 1 ? ScoreElement::note(pitches.front(), duration, marks.dynamic,
                                                    marks.articulation, marks.voice, false)
                               : ScoreElement::chord(pitches, duration, marks.dynamic, marks.articulation,
                                                     marks.voice, false);
}

void MusicXMLParser::flushPendingChord(size_t partIndex) {
    if (pendingChordPitches.empty()) return;
    PartBuilder& part = parts[partIndex];
    // A note the voice's last chord ties on to, beginning where that chord ends, continues it.
    if (const auto open = part.openTiesByVoiceField.find(pendingChordVoice);
        open != part.openTiesByVoiceField.end() && open->second.first == pendingChordBeat)
        for (size_t i = 0; i < pendingChordPitches.size(); ++i)
            if (containsPitch(open->second.second, pendingChordPitches[i])) pendingChordTieStops[i] = true;
    std::vector<size_t> made;
    const std::vector<Pitch> continued = mergeTiedContinuations(part, made);
    std::vector<Pitch> struck;
    for (size_t i = 0; i < pendingChordPitches.size(); ++i)
        if (!pendingChordTieStops[i] || !containsPitch(continued, pendingChordPitches[i]))
            struck.push_back(pendingChordPitches[i]);
    if (!struck.empty()) {
        const ScoreElement::Sounding marks{
            {},   pendingChordDuration, pendingChordDynamic, pendingChordArticulation, pendingChordVoice,
            false};
        made.push_back(part.entries.size());
        pushEntry(part, PartEntry{pendingChordBeat, pendingChordVoice + 1,
                                  soundingElement(struck, pendingChordDuration, marks),
                                  pendingWedgeStartForNextNote, false, pendingChordStaff});
        pendingWedgeStartForNextNote.reset();
    }
    for (const size_t index : made) {
        std::vector<int64_t>& voices =
            part.voicesEndingAt[part.entries[index].beat + elementLength(part.entries[index].element)];
        if (voices.size() < maxVoicesEndingTogether &&
            std::find(voices.begin(), voices.end(), pendingChordVoice) == voices.end())
            voices.push_back(pendingChordVoice);
    }
    std::vector<Pitch> tiedOn;
    for (size_t i = 0; i < pendingChordPitches.size(); ++i)
        if (pendingChordTieStarts[i]) tiedOn.push_back(pendingChordPitches[i]);
    if (!made.empty() && !tiedOn.empty())
        part.openTiesByVoiceField[pendingChordVoice] = {part.entries[made.front()].beat +
                                                            elementLength(part.entries[made.front()].element),
                                                        std::move(tiedOn)};
    else
        part.openTiesByVoiceField.erase(pendingChordVoice);
    part.lastSoundingByVoiceField[pendingChordVoice] = std::move(made);
    pendingChordPitches.clear();
    pendingChordTieStops.clear();
    pendingChordTieStarts.clear();
}

std::vector<Pitch> MusicXMLParser::mergeTiedContinuations(PartBuilder& part, std::vector<size_t>& made) {
    // The notes of the voice's last chord decide: rests, grace notes, clef changes, pedal marks and other
    // voices' notes are passed over. A tied note continues the earlier note of its pitch, which is
    // lengthened; where a tie continues only some notes of a chord, those are taken out of it into a note
    // or chord of their own at the same onset, so that the others keep their length.
    std::vector<Pitch> tied, continued;
    for (size_t i = 0; i < pendingChordPitches.size(); ++i)
        if (pendingChordTieStops[i]) tied.push_back(pendingChordPitches[i]);
    if (tied.empty()) return continued;
    const auto lengthen = [&](size_t index) {
        const ScoreElement::Sounding s = part.entries[index].element.sounding();
        std::vector<Pitch> kept, longer;
        for (const Pitch& p : s.pitches)
            (containsPitch(tied, p) && !containsPitch(continued, p) ? longer : kept).push_back(p);
        if (longer.empty()) return;
        continued.insert(continued.end(), longer.begin(), longer.end());
        const ScoreElement lengthened =
            soundingElement(longer, addDurations(s.duration, pendingChordDuration), s);
        if (kept.empty()) {
            part.entries[index].element = lengthened;
            made.push_back(index);
            return;
        }
        part.entries[index].element = soundingElement(kept, s.duration, s);
        PartEntry split{part.entries[index].beat, part.entries[index].voice, lengthened, std::nullopt, false,
                        part.entries[index].staff};
        made.push_back(part.entries.size());
        pushEntry(part, std::move(split));
    };
    if (const auto own = part.lastSoundingByVoiceField.find(pendingChordVoice);
        own != part.lastSoundingByVoiceField.end())
        for (const size_t index : std::vector<size_t>(own->second))
            lengthen(index);
    if (continued.size() == tied.size()) return continued;
    // A tie from a note of another voice (notation programs write them when a held note changes voice
    // at a bar line) continues that note when it ends exactly where the tied note begins.
    std::vector<size_t> others;
    if (const auto ending = part.voicesEndingAt.find(pendingChordBeat); ending != part.voicesEndingAt.end())
        for (const int64_t voice : ending->second)
            if (voice != pendingChordVoice)
                for (const size_t index : part.lastSoundingByVoiceField[voice])
                    if (part.entries[index].beat + elementLength(part.entries[index].element) ==
                        pendingChordBeat)
                        others.push_back(index);
    for (const size_t index : others)
        lengthen(index);
    return continued;
}

// ---- Score assembly ---------------------------------------------------------------------------------------

/// The exact length of a note, rest or chord; 0 for every other element.
Fraction elementLength(const ScoreElement& element) {
    const auto duration = element.duration();
    const auto exact = duration ? duration->asFraction() : std::nullopt;
    return exact.value_or(Fraction::zero);
}

bool entryPrecedes(const PartEntry& a, const PartEntry& b) {
    if (a.beat != b.beat) return a.beat < b.beat;
    return elementLength(a.element).isZero() && !elementLength(b.element).isZero();
}

/// Puts the elements from each hairpin start to its stop into one wedge element. Only where every element
/// still has its entry: lists that gained rests keep their hairpins out.
ScoreElements groupWedges(const ScoreElements& elements, const std::vector<PartEntry>& entries) {
    const bool anyMark = std::any_of(entries.begin(), entries.end(),
                                     [](const PartEntry& e) { return e.wedgeStart || e.wedgeStop; });
    if (!anyMark || elements.size() != entries.size()) return elements;
    ScoreElements grouped;
    for (size_t j = 0; j < entries.size();) {
        if (!entries[j].wedgeStart) {
            grouped.push_back(elements[j]);
            ++j;
            continue;
        }
        size_t end = j;
        while (end < entries.size() && !entries[end].wedgeStop)
            ++end;
        if (end == entries.size()) end = entries.size() - 1;
        grouped.push_back(ScoreElement::wedge(
            *entries[j].wedgeStart,
            ScoreElements(elements.begin() + ptrdiff_t(j), elements.begin() + ptrdiff_t(end) + 1)));
        j = end + 1;
    }
    return grouped;
}

/// Entries of one voice that follow one another without overlapping, on one staff.
struct Layer {
    int64_t voice = 1;
    /// The staff of its first note, chord or rest; 0 until it has one.
    int64_t staff = 0;
    Fraction end;
    std::vector<PartEntry> entries;
};

/// The layer's elements with a rest in every gap from beat 0 on; notes and chords keep their voice field
/// unless `inVoiceElement` (then 0: the enclosing voice).
/// A rest of `length` that is not printed: a notehead hidden on a rest hides the rest.
ScoreElement unprintedRest(const Fraction& length) {
    NoteDisplay display;
    display.notehead = Notehead::hidden;
    return ScoreElement::displayed(display, ScoreElement::rest(NoteDuration::fraction(length)));
}

ScoreElements filledLayer(const std::vector<PartEntry>& entries, bool inVoiceElement) {
    ScoreElements elements;
    elements.reserve(entries.size());
    Fraction cursor;
    for (const PartEntry& entry : entries) {
        // Where the voice has nothing, it is not present: the rest is not printed.
        if (entry.beat > cursor) elements.push_back(unprintedRest(entry.beat - cursor));
        const auto kind = entry.element.kind();
        if (inVoiceElement && (kind == ScoreElement::Kind::note || kind == ScoreElement::Kind::chord)) {
            ScoreElement::Sounding s = entry.element.sounding();
            s.voice = 0;
            elements.push_back(soundingElement(s.pitches, s.duration, s));
        } else if (entry.unprinted) {
            elements.push_back(unprintedRest(elementLength(entry.element)));
        } else {
            elements.push_back(entry.element);
        }
        // A clef change placed inside a longer note does not move the cursor back.
        cursor = std::max(cursor, entry.beat + elementLength(entry.element));
    }
    return elements;
}

/// Splits one voice's entries, sorted by onset, into layers: each entry goes to the lowest layer that is
/// silent at its onset, and notes that overlap an earlier one (a note tied on while a chord around it is
/// struck again, notes a backup put on top of others) open a further layer.
std::vector<Layer> voiceLayers(int64_t voice, std::vector<PartEntry> own) {
    std::stable_sort(own.begin(), own.end(), entryPrecedes);
    std::vector<Layer> layers;
    std::set<size_t> silent;
    std::set<std::pair<Fraction, size_t>> sounding;
    for (PartEntry& entry : own) {
        while (!sounding.empty() && sounding.begin()->first <= entry.beat) {
            silent.insert(sounding.begin()->second);
            sounding.erase(sounding.begin());
        }
        size_t index = layers.size();
        if (!silent.empty()) {
            index = *silent.begin();
            silent.erase(silent.begin());
        } else {
            layers.push_back(Layer{voice, 0, Fraction::zero, {}});
        }
        Layer& layer = layers[index];
        const Fraction length = elementLength(entry.element);
        const auto kind = entry.element.kind();
        const bool written = kind == ScoreElement::Kind::note || kind == ScoreElement::Kind::chord ||
                             kind == ScoreElement::Kind::rest;
        if (layer.staff == 0 && written) layer.staff = entry.staff;
        layer.end = entry.beat + length;
        layer.entries.push_back(std::move(entry));
        if (length > Fraction::zero)
            sounding.emplace(layer.end, index);
        else
            silent.insert(index);
    }
    return layers;
}

ScoreElements MusicXMLParser::partElements(std::vector<PartEntry> entries,
                                           const std::map<int64_t, Clef>& staffClefs) {
    if (entries.empty()) return {};
    // Clef changes belong to a staff rather than to a voice: each goes to a layer of its staff.
    std::map<int64_t, std::vector<PartEntry>> byVoice;
    std::vector<PartEntry> clefChanges;
    for (auto& entry : entries)
        (entry.element.kind() == ScoreElement::Kind::clefChange ? clefChanges : byVoice[entry.voice])
            .push_back(std::move(entry));
    entries.clear();
    entries.shrink_to_fit();

    // A voice's further layers keep its number: the notes a tie holds on under a chord struck again are the
    // chord's notes, and a writer puts them back into it. Clef changes of a staff without a voice take a
    // number no voice of the part uses: above the highest, or from 1 up where the highest is the largest
    // number there is (a document may name any voice).
    const int64_t highestVoice = byVoice.empty() ? 0 : byVoice.rbegin()->first;
    int64_t candidateVoice = highestVoice < std::numeric_limits<int64_t>::max() ? highestVoice + 1 : 1;
    const auto freshVoice = [&] {
        while (byVoice.count(candidateVoice) != 0)
            ++candidateVoice;
        const int64_t voice = candidateVoice;
        candidateVoice = voice == std::numeric_limits<int64_t>::max() ? 1 : voice + 1;
        return voice;
    };
    std::vector<Layer> layers;
    for (auto& [voice, own] : byVoice) {
        std::vector<Layer> split = voiceLayers(voice, std::move(own));
        for (size_t i = 0; i < split.size(); ++i) {
            if (split[i].staff == 0) split[i].staff = split[i].entries.front().staff;
            layers.push_back(std::move(split[i]));
        }
    }
    // The voice it was written in, when that voice is on the clef's staff; else that staff's first voice.
    std::map<std::pair<int64_t, int64_t>, size_t> layerByVoiceAndStaff;
    std::map<int64_t, size_t> firstLayerOfStaff;
    for (size_t i = 0; i < layers.size(); ++i) {
        layerByVoiceAndStaff.try_emplace({layers[i].voice, layers[i].staff}, i);
        firstLayerOfStaff.try_emplace(layers[i].staff, i);
    }
    for (auto& change : clefChanges) {
        size_t home = layers.size();
        if (const auto own = layerByVoiceAndStaff.find({change.voice, change.staff});
            own != layerByVoiceAndStaff.end())
            home = own->second;
        else if (const auto first = firstLayerOfStaff.find(change.staff); first != firstLayerOfStaff.end())
            home = first->second;
        if (home == layers.size()) {
            layers.push_back(Layer{freshVoice(), change.staff, Fraction::zero, {}});
            firstLayerOfStaff.emplace(change.staff, home);
        }
        layers[home].entries.push_back(std::move(change));
    }
    if (!clefChanges.empty())
        for (Layer& layer : layers)
            std::stable_sort(layer.entries.begin(), layer.entries.end(), entryPrecedes);

    std::set<int64_t> staves;
    for (const Layer& layer : layers)
        staves.insert(layer.staff);
    if (layers.size() == 1 && staves.size() == 1) {
        const Layer& only = layers.front();
        return groupWedges(filledLayer(only.entries, false), only.entries);
    }
    const auto voiceElement = [](const Layer& layer) {
        return ScoreElement::voice(layer.voice, groupWedges(filledLayer(layer.entries, true), layer.entries));
    };
    ScoreElements elements;
    if (staves.size() == 1) {
        for (const Layer& layer : layers)
            elements.push_back(voiceElement(layer));
        return elements;
    }
    // Several staves: each holds the voices whose first note is written on it.
    std::map<int64_t, ScoreElements> voicesByStaff;
    for (const Layer& layer : layers)
        voicesByStaff[layer.staff].push_back(voiceElement(layer));
    for (auto& [staff, voices] : voicesByStaff) {
        const auto clef = staffClefs.find(staff);
        elements.push_back(ScoreElement::staff(
            staff, clef != staffClefs.end() ? std::optional<Clef>(clef->second) : std::nullopt,
            std::move(voices)));
    }
    return elements;
}

MeterMap MusicXMLParser::buildMeterMap(const Fraction& anacrusis) const {
    const TimeSignature first = timeSignatureFrom(timeSignature.first, timeSignature.second);
    // Every bar keeps the length its voices give it (the map drops those as long as their signature's).
    std::map<int64_t, Fraction> irregularBars;
    for (const auto& [measure, length] : measureLengthsByNumber)
        if (measure >= 1) irregularBars.emplace(measure, length);
    if (parsedMeterByMeasure.empty()) return MeterMap({{1, first}}, anacrusis, std::move(irregularBars));
    std::vector<MeterMap::Segment> listed;
    if (parsedMeterByMeasure.begin()->first > 1) listed.push_back({1, first});
    for (const auto& [measure, signature] : parsedMeterByMeasure)
        listed.push_back({measure, signature});
    std::vector<MeterMap::Segment> kept;
    for (auto& segment : listed)
        if (kept.empty() || !(kept.back().timeSignature == segment.timeSignature))
            kept.push_back(std::move(segment));
    return MeterMap(std::move(kept), anacrusis, std::move(irregularBars));
}

Score MusicXMLParser::buildScore() {
    if (rootError) throw *rootError;

    std::vector<Ending> endings = parsedEndings;
    std::stable_sort(endings.begin(), endings.end(),
                     [](const Ending& a, const Ending& b) { return a.startMeasure() < b.startMeasure(); });
    RepeatStructure repeats = RepeatStructure::none;
    if (!parsedForwardRepeatMeasures.empty() || !parsedBackwardRepeatMeasures.empty() || !endings.empty())
        repeats =
            RepeatStructure{parsedForwardRepeatMeasures, parsedBackwardRepeatMeasures, std::move(endings)};

    std::vector<TempoChange> tempoChanges;
    for (const auto& [measure, tempo] : parsedTempoChangesByMeasure)
        if (measure > 1) tempoChanges.emplace_back(measure, tempo.second);

    Fraction anacrusis;
    if (firstMeasureIsImplicit && pickupLength > Fraction::zero) anacrusis = pickupLength;

    const KeySignature scoreKey =
        !parts.empty() && parts.front().keySignature ? *parts.front().keySignature : keySignature;

    std::vector<ScorePart> scoreParts;
    scoreParts.reserve(parts.size());
    for (auto& part : parts) {
        std::optional<KeySignature> ownKey = part.keySignature;
        if (ownKey && *ownKey == scoreKey) ownKey.reset();
        scoreParts.emplace_back(part.name, 0, part.clef, ownKey, part.transpose, std::nullopt, std::nullopt,
                                partElements(std::move(part.entries), part.staffClefs), std::nullopt);
    }
    Score score(bpm, TimeSignature::fourFour, buildMeterMap(anacrusis), scoreKey, std::move(repeats),
                std::move(tempoChanges), std::move(scoreParts));
    reportUnprintedMarks();
    return score;
}

void MusicXMLParser::reportUnprintedMarks() const {
    if (unprintedMarks.empty() && unheldMarkLevels == 0) return;
    std::string counts;
    for (const auto& [mark, count] : unprintedMarks)
        counts += (counts.empty() ? "" : ", ") + std::to_string(count) + " " + mark;
    std::string said = "left out";
    if (!counts.empty())
        said += " the dynamic marks " + counts + " (their notes keep the levels they play at)";
    if (unheldMarkLevels > 0)
        said += std::string(counts.empty() ? "" : " and") + " the playback levels of " +
                std::to_string(unheldMarkLevels) +
                " dynamic marks (their notes play at the marks' own levels)";
    std::fprintf(stderr, "[Quenmoor] MusicXML reader: %s\n", said.c_str());
}

// ---- The parse driver -------------------------------------------------------------------------------------

struct ParserHandle {
    XML_Parser parser = XML_ParserCreate(nullptr);
    ~ParserHandle() {
        if (parser) XML_ParserFree(parser);
    }
};

// Exceptions must not unwind through expat's C frames: each callback catches what the reader throws and
// stops the parser. Times out of bounds become the reader's own error; anything else (memory running out) is
// thrown again once the parser has returned.
template <class Handler>
void guarded(MusicXMLParser& reader, Handler handler) {
    try {
        handler();
    } catch (const DocumentOutOfBounds& refusal) {
        reader.refuseDocument(refusal.description);
    } catch (...) {
        reader.failure = std::current_exception();
        reader.refuseDocument("");
    }
}

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto& reader = *static_cast<MusicXMLParser*>(data);
    guarded(reader, [&] { reader.startElement(name, attributes); });
}

void XMLCALL onEnd(void* data, const XML_Char* name) {
    auto& reader = *static_cast<MusicXMLParser*>(data);
    guarded(reader, [&] { reader.endElement(name); });
}

void XMLCALL onCharacters(void* data, const XML_Char* text, int length) {
    auto& reader = *static_cast<MusicXMLParser*>(data);
    if (!reader.stopped) guarded(reader, [&] { reader.characters(text, length); });
}

Score parseMusicXML(std::span<const uint8_t> data) {
    if (data.size() > maxMusicXMLDocumentBytes)
        throw MusicXMLError::xmlParseFailed("the document is larger than " +
                                            std::to_string(maxMusicXMLDocumentBytes) + " bytes");
    ParserHandle handle;
    if (!handle.parser) throw std::bad_alloc();
    XML_Parser parser = handle.parser;
    // External entities and the external DTD subset are never read (no handler loads them, parameter entities
    // are not parsed); entities declared inside the document may expand at most a bounded amount.
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser, 10.0f);
    XML_SetBillionLaughsAttackProtectionActivationThreshold(parser, 1u << 20);

    MusicXMLParser reader(parser);
    XML_SetUserData(parser, &reader);
    XML_SetElementHandler(parser, onStart, onEnd);
    XML_SetCharacterDataHandler(parser, onCharacters);

    const auto status =
        XML_Parse(parser, reinterpret_cast<const char*>(data.data()), int(data.size()), XML_TRUE);
    if (reader.failure) std::rethrow_exception(reader.failure);
    if (status == XML_STATUS_OK) return reader.buildScore();
    if (reader.rootError) throw *reader.rootError;
    const XML_Error code = XML_GetErrorCode(parser);
    if (code == XML_ERROR_NONE)
        throw MusicXMLError::xmlParseFailed("XML parser returned false without a parser error");
    throw MusicXMLError::xmlParseFailed(std::string(XML_ErrorString(code)) + " at line " +
                                        std::to_string(XML_GetCurrentLineNumber(parser)) + ", column " +
                                        std::to_string(XML_GetCurrentColumnNumber(parser)));
}

} // namespace

Score scoreFromMusicXML(std::span<const uint8_t> data) {
    return parseMusicXML(data);
}

Score scoreFromMusicXMLFile(const std::string& filePath) {
    std::vector<uint8_t> bytes;
    try {
        bytes = readRegularFile(filePath, maxMusicXMLDocumentBytes);
    } catch (const RegularFileReadError& error) {
        throw MusicXMLError::fileReadFailed(filePath, error.what());
    }
    return parseMusicXML(bytes);
}

} // namespace QuenmoorSynth
