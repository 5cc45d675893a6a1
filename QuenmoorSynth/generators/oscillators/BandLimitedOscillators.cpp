/*
 * Compiles the band-limited sawtooth, square, triangle and pulse families into the library; a
 * family declared extern without its definition here would leave its users with unresolved symbols
 * at link time.
 */
#include "QuenmoorSynth/generators/oscillators/BandLimitedOscillators.hpp"

namespace QuenmoorSynth {

// The instantiations the header declares extern.
template struct PhaseOscillatorFamily<OscillatorWaveform::sawtooth, OscillatorBandLimit::bandLimited>;
template struct PhaseOscillatorFamily<OscillatorWaveform::square, OscillatorBandLimit::bandLimited>;
template struct PhaseOscillatorFamily<OscillatorWaveform::triangle, OscillatorBandLimit::bandLimited>;
template struct PulseOscillatorFamily<OscillatorBandLimit::bandLimited>;

} // namespace QuenmoorSynth
