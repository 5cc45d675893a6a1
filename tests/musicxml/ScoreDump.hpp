/*
 * Turns a score into plain text by walking it once and only reading it. dumpScore is the entry
 * point: it writes the score-wide facts in a fixed order, then one header line per part, and hands
 * each part's elements to dumpElements. That function appends to the same stream and calls itself
 * for nested elements, indenting two more spaces per level. The small text helpers turn single
 * values into words or numbers and keep no state, so equal scores give equal text.
 */
#pragma once

// A score as reviewable text, one line per fact and per element, for the reader's golden files:
//
//   bpm 120
//   meter 1:4/4[1,1,1,1] anacrusis 0/1
//   key 0 major
//   repeats forward [3] backward [6] endings [1:5-6]
//   tempo-change 9 80
//   part "Piano" clef treble key - transpose -
//     voice 1
//       note named(c, 5) 1/2 mf normal v0
//
// Notes and chords give pitch, exact duration, dynamic, articulation and voice field, and "tie" when tied.

#include "QuenmoorSynth/QuenmoorSynth.hpp"

#include <sstream>
#include <string>

namespace QuenmoorTest {

// The denominator is written even when it is 1, so a whole value still reads as a fraction.
inline std::string fractionText(const QuenmoorSynth::Fraction& f) {
    return std::to_string(f.num()) + "/" + std::to_string(f.den());
}

// A duration with no fraction form is written as beats(...), so a golden file shows which
// durations are exact and which are only a decimal count.
inline std::string durationText(const QuenmoorSynth::NoteDuration& d) {
    if (const auto f = d.asFraction()) return fractionText(*f);
    return "beats(" + QuenmoorSynth::doubleDescription(d.beats()) + ")";
}

// The first match wins: a named mark, followed by @ and its own playback level if it has one, then
// niente, then the bare level. Only dynamics without a name reach raw(...).
inline std::string dynamicText(const QuenmoorSynth::Dynamic& d) {
    if (const auto name = d.musicXMLDynamic())
        return std::string(*name) +
               (d.ownPlaybackLevel() ? "@" + QuenmoorSynth::doubleDescription(*d.ownPlaybackLevel()) : "");
    if (d == QuenmoorSynth::Dynamic::niente) return "niente";
    return "raw(" + QuenmoorSynth::doubleDescription(d.rawLevel()) + ")";
}

inline std::string clefText(QuenmoorSynth::Clef clef) {
    using QuenmoorSynth::Clef;
    switch (clef) {
    case Clef::treble:
        return "treble";
    case Clef::bass:
        return "bass";
    case Clef::alto:
        return "alto";
    case Clef::tenor:
        return "tenor";
    case Clef::treble8vb:
        return "treble8vb";
    case Clef::percussion:
        return "percussion";
    case Clef::auto_:
        return "auto";
    }
    return "?";
}

inline std::string articulationText(QuenmoorSynth::Articulation a) {
    // Indexed by the enumerator's numeric value, so the names must stay in the order Articulation
    // declares them, one for each enumerator. One inserted in the middle would shift every later
    // name.
    static const char* names[] = {"normal", "staccato", "staccatissimo", "legato",
                                  "tenuto", "accent",   "marcato"};
    return names[static_cast<int>(a)];
}

inline void dumpElements(const QuenmoorSynth::ScoreElements& elements, const std::string& indent,
                         std::ostringstream& out) {
    using Kind = QuenmoorSynth::ScoreElement::Kind;
    for (const auto& e : elements) {
        out << indent;
        switch (e.kind()) {
        case Kind::note:
        case Kind::chord: {
            const auto& s = e.sounding();
            out << (e.kind() == Kind::note ? "note" : "chord");
            for (const auto& p : s.pitches)
                out << ' ' << p.description();
            out << ' ' << durationText(s.duration) << ' ' << dynamicText(s.dynamic) << ' '
                << articulationText(s.articulation) << " v" << s.voice << (s.tie ? " tie" : "") << '\n';
            break;
        }
        case Kind::rest:
            out << "rest " << durationText(e.restValue().duration) << '\n';
            break;
        case Kind::displayed:
            // A rest that is merely hidden takes one line of its own. The break leaves the switch,
            // so the general wrapper output below is skipped.
            if (e.wrapped().kind() == Kind::rest &&
                e.wrapper().display.notehead == QuenmoorSynth::Notehead::hidden) {
                out << "unprinted rest " << durationText(e.wrapped().restValue().duration) << '\n';
                break;
            }
            out << "displayed\n";
            // The wrapped element goes in as a list of one, so it prints exactly as it would
            // unwrapped, one level deeper.
            dumpElements({e.wrapped()}, indent + "  ", out);
            break;
        case Kind::grace:
            out << "grace " << e.graceValue().pitch.description()
                << (e.graceValue().slashed ? " slashed" : "") << '\n';
            break;
        case Kind::clefChange:
            out << "clef-change " << clefText(e.clef()) << '\n';
            break;
        case Kind::pedal:
            out << "pedal " << (e.pedalKind() == QuenmoorSynth::PedalKind::start ? "start" : "stop") << '\n';
            break;
        case Kind::voice:
            out << "voice " << e.group().number << '\n';
            dumpElements(e.group().elements, indent + "  ", out);
            break;
        case Kind::wedge:
            out << "wedge "
                << (e.group().wedge == QuenmoorSynth::WedgeKind::crescendo ? "crescendo" : "diminuendo")
                << '\n';
            dumpElements(e.group().elements, indent + "  ", out);
            break;
        // Kinds without a case above still leave a line with their name, but a change inside such
        // an element does not show in the dump.
        default:
            out << QuenmoorSynth::caseName(e.kind()) << '\n';
            break;
        }
    }
}

inline std::string keyText(const QuenmoorSynth::KeySignature& key) {
    return std::to_string(key.fifths()) + " " +
           std::string(QuenmoorSynth::KeySignature::rawValue(key.mode()));
}

inline std::string dumpScore(const QuenmoorSynth::Score& score) {
    std::ostringstream out;
    // Streaming a double directly would round it to six significant digits, so tempos go through
    // doubleDescription.
    out << "bpm " << QuenmoorSynth::doubleDescription(score.bpm()) << '\n';
    out << "meter";
    // A 7/8 segment from bar 5 grouped 2, 2 and 3 gives " 5:7/8[2,2,3]".
    for (const auto& segment : score.meterMap().segments()) {
        const auto& ts = segment.timeSignature;
        out << ' ' << segment.startBar << ':' << ts.numerator() << '/' << ts.denominator() << '[';
        for (size_t i = 0; i < ts.beatGrouping().size(); ++i)
            out << (i ? "," : "") << ts.beatGrouping()[i];
        out << ']';
    }
    out << " anacrusis " << fractionText(score.meterMap().anacrusis());
    // Only bars listed as irregular appear, on the same meter line: bar 9 with length 1/2 adds "
    // bar 9:1/2".
    for (const auto& [bar, length] : score.meterMap().irregularBars())
        out << " bar " << bar << ':' << fractionText(length);
    out << '\n';
    out << "key " << keyText(score.keySignature()) << '\n';
    const auto& r = score.repeats();
    out << "repeats forward [";
    for (auto it = r.forwardRepeatMeasures.begin(); it != r.forwardRepeatMeasures.end(); ++it)
        out << (it == r.forwardRepeatMeasures.begin() ? "" : ",") << *it;
    out << "] backward [";
    for (auto it = r.backwardRepeatMeasures.begin(); it != r.backwardRepeatMeasures.end(); ++it)
        out << (it == r.backwardRepeatMeasures.begin() ? "" : ",") << *it;
    out << "] endings [";
    // Ending 2 over measures 7 to 8 reads "2:7-8", with " open" added when it is flagged so. An
    // unset flag and a false one print alike.
    for (size_t i = 0; i < r.endings.size(); ++i)
        out << (i ? "," : "") << r.endings[i].number() << ':' << r.endings[i].startMeasure() << '-'
            << r.endings[i].stopMeasure() << (r.endings[i].open().value_or(false) ? " open" : "");
    out << "]";
    for (const auto& [measure, times] : r.repeatTimes)
        out << " times " << measure << ':' << times;
    out << "\n";
    for (const auto& change : score.tempoChanges()) {
        out << "tempo-change " << change.measure() << ' ' << QuenmoorSynth::doubleDescription(change.bpm());
        // A change with zero offset stays short, as "tempo-change 9 80"; an offset of 1/4 makes it
        // "tempo-change 9 80 at 1/4".
        if (!change.offset().isZero()) out << " at " << fractionText(change.offset());
        out << '\n';
    }
    for (const auto& [measure, text] : score.rehearsalMarks())
        out << "rehearsal " << measure << " \"" << text << "\"\n";
    for (const auto& part : score.parts()) {
        out << "part \"" << part.name() << "\" clef " << clefText(part.clef()) << " key "
            << (part.keySignature() ? keyText(*part.keySignature()) : "-") << " transpose ";
        // A dash marks a part with no transposition at all, which keeps it distinct from one that
        // states 0,0,0.
        if (const auto& t = part.transpose())
            out << t->chromatic << ',' << t->diatonic << ',' << t->octaveChange;
        else
            out << '-';
        out << '\n';
        dumpElements(part.elements(), "  ", out);
    }
    return out.str();
}

} // namespace QuenmoorTest
