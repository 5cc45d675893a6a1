/*
 * Converts doubles to and from text with std::to_chars and std::from_chars, which ignore the
 * locale, and makes random UUID text. doubleDescription takes the shortest digits and the decimal
 * exponent apart and lays them out again in fixed or scientific notation.
 */
#include "QuenmoorSynth/platform/TextFormatting.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <uuid/uuid.h>

namespace QuenmoorSynth {

std::string doubleDescription(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

    // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]xx
    char scientific[64];
    auto [end, ec] =
        std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific);
    (void)ec;
    std::string_view text(scientific, static_cast<size_t>(end - scientific));
    const bool negative = !text.empty() && text.front() == '-';
    if (negative) text.remove_prefix(1);
    const size_t ePosition = text.find('e');
    std::string digits;
    for (char c : text.substr(0, ePosition))
        if (c != '.') digits.push_back(c);
    int exponent = 0;
    std::string_view exponentText = text.substr(ePosition + 1);
    // std::from_chars does not accept a leading plus sign, which to_chars writes for exponents of
    // zero or more.
    if (!exponentText.empty() && exponentText.front() == '+') exponentText.remove_prefix(1);
    std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);

    std::string result = negative ? "-" : "";
    // The sign is already in place, so negative zero gives "-0.0".
    if (value == 0.0) return result + "0.0";
    if (exponent < -4 || exponent >= 16) {
        result += digits[0];
        if (digits.size() > 1) {
            result += '.';
            result.append(digits, 1, std::string::npos);
        }
        result += 'e';
        result += exponent < 0 ? '-' : '+';
        const int magnitude = std::abs(exponent);
        if (magnitude < 10) result += '0';
        result += std::to_string(magnitude);
        return result;
    }
    if (exponent < 0) {
        result += "0.";
        // 1.5e-04 has digits "15" and exponent -4, so three zeros follow the point: "0.00015".
        result.append(static_cast<size_t>(-exponent - 1), '0');
        result += digits;
        return result;
    }
    // 44100 has digits "441" and exponent 4: five integer digits, so two zeros and ".0" are
    // appended. 1234.5 has "12345" and exponent 3, so the point goes after the fourth digit.
    const size_t integerDigits = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= integerDigits) {
        result += digits;
        result.append(integerDigits - digits.size(), '0');
        result += ".0";
    } else {
        result.append(digits, 0, integerDigits);
        result += '.';
        result.append(digits, integerDigits, std::string::npos);
    }
    return result;
}

std::optional<double> parseDouble(std::string_view text) {
    if (text.empty()) return std::nullopt;
    double value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (*first == '+') ++first;
    auto [end, ec] = std::from_chars(first, last, value);
    // Trailing characters, as in "1.5x", and values out of double's range give nothing.
    if (ec != std::errc() || end != last) return std::nullopt;
    return value;
}

std::string makeUuidText() {
    uuid_t uuid;
    uuid_generate_random(uuid);
    // 36 characters and the terminating null.
    char text[37];
    uuid_unparse_upper(uuid, text);
    return std::string(text);
}

} // namespace QuenmoorSynth
