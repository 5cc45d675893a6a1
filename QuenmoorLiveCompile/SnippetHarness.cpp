#include "QuenmoorLiveCompile/SnippetHarness.hpp"

#include "QuenmoorLiveCompile/SnippetContext.hpp"

#include "QuenmoorSynth/platform/MainExecutor.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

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

/// Whether `line` is an #include directive ("#", blanks allowed around it, then "include").
bool isIncludeLine(std::string_view line) {
    size_t at = line.find_first_not_of(" \t");
    if (at == std::string_view::npos || line[at] != '#') return false;
    at = line.find_first_not_of(" \t", at + 1);
    return at != std::string_view::npos && line.substr(at, 7) == "include" &&
           (at + 7 == line.size() ||
            !(std::isalnum(static_cast<unsigned char>(line[at + 7])) || line[at + 7] == '_'));
}

} // namespace

WrappedSnippet SnippetHarness::wrap(std::string_view userBody) {
    // The pieces of the header split at its line feeds: the user's text starts on the last, empty one.
    int64_t pieces = 1;
    for (char c : snippetHeader)
        if (c == '\n') ++pieces;

    // An #include inside a function body would open namespaces there: each one goes before the header, its
    // place in the body left empty. A #line directive gives it the number of its line in the generated
    // source as if it had stayed, and the header its own numbers back, so that every diagnostic still lands
    // on the user's line.
    std::string hoisted;
    std::string body;
    body.reserve(userBody.size());
    int64_t hoistedLines = 0;
    int64_t line = 0;
    for (size_t start = 0; start <= userBody.size(); ++line) {
        const size_t end = std::min(userBody.find('\n', start), userBody.size());
        const std::string_view text = userBody.substr(start, end - start);
        if (isIncludeLine(text)) {
            hoisted.append("#line ").append(std::to_string(pieces + line)).append("\n");
            hoisted.append(text).append("\n");
            hoistedLines += 2;
        } else {
            body.append(text);
        }
        if (end < userBody.size()) body.push_back('\n');
        start = end + 1;
    }
    if (!hoisted.empty()) {
        hoisted.append("#line 1\n");
        ++hoistedLines;
    }

    WrappedSnippet wrapped;
    wrapped.source.reserve(hoisted.size() + snippetHeader.size() + body.size() + snippetTrailer.size());
    wrapped.source.append(hoisted).append(snippetHeader).append(body).append(snippetTrailer);
    wrapped.userBodyLineOffset = pieces;
    wrapped.userBodySourceLine = pieces + hoistedLines;
    return wrapped;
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
