/*
 * Checks how compiler output, graph-program exceptions and live-session errors become lists of
 * located diagnostics and then text. Compiler output goes through DiagnosticParser::parse, which
 * shifts raw line numbers onto the user's snippet and moves header errors along their include or
 * instantiation chains. Graph programs are run until they throw, and graphProgramDiagnostics turns
 * the exception's offset into a line and column of the program. The last tests check the
 * descriptions that LiveCompileError and LiveSessionError build from such lists. The tests share
 * two small builders for expected values and hold no common state, so they can run in any order.
 */
#include "QuenmoorLiveCompile/Diagnostic.hpp"
#include "QuenmoorLiveCompile/LiveCompileError.hpp"
#include "QuenmoorLiveCompile/LiveSessionError.hpp"

#include "graphdsl/DSLBuildError.hpp"
#include "graphdsl/DSLGraphBuilder.hpp"
#include "graphdsl/DSLLexer.hpp"

#include "QuenmoorSynth/platform/EngineAddError.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace QuenmoorLiveCompile;

namespace {

Diagnostic located(int64_t line, int64_t column, DiagnosticSeverity severity, std::string message,
                   int64_t rawLine) {
    return Diagnostic{line, column, severity, std::move(message), rawLine};
}

// Column and raw line are both 0 here. That differs from a compiler message above the user's text,
// which also has no line but keeps its column and raw line.
Diagnostic unlocated(std::string message) {
    return Diagnostic{std::nullopt, 0, DiagnosticSeverity::error, std::move(message), 0};
}

/// The diagnostics of the error a graph program fails with.
std::vector<Diagnostic> diagnosticsOf(const std::string& program) {
    // The result of the evaluation is dropped, since only the exception matters. An exception not
    // derived from std::exception passes through to GoogleTest.
    try {
        DSLInterpreter::evaluate(program, DSLEmptyResources());
    } catch (const std::exception& error) {
        // The program text goes along with the error because an offset can be turned into a line
        // and column only against the text it was counted in.
        return graphProgramDiagnostics(error, program);
    }
    // ADD_FAILURE does not stop the test, so the caller still gets a list. It is empty, which is
    // why callers that index the result assert its size first.
    ADD_FAILURE() << "the program built: " << program;
    return {};
}

} // namespace

// The raw value is matched exactly, including case. "fatal error" is no raw value either, so the
// parser has to map those words to the error severity itself.
TEST(DiagnosticSeverity, RawValuesRoundTripAndOtherTextsGiveNone) {
    for (DiagnosticSeverity severity :
         {DiagnosticSeverity::error, DiagnosticSeverity::warning, DiagnosticSeverity::note})
        EXPECT_EQ(diagnosticSeverityFromRawValue(diagnosticSeverityRawValue(severity)), severity);
    EXPECT_EQ(diagnosticSeverityRawValue(DiagnosticSeverity::warning), "warning");
    EXPECT_EQ(diagnosticSeverityFromRawValue("Error"), std::nullopt);
    EXPECT_EQ(diagnosticSeverityFromRawValue("fatal error"), std::nullopt);
    EXPECT_EQ(diagnosticSeverityFromRawValue(""), std::nullopt);
}

TEST(DiagnosticParser, LinesAreMatchedAndMovedOntoTheUsersText) {
    struct Case {
        std::string line;
        std::optional<Diagnostic> expected;
    };
    // The rejected entries mark the limits of the pattern: a path, a line and a column are all
    // required, digits must be ASCII, and a number too large for its type drops the whole line
    // instead of wrapping or throwing. An empty message is still accepted. The fatal error is
    // dropped in this form of the call, while the form with a file name keeps it as an error.
    const std::vector<Case> cases = {
        {"/tmp/w/Snippet.cpp:11:5: error: first user line",
         located(1, 5, DiagnosticSeverity::error, "first user line", 11)},
        {"/tmp/w/Snippet.cpp:10:1: error: in the header",
         Diagnostic{std::nullopt, 1, DiagnosticSeverity::error, "in the header", 10}},
        {"Snippet.cpp:13:7: warning: unused variable",
         located(3, 7, DiagnosticSeverity::warning, "unused variable", 13)},
        {"Snippet.cpp:13:7: note: declared here",
         located(3, 7, DiagnosticSeverity::note, "declared here", 13)},
        // The path is the shortest prefix, so a message may itself hold ": error: ".
        {"a.cpp:12:2: error: expected ';': error: again",
         located(2, 2, DiagnosticSeverity::error, "expected ';': error: again", 12)},
        // Lines past the end of the user's text keep their computed number.
        {"a.cpp:40:1: error: expected '}'", located(30, 1, DiagnosticSeverity::error, "expected '}'", 40)},
        {"a.cpp:12:3:   error:    spaced", located(2, 3, DiagnosticSeverity::error, "spaced", 12)},
        {"C:\\x.cpp:12:3: error: drive", located(2, 3, DiagnosticSeverity::error, "drive", 12)},
        {"a.cpp:12:3: error: ", located(2, 3, DiagnosticSeverity::error, "", 12)},
        {"a.cpp:11:1: error: ‘x’ was not declared",
         located(1, 1, DiagnosticSeverity::error, "‘x’ was not declared", 11)},
        // Not diagnostics of the pattern.
        {"a.cpp:11:10: fatal error: missing.hpp: No such file or directory", std::nullopt},
        {"error: no input files", std::nullopt},
        {"a.cpp:11: error: only a line", std::nullopt},
        {"a.cpp: In function 'void f()':", std::nullopt},
        {"   11 | int x = \"a\";", std::nullopt},
        {"a.cpp:11:5: remark: not a severity", std::nullopt},
        {"a.cpp:99999999999999999999:5: error: line overflows", std::nullopt},
        {"a.cpp:12:99999999999999999999: error: column overflows", std::nullopt},
        {"a.cpp:١٢:3: error: non-ASCII digits", std::nullopt},
        {":12:3: error: no path", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::vector<Diagnostic> parsed = DiagnosticParser::parse(c.line, 11);
        if (c.expected) {
            // The size is asserted before parsed[0] is read, because indexing an empty vector is
            // undefined. A failed assert leaves the whole test, so later cases do not run.
            ASSERT_EQ(parsed.size(), 1u) << c.line;
            EXPECT_EQ(parsed[0], *c.expected) << c.line;
        } else {
            EXPECT_TRUE(parsed.empty()) << c.line;
        }
    }
}

TEST(DiagnosticParser, WholeOutputKeepsTheOrderOfItsLines) {
    // Four of the seven lines yield nothing: the function heading, the two lines of quoted source
    // and the blank one. The last line has no newline at its end and must still be read.
    const std::string standardError = "a.cpp: In function 'void f()':\n"
                                      "a.cpp:12:3: error: one\n"
                                      "   12 | x\n"
                                      "      | ^\n"
                                      "\n"
                                      "a.cpp:4:1: note: two\n"
                                      "a.cpp:13:9: warning: three";
    const std::vector<Diagnostic> parsed = DiagnosticParser::parse(standardError, 11);
    ASSERT_EQ(parsed.size(), 3u);
    EXPECT_EQ(parsed[0], located(2, 3, DiagnosticSeverity::error, "one", 12));
    // The extra parentheses are needed because the preprocessor does not treat braces as grouping
    // and would split the macro's arguments at the commas inside them.
    EXPECT_EQ(parsed[1], (Diagnostic{std::nullopt, 1, DiagnosticSeverity::note, "two", 4}));
    EXPECT_EQ(parsed[2], located(3, 9, DiagnosticSeverity::warning, "three", 13));
    EXPECT_TRUE(DiagnosticParser::parse("", 11).empty());
    EXPECT_TRUE(DiagnosticParser::parse("\n\n\n", 11).empty());
}

// An error inside a header belongs on the user's line that led to it: g++ names that line before the
// error ("required from here"), clang++ after it (its instantiation notes). Header notes go with it.
TEST(DiagnosticParser, HeaderErrorsAreMovedThroughTheIncludeChainOntoTheUsersLine) {
    const std::string gxx =
        "In file included from /usr/include/c++/12/memory:69,\n"
        "                 from /s/include/QuenmoorSynth/QuenmoorSynth.hpp:5,\n"
        "                 from /tmp/w/Snippet.cpp:1:\n"
        "/usr/include/c++/12/bits/stl_construct.h: In instantiation of 'void f()':\n"
        "/usr/include/c++/12/bits/alloc_traits.h:850:21:   required from 'void g()'\n"
        "/tmp/w/Snippet.cpp:13:5:   required from here\n"
        "/usr/include/c++/12/bits/stl_construct.h:105:21: error: no matching function for call to "
        "'construct_at'\n"
        "  105 |       ::new((void*)__location) _Tp(x);\n"
        "/s/include/QuenmoorSynth/graph/Make.hpp:60:9: note: candidate: 'make'\n"
        "/tmp/w/Snippet.cpp:14:1: error: expected ';'\n"
        "/s/include/QuenmoorSynth/graph/Make.hpp:84:5: note: declared here\n";
    // The third argument names the file that holds the user's text. Every other path is then
    // treated as a header whose diagnostics must be moved to a user line.
    const std::vector<Diagnostic> parsed = DiagnosticParser::parse(gxx, 11, "Snippet.cpp");
    ASSERT_EQ(parsed.size(), 4u);
    // The moved error takes line, column and raw line from the user's place (13:5 gives 3:5), and
    // its own place goes to the end of the message. The include directory is cut from the path, so
    // /usr/include/c++/12/... reads c++/12/....
    EXPECT_EQ(parsed[0], located(3, 5, DiagnosticSeverity::error,
                                 "no matching function for call to 'construct_at' (in "
                                 "c++/12/bits/stl_construct.h:105:21)",
                                 13));
    // A header note carries its place in front of the message, whereas an error carries it behind
    // in parentheses. It goes to the same user line as the error it follows.
    EXPECT_EQ(parsed[1], located(3, 5, DiagnosticSeverity::note,
                                 "QuenmoorSynth/graph/Make.hpp:60:9: candidate: 'make'", 13));
    EXPECT_EQ(parsed[2], located(4, 1, DiagnosticSeverity::error, "expected ';'", 14));
    EXPECT_EQ(parsed[3], located(4, 1, DiagnosticSeverity::note,
                                 "QuenmoorSynth/graph/Make.hpp:84:5: declared here", 14));

    const std::string clang =
        "/s/include/QuenmoorSynth/graph/Make.hpp:60:9: error: no matching constructor\n"
        "/s/include/QuenmoorSynth/graph/Make.hpp:40:3: note: in instantiation of 'make' requested here\n"
        "/tmp/w/Snippet.cpp:12:2: note: in instantiation of 'helper' requested here\n"
        "/tmp/w/Snippet.cpp:13:7: note: in instantiation of 'outer' requested here\n";
    const std::vector<Diagnostic> fromClang = DiagnosticParser::parse(clang, 11, "Snippet.cpp");
    ASSERT_EQ(fromClang.size(), 4u);
    // Two user lines appear in the chain, 12:2 and 13:7. The error goes to the last one, the
    // outermost call, so the result is 3:7 rather than 2:2.
    EXPECT_EQ(fromClang[0].line, 3);
    EXPECT_EQ(fromClang[0].column, 7);
    EXPECT_EQ(fromClang[0].message, "no matching constructor (in QuenmoorSynth/graph/Make.hpp:60:9)");
    EXPECT_EQ(fromClang[1].line, 3);
    // A note that already stands in the user's text keeps its own place, even though the error
    // above it was moved to another line.
    EXPECT_EQ(fromClang[2],
              located(2, 2, DiagnosticSeverity::note, "in instantiation of 'helper' requested here", 12));

    // No user line in the chain (only the generated include): unlocated, with the header's place.
    const std::string headerOnly = "In file included from /tmp/w/Snippet.cpp:1:\n"
                                   "/s/include/QuenmoorSynth/engine/Bus.hpp:84:5: error: broken\n";
    const std::vector<Diagnostic> unlocatedOnes = DiagnosticParser::parse(headerOnly, 11, "Snippet.cpp");
    ASSERT_EQ(unlocatedOnes.size(), 1u);
    EXPECT_EQ(unlocatedOnes[0].line, std::nullopt);
    EXPECT_EQ(unlocatedOnes[0].message, "broken (in QuenmoorSynth/engine/Bus.hpp:84:5)");
    // A file that only ends in the name is not the snippet.
    EXPECT_EQ(DiagnosticParser::parse("/x/MySnippet.cpp:13:1: error: e\n", 11, "Snippet.cpp")[0].line,
              std::nullopt);
}

// clang++ prints an instantiation's chain once, after its first error; the next error of the same
// instantiation (the constructor that does not match) comes without one and belongs on the same user line.
// An error of the user's own text or an include chain ends that context.
TEST(DiagnosticParser, ClangsLaterErrorsOfOneInstantiationGoToTheUserLineOfItsChain) {
    const std::string clang =
        "In file included from /tmp/w/Snippet.cpp:1:\n"
        "/usr/include/c++/12/bits/stl_construct.h:115:4: error: no matching function for call to "
        "'construct_at'\n"
        "/s/include/QuenmoorSynth/graph/Generator.hpp:131:27: note: in instantiation of 'make_shared' "
        "requested here\n"
        "/tmp/w/Snippet.cpp:13:12: note: in instantiation of 'make' requested here\n"
        "/usr/include/c++/12/bits/stl_construct.h:94:5: note: candidate template ignored\n"
        "/usr/include/c++/12/bits/stl_construct.h:119:25: error: no matching constructor for initialization "
        "of 'Audio'\n"
        "/s/include/QuenmoorSynth/generators/oscillators/OscSin.hpp:78:9: note: candidate constructor not "
        "viable: requires 6 arguments, but 2 were provided\n"
        "/tmp/w/Snippet.cpp:15:1: error: expected ';'\n"
        "/usr/include/c++/12/bits/stl_construct.h:119:25: error: after the user's error\n"
        "/usr/include/c++/12/bits/stl_construct.h:115:4: error: of another instantiation\n"
        "/tmp/w/Snippet.cpp:16:3: note: in instantiation of 'make' requested here\n"
        "In file included from /tmp/w/Snippet.cpp:1:\n"
        "/s/include/QuenmoorSynth/engine/Bus.hpp:84:5: error: after an include chain\n";
    const std::vector<Diagnostic> parsed = DiagnosticParser::parse(clang, 11, "Snippet.cpp");
    // The two "In file included from" lines give no entries of their own, though they affect where
    // later errors go. The indexes below count only errors and notes, in the order of the output.
    ASSERT_EQ(parsed.size(), 11u);
    // No chain follows this error before the next one, so it takes 13:12 from the chain printed
    // after the first error. The candidate note after it follows to the same place.
    EXPECT_EQ(parsed[4], located(3, 12, DiagnosticSeverity::error,
                                 "no matching constructor for initialization of 'Audio' (in "
                                 "c++/12/bits/stl_construct.h:119:25)",
                                 13));
    EXPECT_EQ(parsed[5],
              located(3, 12, DiagnosticSeverity::note,
                      "QuenmoorSynth/generators/oscillators/OscSin.hpp:78:9: candidate constructor "
                      "not viable: requires 6 arguments, but 2 were provided",
                      13));
    EXPECT_EQ(parsed[6], located(5, 1, DiagnosticSeverity::error, "expected ';'", 15));
    EXPECT_EQ(parsed[7].line, std::nullopt) << parsed[7].message;
    // A later error with a chain of its own goes where its own chain says.
    EXPECT_EQ(parsed[8].line, 6) << parsed[8].message;
    EXPECT_EQ(parsed[8].column, 3);
    EXPECT_EQ(parsed[10].line, std::nullopt) << parsed[10].message;
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(parsed[i].line, 3) << parsed[i].message;
}

// A matcher that recursed once per character would overflow the stack here. The long message tests
// a line that matches, and the run of colons tests one that offers a possible end of the path at
// every character yet never matches.
TEST(DiagnosticParser, AVeryLongLineIsParsedWithoutExhaustingTheStack) {
    const std::string message(200000, 'x');
    const std::vector<Diagnostic> parsed = DiagnosticParser::parse("a.cpp:11:1: error: " + message, 11);
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].message, message);
    const std::string colons(100000, ':');
    EXPECT_TRUE(DiagnosticParser::parse(colons, 11).empty());
}

// A fatal error is often the only line that says what went wrong: clang++'s limit on nested brackets is
// followed by a note that alone would read as advice without a cause.
TEST(DiagnosticParser, AFatalErrorOfTheSnippetIsAnErrorFollowedByItsNote) {
    const std::string clang =
        "/tmp/w/Snippet.cpp:12:275: fatal error: bracket nesting level exceeded maximum of 256\n"
        "    int x = ((((((1))))));\n"
        "                      ^\n"
        "/tmp/w/Snippet.cpp:12:275: note: use -fbracket-depth=N to increase maximum nesting level\n"
        "1 error generated.\n";
    EXPECT_EQ(
        DiagnosticParser::parse(clang, 11, "Snippet.cpp"),
        (std::vector<Diagnostic>{
            located(2, 275, DiagnosticSeverity::error, "bracket nesting level exceeded maximum of 256", 12),
            located(2, 275, DiagnosticSeverity::note,
                    "use -fbracket-depth=N to increase maximum nesting level", 12)}));
    // A header that cannot be found, inside a library header: placed like any header error.
    const std::string gxx =
        "In file included from /tmp/w/Snippet.cpp:12:\n"
        "/s/include/Extra.hpp:3:10: fatal error: missing.hpp: No such file or directory\n";
    const std::vector<Diagnostic> missing = DiagnosticParser::parse(gxx, 11, "Snippet.cpp");
    ASSERT_EQ(missing.size(), 1u);
    // There is no separate severity for fatal errors. The colon inside the message, after
    // "missing.hpp", must not be taken for the end of the location.
    EXPECT_EQ(missing[0].severity, DiagnosticSeverity::error);
    EXPECT_EQ(missing[0].message, "missing.hpp: No such file or directory (in Extra.hpp:3:10)");
}

// Only an error at a `template` keyword of the user's text, in the words either compiler uses for a
// template declared in a function, says where templates belong.
TEST(DiagnosticParser, ATemplateInTheSnippetsBodyIsExplainedOnlyWhereTheErrorPointsAtIt) {
    const std::string source = "header\n"
                               "  template <typename T> T twice(T x) { return x + x; }\n"
                               "int y = ;\n"
                               "templated = 1;\n";
    struct Case {
        Diagnostic diagnostic;
        bool explained;
    };
    // Each false entry breaks one condition: the column is on a space, the text there is not
    // `template`, the word is the longer `templated`, the message is another one, the severity is
    // a warning, or there is no user line. The last is refused although its raw line and column do
    // point at the keyword.
    const std::vector<Case> cases = {
        {located(1, 3, DiagnosticSeverity::error, "expected expression", 2), true},
        {located(1, 3, DiagnosticSeverity::error, "a template declaration cannot appear at block scope", 2),
         true},
        {located(1, 1, DiagnosticSeverity::error, "expected expression", 2), false},
        {located(2, 9, DiagnosticSeverity::error, "expected expression", 3), false},
        {located(3, 1, DiagnosticSeverity::error, "expected expression", 4), false},
        {located(1, 3, DiagnosticSeverity::error, "use of undeclared identifier 'T'", 2), false},
        {located(1, 3, DiagnosticSeverity::warning, "expected expression", 2), false},
        {Diagnostic{std::nullopt, 3, DiagnosticSeverity::error, "expected expression", 2}, false},
    };
    for (const Case& c : cases) {
        std::vector<Diagnostic> diagnostics = {c.diagnostic};
        // The list is changed in place: a matching message gets a suffix, and no entry is added or
        // removed.
        explainTemplatesInSnippetBody(diagnostics, source);
        ASSERT_EQ(diagnostics.size(), 1u);
        if (c.explained) {
            EXPECT_EQ(diagnostics[0].message,
                      c.diagnostic.message +
                          " (a snippet's body is a function body, and templates belong outside functions; a "
                          "generic lambda, [](auto x) { ... }, works inside one)");
        } else {
            // The whole diagnostic is compared, so a change to any other field would show up as
            // well.
            EXPECT_EQ(diagnostics[0], c.diagnostic);
        }
    }
}

// The expected message is taken from an equal DSLParseError built by hand, so rewording the
// description does not break this test, but a change of kind, place or character does.
TEST(GraphProgramDiagnostics, ParseErrorsAreLocatedByLineAndColumn) {
    // "$" is refused where it stands.
    EXPECT_EQ(
        diagnosticsOf("$"),
        std::vector<Diagnostic>({located(
            1, 1, DiagnosticSeverity::error,
            DSLParseError(DSLParseError::Kind::unexpectedCharacter, DSLSpan::point(0), "$").description(),
            1)}));
    const std::vector<Diagnostic> secondLine = diagnosticsOf("440\n$");
    ASSERT_EQ(secondLine.size(), 1u);
    EXPECT_EQ(secondLine[0].line, 2);
    EXPECT_EQ(secondLine[0].column, 1);
    EXPECT_EQ(secondLine[0].rawLine, 2);
    // Columns count user-perceived characters: "é" written with a combining mark is one.
    const std::vector<Diagnostic> accented = diagnosticsOf("# e\xCC\x81\n  1 + $");
    // The accent is on the first line, so it shifts the offset of `$` on the second. The offset
    // and the walk over the text must count in the same unit, or the result would miss column 7:
    // two spaces, `1`, a space, `+`, a space, then `$`.
    ASSERT_EQ(accented.size(), 1u);
    EXPECT_EQ(accented[0].line, 2);
    EXPECT_EQ(accented[0].column, 7);
}

TEST(GraphProgramDiagnostics, OffsetsAtTheEdgesOfTheText) {
    const std::string program = "ab\ncd";
    struct Case {
        int64_t offset;
        int64_t line;
        int64_t column;
    };
    for (const Case& c :
         {Case{0, 1, 1}, Case{-5, 1, 1}, Case{2, 1, 3}, Case{3, 2, 1}, Case{5, 2, 3}, Case{1000, 2, 3}}) {
        // The error is made by hand so that offsets outside the program can be tried. Its kind has
        // nothing to do with the text.
        const DSLParseError error(DSLParseError::Kind::unclosedParen, DSLSpan::point(c.offset));
        const std::vector<Diagnostic> diagnostics = graphProgramDiagnostics(error, program);
        ASSERT_EQ(diagnostics.size(), 1u);
        EXPECT_EQ(diagnostics[0],
                  located(c.line, c.column, DiagnosticSeverity::error, error.description(), c.line))
            << "offset " << c.offset;
    }
}

// A build error is placed where the interpreter located it: the call it names, or the argument.
TEST(GraphProgramDiagnostics, BuildErrorsAreLocatedAndEngineErrorsAreNot) {
    const std::vector<Diagnostic> build = diagnosticsOf("\n\nNoSuchThing.Audio(freq: 1)");
    EXPECT_EQ(build, std::vector<Diagnostic>(
                         {located(3, 1, DiagnosticSeverity::error,
                                  DSLBuildError::unknownBuiltin("NoSuchThing").description(), 3)}));
    // Column 17 is where the name `fase` starts, not the call at column 5. The two correct OscSin
    // calls before it show that the place is not simply the first call of that name.
    const std::vector<Diagnostic> argument =
        diagnosticsOf("x = OscSin(440, mul: 0.1)\ny = OscSin(220, mul: 0.1)\nz = OscSin(110, fase: 0.5)");
    EXPECT_EQ(argument, std::vector<Diagnostic>({located(3, 17, DiagnosticSeverity::error,
                                                         "'OscSin' has no parameter 'fase'", 3)}));
    // An error that no interpreter located (one made by hand) stays without a place.
    const DSLBuildError bare = DSLBuildError::unknownBuiltin("Foo");
    // The program does contain `Foo`, but the text is not searched for the name: the place comes
    // from the error alone.
    EXPECT_EQ(graphProgramDiagnostics(bare, "Foo(1)"),
              std::vector<Diagnostic>({unlocated(bare.description())}));
    // An exception that belongs to neither the parser nor the interpreter still gives one
    // diagnostic, with its description as the message.
    const auto full = QuenmoorSynth::EngineAddError::pendingQueueFull();
    EXPECT_EQ(graphProgramDiagnostics(full, "x"), std::vector<Diagnostic>({unlocated(full.description())}));
}

TEST(LiveCompileError, Descriptions) {
    EXPECT_EQ(LiveCompileError::compileFailed(1, "a.cpp:1:1: error: x\n").description(),
              "c++ compiler exited 1:\na.cpp:1:1: error: x\n");
    EXPECT_EQ(LiveCompileError::dlopenFailed("/w/lib.so", "undefined symbol: f").description(),
              "dlopen failed for /w/lib.so: undefined symbol: f");
    EXPECT_EQ(LiveCompileError::entrySymbolMissing("quenmoor_snippet_entry", "not found").description(),
              "missing snippet entry symbol quenmoor_snippet_entry: not found");
    EXPECT_EQ(LiveCompileError::ioFailed("disk full").description(), "IO step failed: disk full");
    EXPECT_EQ(LiveCompileError::compilerNotFound().description(),
              "C++ compiler not found in QUENMOOR_CXX, on the PATH (clang++, g++, c++) or in /usr/bin");
    // Equality covers the contents and not just the kind: the text for an IO failure, and the exit
    // status even when both outputs are empty.
    EXPECT_EQ(LiveCompileError::ioFailed("a"), LiveCompileError::ioFailed("a"));
    EXPECT_FALSE(LiveCompileError::ioFailed("a") == LiveCompileError::ioFailed("b"));
    EXPECT_FALSE(LiveCompileError::compileFailed(1, "") == LiveCompileError::compileFailed(2, ""));
}

TEST(LiveSessionError, SnippetCompileFailuresListTheirDiagnostics) {
    const LiveCompileError compile = LiveCompileError::compileFailed(1, "raw");
    // The two entries take different forms in the description. One with a user line prints as
    // line:column, while one without prints its raw line after "preamble:", so 10:2 still tells
    // where in the compiled file it was.
    const auto error = LiveSessionError::snippetCompileFailed(
        {located(4, 9, DiagnosticSeverity::error, "bad", 14),
         Diagnostic{std::nullopt, 2, DiagnosticSeverity::note, "in header", 10}},
        compile);
    EXPECT_EQ(error.description(), "snippet compile failed:\n4:9 error: bad\npreamble:10:2 note: in header");
    EXPECT_EQ(error.kind(), LiveSessionError::Kind::snippetCompileFailed);
    EXPECT_EQ(error.compileError(), compile);
    // With no diagnostics to list, the description falls back to that of the compile error, so the
    // raw compiler output still reaches the user.
    EXPECT_EQ(LiveSessionError::snippetCompileFailed({}, compile).description(),
              "snippet compile failed:\nc++ compiler exited 1:\nraw");
    EXPECT_EQ(LiveSessionError::compilerError(LiveCompileError::compilerNotFound()).description(),
              "live compile error: " + LiveCompileError::compilerNotFound().description());
}

TEST(LiveSessionError, GraphFailuresShowLocationsOrAQuestionMark) {
    const auto build = DSLBuildError::unknownBuiltin("Nope");
    // The second entry has neither a user line nor a raw line, so it is shown with "?" in place of
    // a location.
    const auto error = LiveSessionError::graphDSLFailed(
        {located(2, 5, DiagnosticSeverity::error, "parse", 2), unlocated(build.description())},
        std::make_exception_ptr(build));
    EXPECT_EQ(error.description(), "graph DSL failed:\n2:5 error: parse\n? error: " + build.description());
    // An empty list falls back to the description of the wrapped exception.
    EXPECT_EQ(LiveSessionError::graphDSLFailed({}, std::make_exception_ptr(build)).description(),
              "graph DSL failed:\n" + build.description());
    try {
        // The exception pointer keeps the concrete type, so the handler below can catch it as a
        // DSLBuildError and compare it. An exception of another type would leave the try block and
        // fail the test.
        std::rethrow_exception(error.underlying());
    } catch (const DSLBuildError& underlying) {
        EXPECT_EQ(underlying, build);
    }
}
