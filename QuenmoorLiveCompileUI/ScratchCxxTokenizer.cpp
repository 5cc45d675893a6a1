/*
 * Turns the text of a snippet into coloured spans in one forward pass. The text is first cut into
 * grapheme clusters, and the scan and its helpers count in those characters; a token's range is
 * converted to UTF-16 units when it is added. At each character the main loop takes the first
 * branch that fits, so the order of the branches decides between rules that overlap. For quoted
 * literals, raw strings and numbers it asks a helper for the index just past the span.
 */
#include "QuenmoorLiveCompileUI/ScratchCxxTokenizer.hpp"

#include <QSet>
#include <QStringView>
#include <QTextBoundaryFinder>

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <optional>

namespace QuenmoorLiveCompileUI {

namespace {

using Kind = ScratchCxxTokenizer::Kind;
using Token = ScratchCxxTokenizer::Token;

const QSet<QString>& keywordSet() {
    static const QSet<QString> keywords = [] {
        static constexpr std::array words{"alignas",       "alignof",     "and",
                                          "and_eq",        "asm",         "auto",
                                          "bitand",        "bitor",       "bool",
                                          "break",         "case",        "catch",
                                          "char",          "char8_t",     "char16_t",
                                          "char32_t",      "class",       "compl",
                                          "concept",       "const",       "consteval",
                                          "constexpr",     "constinit",   "const_cast",
                                          "continue",      "co_await",    "co_return",
                                          "co_yield",      "decltype",    "default",
                                          "delete",        "do",          "double",
                                          "dynamic_cast",  "else",        "enum",
                                          "explicit",      "export",      "extern",
                                          "false",         "float",       "for",
                                          "friend",        "goto",        "if",
                                          "inline",        "int",         "long",
                                          "mutable",       "namespace",   "new",
                                          "noexcept",      "not",         "not_eq",
                                          "nullptr",       "operator",    "or",
                                          "or_eq",         "private",     "protected",
                                          "public",        "register",    "reinterpret_cast",
                                          "requires",      "return",      "short",
                                          "signed",        "sizeof",      "static",
                                          "static_assert", "static_cast", "struct",
                                          "switch",        "template",    "this",
                                          "thread_local",  "throw",       "true",
                                          "try",           "typedef",     "typeid",
                                          "typename",      "union",       "unsigned",
                                          "using",         "virtual",     "void",
                                          "volatile",      "wchar_t",     "while",
                                          "xor",           "xor_eq",      "override",
                                          "final",         "import",      "module"};
        QSet<QString> set;
        for (const char* word : words)
            set.insert(QString::fromLatin1(word));
        return set;
    }();
    return keywords;
}

/// The text as user-perceived characters: offsets[k] is the UTF-16 offset of character k, offsets[n] the
/// text's length.
class Characters {
public:
    // Only a reference to `text` is kept, so the string has to outlive this object.
    explicit Characters(const QString& text)
        : text_(text) {
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
        // At most one character per unit: reserved at once, so that a long text is not copied over and
        // over as the offsets grow.
        offsets_.reserve(static_cast<size_t>(text.size()) + 2);
        // "e" followed by U+0301 and then "x" gives the offsets 0, 2, 3: two characters, the first
        // two units long.
        offsets_.push_back(0);
        for (qsizetype next = finder.toNextBoundary(); next > 0; next = finder.toNextBoundary())
            offsets_.push_back(next);
        // The last entry must be the text's length, since the end of character k is read from
        // offset k + 1. For an empty text the 0 already serves as both ends.
        if (offsets_.back() != text.size()) offsets_.push_back(text.size());
    }

    int64_t count() const { return static_cast<int64_t>(offsets_.size()) - 1; }
    int64_t offset(int64_t k) const { return offsets_[static_cast<size_t>(k)]; }

    /// Character k is exactly the one unit `unit` (a base with combining marks is not).
    bool is(int64_t k, char16_t unit) const {
        // Out of range is a plain no, so callers may look ahead to j + 1 without a bounds check;
        // the queries that go through scalar() need k below count().
        if (k < 0 || k >= count()) return false;
        return offset(k + 1) - offset(k) == 1 && text_[static_cast<qsizetype>(offset(k))] == unit;
    }

    /// The first Unicode scalar of character k.
    char32_t scalar(int64_t k) const {
        const auto at = static_cast<qsizetype>(offset(k));
        const QChar first = text_[at];
        if (first.isHighSurrogate() && at + 1 < text_.size() && text_[at + 1].isLowSurrogate())
            return QChar::surrogateToUcs4(first, text_[at + 1]);
        return first.unicode();
    }

    bool isSingleScalar(int64_t k) const {
        const int64_t units = offset(k + 1) - offset(k);
        // Two units count only as a surrogate pair: a BMP base with one combining mark is also two
        // units, but its first scalar is at most 0xFFFF.
        return units == 1 || (units == 2 && scalar(k) > 0xFFFF);
    }

    bool isNumber(int64_t k) const {
        // Any numeric type counts, not just decimal digits, so "½" is a number here. Only the
        // first scalar is looked at.
        return u_getIntPropertyValue(static_cast<UChar32>(scalar(k)), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
    }
    bool isLetter(int64_t k) const {
        return u_hasBinaryProperty(static_cast<UChar32>(scalar(k)), UCHAR_ALPHABETIC);
    }
    bool isUppercase(int64_t k) const {
        return u_hasBinaryProperty(static_cast<UChar32>(scalar(k)), UCHAR_UPPERCASE);
    }
    /// A single scalar among 0 to 9, A to F, a to f and their fullwidth forms.
    bool isHexDigit(int64_t k) const {
        return isSingleScalar(k) && u_hasBinaryProperty(static_cast<UChar32>(scalar(k)), UCHAR_HEX_DIGIT);
    }
    bool isWordPart(int64_t k) const { return isLetter(k) || isNumber(k) || is(k, u'_'); }

    /// Character k is one of the ASCII letters in `letters`.
    bool isOneOf(int64_t k, const char* letters) const {
        for (const char* letter = letters; *letter != 0; ++letter)
            if (is(k, static_cast<char16_t>(*letter))) return true;
        return false;
    }

    QString slice(int64_t from, int64_t to) const {
        return text_.mid(static_cast<qsizetype>(offset(from)),
                         static_cast<qsizetype>(offset(to) - offset(from)));
    }

private:
    const QString& text_;
    std::vector<int64_t> offsets_;
};

/// After the opening quote at `quote`: the end of a string or character literal closed by the same quote.
int64_t quotedEnd(const Characters& chars, int64_t quote, char16_t closing) {
    const int64_t n = chars.count();
    int64_t j = quote + 1;
    while (j < n) {
        if (chars.is(j, u'\\')) {
            // A backslash takes the next character with it, whatever it is: an escaped quote does
            // not close the literal, and an escaped line feed carries it on to the next line. The
            // minimum holds j at n when the backslash is the last character.
            j = std::min(j + 2, n);
        } else if (chars.is(j, closing)) {
            return j + 1;
        } else if (chars.is(j, u'\n')) {
            // The line feed stays outside the literal, so that tokenize() meets it and marks the
            // next line's start.
            return j;
        } else {
            ++j;
        }
    }
    return n;
}

/// For a raw string whose quote is at `quote`: its end, or nothing when no valid delimiter and "(" follow.
std::optional<int64_t> rawStringEnd(const Characters& chars, int64_t quote) {
    const int64_t n = chars.count();
    constexpr int64_t maximumDelimiter = 16;
    int64_t open = quote + 1;
    while (open < n && !chars.is(open, u'(')) {
        // The length is tested before this character is accepted, so 16 characters followed by "("
        // pass and a 17th is refused. Refusing characters longer than one unit makes the
        // delimiter's size in units equal to its size in characters, which the index arithmetic
        // below relies on.
        if (open - quote - 1 >= maximumDelimiter || chars.isOneOf(open, " )\\\t\n\"") ||
            chars.is(open, u'\v') || chars.offset(open + 1) - chars.offset(open) != 1)
            return std::nullopt;
        ++open;
    }
    if (open >= n) return std::nullopt;
    const QString delimiter = chars.slice(quote + 1, open);
    const auto delimiterLength = static_cast<int64_t>(delimiter.size());
    // In R"x(a)b)x" the quote is character 1 and "(" character 3. The ")" at 5 is followed by b
    // and passed over; the one at 7 is followed by x and a quote, so the result is 7 + 1 + 2 = 10.
    for (int64_t j = open + 1; j < n; ++j) {
        if (!chars.is(j, u')')) continue;
        bool matches = true;
        for (int64_t d = 0; matches && d < delimiterLength; ++d)
            matches = chars.is(j + 1 + d, delimiter[static_cast<qsizetype>(d)].unicode());
        if (matches && chars.is(j + 1 + delimiterLength, u'"')) return j + delimiterLength + 2;
    }
    return n;
}

int64_t numberEnd(const Characters& chars, int64_t start) {
    const int64_t n = chars.count();
    int64_t j = start + 1;
    while (j < n) {
        // Comes before the hexadecimal digits because e and E are among them and would be taken
        // without their sign. "1e-5" is thus one number of four characters, and "0xE+1" one of
        // five.
        if (chars.isOneOf(j, "eEpP") && (chars.is(j + 1, u'+') || chars.is(j + 1, u'-'))) {
            j += 2;
        } else if (chars.isHexDigit(j) || chars.isOneOf(j, "_xXbBeEpPuUlLzZ")) {
            ++j;
        } else if (chars.is(j, u'.') && j + 1 < n && chars.isNumber(j + 1)) {
            // Only the dot is passed here; the digit after it is judged in the next round. In
            // "1.x" the number ends before the dot.
            ++j;
        } else if (chars.is(j, u'\'') && j + 1 < n && chars.isHexDigit(j + 1)) {
            // Passes the separator and the digit after it, so "1'000" stays whole. Before anything
            // else the apostrophe ends the number and is left for tokenize().
            j += 2;
        } else {
            break;
        }
    }
    return j;
}

} // namespace

bool ScratchCxxTokenizer::isKeyword(const QString& word) {
    return keywordSet().contains(word);
}

int64_t ScratchCxxTokenizer::keywordCount() {
    return keywordSet().size();
}

std::vector<Token> ScratchCxxTokenizer::tokenize(const QString& text, Language language) {
    std::vector<Token> tokens;
    if (text.isEmpty()) return tokens;
    const Characters chars(text);
    const int64_t n = chars.count();
    const bool cpp = language == Language::cpp;
    const auto add = [&](int64_t from, int64_t to, Kind kind) {
        tokens.push_back(Token{chars.offset(from), chars.offset(to) - chars.offset(from), kind});
    };
    bool atLineStart = true;
    int64_t i = 0;
    while (i < n) {
        int64_t j = i + 1;
        const bool lineStart = atLineStart;
        // Cleared in each round; further down a line feed sets it and a blank puts the old value
        // back, so "  #if" is a directive and "x #if" is not.
        atLineStart = false;
        if (!cpp && chars.is(i, u'#')) {
            j = i + 1;
            while (j < n && !chars.is(j, u'\n'))
                ++j;
            add(i, j, Kind::comment);
        } else if (cpp && chars.is(i, u'/') && chars.is(i + 1, u'/')) {
            j = i + 2;
            while (j < n && !chars.is(j, u'\n'))
                ++j;
            add(i, j, Kind::comment);
        } else if (cpp && chars.is(i, u'/') && chars.is(i + 1, u'*')) {
            j = i + 2;
            while (j < n && !(chars.is(j, u'*') && chars.is(j + 1, u'/')))
                ++j;
            j = j < n ? j + 2 : n;
            add(i, j, Kind::comment);
        } else if (chars.is(i, u'"') || (cpp && chars.is(i, u'\''))) {
            j = quotedEnd(chars, i, chars.is(i, u'"') ? u'"' : u'\'');
            add(i, j, Kind::string);
        } else if (chars.isNumber(i)) {
            // Tested before the word branch, so a character that is both letter and number, such
            // as the Roman numeral U+2167, starts a number.
            j = numberEnd(chars, i);
            add(i, j, Kind::number);
        } else if (cpp && lineStart && chars.is(i, u'#')) {
            j = i + 1;
            while (j < n && (chars.is(j, u' ') || chars.is(j, u'\t')))
                ++j;
            const int64_t name = j;
            while (j < n && chars.isWordPart(j))
                ++j;
            // Without a name the blanks are given back and the "#" alone is coloured.
            if (j == name) j = i + 1;
            add(i, j, Kind::keyword);
        } else if (chars.isLetter(i) || chars.is(i, u'_')) {
            while (j < n && chars.isWordPart(j))
                ++j;
            const QString word = chars.slice(i, j);
            const bool quoteFollows = chars.is(j, u'"');
            static const QSet<QString> rawPrefixes{"R", "u8R", "uR", "UR", "LR"};
            static const QSet<QString> encodingPrefixes{"u8", "u", "U", "L"};
            std::optional<int64_t> raw;
            // A delimiter that is not valid leaves `raw` empty. The word is then handled like any
            // other, so R becomes a type, and the quote after it starts an ordinary string in the
            // next round.
            if (cpp && quoteFollows && rawPrefixes.contains(word)) raw = rawStringEnd(chars, j);
            if (raw) {
                j = *raw;
                add(i, j, Kind::string);
            } else if (cpp && (quoteFollows || chars.is(j, u'\'')) && encodingPrefixes.contains(word)) {
                j = quotedEnd(chars, j, chars.is(j, u'"') ? u'"' : u'\'');
                add(i, j, Kind::string);
            } else if (cpp && keywordSet().contains(word)) {
                add(i, j, Kind::keyword);
            } else if (chars.isUppercase(i)) {
                // Any other word gets no token but is still passed over whole, so the tail of
                // fooBar is not taken for a type.
                add(i, j, Kind::type);
            }
        } else if (chars.is(i, u'\n')) {
            atLineStart = true;
        } else if (chars.is(i, u' ') || chars.is(i, u'\t')) {
            atLineStart = lineStart;
        }
        i = j;
    }
    return tokens;
}

} // namespace QuenmoorLiveCompileUI
