/*
 * Checks the trees, folded values, spans and errors that DSLParser makes from program text. Most
 * tests build the expected DSLExpr or DSLParseError by hand and compare it whole, so a wrong span
 * fails as surely as a wrong value. DSLParser::check() runs over some of the same texts and must
 * report the same first error as parse(). Other tests press on the limits: nesting depth,
 * statement size, and operator chains long enough to exhaust the stack if handled recursively. The
 * locale test changes process-wide state and has to put it back.
 */
#include "graphdsl/DSLParser.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <locale>
#include <optional>
#include <string>
#include <vector>

using namespace QuenmoorLiveCompile;

namespace {

using Op = DSLExpr::BinaryOp;

// Parses text that should hold one statement and returns a copy of its value, which outlives the
// program. A wrong count is recorded without stopping, because a fatal assertion cannot be used in
// a function that returns a value; the check for an empty list then keeps front() from being
// called on it.
DSLExpr singleExpression(const std::string& text) {
    const DSLProgram program = DSLParser::parse(text);
    EXPECT_EQ(program.statements.size(), 1u);
    if (program.statements.empty()) return DSLExpr();
    return program.statements.front().value;
}

// Returns the error parse() throws, by value so callers can inspect it after the handler ends.
// Other exception types pass through to the test framework.
DSLParseError parseError(const std::string& text) {
    try {
        DSLParser::parse(text);
    } catch (const DSLParseError& error) {
        return error;
    }
    ADD_FAILURE() << "no error for: " << text;
    // A placeholder to return once the failure is recorded; its offsets of -1 match no span a test
    // expects.
    return DSLParseError(DSLParseError::Kind::unclosedParen, {-1, -1});
}

std::string repeated(const std::string& piece, int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += piece;
    return text;
}

} // namespace

// Line ends and comments yield no statement, whether they lead, trail or make up the whole text.
TEST(DSLParser, ProgramsWithoutStatements) {
    for (const char* text : {"", "\n\n  \n", "# only a comment", "# one\n\n# two\n"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(DSLParser::parse(text).statements.empty());
    }
}

// Spans nest: the number is {23, 26}, its argument starts at the label and is {17, 26}, the call
// runs from its name through ")" as {4, 27}, and the statement starts at "x".
TEST(DSLParser, AssignmentOfALabelledCallWithARate) {
    const DSLProgram program = DSLParser::parse("x = OscSin.Audio(freq: 440)");
    ASSERT_EQ(program.statements.size(), 1u);
    const DSLProgram::Statement expected = DSLProgram::Statement::assignment(
        "x",
        DSLExpr::call("OscSin", DSLRate::audio,
                      {DSLExpr::Argument{"freq", DSLExpr::number(440, {23, 26}), {17, 26}}}, {4, 27}),
        {0, 27});
    EXPECT_EQ(program.statements[0], expected);
}

// An argument without a label has the span of its value alone, and a call without a rate holds
// nullopt rather than a default.
TEST(DSLParser, PositionalAndLabelledArgumentsMix) {
    const DSLExpr call = singleExpression("OscSin(440, phase: 0.25)");
    const DSLExpr expected =
        DSLExpr::call("OscSin", std::nullopt,
                      {DSLExpr::Argument{std::nullopt, DSLExpr::number(440, {7, 10}), {7, 10}},
                       DSLExpr::Argument{"phase", DSLExpr::number(0.25, {19, 23}), {12, 23}}},
                      {0, 24});
    EXPECT_EQ(call, expected);
    EXPECT_EQ(singleExpression("f()"), DSLExpr::call("f", std::nullopt, {}, {0, 3}));
}

// Arithmetic on constants leaves a single number spanning its operands. Parentheses are not part
// of a span, so "(1 + 2) * 3" starts at 1, but a leading minus is. Operators of equal rank group
// to the left: 1 - 2 - 3 is (1 - 2) - 3 = -4. Literals out of range do not fail: "1e999" reads as
// infinity and "1e-999" as 0.
TEST(DSLParser, FoldsConstantArithmetic) {
    struct FoldCase {
        std::string text;
        double value;
        DSLSpan span;
    };
    const std::vector<FoldCase> cases = {
        {"2 * 3 + 1", 7, {0, 9}},    {"1 - 2 - 3", -4, {0, 9}}, {"2 + 3 * 4", 14, {0, 9}},
        {"--5", 5, {0, 3}},          {"-(2)", -2, {0, 3}},      {"0 / 1", 0, {0, 5}},
        {"1_000", 1000, {0, 5}},     {"-440", -440, {0, 4}},    {"(1 + 2) * 3", 9, {1, 11}},
        {"1e999", INFINITY, {0, 5}}, {"1e-999", 0, {0, 6}},     {"0.000_5e-3", 5e-7, {0, 10}},
    };
    for (const FoldCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(singleExpression(c.text), DSLExpr::number(c.value, c.span));
    }
}

// Division by zero stays a binary node, and a divisor of -0 counts as zero too, although the minus
// itself folds. Negating a name gives 0 - x, with the added zero placed at the minus sign.
TEST(DSLParser, KeepsNodesThatCannotFold) {
    EXPECT_EQ(singleExpression("1 / 0"),
              DSLExpr::binary(Op::divide, DSLExpr::number(1, {0, 1}), DSLExpr::number(0, {4, 5}), {0, 5}));
    EXPECT_EQ(singleExpression("1 / -0"),
              DSLExpr::binary(Op::divide, DSLExpr::number(1, {0, 1}), DSLExpr::number(-0.0, {4, 6}), {0, 6}));
    EXPECT_EQ(singleExpression("-x"), DSLExpr::binary(Op::subtract, DSLExpr::number(0, DSLSpan::point(0)),
                                                      DSLExpr::reference("x", {1, 2}), {0, 2}));
    EXPECT_EQ(singleExpression("a + 2 * b"),
              DSLExpr::binary(Op::add, DSLExpr::reference("a", {0, 1}),
                              DSLExpr::binary(Op::multiply, DSLExpr::number(2, {4, 5}),
                                              DSLExpr::reference("b", {8, 9}), {4, 9}),
                              {0, 9}));
}

// Offsets run on from the start of the program, not of the line, so "y" on the third line is at 9.
// The final line break adds no fourth statement.
TEST(DSLParser, SingleNumbersAndNamesAreStatements) {
    const DSLProgram program = DSLParser::parse("440\nname\ny = 2\n");
    ASSERT_EQ(program.statements.size(), 3u);
    EXPECT_EQ(program.statements[0], DSLProgram::Statement::expression(DSLExpr::number(440, {0, 3})));
    EXPECT_EQ(program.statements[1], DSLProgram::Statement::expression(DSLExpr::reference("name", {4, 8})));
    EXPECT_EQ(program.statements[2],
              DSLProgram::Statement::assignment("y", DSLExpr::number(2, {13, 14}), {9, 14}));
}

// Where input breaks off decides the error. "f(" and "f(\n" still need an argument, so they report
// a missing expression; "f(1" has one, so the "(" itself is reported as unclosed. End of input has
// the empty span {2, 2}, while a line end is one wide. The hint to use ":" is given for "freq =
// 440", where a name precedes "=", but not for "f(1 = 2)".
TEST(DSLParser, ReportsTheWorkedErrors) {
    using K = DSLParseError::Kind;
    struct ErrorCase {
        std::string text;
        K kind;
        DSLSpan span;
        std::string description;
    };
    const std::vector<ErrorCase> cases = {
        {"a b", K::expected, {2, 3}, "expected end of line, found 'b' (at 2)"},
        {"x = \n", K::expected, {4, 5}, "expected a number, name, or '(', found end of line (at 4)"},
        {"OscSin.(440)", K::expected, {7, 8}, "expected 'Audio' or 'Control', found '(' (at 7)"},
        {"OscSin.Audio 440", K::expected, {13, 16}, "expected (, found '440' (at 13)"},
        {"OscSin.Fast(1)", K::invalidRate, {7, 11}, "unknown rate '.Fast' (use .Audio or .Control) (at 7)"},
        {"OscSin.audio(440)",
         K::invalidRate,
         {7, 12},
         "unknown rate '.audio' (use .Audio or .Control) (at 7)"},
        {"1e", K::invalidNumber, {0, 2}, "invalid number '1e' (at 0)"},
        {"x = 1e+", K::invalidNumber, {4, 7}, "invalid number '1e+' (at 4)"},
        {"2exp", K::invalidNumber, {0, 2}, "invalid number '2e' (at 0)"},
        {"f(\n", K::expected, {2, 3}, "expected a number, name, or '(', found end of line (at 2)"},
        {"f(1\n", K::unclosedParen, {1, 2}, "unclosed '(' (at 1)"},
        {"(1 + 2", K::unclosedParen, {0, 1}, "unclosed '(' (at 0)"},
        {"f(1,)", K::expected, {4, 5}, "expected a number, name, or '(', found ')' (at 4)"},
        {"+1", K::expected, {0, 1}, "expected a number, name, or '(', found '+' (at 0)"},
        {"= 5", K::expected, {0, 1}, "expected a number, name, or '(', found '=' (at 0)"},
        {"5 = x", K::expected, {2, 3}, "expected end of line, found '=' (at 2)"},
        {"x = y = 1", K::expected, {6, 7}, "expected end of line, found '=' (at 6)"},
        {"f(1", K::unclosedParen, {1, 2}, "unclosed '(' (at 1)"},
        {"f(", K::expected, {2, 2}, "expected a number, name, or '(', found end of input (at 2)"},
        // Every line is tokenized before any is parsed: the later unexpected character wins.
        {"a b\n$", K::unexpectedCharacter, {4, 5}, "unexpected character '$' (at 4)"},
        // A token that neither continues nor closes a group is named where it stands; only the line's end
        // leaves a "(" unclosed.
        {"OscSin(440 mul: 0.2)", K::expectedBefore, {11, 14}, "expected ',' or ')' before 'mul' (at 11)"},
        {"f(1 2)", K::expectedBefore, {4, 5}, "expected ',' or ')' before '2' (at 4)"},
        {"f(1 = 2)", K::expectedBefore, {4, 5}, "expected ',' or ')' before '=' (at 4)"},
        {"f(g(1) (2))", K::expectedBefore, {7, 8}, "expected ',' or ')' before '(' (at 7)"},
        {"(1 2)", K::expectedBefore, {3, 4}, "expected ')' before '2' (at 3)"},
        {"x = (1 + 2 y)\n", K::expectedBefore, {11, 12}, "expected ')' before 'y' (at 11)"},
        {"OscSin(freq = 440)", K::equalsForLabel, {12, 13}, "use ':' for a parameter, not '=' (at 12)"},
        {"Pan2(OscSin(440), pan = 0)",
         K::equalsForLabel,
         {22, 23},
         "use ':' for a parameter, not '=' (at 22)"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.text);
        const DSLParseError error = parseError(c.text);
        EXPECT_EQ(error.kind(), c.kind);
        EXPECT_EQ(error.span(), c.span);
        EXPECT_EQ(error.description(), c.description);
    }
}

// The interpreter checks a whole program without keeping its trees before it builds: the slips read the same
// there, on any line.
TEST(DSLParser, CheckingNamesTheSameSlipsAsParsing) {
    for (const std::string text :
         {"OscSin(440 mul: 0.2)", "OscSin(freq = 440)", "(1 2)", "f(g(1) (2))", "f(1 + x = 2)", "f(1\n"}) {
        SCOPED_TRACE(text);
        // The valid first line is six characters long and moves each slip by that much: the "2" in
        // "(1 2)" is reported at 9 instead of 3.
        const std::string program = "x = 1\n" + text;
        const DSLParseError parsed = parseError(program);
        try {
            DSLParser::check(program);
            ADD_FAILURE() << "check found nothing";
        } catch (const DSLParseError& checked) {
            EXPECT_EQ(checked, parsed);
        }
    }
}

// Each maker nests n levels of one construct; 128 must parse and 129 must not. Minus signs count
// as levels even before a number, where they would fold away.
TEST(DSLParser, NestingIsBoundedAt128Levels) {
    struct NestingCase {
        std::string name;
        // A plain function pointer is enough because the lambdas below capture nothing.
        std::string (*make)(int);
    };
    const std::vector<NestingCase> cases = {
        {"parentheses", [](int n) { return repeated("(", n) + "1" + repeated(")", n); }},
        {"unary minus", [](int n) { return repeated("-", n) + "x"; }},
        {"unary minus on a number", [](int n) { return repeated("-", n) + "5"; }},
        {"argument lists", [](int n) { return repeated("f(", n) + "1" + repeated(")", n); }},
        {"labelled argument lists", [](int n) { return repeated("f(a: ", n) + "1" + repeated(")", n); }},
    };
    for (const NestingCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NO_THROW(DSLParser::parse(c.make(128)));
        const DSLParseError error = parseError(c.make(129));
        EXPECT_EQ(error.kind(), DSLParseError::Kind::tooDeeplyNested);
        // rfind() with position 0 can match only at the start, so this tests for a prefix; the
        // offset after it differs from case to case.
        EXPECT_EQ(error.description().rfind("expression nested too deeply (at ", 0), 0u);
    }
    // The error points at the token met one level too deep: the "1" inside the 129th group.
    EXPECT_EQ(parseError(repeated("(", 129) + "1" + repeated(")", 129)).span(), (DSLSpan{129, 130}));
}

TEST(DSLParser, OperatorChainsParseCompareAndReleaseWithoutRecursion) {
    // Constants fold as they are read, so a long sum of numbers is one number.
    const std::string sum = "1" + repeated(" + 1", 200000);
    EXPECT_EQ(singleExpression(sum).numberValue(), 200001);
    // A chain over names cannot fold: it is a left-deep tree as tall as the chain, which does not count
    // towards the nesting limit. Comparing and releasing it go no deeper on the stack.
    for (const std::string& op : {std::string(" + "), std::string(" * "), std::string(" - ")}) {
        SCOPED_TRACE(op);
        // 100000 repeats of four characters make 400001. The text is plain ASCII, so size() can
        // serve as a character offset in the spans below.
        const std::string chain = "x" + repeated(op + "x", 100000);
        const DSLExpr tree = singleExpression(chain);
        EXPECT_EQ(tree.kind(), DSLExpr::Kind::binary);
        EXPECT_EQ(tree.span(), (DSLSpan{0, static_cast<int64_t>(chain.size())}));
        // The root's right side is just the last "x", which shows that the rest of the chain hangs
        // on the left.
        EXPECT_EQ(tree.rhs(), DSLExpr::reference("x", DSLSpan{static_cast<int64_t>(chain.size()) - 1,
                                                              static_cast<int64_t>(chain.size())}));
        // The text is parsed again, giving two separate trees to compare. The next check adds one
        // more operator and must find a difference.
        EXPECT_TRUE(singleExpression(chain) == tree);
        EXPECT_FALSE(singleExpression(chain + op + "y") == tree);
    }
    // So is a chain inside the arguments of a call, and a chain of products inside a sum.
    EXPECT_EQ(singleExpression("f(x" + repeated(" + x", 100000) + ")").arguments().size(), 1u);
    EXPECT_EQ(singleExpression("x + x" + repeated(" * x", 100000)).kind(), DSLExpr::Kind::binary);
}

TEST(DSLParser, AStatementIsBoundedInSyntaxNodes) {
    // "x + x + ..." holds 2k + 1 nodes after k operators: the operator that makes one node too many is
    // refused, at its own span, by parse() and check() alike; folded constants count as one node.
    const int64_t operators = dslMaxStatementNodes / 2;
    const std::string tooLarge = "x" + repeated(" + x", static_cast<int>(operators));
    // Each " + x" adds four characters, so the k-th operator is at 4(k - 1) + 2: the first at 2,
    // the second at 6. The refused one is the last.
    const DSLSpan at{4 * (operators - 1) + 2, 4 * (operators - 1) + 3};
    const DSLParseError error = parseError(tooLarge);
    EXPECT_EQ(error.kind(), DSLParseError::Kind::tooLarge);
    EXPECT_EQ(error.span(), at);
    EXPECT_EQ(error.description(), "statement too large (at " + std::to_string(at.start) + ")");
    try {
        DSLParser::check(tooLarge);
        ADD_FAILURE() << "checked";
    } catch (const DSLParseError& checked) {
        EXPECT_EQ(checked, error);
    }
    // One operator fewer makes two nodes fewer, which brings the statement back within the limit.
    const std::string largest = "x" + repeated(" + x", static_cast<int>(operators) - 1);
    EXPECT_NO_THROW(DSLParser::parse(largest));
    EXPECT_NO_THROW(DSLParser::check(largest));
    // Each statement has the whole allowance.
    EXPECT_NO_THROW(DSLParser::check(largest + "\n" + largest));
    // A call's arguments count, even as many as no row takes, and so does a negated name (0 - x).
    EXPECT_EQ(parseError("f(" + repeated("1, ", static_cast<int>(dslMaxStatementNodes)) + "1)").kind(),
              DSLParseError::Kind::tooLarge);
    // Each "-x + " adds four nodes: the zero, the name, the subtraction and the sum. A third of
    // the limit in repeats therefore comes to about 4/3 of it.
    EXPECT_EQ(parseError(repeated("-x + ", static_cast<int>(dslMaxStatementNodes / 3)) + "1").kind(),
              DSLParseError::Kind::tooLarge);
}

TEST(DSLParser, CheckReportsTheErrorsParseDoes) {
    // check() keeps no tree but finds the same first error, preferring a lexer error anywhere in the text
    // to a syntax error before it.
    const std::vector<std::string> programs = {
        "a b",
        "x = OscSin(440\n",
        "1e",
        "f(1,)",
        "a b\n" + repeated("x + 1\n", 1000) + "c $",
        "x" + repeated(" + x", 10) + "\n" + repeated("(", 129) + "1" + repeated(")", 129),
        "OscSin.Fast(1)",
        "",
    };
    for (const std::string& program : programs) {
        // Some programs run to thousands of characters, so only the start goes into the trace.
        SCOPED_TRACE(program.substr(0, 40));
        // Both stay empty for a program without errors, as "" is, and then has_value() agreeing is
        // the whole test.
        std::optional<DSLParseError> parsed;
        std::optional<DSLParseError> checked;
        try {
            DSLParser::parse(program);
        } catch (const DSLParseError& error) {
            parsed = error;
        }
        try {
            DSLParser::check(program);
        } catch (const DSLParseError& error) {
            checked = error;
        }
        EXPECT_EQ(parsed.has_value(), checked.has_value());
        if (parsed && checked) {
            EXPECT_EQ(*parsed, *checked);
        }
    }
    // The syntax error is at offset 2 and the "$" at 4 + 6 * 1000 + 2 = 6006, yet the "$" is the
    // one reported.
    EXPECT_EQ(parseError("a b\n" + repeated("x + 1\n", 1000) + "c $").kind(),
              DSLParseError::Kind::unexpectedCharacter);
}

TEST(DSLParser, NumbersReadTheSameUnderAGermanLocale) {
    // Copied into a string because a later setlocale() call may overwrite the buffer it points to.
    const std::string previousC = std::setlocale(LC_ALL, nullptr);
    const std::locale previousGlobal;
    const char* german = std::setlocale(LC_ALL, "de_DE.UTF-8");
    // A failed setlocale() changes nothing, so returning here leaves no locale to restore.
    ASSERT_NE(german, nullptr) << "the de_DE.UTF-8 locale is not installed (package locales-all)";
    std::locale::global(std::locale("de_DE.UTF-8"));
    double value = 0;
    double folded = 0;
    // Nothing may escape before the locales are restored, or later tests would run under the
    // German one. After an exception, a value not yet assigned stays 0 and fails its check below.
    try {
        value = singleExpression("1.5").numberValue();
        folded = singleExpression("1.5e3 + 0.25").numberValue();
    } catch (...) {
    }
    std::locale::global(previousGlobal);
    // Comes last because setting a named global C++ locale also sets the C locale, which would
    // undo this line.
    std::setlocale(LC_ALL, previousC.c_str());
    EXPECT_EQ(value, 1.5);
    EXPECT_EQ(folded, 1500.25);
}

// Raw values are lower case and matched exactly, so "Audio", the spelling used in programs, is not
// one. Unknown text gives nullopt instead of throwing.
TEST(DSLRate, RawValues) {
    EXPECT_EQ(dslRateRawValue(DSLRate::audio), "audio");
    EXPECT_EQ(dslRateRawValue(DSLRate::control), "control");
    EXPECT_EQ(dslRateFromRawValue("control"), DSLRate::control);
    EXPECT_EQ(dslRateFromRawValue("Audio"), std::nullopt);
    EXPECT_EQ(dslBinaryOpFromRawValue("/"), Op::divide);
    EXPECT_EQ(dslBinaryOpFromRawValue("%"), std::nullopt);
    EXPECT_EQ(dslBinaryOpRawValue(Op::subtract), "-");
}
