#pragma once

// Marks and display settings of single notes: fermatas and the other notation marks, glissandi and slides,
// note-head and note-size overrides, pedal and wedge kinds, with the MusicXML texts the writer uses.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace QuenmoorSynth {

enum class FermataShape : uint8_t {
    normal,
    angled,
    square,
    doubleAngled,
    doubleSquare,
    doubleDot,
    halfCurve,
    curlew
};

/// "angled", "square", "double-angled", "double-square", "double-dot", "half-curve", "curlew"; nothing for
/// the normal shape, which writes no shape.
std::optional<std::string_view> musicXMLShape(FermataShape shape) noexcept;

/// A notation mark; the MusicXML writer spells each.
class NotationMark {
public:
    enum class Kind : uint8_t {
        staccato,
        staccatissimo,
        tenuto,
        accent,
        marcato,
        leftHandPizzicato,
        snapPizzicato,
        upBow,
        downBow,
        harmonic,
        openString,
        fermata,
    };

    static const NotationMark staccato, staccatissimo, tenuto, accent, marcato, leftHandPizzicato,
        snapPizzicato, upBow, downBow, harmonic, openString;
    static constexpr NotationMark fermata(FermataShape shape) noexcept {
        return NotationMark(Kind::fermata, shape);
    }

    constexpr Kind kind() const noexcept { return kind_; }
    /// The shape of a fermata; `normal` for the other marks.
    constexpr FermataShape fermataShape() const noexcept { return shape_; }

    friend constexpr bool operator==(const NotationMark&, const NotationMark&) noexcept = default;

private:
    constexpr NotationMark(Kind kind, FermataShape shape) noexcept
        : kind_(kind)
        , shape_(shape) {}

    Kind kind_;
    FermataShape shape_;
};

inline constexpr NotationMark NotationMark::staccato{Kind::staccato, FermataShape::normal};
inline constexpr NotationMark NotationMark::staccatissimo{Kind::staccatissimo, FermataShape::normal};
inline constexpr NotationMark NotationMark::tenuto{Kind::tenuto, FermataShape::normal};
inline constexpr NotationMark NotationMark::accent{Kind::accent, FermataShape::normal};
inline constexpr NotationMark NotationMark::marcato{Kind::marcato, FermataShape::normal};
inline constexpr NotationMark NotationMark::leftHandPizzicato{Kind::leftHandPizzicato, FermataShape::normal};
inline constexpr NotationMark NotationMark::snapPizzicato{Kind::snapPizzicato, FermataShape::normal};
inline constexpr NotationMark NotationMark::upBow{Kind::upBow, FermataShape::normal};
inline constexpr NotationMark NotationMark::downBow{Kind::downBow, FermataShape::normal};
inline constexpr NotationMark NotationMark::harmonic{Kind::harmonic, FermataShape::normal};
inline constexpr NotationMark NotationMark::openString{Kind::openString, FermataShape::normal};

enum class GlissandoKind : uint8_t { glissando, slide };
/// "glissando", "slide".
std::string_view musicXMLElementName(GlissandoKind kind) noexcept;

enum class GlissandoLineType : uint8_t { solid, dashed, dotted, wavy };
/// "solid", "dashed", "dotted", "wavy".
std::string_view musicXMLValue(GlissandoLineType lineType) noexcept;

struct Glissando {
    GlissandoKind kind = GlissandoKind::glissando;
    GlissandoLineType lineType = GlissandoLineType::solid;
    std::optional<std::string> text;
    friend bool operator==(const Glissando&, const Glissando&) = default;
};

class Notehead {
public:
    enum class Kind : uint8_t { normal, x, diamond, triangle, slash, cross, circleX, square, hidden, other };

    static const Notehead normal, x, diamond, triangle, slash, cross, circleX, square, hidden;
    /// Any MusicXML notehead value, written as given.
    static Notehead other(std::string value) { return Notehead(Kind::other, std::move(value)); }

    Kind kind() const noexcept { return kind_; }
    /// "normal", "x", "diamond", "triangle", "slash", "cross", "circle-x", "square", "none" for hidden, and
    /// the text of `other` unchanged.
    std::string_view musicXMLValue() const noexcept;

    /// Same case, and for `other` equal texts.
    friend bool operator==(const Notehead&, const Notehead&) = default;

private:
    Notehead(Kind kind, std::string text)
        : kind_(kind)
        , text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
};

enum class NoteSize : uint8_t { cue, normal, large };
/// "cue", "large"; nothing for normal, which writes no size attribute.
std::optional<std::string_view> musicXMLTypeSize(NoteSize size) noexcept;

/// Per-note display overrides.
struct NoteDisplay {
    std::optional<Notehead> notehead;
    std::optional<NoteSize> size;
    bool hideStem = false;
    bool hideBeam = false;

    /// A notehead, a size other than normal, or a hidden stem or beam.
    bool hasOverrides() const noexcept {
        return notehead.has_value() || (size && *size != NoteSize::normal) || hideStem || hideBeam;
    }

    friend bool operator==(const NoteDisplay&, const NoteDisplay&) = default;
};

enum class PedalKind : uint8_t { start, stop };
/// "start", "stop".
std::string_view musicXMLType(PedalKind kind) noexcept;

enum class WedgeKind : uint8_t { crescendo, diminuendo };

} // namespace QuenmoorSynth

template <>
struct std::hash<QuenmoorSynth::NotationMark> {
    size_t operator()(const QuenmoorSynth::NotationMark& value) const noexcept;
};

template <>
struct std::hash<QuenmoorSynth::Glissando> {
    size_t operator()(const QuenmoorSynth::Glissando& value) const noexcept;
};

template <>
struct std::hash<QuenmoorSynth::Notehead> {
    size_t operator()(const QuenmoorSynth::Notehead& value) const noexcept;
};

template <>
struct std::hash<QuenmoorSynth::NoteDisplay> {
    size_t operator()(const QuenmoorSynth::NoteDisplay& value) const noexcept;
};
