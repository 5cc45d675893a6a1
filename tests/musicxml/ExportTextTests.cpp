/*
 * Checks the text-level building blocks of MusicXML export: escaping strings, writing numbers, and
 * matching a length in quarter-note beats with a note type and its dots. Tables of inputs and
 * expected results drive the larger tests. The closing test walks writtenNoteTypes() itself, so
 * the lookup from length to type and the one back must agree on every row. Input that has no
 * written form must give a fixed fallback: a replacement character, a zero or an empty optional.
 */
#include "QuenmoorSynth/musicxml/MusicXMLText.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace QuenmoorSynth;

namespace {

// Ill-formed UTF-8 costs one U+FFFD (EF BF BD) per byte, not one per broken sequence: the
// surrogate ED A0 80 gives three, and E2 80 cut off at the end gives two. Scanning resumes at the
// next byte, so the ampersand after a stray FF is still escaped.
TEST(MusicXMLText, EscapesMarkupPerCodePointAndReplacesWhatXMLForbids) {
    struct Case {
        const char* label;
        // A std::string and not a char pointer, because the control character row holds a NUL that
        // would end a C string early.
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"markup", "a<b & \"c\"", "a&lt;b &amp; &quot;c&quot;"},
        {"apostrophe and greater", "it's >", "it&apos;s &gt;"},
        {"empty", "", ""},
        {"already escaped is escaped again", "&amp;", "&amp;amp;"},
        // An ampersand or less-than sign followed by a combining acute is one user-perceived character, but
        // left raw it makes the document ill-formed.
        {"ampersand with combining mark", "&\xCC\x81", "&amp;\xCC\x81"},
        {"less-than with combining mark", "<\xCC\x81", "&lt;\xCC\x81"},
        {"multi-byte text unchanged", "Fl\xC3\xBBte \xE2\x80\x94 \xF0\x9D\x84\x9E",
         "Fl\xC3\xBBte \xE2\x80\x94 \xF0\x9D\x84\x9E"},
        {"tab, line feed, carriage return kept", "a\tb\nc\rd", "a\tb\nc\rd"},
        {"control characters replaced", std::string("a\x01") + '\0' + "b\x1F",
         "a\xEF\xBF\xBD\xEF\xBF\xBD"
         "b\xEF\xBF\xBD"},
        {"U+FFFE and U+FFFF replaced", "\xEF\xBF\xBE\xEF\xBF\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"stray continuation byte", "a\x80z", "a\xEF\xBF\xBDz"},
        {"invalid lead byte", "\xFF&", "\xEF\xBF\xBD&amp;"},
        {"overlong slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"encoded surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"cut sequence at the end", "ok\xE2\x80", "ok\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(xmlEscaped(c.input), c.expected) << c.label;
}

// Values are rounded to three decimals, then trailing zeros and a bare point go: 57.142857 becomes
// 57.143 and 1.0004 becomes 1. The sign outlives the rounding, so -1e-5 gives -0. Large values are
// written without an exponent, and infinity and NaN give 0.
TEST(MusicXMLText, NumbersInTheirShortestWrittenForm) {
    struct Case {
        double value;
        const char* expected;
    };
    const Case cases[] = {
        {3.0, "3"},
        {1.0, "1"},
        {-2.0, "-2"},
        {0.25, "0.25"},
        {0.1, "0.1"},
        {0.5, "0.5"},
        {-1.5, "-1.5"},
        {2.25, "2.25"},
        {0.125, "0.125"},
        {1.0004, "1"},
        {1e-5, "0"},
        {-1e-5, "-0"},
        {-0.0, "-0"},
        {57.142857142857146, "57.143"},
        {1697.142857142857, "1697.143"},
        {1200.0, "1200"},
        {1e15, "1000000000000000"},
        {std::numeric_limits<double>::infinity(), "0"},
        {std::nan(""), "0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(musicXMLNumber(c.value), c.expected) << c.value;
}

// Unlike musicXMLNumber, this form keeps a decimal point on whole values, so 1.0 stays 1.0 and the
// fallback for infinity and NaN is 0.0.
TEST(MusicXMLText, ShortestDecimalKeepsAPoint) {
    EXPECT_EQ(musicXMLShortestDecimal(0.7), "0.7");
    EXPECT_EQ(musicXMLShortestDecimal(1.0), "1.0");
    EXPECT_EQ(musicXMLShortestDecimal(0.25), "0.25");
    EXPECT_EQ(musicXMLShortestDecimal(std::numeric_limits<double>::infinity()), "0.0");
    EXPECT_EQ(musicXMLShortestDecimal(std::nan("")), "0.0");
}

TEST(MusicXMLText, NoteTypeAndDotsOfWrittenDurations) {
    struct Case {
        NoteDuration duration;
        // Empty when no single type with at most two dots has this length, such as 5/4, or when
        // the length is below a 1024th.
        std::optional<MusicXMLNoteType> expected;
    };
    // Lengths count quarter notes, so a 1024th is 4/1024 = 1/256. The rows built with beats()
    // start from a double instead: 0.5000001 is close enough to count as an eighth, while 0.333
    // matches nothing.
    const auto f = [](int64_t n, int64_t d) { return NoteDuration::fraction(Fraction(n, d)); };
    const Case cases[] = {
        {f(1, 1), MusicXMLNoteType{"quarter", 0}},
        {f(3, 2), MusicXMLNoteType{"quarter", 1}},
        {f(7, 4), MusicXMLNoteType{"quarter", 2}},
        {f(3, 4), MusicXMLNoteType{"eighth", 1}},
        {f(7, 8), MusicXMLNoteType{"eighth", 2}},
        {f(6, 1), MusicXMLNoteType{"whole", 1}},
        {f(12, 1), MusicXMLNoteType{"breve", 1}},
        {f(5, 4), std::nullopt},
        {f(1, 32), MusicXMLNoteType{"128th", 0}},
        {f(7, 512), MusicXMLNoteType{"512th", 2}},
        {f(1, 256), MusicXMLNoteType{"1024th", 0}},
        {f(3, 512), MusicXMLNoteType{"1024th", 1}},
        {f(1, 512), std::nullopt},
        {NoteDuration::beats(1.0 / 64.0), MusicXMLNoteType{"256th", 0}},
        {NoteDuration::beats(0.5000001), MusicXMLNoteType{"eighth", 0}},
        {NoteDuration::beats(0.333), std::nullopt},
        {NoteDuration::beats(std::nan("")), std::nullopt},
        {NoteDuration::beats(1e300), std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(noteTypeAndDots(c.duration), c.expected) << c.duration.beats();
}

TEST(MusicXMLText, WrittenValuesReachDownToThe1024th) {
    for (const MusicXMLNoteTypeRow& row : writtenNoteTypes())
        for (const auto& [factor, dots] :
             {std::pair{Fraction(1, 1), 0}, {Fraction(3, 2), 1}, {Fraction(7, 4), 2}}) {
            // One dot multiplies a length by 3/2 and two dots by 7/4, so a quarter gives 1, 3/2
            // and 7/4. Each product must lead back to its own row and dot count.
            const std::optional<MusicXMLNoteType> type = writtenNoteType(row.length * factor);
            // ASSERT, since the next line dereferences the optional.
            ASSERT_EQ(type, (MusicXMLNoteType{row.type, dots})) << row.type;
            EXPECT_EQ(writtenLength(*type), row.length * factor);
        }
    EXPECT_EQ(writtenLength(MusicXMLNoteType{"2048th", 0}), std::nullopt);
    // 479/256: a double-dotted quarter, a double-dotted 64th and a dotted 512th.
    EXPECT_EQ(writtenNoteValues(Fraction(479, 256), 64),
              (std::vector<MusicXMLNoteValue>{{Fraction(7, 4), "quarter", 2},
                                              {Fraction(7, 64), "64th", 2},
                                              {Fraction(3, 256), "512th", 1}}));
    // A remainder shorter than a 1024th, a length of none, and more values than allowed: no split.
    EXPECT_EQ(writtenNoteValues(Fraction(1, 512), 64), std::nullopt);
    // Written lengths are sums of powers of two, so a third can never be made up exactly.
    EXPECT_EQ(writtenNoteValues(Fraction(1, 3), 64), std::nullopt);
    EXPECT_EQ(writtenNoteValues(Fraction::zero, 64), std::nullopt);
    // 28 beats can be two double-dotted breves of 8 * 7/4 = 14 each: a limit of one value fails, a
    // limit of two is enough.
    EXPECT_EQ(writtenNoteValues(Fraction(28, 1), 1), std::nullopt);
    EXPECT_EQ(writtenNoteValues(Fraction(28, 1), 2)->size(), 2u);
}

} // namespace
