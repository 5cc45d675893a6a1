// The measure writer: lowers a part, settles its clef and staves, places its voices
// (MusicXMLWriterVoices.cpp) and writes it measure by measure, splitting notes at bar lines into tied runs
// and filling silent stretches with rests. Parts with one voice take a simple walk through the atoms; parts
// with several voices are written measure by measure and voice by voice, with a backup to the start of the
// measure between voices. Each voice's measure is kept until it is done, its tuplets of the writer's own are
// grouped, and each note's duration is taken from its rounded onset and end. A survey writes the part once
// without keeping the text to find the divisions that state every onset and end.

#include "QuenmoorSynth/musicxml/MusicXMLExportError.hpp"
#include "QuenmoorSynth/musicxml/MusicXMLText.hpp"
#include "QuenmoorSynth/musicxml/MusicXMLWriterFragments.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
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

// The largest odd tuplet the writer makes of its own for a length that needs one.
constexpr int64_t maxRebuiltTupletActual = 63;

// The grid a note of a performance is written on, its onset kept exactly: whole 1024th notes, which
// plain values state without a tuplet. A length rounded to it is at most half a 1024th off.
constexpr int64_t plainGrid = 256;

// The time from the end of atom `i` to the next atom of its voice that is not a rest: what a note written
// longer than it is may take.
Fraction restsAfter(const Atoms& atoms, size_t i) {
    Fraction rests;
    for (size_t k = i + 1; k < atoms.size(); ++k) {
        if (!(atoms[k].soundingDuration > Fraction::zero)) continue;
        if (atoms[k].kind.tag != AtomKind::Tag::rest) break;
        rests += atoms[k].soundingDuration;
    }
    return rests;
}

bool onGrid(const Fraction& position) {
    return nearestGrid % position.den() == 0;
}

// The multiple of 1/nearestGrid quarter note nearest `length`, at least one; none beyond 64 bits.
std::optional<Fraction> nearestOnGrid(const Fraction& length) {
    if (!(length > Fraction::zero)) return Fraction(1, nearestGrid);
    const std::optional<int64_t> steps = length.roundedTimes(nearestGrid);
    if (!steps) return std::nullopt;
    return Fraction(std::max<int64_t>(1, *steps), nearestGrid);
}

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

// The written values of a length under a tuplet ratio, when each is a note type and fits.
std::optional<std::vector<MusicXMLNoteValue>> valuesUnder(const Fraction& length, const TupletRatio& ratio) {
    const auto written = scaled(length, ratio.actual, ratio.normal);
    auto values = written ? exactValues(*written) : std::nullopt;
    if (!values) return std::nullopt;
    for (const MusicXMLNoteValue& value : *values)
        if (!scaled(value.duration, ratio.normal, ratio.actual)) return std::nullopt;
    return values;
}

// The tuplet of the writer's own of `actual` notes: in the time of the largest power of two below it.
TupletRatio rebuiltRatio(int64_t actual) {
    return TupletRatio{actual, int64_t(std::bit_floor(uint64_t(actual))), std::nullopt};
}

// a ≤ b for any two fractions: the cross products are taken in 128 bits, where they cannot overflow (the bar
// lines of a meter of tiny beats have denominators that 64-bit cross products overflow against).
bool atMost(const Fraction& a, const Fraction& b) {
    return static_cast<__int128>(a.num()) * b.den() <= static_cast<__int128>(b.num()) * a.den();
}

// How many measures from bar 1 a voice of these atoms fills (0 when it fits in the pickup); refuses more than
// maxExportedMeasures.
int64_t voiceMeasureCount(const Atoms& atoms, const MeterMap& meter) {
    const Fraction& anacrusis = meter.anacrusis();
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
        barLine += measureLength(bar, meter);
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

// Writes a part's measures. Every written note and rest runs from where the voice's notes written so far
// end to where its own end lies, each position rounded to the divisions by itself, so that no rounding is
// carried past the next note and every measure's durations add up to its measure divisions. A survey (a
// writer that keeps no text) finds the least multiple of the divisions that states every such position.
class PartWriter {
public:
    PartWriter(MeasureContext context, bool nestedTuplets, bool collapse, size_t budget, bool surveying,
               std::set<std::pair<int64_t, int64_t>> griddedMeasures, bool unquantized, bool performance,
               std::set<std::pair<int64_t, int64_t>> tupletMeasures)
        : unquantized_(unquantized)
        , performance_(performance)
        , context_(std::move(context))
        , nestedTuplets_(nestedTuplets)
        , collapse_(collapse)
        , budget_(budget)
        , surveying_(surveying)
        , griddedMeasures_(std::move(griddedMeasures))
        , tupletMeasures_(std::move(tupletMeasures)) {}

    std::string singleVoice(const Atoms& atoms, int64_t extent);
    std::string multiVoice(std::map<int64_t, Atoms> voices, int64_t extent);

    /// The voices and measures (voice, measure) written so far whose tuplets of the writer's own could not
    /// all be grouped so that a notation program reads them.
    const std::set<std::pair<int64_t, int64_t>>& ungroupableMeasures() const { return ungroupable_; }
    /// The voices and measures of a performance written so far where a note has no room for a whole
    /// 1024th before the next one begins, or a tuplet of its own asks for the writer's tuplets.
    const std::set<std::pair<int64_t, int64_t>>& unplainMeasures() const { return unplain_; }

    /// The least multiple of the divisions that states every position written so far, exactly; none when
    /// it would exceed `maxStatedDivisions`.
    std::optional<int64_t> statedDivisions() const {
        if (!statedMultiple_) return std::nullopt;
        return *statedMultiple_ * context_.divisions;
    }

private:
    Fraction length(int64_t measure) const { return measureLength(measure, context_.meter); }

    // nearest(x × divisions), halves away from zero, exactly.
    int64_t nearestDivisions(const Fraction& x) const {
        const std::optional<int64_t> rounded = x.roundedTimes(context_.divisions);
        if (!rounded)
            throw MusicXMLExportError(MusicXMLExportError::Kind::divisionsOverflow,
                                      "a length in divisions does not fit 64 bits");
        return *rounded;
    }

    // Records that `position` is written: the divisions must be a multiple of its denominator to state it.
    void noteStated(const Fraction& position) {
        if (!statedMultiple_) return;
        // The stated divisions are at most the bound, so their product with the divisions fits.
        const std::optional<int64_t> stated =
            Fraction::lcmWithin(*statedMultiple_ * context_.divisions, position.den(), maxStatedDivisions);
        if (stated)
            statedMultiple_ = *stated / context_.divisions;
        else
            statedMultiple_.reset();
    }

    // A voice's measure is written out from its beginning.
    void startInMeasure() {
        at_ = Fraction::zero;
        writtenAt_ = 0;
    }
    // The walk begins measure `measure` of voice `voice`.
    void startVoiceMeasure(int64_t voice, int64_t measure) {
        typedAt_ = Fraction::zero;
        carry_ = Fraction::zero;
        currentMeasure_ = {voice, measure};
        gridded_ = griddedMeasures_.contains(currentMeasure_);
        plain_ = performance_ && !tupletMeasures_.contains(currentMeasure_);
        measureFull_ = length(measure);
    }

    // The duration of the next written note or rest of `length` quarter notes: from the rounded end of the
    // voice's written notes to its own rounded end. A note rounded away to nothing still takes one division,
    // which the next ones give back.
    int64_t writtenDuration(const Fraction& length) {
        at_ += length;
        noteStated(at_);
        const int64_t duration = std::max<int64_t>(1, nearestDivisions(at_) - writtenAt_);
        writtenAt_ += duration;
        return duration;
    }

    // Refuses the part as soon as its text has grown past what the document has left: every note, rest,
    // direction and measure end is checked as it is written. A survey, which writes measures but no notes,
    // counts its text and lets it go.
    void holdToBudget() {
        if (flushed_ + out_.size() + voiceBytes_ > budget_)
            throw MusicXMLExportError(
                MusicXMLExportError::Kind::tooLarge,
                "the score would write more than " + std::to_string(maxExportedBytes) + " bytes of MusicXML" +
                    (unquantized_
                         ? ": its notes' timing is unquantized (onsets and lengths off every note "
                           "value, as a recorded performance has them), and each such note is written "
                           "as several tied values"
                         : ", more than any score of music needs"));
        if (surveying_) {
            flushed_ += out_.size();
            out_.clear();
        }
    }

    void closeMeasure(int64_t measure) {
        flushVoice();
        out_ += measureClosingXML(measure, context_);
        holdToBudget();
    }

    // A note, chord or rest of the voice in the measure being written. A voice's measure is kept until it
    // is done, so that the tuplets of the writer's own can be grouped over whole stretches of it.
    struct VoiceNote {
        Atom atom;
        // The time its written value states, in quarter notes.
        Fraction length;
        // Written whole by the atom's own type, with its beam and its own tuplet's brackets.
        bool whole = false;
        bool wholeMeasureRest = false;
        // Else one written value of the atom, with its ties and its slur and glissando ends; the chord notes
        // its ties hold for are the atom's.
        AtomPiece piece;
        bool tieStartPitchesOfAtom = false;
        bool tieStopPitchesOfAtom = false;
        bool wedgeStop = false;
        // A value in a tuplet of the writer's own, outside any tuplet of the atom's, whose bracket is
        // placed when the measure is done.
        bool ownTuplet = false;
        // The first value of those one portion of an atom is written as, whether that portion is the atom's
        // first and whether the atom goes on after it: what the portion is written again from when it gives
        // room to the notes after it.
        bool portionStart = false;
        bool portionFirst = false;
        bool portionMore = false;
        // Else a stretch of the voice with nothing in it, written as a forward: what a performance's notes
        // leave between them.
        bool forward = false;
    };
    struct VoiceItem {
        std::string text;
        std::optional<VoiceNote> note;
    };
    void append(std::string text) {
        // A survey needs the notes' positions only.
        if (text.empty() || surveying_) return;
        voiceBytes_ += text.size();
        voice_.push_back(VoiceItem{std::move(text), std::nullopt});
        holdToBudget();
    }
    void appendNote(VoiceNote note) {
        typedAt_ += note.length;
        // About what a note's text takes, for the bound on the document.
        voiceBytes_ += 256;
        voice_.push_back(VoiceItem{{}, std::move(note)});
        holdToBudget();
    }
    // Writes the voice's measure kept so far: its tuplets grouped, each note's duration from its position.
    void flushVoice();
    void groupTuplets();
    void writeNote(VoiceNote& note);

    void dynamicsAndWedgeStart(const Atom& atom, const Fraction& onset);
    void fitting(const Atom& atom, const Fraction& onset, const Fraction& full);
    void tiedRun(const Atom& atom, const Fraction& portion, bool more, bool& firstNote, bool endsMeasure);
    void plainRun(const Atom& atom, const Fraction& portion, bool more, bool& firstNote, bool endsMeasure);
    void appendForward(const Atom& atom, const Fraction& length);
    void writeForward(const VoiceNote& note);
    void appendValues(const Atom& atom, const WrittenValues& written, bool more, bool& firstNote);
    bool reachesBarLine(const Fraction& portion, bool endsMeasure, bool more);
    void giveBack(Fraction excess);
    void wholeMeasureRest(int64_t measure, int64_t voice, int64_t staff, bool unprinted);
    void restsByValue(const Fraction& remaining, int64_t voice, int64_t staff, bool unprinted);
    // Filler rests name the staff of their voice, as its notes do, on a part of several staves; a later
    // voice of a staff is not present where it has nothing, and its filler rests are not printed.
    void fill(const Fraction& remaining, const Fraction& full, int64_t measure, int64_t voice, int64_t staff,
              bool unprinted = false) {
        if (remaining == full)
            wholeMeasureRest(measure, voice, staff, unprinted);
        else if (remaining > Fraction::zero || carry_ > Fraction::zero)
            restsByValue(remaining, voice, staff, unprinted);
        carry_ = Fraction::zero;
    }

    bool unquantized_;
    bool performance_;
    MeasureContext context_;
    bool nestedTuplets_;
    bool collapse_;
    size_t budget_;
    bool surveying_;
    size_t flushed_ = 0;
    std::optional<int64_t> statedMultiple_ = 1;
    // Where the voice's written notes end in the measure, in quarter notes and in divisions, as they are
    // written out.
    Fraction at_;
    int64_t writtenAt_ = 0;
    // Where the voice's notes kept so far end in the measure.
    Fraction typedAt_;
    // The voices and measures whose lengths outside the atoms' own tuplets are written on the grid of 1/480
    // quarter note, because their tuplets of the writer's own cannot be grouped otherwise; whether the
    // voice's current measure is one; and the measures whose tuplets this writer could not group.
    std::set<std::pair<int64_t, int64_t>> griddedMeasures_;
    bool gridded_ = false;
    std::pair<int64_t, int64_t> currentMeasure_;
    std::set<std::pair<int64_t, int64_t>> ungroupable_;
    // The measures of a performance written with tuplets all the same, whether the voice's current
    // measure is written plainly (each note on the grid of 1024ths from its exact onset, the time between
    // notes as forwards), the measures that could not be, the measure's length, and the rests after the
    // atom being written, which a note written longer may take.
    std::set<std::pair<int64_t, int64_t>> tupletMeasures_;
    bool plain_ = false;
    std::set<std::pair<int64_t, int64_t>> unplain_;
    Fraction measureFull_;
    Fraction restsAfter_;
    // By voice, how much shorter than its portions the portions of a note before a bar line were written,
    // which its portion after the bar line makes up.
    std::map<int64_t, Fraction> writtenShort_;
    bool multiVoice_ = false;
    std::vector<VoiceItem> voice_;
    size_t voiceBytes_ = 0;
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
    } else if (atom.dynamic.kind() != Dynamic::Kind::raw) {
        // A level given as a number is the note's own and prints no mark, so the mark in force stays the
        // one before it. A voice begins at mf, the level every player takes where no mark is written: a
        // score whose notes were given no dynamic is written without marks.
        const auto previous = lastDynamic_.find(atom.voiceMusicXML);
        const Dynamic& inForce = previous == lastDynamic_.end() ? Dynamic::mf : previous->second;
        if (!(inForce == atom.dynamic)) {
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
    if (plain_ && !wholeMeasureRest && (rest || needsWrittenValues(atom) || !carry_.isZero())) {
        bool firstNote = true;
        tiedRun(atom, atom.soundingDuration, false, firstNote, onset + atom.soundingDuration == full);
        return;
    }
    const bool takesUpCarry = !carry_.isZero() && (rest || onset + atom.soundingDuration == full);
    const bool offGrid = gridded_ && !atom.tupletRatio && !onGrid(typedAt_ + atom.soundingDuration);
    if (!wholeMeasureRest && (needsWrittenValues(atom) || takesUpCarry || offGrid)) {
        bool firstNote = true;
        tiedRun(atom, atom.soundingDuration, false, firstNote, onset + atom.soundingDuration == full);
        return;
    }
    VoiceNote note;
    note.atom = atom;
    note.length = atom.soundingDuration;
    note.whole = true;
    note.wholeMeasureRest = wholeMeasureRest;
    note.portionStart = true;
    note.portionFirst = true;
    note.wedgeStop = atom.kind.tag != AtomKind::Tag::rest && atom.wedge.wedgeStop;
    appendNote(std::move(note));
}

void PartWriter::tiedRun(const Atom& atom, const Fraction& portion, bool more, bool& firstNote,
                         bool endsMeasure) {
    if (plain_) {
        if (!atom.tupletRatio) {
            plainRun(atom, portion, more, firstNote, endsMeasure);
            return;
        }
        // The values of a tuplet of the atom's own that does not state it are grouped with the rests
        // around them, which a plain measure writes as forwards.
        unplain_.insert(currentMeasure_);
    }
    // Where the portion begins and ends; the voice's written notes end `carry_` before its beginning.
    const Fraction exactEnd = typedAt_ + carry_ + portion;
    if (reachesBarLine(portion, endsMeasure, more)) return;
    Fraction length = portion;
    // A rest takes up what earlier notes were written short or long by; so does a note that ends the measure,
    // which must end at its bar line.
    const bool rest = atom.kind.tag == AtomKind::Tag::rest;
    if (rest || endsMeasure) {
        length = exactEnd - typedAt_;
        if (!(length > Fraction::zero) && rest) {
            // A rest the notes before it were written over is left out; a measure they overfill gives back.
            carry_ = length;
            if (endsMeasure) giveBack(Fraction::zero - carry_);
            return;
        }
        // A note is never left out: the notes before it give it a step of the grid.
        if (!(length > Fraction::zero)) {
            giveBack(Fraction(1, nearestGrid) - length);
            length = exactEnd - typedAt_;
        }
        if (!(length > Fraction::zero))
            throw MusicXMLExportError(MusicXMLExportError::Kind::duration,
                                      "A measure holds more notes than it has steps of 1/" +
                                          std::to_string(nearestGrid) + " quarter note");
    }
    WrittenValues written = writtenValues(atom, length);
    // A length no value states, and in a measure the voice's tuplets cannot be grouped in otherwise any
    // length that ends off the grid of 1/480 quarter note (outside a tuplet of the atom's own), is written
    // from where the notes written before it end to the point of that grid nearest its own end: a run of such
    // notes never drifts, and they share the grid, on which any stretch of them groups at 15:8.
    if (written.length != length || (gridded_ && !atom.tupletRatio && !onGrid(typedAt_ + written.length))) {
        const Fraction nearest = nearestOnGrid(exactEnd).value_or(exactEnd);
        const Fraction snapped = nearest > typedAt_ ? nearest - typedAt_ : Fraction(1, nearestGrid);
        written = writtenValues(atom, snapped);
    }
    carry_ = exactEnd - typedAt_ - written.length;
    appendValues(atom, written, more, firstNote);
}

// A portion of an atom in a measure of a performance. A note begins at its exact onset (after a forward
// over what the notes before it left) and is written as the whole 1024ths nearest its length, or as many as
// fit before the next note or the bar line; a rest is a forward to where it ends. No tuplet is needed, and
// the time between notes costs one forward whatever its length.
void PartWriter::plainRun(const Atom& atom, const Fraction& portion, bool more, bool& firstNote,
                          bool endsMeasure) {
    if (atom.kind.tag == AtomKind::Tag::rest) {
        const Fraction length = carry_ + portion;
        carry_ = length > Fraction::zero ? Fraction::zero : length;
        if (length > Fraction::zero) appendForward(atom, length);
        return;
    }
    if (carry_ < Fraction::zero) unplain_.insert(currentMeasure_);
    if (carry_ > Fraction::zero) appendForward(atom, carry_);
    carry_ = Fraction::zero;
    const Fraction room =
        more || endsMeasure ? portion : std::min(portion + restsAfter_, measureFull_ - typedAt_);
    Fraction& shortBy = writtenShort_[atom.voiceMusicXML];
    if (firstNote && !atom.isTiedContinuation) shortBy = Fraction::zero;
    const std::optional<int64_t> nearest = (portion + shortBy).roundedTimes(plainGrid);
    if (!nearest)
        throw MusicXMLExportError(MusicXMLExportError::Kind::divisionsOverflow,
                                  "a length in 1024th notes does not fit 64 bits");
    int64_t steps = std::max<int64_t>(1, *nearest);
    if (Fraction(steps, plainGrid) > room)
        steps = int64_t(static_cast<__int128>(room.num()) * plainGrid / room.den());
    if (steps == 0) {
        // No whole 1024th fits before the next note: the measure is written with tuplets.
        unplain_.insert(currentMeasure_);
        steps = 1;
    }
    const Fraction length(steps, plainGrid);
    const std::optional<std::vector<MusicXMLNoteValue>> values = exactValues(length);
    if (!values) tooManyPieces(length);
    appendValues(atom, WrittenValues{*values, std::nullopt, false, length}, more, firstNote);
    shortBy += portion - length;
    carry_ = portion - length;
    // The measure ends at its bar line: a note that reaches it is followed by what it was written short of
    // it.
    if ((more || endsMeasure) && carry_ > Fraction::zero) {
        appendForward(atom, carry_);
        carry_ = Fraction::zero;
    }
}

void PartWriter::appendForward(const Atom& atom, const Fraction& length) {
    VoiceNote note;
    note.atom.voiceMusicXML = atom.voiceMusicXML;
    note.atom.staff = atom.staff;
    note.length = length;
    note.forward = true;
    note.portionStart = true;
    appendNote(std::move(note));
}

void PartWriter::writeForward(const VoiceNote& note) {
    at_ += note.length;
    noteStated(at_);
    const int64_t duration = nearestDivisions(at_) - writtenAt_;
    // A forward rounded to nothing is left out; the next note takes up its part.
    if (duration <= 0 || surveying_) {
        writtenAt_ += std::max<int64_t>(0, duration);
        return;
    }
    writtenAt_ += duration;
    line(out_, 6, "<forward>");
    line(out_, 8, "<duration>" + std::to_string(duration) + "</duration>");
    line(out_, 8, "<voice>" + std::to_string(note.atom.voiceMusicXML) + "</voice>");
    if (context_.multiStaff) line(out_, 8, "<staff>" + std::to_string(note.atom.staff) + "</staff>");
    line(out_, 6, "</forward>");
}

// Whether the voice's written notes already reach the bar line a portion that goes on in the next measure
// ends at: the note begins there, and a measure the notes before it overfill gives back what they overrun.
bool PartWriter::reachesBarLine(const Fraction& portion, bool endsMeasure, bool more) {
    if (!endsMeasure || !more || carry_ + portion > Fraction::zero) return false;
    carry_ += portion;
    giveBack(Fraction::zero - carry_);
    return true;
}

// Takes `excess` off the voice's measure written so far, from its last portions of notes and rests back, each
// written again shorter and keeping a step of the grid at least.
void PartWriter::giveBack(Fraction excess) {
    const Fraction step(1, nearestGrid);
    size_t end = voice_.size();
    while (excess > Fraction::zero && end > 0) {
        size_t last = end;
        while (last > 0 && !voice_[last - 1].note)
            --last;
        if (last == 0) break;
        size_t first = last - 1;
        while (first > 0 && !voice_[first].note->portionStart)
            --first;
        end = first;
        const VoiceNote& head = *voice_[first].note;
        if (!head.portionStart || head.wholeMeasureRest || head.forward) continue;
        Fraction length;
        for (size_t i = first; i < last; ++i)
            if (voice_[i].note) length += voice_[i].note->length;
        if (!(length > step)) continue;
        const WrittenValues written = writtenValues(head.atom, length - std::min(excess, length - step));
        if (!(written.length < length)) continue;
        const Atom atom = head.atom;
        bool firstNote = head.portionFirst;
        const bool more = head.portionMore;
        std::vector<VoiceItem> after(std::make_move_iterator(voice_.begin() + std::ptrdiff_t(last)),
                                     std::make_move_iterator(voice_.end()));
        voice_.resize(first);
        const Fraction typed = typedAt_;
        appendValues(atom, written, more, firstNote);
        for (VoiceItem& item : after)
            voice_.push_back(std::move(item));
        typedAt_ = typed - (length - written.length);
        carry_ += length - written.length;
        excess -= length - written.length;
    }
}

void PartWriter::appendValues(const Atom& atom, const WrittenValues& written, bool more, bool& firstNote) {
    const bool portionFirst = firstNote;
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
        VoiceNote note;
        note.length = soundingLength(values[k], written.timeModification);
        AtomPiece& piece = note.piece;
        piece.type = values[k].type;
        piece.dots = values[k].dots;
        piece.timeModification = written.timeModification;
        // A tuplet of the writer's own in a part's own line is grouped with the notes and rests around it
        // when the measure is done (a 479/480 note and its 1/480 rest are fifteen 32nds at 15:8); inside a
        // tuplet of the atom's own it spans this portion of the atom.
        note.ownTuplet = written.rebuiltTuplet && rebuilt.number == 1;
        if (written.rebuiltTuplet && !note.ownTuplet && (k == 0 || k + 1 == values.size())) {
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
        note.tieStartPitchesOfAtom = final;
        note.tieStopPitchesOfAtom = firstNote && !atom.isTiedContinuation;
        if (firstNote) {
            piece.slurStart = atom.slur.emitStart;
            piece.glissandoStart = atom.glissando.glissandoStart;
        }
        if (final) {
            piece.slurStop = atom.slur.emitStop;
            piece.glissandoStop = atom.glissando.glissandoStop;
            piece.glissandoStopKind = atom.glissando.glissandoStopKind;
        }
        note.wedgeStop = final && atom.kind.tag != AtomKind::Tag::rest && atom.wedge.wedgeStop;
        note.portionStart = k == 0;
        note.portionFirst = portionFirst;
        note.portionMore = more;
        firstNote = false;
        note.atom = atom;
        appendNote(std::move(note));
    }
}

namespace {

// The shortest part of a written value: its type's length halved once for each dot.
Fraction smallestPart(const MusicXMLNoteValue& value) {
    return value.duration * Fraction(1, (int64_t(2) << value.dots) - 1);
}

} // namespace

void PartWriter::writeNote(VoiceNote& note) {
    if (note.forward) {
        writeForward(note);
        return;
    }
    const int64_t duration = writtenDuration(note.length);
    if (surveying_) return;
    if (note.whole) {
        out_ += atomXMLWithDuration(note.atom, duration, note.wholeMeasureRest, nestedTuplets_,
                                    context_.multiStaff);
    } else {
        note.piece.durationDivisions = duration;
        note.piece.tieStartPitches = note.tieStartPitchesOfAtom ? &note.atom.tiedOnAfter : nullptr;
        note.piece.tieStopPitches = note.tieStopPitchesOfAtom ? &note.atom.tiedFromBefore : nullptr;
        out_ += atomPieceXML(note.atom, note.piece, context_.multiStaff);
    }
    if (note.wedgeStop) out_ += wedgeStopDirectionXML();
}

void PartWriter::flushVoice() {
    if (voice_.empty()) return;
    startInMeasure();
    groupTuplets();
    for (VoiceItem& item : voice_) {
        if (item.note)
            writeNote(*item.note);
        else
            out_ += item.text;
    }
    voice_.clear();
    voiceBytes_ = 0;
    holdToBudget();
}

namespace {

// How far a group of the writer's own tuplet is looked for around its first note, in notes each way.
constexpr size_t maxGroupReach = 128;

} // namespace

// The tuplets of the writer's own in the voice's measure, each a group of notes and rests under one bracket.
// A notation program reads a group without guessing only when its written values add up to a whole number
// of the tuplet's count of the shortest part among them (fifteen 1024ths at 15:8, or thirty): a group is
// widened over the notes and rests around it that the same tuplet writes too, which then take it. Where no
// such group is found, the values of the tuplet that follow one another form one.
void PartWriter::groupTuplets() {
    std::vector<size_t> notes;
    for (size_t i = 0; i < voice_.size(); ++i)
        if (voice_[i].note) notes.push_back(i);
    // A note or rest written under a tuplet: its values, what they add up to and their shortest part.
    struct Under {
        std::optional<std::vector<MusicXMLNoteValue>> values;
        Fraction written;
        Fraction smallest;
    };
    struct Group {
        size_t first = 0, last = 0;
        TupletRatio ratio;
    };
    std::map<int64_t, std::map<size_t, Under>> unders;
    // Not in a tuplet of its atom's own, nor a measure rest, and written by the tuplet's values.
    const auto under = [&](size_t t, const TupletRatio& ratio) -> const Under& {
        auto [entry, isNew] = unders[ratio.actual].try_emplace(t);
        if (isNew) {
            const VoiceNote& n = *voice_[notes[t]].note;
            if (!n.atom.tupletRatio && !n.wholeMeasureRest)
                if (auto values = valuesUnder(n.length, ratio)) {
                    for (const MusicXMLNoteValue& value : *values) {
                        entry->second.written += value.duration;
                        const Fraction part = smallestPart(value);
                        if (entry->second.smallest.isZero() || part < entry->second.smallest)
                            entry->second.smallest = part;
                    }
                    entry->second.values = std::move(values);
                }
        }
        return entry->second;
    };
    // The first whole group under `ratio` from at most `firstMax` back (not before `lo`) to at least
    // `lastMin`, the earliest start first and then the nearest end.
    const auto search = [&](const TupletRatio& ratio, size_t lo, size_t firstMax,
                            size_t lastMin) -> std::optional<std::pair<size_t, size_t>> {
        for (size_t t = firstMax; t <= lastMin; ++t)
            if (!under(t, ratio).values) return std::nullopt;
        size_t from = firstMax, to = lastMin;
        while (from > lo && firstMax - from < maxGroupReach && under(from - 1, ratio).values)
            --from;
        while (to + 1 < notes.size() && to - lastMin < maxGroupReach && under(to + 1, ratio).values)
            ++to;
        for (size_t first = firstMax + 1; first-- > from;) {
            Fraction written, smallest;
            size_t values = 0;
            for (size_t last = first; last <= to; ++last) {
                const Under& u = under(last, ratio);
                written += u.written;
                if (smallest.isZero() || u.smallest < smallest) smallest = u.smallest;
                values += u.values->size();
                const Fraction parts = written * Fraction(smallest.den(), smallest.num());
                if (last >= lastMin && values >= 2 && parts.den() == 1 && parts.num() % ratio.actual == 0)
                    return std::pair(first, last);
            }
        }
        return std::nullopt;
    };
    std::vector<Group> groups;
    for (size_t j = 0; j < notes.size();) {
        const VoiceNote& start = *voice_[notes[j]].note;
        if (!start.ownTuplet) {
            ++j;
            continue;
        }
        const size_t free = groups.empty() ? 0 : groups.back().last + 1;
        // The tuplet of the first note, else one that writes its notes and those of the writer's own tuplets
        // near it too (15:8 for 3:2 and 5:4).
        const TupletRatio own = *start.piece.timeModification;
        std::vector<TupletRatio> ratios{own};
        std::set<int64_t> tried{own.actual};
        for (size_t t = j; t < notes.size() && t - j < maxGroupReach; ++t)
            if (const VoiceNote& n = *voice_[notes[t]].note; n.ownTuplet) {
                const int64_t actual = std::lcm(own.actual, n.piece.timeModification->actual);
                if (actual <= maxRebuiltTupletActual && tried.insert(actual).second)
                    ratios.push_back(rebuiltRatio(actual));
            }
        std::sort(ratios.begin() + 1, ratios.end(),
                  [](const TupletRatio& a, const TupletRatio& b) { return a.actual < b.actual; });
        Group group;
        std::optional<std::pair<size_t, size_t>> found;
        for (const TupletRatio& ratio : ratios)
            if ((found = search(ratio, free, j, j))) {
                group.ratio = ratio;
                break;
            }
        // A note left over after the groups before it is taken into them, from the last back, widened to it.
        for (size_t merged = groups.size(); !found && merged-- > 0;) {
            const Group& previous = groups[merged];
            if (j - previous.first > maxGroupReach) break;
            const size_t before = merged > 0 ? groups[merged - 1].last + 1 : 0;
            for (const TupletRatio& ratio :
                 {previous.ratio, rebuiltRatio(std::lcm(previous.ratio.actual, own.actual))})
                if (ratio.actual <= maxRebuiltTupletActual &&
                    (found = search(ratio, before, previous.first, j))) {
                    group.ratio = ratio;
                    groups.resize(merged);
                    break;
                }
        }
        if (!found) {
            ungroupable_.insert(currentMeasure_);
            group.ratio = own;
            size_t last = j;
            while (last + 1 < notes.size() && voice_[notes[last + 1]].note->ownTuplet &&
                   voice_[notes[last + 1]].note->piece.timeModification == own)
                ++last;
            found = std::pair(j, last);
        }
        group.first = found->first;
        group.last = found->second;
        j = group.last + 1;
        groups.push_back(group);
    }
    if (groups.empty()) return;

    // The items again, the notes of each group written under its tuplet, with its bracket.
    std::vector<VoiceItem> items;
    items.reserve(voice_.size());
    size_t next = 0;
    for (size_t g = 0; g <= groups.size(); ++g) {
        const size_t upTo = g < groups.size() ? notes[groups[g].first] : voice_.size();
        for (; next < upTo; ++next)
            items.push_back(std::move(voice_[next]));
        if (g == groups.size()) break;
        Group& group = groups[g];
        const size_t firstValue = items.size();
        for (; next <= notes[group.last]; ++next) {
            VoiceItem& item = voice_[next];
            if (!item.note) {
                items.push_back(std::move(item));
                continue;
            }
            VoiceNote& n = *item.note;
            const size_t t = size_t(std::lower_bound(notes.begin(), notes.end(), next) - notes.begin());
            if (n.ownTuplet && n.piece.timeModification == group.ratio) {
                items.push_back(std::move(item));
                continue;
            }
            // Written again as values of the group's tuplet, the note's ends on its first and last value.
            const std::vector<MusicXMLNoteValue>& values = *under(t, group.ratio).values;
            const Atom& atom = n.atom;
            AtomPiece ends = n.piece;
            bool stopPitches = n.tieStopPitchesOfAtom, startPitches = n.tieStartPitchesOfAtom;
            if (n.whole) {
                ends = AtomPiece{};
                ends.tieStop = atom.tieAuthoredStop || atom.isTiedContinuation;
                ends.tieStart = atom.tieAuthoredStart;
                ends.slurStart = atom.slur.emitStart;
                ends.slurStop = atom.slur.emitStop;
                ends.glissandoStart = atom.glissando.glissandoStart;
                ends.glissandoStop = atom.glissando.glissandoStop;
                ends.glissandoStopKind = atom.glissando.glissandoStopKind;
                stopPitches = !atom.isTiedContinuation;
                startPitches = true;
            }
            for (size_t k = 0; k < values.size(); ++k) {
                const bool first = k == 0, last = k + 1 == values.size();
                VoiceNote value;
                value.atom = atom;
                value.length = soundingLength(values[k], group.ratio);
                value.piece.type = values[k].type;
                value.piece.dots = values[k].dots;
                value.piece.timeModification = group.ratio;
                value.piece.tieStop = first ? ends.tieStop : true;
                value.piece.tieStart = last ? ends.tieStart : true;
                value.tieStopPitchesOfAtom = first && stopPitches;
                value.tieStartPitchesOfAtom = last && startPitches;
                if (first) {
                    value.piece.slurStart = ends.slurStart;
                    value.piece.glissandoStart = ends.glissandoStart;
                }
                if (last) {
                    value.piece.slurStop = ends.slurStop;
                    value.piece.glissandoStop = ends.glissandoStop;
                    value.piece.glissandoStopKind = ends.glissandoStopKind;
                    value.wedgeStop = n.wedgeStop;
                }
                value.ownTuplet = true;
                items.push_back(VoiceItem{{}, std::move(value)});
            }
        }
        // The bracket opens on the group's first value and closes on its last.
        TupletBracket bracket{1, false, false, group.ratio.actual, group.ratio.normal};
        std::optional<size_t> opened, closed;
        for (size_t i = firstValue; i < items.size(); ++i)
            if (items[i].note) {
                if (!opened) opened = i;
                closed = i;
            }
        if (opened) {
            TupletBracket open = bracket;
            open.isStart = true;
            items[*opened].note->piece.brackets.push_back(open);
            TupletBracket stop = bracket;
            stop.isStop = true;
            std::vector<TupletBracket>& last = items[*closed].note->piece.brackets;
            if (*opened == *closed)
                last.back().isStop = true;
            else
                last.push_back(stop);
        }
    }
    voice_ = std::move(items);
}

void PartWriter::wholeMeasureRest(int64_t measure, int64_t voice, int64_t staff, bool unprinted) {
    flushVoice();
    startInMeasure();
    line(out_, 6, unprinted ? "<note print-object=\"no\">" : "<note>");
    line(out_, 8, "<rest measure=\"yes\"/>");
    line(out_, 8, "<duration>" + std::to_string(writtenDuration(length(measure))) + "</duration>");
    line(out_, 8, "<voice>" + std::to_string(voice) + "</voice>");
    if (context_.multiStaff) line(out_, 8, "<staff>" + std::to_string(staff) + "</staff>");
    line(out_, 6, "</note>");
}

// The rest of a voice's measure after its last note, written as any rest is: a length that is a tuplet value
// (the end of a triplet the voice left open) as a tuplet, with its bracket.
void PartWriter::restsByValue(const Fraction& remaining, int64_t voice, int64_t staff, bool unprinted) {
    Atom rest;
    rest.unprintedRest = unprinted;
    rest.kind = AtomKind::rest();
    rest.rawDuration = NoteDuration::fraction(remaining);
    rest.soundingDuration = remaining;
    rest.voiceMusicXML = voice;
    rest.staff = staff;
    bool firstNote = true;
    tiedRun(rest, remaining, false, firstNote, true);
}

std::string PartWriter::singleVoice(const Atoms& atoms, int64_t extent) {
    int64_t measure = context_.meter.anacrusis() > Fraction::zero ? 0 : 1;
    out_ += firstMeasureOpeningXML(context_);
    Fraction full = length(measure);
    Fraction remaining = full;
    startVoiceMeasure(1, measure);
    const auto nextMeasure = [&] {
        closeMeasure(measure);
        ++measure;
        startVoiceMeasure(1, measure);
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
        restsAfter_ = restsAfter(atoms, i);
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
        fill(remaining, full, measure, 1, staff, false);
        closeMeasure(measure);
    }
    for (int64_t filler = measure + 1; filler <= extent; ++filler) {
        out_ += measureOpeningXML(filler, context_);
        wholeMeasureRest(filler, 1, staff, false);
        closeMeasure(filler);
    }
    return std::move(out_);
}

std::string PartWriter::multiVoice(std::map<int64_t, Atoms> voices, int64_t extent) {
    multiVoice_ = true;
    int64_t counted = 0;
    for (const auto& [voice, atoms] : voices)
        counted = std::max(counted, voiceMeasureCount(atoms, context_.meter));
    const bool pickup = context_.meter.anacrusis() > Fraction::zero;
    if (counted == 0 && !pickup) counted = 1;
    const int64_t last = std::max(extent, counted);
    std::map<int64_t, size_t> cursors;
    std::map<int64_t, int64_t> staves;
    for (const auto& [voice, atoms] : voices)
        staves[voice] = atoms.empty() ? 1 : atoms.front().staff;
    // The first voice of each staff holds the staff's rests; a later one is present only where it has
    // material of its own, and the gaps the writer pads it with are not printed.
    std::set<int64_t> stavesSeen, laterVoices;
    for (const auto& [voice, staff] : staves)
        if (!stavesSeen.insert(staff).second) laterVoices.insert(voice);
    for (auto& [voice, atoms] : voices)
        if (laterVoices.contains(voice))
            for (Atom& atom : atoms)
                atom.unprintedRest = atom.unprintedRest || atom.paddingRest;
    for (int64_t measure = pickup ? 0 : 1; measure <= last; ++measure) {
        out_ += measure == (pickup ? 0 : 1) ? firstMeasureOpeningXML(context_)
                                            : measureOpeningXML(measure, context_);
        written_.clear();
        const Fraction full = length(measure);
        size_t index = 0;
        for (auto& [voice, atoms] : voices) {
            size_t& cursor = cursors[voice];
            Fraction remaining = full;
            startVoiceMeasure(voice, measure);
            while (cursor < atoms.size() && remaining > Fraction::zero) {
                const Atom& atom = atoms[cursor];
                const Fraction duration = atom.soundingDuration;
                if (!(duration > Fraction::zero)) {
                    append(zeroDurationAtomXML(atom, context_.multiStaff));
                    ++cursor;
                    continue;
                }
                restsAfter_ = restsAfter(atoms, cursor);
                if (duration <= remaining) {
                    fitting(atom, full - remaining, full);
                    remaining -= duration;
                    ++cursor;
                    if (remaining.isZero())
                        for (const size_t end = closingInstantsEnd(atoms, cursor); cursor < end;)
                            append(zeroDurationAtomXML(atoms[cursor++], context_.multiStaff));
                    continue;
                }
                // The voice's written notes already reach the bar line: the atom begins in the next measure.
                if (reachesBarLine(remaining, true, true)) {
                    Atom later = atom;
                    later.soundingDuration = duration - remaining;
                    later.rawDuration = NoteDuration::fraction(later.soundingDuration);
                    atoms[cursor] = std::move(later);
                    remaining = Fraction::zero;
                    continue;
                }
                // Up to the bar line now; the rest waits at the cursor for the voice's next measure.
                dynamicsAndWedgeStart(atom, full - remaining);
                bool firstNote = true;
                tiedRun(atom, remaining, true, firstNote, true);
                Atom remainder;
                remainder.kind = atom.kind;
                remainder.unprintedRest = atom.unprintedRest;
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
            fill(remaining, full, measure, voice, staves[voice], laterVoices.contains(voice));
            flushVoice();
            if (++index < voices.size()) {
                line(out_, 6, "<backup>");
                // Back over what the voice wrote, which is the measure's divisions.
                line(out_, 8, "<duration>" + std::to_string(writtenAt_) + "</duration>");
                line(out_, 6, "</backup>");
            }
        }
        closeMeasure(measure);
    }
    return std::move(out_);
}

} // namespace

std::optional<std::vector<MusicXMLNoteValue>> exactValues(const Fraction& written) {
    if (256 % written.den() != 0) return std::nullopt;
    return writtenNoteValues(written, maxWrittenPieces);
}

WrittenValues writtenValues(const Atom& atom, const Fraction& portion) {
    // Values under a ratio, when each one's sounding length fits as well.
    const auto underRatio = [&](const TupletRatio& ratio, bool rebuilt) -> std::optional<WrittenValues> {
        auto values = valuesUnder(portion, ratio);
        if (!values) return std::nullopt;
        return WrittenValues{std::move(*values), ratio, rebuilt, portion};
    };
    if (atom.tupletRatio)
        if (auto own = underRatio(*atom.tupletRatio, false)) return std::move(*own);
    if (auto values = exactValues(portion)) return {std::move(*values), std::nullopt, false, portion};
    const auto rebuiltUnder = [&](int64_t actual) { return underRatio(rebuiltRatio(actual), true); };
    for (const int64_t actual : {3, 5, 7, 9, 11, 13, 15})
        if (auto rebuilt = rebuiltUnder(actual)) return std::move(*rebuilt);
    // A larger odd tuplet (17:16 for a seventeenth of a quarter note) where the length needs one.
    const int64_t odd = portion.den() >> std::countr_zero(uint64_t(portion.den()));
    if (odd > 15 && odd <= maxRebuiltTupletActual)
        if (auto rebuilt = rebuiltUnder(odd)) return std::move(*rebuilt);
    // No value states this length (239/960 of a quarter note): a type that says another length would move
    // every later note in a reader that trusts it, so the nearest length a value does state is written, and
    // the measure writer gives the difference to the next note or rest.
    if (const std::optional<Fraction> nearest = nearestOnGrid(portion); nearest && *nearest != portion) {
        WrittenValues written = writtenValues(atom, *nearest);
        written.length = *nearest;
        return written;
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

namespace {

// Whether a length or position lies off every note value and its triplets: a denominator (in quarter notes)
// with a prime factor other than 2 and 3, as a recorded tick count has (239/960).
bool offNoteValues(const Fraction& value) {
    int64_t den = value.den();
    while (den % 2 == 0)
        den /= 2;
    while (den % 3 == 0)
        den /= 3;
    return den != 1;
}

// Whether most of the timed atoms outside tuplets begin or last off every note value and its triplets.
bool mostlyUnquantized(const Atoms& atoms) {
    size_t timed = 0, off = 0;
    for (const Atom& atom : atoms) {
        if (!(atom.soundingDuration > Fraction::zero) || atom.tupletRatio) continue;
        ++timed;
        if (offNoteValues(atom.onset) || offNoteValues(atom.soundingDuration)) ++off;
    }
    return timed > 0 && 2 * off > timed;
}

// Whether a position off every note value and its triplets is reached only by values shorter than a 64th
// note, plain or in the tuplet the writer would make of its own (t/480 quarter note takes 1024ths at 15:8),
// or by none (t/960 for an odd t): where a performance recorded unquantized begins its notes, and no written
// score does.
bool tickPosition(const Fraction& position) {
    if (!offNoteValues(position)) return false;
    const int64_t odd = position.den() >> std::countr_zero(uint64_t(position.den()));
    if (odd > maxRebuiltTupletActual) return true;
    const TupletRatio ratio = rebuiltRatio(odd);
    const std::optional<Fraction> written = scaled(position, ratio.actual, ratio.normal);
    return !written || written->den() > 16;
}

// Whether most of the notes outside tuplets begin at such positions, as the notes of a performance recorded
// unquantized do at ticks of their own. A written score begins them on its beats and their parts, tuplets
// included, whatever lengths ties or beats give them.
bool mostlyBeginAtTicks(const Atoms& atoms) {
    size_t notes = 0, off = 0;
    for (const Atom& atom : atoms) {
        if (!atom.isSounding() || atom.tupletRatio) continue;
        ++notes;
        if (tickPosition(atom.onset)) ++off;
    }
    return notes > 0 && 2 * off > notes;
}

} // namespace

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
    prepared.unquantized = mostlyUnquantized(atoms);
    prepared.performance = mostlyBeginAtTicks(atoms);
    prepared.voices = placedVoices(std::move(atoms));
    context.multiStaff = staves.size() >= 2;
    context.staffCount = context.multiStaff ? *staves.rbegin() : 1;
    context.keySignature = part.keySignature().value_or(input.scoreKeySignature);
    context.transpose = part.transpose();
    context.meter = input.meterMap;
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
        measures = std::max(measures, voiceMeasureCount(voiceAtoms, context.meter));
    measures = std::max(measures, prepared.extent) + (context.meter.anacrusis() > Fraction::zero ? 1 : 0);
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

namespace {

// The part's voices written by `writer`: one walk for a single voice, another for several.
std::string writtenPart(PartWriter& writer, std::map<int64_t, Atoms> voices, int64_t extent) {
    if (voices.size() < 2) {
        const Atoms single = voices.empty() ? Atoms{} : std::move(voices.begin()->second);
        return writer.singleVoice(single, extent);
    }
    return writer.multiVoice(std::move(voices), extent);
}

} // namespace

void surveyDivisions(PreparedPart& prepared, size_t budget) {
    // Measures of a performance that cannot be written plainly are written with tuplets, and measures
    // whose tuplets cannot all be grouped are written again with their lengths on the grid; each survey
    // finds the measures the next one writes so. A measure written with tuplets is never plain again, and a
    // gridded one always groups, so three surveys settle every measure.
    for (int survey = 0; survey < 3; ++survey) {
        PartWriter writer(prepared.context, prepared.nestedTuplets, prepared.collapseRedundantDynamics,
                          budget, true, prepared.griddedMeasures, prepared.unquantized, prepared.performance,
                          prepared.tupletMeasures);
        writtenPart(writer, prepared.voices, prepared.extent);
        prepared.statedDivisions = writer.statedDivisions();
        bool settled = true;
        for (const auto& measure : writer.unplainMeasures())
            settled = !prepared.tupletMeasures.insert(measure).second && settled;
        for (const auto& measure : writer.ungroupableMeasures())
            settled = !prepared.griddedMeasures.insert(measure).second && settled;
        if (settled) return;
    }
}

int64_t chosenDivisions(const PreparedPart& prepared, int64_t asked, int64_t& documentDivisions) {
    const auto together = [&](int64_t divisions) {
        return Fraction::lcmWithin(documentDivisions, divisions, maxStatedDivisions);
    };
    int64_t chosen = asked;
    if (prepared.statedDivisions && together(*prepared.statedDivisions)) {
        chosen = *prepared.statedDivisions;
    } else if (const std::optional<int64_t> grid =
                   Fraction::lcmWithin(asked, nearestGrid, maxStatedDivisions);
               grid && together(*grid)) {
        chosen = *grid;
    }
    if (const std::optional<int64_t> document = together(chosen)) documentDivisions = *document;
    return chosen;
}

std::string preparedPartXML(PreparedPart prepared, size_t budget) {
    for (auto& [voice, voiceAtoms] : prepared.voices) {
        applyLegatoSlurs(voiceAtoms);
        validateSpannerBalance(voiceAtoms);
        assignBeams(voiceAtoms, prepared.context.meter);
    }
    PartWriter writer(std::move(prepared.context), prepared.nestedTuplets, prepared.collapseRedundantDynamics,
                      budget, false, std::move(prepared.griddedMeasures), prepared.unquantized,
                      prepared.performance, std::move(prepared.tupletMeasures));
    return writtenPart(writer, std::move(prepared.voices), prepared.extent);
}

std::string partMeasuresXML(const ScorePart& part, const PartExportInput& input) {
    PreparedPart prepared = preparedPart(part, input);
    requireMeasureVoices(prepared.measureVoices);
    surveyDivisions(prepared, maxExportedBytes);
    int64_t documentDivisions = 1;
    prepared.context.divisions = chosenDivisions(prepared, input.divisions, documentDivisions);
    return preparedPartXML(std::move(prepared), maxExportedBytes);
}

} // namespace QuenmoorSynth::musicxmlexport
