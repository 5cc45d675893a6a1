#pragma once

// How loud and how long: the articulation of a note (a factor on its sounding length and a bonus on its
// velocity level) and its dynamic (a named level or a raw level from 0 to 1), with the MIDI velocity and the
// MusicXML dynamic text of each.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace QuenmoorSynth {

enum class Articulation : uint8_t { normal, staccato, staccatissimo, legato, tenuto, accent, marcato };

inline constexpr std::array<Articulation, 7> allArticulations{
    Articulation::normal, Articulation::staccato, Articulation::staccatissimo, Articulation::legato,
    Articulation::tenuto, Articulation::accent,   Articulation::marcato};

/// The factor on the sounding length: staccato 0.5, staccatissimo 0.25, legato 1.05, marcato 0.85, else 1.
double durationScale(Articulation articulation) noexcept;
/// Added to the velocity level: accent 0.15, marcato 0.25, else 0.
double velocityBonus(Articulation articulation) noexcept;

class Dynamic {
public:
    enum class Kind : uint8_t { ppp, pp, p, mp, mf, f, ff, fff, niente, raw };

    static constexpr double pppVelocity = 0.1;
    static constexpr double ppVelocity = 0.2;
    static constexpr double pVelocity = 0.35;
    static constexpr double mpVelocity = 0.5;
    static constexpr double mfVelocity = 0.6;
    static constexpr double fVelocity = 0.75;
    static constexpr double ffVelocity = 0.85;
    static constexpr double fffVelocity = 1.0;

    static const Dynamic ppp, pp, p, mp, mf, f, ff, fff, niente;
    /// A level from 0 to 1, taken as given and limited where it is read.
    static constexpr Dynamic raw(double level) noexcept { return Dynamic(Kind::raw, level); }
    /// This mark played at `level` (0 ... 1, limited where it is read) rather than at its own: a mark a
    /// document gives a playback level of its own. A raw level becomes `level`.
    constexpr Dynamic playedAt(double level) const noexcept {
        return Dynamic(kind_, level, kind_ != Kind::raw);
    }
    /// The playback level a named mark was given in place of its own; nothing for a mark at its own level
    /// and for a raw level.
    constexpr std::optional<double> ownPlaybackLevel() const noexcept {
        return played_ ? std::optional<double>(level_) : std::nullopt;
    }

    constexpr Kind kind() const noexcept { return kind_; }
    /// The `raw` payload as given.
    constexpr double rawLevel() const noexcept { return level_; }

    /// The named level (or the level it is played at), or the raw level limited to 0 ... 1 (NaN gives 1.0).
    double velocity() const noexcept;
    /// The level × 127 rounded half away from zero: mf 76, mp 64; a raw level below 0 gives 0, one of 1 or
    /// more (or NaN) 127.
    uint8_t midiVelocity() const noexcept;
    /// "ppp" ... "fff", "n" for niente; nothing for a raw level.
    std::optional<std::string_view> musicXMLDynamic() const noexcept;
    /// The named dynamic of exactly that MusicXML text (case-sensitive); nothing for any other text.
    static std::optional<Dynamic> fromMusicXMLName(std::string_view name) noexcept;

    /// Named levels by case and the level they are played at; raw levels as numbers; a named level never
    /// equals a raw one.
    friend constexpr bool operator==(const Dynamic& a, const Dynamic& b) noexcept {
        if (a.kind_ != b.kind_ || a.played_ != b.played_) return false;
        return (a.kind_ != Kind::raw && !a.played_) || a.level_ == b.level_;
    }

private:
    constexpr Dynamic(Kind kind, double level, bool played = false) noexcept
        : kind_(kind)
        , level_(level)
        , played_(played) {}

    Kind kind_;
    double level_;
    /// A named mark played at `level_`.
    bool played_;
};

inline constexpr Dynamic Dynamic::ppp{Kind::ppp, 0.0};
inline constexpr Dynamic Dynamic::pp{Kind::pp, 0.0};
inline constexpr Dynamic Dynamic::p{Kind::p, 0.0};
inline constexpr Dynamic Dynamic::mp{Kind::mp, 0.0};
inline constexpr Dynamic Dynamic::mf{Kind::mf, 0.0};
inline constexpr Dynamic Dynamic::f{Kind::f, 0.0};
inline constexpr Dynamic Dynamic::ff{Kind::ff, 0.0};
inline constexpr Dynamic Dynamic::fff{Kind::fff, 0.0};
inline constexpr Dynamic Dynamic::niente{Kind::niente, 0.0};

} // namespace QuenmoorSynth

/// The case, then for `raw` the level.
template <>
struct std::hash<QuenmoorSynth::Dynamic> {
    size_t operator()(const QuenmoorSynth::Dynamic& value) const noexcept;
};
