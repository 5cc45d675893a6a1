#pragma once

// Decay envelopes: leaky integrators whose 60 dB time turns each impulse of the input into an exponential
// decay.
//
//   Decay    y = c·y1 + x: an impulse of h gives h, h·c, h·c², … and has fallen to 0.001·h after decayTime
//            seconds. A constant input grows towards 1/(1 − c): the output is not normalised.
//   Decay2   yA = cA·yA1 + x, yD = cD·yD1 + x, output yD − yA: with the attack time the shorter an impulse
//            becomes an envelope that rises with the attack time and falls with the decay time (0 on the
//            impulse sample itself); equal times output 0; an attack longer than the decay inverts it.
//
// c = exp(ln(0.001) / max(1, T·R)) for T > 0, else 0 (the output is the input); R is the sample rate at
// audio rate and sampleRate / blockSize at control rate. A time that is a generator delivering a channel is
// read per sample (a short block holds its last value; one exponential per sample); any other time once per
// call. Control: one step per segment that adds the input's single value of that moment, held over the
// segment. The integrators start at 0, are flushed to 0 below 1e-30 once per block (ending a tail exactly)
// and are never reset.

#include "QuenmoorSynth/generators/filters/FilterFamily.hpp"

#include <cstdint>

namespace QuenmoorSynth {

/// Decay's parameter: decayTime.
struct DecayKernel : OnePoleKernel<DecayKernel, 1> {
    struct State {
        /// The integrator's previous output.
        double y1 = 0.0;
    };
    static void samples(State& state, ChannelView signal, const Readings& parameters, double sampleRate,
                        double* out, int64_t count) noexcept;
    static double step(State& state, double x, const Values& parameters, double stepRate) noexcept;
};

/// Decay2's parameters: attackTime, decayTime.
struct Decay2Kernel : OnePoleKernel<Decay2Kernel, 2> {
    struct State {
        /// The attack and decay integrators' previous outputs.
        double yA1 = 0.0;
        double yD1 = 0.0;
    };
    static void samples(State& state, ChannelView signal, const Readings& parameters, double sampleRate,
                        double* out, int64_t count) noexcept;
    static double step(State& state, double x, const Values& parameters, double stepRate) noexcept;
};

/// `Decay::Audio(input, decayTime, mul, add)`, `Decay::Control(input, decayTime, mul, add)`.
struct Decay : FilterFamily<DecayKernel> {};

/// `Decay2::Audio(input, attackTime, decayTime, mul, add)`, `Decay2::Control(input, attackTime, decayTime,
/// mul, add)`.
struct Decay2 : FilterFamily<Decay2Kernel> {};

// Instantiated once, in the library, so that code naming these families (compiled snippets among it)
// uses the library's compiled sample loops instead of compiling its own.
extern template struct FilterFamily<DecayKernel>;
extern template struct FilterFamily<Decay2Kernel>;

} // namespace QuenmoorSynth
