/*
 * Picks a suggestion by measuring the edit distance from the written name to each candidate of
 * similar length. The written name's length sets how many edits are tolerated, and that figure
 * both screens candidates cheaply and judges the distance. The distance is computed row by row,
 * keeping three rows in place of a full table.
 */
#include "graphdsl/DSLSuggestion.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

namespace QuenmoorLiveCompile {

namespace {

char folded(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

/// Edits from `a` to `b`, case folded: insertions, deletions, substitutions and swaps of two neighbours,
/// each counted once (the optimal string alignment distance).
size_t editDistance(std::string_view a, std::string_view b) {
    const size_t n = a.size();
    const size_t m = b.size();
    // Rows i - 2, i - 1 and i of the table; the oldest is needed only for swaps.
    std::vector<size_t> before(m + 1), previous(m + 1), current(m + 1);
    for (size_t j = 0; j <= m; ++j)
        previous[j] = j;
    for (size_t i = 1; i <= n; ++i) {
        current[0] = i;
        for (size_t j = 1; j <= m; ++j) {
            const size_t substitution = folded(a[i - 1]) == folded(b[j - 1]) ? 0 : 1;
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + substitution});
            // The last two characters are crossed over, so one edit is added to the distance
            // before both pairs.
            if (i > 1 && j > 1 && folded(a[i - 1]) == folded(b[j - 2]) &&
                folded(a[i - 2]) == folded(b[j - 1]))
                current[j] = std::min(current[j], before[j - 2] + 1);
        }
        // Rotates the rows: the finished one becomes `previous`, and the oldest is reused as
        // scratch for the next.
        before.swap(previous);
        previous.swap(current);
    }
    return previous[m];
}

size_t editsAllowed(std::string_view written) {
    if (written.size() <= 4) return 1;
    if (written.size() <= 8) return 2;
    return 3;
}

} // namespace

std::optional<std::string> dslNearestName(std::string_view written,
                                          const std::vector<std::string_view>& known) {
    if (written.empty() || written.size() > dslLongestSuggestedName) return std::nullopt;
    const size_t allowed = editsAllowed(written);
    std::optional<std::string_view> best;
    size_t bestDistance = std::numeric_limits<size_t>::max();
    for (const std::string_view name : known) {
        // An exact match ends the search even if a near name was already found.
        if (name == written) return std::nullopt;
        const size_t lengthGap =
            name.size() > written.size() ? name.size() - written.size() : written.size() - name.size();
        // Every byte of length difference costs at least one edit, so such a name could not
        // qualify.
        if (lengthGap > allowed || name.size() > dslLongestSuggestedName) continue;
        const size_t distance = editDistance(written, name);
        // The strict comparison keeps the earlier of two equally near names.
        if (distance <= allowed && distance < bestDistance) {
            best = name;
            bestDistance = distance;
        }
    }
    if (!best) return std::nullopt;
    return std::string(*best);
}

} // namespace QuenmoorLiveCompile
