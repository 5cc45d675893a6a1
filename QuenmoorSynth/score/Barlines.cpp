/*
 * Maps bar-line styles to their own text and to MusicXML text, checks endings as they are built,
 * and hashes endings and repeat structures. The styles' own texts come from one table indexed by
 * the enum value, which the reverse lookup and the MusicXML mapping also go through. The hashes
 * feed the fields into a running seed in a fixed order, so equal values hash alike.
 */
#include "QuenmoorSynth/score/Barlines.hpp"

#include "QuenmoorSynth/score/HashCombine.hpp"
#include "QuenmoorSynth/score/NotationValueError.hpp"

#include <string>

namespace QuenmoorSynth {

namespace {

// Indexed by the value of BarlineStyle, so the order must follow the enumerators; a new style
// needs its entry here and in allBarlineStyles, which the reverse lookup walks.
constexpr std::array<std::string_view, 9> rawValues{"regular", "double", "final", "heavy",    "dashed",
                                                    "dotted",  "tick",   "short", "invisible"};

} // namespace

std::string_view rawValue(BarlineStyle style) noexcept {
    return rawValues[static_cast<size_t>(style)];
}

std::optional<BarlineStyle> barlineStyleFromRawValue(std::string_view text) noexcept {
    for (BarlineStyle style : allBarlineStyles) {
        if (rawValue(style) == text) return style;
    }
    return std::nullopt;
}

std::string_view musicXMLBarStyle(BarlineStyle style) noexcept {
    switch (style) {
    case BarlineStyle::double_:
        return "light-light";
    case BarlineStyle::final:
        return "light-heavy";
    case BarlineStyle::invisible:
        return "none";
    default:
        return rawValue(style);
    }
}

Ending::Ending(int64_t number, int64_t startMeasure, int64_t stopMeasure, std::optional<bool> open)
    : number_(number)
    , startMeasure_(startMeasure)
    , stopMeasure_(stopMeasure)
    , open_(open) {
    // An ending over a single measure passes, since stopMeasure may equal startMeasure.
    if (number < 1 || startMeasure < 1 || stopMeasure < startMeasure) {
        throw NotationValueError(NotationValueError::Kind::endingMeasures,
                                 "Ending " + std::to_string(number) + " over measures " +
                                     std::to_string(startMeasure) + " to " + std::to_string(stopMeasure) +
                                     ": the number and the first measure must be at least 1, and the last "
                                     "measure must not come before the first");
    }
}

const RepeatStructure RepeatStructure::none{};

} // namespace QuenmoorSynth

size_t std::hash<QuenmoorSynth::Ending>::operator()(const QuenmoorSynth::Ending& value) const noexcept {
    size_t seed = 0;
    QuenmoorSynth::detail::hashInteger(seed, value.number());
    QuenmoorSynth::detail::hashInteger(seed, value.startMeasure());
    QuenmoorSynth::detail::hashInteger(seed, value.stopMeasure());
    // -1 stands for an unstated `open`, apart from 0 for false and 1 for true.
    QuenmoorSynth::detail::hashInteger(seed, value.open() ? int64_t(*value.open()) : -1);
    return seed;
}

size_t std::hash<QuenmoorSynth::RepeatStructure>::operator()(
    const QuenmoorSynth::RepeatStructure& value) const noexcept {
    // Sets iterate in order, so equal sets feed equal sequences.
    size_t seed = 0;
    for (int64_t measure : value.forwardRepeatMeasures)
        QuenmoorSynth::detail::hashInteger(seed, measure);
    // The -1 marks where a set ends: forward {1} with backward {2} feeds 1, -1, 2, -1, while
    // forward {1, 2} with no backward feeds 1, 2, -1, -1.
    QuenmoorSynth::detail::hashInteger(seed, -1);
    for (int64_t measure : value.backwardRepeatMeasures)
        QuenmoorSynth::detail::hashInteger(seed, measure);
    QuenmoorSynth::detail::hashInteger(seed, -1);
    for (const QuenmoorSynth::Ending& ending : value.endings) {
        QuenmoorSynth::detail::hashCombine(seed, std::hash<QuenmoorSynth::Ending>{}(ending));
    }
    // The map iterates in key order, so insertion order does not affect the hash.
    for (const auto& [measure, times] : value.repeatTimes) {
        QuenmoorSynth::detail::hashInteger(seed, measure);
        QuenmoorSynth::detail::hashInteger(seed, times);
    }
    return seed;
}
