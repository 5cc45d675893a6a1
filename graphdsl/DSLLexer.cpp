#include "graphdsl/DSLLexer.hpp"

#include "graphdsl/DSLQuoting.hpp"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <limits>
#include <memory>
#include <optional>

namespace QuenmoorLiveCompile {

namespace {

UChar32 firstCodePoint(std::string_view character);

/// An unexpected character as a reader can see it: invisible ones (a carriage return, a no-break space, a
/// zero-width joiner) are named in words, since quoting them shows nothing.
std::string unexpectedCharacterMessage(const std::string& character) {
    // A carriage return before a line feed is one character to the lexer: a file saved with Windows line
    // endings, whose every line would fail.
    if (character == "\r\n")
        return "unexpected character: a carriage return at the line end (save with Unix line endings)";
    const UChar32 codePoint = firstCodePoint(character);
    const bool invisible = codePoint < 0 || u_isUWhiteSpace(codePoint) || !u_isgraph(codePoint);
    if (!invisible) return "unexpected character " + dslQuoted(character);
    if (codePoint < 0) return "unexpected byte that is not UTF-8 text";
    char hex[16];
    std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(codePoint));
    std::string message = std::string("unexpected invisible character ") + hex;
    UErrorCode status = U_ZERO_ERROR;
    char name[128];
    const int32_t length = u_charName(codePoint, U_UNICODE_CHAR_NAME, name, sizeof name, &status);
    if (U_SUCCESS(status) && length > 0 && length < static_cast<int32_t>(sizeof name))
        message += std::string(" (") + name + ")";
    return message;
}

std::string makeMessage(DSLParseError::Kind kind, const std::string& text, const std::string& found) {
    switch (kind) {
    case DSLParseError::Kind::unexpectedCharacter:
        return unexpectedCharacterMessage(text);
    case DSLParseError::Kind::invalidNumber:
        return "invalid number " + dslQuoted(text);
    case DSLParseError::Kind::expected:
        return "expected " + text + ", found " + found;
    case DSLParseError::Kind::invalidRate:
        return "unknown rate " + dslQuoted("." + text) + " (use .Audio or .Control)";
    case DSLParseError::Kind::unclosedParen:
        return "unclosed '('";
    case DSLParseError::Kind::expectedBefore:
        return "expected " + text + " before " + found;
    case DSLParseError::Kind::equalsForLabel:
        return "use ':' for a parameter, not '='";
    case DSLParseError::Kind::tooDeeplyNested:
        return "expression nested too deeply";
    case DSLParseError::Kind::tooLarge:
        return "statement too large";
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

bool isLetter(std::string_view c) {
    if (c.size() == 1) return (c[0] >= 'a' && c[0] <= 'z') || (c[0] >= 'A' && c[0] <= 'Z');
    const UChar32 codePoint = firstCodePoint(c);
    return codePoint >= 0 && u_hasBinaryProperty(codePoint, UCHAR_ALPHABETIC);
}

bool isNumeral(std::string_view c) {
    if (c.size() == 1) return c[0] >= '0' && c[0] <= '9';
    const UChar32 codePoint = firstCodePoint(c);
    return codePoint >= 0 && u_getIntPropertyValue(codePoint, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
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

namespace {

/// Calls visit(character) for each user-perceived character of `text` in order, until it returns false.
/// Memory stays constant whatever the text's length; time is linear in the characters visited.
template <class Visit>
void forEachDSLCharacter(std::string_view text, Visit visit) {
    if (text.empty()) return;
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
        for (size_t i = 0; i < text.size(); ++i)
            if (!visit(text.substr(i, 1))) return;
        return;
    }
    int32_t start = ubrk_first(iterator.get());
    for (int32_t end = ubrk_next(iterator.get()); end != UBRK_DONE; end = ubrk_next(iterator.get())) {
        if (!visit(text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)))) return;
        start = end;
    }
}

} // namespace

std::vector<std::string_view> dslCharacters(std::string_view text) {
    std::vector<std::string_view> characters;
    forEachDSLCharacter(text, [&](std::string_view character) {
        characters.push_back(character);
        return true;
    });
    return characters;
}

DSLTextLocation dslLocation(std::string_view text, int64_t characterOffset) {
    DSLTextLocation location;
    if (characterOffset <= 0) return location;
    int64_t walked = 0;
    forEachDSLCharacter(text, [&](std::string_view character) {
        if (walked == characterOffset) return false;
        ++walked;
        if (character == "\n") {
            ++location.line;
            location.column = 1;
        } else {
            ++location.column;
        }
        return walked < characterOffset;
    });
    return location;
}

std::vector<DSLToken> DSLLexer::tokenize(std::string_view text) {
    DSLTokenStream stream(text);
    std::vector<DSLToken> tokens;
    do
        tokens.push_back(stream.next());
    while (tokens.back().kind != DSLToken::Kind::eof);
    return tokens;
}

/// Character boundaries of text that is not plain ASCII, from the Unicode segmenter over the whole text
/// (opened once, without copying it). Without it (a text beyond the segmenter's 32-bit offsets, gigabytes,
/// or missing segmentation data) every byte stands alone, and nothing past ASCII is accepted.
class DSLTokenStream::Segmenter {
public:
    explicit Segmenter(std::string_view text)
        : text_(text) {
        if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return;
        UErrorCode status = U_ZERO_ERROR;
        utext_.reset(utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
        iterator_.reset(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
        if (U_SUCCESS(status)) ubrk_setUText(iterator_.get(), utext_.get(), &status);
        usable_ = U_SUCCESS(status);
    }

    /// The end of the character that starts at `byte`.
    size_t endOf(size_t byte) {
        if (!usable_) return byte + 1;
        const int32_t end = ubrk_following(iterator_.get(), static_cast<int32_t>(byte));
        return end == UBRK_DONE ? text_.size() : static_cast<size_t>(end);
    }

private:
    std::string_view text_;
    std::unique_ptr<UText, UTextCloser> utext_;
    std::unique_ptr<UBreakIterator, BreakIteratorCloser> iterator_;
    bool usable_ = false;
};

DSLTokenStream::DSLTokenStream(std::string_view text)
    : text_(text) {}

DSLTokenStream::~DSLTokenStream() = default;

std::string_view DSLTokenStream::segmentedCharacterAt(size_t byte) {
    if (!segmenter_) segmenter_ = std::make_unique<Segmenter>(text_);
    return text_.substr(byte, segmenter_->endOf(byte) - byte);
}

namespace {

/// The byte of a one-byte character, or -1 for a character of several bytes (never accepted but inside
/// identifiers and comments).
int byteOf(std::string_view c) {
    return c.size() == 1 ? static_cast<unsigned char>(c[0]) : -1;
}

bool isBlankByte(int b) {
    return b == ' ' || b == '\t' || b == '\r';
}

bool isDigitByte(int b) {
    return b >= '0' && b <= '9';
}

/// The punctuation token of a byte, if it is one.
std::optional<DSLToken::Kind> punctuationOf(int b) {
    switch (b) {
    case '(':
        return DSLToken::Kind::leftParen;
    case ')':
        return DSLToken::Kind::rightParen;
    case ',':
        return DSLToken::Kind::comma;
    case ':':
        return DSLToken::Kind::colon;
    case '.':
        return DSLToken::Kind::dot;
    case '=':
        return DSLToken::Kind::equals;
    case '+':
        return DSLToken::Kind::plus;
    case '-':
        return DSLToken::Kind::minus;
    case '*':
        return DSLToken::Kind::star;
    case '/':
        return DSLToken::Kind::slash;
    default:
        return std::nullopt;
    }
}

} // namespace

DSLToken DSLTokenStream::next() {
    for (;;) {
        std::string_view c = current();
        if (c.empty()) return {DSLToken::Kind::eof, {}, DSLSpan::point(offset_)};
        const int b = byteOf(c);
        if (isBlankByte(b)) {
            advance(c);
        } else if (b == '#') {
            for (; !c.empty() && byteOf(c) != '\n'; c = current())
                advance(c);
        } else if (b == '\n') {
            const int64_t start = offset_;
            for (; byteOf(c) == '\n' || isBlankByte(byteOf(c)); c = current())
                advance(c);
            return {DSLToken::Kind::newline, {}, {start, offset_}};
        } else if (isDigitByte(b)) {
            const int64_t start = offset_;
            const size_t startByte = byte_;
            for (; isDigitByte(byteOf(c)) || byteOf(c) == '_'; c = current())
                advance(c);
            if (byteOf(c) == '.' && isDigitByte(byteOf(characterAt(byte_ + 1)))) {
                advance(c);
                for (c = current(); isDigitByte(byteOf(c)) || byteOf(c) == '_'; c = current())
                    advance(c);
            }
            if (byteOf(c) == 'e' || byteOf(c) == 'E') {
                advance(c);
                c = current();
                if (byteOf(c) == '+' || byteOf(c) == '-') {
                    advance(c);
                    c = current();
                }
                for (; isDigitByte(byteOf(c)); c = current())
                    advance(c);
            }
            return {DSLToken::Kind::number,
                    std::string(text_.substr(startByte, byte_ - startByte)),
                    {start, offset_}};
        } else if (b == '_' || isLetter(c)) {
            const int64_t start = offset_;
            const size_t startByte = byte_;
            for (; !c.empty() && (byteOf(c) == '_' || isLetter(c) || isNumeral(c)); c = current())
                advance(c);
            return {DSLToken::Kind::identifier,
                    std::string(text_.substr(startByte, byte_ - startByte)),
                    {start, offset_}};
        } else if (const std::optional<DSLToken::Kind> kind = punctuationOf(b)) {
            const int64_t start = offset_;
            advance(c);
            return {*kind, {}, {start, start + 1}};
        } else {
            throw DSLParseError(DSLParseError::Kind::unexpectedCharacter, {offset_, offset_ + 1},
                                std::string(c));
        }
    }
}

void DSLTokenStream::skipToEnd() {
    while (next().kind != DSLToken::Kind::eof) {
    }
}

} // namespace QuenmoorLiveCompile
