/*
 * Pins down how program text becomes tokens, and how errors in it are worded and placed. One table
 * compares whole token lists; others feed in text that tokenize() must refuse and inspect the
 * DSLParseError it throws. Offsets count characters as a reader sees them, not bytes, and spans
 * are half-open, so every expected number here depends on that rule. dslLocation() turns such an
 * offset into a line and column, and is also held to doing so without allocating.
 */
#include "QuenmoorSynth/platform/AudioThread.hpp"
#include "graphdsl/DSLLexer.hpp"
#include "tests/support/AllocationTrap.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace QuenmoorLiveCompile;
using Kind = DSLToken::Kind;

namespace {

// Builds an expected token. Only identifiers and numbers carry text in these tables; punctuation,
// line ends and eof pass "", so their kind and span say everything. The span covers start up to
// but not including end: "x3" at offset 3 is {3, 5}.
DSLToken token(Kind kind, std::string text, int64_t start, int64_t end) {
    return DSLToken{kind, std::move(text), {start, end}};
}

struct LexCase {
    std::string name;
    std::string text;
    std::vector<DSLToken> tokens;
};

} // namespace

// Each list ends in an eof token of zero width at the text's length in characters. A run of line
// breaks and blanks makes one newline token: in "a\n\n   \nb" it spans 1 to 7. A comment
// interrupts the run, hence two newline tokens around "# c". Malformed exponents such as "1e+"
// still come out as number tokens; it is the parser that refuses them.
TEST(DSLLexer, TokenizesTheWorkedCases) {
    const std::vector<LexCase> cases = {
        {"empty", "", {token(Kind::eof, "", 0, 0)}},
        {"comment on the last line",
         "a # note",
         {token(Kind::identifier, "a", 0, 1), token(Kind::eof, "", 8, 8)}},
        {"blank lines collapse",
         "a\n\n   \nb",
         {token(Kind::identifier, "a", 0, 1), token(Kind::newline, "", 1, 7),
          token(Kind::identifier, "b", 7, 8), token(Kind::eof, "", 8, 8)}},
        {"comment stops before its line end",
         "a # note\nb",
         {token(Kind::identifier, "a", 0, 1), token(Kind::newline, "", 8, 9),
          token(Kind::identifier, "b", 9, 10), token(Kind::eof, "", 10, 10)}},
        {"a comment line gives a second line end",
         "a\n# c\nb",
         {token(Kind::identifier, "a", 0, 1), token(Kind::newline, "", 1, 2), token(Kind::newline, "", 5, 6),
          token(Kind::identifier, "b", 6, 7), token(Kind::eof, "", 7, 7)}},
        {"underscores stay in the literal",
         "1_000",
         {token(Kind::number, "1_000", 0, 5), token(Kind::eof, "", 5, 5)}},
        {"exponents and a trailing dot",
         "1.5e-3 2E8 7.x",
         {token(Kind::number, "1.5e-3", 0, 6), token(Kind::number, "2E8", 7, 10),
          token(Kind::number, "7", 11, 12), token(Kind::dot, "", 12, 13),
          token(Kind::identifier, "x", 13, 14), token(Kind::eof, "", 14, 14)}},
        {"dangling exponents",
         "1e 1e+",
         {token(Kind::number, "1e", 0, 2), token(Kind::number, "1e+", 3, 6), token(Kind::eof, "", 6, 6)}},
        {"exponent letter then a name",
         "2exp",
         {token(Kind::number, "2e", 0, 2), token(Kind::identifier, "xp", 2, 4), token(Kind::eof, "", 4, 4)}},
        {"number then name, names with digits",
         "3x x3 _",
         {token(Kind::number, "3", 0, 1), token(Kind::identifier, "x", 1, 2),
          token(Kind::identifier, "x3", 3, 5), token(Kind::identifier, "_", 6, 7),
          token(Kind::eof, "", 7, 7)}},
        {"a call with a rate and a label",
         "OscSin.Audio(freq: 440)",
         {token(Kind::identifier, "OscSin", 0, 6), token(Kind::dot, "", 6, 7),
          token(Kind::identifier, "Audio", 7, 12), token(Kind::leftParen, "", 12, 13),
          token(Kind::identifier, "freq", 13, 17), token(Kind::colon, "", 17, 18),
          token(Kind::number, "440", 19, 22), token(Kind::rightParen, "", 22, 23),
          token(Kind::eof, "", 23, 23)}},
        {"a literal cannot begin with a dot or a minus",
         ".5 -3",
         {token(Kind::dot, "", 0, 1), token(Kind::number, "5", 1, 2), token(Kind::minus, "", 3, 4),
          token(Kind::number, "3", 4, 5), token(Kind::eof, "", 5, 5)}},
        {"every punctuation kind",
         "(),:.=+-*/",
         {token(Kind::leftParen, "", 0, 1), token(Kind::rightParen, "", 1, 2), token(Kind::comma, "", 2, 3),
          token(Kind::colon, "", 3, 4), token(Kind::dot, "", 4, 5), token(Kind::equals, "", 5, 6),
          token(Kind::plus, "", 6, 7), token(Kind::minus, "", 7, 8), token(Kind::star, "", 8, 9),
          token(Kind::slash, "", 9, 10), token(Kind::eof, "", 10, 10)}},
        {"a lone carriage return is blank",
         "a\rb",
         {token(Kind::identifier, "a", 0, 1), token(Kind::identifier, "b", 2, 3),
          token(Kind::eof, "", 3, 3)}},
        {"a carriage-return-line-feed pair does not end a comment",
         "a # x\r\nb\nc",
         {token(Kind::identifier, "a", 0, 1), token(Kind::newline, "", 7, 8),
          token(Kind::identifier, "c", 8, 9), token(Kind::eof, "", 9, 9)}},
        // "e" + U+0301 COMBINING ACUTE ACCENT is one character; so is a waving hand with a skin-tone
        // modifier.
        {"combining marks and emoji modifiers count once",
         "caf\u0065\u0301 + a\U0001F3FDb",
         {token(Kind::identifier, "caf\u0065\u0301", 0, 4), token(Kind::plus, "", 5, 6),
          token(Kind::identifier, "a\U0001F3FDb", 7, 9), token(Kind::eof, "", 9, 9)}},
        {"other scripts are letters",
         "\u03C9\u0434\u5B57 = 1",
         {token(Kind::identifier, "\u03C9\u0434\u5B57", 0, 3), token(Kind::equals, "", 4, 5),
          token(Kind::number, "1", 6, 7), token(Kind::eof, "", 7, 7)}},
    };
    for (const LexCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing whole vectors also catches a missing eof or a surplus token, not just a wrong
        // one.
        EXPECT_EQ(DSLLexer::tokenize(c.text), c.tokens);
    }
}

// The offset is that of the refused character, after whatever was accepted before it: in
// "ok\n\xFF" the letters and the line break take 0 to 2, so the stray byte is at 3.
TEST(DSLLexer, RefusesTheFirstCharacterNoRuleAccepts) {
    struct ErrorCase {
        std::string text;
        std::string character;
        int64_t offset;
    };
    const std::vector<ErrorCase> cases = {
        {"a $ b", "$", 2},
        {"x ? y", "?", 2},
        {"[1]", "[", 0},
        {"a;", ";", 1},
        {"\"s\"", "\"", 0},
        {"a\r\nb", "\r\n", 1},        // the pair is one character, neither blank nor a line end
        {"1 +\u00A0 2", "\u00A0", 3}, // a no-break space is not blank
        {"\u0663", "\u0663", 0},      // an Arabic-Indic digit cannot begin a token
        {"\U0001F44B\U0001F3FD x", "\U0001F44B\U0001F3FD", 0}, // an emoji with its modifier is one character
        {"ok\n\xFF", "\xFF", 3},                               // a byte that is not UTF-8
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            DSLLexer::tokenize(c.text);
            // Reached only when tokenize() returns. The failure is not fatal, so the remaining
            // cases still run.
            ADD_FAILURE() << "no error";
        } catch (const DSLParseError& error) {
            EXPECT_EQ(error.kind(), DSLParseError::Kind::unexpectedCharacter);
            EXPECT_EQ(error.text(), c.character);
            // The span is one wide however many bytes the character takes: "\r\n" is two bytes and
            // the waving hand with its modifier eight, yet both end at offset + 1. The outer
            // parentheses keep the macro from splitting its arguments at the comma inside the
            // braces.
            EXPECT_EQ(error.span(), (DSLSpan{c.offset, c.offset + 1}));
        }
    }
}

// what() and description() must agree, and messageWithoutLocation() is the same text without the
// "(at N)" suffix. N is the start of the span, so {7, 11} reads "at 7".
TEST(DSLLexer, ParseErrorDescriptionsEndWithTheOffset) {
    try {
        DSLLexer::tokenize("a $ b");
        FAIL() << "no error";
    } catch (const DSLParseError& error) {
        EXPECT_STREQ(error.what(), "unexpected character '$' (at 2)");
        EXPECT_EQ(error.description(), "unexpected character '$' (at 2)");
        EXPECT_EQ(error.messageWithoutLocation(), "unexpected character '$'");
    }
    EXPECT_EQ(DSLParseError(DSLParseError::Kind::unclosedParen, {3, 4}).description(), "unclosed '(' (at 3)");
    EXPECT_EQ(DSLParseError(DSLParseError::Kind::tooDeeplyNested, {9, 10}).description(),
              "expression nested too deeply (at 9)");
    // The extra strings are woven into the message: one for an unknown rate, and two for
    // "expected", first what was wanted and then what was found.
    EXPECT_EQ(DSLParseError(DSLParseError::Kind::invalidRate, {7, 11}, "Fast").description(),
              "unknown rate '.Fast' (use .Audio or .Control) (at 7)");
    EXPECT_EQ(DSLParseError(DSLParseError::Kind::expected, {2, 3}, "end of line", "'b'").description(),
              "expected end of line, found 'b' (at 2)");
}

TEST(DSLLexer, ALocationIsCountedInCharactersWithoutAListOfTheWholeText) {
    // "é" as e + combining accent is one character; a line break starts column 1 again.
    const std::string text = "ab\ne\xCC\x81x\n\ny";
    struct Case {
        int64_t offset, line, column;
    };
    for (const Case& c : std::vector<Case>{
             {0, 1, 1}, {2, 1, 3}, {3, 2, 1}, {4, 2, 2}, {6, 3, 1}, {7, 4, 1}, {8, 4, 2}, {100, 4, 2}}) {
        const DSLTextLocation location = dslLocation(text, c.offset);
        EXPECT_EQ(location.line, c.line) << c.offset;
        EXPECT_EQ(location.column, c.column) << c.offset;
    }
    // An error early in a long program costs only its prefix: nothing is allocated for the rest, which a list
    // of every character (10 MB took 290 MB and seconds) did.
    const std::string longProgram = "x = 1\n" + std::string(4'000'000, 'a');
    // The long program is built before this point, so its own memory is not in the count checked
    // below.
    QuenmoorTest::AllocationTrapScope trap;
    {
        QuenmoorSynth::AudioThreadScope counted;
        const DSLTextLocation location = dslLocation(longProgram, 4);
        EXPECT_EQ(location.column, 5);
    }
    EXPECT_EQ(trap.counts().allocations, 0);
}

// A character that cannot be seen is named in words: quoting it would show nothing the reader could act on.
TEST(DSLLexer, InvisibleCharactersAreNamedInWords) {
    struct Case {
        std::string text;
        std::string description;
    };
    // The visible "$" is still quoted; the other characters get words or a code point. The
    // carriage return is found at 5 because "a = 1" fills 0 to 4, and the pair then counts as one
    // character.
    const std::vector<Case> cases = {
        {"a = 1\r\nb = 2",
         "unexpected character: a carriage return at the line end (save with Unix line endings) (at 5)"},
        {"1 +\u00A0 2", "unexpected invisible character U+00A0 (NO-BREAK SPACE) (at 3)"},
        {"x\u200B= 1", "unexpected invisible character U+200B (ZERO WIDTH SPACE) (at 1)"},
        {"ok\n\xFF", "unexpected byte that is not UTF-8 text (at 3)"},
        {"a $ b", "unexpected character '$' (at 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            DSLLexer::tokenize(c.text);
            ADD_FAILURE() << "no error";
        } catch (const DSLParseError& error) {
            EXPECT_EQ(error.description(), c.description);
        }
    }
}
