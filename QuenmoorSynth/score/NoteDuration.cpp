/*
 * Defines the named note lengths, dots and scales durations, and splits lengths into notes that
 * MusicXML can name. A duration is either an exact fraction of quarter notes or a floating-point
 * count of beats, and dotting or scaling keeps the form it finds. The MusicXML functions share two
 * tables, note types and dot factors, and the greedy split relies on both running from largest to
 * smallest.
 */
#include "QuenmoorSynth/score/NoteDuration.hpp"

#include "QuenmoorSynth/score/HashCombine.hpp"

namespace QuenmoorSynth {

// constinit: fixed when the library is loaded, so initialisers in other files may read them.
constinit const NoteDuration NoteDuration::zero{Fraction(0, 1)};
// Lengths count in quarter notes, so a whole is 4 and an eighth 1/2. Names come in pairs of equal
// value, such as half and minim.
constinit const NoteDuration NoteDuration::doubleWhole{Fraction(8, 1)};
constinit const NoteDuration NoteDuration::breve{Fraction(8, 1)};
constinit const NoteDuration NoteDuration::whole{Fraction(4, 1)};
constinit const NoteDuration NoteDuration::semibreve{Fraction(4, 1)};
constinit const NoteDuration NoteDuration::half{Fraction(2, 1)};
constinit const NoteDuration NoteDuration::minim{Fraction(2, 1)};
constinit const NoteDuration NoteDuration::quarter{Fraction(1, 1)};
constinit const NoteDuration NoteDuration::crotchet{Fraction(1, 1)};
constinit const NoteDuration NoteDuration::eighth{Fraction(1, 2)};
constinit const NoteDuration NoteDuration::quaver{Fraction(1, 2)};
constinit const NoteDuration NoteDuration::sixteenth{Fraction(1, 4)};
constinit const NoteDuration NoteDuration::semiquaver{Fraction(1, 4)};
constinit const NoteDuration NoteDuration::thirtySecond{Fraction(1, 8)};
constinit const NoteDuration NoteDuration::demisemiquaver{Fraction(1, 8)};
constinit const NoteDuration NoteDuration::sixtyFourth{Fraction(1, 16)};
constinit const NoteDuration NoteDuration::hemidemisemiquaver{Fraction(1, 16)};

NoteDuration NoteDuration::dotted() const {
    if (kind_ == Kind::beats) return beats(beats_ * 1.5);
    return fraction(fraction_ * Fraction(3, 2));
}

// Two dots add a half and a quarter of the length, 1 + 1/2 + 1/4 = 7/4, so a half note of 2
// becomes 7/2.
NoteDuration NoteDuration::doubleDotted() const {
    if (kind_ == Kind::beats) return beats(beats_ * 1.75);
    return fraction(fraction_ * Fraction(7, 4));
}

NoteDuration NoteDuration::scaled(const Fraction& factor) const {
    if (kind_ == Kind::beats) return beats(factor.toDouble() * beats_);
    return fraction(fraction_ * factor);
}

// The largest factor comes first, so that the split tries two dots before one and one before none.
const std::array<DotFactor, 3>& dotFactors() {
    static const std::array<DotFactor, 3> factors{DotFactor{Fraction(7, 4), 2}, DotFactor{Fraction(3, 2), 1},
                                                  DotFactor{Fraction(1, 1), 0}};
    return factors;
}

namespace {

// Bounds the split: the largest piece is a double-dotted breve of 8 * 7/4 = 14 quarters, so 64
// pieces reach at most 896 quarters.
constexpr size_t maximumPieces = 64;

} // namespace

const std::array<MusicXMLNoteTypeRow, 8>& musicXMLNoteTypes() {
    static const std::array<MusicXMLNoteTypeRow, 8> rows{
        MusicXMLNoteTypeRow{Fraction(8, 1), "breve"},  MusicXMLNoteTypeRow{Fraction(4, 1), "whole"},
        MusicXMLNoteTypeRow{Fraction(2, 1), "half"},   MusicXMLNoteTypeRow{Fraction(1, 1), "quarter"},
        MusicXMLNoteTypeRow{Fraction(1, 2), "eighth"}, MusicXMLNoteTypeRow{Fraction(1, 4), "16th"},
        MusicXMLNoteTypeRow{Fraction(1, 8), "32nd"},   MusicXMLNoteTypeRow{Fraction(1, 16), "64th"}};
    return rows;
}

// Finds exact matches only: 3/2 is a quarter with one dot, while 5 and 1/3 give nothing. The 24
// products of the two tables all differ, so no length has two spellings.
std::optional<MusicXMLNoteType> musicXMLNoteType(const Fraction& duration) {
    for (const MusicXMLNoteTypeRow& row : musicXMLNoteTypes()) {
        for (const DotFactor& dot : dotFactors()) {
            if (row.length * dot.factor == duration) return MusicXMLNoteType{row.type, dot.dots};
        }
    }
    return std::nullopt;
}

// Takes the largest notated value that still fits, again and again: 5 quarters become a whole and
// a quarter. A length of 1/3 becomes a 16th of 1/4, a 64th of 1/16 and a rest of 1/48, which is
// below the shortest value.
std::vector<MusicXMLNoteValue> musicXMLNoteValues(const Fraction& duration) {
    std::vector<MusicXMLNoteValue> pieces;
    Fraction remaining = duration;
    while (remaining > Fraction::zero && pieces.size() < maximumPieces) {
        bool fitted = false;
        for (const MusicXMLNoteTypeRow& row : musicXMLNoteTypes()) {
            for (const DotFactor& dot : dotFactors()) {
                const Fraction candidate = row.length * dot.factor;
                // Even the double-dotted value of a row is shorter than the plain value of the row
                // before it (7 against 8), so the first candidate that fits is also the largest.
                if (candidate <= remaining) {
                    pieces.push_back({candidate, row.type, dot.dots});
                    remaining -= candidate;
                    fitted = true;
                    break;
                }
            }
            if (fitted) break;
        }
        if (!fitted) {
            // Shorter than any notated value: kept at its own length under the shortest type.
            pieces.push_back({remaining, "64th", 0});
            remaining = Fraction::zero;
        }
    }
    // Only a zero or negative duration gets here. No table entry equals one, so the result is a
    // single undotted quarter type carrying the given length, and callers never receive an empty
    // list.
    if (pieces.empty()) {
        const std::optional<MusicXMLNoteType> exact = musicXMLNoteType(duration);
        pieces.push_back({duration, exact ? exact->type : "quarter", exact ? exact->dots : 0});
    }
    return pieces;
}

} // namespace QuenmoorSynth

size_t
std::hash<QuenmoorSynth::NoteDuration>::operator()(const QuenmoorSynth::NoteDuration& value) const noexcept {
    size_t seed = 0;
    // The leading 0 or 1 marks the form, so that a fraction and a beat count feed different
    // sequences: the half note feeds 0, 2, 1, and 2.0 beats feed 1, 2.0.
    if (const std::optional<QuenmoorSynth::Fraction> fraction = value.asFraction()) {
        QuenmoorSynth::detail::hashInteger(seed, 0);
        QuenmoorSynth::detail::hashInteger(seed, fraction->num());
        QuenmoorSynth::detail::hashInteger(seed, fraction->den());
    } else {
        QuenmoorSynth::detail::hashInteger(seed, 1);
        QuenmoorSynth::detail::hashDouble(seed, value.beats());
    }
    return seed;
}
