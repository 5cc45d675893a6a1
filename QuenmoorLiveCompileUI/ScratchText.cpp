#include "QuenmoorLiveCompileUI/ScratchText.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace QuenmoorLiveCompileUI {

namespace {
constexpr char16_t lineSeparator = 0x2028;
constexpr char16_t paragraphSeparator = 0x2029;

bool isASCIIWordUnit(char16_t unit) {
    return (unit >= u'A' && unit <= u'Z') || (unit >= u'a' && unit <= u'z') ||
           (unit >= u'0' && unit <= u'9') || unit == u'_';
}
} // namespace

QString normalizedLineBreaks(const QString& text) {
    QString result;
    result.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i].unicode();
        if (unit == u'\r') {
            result.append(u'\n');
            if (i + 1 < text.size() && text[i + 1] == u'\n') ++i;
        } else if (unit == lineSeparator || unit == paragraphSeparator) {
            result.append(u'\n');
        } else {
            result.append(text[i]);
        }
    }
    return result;
}

QString selectionTextFromEditor(const QString& selectedText) {
    QString result = selectedText;
    result.replace(QChar(paragraphSeparator), QChar(u'\n'));
    result.replace(QChar(lineSeparator), QChar(u'\n'));
    return result;
}

LineAndCharacter lineAndCharacter(const QString& text, int64_t utf16Offset) {
    LineAndCharacter position;
    const int64_t end = std::min<int64_t>(std::max<int64_t>(utf16Offset, 0), text.size());
    for (int64_t i = 0; i < end; ++i) {
        if (text[static_cast<qsizetype>(i)] == u'\n') {
            ++position.line;
            position.character = 0;
        } else {
            ++position.character;
        }
    }
    return position;
}

int64_t partialWordStart(const QString& text, int64_t caret) {
    int64_t start = std::clamp<int64_t>(caret, 0, text.size());
    while (start > 0 && isASCIIWordUnit(text[static_cast<qsizetype>(start - 1)].unicode()))
        --start;
    return start;
}

CompletedText replacePartialWord(const QString& text, int64_t caret, const QString& insertText) {
    const int64_t end = std::clamp<int64_t>(caret, 0, text.size());
    const int64_t start = partialWordStart(text, end);
    CompletedText completed;
    completed.text =
        text.left(static_cast<qsizetype>(start)) + insertText + text.mid(static_cast<qsizetype>(end));
    completed.caret = start + insertText.size();
    return completed;
}

QString fixedTwoDecimals(double value) {
    if (std::isnan(value)) return QStringLiteral("nan");
    if (std::isinf(value)) return value > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    char buffer[400];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
    return QString::fromLatin1(buffer, written.ptr - buffer);
}

} // namespace QuenmoorLiveCompileUI
