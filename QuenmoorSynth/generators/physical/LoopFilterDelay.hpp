#pragma once

// The delay a one-pole loop filter adds to a feedback loop, which the loop's lines give back so that the loop
// sounds at the frequency asked rather than below it.
//
// Internal: the waveguide instruments and the plucked strings.

#include <cmath>
#include <limits>
#include <numbers>

namespace QuenmoorSynth {

/// The phase delay, in samples, of the loop filter y = b·x + a·y[−1] (any gain b) at ω radians per sample:
/// atan2(a·sin ω, 1 − a·cos ω) / ω. At low frequencies it tends to a / (1 − a) (1.5 samples at 0.6, 2.3 at
/// 0.7); a negative pole gives a negative delay, which lengthens the lines instead.
inline double onePolePhaseDelay(double a, double omega) noexcept {
    return std::atan2(a * std::sin(omega), 1.0 - a * std::cos(omega)) / omega;
}

/// The loop filter's phase delay at a period of d samples, or 0 for a filter that is no low-pass (|pole| of 1
/// or more, or not a number). It moves slowly with the period and the pole, so it is worked out again only
/// once the period has moved by more than 0.1% or the pole by more than 0.1% of (1 − |pole|)² since (each
/// error stays below about 0.001 samples). A held period and pole pay two comparisons a sample: the rest
/// stays out of the loop.
class LoopFilterDelay {
public:
    double operator()(double d, double pole) noexcept {
        if (d != _period || pole != _pole) follow(d, pole);
        return _delay;
    }

    /// Whether d lies within 0.1% of the period the delay was last worked out at: what a loop whose pole
    /// follows its period asks before working the pole out again.
    bool holds(double d) const noexcept { return std::abs(d - _period) <= 1e-3 * _period; }

    /// The delay last worked out.
    double delay() const noexcept { return _delay; }

private:
    [[gnu::noinline]] void follow(double d, double pole) noexcept {
        const double margin = (1.0 - std::abs(pole)) * (1.0 - std::abs(pole));
        if (holds(d) && std::abs(pole - _pole) <= 1e-3 * margin) return;
        _period = d;
        _pole = pole;
        _delay = std::abs(pole) < 1.0 ? onePolePhaseDelay(pole, 2.0 * std::numbers::pi / d) : 0.0;
    }

    double _period = std::numeric_limits<double>::quiet_NaN();
    double _pole = 0.0;
    double _delay = 0.0;
};

} // namespace QuenmoorSynth
