#pragma once

// The nearest known name to a misspelt one, for the "did you mean" of the graph language's errors.
//
// A newcomer's slips are a letter left out, added, changed or two letters swapped, or the right name in the
// wrong case ("oscsin", "OscSine", "frq"). A name counts as meant when it differs from what was written only
// in case, or by at most one such edit for names up to four letters, two up to eight, and three beyond that;
// of several, the one fewest edits away wins, then the first in the order given, so the suggestion is the
// same on every run.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QuenmoorLiveCompile {

/// Names longer than this are compared with nothing: no known name is, and the comparison costs the product
/// of the two lengths.
inline constexpr size_t dslLongestSuggestedName = 64;

/// The name of `known` that `written` most likely meant, or nothing when none is near enough (or `written`
/// is itself known).
std::optional<std::string> dslNearestName(std::string_view written,
                                          const std::vector<std::string_view>& known);

} // namespace QuenmoorLiveCompile
