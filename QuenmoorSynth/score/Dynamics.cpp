/*
 * Turns articulations and dynamics into numbers for playback and into MusicXML text. A dynamic
 * resolves to a level from 0 to 1 in velocity(), which midiVelocity() scales to 127 for named
 * marks, while raw levels take their own path there. The name table serves both directions, since
 * fromMusicXMLName() searches by asking each mark for its text.
 */
#include "QuenmoorSynth/score/Dynamics.hpp"

#include "QuenmoorSynth/score/HashCombine.hpp"

#include <cmath>

namespace QuenmoorSynth {

double durationScale(Articulation articulation) noexcept {
    switch (articulation) {
    case Articulation::staccato:
        return 0.5;
    case Articulation::staccatissimo:
        return 0.25;
    case Articulation::legato:
        return 1.05;
    case Articulation::marcato:
        return 0.85;
    default:
        return 1.0;
    }
}

double velocityBonus(Articulation articulation) noexcept {
    switch (articulation) {
    case Articulation::accent:
        return 0.15;
    case Articulation::marcato:
        return 0.25;
    default:
        return 0.0;
    }
}

double Dynamic::velocity() const noexcept {
    // A given playback level wins over the mark's own, even for niente. NaN needs its own test, as
    // it fails both range comparisons and would otherwise be returned unchanged.
    if (played_) return std::isnan(level_) ? 1.0 : (level_ < 0.0 ? 0.0 : (level_ > 1.0 ? 1.0 : level_));
    switch (kind_) {
    case Kind::ppp:
        return pppVelocity;
    case Kind::pp:
        return ppVelocity;
    case Kind::p:
        return pVelocity;
    case Kind::mp:
        return mpVelocity;
    case Kind::mf:
        return mfVelocity;
    case Kind::f:
        return fVelocity;
    case Kind::ff:
        return ffVelocity;
    case Kind::fff:
        return fffVelocity;
    case Kind::niente:
        return 0.0;
    case Kind::raw:
        if (std::isnan(level_)) return 1.0;
        return level_ < 0.0 ? 0.0 : (level_ > 1.0 ? 1.0 : level_);
    }
    return 0.0;
}

uint8_t Dynamic::midiVelocity() const noexcept {
    double scaled = 0.0;
    // For mp, 0.5 × 127 is 63.5, which rounds to 64. A raw NaN fails both comparisons below and
    // ends in the last branch.
    if (kind_ != Kind::raw) {
        scaled = velocity() * 127.0;
    } else if (level_ >= 0.0 && level_ < 1.0) {
        scaled = level_ * 127.0;
    } else if (level_ < 0.0) {
        scaled = 0.0;
    } else {
        scaled = 127.0;
    }
    const double rounded = std::round(scaled);
    return static_cast<uint8_t>(rounded < 0.0 ? 0.0 : (rounded > 127.0 ? 127.0 : rounded));
}

std::optional<std::string_view> Dynamic::musicXMLDynamic() const noexcept {
    static constexpr std::array<std::string_view, 9> names{"ppp", "pp", "p",   "mp", "mf",
                                                           "f",   "ff", "fff", "n"};
    if (kind_ == Kind::raw) return std::nullopt;
    // Indexed by the enumerator's value, so the table must keep the order of Kind; raw has no
    // entry and has to leave before this.
    return names[static_cast<size_t>(kind_)];
}

std::optional<Dynamic> Dynamic::fromMusicXMLName(std::string_view name) noexcept {
    static constexpr std::array<Dynamic, 9> named{ppp, pp, p, mp, mf, f, ff, fff, niente};
    for (const Dynamic& dynamic : named) {
        if (dynamic.musicXMLDynamic() == name) return dynamic;
    }
    return std::nullopt;
}

} // namespace QuenmoorSynth

size_t std::hash<QuenmoorSynth::Dynamic>::operator()(const QuenmoorSynth::Dynamic& value) const noexcept {
    size_t seed = 0;
    QuenmoorSynth::detail::hashInteger(seed, static_cast<int64_t>(value.kind()));
    // The level is mixed in only where operator== compares it, so equal dynamics hash alike.
    if (value.kind() == QuenmoorSynth::Dynamic::Kind::raw)
        QuenmoorSynth::detail::hashDouble(seed, value.rawLevel());
    else if (const auto played = value.ownPlaybackLevel())
        QuenmoorSynth::detail::hashDouble(seed, *played);
    return seed;
}
