// The snippet header and the diagnostic parser against the real compilers: bodies wrapped by the harness
// are compiled with -fsyntax-only against this repository's headers, and what g++ and clang++ print is
// moved back onto the body's lines.

#include "QuenmoorLiveCompile/Diagnostic.hpp"
#include "QuenmoorLiveCompile/SnippetHarness.hpp"

#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

using namespace QuenmoorLiveCompile;

namespace {

/// The scratchpad's starter snippet, in the library's C++ spelling.
const char* const starterBody =
    "// Ctrl+Enter — compile + run (removes synths from the previous run first).\n"
    "// Ctrl+Shift+Enter — additive run (keep previously played synths around).\n"
    "// Ctrl+K — kill all sound (stop everything now; the engine stays running).\n"
    "// Ctrl+Space (or Esc / F5) — code completion (C++ mode).\n"
    "//\n"
    "// The snippet body has `SnippetContext& context` in scope.\n"
    "// `context.play([] { return <graph>; })` → play a bare generator graph, no subclass needed.\n"
    "// `context.play(synth)`                  → add a `Synthesizer` you declared.\n"
    "// `context.engine()`                     → the host `SynthesisEngine`.\n"
    "// `context.reportMessage(...)`           → write back to the host (`print`-style probes).\n"
    "\n"
    "context.play([] { return make<Pan2>(make<OscSin::Audio>(440, 0.0, TableInterpolation::linear, nullptr, "
    "0.15, 0.0), 0, 1, 0); });\n"
    "context.reportMessage(\"playing 440 Hz sine — stereo, centered\");\n";

/// Four faults: a bad initialisation (line 1), a division by zero (line 2, a warning), an undeclared name
/// (line 3) and a call of the snippet's own body function (line 4), whose candidate lies in the header.
const char* const faultyBody = "int x = \"a\";\n"
                               "(void)(x / 0);\n"
                               "undeclaredName = 3;\n"
                               "quenmoor_snippet_body(1);\n";

struct CompileResult {
    int exitCode;
    std::string standardError;
};

CompileResult compileWrapped(const std::string& compiler, const std::string& body) {
    QuenmoorTest::TemporaryFolder folder;
    const auto source = folder / "Snippet.cpp";
    std::ofstream(source) << SnippetHarness::wrap(body).source;
    const QuenmoorTest::ToolResult result =
        QuenmoorTest::runTool({compiler, "-std=c++20", "-fsyntax-only", "-Wall", "-Wextra",
                               "-fdiagnostics-color=never", "-I", QUENMOOR_SOURCE_DIR, source.string()},
                              std::chrono::seconds(300));
    return {result.exitCode, result.output};
}

struct FailedCompile {
    std::vector<Diagnostic> diagnostics;
    std::string standardError;
};

/// What `compiler` says about the wrapped `body`, which must not compile, moved onto the body's lines.
FailedCompile failedCompile(const std::string& compiler, const std::string& body) {
    const CompileResult result = compileWrapped(compiler, body);
    EXPECT_NE(result.exitCode, 0) << result.standardError;
    return {DiagnosticParser::parse(result.standardError, SnippetHarness::wrap(body).userBodyLineOffset,
                                    "Snippet.cpp"),
            result.standardError};
}

bool installed(const std::string& compiler) {
    return QuenmoorTest::runTool({compiler, "--version"}).exitCode == 0;
}

std::vector<std::string> compilers() {
    std::vector<std::string> found;
    for (const char* compiler : {"g++", "clang++"})
        if (installed(compiler)) found.emplace_back(compiler);
    return found;
}

const Diagnostic* find(const std::vector<Diagnostic>& diagnostics, std::optional<int64_t> line,
                       DiagnosticSeverity severity) {
    for (const Diagnostic& diagnostic : diagnostics)
        if (diagnostic.line == line && diagnostic.severity == severity) return &diagnostic;
    return nullptr;
}

} // namespace

TEST(CompilerDiagnostics, TheWrappedStarterSnippetCompilesCleanly) {
    ASSERT_TRUE(installed("g++"));
    for (const std::string& compiler : compilers()) {
        const CompileResult result = compileWrapped(compiler, starterBody);
        EXPECT_EQ(result.exitCode, 0) << compiler << ":\n" << result.standardError;
        EXPECT_TRUE(DiagnosticParser::parse(result.standardError, 11).empty()) << compiler << ":\n"
                                                                               << result.standardError;
    }
}

TEST(CompilerDiagnostics, FaultsAreMovedOntoTheBodysLines) {
    ASSERT_TRUE(installed("g++"));
    for (const std::string& compiler : compilers()) {
        SCOPED_TRACE(compiler);
        const CompileResult result = compileWrapped(compiler, faultyBody);
        ASSERT_NE(result.exitCode, 0) << result.standardError;
        const std::vector<Diagnostic> diagnostics = DiagnosticParser::parse(
            result.standardError, SnippetHarness::wrap(faultyBody).userBodyLineOffset);
        ASSERT_FALSE(diagnostics.empty()) << result.standardError;

        const Diagnostic* badInit = find(diagnostics, 1, DiagnosticSeverity::error);
        ASSERT_NE(badInit, nullptr) << result.standardError;
        // g++ points at the string literal, clang++ at the variable.
        EXPECT_EQ(badInit->column, compiler == "g++" ? 9 : 5);
        const Diagnostic* division = find(diagnostics, 2, DiagnosticSeverity::warning);
        ASSERT_NE(division, nullptr) << result.standardError;
        EXPECT_NE(division->message.find("division by zero"), std::string::npos) << division->message;
        const Diagnostic* undeclared = find(diagnostics, 3, DiagnosticSeverity::error);
        ASSERT_NE(undeclared, nullptr) << result.standardError;
        EXPECT_EQ(undeclared->column, 1);
        EXPECT_NE(undeclared->message.find("undeclaredName"), std::string::npos) << undeclared->message;
        ASSERT_NE(find(diagnostics, 4, DiagnosticSeverity::error), nullptr) << result.standardError;
        // The candidate the call could not use is the body's declaration in the header.
        const Diagnostic* candidate = find(diagnostics, std::nullopt, DiagnosticSeverity::note);
        ASSERT_NE(candidate, nullptr) << result.standardError;
        EXPECT_TRUE(candidate->rawLine == 5 || candidate->rawLine == 9) << candidate->rawLine;

        // Every located diagnostic is the compiler's own line less the ten header lines.
        for (const Diagnostic& diagnostic : diagnostics)
            if (diagnostic.line) {
                EXPECT_EQ(*diagnostic.line, diagnostic.rawLine - 10);
            }
    }
}

TEST(CompilerDiagnostics, FatalErrorsAreLeftUnmatched) {
    ASSERT_TRUE(installed("g++"));
    for (const std::string& compiler : compilers()) {
        SCOPED_TRACE(compiler);
        const CompileResult result =
            compileWrapped(compiler, "int a = 1;\n#include \"no/such/header.hpp\"\n");
        ASSERT_NE(result.exitCode, 0);
        ASSERT_NE(result.standardError.find("fatal error"), std::string::npos) << result.standardError;
        for (const Diagnostic& diagnostic : DiagnosticParser::parse(result.standardError, 11))
            EXPECT_EQ(diagnostic.message.find("no/such/header.hpp"), std::string::npos) << diagnostic.message;
    }
}

// A body that hands a generator the wrong arguments fails inside the library's and the standard headers;
// the user sees the error on the body's own line (3 of a 3-line body), never on a line the body does not
// have.
TEST(CompilerDiagnostics, ErrorsInsideHeadersAreShownOnTheBodysLine) {
    ASSERT_TRUE(installed("g++"));
    const std::string body = "double gain = 0.1;\n"
                             "(void)gain;\n"
                             "auto osc = make<OscSin::Audio>(\"not a frequency\", std::vector<int>{});\n";
    for (const std::string& compiler : compilers()) {
        SCOPED_TRACE(compiler);
        const FailedCompile result = failedCompile(compiler, body);
        const std::vector<Diagnostic>& diagnostics = result.diagnostics;
        ASSERT_FALSE(diagnostics.empty()) << result.standardError;
        const Diagnostic* error = find(diagnostics, 3, DiagnosticSeverity::error);
        ASSERT_NE(error, nullptr) << result.standardError;
        for (const Diagnostic& diagnostic : diagnostics)
            if (diagnostic.line) {
                EXPECT_EQ(*diagnostic.line, 3) << diagnostic.message;
            }
    }
}

// A constructor called with the wrong arguments through make<>(): every error and note both compilers
// print, also clang++'s most useful one (the constructor that does not match, printed without a chain of its
// own), lands on the user's line.
TEST(CompilerDiagnostics, AWrongConstructorIsShownOnTheUsersLineWithEveryOneOfItsMessages) {
    const std::string body = "// a wrong constructor\n"
                             "context.play([] {\n"
                             "    return make<OscSin::Audio>(440.0, 0.0);\n"
                             "});\n";
    for (const std::string& compiler : compilers()) {
        SCOPED_TRACE(compiler);
        const FailedCompile result = failedCompile(compiler, body);
        const std::vector<Diagnostic>& diagnostics = result.diagnostics;
        ASSERT_FALSE(diagnostics.empty()) << result.standardError;
        bool constructorNamed = false;
        for (const Diagnostic& diagnostic : diagnostics) {
            EXPECT_EQ(diagnostic.line, 3) << diagnostic.message;
            if (diagnostic.severity == DiagnosticSeverity::error &&
                (diagnostic.message.find("no matching constructor") != std::string::npos ||
                 diagnostic.message.find("OscSin::Audio::Audio(double, double)") != std::string::npos))
                constructorNamed = true;
        }
        EXPECT_TRUE(constructorNamed) << result.standardError;
    }
}
