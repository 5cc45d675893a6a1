#pragma once

// The high-pass at the physical models' outputs: what no loudspeaker plays (a constant the bow's push, the
// breath or a plucked string's exciter leaves in a loop, a scanned ring's slow centring swing) only wastes
// the headroom. LeakDC's y = p·y[−1] + (x − x[−1]) with its corner at 20 Hz, below the lowest note and
// above what the models leave there.
//
// Internal: the waveguide instruments, the plucked strings and the scanned synthesizer.

#include "QuenmoorSynth/generators/filters/LeakDC.hpp"

#include <cmath>
#include <numbers>

namespace QuenmoorSynth {

/// The corner of the physical models' output high-pass, in hertz.
inline constexpr double physicalModelDCCorner = 20.0;

/// The pole of that high-pass at a sample rate.
inline double physicalModelDCPole(double sampleRate) noexcept {
    return std::exp(-2.0 * std::numbers::pi * physicalModelDCCorner / sampleRate);
}

/// The output high-pass on the state a model keeps from block to block.
struct OutputDCBlocker {
    const double pole;
    LeakDCKernel::State& state;

    double operator()(double x) noexcept { return LeakDCKernel::step(state, x, {pole}, 0.0); }
};

} // namespace QuenmoorSynth
