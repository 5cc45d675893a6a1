#pragma once

// OscSawtooth, OscSquare, OscTriangle and OscDutyCycle: the sawtooth, square, triangle and pulse of the
// phase oscillators (OscillatorBase.hpp), with the same phase, inputs and control rate, but at audio rate
// each step and corner of the waveform is smoothed so that high notes alias far less than the naive forms.
//
// For a sample at phase t with increment dt = frequency / sample rate (finite and above 0; a zero, negative,
// infinite or NaN increment leaves the naive waveform as it is):
//
//   step residual r(s)   (PolyBLEP, a step of 2 at s = 0)
//     s < dt:       x = s / dt,        2x - x^2 - 1    from -1 just after the step to 0
//     s > 1 - dt:   x = (s - 1) / dt,  x^2 + 2x + 1    from 0 to +1 just before it
//   corner residual c(s) (PolyBLAMP, its integral: a slope change of 1 per sample at s = 0)
//     s < dt:       (1 - s / dt)^3 * dt / 6
//     s > 1 - dt:   (1 + (s - 1) / dt)^3 * dt / 6
//
//   sawtooth   n - r(t)
//   square     (n + r(t)) - r(u),  u = t + 0.5 when 0.5 > t, else t - 0.5   (the phase from the fall)
//   pulse      (n + r(t)) - r(e),  e = t + (1 - d) when d > t, else t - d
//   triangle   n + (c(t) - c(u)) * 8                                        (the slope turns by 8 dt)
//
// n is the naive waveform at t. Both tests are strict (s equal to dt or to 1 - dt is not corrected); when
// dt exceeds 0.5 the regions overlap and the first one wins. The triangle's corners are rounded inwards:
// a sample falling exactly on a corner lies 4 dt / 3 inside the naive peak.
//
// At 5123.4 Hz and 48 kHz the aliased part of the sawtooth's energy falls from about -9 dB of the whole
// (naive) to -23 dB, the square's from -10 dB to -23 dB and the triangle's from -26 dB to -37 dB.
//
// Cost per sample: a few comparisons; a division and a handful of multiplications only inside the
// correction regions. No table.

#include "QuenmoorSynth/generators/oscillators/OscillatorBase.hpp"

namespace QuenmoorSynth {

struct OscSawtooth : PhaseOscillatorFamily<OscillatorWaveform::sawtooth, OscillatorBandLimit::bandLimited> {};
struct OscSquare : PhaseOscillatorFamily<OscillatorWaveform::square, OscillatorBandLimit::bandLimited> {};
struct OscTriangle : PhaseOscillatorFamily<OscillatorWaveform::triangle, OscillatorBandLimit::bandLimited> {};
struct OscDutyCycle : PulseOscillatorFamily<OscillatorBandLimit::bandLimited> {};

// Instantiated once, in the library, so that code naming these families (compiled snippets among it)
// uses the library's compiled sample loops instead of compiling its own.
extern template struct PhaseOscillatorFamily<OscillatorWaveform::sawtooth, OscillatorBandLimit::bandLimited>;
extern template struct PhaseOscillatorFamily<OscillatorWaveform::square, OscillatorBandLimit::bandLimited>;
extern template struct PhaseOscillatorFamily<OscillatorWaveform::triangle, OscillatorBandLimit::bandLimited>;
extern template struct PulseOscillatorFamily<OscillatorBandLimit::bandLimited>;

} // namespace QuenmoorSynth
