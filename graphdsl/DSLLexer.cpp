#include "graphdsl/DSLLexer.hpp"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <limits>
#include <memory>

namespace QuenmoorLiveCompile {

namespace {

std::string makeMessage(DSLParseError::Kind kind, const std::string& text, const std::string& found) {
    switch (kind) {
    case DSLParseError::Kind::unexpectedCharacter:
        return "unexpected character '" + text + "'";
    case DSLParseError::Kind::invalidNumber:
        return "invalid number '" + text + "'";
    case DSLParseError::Kind::expected:
        return "expected " + text + ", found " + found;
    case DSLParseError::Kind::invalidRate:
        return "unknown rate '." + text + "' (use .Audio or .Control)";
    case DSLParseError::Kind::unclosedParen:
        return "unclosed '('";
    case DSLParseError::Kind::tooDeeplyNested:
        return "expression nested too deeply";
    }
    return {};
}

/// The first code point of a character, or -1 when its first bytes are not valid UTF-8.
UChar32 firstCodePoint(std::string_view character) {
    int32_t index = 0;
    UChar32 codePoint = -1;
    U8_NEXT(reinterpret_cast<const uint8_t*>(character.data()), index, static_cast<int32_t>(character.size()),
            codePoint);
    return codePoint;
}

bool isDigit(std::string_view c) {
    return c.size() == 1 && c[0] >= '0' && c[0] <= '9';
}

bool isLetter(std::string_view c) {
    const UChar32 codePoint = firstCodePoint(c);
    return codePoint >= 0 && u_hasBinaryProperty(codePoint, UCHAR_ALPHABETIC);
}

bool isNumeral(std::string_view c) {
    const UChar32 codePoint = firstCodePoint(c);
    return codePoint >= 0 && u_getIntPropertyValue(codePoint, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isBlank(std::string_view c) {
    return c == " " || c == "\t" || c == "\r";
}

struct BreakIteratorCloser {
    void operator()(UBreakIterator* iterator) const { ubrk_close(iterator); }
};
struct UTextCloser {
    void operator()(UText* text) const { utext_close(text); }
};

} // namespace

DSLParseError::DSLParseError(Kind kind, DSLSpan span, std::string text, std::string found)
    : QuenmoorSynth::Error(makeMessage(kind, text, found) + " (at " + std::to_string(span.start) + ")")
    , kind_(kind)
    , span_(span)
    , text_(std::move(text))
    , found_(std::move(found)) {}

std::string DSLParseError::messageWithoutLocation() const {
    return makeMessage(kind_, text_, found_);
}

std::string_view dslTokenSymbol(DSLToken::Kind kind) {
    switch (kind) {
    case DSLToken::Kind::leftParen:
        return "(";
    case DSLToken::Kind::rightParen:
        return ")";
    case DSLToken::Kind::comma:
        return ",";
    case DSLToken::Kind::colon:
        return ":";
    case DSLToken::Kind::dot:
        return ".";
    case DSLToken::Kind::equals:
        return "=";
    case DSLToken::Kind::plus:
        return "+";
    case DSLToken::Kind::minus:
        return "-";
    case DSLToken::Kind::star:
        return "*";
    case DSLToken::Kind::slash:
        return "/";
    default:
        return {};
    }
}

std::vector<std::string_view> dslCharacters(std::string_view text) {
    std::vector<std::string_view> characters;
    if (text.empty()) return characters;
    // The segmenter counts in 32-bit offsets. A text beyond that (gigabytes, never a real program) is split
    // into single bytes, so that anything but ASCII in it is refused instead of misread.
    const bool segmentable = text.size() <= static_cast<size_t>(std::numeric_limits<int32_t>::max());
    UErrorCode status = segmentable ? U_ZERO_ERROR : U_UNSUPPORTED_ERROR;
    std::unique_ptr<UText, UTextCloser> utext(
        segmentable ? utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status)
                    : nullptr);
    std::unique_ptr<UBreakIterator, BreakIteratorCloser> iterator(
        segmentable ? ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status) : nullptr);
    if (U_SUCCESS(status)) ubrk_setUText(iterator.get(), utext.get(), &status);
    if (U_FAILURE(status)) {
        // Without the segmentation data every byte stands alone; nothing past ASCII is then accepted.
        characters.reserve(text.size());
        for (size_t i = 0; i < text.size(); ++i)
            characters.push_back(text.substr(i, 1));
        return characters;
    }
    int32_t start = ubrk_first(iterator.get());
    for (int32_t end = ubrk_next(iterator.get()); end != UBRK_DONE; end = ubrk_next(iterator.get())) {
        characters.push_back(text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
        start = end;
    }
    return characters;
}

std::vector<DSLToken> DSLLexer::tokenize(std::string_view text) {
    const std::vector<std::string_view> characters = dslCharacters(text);
    const int64_t n = static_cast<int64_t>(characters.size());
    const auto at = [&](int64_t index) -> std::string_view {
        return index < n ? characters[static_cast<size_t>(index)] : std::string_view{};
    };
    // Identifier and number text is the run of source bytes its characters cover.
    const auto covered = [&](int64_t from, int64_t to) {
        const char* first = characters[static_cast<size_t>(from)].data();
        const std::string_view last = characters[static_cast<size_t>(to - 1)];
        return std::string(first, static_cast<size_t>(last.data() + last.size() - first));
    };

    std::vector<DSLToken> tokens;
    int64_t i = 0;
    while (i < n) {
        const std::string_view c = at(i);
        if (isBlank(c)) {
            ++i;
        } else if (c == "#") {
            while (i < n && at(i) != "\n")
                ++i;
        } else if (c == "\n") {
            const int64_t start = i;
            while (i < n && (at(i) == "\n" || isBlank(at(i))))
                ++i;
            tokens.push_back({DSLToken::Kind::newline, {}, {start, i}});
        } else if (isDigit(c)) {
            const int64_t start = i;
            while (i < n && (isDigit(at(i)) || at(i) == "_"))
                ++i;
            if (at(i) == "." && isDigit(at(i + 1))) {
                ++i;
                while (i < n && (isDigit(at(i)) || at(i) == "_"))
                    ++i;
            }
            if (at(i) == "e" || at(i) == "E") {
                ++i;
                if (at(i) == "+" || at(i) == "-") ++i;
                while (i < n && isDigit(at(i)))
                    ++i;
            }
            tokens.push_back({DSLToken::Kind::number, covered(start, i), {start, i}});
        } else if (isLetter(c) || c == "_") {
            const int64_t start = i;
            while (i < n && (isLetter(at(i)) || isNumeral(at(i)) || at(i) == "_"))
                ++i;
            tokens.push_back({DSLToken::Kind::identifier, covered(start, i), {start, i}});
        } else {
            static constexpr DSLToken::Kind punctuation[] = {
                DSLToken::Kind::leftParen, DSLToken::Kind::rightParen, DSLToken::Kind::comma,
                DSLToken::Kind::colon,     DSLToken::Kind::dot,        DSLToken::Kind::equals,
                DSLToken::Kind::plus,      DSLToken::Kind::minus,      DSLToken::Kind::star,
                DSLToken::Kind::slash,
            };
            bool matched = false;
            for (DSLToken::Kind kind : punctuation) {
                if (c == dslTokenSymbol(kind)) {
                    tokens.push_back({kind, {}, {i, i + 1}});
                    ++i;
                    matched = true;
                    break;
                }
            }
            if (!matched)
                throw DSLParseError(DSLParseError::Kind::unexpectedCharacter, {i, i + 1}, std::string(c));
        }
    }
    tokens.push_back({DSLToken::Kind::eof, {}, DSLSpan::point(n)});
    return tokens;
}

} // namespace QuenmoorLiveCompile
