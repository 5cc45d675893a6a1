#include "QuenmoorLiveCompile/Diagnostic.hpp"

#include "graphdsl/DSLBuildError.hpp"
#include "graphdsl/DSLLexer.hpp"

#include "QuenmoorSynth/platform/Precondition.hpp"

#include <unicode/uregex.h>
#include <unicode/ustring.h>

#include <charconv>
#include <memory>

namespace QuenmoorLiveCompile {

namespace {

constexpr const char* diagnosticPattern = R"(^(.+?):(\d+):(\d+):\s+(error|warning|note):\s+(.*)$)";

struct RegexCloser {
    void operator()(URegularExpression* expression) const { uregex_close(expression); }
};
using Regex = std::unique_ptr<URegularExpression, RegexCloser>;

/// The pattern, compiled once; matching uses clones, since a compiled expression holds its match state.
const URegularExpression& sharedPattern() {
    static const Regex pattern = [] {
        UErrorCode status = U_ZERO_ERROR;
        UParseError where{};
        Regex compiled(uregex_openC(diagnosticPattern, 0, &where, &status));
        QM_PRECONDITION(U_SUCCESS(status) && compiled, "the diagnostic pattern must compile");
        return compiled;
    }();
    return *pattern;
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

std::optional<Diagnostic> parseLine(URegularExpression& matcher, std::string_view line,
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
    if (!rawLine || !column || !severityText || !message) return std::nullopt;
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
    return diagnostic;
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
    std::vector<Diagnostic> diagnostics;
    if (standardError.empty()) return diagnostics;
    UErrorCode status = U_ZERO_ERROR;
    Regex matcher(uregex_clone(&sharedPattern(), &status));
    QM_PRECONDITION(U_SUCCESS(status) && matcher, "the diagnostic pattern must clone");
    size_t start = 0;
    while (true) {
        const size_t end = standardError.find('\n', start);
        const std::string_view line =
            standardError.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (std::optional<Diagnostic> diagnostic = parseLine(*matcher, line, userBodyLineOffset))
            diagnostics.push_back(std::move(*diagnostic));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return diagnostics;
}

std::vector<Diagnostic> graphProgramDiagnostics(const std::exception& error, std::string_view source) {
    if (const auto* parseError = dynamic_cast<const DSLParseError*>(&error)) {
        const DSLTextLocation location = dslLocation(source, parseError->span().start);
        Diagnostic diagnostic;
        diagnostic.line = location.line;
        diagnostic.column = location.column;
        diagnostic.message = parseError->description();
        diagnostic.rawLine = location.line;
        return {diagnostic};
    }
    if (const auto* buildError = dynamic_cast<const DSLBuildError*>(&error))
        return {unlocated(buildError->description())};
    return {unlocated(error.what())};
}

} // namespace QuenmoorLiveCompile
