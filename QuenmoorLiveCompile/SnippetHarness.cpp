#include "QuenmoorLiveCompile/SnippetHarness.hpp"

#include "QuenmoorLiveCompile/SnippetContext.hpp"

#include "QuenmoorSynth/platform/MainExecutor.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace QuenmoorLiveCompile {

namespace {

constexpr std::string_view snippetHeader =
    "#include <QuenmoorSynth/QuenmoorSynth.hpp>\n"
    "#include <QuenmoorLiveCompile/QuenmoorLiveCompile.hpp>\n"
    "using namespace QuenmoorSynth;\n"
    "\n"
    "static void quenmoor_snippet_body(QuenmoorLiveCompile::SnippetContext& context);\n"
    "extern \"C\" __attribute__((visibility(\"default\"))) void quenmoor_snippet_entry(void* ctx) {\n"
    "    QuenmoorLiveCompile::runSnippetBody(ctx, &quenmoor_snippet_body);\n"
    "}\n"
    "static void quenmoor_snippet_body(QuenmoorLiveCompile::SnippetContext& context) {\n"
    "    (void)context; {\n";

constexpr std::string_view snippetTrailer = "\n    }\n}\n";

} // namespace

std::string_view SnippetHarness::header() noexcept {
    return snippetHeader;
}

std::string_view SnippetHarness::trailer() noexcept {
    return snippetTrailer;
}

namespace {

/// The directive a line holds ("include", "if", "define", ...), or nothing when it holds none.
std::optional<std::string_view> directiveOf(std::string_view line) {
    size_t at = line.find_first_not_of(" \t");
    if (at == std::string_view::npos || line[at] != '#') return std::nullopt;
    at = line.find_first_not_of(" \t", at + 1);
    if (at == std::string_view::npos) return std::string_view();
    size_t end = at;
    while (end < line.size() && (std::isalnum(static_cast<unsigned char>(line[end])) || line[end] == '_'))
        ++end;
    return line.substr(at, end - at);
}

/// A line that neither the preprocessor nor the compiler sees anything in: blank, or a comment alone.
bool isNeutralLine(std::string_view line) {
    const size_t at = line.find_first_not_of(" \t\r");
    if (at == std::string_view::npos) return true;
    line.remove_prefix(at);
    if (line.starts_with("//")) return true;
    const size_t close = line.find("*/");
    return line.starts_with("/*") && close != std::string_view::npos &&
           line.find_first_not_of(" \t\r", close + 2) == std::string_view::npos;
}

struct BodyLine {
    std::string_view text;
    enum class Kind { neutral, directive, code } kind = Kind::code;
    /// For a directive's first line: how it changes the depth of conditionals (+1, -1 or 0).
    int nesting = 0;
    bool includes = false;
};

/// The body's lines, each a directive (with the lines its trailing backslashes continue it onto), a
/// neutral line or code.
std::vector<BodyLine> classify(std::string_view body) {
    std::vector<BodyLine> lines;
    bool continued = false;
    for (size_t start = 0; start <= body.size();) {
        const size_t end = std::min(body.find('\n', start), body.size());
        BodyLine line{body.substr(start, end - start)};
        const std::string_view trimmed = line.text.substr(0, line.text.find_last_not_of(" \t\r") + 1);
        if (continued) {
            line.kind = BodyLine::Kind::directive;
        } else if (const std::optional<std::string_view> directive = directiveOf(line.text)) {
            line.kind = BodyLine::Kind::directive;
            if (*directive == "if" || *directive == "ifdef" || *directive == "ifndef") line.nesting = 1;
            if (*directive == "endif") line.nesting = -1;
            line.includes = *directive == "include";
        } else if (isNeutralLine(line.text)) {
            line.kind = BodyLine::Kind::neutral;
        }
        continued = line.kind == BodyLine::Kind::directive && trimmed.ends_with('\\');
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

/// A run of the body's lines that goes to file scope whole: lines `first` ..< `last`.
struct Hoisted {
    size_t first = 0;
    size_t last = 0;
};

/// The runs of preprocessor lines that hold an #include: directives and the neutral lines among them, each
/// run with every conditional it opens closed in it. A conditional around code stays in the body, whatever
/// it includes: its lines mean what they say only there.
std::vector<Hoisted> hoistedRuns(const std::vector<BodyLine>& lines) {
    std::vector<Hoisted> runs;
    std::optional<size_t> first;
    // The end of the run as far as it is balanced (every conditional closed), and whether that part
    // includes anything.
    size_t balancedEnd = 0;
    bool balancedIncludes = false;
    bool includes = false;
    int depth = 0;
    const auto close = [&] {
        if (first && balancedIncludes && balancedEnd > *first) runs.push_back({*first, balancedEnd});
        first.reset();
        balancedIncludes = includes = false;
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        const BodyLine& line = lines[i];
        if (line.kind == BodyLine::Kind::code) {
            close();
            // Inside a conditional around code nothing starts until it is closed.
            continue;
        }
        if (line.kind == BodyLine::Kind::directive && !first && depth == 0) {
            first = i;
            balancedEnd = i;
        }
        depth = std::max(0, depth + line.nesting);
        includes = includes || line.includes;
        if (first && depth == 0 && line.kind == BodyLine::Kind::directive) {
            balancedEnd = i + 1;
            balancedIncludes = includes;
        }
    }
    close();
    return runs;
}

/// The line of the header after which the moved lines go: after its two #include lines, before its `using`
/// directive, so that the user's headers read the global namespace as a plain program's do.
constexpr int64_t headerIncludeLines = 2;

} // namespace

WrappedSnippet SnippetHarness::wrap(std::string_view userBody) {
    // The pieces of the header split at its line feeds: the user's text starts on the last, empty one.
    int64_t pieces = 1;
    for (char c : snippetHeader)
        if (c == '\n') ++pieces;

    // An #include inside a function body would open namespaces there: every run of preprocessor lines that
    // includes something goes to file scope whole, its defines, conditionals and includes in their order,
    // and its place in the body is left as empty lines. A #line directive gives each run the numbers of its
    // lines in the generated source as if it had stayed, and the header its own numbers back, so that every
    // diagnostic still lands on the user's line.
    const std::vector<BodyLine> lines = classify(userBody);
    const std::vector<Hoisted> runs = hoistedRuns(lines);
    std::string hoisted;
    int64_t hoistedLines = 0;
    std::vector<bool> moved(lines.size(), false);
    for (const Hoisted& run : runs) {
        hoisted.append("#line ")
            .append(std::to_string(pieces + static_cast<int64_t>(run.first)))
            .append("\n");
        for (size_t i = run.first; i < run.last; ++i) {
            hoisted.append(lines[i].text).append("\n");
            moved[i] = true;
        }
        hoistedLines += 1 + static_cast<int64_t>(run.last - run.first);
    }
    std::string body;
    body.reserve(userBody.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!moved[i]) body.append(lines[i].text);
        if (i + 1 < lines.size()) body.push_back('\n');
    }
    if (!hoisted.empty()) {
        hoisted.append("#line ").append(std::to_string(headerIncludeLines + 1)).append("\n");
        ++hoistedLines;
    }

    // Split after the header's include lines.
    size_t split = 0;
    for (int64_t line = 0; line < headerIncludeLines; ++line)
        split = snippetHeader.find('\n', split) + 1;
    WrappedSnippet wrapped;
    wrapped.source.reserve(hoisted.size() + snippetHeader.size() + body.size() + snippetTrailer.size());
    wrapped.source.append(snippetHeader.substr(0, split))
        .append(hoisted)
        .append(snippetHeader.substr(split))
        .append(body)
        .append(snippetTrailer);
    wrapped.userBodyLineOffset = pieces;
    wrapped.userBodySourceLine = pieces + hoistedLines;
    return wrapped;
}

std::string SnippetHarness::numberedSource(const WrappedSnippet& wrapped) {
    const int64_t hoistedLines = wrapped.userBodySourceLine - wrapped.userBodyLineOffset;
    if (hoistedLines <= 0) return wrapped.source;
    size_t from = 0;
    for (int64_t line = 0; line < headerIncludeLines; ++line)
        from = wrapped.source.find('\n', from) + 1;
    size_t to = from;
    for (int64_t line = 0; line < hoistedLines; ++line)
        to = wrapped.source.find('\n', to) + 1;
    return wrapped.source.substr(0, from) + wrapped.source.substr(to);
}

void runSnippetBody(void* context, void (*body)(SnippetContext& context)) noexcept {
    if (!context || !body) return;
    if (!QuenmoorSynth::isOnMainThread()) {
        std::fputs("[QuenmoorLiveCompile] a snippet entry was called off the main thread\n", stderr);
        std::abort();
    }
    auto& snippetContext = *static_cast<SnippetContext*>(context);
    try {
        body(snippetContext);
    } catch (const std::exception& error) {
        snippetContext.reportFailure(error.what());
    } catch (...) {
        snippetContext.reportFailure("unknown exception");
    }
}

} // namespace QuenmoorLiveCompile
