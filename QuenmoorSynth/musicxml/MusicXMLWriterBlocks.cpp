// The fragments around a measure's notes: attributes, clefs, transposition, tempo and rehearsal directions,
// and the left and right barlines with repeats and endings.

#include "QuenmoorSynth/musicxml/MusicXMLText.hpp"
#include "QuenmoorSynth/musicxml/MusicXMLWriterFragments.hpp"

#include <algorithm>
#include <map>

namespace QuenmoorSynth::musicxmlexport {

namespace {

// Writes only the time element; the caller must have an attributes element open. The first measure
// and later signature changes share it.
void timeLines(std::string& out, const TimeSignature& signature) {
    line(out, 8, "<time>");
    line(out, 10, "<beats>" + std::to_string(signature.numerator()) + "</beats>");
    line(out, 10, "<beat-type>" + std::to_string(signature.denominator()) + "</beat-type>");
    line(out, 8, "</time>");
}

// Measure 0, the pickup, never gets a mark, so both openings can call this without a test of their
// own.
void rehearsalFor(int64_t measure, const MeasureContext& context, std::string& out) {
    if (measure <= 0) return;
    const auto mark = context.rehearsalMarks.find(measure);
    if (mark != context.rehearsalMarks.end())
        out += rehearsalDirectionXML(mark->second, context.rehearsalMarksAsWords);
}

} // namespace

// With `unnumbered`, used for a part of one staff, `staff` is ignored. Line and octave change
// appear only where the clef's spelling has them. The order of sign, line and octave change is
// fixed by the MusicXML schema.
std::string clefXML(Clef clef, int64_t staff, bool unnumbered) {
    const MusicXMLClef spelled = musicXMLClef(clef);
    std::string out;
    line(out, 8, unnumbered ? std::string("<clef>") : "<clef number=\"" + std::to_string(staff) + "\">");
    line(out, 10, "<sign>" + std::string(spelled.sign) + "</sign>");
    if (spelled.line) line(out, 10, "<line>" + std::to_string(*spelled.line) + "</line>");
    if (spelled.octaveChange)
        line(out, 10,
             "<clef-octave-change>" + std::to_string(*spelled.octaveChange) + "</clef-octave-change>");
    line(out, 8, "</clef>");
    return out;
}

// The steps lead from written to sounding pitch: diatonic -1 and chromatic -2 sound a major second
// lower than written. Both are printed even when 0; only an octave change of 0 is left out.
std::string transposeXML(const Transpose& transpose) {
    std::string out;
    line(out, 8, "<transpose>");
    line(out, 10, "<diatonic>" + std::to_string(transpose.diatonic) + "</diatonic>");
    line(out, 10, "<chromatic>" + std::to_string(transpose.chromatic) + "</chromatic>");
    if (transpose.octaveChange != 0)
        line(out, 10, "<octave-change>" + std::to_string(transpose.octaveChange) + "</octave-change>");
    line(out, 8, "</transpose>");
    return out;
}

// The beat unit is a quarter in every meter, so `bpm` counts quarter notes in 6/8 too. At most
// three decimals are printed: 57.142857 gives 57.143.
std::string metronomeXML(double bpm) {
    std::string out;
    line(out, 10, "<metronome>");
    line(out, 12, "<beat-unit>quarter</beat-unit>");
    line(out, 12, "<per-minute>" + musicXMLNumber(bpm) + "</per-minute>");
    line(out, 10, "</metronome>");
    return out;
}

// States the tempo twice, as a metronome mark to read and as a sound to play. MusicXML counts a
// sound's tempo in quarter notes per minute, so the same number serves both.
std::string tempoDirectionXML(double bpm) {
    std::string out;
    line(out, 6, "<direction placement=\"above\">");
    line(out, 8, "<direction-type>");
    out += metronomeXML(bpm);
    line(out, 8, "</direction-type>");
    line(out, 8, "<sound tempo=\"" + musicXMLNumber(bpm) + "\"/>");
    line(out, 6, "</direction>");
    return out;
}

// The text is escaped in both forms, since a bare ampersand or angle bracket in a mark would break
// the document.
std::string rehearsalContentXML(bool asWords, std::string_view text) {
    std::string out;
    if (asWords)
        line(out, 10, "<words enclosure=\"rectangle\" font-weight=\"bold\">" + xmlEscaped(text) + "</words>");
    else
        line(out, 10, "<rehearsal>" + xmlEscaped(text) + "</rehearsal>");
    return out;
}

std::string rehearsalDirectionXML(std::string_view text, bool asWords) {
    std::string out;
    line(out, 6, "<direction placement=\"above\">");
    line(out, 8, "<direction-type>");
    out += rehearsalContentXML(asWords, text);
    line(out, 8, "</direction-type>");
    line(out, 6, "</direction>");
    return out;
}

// The schema fixes the order of the children: divisions, key, time, staves, clefs, transposition.
// `context.divisions` must already hold the part's final value, because the durations that follow
// are read in it.
std::string firstMeasureAttributesXML(const MeasureContext& context) {
    std::string out;
    line(out, 6, "<attributes>");
    line(out, 8, "<divisions>" + std::to_string(context.divisions) + "</divisions>");
    line(out, 8, "<key>");
    line(out, 10, "<fifths>" + std::to_string(context.keySignature.fifths()) + "</fifths>");
    line(out, 10,
         std::string("<mode>") +
             (context.keySignature.mode() == KeySignature::Mode::minor ? "minor" : "major") + "</mode>");
    line(out, 8, "</key>");
    // Measure 1's signature is used even when the part opens with a pickup, so measure 0 shows the
    // meter it leads into.
    timeLines(out, context.meter.timeSignature(1));
    if (context.multiStaff) {
        line(out, 8, "<staves>" + std::to_string(context.staffCount) + "</staves>");
        for (int64_t staff = 1; staff <= context.staffCount; ++staff) {
            const auto own = context.staffClefs.find(staff);
            // A clef recorded for the staff wins; without one, staff 1 takes the part's resolved
            // clef and the others treble. With two staves and a clef recorded only for staff 2,
            // staff 1 gets the resolved clef.
            const Clef clef = own != context.staffClefs.end() ? own->second
                              : staff == 1                    ? context.resolvedClef
                                                              : Clef::treble;
            out += clefXML(clef, staff, false);
        }
    } else {
        out += clefXML(context.resolvedClef, 1, true);
    }
    if (context.transpose) out += transposeXML(*context.transpose);
    line(out, 6, "</attributes>");
    return out;
}

// Handles only changes at the very start of the measure; those with an offset are left to
// midBarTempoChangesXML.
void tempoChangesXML(int64_t measure, const MeasureContext& context, std::string& out) {
    // Of the changes at one point the first is written.
    const auto change =
        std::find_if(context.tempoChanges.begin(), context.tempoChanges.end(),
                     [&](const TempoChange& c) { return c.measure() == measure && c.offset().isZero(); });
    if (change != context.tempoChanges.end()) out += tempoDirectionXML(change->bpm());
}

void midBarTempoChangesXML(int64_t measure, const MeasureContext& context, std::string& out) {
    // Players read a direction where the durations before it put it (the <offset> of a tempo is not
    // played): from the measure's end, each change is written after a backup to its point of the bar,
    // latest first, the first of the changes at one point.
    if (measure < 1) return;
    // The map sorts the changes by offset for the backward walk below, and try_emplace keeps the
    // first of those at one point.
    std::map<Fraction, double> changes;
    for (const TempoChange& change : context.tempoChanges)
        if (change.measure() == measure && !change.offset().isZero())
            changes.try_emplace(change.offset(), change.bpm());
    if (changes.empty()) return;
    const auto divisionsAt = [&](const Fraction& point) {
        return point.roundedTimes(context.divisions).value_or(0);
    };
    // Assumes the notes have left the position at the measure's end. With 480 divisions and a bar
    // of four quarters, `at` starts at 1920; changes at quarters 1 and 3 give a backup of 480 to
    // 1440, then one of 960 to 480.
    int64_t at = divisionsAt(context.meter.barLength(measure));
    for (auto change = changes.rbegin(); change != changes.rend(); ++change) {
        // The min holds a change past the bar's end at the end and keeps every backup positive.
        // Two offsets that round to the same division need no second backup.
        const int64_t point = std::min(at, divisionsAt(change->first));
        if (point < at) {
            line(out, 6, "<backup>");
            line(out, 8, "<duration>" + std::to_string(at - point) + "</duration>");
            line(out, 6, "</backup>");
            at = point;
        }
        out += tempoDirectionXML(change->second);
    }
}

// A pickup makes the first measure number 0 and implicit, so it is not counted; measure 1 then
// goes through measureOpeningXML like any later one.
std::string firstMeasureOpeningXML(const MeasureContext& context) {
    const int64_t measure = context.meter.anacrusis() > Fraction::zero ? 0 : 1;
    std::string out;
    line(out, 4, measure == 0 ? "<measure number=\"0\" implicit=\"yes\">" : "<measure number=\"1\">");
    out += firstMeasureAttributesXML(context);
    // The tempo every player takes unmarked is not printed: a score that states none is written without one.
    if (context.bpm != unmarkedBPM) out += tempoDirectionXML(context.bpm);
    // The first measure's start carries the score's tempo; a change there is never written.
    if (measure == 0) tempoChangesXML(measure, context, out);
    rehearsalFor(measure, context, out);
    out += leftBarlineXML(measure, context.repeats);
    return out;
}

std::string measureOpeningXML(int64_t measure, const MeasureContext& context) {
    std::string out;
    line(out, 4, "<measure number=\"" + std::to_string(measure) + "\">");
    // Measure 1 is skipped because the first measure's attributes already state its signature,
    // also when that measure is a pickup.
    if (measure >= 2) {
        // An irregular bar keeps its signature: notation programs take its length from its notes.
        const TimeSignature& now = context.meter.timeSignature(measure);
        if (!(now == context.meter.timeSignature(measure - 1))) {
            line(out, 6, "<attributes>");
            timeLines(out, now);
            line(out, 6, "</attributes>");
        }
    }
    tempoChangesXML(measure, context, out);
    rehearsalFor(measure, context, out);
    out += leftBarlineXML(measure, context.repeats);
    return out;
}

// A forward repeat and the start of an ending at the same measure share one barline, with bar
// style, ending and repeat in the order the schema asks for. Without either, nothing is written.
std::string leftBarlineXML(int64_t measure, const RepeatStructure& repeats) {
    if (repeats.isEmpty()) return {};
    const bool forward = repeats.forwardRepeatMeasures.contains(measure);
    const auto ending = std::find_if(repeats.endings.begin(), repeats.endings.end(),
                                     [&](const Ending& e) { return e.startMeasure() == measure; });
    const bool starts = ending != repeats.endings.end();
    if (!forward && !starts) return {};
    std::string out;
    line(out, 6, "<barline location=\"left\">");
    if (forward) line(out, 8, "<bar-style>heavy-light</bar-style>");
    if (starts) line(out, 8, "<ending number=\"" + std::to_string(ending->number()) + "\" type=\"start\"/>");
    if (forward) line(out, 8, "<repeat direction=\"forward\"/>");
    line(out, 6, "</barline>");
    return out;
}

// A backward repeat, the stop of an ending or a style set for the measure each call for a barline
// here. The repeat's light-heavy style wins over a set one, and an ending that stops alone writes
// no bar style.
std::string rightBarlineXML(int64_t measure, const RepeatStructure& repeats,
                            const std::map<int64_t, BarlineStyle>& measureBarlines) {
    const bool backward = repeats.backwardRepeatMeasures.contains(measure);
    const auto ending = std::find_if(repeats.endings.begin(), repeats.endings.end(),
                                     [&](const Ending& e) { return e.stopMeasure() == measure; });
    const bool stops = ending != repeats.endings.end();
    const auto style = measureBarlines.find(measure);
    const bool styled = style != measureBarlines.end();
    if (!backward && !stops && !styled) return {};
    std::string out;
    line(out, 6, "<barline location=\"right\">");
    if (backward)
        line(out, 8, "<bar-style>light-heavy</bar-style>");
    else if (styled)
        line(out, 8, "<bar-style>" + std::string(musicXMLBarStyle(style->second)) + "</bar-style>");
    if (stops) {
        int64_t lastStop = 0;
        for (const Ending& e : repeats.endings)
            lastStop = std::max(lastStop, e.stopMeasure());
        // An ending's own `open` setting decides first. Otherwise only the last of two or more
        // endings, with no backward repeat at its end, is left open. With endings that stop at
        // measures 4 and 5 and a backward repeat at 4, measure 4 writes "stop" and measure 5
        // "discontinue".
        const bool discontinue =
            ending->open().value_or(repeats.endings.size() >= 2 && !backward && measure == lastStop);
        line(out, 8,
             "<ending number=\"" + std::to_string(ending->number()) + "\" type=\"" +
                 (discontinue ? "discontinue" : "stop") + "\"/>");
    }
    if (backward) {
        // The number of times is printed only when one is recorded for this measure; otherwise the
        // count is left to the reader.
        const auto times = repeats.repeatTimes.find(measure);
        line(out, 8,
             times == repeats.repeatTimes.end()
                 ? std::string("<repeat direction=\"backward\"/>")
                 : "<repeat direction=\"backward\" times=\"" + std::to_string(times->second) + "\"/>");
    }
    line(out, 6, "</barline>");
    return out;
}

// The tempo changes come first because their backups are measured from the end of the notes.
std::string measureClosingXML(int64_t measure, const MeasureContext& context) {
    std::string out;
    midBarTempoChangesXML(measure, context, out);
    out += rightBarlineXML(measure, context.repeats, context.measureBarlines);
    line(out, 4, "</measure>");
    return out;
}

} // namespace QuenmoorSynth::musicxmlexport
