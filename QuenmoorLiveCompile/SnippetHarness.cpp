#include "QuenmoorLiveCompile/SnippetHarness.hpp"

#include "QuenmoorLiveCompile/SnippetContext.hpp"

#include "QuenmoorSynth/platform/MainExecutor.hpp"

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

WrappedSnippet SnippetHarness::wrap(std::string_view userBody) {
    WrappedSnippet wrapped;
    wrapped.source.reserve(snippetHeader.size() + userBody.size() + snippetTrailer.size());
    wrapped.source.append(snippetHeader).append(userBody).append(snippetTrailer);
    // The pieces of the header split at its line feeds: the user's text starts on the last, empty one.
    int64_t pieces = 1;
    for (char c : snippetHeader)
        if (c == '\n') ++pieces;
    wrapped.userBodyLineOffset = pieces;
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
