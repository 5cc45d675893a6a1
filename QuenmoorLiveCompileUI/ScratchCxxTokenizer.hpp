#pragma once

// The spans of a snippet that the editor colours: comments, string and character literals, numbers,
// keywords (and preprocessor directives) and type-like names. One forward scan over user-perceived
// characters (extended grapheme clusters), no parser and no state between calls; ranges are UTF-16 code
// units of the scanned text, as the editor's document counts them.
//
// C++ mode, at each character, the first rule that matches:
//   "//" to the next line feed (not included); "/*" to the first "*/" (block comments do not nest) or the
//   end; a string "..." or character literal '...' with backslash escapes, ended by its quote or before a
//   line feed, optionally prefixed by u8, u, U or L; a raw string R"delimiter(...)delimiter" (also u8R, uR,
//   UR, LR) to its closing sequence or the end; a number from a character of any numeric type, over
//   hexadecimal digits, "_", x X b B e E p P, the suffix letters u U l L z Z, an exponent sign after e E p P,
//   a "." followed by a number and a "'" digit separator followed by a digit;
//   "#" first on its line (after blanks) with the directive name after it, as a keyword;
//   a word (a letter or "_", then letters, numbers and "_"): a keyword when it is one of the C++20 keywords
//   (with override, final, import, module), else a type when its first character is uppercase.
// Graph mode: "#" starts a comment to the next line feed, there are no keywords, and the other rules stay.
//
// Cost: linear in the text; a set lookup per word. The keyword set is built once per process.

#include <QString>

#include <cstdint>
#include <vector>

namespace QuenmoorLiveCompileUI {

struct ScratchCxxTokenizer {
    ScratchCxxTokenizer() = delete;

    enum class Kind { keyword, type, string, number, comment };

    /// Which language the text is in.
    enum class Language { cpp, graphDSL };

    struct Token {
        /// UTF-16 offset and length in the scanned text.
        int64_t location = 0;
        int64_t length = 0;
        Kind kind = Kind::keyword;
        friend bool operator==(const Token&, const Token&) = default;
    };

    /// The tokens in order of position; they never overlap, and text between them has none.
    static std::vector<Token> tokenize(const QString& text, Language language = Language::cpp);

    /// Whether `word` is one of the C++ keywords.
    static bool isKeyword(const QString& word);
    /// The number of keywords.
    static int64_t keywordCount();
};

} // namespace QuenmoorLiveCompileUI
