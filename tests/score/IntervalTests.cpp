/*
 * Checks interval arithmetic that keeps spelling as well as sound: an interval pairs a number of
 * letter steps with a quality, so the augmented fourth and the diminished fifth stay distinct
 * though both span 6 semitones. Tables cover the size of intervals, the ones that are refused, the
 * interval between two notes, and notes moved by an interval. Named pitches are worked out from
 * letters and semitones together, while MIDI numbers and frequencies move by semitones alone. Bad
 * musical input raises a typed error, whereas arithmetic beyond 64 bits ends the process.
 */
#include "QuenmoorSynth/score/Interval.hpp"
#include "QuenmoorSynth/score/Scale.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

using QuenmoorSynth::Interval;
using QuenmoorSynth::IntervalDirection;
using QuenmoorSynth::IntervalError;
using QuenmoorSynth::IntervalQuality;
using QuenmoorSynth::NoteName;
using QuenmoorSynth::Pitch;
using QuenmoorSynth::ScaleError;
using QuenmoorSynth::Transpose;

namespace {

constexpr IntervalDirection up = IntervalDirection::up;
constexpr IntervalDirection down = IntervalDirection::down;

// Runs the call and hands back the IntervalError it throws, so a test can look at its kind and
// payload. Another type of exception passes through and fails the test by itself. ADD_FAILURE does
// not leave the function, so the last return only supplies a value after the failure has been
// recorded.
template <typename Call>
IntervalError intervalErrorOf(Call call) {
    try {
        call();
    } catch (const IntervalError& error) {
        return error;
    }
    ADD_FAILURE() << "no IntervalError was thrown";
    return IntervalError::quarterToneUnsupported();
}

TEST(Interval, Semitones) {
    struct Case {
        Interval interval;
        int64_t semitones;
    };
    // Numbers above an octave add 12 for each one, so a major tenth is 12 + 4 = 16. Diminishing
    // starts from perfect where the number allows it, 7 - 2 = 5 for the doubly diminished fifth,
    // and otherwise from minor, 3 - 1 = 2 for the diminished third. A diminished unison is
    // therefore -1, a legal negative size.
    const Case cases[] = {
        {Interval::majorThird, 4},
        {Interval::diminishedSeventh, 9},
        {Interval::octave, 12},
        {Interval::unison, 0},
        {Interval::augmentedFourth, 6},
        {Interval::diminishedFifth, 6},
        {Interval(10, IntervalQuality::major()), 16},
        {Interval(5, IntervalQuality::diminished(2)), 5},
        {Interval(3, IntervalQuality::diminished(1)), 2},
        {Interval(1, IntervalQuality::diminished(1)), -1},
        {Interval(15, IntervalQuality::perfect()), 24},
        {Interval(6, IntervalQuality::augmented(2)), 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.interval.number()) + c.interval.quality().abbreviation());
        EXPECT_EQ(c.interval.semitones(), c.semitones);
    }
    // Numbers count both end notes, so the steps are one fewer: 8 - 1 = 7.
    EXPECT_EQ(Interval::octave.diatonicSteps(), 7);
}

TEST(Interval, RefusesImpossibleIntervals) {
    struct Case {
        int64_t number;
        IntervalQuality quality;
        IntervalError::Kind kind;
        int64_t payload;
    };
    // The payload is the interval number for the first two kinds of error but the degree for
    // invalidDegree. Compound numbers follow their simple form: 12 lies an octave above 5, which
    // takes perfect and not minor.
    const Case cases[] = {
        {0, IntervalQuality::perfect(), IntervalError::Kind::invalidNumber, 0},
        {-3, IntervalQuality::major(), IntervalError::Kind::invalidNumber, -3},
        {3, IntervalQuality::perfect(), IntervalError::Kind::qualityNumberMismatch, 3},
        {4, IntervalQuality::major(), IntervalError::Kind::qualityNumberMismatch, 4},
        {12, IntervalQuality::minor(), IntervalError::Kind::qualityNumberMismatch, 12},
        {5, IntervalQuality::augmented(0), IntervalError::Kind::invalidDegree, 0},
        {2, IntervalQuality::diminished(-1), IntervalError::Kind::invalidDegree, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        const IntervalError error = intervalErrorOf([&] { Interval(c.number, c.quality); });
        EXPECT_EQ(error.kind(), c.kind);
        EXPECT_EQ(error.number(), c.payload);
    }
    const IntervalError mismatch = intervalErrorOf([] { Interval(3, IntervalQuality::perfect()); });
    EXPECT_EQ(mismatch, IntervalError::qualityNumberMismatch(3, IntervalQuality::perfect()));
    // The text is compared in full, so rewording the message breaks this test.
    EXPECT_STREQ(mismatch.what(), "qualityNumberMismatch(number: 3, quality: perfect)");
    EXPECT_NO_THROW(Interval(1, IntervalQuality::diminished(1)));
    EXPECT_NO_THROW(Interval(3, IntervalQuality::augmented(1)));
}

TEST(Interval, Abbreviations) {
    // The letter is repeated once per degree. A degree of 0 still gives one letter, because a
    // quality may hold it; the refusal comes when an Interval is built from it.
    EXPECT_EQ(IntervalQuality::diminished(3).abbreviation(), "ddd");
    EXPECT_EQ(IntervalQuality::augmented(0).abbreviation(), "A");
    EXPECT_EQ(IntervalQuality::minor().abbreviation(), "m");
    EXPECT_EQ(IntervalQuality::perfect().abbreviation(), "P");
    EXPECT_EQ(IntervalQuality::major().abbreviation(), "M");
    EXPECT_TRUE(IntervalQuality::perfect().isPerfectClassReference());
    EXPECT_FALSE(IntervalQuality::major().isPerfectClassReference());
}

TEST(Interval, BetweenNoteNames) {
    struct Case {
        NoteName a, b;
        Interval expected;
    };
    // Names carry no octave, so the second one is taken at or above the first by letter: C to E is
    // a third, E to C a sixth. Accidentals do not change the letter count. From B sharp to C is
    // one letter step and 0 semitones, which makes a diminished second, and from C sharp to C is
    // no step and -1 semitone, a diminished unison.
    const Case cases[] = {
        {NoteName::c, NoteName::e, Interval::majorThird},
        {NoteName::e, NoteName::c, Interval::minorSixth},
        {NoteName::b, NoteName::c, Interval::minorSecond},
        {NoteName::c, NoteName::cSharp, Interval::augmentedUnison},
        {NoteName::cSharp, NoteName::c, Interval(1, IntervalQuality::diminished(1))},
        {NoteName::bSharp, NoteName::c, Interval(2, IntervalQuality::diminished(1))},
        {NoteName::f, NoteName::b, Interval::augmentedFourth},
        {NoteName::c, NoteName::c, Interval::unison},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a.glyph() + " to " + c.b.glyph());
        EXPECT_EQ(Interval::between(c.a, c.b), c.expected);
    }
    // A quarter tone is refused on either side.
    EXPECT_EQ(intervalErrorOf([] { Interval::between(NoteName::cQuarterSharp, NoteName::e); }).kind(),
              IntervalError::Kind::quarterToneUnsupported);
    EXPECT_EQ(intervalErrorOf([] { Interval::between(NoteName::c, NoteName::eThreeQuarterFlat); }).kind(),
              IntervalError::Kind::quarterToneUnsupported);
}

TEST(Interval, DirectedBetweenPitches) {
    struct Case {
        Pitch from, to;
        Interval interval;
        IntervalDirection direction;
    };
    // Written position decides the direction before sound does. C4 and B sharp 3 sound alike, yet
    // the letter lies one step lower, so the result is a diminished second down. On the same
    // letter the semitones decide: C flat 4 lies an augmented unison down, not a diminished one
    // up. Two equal pitches count as up.
    const Case cases[] = {
        {Pitch::named(NoteName::c, 4), Pitch::named(NoteName::eFlat, 3), Interval::majorSixth, down},
        {Pitch::named(NoteName::c, 4), Pitch::named(NoteName::cFlat, 4), Interval::augmentedUnison, down},
        {Pitch::named(NoteName::c, 4), Pitch::named(NoteName::bSharp, 3),
         Interval(2, IntervalQuality::diminished(1)), down},
        {Pitch::named(NoteName::c, 4), Pitch::named(NoteName::e, 5), Interval(10, IntervalQuality::major()),
         up},
        {Pitch::named(NoteName::c, 4), Pitch::named(NoteName::c, 4), Interval::unison, up},
        {Pitch::named(NoteName::bSharp, 3), Pitch::named(NoteName::c, 4),
         Interval(2, IntervalQuality::diminished(1)), up},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from.description() + " to " + c.to.description());
        // The extra parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ(Interval::directed(c.from, c.to), (Interval::Directed{c.interval, c.direction}));
    }
    // A MIDI number has no letter to count steps from, so it is refused even where it sounds the
    // same as the named pitch. The error carries the offending pitch, whichever argument it was.
    try {
        Interval::directed(Pitch::midi(60), Pitch::named(NoteName::c, 4));
        ADD_FAILURE() << "a MIDI pitch was accepted";
    } catch (const ScaleError& error) {
        EXPECT_EQ(error, ScaleError::nonNamedPitch(Pitch::midi(60)));
    }
    try {
        Interval::directed(Pitch::named(NoteName::c, 4), Pitch::freq(440.0));
        ADD_FAILURE() << "a frequency was accepted";
    } catch (const ScaleError& error) {
        EXPECT_EQ(error.pitch(), Pitch::freq(440.0));
    }
}

TEST(Interval, TransposesNoteNamesWithSpelling) {
    struct Case {
        NoteName name;
        Interval interval;
        IntervalDirection direction;
        NoteName expected;
    };
    // The letter moves first and the accidental then makes up the semitones. E up a major third
    // lands on G, only 3 semitones away, so a sharp supplies the fourth. G flat down a major third
    // must be some E, 2 semitones below the natural, hence the double flat. Octaves drop out, so a
    // minor ninth from D gives E flat just as a minor second would.
    const Case cases[] = {
        {NoteName::c, Interval::majorThird, up, NoteName::e},
        {NoteName::e, Interval::majorThird, up, NoteName::gSharp},
        {NoteName::c, Interval::minorSecond, down, NoteName::b},
        {NoteName::bSharp, Interval::majorSecond, up, NoteName::cDoubleSharp},
        {NoteName::f, Interval::augmentedFourth, up, NoteName::b},
        {NoteName::gFlat, Interval::majorThird, down, NoteName::eDoubleFlat},
        {NoteName::a, Interval::octave, down, NoteName::a},
        {NoteName::d, Interval(9, IntervalQuality::minor()), up, NoteName::eFlat},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.glyph());
        EXPECT_EQ(c.name.transposed(c.interval, c.direction), c.expected);
    }
    // C double sharp raised by a semitone on the same letter would need three sharps, and no name
    // holds more than two. The error reports the 3.0 semitones that were asked for.
    const IntervalError error =
        intervalErrorOf([] { NoteName::cDoubleSharp.transposed(Interval::augmentedUnison, up); });
    EXPECT_EQ(error, IntervalError::unrepresentableSpelling(3.0));
    EXPECT_STREQ(error.what(), "unrepresentableSpelling(requiredAccidentalSemitones: 3.0)");
    EXPECT_EQ(intervalErrorOf([] { NoteName::dQuarterFlat.transposed(Interval::majorThird, up); }),
              IntervalError::quarterToneUnsupported());
}

TEST(Interval, TransposesPitches) {
    struct Case {
        Pitch pitch;
        Interval interval;
        IntervalDirection direction;
        Pitch expected;
    };
    // MIDI numbers are not held to the range 0 to 127, so 0 down an octave is -12, and a rest
    // stays a rest. Octave numbers change between B and C and follow the letter, not the sound: B
    // sharp 3 up a major second is C double sharp 4, and C flat 4 down a major second is B double
    // flat 3.
    const Case cases[] = {
        {Pitch::midi(60), Interval::perfectFifth, up, Pitch::midi(67)},
        {Pitch::rest, Interval::perfectFifth, up, Pitch::rest},
        {Pitch::midi(0), Interval::octave, down, Pitch::midi(-12)},
        {Pitch::freq(440.0), Interval::octave, up, Pitch::freq(880.0)},
        {Pitch::named(NoteName::c, 4), Interval::minorSecond, down, Pitch::named(NoteName::b, 3)},
        {Pitch::named(NoteName::b, 3), Interval::minorSecond, up, Pitch::named(NoteName::c, 4)},
        {Pitch::named(NoteName::a, 4), Interval::minorThird, up, Pitch::named(NoteName::c, 5)},
        {Pitch::named(NoteName::bSharp, 3), Interval::majorSecond, up,
         Pitch::named(NoteName::cDoubleSharp, 4)},
        {Pitch::named(NoteName::cFlat, 4), Interval::majorSecond, down,
         Pitch::named(NoteName::bDoubleFlat, 3)},
        {Pitch::named(NoteName::g, 4), Interval(10, IntervalQuality::major()), up,
         Pitch::named(NoteName::b, 5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pitch.description());
        EXPECT_EQ(c.pitch.transposed(c.interval, c.direction), c.expected);
    }
    // Frequencies move by equal temperament, 440 × 2^(-7/12) = 293.6648. A pure fifth would give
    // 293.33 and fail the tolerance.
    EXPECT_NEAR(Pitch::freq(440.0).transposed(Interval::perfectFifth, down).hertz(), 293.6648, 1e-4);
    EXPECT_THROW(Pitch::named(NoteName::cDoubleSharp, 4).transposed(Interval::augmentedUnison, up),
                 IntervalError);
}

TEST(Interval, DirectionsAndTransposePresets) {
    EXPECT_EQ(QuenmoorSynth::sign(up), 1);
    EXPECT_EQ(QuenmoorSynth::sign(down), -1);
    EXPECT_EQ(QuenmoorSynth::reversed(up), down);
    EXPECT_EQ(QuenmoorSynth::allIntervalDirections[0], up);
    // The first two numbers agree with the semitones and letter steps of a downward interval: -2
    // and -1 for a major second, -9 and -5 for a major sixth.
    EXPECT_EQ(Transpose::bFlat, (Transpose{-2, -1, 0}));
    EXPECT_EQ(Transpose::a, (Transpose{-3, -2, 0}));
    EXPECT_EQ(Transpose::eFlat, (Transpose{-9, -5, 0}));
    EXPECT_EQ(Transpose::fHorn, (Transpose{-7, -4, 0}));
}

} // namespace

namespace {

// Octave and degree arithmetic that leaves 64 bits is a programming error, as in Fraction.
TEST(ScoreArithmeticDeathTest, OverflowStopsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr int64_t largest = std::numeric_limits<int64_t>::max();
    // Twelve semitones for each octave leave the range long before the octave number itself does.
    EXPECT_DEATH((void)Pitch::named(NoteName::c, largest).midiNoteFractional(), "overflows");
    EXPECT_DEATH((void)Pitch::midi(largest).transposed(Interval::octave, up), "overflows");
    // Each octave times 12 still fits, at about 12/13 of the range. Only the distance between the
    // two pitches, about 24/13 of it, overflows.
    EXPECT_DEATH((void)Interval::directed(Pitch::named(NoteName::c, largest / 13),
                                          Pitch::named(NoteName::c, -largest / 13)),
                 "overflows");
    EXPECT_DEATH((void)QuenmoorSynth::Scale::major(NoteName::c).pitch(7, largest).octave(), "overflows");
}

} // namespace
