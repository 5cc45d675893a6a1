/*
 * Turns text, numbers and note lengths into the forms MusicXML writes them in. Escaping decodes
 * the input one UTF-8 sequence at a time, so the output holds only well-formed characters that XML
 * accepts. Lengths are exact fractions of a quarter note, looked up in one table of note types
 * combined with the dot factors; an inexact length is first rounded to a grid. No function keeps
 * state between calls apart from that constant table, and a value that has no written form comes
 * back as nullopt.
 */
#include "QuenmoorSynth/musicxml/MusicXMLText.hpp"

#include "QuenmoorSynth/platform/TextFormatting.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace QuenmoorSynth {

namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence at `at`, and its code point; 0 when the bytes there are not
// one (a stray continuation byte, an overlong form, a surrogate, a value above U+10FFFF, a cut sequence).
size_t utf8Sequence(std::string_view text, size_t at, char32_t& codePoint) {
    // Plain char may be signed, so without the cast a lead byte such as 0xC3 could compare as
    // negative and miss its range.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    for (size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(at + i);
        if ((next & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    // The lead byte alone does not rule out overlong forms: E0 80 AF passes the loop but decodes
    // to 0x2F, below the 0x800 that three bytes must reach.
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return 0;
    return length;
}

// Relies on utf8Sequence having rejected surrogates already; it only has to exclude control
// characters and the two noncharacters.
bool allowedInXML(char32_t codePoint) {
    if (codePoint < 0x20) return codePoint == 0x09 || codePoint == 0x0A || codePoint == 0x0D;
    return codePoint != 0xFFFE && codePoint != 0xFFFF;
}

// printf's "%.Nf" without the locale: to_chars rounds the exact binary value correctly, as glibc does.
std::string fixed(double value, int precision) {
    // The largest double has 309 digits before the point, so 400 characters hold any finite value
    // at the precisions used here, 0 and 3.
    std::array<char, 400> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::fixed, precision);
    return std::string(buffer.data(), result.ptr);
}

} // namespace

// Text that is already escaped is escaped again: "&amp;" becomes "&amp;amp;".
std::string xmlEscaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        char32_t codePoint = 0;
        const size_t length = utf8Sequence(text, at, codePoint);
        if (length == 0) {
            // One replacement per undecodable byte; the next byte may start a good sequence.
            out += replacementCharacter;
            ++at;
            continue;
        }
        // A well-formed but forbidden character gets a single replacement for its whole sequence,
        // since the step below skips all its bytes.
        if (!allowedInXML(codePoint)) {
            out += replacementCharacter;
        } else {
            switch (codePoint) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out.append(text.substr(at, length));
            }
        }
        at += length;
    }
    return out;
}

std::string musicXMLNumber(double value) {
    if (!std::isfinite(value)) return "0";
    if (std::round(value) == value) return fixed(value, 0);
    std::string text = fixed(value, 3);
    // The point stops this loop, so zeros of the whole part survive: 99.9996 is formatted as
    // "100.000", cut to "100." and then to "100".
    while (!text.empty() && text.back() == '0')
        text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

std::string musicXMLShortestDecimal(double value) {
    if (!std::isfinite(value)) return "0.0";
    return doubleDescription(value);
}

// Halves move away from zero: 2.5 gives 3 and -2.5 gives -3. The range is checked before the cast
// because converting a double that does not fit is undefined.
std::optional<int64_t> roundedHalfAway(double x) {
    if (!std::isfinite(x)) return std::nullopt;
    const double rounded = std::round(x);
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (rounded >= 9223372036854775808.0 || rounded < -9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(rounded);
}

// The nearest multiple of 1/grid: a double near 1/3 on a grid of 1024 gives 341.33, hence
// 341/1024. A product that overflows to infinity is refused by roundedHalfAway.
std::optional<Fraction> quantizedBeats(double beats, int64_t grid) {
    const std::optional<int64_t> numerator = roundedHalfAway(beats * static_cast<double>(grid));
    // -2^63 cannot be a Fraction field.
    if (!numerator || *numerator == std::numeric_limits<int64_t>::min()) return std::nullopt;
    return Fraction(*numerator, grid);
}

// Lengths are in quarter notes and run from longest to shortest; writtenNoteValues depends on that
// order to try long types first.
const std::array<MusicXMLNoteTypeRow, 12>& writtenNoteTypes() {
    static const std::array<MusicXMLNoteTypeRow, 12> rows{
        MusicXMLNoteTypeRow{Fraction(8, 1), "breve"},   MusicXMLNoteTypeRow{Fraction(4, 1), "whole"},
        MusicXMLNoteTypeRow{Fraction(2, 1), "half"},    MusicXMLNoteTypeRow{Fraction(1, 1), "quarter"},
        MusicXMLNoteTypeRow{Fraction(1, 2), "eighth"},  MusicXMLNoteTypeRow{Fraction(1, 4), "16th"},
        MusicXMLNoteTypeRow{Fraction(1, 8), "32nd"},    MusicXMLNoteTypeRow{Fraction(1, 16), "64th"},
        MusicXMLNoteTypeRow{Fraction(1, 32), "128th"},  MusicXMLNoteTypeRow{Fraction(1, 64), "256th"},
        MusicXMLNoteTypeRow{Fraction(1, 128), "512th"}, MusicXMLNoteTypeRow{Fraction(1, 256), "1024th"}};
    return rows;
}

// The match is exact, with no nearest type: a length that is no row times a dot factor gives
// nullopt.
std::optional<MusicXMLNoteType> writtenNoteType(const Fraction& length) {
    for (const MusicXMLNoteTypeRow& row : writtenNoteTypes())
        for (const auto& [factor, dots] : dotFactors())
            if (row.length * factor == length) return MusicXMLNoteType{row.type, dots};
    return std::nullopt;
}

// The inverse of writtenNoteType; an unknown type name or a dot count without a factor gives
// nullopt.
std::optional<Fraction> writtenLength(const MusicXMLNoteType& type) {
    for (const MusicXMLNoteTypeRow& row : writtenNoteTypes())
        if (row.type == type.type)
            for (const auto& [factor, dots] : dotFactors())
                if (dots == type.dots) return row.length * factor;
    return std::nullopt;
}

// Splits a length greedily into written values that add up to it exactly. Zero and negative
// lengths are refused, so a returned list is never empty.
std::optional<std::vector<MusicXMLNoteValue>> writtenNoteValues(const Fraction& length, size_t maxPieces) {
    if (!(length > Fraction::zero)) return std::nullopt;
    std::vector<MusicXMLNoteValue> pieces;
    Fraction remaining = length;
    while (remaining > Fraction::zero) {
        // Checked only while something remains, so a length that comes out at exactly maxPieces
        // pieces is still accepted.
        if (pieces.size() == maxPieces) return std::nullopt;
        bool fitted = false;
        for (const MusicXMLNoteTypeRow& row : writtenNoteTypes()) {
            for (const auto& [factor, dots] : dotFactors()) {
                const Fraction candidate = row.length * factor;
                if (candidate <= remaining) {
                    pieces.push_back({candidate, row.type, dots});
                    remaining -= candidate;
                    fitted = true;
                    break;
                }
            }
            // Leaves the table after one piece, so the next search starts again at the longest
            // type and may take the same value twice.
            if (fitted) break;
        }
        // What remains is shorter than every candidate, so no exact split was reached and the
        // pieces found so far are dropped.
        if (!fitted) return std::nullopt;
    }
    return pieces;
}

std::optional<MusicXMLNoteType> noteTypeAndDots(const NoteDuration& duration) {
    if (const std::optional<Fraction> exact = duration.asFraction()) return writtenNoteType(*exact);
    // Only a duration without an exact fraction is rounded: 0.5001 beats gives 512.1, then
    // 512/1024, which is looked up as 1/2.
    const std::optional<Fraction> quantized = quantizedBeats(duration.beats(), 1024);
    if (!quantized) return std::nullopt;
    return writtenNoteType(*quantized);
}

} // namespace QuenmoorSynth
