#pragma once

// Internal: the MusicXML writer's.
// The measure writer of one part, shared by the files that make it: MusicXMLWriterMeasures.cpp walks a
// part's voices measure by measure and writes their notes, rests and forwards; MusicXMLWriterTuplets.cpp
// finds the values a length is written as and groups the tuplets of the writer's own; MusicXMLWriterParts.cpp
// prepares a part, surveys it for its divisions and writes it.

#include "QuenmoorSynth/musicxml/MusicXMLWriterFragments.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace QuenmoorSynth::musicxmlexport {

// The most tied values one stretch of a measure is written as. A measure of several hundred quarter notes
// can need more; writing fewer would shorten the note and the measure without a word, so such a stretch is
// refused.
inline constexpr size_t maxWrittenPieces = 64;

// The grid that every length written in place of one no value can state lies on: any multiple of 1/480 of a
// quarter note is a 15:8 tuplet of values down to the 1024th, and 1/480 is the grid of lengths given in
// beats.
inline constexpr int64_t nearestGrid = 480;

// The grid a note of a performance is written on, its onset kept exactly: whole 1024th notes, which
// plain values state without a tuplet. A length rounded to it is at most half a 1024th off.
inline constexpr int64_t plainGrid = 256;

// The largest odd tuplet the writer makes of its own for a length that needs one.
inline constexpr int64_t maxRebuiltTupletActual = 63;

/// Refuses a part of more than maxExportedMeasures measures, saying why.
[[noreturn]] void tooManyMeasures(const std::string& why);
/// Refuses a stretch of a measure that takes more than maxWrittenPieces values.
[[noreturn]] void tooManyPieces(const Fraction& duration);
/// `length` × actual / normal, when it fits 64-bit fractions.
std::optional<Fraction> scaled(const Fraction& length, int64_t actual, int64_t normal);
/// The multiple of 1/nearestGrid quarter note nearest `length`, at least one; none beyond 64 bits.
std::optional<Fraction> nearestOnGrid(const Fraction& length);
/// The tuplet of the writer's own of `actual` notes: in the time of the largest power of two below it.
TupletRatio rebuiltRatio(int64_t actual);
/// How many measures from bar 1 a voice of these atoms fills (0 when it fits in the pickup); refuses more
/// than maxExportedMeasures.
int64_t voiceMeasureCount(const Atoms& atoms, const MeterMap& meter);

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
    std::optional<Fraction> restsAfter_;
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

} // namespace QuenmoorSynth::musicxmlexport
