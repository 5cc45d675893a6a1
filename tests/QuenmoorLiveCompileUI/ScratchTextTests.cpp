// The text services the model and the editor share: line breaks of loaded files and of editor selections,
// caret positions in UTF-16 units, the partial word a completion replaces, and number text that stays the
// same under any C locale.

#include "QuenmoorLiveCompileUI/ScratchText.hpp"
#include "tests/QuenmoorLiveCompileUI/QtPrinting.hpp"

#include <QPlainTextEdit>
#include <QTextCursor>

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <string>

using namespace QuenmoorLiveCompileUI;

TEST(ScratchText, LineBreaksOfEveryKindBecomeLineFeeds) {
    EXPECT_EQ(normalizedLineBreaks(QString::fromUtf8("a\r\nb\rc\nd\u2028e\u2029f\r")), "a\nb\nc\nd\ne\nf\n");
    EXPECT_EQ(normalizedLineBreaks(""), "");
}

TEST(ScratchText, ASelectionAcrossLinesReportsLineFeeds) {
    // The editor's own selection text carries paragraph separators; the model takes line feeds.
    QPlainTextEdit editor;
    editor.setPlainText("first line\nsecond line\nthird");
    QTextCursor cursor(editor.document());
    cursor.setPosition(6);
    cursor.setPosition(18, QTextCursor::KeepAnchor);
    editor.setTextCursor(cursor);
    const QString selected = editor.textCursor().selectedText();
    EXPECT_TRUE(selected.contains(QChar(0x2029)));
    EXPECT_EQ(selectionTextFromEditor(selected), "line\nsecond ");
    EXPECT_EQ(selectionTextFromEditor(QString::fromUtf8("a\u2028b")), "a\nb");
}

TEST(ScratchText, LineAndCharacterCountUTF16UnitsAndLineFeedsOnly) {
    struct Case {
        QString text;
        int64_t offset;
        LineAndCharacter expected;
    };
    const Case cases[] = {
        {"ab\ncd", 4, {1, 1}},
        {"ab\ncd", 0, {0, 0}},
        {"ab\ncd", -3, {0, 0}},
        {"ab\ncd", 99, {1, 2}},
        {QString::fromUtf8("😀x"), 3, {0, 3}},
        {"a\r\nb", 4, {1, 1}},
        {"a\rb", 3, {0, 3}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lineAndCharacter(c.text, c.offset), c.expected)
            << c.text.toStdString() << " @ " << c.offset;
}

TEST(ScratchText, CompletionReplacesThePartialWordBeforeTheCaret) {
    EXPECT_EQ(partialWordStart("x = foo_bar1", 12), 4);
    EXPECT_EQ(partialWordStart(QString::fromUtf8("caféOsc"), 7), 4); // é ends the word
    EXPECT_EQ(partialWordStart("a.", 2), 2);
    EXPECT_EQ(partialWordStart("abc", 10), 0);

    const CompletedText completed = replacePartialWord("play(OscS);", 9, "OscSin");
    EXPECT_EQ(completed.text, "play(OscSin);");
    EXPECT_EQ(completed.caret, 11);
    const CompletedText inserted = replacePartialWord("f(", 2, "x");
    EXPECT_EQ(inserted.text, "f(x");
    EXPECT_EQ(inserted.caret, 3);
}

TEST(ScratchText, NumbersKeepTheirFullStopUnderACommaLocale) {
    const std::string old = std::setlocale(LC_ALL, nullptr);
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "locales-all is needed";
    char printed[32];
    std::snprintf(printed, sizeof printed, "%.2f", 5.0);
    EXPECT_STREQ(printed, "5,00"); // what the locale would have made of it
    EXPECT_EQ(fixedTwoDecimals(5.0), "5.00");
    EXPECT_EQ(fixedTwoDecimals(2.345), "2.35");
    EXPECT_EQ(fixedTwoDecimals(-0.5), "-0.50");
    EXPECT_EQ(fixedTwoDecimals(1e6), "1000000.00");
    EXPECT_EQ(fixedTwoDecimals(std::nan("")), "nan");
    std::setlocale(LC_ALL, old.c_str());
}
