// The syntax colouring: the tokenizer's table of cases for C++ (keywords, raw strings, digit separators,
// block comments that do not nest, preprocessor lines, Unicode letters and numbers, UTF-16 positions) and
// for the graph language ("#" comments, no keywords), and the highlighter that lays the tokens over the
// editor's blocks, also when a comment opened on one line is closed or removed on another.

#include "QuenmoorLiveCompileUI/ScratchCxxTokenizer.hpp"
#include "QuenmoorLiveCompileUI/ScratchSyntaxHighlighter.hpp"
#include "tests/QuenmoorLiveCompileUI/QtPrinting.hpp"

#include <QCoreApplication>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <vector>

using namespace QuenmoorLiveCompileUI;
using Kind = ScratchCxxTokenizer::Kind;
using Token = ScratchCxxTokenizer::Token;
using Language = ScratchCxxTokenizer::Language;

namespace QuenmoorLiveCompileUI {
void PrintTo(const ScratchCxxTokenizer::Token& token, std::ostream* out) {
    static const char* const names[] = {"keyword", "type", "string", "number", "comment"};
    *out << "{" << token.location << ", " << token.length << ", " << names[static_cast<int>(token.kind)]
         << "}";
}
} // namespace QuenmoorLiveCompileUI

namespace {

struct Case {
    const char* text; // UTF-8
    std::vector<Token> expected;
    Language language = Language::cpp;
};

const Case cases[] = {
    {"", {}},
    {"int x = 10;", {{0, 3, Kind::keyword}, {8, 2, Kind::number}}},
    {"String string _Foo Self nullptr", {{0, 6, Kind::type}, {19, 4, Kind::type}, {24, 7, Kind::keyword}}},
    {"co_await constexpr override module",
     {{0, 8, Kind::keyword}, {9, 9, Kind::keyword}, {19, 8, Kind::keyword}, {28, 6, Kind::keyword}}},
    // Numbers: bases, digit separators, exponents and suffixes are one token.
    {"0x1F 1'000'000 1.5e-3 0b1010 10uz 2.0f 0x1p+3",
     {{0, 4, Kind::number},
      {5, 9, Kind::number},
      {15, 6, Kind::number},
      {22, 6, Kind::number},
      {29, 4, Kind::number},
      {34, 4, Kind::number},
      {39, 6, Kind::number}}},
    {"3.foo .5 x2 a[1]", {{0, 1, Kind::number}, {7, 1, Kind::number}, {14, 1, Kind::number}}},
    {"f(1,'a')", {{2, 1, Kind::number}, {4, 3, Kind::string}}},
    // Block comments do not nest; an unclosed one runs to the end.
    {"/* a /* b */ c */", {{0, 12, Kind::comment}}},
    {"x /* open\nstill", {{2, 13, Kind::comment}}},
    {"/*/ x */y", {{0, 8, Kind::comment}}},
    // Line comments end before a line feed, and run on over a carriage return with line feed.
    {"// a\nint", {{0, 4, Kind::comment}, {5, 3, Kind::keyword}}},
    {"// a\r\nb\nc", {{0, 7, Kind::comment}}},
    // Strings and character literals.
    {"\"a\\\"b\" '\\'' \"\"", {{0, 6, Kind::string}, {7, 4, Kind::string}, {12, 2, Kind::string}}},
    {"\"open\nint", {{0, 5, Kind::string}, {6, 3, Kind::keyword}}},
    {"u8\"x\" L'y' U\"z\"", {{0, 5, Kind::string}, {6, 4, Kind::string}, {11, 4, Kind::string}}},
    // Raw strings end at their own delimiter only.
    {"R\"(a\"b)\" int", {{0, 8, Kind::string}, {9, 3, Kind::keyword}}},
    {"R\"x(a)\"b\n)x\" 1", {{0, 12, Kind::string}, {13, 1, Kind::number}}},
    {"LR\"(\\)\"", {{0, 7, Kind::string}}},
    {"R\"z(open", {{0, 8, Kind::string}}},
    {"R \"s\"", {{0, 1, Kind::type}, {2, 3, Kind::string}}},
    // Preprocessor directives first on their line.
    {"#include <vector>\n  #  define X 1\na # b",
     {{0, 8, Kind::keyword}, {20, 9, Kind::keyword}, {30, 1, Kind::type}, {32, 1, Kind::number}}},
    {"# \n", {{0, 1, Kind::keyword}}},
    // Unicode: a CJK numeral is a number first; a letter with a combining mark is one character of a word;
    // a character outside the Basic Multilingual Plane shifts what follows by two units.
    {"三 x", {{0, 1, Kind::number}}},
    {"e\xcc\x81x Int", {{4, 3, Kind::type}}},
    {"\xf0\x9f\x98\x80int", {{2, 3, Kind::keyword}}},
    {"Él", {{0, 2, Kind::type}}},
    // The graph language: "#" comments anywhere, no keywords, "//" is two divisions.
    {"# Graph\nbass = OscSawtooth.Audio(freq: 55, mul: 0.15) # tail\nint 1 // 2",
     {{0, 7, Kind::comment},
      {15, 11, Kind::type},
      {27, 5, Kind::type},
      {39, 2, Kind::number},
      {48, 4, Kind::number},
      {54, 6, Kind::comment},
      {65, 1, Kind::number},
      {70, 1, Kind::number}},
     Language::graphDSL},
};

} // namespace

TEST(ScratchCxxTokenizer, TableOfCases) {
    for (const Case& c : cases) {
        const auto tokens = ScratchCxxTokenizer::tokenize(QString::fromUtf8(c.text), c.language);
        EXPECT_EQ(tokens, c.expected) << c.text;
    }
}

TEST(ScratchCxxTokenizer, TheKeywordsAreTheLanguagesOwn) {
    EXPECT_EQ(ScratchCxxTokenizer::keywordCount(), 96);
    for (const char* word : {"alignas", "xor_eq", "char8_t", "co_yield", "requires", "final", "import"})
        EXPECT_TRUE(ScratchCxxTokenizer::isKeyword(word)) << word;
    for (const char* word : {"let", "func", "self", "String", "NULL", "size_t"})
        EXPECT_FALSE(ScratchCxxTokenizer::isKeyword(word)) << word;
}

TEST(ScratchCxxTokenizer, TheStarterTextsAreColouredAsTheirLanguage) {
    const QString cpp = QString::fromUtf8("// comment\ncontext.play([] { return make<Pan2>(0.15); });\n");
    const auto tokens = ScratchCxxTokenizer::tokenize(cpp);
    ASSERT_EQ(tokens.size(), 4u);
    EXPECT_EQ(tokens[0], (Token{0, 10, Kind::comment}));
    EXPECT_EQ(tokens[1], (Token{29, 6, Kind::keyword})); // return
    EXPECT_EQ(tokens[2], (Token{41, 4, Kind::type}));    // Pan2
    EXPECT_EQ(tokens[3], (Token{47, 4, Kind::number}));
}

namespace {

/// The colour of each UTF-16 offset of the document, invalid where no format applies.
std::vector<QColor> coloursOf(QTextDocument& document) {
    std::vector<QColor> colours(static_cast<size_t>(document.characterCount()));
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
        for (const QTextLayout::FormatRange& range : block.layout()->formats())
            for (int i = 0; i < range.length; ++i)
                colours[static_cast<size_t>(block.position() + range.start + i)] =
                    range.format.foreground().color();
    return colours;
}

} // namespace

TEST(ScratchSyntaxHighlighter, ACommentAcrossLinesColoursEveryLineAndRemovingItRecoloursThem) {
    QTextDocument document;
    document.documentLayout(); // as in an editor: without a layout the document reports no changes
    document.setPlainText("/* one\ntwo */ int\nint x;");
    auto* highlighter = new ScratchSyntaxHighlighter(&document);
    highlighter->setDocument(&document);
    QCoreApplication::processEvents(); // the first colouring waits for the event loop
    const QColor comment = ScratchSyntaxHighlighter::format(Kind::comment).foreground().color();
    const QColor keyword = ScratchSyntaxHighlighter::format(Kind::keyword).foreground().color();

    auto colours = coloursOf(document);
    EXPECT_EQ(colours[0], comment);
    EXPECT_EQ(colours[7], comment);      // "two"
    EXPECT_EQ(colours[14], keyword);     // "int" after the comment
    EXPECT_EQ(colours[18], keyword);     // "int" on the third line
    EXPECT_FALSE(colours[22].isValid()); // "x"

    // Removing the opening "/*" uncolours the second line, which was not edited.
    QTextCursor cursor(&document);
    cursor.setPosition(0);
    cursor.setPosition(2, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    colours = coloursOf(document);
    EXPECT_FALSE(colours[0].isValid()); // " one"
    EXPECT_FALSE(colours[5].isValid()); // "two"
    EXPECT_EQ(colours[12], keyword);    // "int", no longer after a comment
    EXPECT_EQ(document.toPlainText(), " one\ntwo */ int\nint x;");
    EXPECT_FALSE(document.isUndoAvailable() && document.availableUndoSteps() > 1); // colouring is not an edit

    // The graph language colours "#" comments instead.
    document.setPlainText("# note\nOscSin");
    highlighter->setLanguage(Language::graphDSL);
    colours = coloursOf(document);
    EXPECT_EQ(colours[2], comment);
    EXPECT_EQ(colours[7], ScratchSyntaxHighlighter::format(Kind::type).foreground().color());
}
