#pragma once

// Text services that the scratchpad's model and editor share. Positions are UTF-16 code units, as QString
// and the language server count them; numbers are written the same way whatever the process locale (Qt
// sets the C locale from the environment, where printf-style formatting would write "5,00").

#include <QString>

#include <cstdint>

namespace QuenmoorLiveCompileUI {

/// Carriage return with line feed, lone carriage returns and the Unicode line and paragraph separators
/// become line feeds: what the editor would make of them, so that a loaded file does not look edited.
QString normalizedLineBreaks(const QString& text);

/// The text of an editor selection as the model takes it: QTextCursor::selectedText() reports line breaks
/// as U+2029 (and U+2028); they become "\n".
QString selectionTextFromEditor(const QString& selectedText);

struct LineAndCharacter {
    int64_t line = 0;
    int64_t character = 0;
    friend bool operator==(const LineAndCharacter&, const LineAndCharacter&) = default;
};

/// The zero-based line and UTF-16 character of an offset: a line feed starts a new line, every other unit
/// (a carriage return too) counts one, so a character outside the Basic Multilingual Plane counts two.
/// Offsets at or below 0 give (0, 0); offsets past the end give the end's position.
LineAndCharacter lineAndCharacter(const QString& text, int64_t utf16Offset);

/// Where the partial word that a completion replaces begins: from the caret back over ASCII letters,
/// digits and "_". A caret outside the text is returned clamped into it.
int64_t partialWordStart(const QString& text, int64_t caret);

struct CompletedText {
    QString text;
    /// The caret after the inserted text.
    int64_t caret = 0;
};

/// The text with the partial word before `caret` replaced by `insertText`.
CompletedText replacePartialWord(const QString& text, int64_t caret, const QString& insertText);

/// `value` with exactly two decimals and a full stop ("5.00", "-0.50"); "nan" and "inf" as such.
QString fixedTwoDecimals(double value);

} // namespace QuenmoorLiveCompileUI
