#pragma once

// Diagnostics: located messages that a failed evaluation hands to the scratchpad.
//
// Compiler diagnostics come from the C++ compiler's standard error, whose lines are numbered in the
// generated snippet source (the snippet header followed by the user's text) and are moved back onto the
// user's text here. Graph-language diagnostics come from parse and build errors (located by line and column)
// and engine add failures (which have no location).

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QuenmoorLiveCompile {

enum class DiagnosticSeverity { error, warning, note };

/// "error", "warning" or "note".
std::string_view diagnosticSeverityRawValue(DiagnosticSeverity severity) noexcept;
/// The severity of that raw value; none for any other text.
std::optional<DiagnosticSeverity> diagnosticSeverityFromRawValue(std::string_view rawValue) noexcept;

struct Diagnostic {
    /// 1-based line in the user's text; absent for a message in the generated snippet header and for
    /// messages without a location.
    std::optional<int64_t> line;
    /// 1-based column as the source reports it; 0 for messages without a location.
    int64_t column = 0;
    DiagnosticSeverity severity = DiagnosticSeverity::error;
    std::string message;
    /// The line as reported: the generated source's line for compiler messages, the same as `line` for
    /// graph parse errors, 0 for messages without a location.
    int64_t rawLine = 0;

    friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

struct DiagnosticParser {
    DiagnosticParser() = delete;

    /// Turns the compiler's whole standard error into diagnostics, in line order. A line counts when it
    /// matches "^(.+?):(\d+):(\d+):\s+(error|warning|note):\s+(.*)$" (path, line, column, severity,
    /// message); anything else (context lines, carets, "fatal error:" lines, linker errors) yields nothing.
    /// `userBodyLineOffset` is the 1-based line of the generated source on which the user's text begins:
    /// lines before it lie in the header and get no `line`. Never throws; safe on any thread.
    static std::vector<Diagnostic> parse(std::string_view standardError, int64_t userBodyLineOffset);

    /// The same, with a `sourceFileName` ("Snippet.cpp"), only lines of the file of that name are the user's;
    /// an error or warning inside a library or standard header is put on the user's line that led to it,
    /// found through the compiler's chain: g++'s context lines before it ("…/Snippet.cpp:13:5:   required
    /// from here"), or clang++'s notes after it ("…/Snippet.cpp:13:5: note: in instantiation … requested
    /// here"), the outermost user line winning; a later header error that clang++ prints without a chain of
    /// its own (the same instantiation's next error) goes to the last chain's user line, unless an error of
    /// the user's own text or an include chain came between. Its message then ends with
    /// " (in <header>:<line>:<column>)", and the header notes that follow it become notes on the same user
    /// line, led by their header location.
    /// Without such a user line they stay unlocated, led by their header location. A fatal error
    /// ("<path>:<line>:<column>: fatal error: <message>") counts here as an error, so that the notes after
    /// it keep the message they explain. An empty `sourceFileName` is the form above, in which every path
    /// counts as the generated source.
    static std::vector<Diagnostic> parse(std::string_view standardError, int64_t userBodyLineOffset,
                                         std::string_view sourceFileName);
};

/// Adds to the compiler's error at a `template` keyword of the user's text (clang++: "expected
/// expression"; g++: "a template declaration cannot appear at block scope") that a snippet's body is a
/// function body and templates belong outside functions. `source` is the generated source, whose lines the
/// diagnostics' raw lines count.
void explainTemplatesInSnippetBody(std::vector<Diagnostic>& diagnostics, std::string_view source);

/// The one diagnostic of an error raised while running the graph program `source`: a DSLParseError, and a
/// DSLBuildError the interpreter located, are placed at the line and column of their span's start (counted in
/// user-perceived characters, as the lexer counts them); any other error (an EngineAddError, in practice) has
/// no location.
std::vector<Diagnostic> graphProgramDiagnostics(const std::exception& error, std::string_view source);

struct DSLNotice;

/// The notices of an evaluation of the graph program `source` as warnings, each at the line and column of its
/// span's start.
std::vector<Diagnostic> graphProgramNotices(const std::vector<DSLNotice>& notices, std::string_view source);

} // namespace QuenmoorLiveCompile
