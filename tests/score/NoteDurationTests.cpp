/*
 * Checks note lengths measured in quarter-note beats, where a length is held either as an exact
 * fraction or as a floating-point beat count. The first tests pin how the two forms compare, hash
 * and scale without turning into each other. The rest follow a fraction into notation: an exact
 * lookup finds one note type with up to two dots, and a greedy split covers lengths that need
 * several notes. Fractions are compared exactly throughout, so no tolerance is needed.
 */
#include "QuenmoorSynth/score/NoteDuration.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using QuenmoorSynth::Fraction;
using QuenmoorSynth::MusicXMLNoteType;
using QuenmoorSynth::MusicXMLNoteValue;
using QuenmoorSynth::NoteDuration;

namespace {

TEST(NoteDuration, NamedValuesAndCases) {
    EXPECT_EQ(NoteDuration::quarter, NoteDuration::crotchet);
    EXPECT_EQ(NoteDuration::breve, NoteDuration::fraction(Fraction(8, 1)));
    EXPECT_EQ(NoteDuration::hemidemisemiquaver, NoteDuration::fraction(Fraction(1, 16)));
    // Both last one beat, but the form is part of the value, so an exact length never equals a
    // floating-point one.
    EXPECT_NE(NoteDuration::fraction(Fraction(1, 1)), NoteDuration::beats(1.0));
    // Negative zero equals zero, so the hash has to treat the two alike as well, which is checked
    // further down.
    EXPECT_EQ(NoteDuration::beats(0.0), NoteDuration::beats(-0.0));
    EXPECT_NE(NoteDuration::beats(NAN), NoteDuration::beats(NAN));
    EXPECT_EQ(NoteDuration::eighth.beats(), 0.5);
    // A floating-point length is not converted back to a fraction, even when it is a whole number
    // such as 2.0.
    EXPECT_EQ(NoteDuration::beats(2.0).asFraction(), std::nullopt);
    EXPECT_EQ(NoteDuration::half.asFraction(), Fraction(2, 1));
    EXPECT_EQ(NoteDuration(), NoteDuration::zero);
    EXPECT_EQ(std::hash<NoteDuration>{}(NoteDuration::beats(0.0)),
              std::hash<NoteDuration>{}(NoteDuration::beats(-0.0)));
    // Unequal values may legally share a hash, so this asks for more than the standard does: the
    // form must feed into the hash along with the number.
    EXPECT_NE(std::hash<NoteDuration>{}(NoteDuration::quarter),
              std::hash<NoteDuration>{}(NoteDuration::beats(1.0)));
}

TEST(NoteDuration, DotsAndScalingKeepTheCase) {
    // One dot multiplies by 3/2 and two dots by 7/4, so a double-dotted half is 2 times 7/4, or
    // 7/2.
    EXPECT_EQ(NoteDuration::quarter.dotted(), NoteDuration::fraction(Fraction(3, 2)));
    EXPECT_EQ(NoteDuration::doubleDotted(NoteDuration::half), NoteDuration::fraction(Fraction(7, 2)));
    EXPECT_EQ(NoteDuration::dotted(NoteDuration::beats(1.0)), NoteDuration::beats(1.5));
    EXPECT_EQ(NoteDuration::beats(2.0).doubleDotted(), NoteDuration::beats(3.5));
    EXPECT_EQ(NoteDuration::quarter.scaled(Fraction(2, 3)), NoteDuration::fraction(Fraction(2, 3)));
    EXPECT_EQ(NoteDuration::beats(1.5).scaled(Fraction(2, 3)), NoteDuration::beats(1.0));
}

TEST(NoteDuration, ExactLookupOfNotatedLengths) {
    struct Case {
        Fraction length;
        std::optional<MusicXMLNoteType> expected;
    };
    // A match must be exactly a table length with zero, one or two dots: 14 is the breve's 8 times
    // 7/4, and 3/32 is 1/16 times 3/2. Since 14 is the longest such length, 16 finds nothing, and
    // neither do 1/3, zero or negative lengths.
    const Case cases[] = {
        {Fraction(7, 4), MusicXMLNoteType{"quarter", 2}},
        {Fraction(3, 2), MusicXMLNoteType{"quarter", 1}},
        {Fraction(14, 1), MusicXMLNoteType{"breve", 2}},
        {Fraction(1, 16), MusicXMLNoteType{"64th", 0}},
        {Fraction(3, 32), MusicXMLNoteType{"64th", 1}},
        {Fraction(4, 1), MusicXMLNoteType{"whole", 0}},
        {Fraction(1, 3), std::nullopt},
        {Fraction(0, 1), std::nullopt},
        {Fraction(-1, 1), std::nullopt},
        {Fraction(16, 1), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length.num()) + "/" + std::to_string(c.length.den()));
        EXPECT_EQ(QuenmoorSynth::musicXMLNoteType(c.length), c.expected);
    }
}

TEST(NoteDuration, NoteTypeTableHalvesFromBreveTo64th) {
    const auto& rows = QuenmoorSynth::musicXMLNoteTypes();
    const char* names[] = {"breve", "whole", "half", "quarter", "eighth", "16th", "32nd", "64th"};
    // Starts at the breve, 8 quarter notes, and is halved after each row, reaching 1/16 at the
    // eighth.
    Fraction length(8, 1);
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].length, length);
        EXPECT_EQ(rows[i].type, names[i]);
        length = length * Fraction(1, 2);
    }
}

TEST(NoteDuration, GreedySplitIntoNotatedPieces) {
    using Pieces = std::vector<MusicXMLNoteValue>;
    struct Case {
        Fraction length;
        Pieces expected;
    };
    // Each step takes the longest notated length that still fits. For 11/4 a dotted half (3) is
    // too long, so a half is taken and 3/4 remains, a dotted eighth. For 1/3 the pieces 1/4 and
    // 1/16 leave 1/48, shorter than a 64th; that remainder becomes a last piece typed as a 64th
    // but keeping its true duration. Zero and negative lengths come back as one undotted quarter
    // carrying the length unchanged.
    const Case cases[] = {
        {Fraction(5, 1), {{Fraction(4, 1), "whole", 0}, {Fraction(1, 1), "quarter", 0}}},
        {Fraction(11, 4), {{Fraction(2, 1), "half", 0}, {Fraction(3, 4), "eighth", 1}}},
        {Fraction(16, 1), {{Fraction(14, 1), "breve", 2}, {Fraction(2, 1), "half", 0}}},
        {Fraction(1, 3),
         {{Fraction(1, 4), "16th", 0}, {Fraction(1, 16), "64th", 0}, {Fraction(1, 48), "64th", 0}}},
        {Fraction(0, 1), {{Fraction(0, 1), "quarter", 0}}},
        {Fraction(-1, 1), {{Fraction(-1, 1), "quarter", 0}}},
        {Fraction(7, 2), {{Fraction(7, 2), "half", 2}}},
        {Fraction(1, 100), {{Fraction(1, 100), "64th", 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length.num()) + "/" + std::to_string(c.length.den()));
        EXPECT_EQ(QuenmoorSynth::musicXMLNoteValues(c.length), c.expected);
    }
}

TEST(NoteDuration, SplitStopsAtSixtyFourPiecesAndDropsTheRest) {
    // At 14 beats a piece, 1000 would need more than 71 pieces. The split stops after 64, which
    // cover 896 beats, and the remaining 104 are dropped without an error.
    const std::vector<MusicXMLNoteValue> pieces = QuenmoorSynth::musicXMLNoteValues(Fraction(1000, 1));
    ASSERT_EQ(pieces.size(), 64u);
    Fraction total;
    for (const MusicXMLNoteValue& piece : pieces) {
        EXPECT_EQ(piece, (MusicXMLNoteValue{Fraction(14, 1), "breve", 2}));
        total += piece.duration;
    }
    EXPECT_EQ(Fraction(1000, 1) - total, Fraction(104, 1));
}

TEST(NoteDuration, SplitPiecesAlwaysAddUpBelowTheCap) {
    // Every length of up to a few bars on a fine grid splits into pieces that add up exactly, each no longer
    // than the one before.
    for (int64_t num = 1; num <= 400; ++num) {
        // Denominators with a factor of 3 or 5 leave remainders that no notated length matches,
        // which exercises the short last piece. The longest length, 400, takes 28 pieces of 14 and
        // one of 8, well under the cap of 64.
        for (int64_t den : {1, 2, 3, 5, 12, 16, 48}) {
            const Fraction length(num, den);
            const std::vector<MusicXMLNoteValue> pieces = QuenmoorSynth::musicXMLNoteValues(length);
            Fraction total;
            for (size_t i = 0; i < pieces.size(); ++i) {
                total += pieces[i].duration;
                if (i > 0) {
                    EXPECT_TRUE(pieces[i].duration <= pieces[i - 1].duration);
                }
            }
            EXPECT_EQ(total, length) << num << "/" << den;
        }
    }
}

} // namespace
