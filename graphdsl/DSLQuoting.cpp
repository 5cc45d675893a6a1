#include "graphdsl/DSLQuoting.hpp"

namespace QuenmoorLiveCompile {

std::string dslCutText(std::string_view text) {
    if (text.size() <= dslQuotedTextLimit) return std::string(text);
    size_t end = dslQuotedTextLimit;
    // Back over continuation bytes to the start of the character that the bound would split.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return std::string(text.substr(0, end)) + "\u2026";
}

std::string dslQuoted(std::string_view text) {
    return "'" + dslCutText(text) + "'";
}

} // namespace QuenmoorLiveCompile
