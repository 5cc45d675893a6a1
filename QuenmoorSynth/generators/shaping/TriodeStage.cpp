/*
 * Drives a signal through a biased tanh curve at 2 or 4 times the sample rate, then removes the
 * constant part of the result. Drive and bias are held for a whole block, while the input is taken
 * per sample. The resampling stages and the coupling filter keep their state between blocks, so
 * blocks must be computed in order.
 */
#include "QuenmoorSynth/generators/shaping/TriodeStage.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/shaping/ShapingError.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"

#include <algorithm>
#include <cmath>

namespace QuenmoorSynth {

namespace {

// Throws from the initialiser list, so no stage exists with another factor and the else branch of
// the sample loop means exactly 2.
int64_t checkedFactor(int64_t factor) {
    if (factor != 2 && factor != 4) throw ShapingError::oversampleFactor(factor);
    return factor;
}

} // namespace

TriodeStage::TriodeStage(ValidGeneratorInput input, ValidGeneratorInput drive, ValidGeneratorInput bias,
                         int64_t oversample)
    : GeneratorBase(GeneratorConformance::audioGenerator, 1)
    , _input(input._resolvedInput())
    , _driveInput(drive._resolvedInput())
    , _biasInput(bias._resolvedInput())
    , _driveIsGenerator(_driveInput.isGenerator())
    , _biasIsGenerator(_biasInput.isGenerator())
    , _oversampleFactor(checkedFactor(oversample)) {}

BlockView TriodeStage::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    if (count < 1) return _result.channelBlock(0, 0);
    const double drive = lastGeneratorSampleOrFloat(_driveInput, _driveIsGenerator, graph, count);
    const double bias = lastGeneratorSampleOrFloat(_biasInput, _biasIsGenerator, graph, count);
    // Subtracting the curve's value at rest makes a zero input give zero. With drive 2 and bias
    // 0.5, s = 0.25 gives 0.762 - 0.462 = 0.3 and s = -0.25 gives -0.462, so the two halves clip
    // unequally.
    const double restingLevel = std::tanh(bias);
    const double sampleRate = graph.engine->sampleRate();
    // The exponential is recomputed only when the rate changes; in this form a NaN on either side
    // also counts as a change.
    if (!(sampleRate == _cachedCouplingSampleRate)) {
        _cachedCouplingPole = std::exp(-2.0 * M_PI * _couplingCornerHz / sampleRate);
        _cachedCouplingSampleRate = sampleRate;
    }
    const double pole = _cachedCouplingPole;
    double* out = _result.channel(0);
    const BlockView block = _input.calculatedSamples(graph, count);
    // Without an input channel the block is silent and the filter states stay as they were.
    if (!block.hasChannel()) {
        std::fill_n(out, count, 0.0);
        return _result.channelBlock(0, count);
    }
    const double* x = block.channel(0);
    const int64_t available = std::min(block.length, count);
    auto shape = [drive, bias, restingLevel](double s) { return std::tanh(s * drive + bias) - restingLevel; };
    for (int64_t i = 0; i < count; ++i) {
        const double sample = i < available ? x[i] : 0.0;
        double y;
        // One sample becomes a and b, then a1, a2, b1, b2 in time order; the pairs must go back
        // down in that same order because the stages keep state.
        if (_oversampleFactor == 4) {
            const auto [a, b] = _upsampler4x.stage1.process(sample);
            const auto [a1, a2] = _upsampler4x.stage2.process(a);
            const auto [b1, b2] = _upsampler4x.stage2.process(b);
            const double s1 = shape(a1);
            const double s2 = shape(a2);
            const double s3 = shape(b1);
            const double s4 = shape(b2);
            const double c1 = _downsampler4x.stage1.process(s1, s2);
            const double c2 = _downsampler4x.stage1.process(s3, s4);
            y = _downsampler4x.stage2.process(c1, c2);
        } else {
            const auto [a, b] = _upsampler2x.process(sample);
            y = _downsampler2x.process(shape(a), shape(b));
        }
        // A step of y from 0 to 1 with a pole of 0.9 gives 1, 0.9, 0.81 and so on, so a constant
        // level dies away.
        double h = pole * _dcY1 + (y - _dcX1);
        // Ends the decaying tail at zero before it reaches subnormal numbers, which many
        // processors handle slowly.
        if (std::fabs(h) < 1e-30) h = 0.0;
        _dcY1 = h;
        _dcX1 = y;
        out[i] = h;
    }
    // A state that stopped being finite (an infinite drive, a NaN input) starts again from rest.
    if (!std::isfinite(_dcY1) || !std::isfinite(_dcX1)) {
        // One check per block is enough, since a NaN or infinite h feeds into each later h. The
        // resamplers are cleared as well because they may hold the same values.
        _dcX1 = 0.0;
        _dcY1 = 0.0;
        _upsampler2x.reset();
        _downsampler2x.reset();
        _upsampler4x.reset();
        _downsampler4x.reset();
    }
    return _result.channelBlock(0, count);
}

} // namespace QuenmoorSynth
