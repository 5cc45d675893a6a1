#pragma once

// Bar lines, endings (volte) and the repeat structure of a score, with the MusicXML bar-style text of each
// bar-line style.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace QuenmoorSynth {

/// `double_` and `short_` are the styles "double" and "short" (the plain words are C++ keywords).
enum class BarlineStyle : uint8_t { regular, double_, final, heavy, dashed, dotted, tick, short_, invisible };

inline constexpr std::array<BarlineStyle, 9> allBarlineStyles{
    BarlineStyle::regular, BarlineStyle::double_, BarlineStyle::final,
    BarlineStyle::heavy,   BarlineStyle::dashed,  BarlineStyle::dotted,
    BarlineStyle::tick,    BarlineStyle::short_,  BarlineStyle::invisible};

/// The style's own text: "regular", "double", "final", ... "invisible".
std::string_view rawValue(BarlineStyle style) noexcept;
/// The style of exactly that text; nothing for any other ("light-heavy" included).
std::optional<BarlineStyle> barlineStyleFromRawValue(std::string_view text) noexcept;
/// The MusicXML bar-style: double "light-light", final "light-heavy", invisible "none", the others their own
/// text.
std::string_view musicXMLBarStyle(BarlineStyle style) noexcept;

/// An ending over the measures startMeasure ... stopMeasure, numbered `number`.
class Ending {
public:
    /// Throws NotationValueError::endingMeasures unless number and startMeasure are at least 1 and
    /// stopMeasure is not below startMeasure: endings reach the score from files.
    /// `open`: whether the bracket ends without a hook (an ending the music runs on from), as a file
    /// states it; nothing leaves it to the writer (the last of several endings without a repeat at its end
    /// is open).
    Ending(int64_t number, int64_t startMeasure, int64_t stopMeasure,
           std::optional<bool> open = std::nullopt);

    int64_t number() const noexcept { return number_; }
    int64_t startMeasure() const noexcept { return startMeasure_; }
    int64_t stopMeasure() const noexcept { return stopMeasure_; }
    std::optional<bool> open() const noexcept { return open_; }

    friend bool operator==(const Ending&, const Ending&) noexcept = default;

private:
    int64_t number_;
    int64_t startMeasure_;
    int64_t stopMeasure_;
    std::optional<bool> open_;
};

/// The measures that open and close repeats, and the endings in the score's order; stored unchecked. The
/// sets compare as sets, the endings in order.
struct RepeatStructure {
    std::set<int64_t> forwardRepeatMeasures;
    std::set<int64_t> backwardRepeatMeasures;
    std::vector<Ending> endings;
    /// How often the passage closed by a backward repeat at a measure is played, where it is not twice.
    std::map<int64_t, int64_t> repeatTimes;

    static const RepeatStructure none;

    bool isEmpty() const noexcept {
        return forwardRepeatMeasures.empty() && backwardRepeatMeasures.empty() && endings.empty();
    }

    friend bool operator==(const RepeatStructure&, const RepeatStructure&) = default;
};

} // namespace QuenmoorSynth

template <>
struct std::hash<QuenmoorSynth::Ending> {
    size_t operator()(const QuenmoorSynth::Ending& value) const noexcept;
};

template <>
struct std::hash<QuenmoorSynth::RepeatStructure> {
    size_t operator()(const QuenmoorSynth::RepeatStructure& value) const noexcept;
};
