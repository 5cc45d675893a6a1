#pragma once

// TriodeStage: a valve-like saturation stage. The input is oversampled by 2 or 4 through the halfband
// converters, bent at the high rate by
//
//   shape(s) = tanh(s drive + bias) - tanh(bias)        (shape(0) = 0: bias moves the curve's working point,
//                                                        not the resting level)
//
// brought back to the base rate, and DC-blocked by a one-pole high-pass h = pole h1 + (y - y1) whose corner
// of 35.18169266243239 Hz models the interstage coupling (pole = exp(-2 pi corner / sampleRate), 0.995 at
// 44100 Hz, recomputed only when the engine's rate changes; h below 1e-30 is stored as 0).
//
// drive and bias are read once per block: a generator contributes its block's last sample, a number its
// value. The input is read per sample; one without a channel gives silence and leaves the filters as they
// are. A high-pass state that stops being finite starts again from rest after the block. No multiply-add.
// Cost per base-rate sample: 2 or 4 tanh calls, the halfband calls of the factor and one high-pass step.

#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/services/HalfbandOversamplers.hpp"

#include <cstdint>

namespace QuenmoorSynth {

class TriodeStage final : public GeneratorBase {
public:
    /// Throws ShapingError::oversampleFactor unless `oversample` is 2 or 4.
    TriodeStage(ValidGeneratorInput input, ValidGeneratorInput drive, ValidGeneratorInput bias,
                int64_t oversample);

    const ValidGeneratorInput _input;
    const ValidGeneratorInput _driveInput;
    const ValidGeneratorInput _biasInput;
    const bool _driveIsGenerator;
    const bool _biasIsGenerator;
    const int64_t _oversampleFactor;
    HalfbandUpsampler2x _upsampler2x;
    HalfbandDownsampler2x _downsampler2x;
    HalfbandUpsampler4x _upsampler4x;
    HalfbandDownsampler4x _downsampler4x;
    double _dcX1 = 0.0;
    double _dcY1 = 0.0;
    double _cachedCouplingPole = 0.0;
    double _cachedCouplingSampleRate = 0.0;
    /// -ln(0.995) x 44100 / 2 pi: the corner whose pole is 0.995 at 44100 Hz.
    const double _couplingCornerHz = 35.18169266243239;

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
};

} // namespace QuenmoorSynth
