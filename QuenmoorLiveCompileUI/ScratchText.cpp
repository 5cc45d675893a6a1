/*
 * Two independent, stateless functions: one rewrites line breaks in a single pass over the text,
 * the other formats a number through a stack buffer.
 */
#include "QuenmoorLiveCompileUI/ScratchText.hpp"

#include <charconv>
#include <cmath>

namespace QuenmoorLiveCompileUI {

namespace {
constexpr char16_t lineSeparator = 0x2028;
constexpr char16_t paragraphSeparator = 0x2029;

} // namespace

QString normalizedLineBreaks(const QString& text) {
    QString result;
    result.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i].unicode();
        if (unit == u'\r') {
            result.append(u'\n');
            // Skips the line feed of a pair, so "a\r\n\r\nb" gives two breaks, not four.
            if (i + 1 < text.size() && text[i + 1] == u'\n') ++i;
        } else if (unit == lineSeparator || unit == paragraphSeparator) {
            result.append(u'\n');
        } else {
            result.append(text[i]);
        }
    }
    return result;
}

QString fixedTwoDecimals(double value) {
    if (std::isnan(value)) return QStringLiteral("nan");
    if (std::isinf(value)) return value > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    // The largest double has 309 integer digits; sign, point and two decimals make 313, so the
    // conversion always fits.
    char buffer[400];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
    // to_chars writes no terminating null, so the length comes from its end pointer.
    return QString::fromLatin1(buffer, written.ptr - buffer);
}

} // namespace QuenmoorLiveCompileUI
