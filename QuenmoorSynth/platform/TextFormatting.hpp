#pragma once

// Locale-independent number text. The C locale can be switched under us (the UI toolkit does), so nothing
// here goes through printf-style or stream formatting.

#include <optional>
#include <string>
#include <string_view>

namespace QuenmoorSynth {

/// The shortest text that reads back as the same double, in the form users of the scripting side know:
/// "44100.0", "0.5", "1e-05", "1.5e+300", "nan", "inf", "-inf". Fixed notation is used for decimal
/// exponents from -4 to 15, scientific notation otherwise.
std::string doubleDescription(double value);

/// Parses a decimal number the same way whatever the process locale; nothing when the whole text is not a
/// number.
std::optional<double> parseDouble(std::string_view text);

/// A new random UUID as upper-case text, "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
std::string makeUuidText();

} // namespace QuenmoorSynth
