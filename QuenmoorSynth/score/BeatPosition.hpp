#pragma once

// A moment in a score named as quarters from the start, as a beat number counted from 1, or as a bar with a
// beat or a division inside it, resolved against a meter map to an exact position in quarters.
//
// Doubles enter exact arithmetic through the beat grid: x becomes round-half-away(x × 1048576) / 1048576, so
// quarters(1.0 / 3) is 349525/1048576 while the Fraction 1/3 stays 1/3.

#include "QuenmoorSynth/score/Fraction.hpp"
#include "QuenmoorSynth/score/MeterMap.hpp"

#include <cstdint>
#include <optional>

namespace QuenmoorSynth {

/// The denominator of the beat grid: 2^20.
inline constexpr int64_t beatGridDenominator = 1048576;

/// `beats` on the beat grid, reduced; nothing when it is not finite or its scaled value leaves the signed
/// 64-bit range. Callers decide whether that is a refusal or a programming error.
std::optional<Fraction> beatGridFraction(double beats) noexcept;

class BeatPosition {
public:
    enum class Kind : uint8_t {
        /// A position in quarters from the start.
        quarters,
        /// A beat number counted from 1 at the start, with a fractional part.
        beat,
        /// A beat (from 1, with a fractional part) inside a bar.
        barBeat,
        /// A division (from 1) inside a bar.
        barDivision,
    };

    // The double forms take their value on the beat grid and throw NotationValueError::positionOutOfRange
    // for a value that is not finite or too large for it.
    static BeatPosition quarters(double quarters);
    static BeatPosition quarters(Fraction quarters) noexcept {
        return BeatPosition(Kind::quarters, 0, quarters);
    }
    static BeatPosition beat(double beat);
    static BeatPosition barBeat(int64_t bar, double beat);
    static BeatPosition barDivision(int64_t bar, double division);

    Kind kind() const noexcept { return kind_; }
    /// The bar of `barBeat` and `barDivision`; 0 for the others.
    int64_t bar() const noexcept { return bar_; }
    /// The quarters, beat or division.
    const Fraction& value() const noexcept { return value_; }

    /// The position in quarters from the start of the music:
    /// - quarters: the value;
    /// - barBeat: the bar's start plus the beat's onset in the signature in force there, a fractional part
    ///   counting in that beat's own length (in 6/8 grouped 3 3, beat 1.5 is 3/4 of a quarter);
    /// - barDivision: the bar's start plus (division - 1) divisions, not bounded to the bar;
    /// - beat: counted in the map's initial signature from 0, ignoring the anacrusis and later segments.
    /// Throws NotationValueError::beatOutsideBar for a beat number below 1 or beyond the bar's beats.
    Fraction resolve(const MeterMap& meter) const;

    friend bool operator==(const BeatPosition&, const BeatPosition&) noexcept = default;

private:
    BeatPosition(Kind kind, int64_t bar, Fraction value) noexcept
        : kind_(kind)
        , bar_(bar)
        , value_(value) {}

    Kind kind_;
    int64_t bar_;
    Fraction value_;
};

} // namespace QuenmoorSynth
