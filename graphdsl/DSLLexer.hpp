#pragma once

// Tokens of the graph language and the lexer that makes them.
//
// Program text is counted in user-perceived characters (extended grapheme clusters): every offset and span
// in the graph language is such a count from 0, so a carriage-return-line-feed pair is one character and an
// accented letter written with a combining mark is one character.

#include "QuenmoorSynth/platform/Error.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace QuenmoorLiveCompile {

/// Start and end (exclusive) of a piece of program text, in user-perceived characters from 0.
struct DSLSpan {
    int64_t start = 0;
    int64_t end = 0;

    static DSLSpan point(int64_t offset) { return DSLSpan{offset, offset}; }
    friend bool operator==(const DSLSpan&, const DSLSpan&) = default;
};

struct DSLToken {
    /// The order is fixed: it is also the order of the punctuation symbols.
    enum class Kind {
        identifier,
        number,
        leftParen,
        rightParen,
        comma,
        colon,
        dot,
        equals,
        plus,
        minus,
        star,
        slash,
        newline,
        eof,
    };

    Kind kind = Kind::eof;
    /// The covered characters for identifiers and numbers (underscores included); empty for every other kind.
    std::string text;
    DSLSpan span;

    friend bool operator==(const DSLToken&, const DSLToken&) = default;
};

/// The located error of the lexer and the parser. `what()` is the message followed by " (at N)", N being
/// the span's start.
class DSLParseError : public QuenmoorSynth::Error {
public:
    enum class Kind {
        /// `text`: the character.
        unexpectedCharacter,
        /// `text`: the literal as written.
        invalidNumber,
        /// `text`: what was expected; `found`: a description of the token found.
        expected,
        /// `text`: the name written after the dot.
        invalidRate,
        /// A "(" whose line ends before its ")".
        unclosedParen,
        /// A token where a group or an argument list must go on or close: `text` names what may stand there
        /// ("',' or ')'"), `found` describes the token that broke it.
        expectedBefore,
        /// "=" after a name inside an argument list, where a labelled argument takes ":".
        equalsForLabel,
        tooDeeplyNested,
        /// A statement of more syntax nodes than dslMaxStatementNodes.
        tooLarge,
    };

    DSLParseError(Kind kind, DSLSpan span, std::string text = {}, std::string found = {});

    Kind kind() const noexcept { return kind_; }
    DSLSpan span() const noexcept { return span_; }
    const std::string& text() const noexcept { return text_; }
    const std::string& found() const noexcept { return found_; }
    /// The message without its location: "unexpected character '$'".
    std::string messageWithoutLocation() const;
    /// The message with its location: "unexpected character '$' (at 7)"; the same text as what().
    const std::string& description() const noexcept { return message(); }

    friend bool operator==(const DSLParseError& a, const DSLParseError& b) {
        return a.kind_ == b.kind_ && a.span_ == b.span_ && a.text_ == b.text_ && a.found_ == b.found_;
    }

private:
    Kind kind_;
    DSLSpan span_;
    std::string text_;
    std::string found_;
};

/// The symbol of a punctuation kind ("(", "+", ...); empty for identifier, number, newline and eof.
std::string_view dslTokenSymbol(DSLToken::Kind kind);

/// Splits a program into user-perceived characters: each entry is the UTF-8 text of one extended grapheme
/// cluster. Invalid UTF-8 bytes become characters of their own and are never accepted by the lexer.
std::vector<std::string_view> dslCharacters(std::string_view text);

/// A 1-based line and column, counted in user-perceived characters.
struct DSLTextLocation {
    int64_t line = 1;
    int64_t column = 1;
};

/// Where the character at `characterOffset` (counted as dslCharacters counts) stands in `text`: time linear
/// in the prefix before it and constant memory, so an error late in a long program costs no list of the
/// whole text. An offset at or past the end gives the place just after the last character.
DSLTextLocation dslLocation(std::string_view text, int64_t characterOffset);

struct DSLLexer {
    DSLLexer() = delete;

    /// The tokens of the whole text in order, always ending with exactly one eof token.
    /// Throws DSLParseError (unexpectedCharacter) at the first character that no rule accepts.
    static std::vector<DSLToken> tokenize(std::string_view text);
};

/// The lexer as a stream: the tokens of tokenize() one at a time, holding none but the one it returns, so
/// that a program of any size is read in memory independent of its length. The text is read in place and
/// must outlive the stream.
///
/// Cost: ASCII text, where every byte not followed by a non-ASCII byte is a character of its own (a
/// carriage return before a line feed aside), is read a byte at a time; only characters that involve
/// non-ASCII bytes go through the Unicode segmenter.
class DSLTokenStream {
public:
    explicit DSLTokenStream(std::string_view text);
    ~DSLTokenStream();
    DSLTokenStream(const DSLTokenStream&) = delete;
    DSLTokenStream& operator=(const DSLTokenStream&) = delete;

    /// The next token; eof at the end of the text and on every call after it. Throws DSLParseError
    /// (unexpectedCharacter) at the first character that no rule accepts; the stream then stays there.
    DSLToken next();
    /// Reads the rest of the text without keeping its tokens; throws as next() does.
    void skipToEnd();

private:
    class Segmenter;
    /// The character starting at `byte` (a character boundary); empty at the end of the text. Between two
    /// ASCII characters there is always a boundary, except inside a carriage-return-line-feed pair.
    std::string_view characterAt(size_t byte) {
        if (byte >= text_.size()) return {};
        const auto first = static_cast<unsigned char>(text_[byte]);
        if (first < 0x80) {
            if (byte + 1 == text_.size()) return text_.substr(byte, 1);
            const auto second = static_cast<unsigned char>(text_[byte + 1]);
            if (second < 0x80 && !(first == '\r' && second == '\n')) return text_.substr(byte, 1);
        }
        return segmentedCharacterAt(byte);
    }
    /// The character starting at `byte` from the Unicode segmenter.
    std::string_view segmentedCharacterAt(size_t byte);
    std::string_view current() { return characterAt(byte_); }
    void advance(std::string_view character) {
        byte_ += character.size();
        ++offset_;
    }

    std::string_view text_;
    size_t byte_ = 0;
    int64_t offset_ = 0;
    /// Made on the first character that needs it.
    std::unique_ptr<Segmenter> segmenter_;
};

} // namespace QuenmoorLiveCompile
