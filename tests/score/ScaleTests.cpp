/*
 * Checks that scales are spelled with the right letters, that degrees can be looked up by name and
 * turned into pitches in the right octave, and that bad input is refused with a typed error. A
 * scale is built from a tonic plus intervals, note names or pitches, and is read back as an
 * ordered list of names beginning with the tonic. Key signatures come last, with their count of
 * fifths, their mode and the limit of seven either way.
 */
#include "QuenmoorSynth/score/KeySignature.hpp"
#include "QuenmoorSynth/score/NotationValueError.hpp"
#include "QuenmoorSynth/score/Scale.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using QuenmoorSynth::IntervalError;
using QuenmoorSynth::KeySignature;
using QuenmoorSynth::NotationValueError;
using QuenmoorSynth::NoteName;
using QuenmoorSynth::Pitch;
using QuenmoorSynth::Scale;
using QuenmoorSynth::ScaleDegree;
using QuenmoorSynth::ScaleError;

namespace {

// Joins the glyphs of the degrees with single spaces, so that an expected scale is one readable
// string and a wrong spelling shows up as text in the failure.
std::string spelled(const Scale& scale) {
    std::string text;
    for (const NoteName& name : scale.degrees())
        text += (text.empty() ? "" : " ") + name.glyph();
    return text;
}

TEST(Scale, NamedScalesAreSpelledFromTheirIntervals) {
    struct Case {
        const char* label;
        std::function<Scale(NoteName)> make;
        NoteName tonic;
        std::string expected;
    };
    // The seven-note scales use each letter once, which is why F sharp major ends on E sharp and
    // not on F. Scales of other sizes may repeat a letter or skip one: the blues scale on A has
    // both E flat and E, but no B.
    const Case cases[] = {
        {"major C", Scale::major, NoteName::c, "C D E F G A B"},
        {"major F#", Scale::major, NoteName::fSharp, "F\u266F G\u266F A\u266F B C\u266F D\u266F E\u266F"},
        {"chromatic C", Scale::chromatic, NoteName::c,
         "C C\u266F D D\u266F E F F\u266F G G\u266F A A\u266F B"},
        {"dorian D", Scale::dorian, NoteName::d, "D E F G A B C"},
        {"locrian B", Scale::locrian, NoteName::b, "B C D E F G A"},
        {"harmonic minor A", Scale::harmonicMinor, NoteName::a, "A B C D E F G\u266F"},
        {"whole tone C", Scale::wholeTone, NoteName::c, "C D E F\u266F G\u266F A\u266F"},
        {"blues A", Scale::blues, NoteName::a, "A C D E\u266D E G"},
        {"octatonic half-whole C", Scale::octatonicHalfWhole, NoteName::c,
         "C D\u266D E\u266D E F\u266F G A B\u266D"},
        {"major E flat", Scale::major, NoteName::eFlat, "E\u266D F G A\u266D B\u266D C D"},
        {"minor pentatonic E", Scale::minorPentatonic, NoteName::e, "E G A B D"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Scale scale = c.make(c.tonic);
        EXPECT_EQ(spelled(scale), c.expected);
        EXPECT_EQ(scale.tonic(), c.tonic);
    }
    EXPECT_EQ(Scale::ionian(NoteName::g), Scale::major(NoteName::g));
    EXPECT_EQ(Scale::aeolian(NoteName::g), Scale::naturalMinor(NoteName::g));
    // The octave above the tonic isn't a degree of its own, so a major scale counts seven and not
    // eight.
    EXPECT_EQ(Scale::major(NoteName::c).count(), 7);
}

TEST(Scale, ConstructorsRefuseBadInput) {
    // Written out by hand because a quarter-tone tonic raises an IntervalError, while the helper
    // below is made for ScaleError.
    try {
        Scale::major(NoteName::cQuarterSharp);
        ADD_FAILURE() << "a quarter-tone tonic was accepted";
    } catch (const IntervalError& error) {
        EXPECT_EQ(error, IntervalError::quarterToneUnsupported());
    }
    // Runs the call and hands back the ScaleError it throws, so that whole error values can be
    // compared. If nothing is thrown, the emptyDegrees at the end is there only to have something
    // to return. Where emptyDegrees is also the expected value, the recorded failure alone makes
    // the test fail.
    auto scaleErrorOf = [](auto call) {
        try {
            call();
        } catch (const ScaleError& error) {
            return error;
        }
        ADD_FAILURE() << "no ScaleError";
        return ScaleError::emptyDegrees();
    };
    const ScaleError mismatch = scaleErrorOf([] {
        Scale(NoteName::c, std::vector<NoteName>{NoteName::d, NoteName::e});
    });
    // The first degree has to be the tonic itself; the error carries both names and what() spells
    // them out.
    EXPECT_EQ(mismatch, ScaleError::tonicMismatch(NoteName::c, NoteName::d));
    EXPECT_STREQ(mismatch.what(), "tonicMismatch(tonic: c, firstDegree: d)");
    // The element type is spelled out because a bare pair of braces could stand for names,
    // intervals or pitches. All three forms refuse an empty list with the same error.
    EXPECT_EQ(scaleErrorOf([] { Scale(NoteName::c, std::vector<NoteName>{}); }), ScaleError::emptyDegrees());
    EXPECT_EQ(scaleErrorOf([] { Scale(NoteName::c, std::vector<QuenmoorSynth::Interval>{}); }),
              ScaleError::emptyDegrees());
    EXPECT_EQ(scaleErrorOf([] { Scale(NoteName::c, std::vector<Pitch>{}); }), ScaleError::emptyDegrees());
    const ScaleError nonNamed = scaleErrorOf([] {
        Scale(NoteName::c, std::vector<Pitch>{Pitch::named(NoteName::c, 4), Pitch::midi(64)});
    });
    // A MIDI number carries no letter or accidental, so no degree can be spelled from it, even
    // though c4 before it is fine.
    EXPECT_EQ(nonNamed, ScaleError::nonNamedPitch(Pitch::midi(64)));
    EXPECT_STREQ(nonNamed.what(), "nonNamedPitch(midi(64))");
    // Only the names are taken over, in the order given: c4 and e2 become c, e, although e2 is the
    // lower pitch.
    const Scale fromPitches(NoteName::c,
                            std::vector<Pitch>{Pitch::named(NoteName::c, 4), Pitch::named(NoteName::e, 2)});
    EXPECT_EQ(fromPitches.degrees(), (std::vector<NoteName>{NoteName::c, NoteName::e}));
}

TEST(Scale, DegreeLookupInFourStages) {
    const Scale cMajor = Scale::major(NoteName::c);
    const Scale pentatonic = Scale::majorPentatonic(NoteName::c);
    struct Case {
        // A reference, so the scales above have to outlive the table.
        const Scale& scale;
        NoteName name;
        // A degree index counted from 0, then the alteration in semitones: f sharp in C major is
        // {3, 1}, the fourth degree raised by one.
        ScaleDegree expected;
    };
    // The order of the stages decides the answer. F flat shares its letter with F, but the
    // enharmonic stage comes first and finds E, so it is {2, 0} and not {3, -1}. The pentatonic
    // scale has neither F nor B, so those names fall through to the nearest degree, which may lie
    // across the octave, as C does for b.
    const Case cases[] = {
        {cMajor, NoteName::e, {2, 0}},           // exact
        {cMajor, NoteName::fFlat, {2, 0}},       // enharmonic
        {cMajor, NoteName::fSharp, {3, 1}},      // same letter
        {cMajor, NoteName::bSharp, {0, 0}},      // enharmonic with C
        {cMajor, NoteName::bFlat, {6, -1}},      // same letter
        {pentatonic, NoteName::fSharp, {3, -1}}, // nearest: G lowered, not E raised by two
        {pentatonic, NoteName::f, {2, 1}},       // nearest: E raised, G is two semitones away
        {pentatonic, NoteName::b, {0, -1}},      // C is one semitone up, A two down
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.glyph());
        EXPECT_EQ(c.scale.degree(c.name), c.expected);
    }
    // Membership follows sound and not spelling: b sharp counts because it matches C.
    EXPECT_TRUE(cMajor.contains(NoteName::bSharp));
    EXPECT_FALSE(cMajor.contains(NoteName::fSharp));
}

TEST(Scale, NamesAndPitchesAtDegrees) {
    const Scale cMajor = Scale::major(NoteName::c);
    // Degrees wrap in both directions: -1 is the last of the seven, and -8 is one full turn
    // further down, so it is b again.
    EXPECT_EQ(cMajor.noteName(-1), NoteName::b);
    EXPECT_EQ(cMajor.noteName(7), NoteName::c);
    EXPECT_EQ(cMajor.noteName(-8), NoteName::b);
    // Each full turn of seven degrees shifts the octave by one. Degree -8 is two turns down plus
    // 6, which is b in octave 4 - 2 = 2.
    EXPECT_EQ(cMajor.pitch(0, 4), Pitch::named(NoteName::c, 4));
    EXPECT_EQ(cMajor.pitch(7, 4), Pitch::named(NoteName::c, 5));
    EXPECT_EQ(cMajor.pitch(-1, 4), Pitch::named(NoteName::b, 3));
    EXPECT_EQ(cMajor.pitch(-8, 4), Pitch::named(NoteName::b, 2));
    // The octave passed in belongs to the tonic, but octave numbers change at C. Counting up from
    // a4, the third degree is therefore already c5, while the degree just below the tonic is still
    // g4.
    const Scale aMinor = Scale::naturalMinor(NoteName::a);
    EXPECT_EQ(aMinor.pitch(0, 4), Pitch::named(NoteName::a, 4));
    EXPECT_EQ(aMinor.pitch(2, 4), Pitch::named(NoteName::c, 5));
    EXPECT_EQ(aMinor.pitch(-1, 4), Pitch::named(NoteName::g, 4));
}

TEST(Scale, EqualityAndHashFollowTonicAndDegrees) {
    EXPECT_EQ(Scale::major(NoteName::d), Scale(NoteName::d, Scale::major(NoteName::d).degrees()));
    EXPECT_NE(Scale::major(NoteName::c), Scale::lydian(NoteName::c));
    // Equal scales have to hash alike, whichever of the two names built them.
    EXPECT_EQ(std::hash<Scale>{}(Scale::ionian(NoteName::g)), std::hash<Scale>{}(Scale::major(NoteName::g)));
}

TEST(KeySignature, NamedKeysAndModes) {
    // Positive fifths count sharps and negative ones flats: six sharps for F sharp major, seven
    // flats for C flat major.
    EXPECT_EQ(KeySignature::fSharpMajor.fifths(), 6);
    EXPECT_EQ(KeySignature::cFlatMajor.fifths(), -7);
    EXPECT_EQ(KeySignature::aSharpMinor, KeySignature(7, KeySignature::Mode::minor));
    // Both have no sharps or flats, so only the mode tells them apart.
    EXPECT_NE(KeySignature::cMajor, KeySignature::aMinor);
    EXPECT_EQ(KeySignature::modeFromRawValue("minor"), KeySignature::Mode::minor);
    // The match is case-sensitive, and text that doesn't match gives an empty result, not an
    // exception.
    EXPECT_EQ(KeySignature::modeFromRawValue("Major"), std::nullopt);
    EXPECT_EQ(KeySignature::rawValue(KeySignature::Mode::major), "major");
    EXPECT_NE(std::hash<KeySignature>{}(KeySignature::cMajor),
              std::hash<KeySignature>{}(KeySignature::aMinor));
}

TEST(KeySignature, RefusesMoreThanSevenSharpsOrFlats) {
    // INT64_MIN has no positive counterpart in 64 bits, so the range check must work without
    // negating the value or taking its absolute value.
    for (int64_t fifths : std::vector<int64_t>{8, -8, 100, INT64_MIN}) {
        try {
            KeySignature(fifths, KeySignature::Mode::major);
            ADD_FAILURE() << fifths << " fifths were accepted";
        } catch (const NotationValueError& error) {
            EXPECT_EQ(error.kind(), NotationValueError::Kind::keySignatureFifths);
            // The message has to contain the refused number, so that whoever reads it can tell
            // which value was wrong.
            EXPECT_NE(std::string(error.what()).find(std::to_string(fifths)), std::string::npos)
                << error.what();
        }
    }
    EXPECT_NO_THROW(KeySignature(-7, KeySignature::Mode::minor));
}

} // namespace
