/*
 * Turns the mark and display enums into the texts MusicXML uses for them, and hashes the mark and
 * display value types. The lookup tables are indexed by an enumerator's numeric value, so the
 * order of each table must follow the order of its enum in the header. Where the ordinary value is
 * not written at all, the function returns nothing instead of a text. The hashes fold their fields
 * into one running seed and follow the equality of their types, the one for NoteDisplay building
 * on the one for Notehead.
 */
#include "QuenmoorSynth/score/NoteMarks.hpp"

#include "QuenmoorSynth/score/HashCombine.hpp"

namespace QuenmoorSynth {

std::optional<std::string_view> musicXMLShape(FermataShape shape) noexcept {
    // The first entry only holds the place of `normal`, which returns before the lookup; without
    // it `angled` (1) would read the text of `square`.
    static constexpr std::array<std::string_view, 8> shapes{
        "", "angled", "square", "double-angled", "double-square", "double-dot", "half-curve", "curlew"};
    if (shape == FermataShape::normal) return std::nullopt;
    return shapes[static_cast<size_t>(shape)];
}

std::string_view musicXMLElementName(GlissandoKind kind) noexcept {
    return kind == GlissandoKind::glissando ? "glissando" : "slide";
}

std::string_view musicXMLValue(GlissandoLineType lineType) noexcept {
    static constexpr std::array<std::string_view, 4> values{"solid", "dashed", "dotted", "wavy"};
    return values[static_cast<size_t>(lineType)];
}

// The named heads carry an empty text because equality compares the text as well as the kind.
const Notehead Notehead::normal{Kind::normal, {}};
const Notehead Notehead::x{Kind::x, {}};
const Notehead Notehead::diamond{Kind::diamond, {}};
const Notehead Notehead::triangle{Kind::triangle, {}};
const Notehead Notehead::slash{Kind::slash, {}};
const Notehead Notehead::cross{Kind::cross, {}};
const Notehead Notehead::circleX{Kind::circleX, {}};
const Notehead Notehead::square{Kind::square, {}};
const Notehead Notehead::hidden{Kind::hidden, {}};

// For `other` the view points into this object's own string, so it must not outlive the Notehead;
// the remaining values are literals and stay valid.
std::string_view Notehead::musicXMLValue() const noexcept {
    static constexpr std::array<std::string_view, 9> values{
        "normal", "x", "diamond", "triangle", "slash", "cross", "circle-x", "square", "none"};
    // This test has to come first: `other` has index 9, one past the last of the nine table
    // entries.
    if (kind_ == Kind::other) return text_;
    return values[static_cast<size_t>(kind_)];
}

std::optional<std::string_view> musicXMLTypeSize(NoteSize size) noexcept {
    switch (size) {
    case NoteSize::cue:
        return "cue";
    case NoteSize::large:
        return "large";
    case NoteSize::normal:
        return std::nullopt;
    }
    // Reached only for a value that is not one of the enumerators.
    return std::nullopt;
}

std::string_view musicXMLType(PedalKind kind) noexcept {
    return kind == PedalKind::start ? "start" : "stop";
}

} // namespace QuenmoorSynth

size_t
std::hash<QuenmoorSynth::NotationMark>::operator()(const QuenmoorSynth::NotationMark& value) const noexcept {
    size_t seed = 0;
    QuenmoorSynth::detail::hashInteger(seed, static_cast<int64_t>(value.kind()));
    QuenmoorSynth::detail::hashInteger(seed, static_cast<int64_t>(value.fermataShape()));
    return seed;
}

size_t std::hash<QuenmoorSynth::Glissando>::operator()(const QuenmoorSynth::Glissando& value) const noexcept {
    size_t seed = 0;
    QuenmoorSynth::detail::hashInteger(seed, static_cast<int64_t>(value.kind));
    QuenmoorSynth::detail::hashInteger(seed, static_cast<int64_t>(value.lineType));
    // The presence flag goes in before the text, so that no text and a present but empty text feed
    // different input, as equality tells them apart.
    QuenmoorSynth::detail::hashInteger(seed, value.text.has_value() ? 1 : 0);
    if (value.text) QuenmoorSynth::detail::hashCombine(seed, std::hash<std::string>{}(*value.text));
    return seed;
}

size_t std::hash<QuenmoorSynth::Notehead>::operator()(const QuenmoorSynth::Notehead& value) const noexcept {
    size_t seed = 0;
    QuenmoorSynth::detail::hashInteger(seed, static_cast<int64_t>(value.kind()));
    // Only `other` has a text that varies; for the named heads the kind alone decides equality.
    if (value.kind() == QuenmoorSynth::Notehead::Kind::other) {
        QuenmoorSynth::detail::hashCombine(seed, std::hash<std::string_view>{}(value.musicXMLValue()));
    }
    return seed;
}

size_t
std::hash<QuenmoorSynth::NoteDisplay>::operator()(const QuenmoorSynth::NoteDisplay& value) const noexcept {
    size_t seed = 0;
    QuenmoorSynth::detail::hashInteger(seed, value.notehead.has_value() ? 1 : 0);
    if (value.notehead)
        QuenmoorSynth::detail::hashCombine(seed, std::hash<QuenmoorSynth::Notehead>{}(*value.notehead));
    // No enumerator is negative, so -1 marks an unset size. An explicit `normal` feeds 1 and stays
    // distinct from unset, as in equality, although hasOverrides treats the two alike.
    QuenmoorSynth::detail::hashInteger(seed, value.size ? static_cast<int64_t>(*value.size) : -1);
    QuenmoorSynth::detail::hashInteger(seed, value.hideStem ? 1 : 0);
    QuenmoorSynth::detail::hashInteger(seed, value.hideBeam ? 1 : 0);
    return seed;
}
