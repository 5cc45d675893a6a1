#pragma once

// The delay a one-pole loop filter adds to a feedback loop, which the loop's lines give back so that the loop
// sounds at the frequency asked rather than below it.
//
// Internal: the waveguide instruments and the plucked strings.

#include <cmath>

namespace QuenmoorSynth {

/// The phase delay, in samples, of the loop filter y = b·x + a·y[−1] (any gain b) at ω radians per sample:
/// atan2(a·sin ω, 1 − a·cos ω) / ω. At low frequencies it tends to a / (1 − a) (1.5 samples at 0.6, 2.3 at
/// 0.7); a negative pole gives a negative delay, which lengthens the lines instead.
inline double onePolePhaseDelay(double a, double omega) noexcept {
    return std::atan2(a * std::sin(omega), 1.0 - a * std::cos(omega)) / omega;
}

} // namespace QuenmoorSynth
