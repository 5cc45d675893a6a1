#include "QuenmoorLiveCompile/Diagnostic.hpp"

#include "graphdsl/DSLBuildError.hpp"
#include "graphdsl/DSLBuiltin.hpp"
#include "graphdsl/DSLLexer.hpp"

#include "QuenmoorSynth/platform/Precondition.hpp"

#include <unicode/uregex.h>
#include <unicode/ustring.h>

#include <cctype>
#include <charconv>
#include <memory>

namespace QuenmoorLiveCompile {

namespace {

constexpr const char* diagnosticPattern = R"(^(.+?):(\d+):(\d+):\s+(error|warning|note):\s+(.*)$)";
/// A fatal error, with the same groups; its severity group reads "error".
constexpr const char* fatalErrorPattern = R"(^(.+?):(\d+):(\d+):\s+fatal (error):\s+(.*)$)";

struct RegexCloser {
    void operator()(URegularExpression* expression) const { uregex_close(expression); }
};
using Regex = std::unique_ptr<URegularExpression, RegexCloser>;

Regex compiledPattern(const char* pattern) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    Regex compiled(uregex_openC(pattern, 0, &where, &status));
    QM_PRECONDITION(U_SUCCESS(status) && compiled, "the diagnostic pattern must compile");
    return compiled;
}

/// The patterns, compiled once; matching uses clones, since a compiled expression holds its match state.
const URegularExpression& sharedPattern() {
    static const Regex pattern = compiledPattern(diagnosticPattern);
    return *pattern;
}

const URegularExpression& sharedFatalErrorPattern() {
    static const Regex pattern = compiledPattern(fatalErrorPattern);
    return *pattern;
}

Regex clonedPattern(const URegularExpression& pattern) {
    UErrorCode status = U_ZERO_ERROR;
    Regex matcher(uregex_clone(&pattern, &status));
    QM_PRECONDITION(U_SUCCESS(status) && matcher, "the diagnostic pattern must clone");
    return matcher;
}

/// UTF-8 to UTF-16; invalid bytes become U+FFFD. Empty on failure.
std::u16string toUTF16(std::string_view text) {
    if (text.size() > static_cast<size_t>(INT32_MAX / 2)) return {};
    std::u16string result(text.size(), u'\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(result.data(), static_cast<int32_t>(result.size()), &length, text.data(),
                         static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return {};
    result.resize(static_cast<size_t>(length));
    return result;
}

std::optional<std::string> toUTF8(std::u16string_view text) {
    std::string result(text.size() * 3, '\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8WithSub(result.data(), static_cast<int32_t>(result.size()), &length,
                       reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()), 0xFFFD,
                       nullptr, &status);
    if (U_FAILURE(status)) return std::nullopt;
    result.resize(static_cast<size_t>(length));
    return result;
}

/// A decimal signed 64-bit number written in ASCII digits; none otherwise (also on overflow).
std::optional<int64_t> decimal(std::u16string_view digits) {
    std::string ascii;
    for (char16_t c : digits) {
        if (c < u'0' || c > u'9') return std::nullopt;
        ascii.push_back(static_cast<char>(c));
    }
    int64_t value = 0;
    const auto [end, error] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
    if (error != std::errc() || end != ascii.data() + ascii.size()) return std::nullopt;
    return value;
}

/// A diagnostic line's parts before it is placed.
struct ParsedLine {
    std::string path;
    Diagnostic diagnostic;
};

std::optional<ParsedLine> parseLine(URegularExpression& matcher, std::string_view line,
                                    int64_t userBodyLineOffset) {
    if (line.empty()) return std::nullopt;
    const std::u16string text = toUTF16(line);
    if (text.empty()) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    uregex_setText(&matcher, reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()),
                   &status);
    if (U_FAILURE(status) || !uregex_find(&matcher, 0, &status) || U_FAILURE(status)) return std::nullopt;
    if (uregex_groupCount(&matcher, &status) != 5 || U_FAILURE(status)) return std::nullopt;
    std::u16string_view groups[6];
    for (int32_t group = 0; group <= 5; ++group) {
        const int32_t start = uregex_start(&matcher, group, &status);
        const int32_t end = uregex_end(&matcher, group, &status);
        if (U_FAILURE(status) || start < 0 || end < start || static_cast<size_t>(end) > text.size())
            return std::nullopt;
        groups[group] =
            std::u16string_view(text).substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
    }
    const std::optional<int64_t> rawLine = decimal(groups[2]);
    const std::optional<int64_t> column = decimal(groups[3]);
    const std::optional<std::string> severityText = toUTF8(groups[4]);
    std::optional<std::string> message = toUTF8(groups[5]);
    std::optional<std::string> path = toUTF8(groups[1]);
    if (!rawLine || !column || !severityText || !message || !path) return std::nullopt;
    const std::optional<DiagnosticSeverity> severity = diagnosticSeverityFromRawValue(*severityText);
    if (!severity) return std::nullopt;
    Diagnostic diagnostic;
    // Lines before the user's first line belong to the generated header. The user's text is inserted
    // without indentation, so the column needs no change.
    if (*rawLine >= userBodyLineOffset) diagnostic.line = *rawLine - userBodyLineOffset + 1;
    diagnostic.column = *column;
    diagnostic.severity = *severity;
    diagnostic.message = std::move(*message);
    diagnostic.rawLine = *rawLine;
    return ParsedLine{std::move(*path), std::move(diagnostic)};
}

bool namesFile(std::string_view path, std::string_view fileName) {
    if (path.size() < fileName.size() || path.substr(path.size() - fileName.size()) != fileName) return false;
    return path.size() == fileName.size() || path[path.size() - fileName.size() - 1] == '/';
}

/// A header path as the user reads it: below its last include folder ("bits/stl_construct.h",
/// "QuenmoorSynth/engine/Bus.hpp"), else its file name.
std::string shortHeaderPath(std::string_view path) {
    const size_t include = path.rfind("/include/");
    if (include != std::string_view::npos) return std::string(path.substr(include + 9));
    const size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

/// The generated source's line and column at which a compiler context line ("<path>/Snippet.cpp:13:5:
/// required from here", "In file included from <path>/Snippet.cpp:1:") points, if it names that file.
std::optional<std::pair<int64_t, int64_t>> sourceLocationIn(std::string_view line,
                                                            std::string_view fileName) {
    const std::string marker = std::string(fileName) + ":";
    for (size_t at = line.find(marker); at != std::string_view::npos; at = line.find(marker, at + 1)) {
        if (at > 0 && line[at - 1] != '/' && line[at - 1] != ' ') continue;
        size_t position = at + marker.size();
        int64_t numbers[2] = {0, 0};
        bool complete = true;
        for (int64_t& number : numbers) {
            const size_t start = position;
            while (position < line.size() && line[position] >= '0' && line[position] <= '9')
                ++position;
            if (position == start || position - start > 9 || position >= line.size() ||
                line[position] != ':') {
                complete = false;
                break;
            }
            std::from_chars(line.data() + start, line.data() + position, number);
            ++position;
        }
        if (complete) return std::make_pair(numbers[0], numbers[1]);
    }
    return std::nullopt;
}

Diagnostic unlocated(std::string message) {
    Diagnostic diagnostic;
    diagnostic.message = std::move(message);
    return diagnostic;
}

} // namespace

std::string_view diagnosticSeverityRawValue(DiagnosticSeverity severity) noexcept {
    switch (severity) {
    case DiagnosticSeverity::error:
        return "error";
    case DiagnosticSeverity::warning:
        return "warning";
    case DiagnosticSeverity::note:
        return "note";
    }
    return "error";
}

std::optional<DiagnosticSeverity> diagnosticSeverityFromRawValue(std::string_view rawValue) noexcept {
    for (DiagnosticSeverity severity :
         {DiagnosticSeverity::error, DiagnosticSeverity::warning, DiagnosticSeverity::note})
        if (diagnosticSeverityRawValue(severity) == rawValue) return severity;
    return std::nullopt;
}

std::vector<Diagnostic> DiagnosticParser::parse(std::string_view standardError, int64_t userBodyLineOffset) {
    return parse(standardError, userBodyLineOffset, {});
}

std::vector<Diagnostic> DiagnosticParser::parse(std::string_view standardError, int64_t userBodyLineOffset,
                                                std::string_view sourceFileName) {
    std::vector<Diagnostic> diagnostics;
    if (standardError.empty()) return diagnostics;
    const Regex matcher = clonedPattern(sharedPattern());
    // A fatal error ends the compile, often with the only message that says what went wrong (clang++'s
    // bracket nesting limit, a missing header): it counts as an error, with the notes after it.
    const Regex fatalMatcher = sourceFileName.empty() ? nullptr : clonedPattern(sharedFatalErrorPattern());

    // One error or warning with the notes after it. Its header diagnostics are placed when the group ends,
    // once every line that can name the user's line has been seen.
    struct Group {
        std::vector<size_t> headerIndices;
        // The user's line and column in the generated source, when known.
        bool hasUserLocation = false;
        int64_t userLine = 0;
        int64_t userColumn = 0;
        void setUserLocation(int64_t line, int64_t column) {
            hasUserLocation = true;
            userLine = line;
            userColumn = column;
        }
        /// The error's own user line, or the one g++'s chain named: later notes do not move it.
        bool fixed = false;
        /// The user line came from clang++'s notes of an instantiation.
        bool throughNotes = false;
        // Reset in place: g++ 12 warns wrongly about assigning a new group here.
        void reset() {
            headerIndices.clear();
            hasUserLocation = false;
            userLine = 0;
            userColumn = 0;
            fixed = false;
            throughNotes = false;
        }
    } group;
    // clang++ prints an instantiation's chain of notes once, after its first error: the later errors of the
    // same instantiation (the constructor that does not match, after the call that found none) come without
    // one. They belong to the user line of the last chain, until an error of the user's own text, or an
    // include chain ("In file included from"), shows that another context began.
    std::optional<std::pair<int64_t, int64_t>> instantiationLocation;
    bool includeChain = false;
    // The last user line of g++'s chain since the last error or warning (0: none).
    int64_t contextLine = 0;
    int64_t contextColumn = 0;
    const auto isUserLine = [&](int64_t rawLine) { return rawLine >= userBodyLineOffset; };
    const auto place = [&] {
        if (group.hasUserLocation && group.throughNotes)
            instantiationLocation = std::make_pair(group.userLine, group.userColumn);
        if (group.hasUserLocation)
            for (size_t index : group.headerIndices) {
                Diagnostic& diagnostic = diagnostics[index];
                diagnostic.line = group.userLine - userBodyLineOffset + 1;
                diagnostic.column = group.userColumn;
                diagnostic.rawLine = group.userLine;
            }
        group.reset();
    };

    size_t start = 0;
    while (true) {
        const size_t end = standardError.find('\n', start);
        const std::string_view line =
            standardError.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        std::optional<ParsedLine> parsed = parseLine(*matcher, line, userBodyLineOffset);
        if (!parsed && fatalMatcher) parsed = parseLine(*fatalMatcher, line, userBodyLineOffset);
        if (parsed && sourceFileName.empty()) {
            diagnostics.push_back(std::move(parsed->diagnostic));
        } else if (parsed) {
            Diagnostic& diagnostic = parsed->diagnostic;
            const bool inSource = namesFile(parsed->path, sourceFileName);
            if (diagnostic.severity != DiagnosticSeverity::note) {
                place();
                if (inSource && isUserLine(diagnostic.rawLine)) {
                    group.setUserLocation(diagnostic.rawLine, diagnostic.column);
                    instantiationLocation.reset();
                } else if (contextLine > 0) {
                    group.setUserLocation(contextLine, contextColumn);
                }
                group.fixed = group.hasUserLocation;
                if (!group.hasUserLocation && !inSource && instantiationLocation && !includeChain)
                    // Notes of its own, if any follow, still move it.
                    group.setUserLocation(instantiationLocation->first, instantiationLocation->second);
                if (includeChain) instantiationLocation.reset();
                contextLine = 0;
            } else if (inSource && isUserLine(diagnostic.rawLine) && !group.fixed &&
                       !group.headerIndices.empty()) {
                // clang++ names the user's line in notes after the error; the last is the outermost.
                group.setUserLocation(diagnostic.rawLine, diagnostic.column);
                group.throughNotes = true;
            }
            includeChain = false;
            if (!inSource) {
                const std::string where = shortHeaderPath(parsed->path) + ":" +
                                          std::to_string(diagnostic.rawLine) + ":" +
                                          std::to_string(diagnostic.column);
                diagnostic.line.reset();
                if (diagnostic.severity == DiagnosticSeverity::note || !group.headerIndices.empty())
                    diagnostic.message = where + ": " + diagnostic.message;
                else
                    diagnostic.message += " (in " + where + ")";
                group.headerIndices.push_back(diagnostics.size());
            }
            diagnostics.push_back(std::move(diagnostic));
        } else if (!sourceFileName.empty()) {
            if (line.rfind("In file included from ", 0) == 0) includeChain = true;
            // g++'s chain before an error in a header: its last user line is where the user's code asked
            // for what failed.
            const auto location = sourceLocationIn(line, sourceFileName);
            if (location && isUserLine(location->first)) {
                contextLine = location->first;
                contextColumn = location->second;
            }
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    place();
    return diagnostics;
}

void explainTemplatesInSnippetBody(std::vector<Diagnostic>& diagnostics, std::string_view source) {
    static constexpr std::string_view keyword = "template";
    static constexpr std::string_view explanation =
        " (a snippet's body is a function body, and templates belong outside functions; a generic lambda, "
        "[](auto x) { ... }, works inside one)";
    for (Diagnostic& diagnostic : diagnostics) {
        if (diagnostic.severity != DiagnosticSeverity::error || !diagnostic.line || diagnostic.column < 1)
            continue;
        // clang++ reads the keyword as the start of an expression statement; g++ names the fault itself.
        if (diagnostic.message != "expected expression" &&
            diagnostic.message.rfind("a template declaration cannot appear at block scope", 0) != 0)
            continue;
        size_t start = 0;
        for (int64_t line = 1; line < diagnostic.rawLine && start != std::string_view::npos; ++line) {
            start = source.find('\n', start);
            if (start != std::string_view::npos) ++start;
        }
        if (start == std::string_view::npos) continue;
        const std::string_view text = source.substr(start, source.find('\n', start) - start);
        const size_t at = static_cast<size_t>(diagnostic.column - 1);
        if (at >= text.size() || text.substr(at, keyword.size()) != keyword) continue;
        const size_t after = at + keyword.size();
        if (after < text.size() &&
            (std::isalnum(static_cast<unsigned char>(text[after])) || text[after] == '_'))
            continue;
        diagnostic.message += explanation;
    }
}

namespace {

/// A diagnostic at the line and column of the character `offset` of `source`.
Diagnostic locatedInProgram(std::string message, std::string_view source, int64_t offset) {
    const DSLTextLocation location = dslLocation(source, offset);
    Diagnostic diagnostic;
    diagnostic.line = location.line;
    diagnostic.column = location.column;
    diagnostic.message = std::move(message);
    diagnostic.rawLine = location.line;
    return diagnostic;
}

} // namespace

std::vector<Diagnostic> graphProgramDiagnostics(const std::exception& error, std::string_view source) {
    if (const auto* parseError = dynamic_cast<const DSLParseError*>(&error))
        return {locatedInProgram(parseError->description(), source, parseError->span().start)};
    if (const auto* buildError = dynamic_cast<const DSLBuildError*>(&error)) {
        if (buildError->span())
            return {locatedInProgram(buildError->description(), source, buildError->span()->start)};
        return {unlocated(buildError->description())};
    }
    return {unlocated(error.what())};
}

std::vector<Diagnostic> graphProgramNotices(const std::vector<DSLNotice>& notices, std::string_view source) {
    std::vector<Diagnostic> warnings;
    for (const DSLNotice& notice : notices) {
        Diagnostic warning = notice.span ? locatedInProgram(notice.message, source, notice.span->start)
                                         : unlocated(notice.message);
        warning.severity = DiagnosticSeverity::warning;
        warnings.push_back(std::move(warning));
    }
    return warnings;
}

} // namespace QuenmoorLiveCompile
