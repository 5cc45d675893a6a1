#pragma once

// Program text quoted in the graph language's error messages. Messages travel to the console and into
// status lines, so a quoted name or number is cut to a bound: a pasted 5 MB identifier must not come back
// as a 5 MB message.

#include <cstddef>
#include <string>
#include <string_view>

namespace QuenmoorLiveCompile {

/// The most bytes of program text a message quotes.
inline constexpr size_t dslQuotedTextLimit = 64;

/// `text` in single quotes; past dslQuotedTextLimit bytes it is cut at the last whole UTF-8 character
/// within the bound and "…" follows.
std::string dslQuoted(std::string_view text);

/// The same cut without the quotes.
std::string dslCutText(std::string_view text);

} // namespace QuenmoorLiveCompile
