/*
 * Pins down how letters, accidentals, note names and pitches turn into numbers, mostly through
 * tables of literal expected values. The first two tests cover the parts of a spelled note:
 * semitone offsets, rounding and glyphs. The later ones put the ways to write a pitch (a MIDI
 * number, a frequency, a name with an octave) through the same conversions, equality, hashing and
 * octave mapping. The case tables are looped over under a SCOPED_TRACE, so a failure names the row
 * it came from.
 */
#include "QuenmoorSynth/score/Pitch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <unordered_set>

using QuenmoorSynth::Accidental;
using QuenmoorSynth::Letter;
using QuenmoorSynth::NoteName;
using QuenmoorSynth::Pitch;

namespace {

TEST(Pitch, LettersAndAccidentals) {
    const int64_t roots[] = {0, 2, 4, 5, 7, 9, 11};
    for (size_t i = 0; i < QuenmoorSynth::allLetters.size(); ++i) {
        EXPECT_EQ(QuenmoorSynth::rootSemitone(QuenmoorSynth::allLetters[i]), roots[i]);
        EXPECT_EQ(QuenmoorSynth::letterIndex(QuenmoorSynth::allLetters[i]), static_cast<int64_t>(i));
    }
    // Indexes outside 0 to 6 wrap around the seven letters: -1 lands on 6, which is b, and 9 on 9
    // - 7 = 2, which is e.
    EXPECT_EQ(QuenmoorSynth::letterAtIndex(-1), Letter::b);
    EXPECT_EQ(QuenmoorSynth::letterAtIndex(9), Letter::e);
    // These three tables run parallel to allAccidentals, from double flat to double sharp, and
    // need one entry per accidental because the loop takes its bound from that array.
    const double semitones[] = {-2.0, -1.5, -1.0, -0.5, 0.0, 0.5, 1.0, 1.5, 2.0};
    const int64_t cents[] = {-200, -150, -100, -50, 0, 50, 100, 150, 200};
    const bool quarter[] = {false, true, false, true, false, true, false, true, false};
    for (size_t i = 0; i < QuenmoorSynth::allAccidentals.size(); ++i) {
        const Accidental accidental = QuenmoorSynth::allAccidentals[i];
        EXPECT_EQ(QuenmoorSynth::semitones(accidental), semitones[i]);
        EXPECT_EQ(QuenmoorSynth::cents(accidental), cents[i]);
        EXPECT_EQ(QuenmoorSynth::isQuarterTone(accidental), quarter[i]);
    }
    EXPECT_EQ(QuenmoorSynth::glyph(Accidental::doubleFlat), "\U0001D12B");
    EXPECT_EQ(QuenmoorSynth::glyph(Accidental::threeQuarterSharp), "\u266Fd");
    EXPECT_EQ(QuenmoorSynth::glyph(Accidental::quarterFlat), "\u266Dq");
}

TEST(Pitch, NoteNameSemitonesAndGlyphs) {
    struct Case {
        NoteName name;
        // Counted from the C of the name's own octave and not folded into 0 to 11: b sharp gives
        // 11 + 1 = 12 and c flat 0 - 1 = -1.
        double semitones;
        // The offset rounded to a whole number, halves away from zero: 0.5 gives 1, -0.5 gives -1
        // and 2.5 gives 3.
        int64_t semitone;
        // Empty when the offset isn't whole, so a caller can tell an exact semitone from a rounded
        // one.
        std::optional<int64_t> semitoneInt;
        std::string glyph;
    };
    const Case cases[] = {
        {NoteName::bSharp, 12.0, 12, 12, "B\u266F"},
        {NoteName::cFlat, -1.0, -1, -1, "C\u266D"},
        {NoteName::cDoubleFlat, -2.0, -2, -2, "C\U0001D12B"},
        {NoteName::cQuarterSharp, 0.5, 1, std::nullopt, "C\u266Fq"},
        {NoteName::cQuarterFlat, -0.5, -1, std::nullopt, "C\u266Dq"},
        {NoteName::cThreeQuarterSharp, 1.5, 2, std::nullopt, "C\u266Fd"},
        {NoteName::eThreeQuarterFlat, 2.5, 3, std::nullopt, "E\u266Dd"},
        {NoteName::eDoubleSharp, 6.0, 6, 6, "E\U0001D12A"},
        {NoteName::c, 0.0, 0, 0, "C"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.glyph);
        EXPECT_EQ(c.name.semitones(), c.semitones);
        EXPECT_EQ(c.name.semitone(), c.semitone);
        EXPECT_EQ(c.name.semitoneInt(), c.semitoneInt);
        EXPECT_EQ(c.name.glyph(), c.glyph);
    }
    // Both names sit one semitone above C, yet they differ: equality goes by spelling, not by
    // sound.
    EXPECT_NE(NoteName::cSharp, NoteName::dFlat);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(NoteName::gThreeQuarterFlat, (NoteName{Letter::g, Accidental::threeQuarterFlat}));
    EXPECT_EQ(NoteName::bDoubleSharp.description(), "bDoubleSharp");
}

TEST(Pitch, MidiValuesAndFrequencies) {
    struct Case {
        Pitch pitch;
        std::optional<double> fractional;
        std::optional<int64_t> note;
    };
    // A value outside 0 to 127 gives no number instead of being clamped. A named pitch works out
    // as 12 * (octave + 1) plus its offset: c quarter sharp 4 is 60 + 0.5 = 60.5, and c flat -1 is
    // 0 - 1 = -1, which is out of range.
    const Case cases[] = {
        {Pitch::midi(128), std::nullopt, std::nullopt},
        {Pitch::midi(-5), std::nullopt, std::nullopt},
        {Pitch::rest, std::nullopt, std::nullopt},
        {Pitch::midi(0), 0.0, 0},
        {Pitch::freq(440.0), 69.0, 69},
        {Pitch::freq(0.0), std::nullopt, std::nullopt},
        {Pitch::freq(-1.0), std::nullopt, std::nullopt},
        {Pitch::freq(NAN), std::nullopt, std::nullopt},
        {Pitch::freq(30000.0), std::nullopt, std::nullopt},
        {Pitch::named(NoteName::cQuarterSharp, 4), 60.5, 61},
        {Pitch::named(NoteName::bSharp, 4), 72.0, 72},
        {Pitch::named(NoteName::cFlat, 4), 59.0, 59},
        {Pitch::named(NoteName::c, -1), 0.0, 0},
        {Pitch::named(NoteName::g, 9), 127.0, 127},
        {Pitch::named(NoteName::gSharp, 9), std::nullopt, std::nullopt},
        {Pitch::named(NoteName::cFlat, -1), std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pitch.description());
        EXPECT_EQ(c.pitch.midiNoteFractional(), c.fractional);
        EXPECT_EQ(c.pitch.midiNote(), c.note);
        // 30000 Hz is the one row with a frequency but no MIDI number: it is positive and finite,
        // yet lies above note 127, which is about 12544 Hz.
        EXPECT_EQ(c.pitch.frequency().has_value(),
                  c.fractional.has_value() || c.pitch == Pitch::freq(30000.0));
    }
    EXPECT_NEAR(*Pitch::midi(0).frequency(), 8.1758, 1e-4);
    EXPECT_NEAR(*Pitch::freq(450.0).midiNoteFractional(), 69.389, 1e-3);
    EXPECT_EQ(Pitch::freq(450.0).midiNote(), 69);
    EXPECT_EQ(Pitch::named(NoteName::a, 4).frequency(), 440.0);
    EXPECT_EQ(Pitch::freq(30000.0).frequency(), 30000.0);
}

TEST(Pitch, RestsAndEquality) {
    EXPECT_TRUE(Pitch::rest.isRest());
    EXPECT_FALSE(Pitch::midi(0).isRest());
    // These three comparisons cover one sound, 440 Hz, written in three ways. Equality compares
    // the form as well, so none of them match.
    EXPECT_NE(Pitch::midi(69), Pitch::freq(440.0));
    EXPECT_NE(Pitch::midi(69), Pitch::named(NoteName::a, 4));
    EXPECT_NE(Pitch::freq(440.0), Pitch::named(NoteName::a, 4));
    EXPECT_EQ(Pitch::named(NoteName::a, 4), Pitch::named(NoteName::a, 4));
    EXPECT_NE(Pitch::named(NoteName::a, 4), Pitch::named(NoteName::a, 5));
    // Six entries leave four. The repeated midi(69) collapses, and so do -0.0 and 0.0, which are
    // equal as doubles and therefore have to hash alike.
    const std::unordered_set<Pitch> set{Pitch::midi(69), Pitch::freq(440.0), Pitch::named(NoteName::a, 4),
                                        Pitch::midi(69), Pitch::freq(-0.0),  Pitch::freq(0.0)};
    EXPECT_EQ(set.size(), 4u);
}

TEST(Pitch, MapIntoRangeMovesByWholeOctaves) {
    const Pitch low = Pitch::midi(60), high = Pitch::midi(72);
    struct Case {
        Pitch pitch, low, high, expected;
    };
    // The result keeps the form it came in: 40 rises by 24 to 64, e2 becomes e4 and 110 Hz doubles
    // to 220. Both bounds count as inside, and the move stops at the first fit, so 48 goes to 60
    // and not on to 72. The pitch comes back unchanged when no octave of it fits (61 into 62 to
    // 64), when the bounds are reversed, or when it or a bound is a rest.
    const Case cases[] = {
        {Pitch::midi(40), low, high, Pitch::midi(64)},
        {Pitch::midi(80), low, high, Pitch::midi(68)},
        {Pitch::named(NoteName::e, 2), low, high, Pitch::named(NoteName::e, 4)},
        {Pitch::freq(110.0), Pitch::midi(57), Pitch::midi(69), Pitch::freq(220.0)},
        {Pitch::midi(61), Pitch::midi(62), Pitch::midi(64), Pitch::midi(61)},
        {Pitch::midi(40), high, low, Pitch::midi(40)},
        {Pitch::midi(64), low, high, Pitch::midi(64)},
        {Pitch::rest, low, high, Pitch::rest},
        {Pitch::midi(40), Pitch::rest, high, Pitch::midi(40)},
        {Pitch::midi(48), low, high, Pitch::midi(60)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pitch.description() + " into " + c.low.description() + " ... " + c.high.description());
        EXPECT_EQ(c.pitch.mapIntoRange(c.low, c.high), c.expected);
    }
}

} // namespace
