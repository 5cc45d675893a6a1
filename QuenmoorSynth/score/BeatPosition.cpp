/*
 * Turns musical positions given as doubles into fractions in quarters. The factories round their
 * value to the beat grid at once and throw if it does not fit; resolve later reads the stored
 * value against a MeterMap, according to its kind. Beats and divisions count from 1, while
 * quarters are returned as they stand.
 */
#include "QuenmoorSynth/score/BeatPosition.hpp"

#include "QuenmoorSynth/platform/TextFormatting.hpp"
#include "QuenmoorSynth/score/NotationValueError.hpp"

#include <cmath>
#include <string>

namespace QuenmoorSynth {

std::optional<Fraction> beatGridFraction(double beats) noexcept {
    // Rounds to the nearest multiple of 1 / beatGridDenominator, halves away from zero.
    const double scaled = std::round(beats * static_cast<double>(beatGridDenominator));
    // 2^63 is the first double beyond the range; -2^63 itself is refused by Fraction as well.
    if (!std::isfinite(scaled) || !(scaled < 9223372036854775808.0) || !(scaled > -9223372036854775808.0)) {
        return std::nullopt;
    }
    return Fraction(static_cast<int64_t>(scaled), beatGridDenominator);
}

namespace {

Fraction quantised(double value) {
    const std::optional<Fraction> fraction = beatGridFraction(value);
    if (!fraction) {
        throw NotationValueError(NotationValueError::Kind::positionOutOfRange,
                                 "The position " + doubleDescription(value) +
                                     " is not finite or too large for the beat grid");
    }
    return *fraction;
}

[[noreturn]] void throwBeatOutsideBar(const Fraction& beat, const TimeSignature& signature) {
    throw NotationValueError(NotationValueError::Kind::beatOutsideBar,
                             "Beat " + doubleDescription(beat.toDouble()) + " lies outside a bar of " +
                                 std::to_string(signature.beatsPerBar()) + " beats (beats count from 1)");
}

// Where the 1-based beat value `beat` lies inside a bar of `signature`.
Fraction positionInBar(const TimeSignature& signature, const Fraction& beat) {
    const double whole = std::floor(beat.toDouble());
    // Only the whole part is compared, so in a bar of 4 beats 4.5 is accepted and 5 is not.
    if (!(whole >= 1.0) || whole > static_cast<double>(signature.beatsPerBar()))
        throwBeatOutsideBar(beat, signature);
    const int64_t h = static_cast<int64_t>(whole);
    const size_t index = static_cast<size_t>(h - 1);
    const Fraction onset = signature.beatOnsetsQuarters()[index];
    const Fraction part = beat - Fraction(h, 1);
    if (part <= Fraction::zero) return onset;
    // The part is scaled by this beat's own length: if beat 2 starts at 1.5 quarters and lasts 1,
    // beat 2.5 gives 1.5 + 0.5 * 1 = 2.
    return onset + quantised(part.toDouble()) * signature.beatLengthsQuarters()[index];
}

} // namespace

BeatPosition BeatPosition::quarters(double quarters) {
    return BeatPosition(Kind::quarters, 0, quantised(quarters));
}

BeatPosition BeatPosition::beat(double beat) {
    return BeatPosition(Kind::beat, 0, quantised(beat));
}

BeatPosition BeatPosition::barBeat(int64_t bar, double beat) {
    return BeatPosition(Kind::barBeat, bar, quantised(beat));
}

BeatPosition BeatPosition::barDivision(int64_t bar, double division) {
    return BeatPosition(Kind::barDivision, bar, quantised(division));
}

Fraction BeatPosition::resolve(const MeterMap& meter) const {
    switch (kind_) {
    case Kind::quarters:
        return value_;
    case Kind::barBeat:
        return meter.barStartQuarters(bar_) + positionInBar(meter.timeSignature(bar_), value_);
    case Kind::barDivision: {
        const TimeSignature& signature = meter.timeSignature(bar_);
        // Division 1 is the bar's start, so division 3 lies two divisions after it. No upper limit
        // is checked here.
        return meter.barStartQuarters(bar_) + (value_ - Fraction::one) * signature.divisionQuarters();
    }
    case Kind::beat: {
        // A beat without a bar counts on through bars of the initial signature; later meter
        // changes play no part.
        const TimeSignature& signature = meter.initial();
        const double whole = std::floor(value_.toDouble());
        if (!(whole >= 1.0)) throwBeatOutsideBar(value_, signature);
        const int64_t v = static_cast<int64_t>(whole);
        const int64_t w = signature.beatsPerBar();
        // With 4 beats to a bar, beat 6.5 gives v = 6, one whole bar and beatInBar = 1, so inBar =
        // 2.5: one measure plus the position of beat 2.5.
        const int64_t wholeBars = (v - 1) / w;
        const int64_t beatInBar = (v - 1) % w;
        const Fraction inBar = Fraction(beatInBar + 1, 1) + quantised((value_ - Fraction(v, 1)).toDouble());
        return Fraction(wholeBars, 1) * signature.measureQuarters() + positionInBar(signature, inBar);
    }
    }
    return value_;
}

} // namespace QuenmoorSynth
