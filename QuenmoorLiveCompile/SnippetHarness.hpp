#pragma once

// The generated source around a snippet. A snippet is the body of a function: the user's text goes, exactly
// as typed, between a ten-line header and a three-line trailer:
//
//    1  #include <QuenmoorSynth/QuenmoorSynth.hpp>
//    2  #include <QuenmoorLiveCompile/QuenmoorLiveCompile.hpp>
//    3  using namespace QuenmoorSynth;
//    4
//    5  static void quenmoor_snippet_body(QuenmoorLiveCompile::SnippetContext& context);
//    6  extern "C" __attribute__((visibility("default"))) void quenmoor_snippet_entry(void* ctx) {
//    7      QuenmoorLiveCompile::runSnippetBody(ctx, &quenmoor_snippet_body);
//    8  }
//    9  static void quenmoor_snippet_body(QuenmoorLiveCompile::SnippetContext& context) {
//   10      (void)context; {
//       <the user's text, from line 11>
//           }
//       }
//
// The body is a static function, so whatever the user declares in it (local classes, local statics) stays
// inside that one library, and the only symbol a snippet exports is its entry. Since the text is a function
// body, it cannot hold namespace-scope definitions; each run of its preprocessor lines that includes a header
// is taken out of it whole (defines, conditionals and includes in their order) and put after the header's two
// #include lines (their lines left empty, line numbers kept by #line directives), so that any header can be
// used and every line keeps its meaning.
// The two headers bring the library and the standard headers it uses.

#include "QuenmoorLiveCompile/CompiledSnippet.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace QuenmoorLiveCompile {

class SnippetContext;

struct WrappedSnippet {
    /// The complete generated source.
    std::string source;
    /// The 1-based line on which the user's text begins as the compiler numbers it (its diagnostics): 11.
    int64_t userBodyLineOffset = 0;
    /// The 1-based line of `source` on which the user's text begins: 11, or later by the preprocessor lines
    /// taken out of the body and their #line directives.
    int64_t userBodySourceLine = 0;

    friend bool operator==(const WrappedSnippet&, const WrappedSnippet&) = default;
};

struct SnippetHarness {
    SnippetHarness() = delete;

    /// The ten header lines, each ended by a line feed.
    static std::string_view header() noexcept;
    /// "\n    }\n}\n": closes the block and the function.
    static std::string_view trailer() noexcept;
    /// header + userBody + trailer, with the offset of the user's first line (11); the body's runs of
    /// preprocessor lines that include headers go after the header's #include lines.
    static WrappedSnippet wrap(std::string_view userBody);
    /// The source as the compiler numbers its lines: without the moved lines and their #line directives.
    static std::string numberedSource(const WrappedSnippet& wrapped);
};

/// What every snippet's entry does with its argument: nothing for a null context; off the main thread it
/// prints a line on standard error and stops the program; otherwise it runs the body with the context. An
/// exception leaving the body becomes a line in the session's message log ("snippet failed: " and its
/// text), so that it never crosses the C entry or reaches the main thread's event loop.
void runSnippetBody(void* context, void (*body)(SnippetContext& context)) noexcept;

} // namespace QuenmoorLiveCompile
