/*
 * Computes two distortions sample by sample: a dead-zone curve, and a random choice of samples to
 * multiply. The audio versions resolve each input once per block, to a run of samples or a single
 * number, then loop over the block and apply the multiply-add last. The control version works out
 * one value and ramps to it. The random state and the previous control output carry over between
 * blocks.
 */
#include "QuenmoorSynth/generators/shaping/Distortions.hpp"

#include "QuenmoorSynth/services/QuenmoorRandom.hpp"

#include <cmath>
#include <utility>

namespace QuenmoorSynth {

// With amp 0.2 and smooth 0.5, w is 0.1: x = 0.25 gives d = 0.05 and 0.0025 / 0.2 = 0.0125, while
// x = -0.5 gives d = 0.3 and -(0.3 - 0.05) = -0.25. At d = w both branches give w / 2, so the
// curve does not jump.
double crossoverCurve(double x, double amp, double smooth) noexcept {
    // The comparisons are written so that a NaN amp or smooth fails them and becomes 0. A NaN x
    // passes through and comes out as NaN.
    const double a = amp > 0.0 ? amp : 0.0;
    const double m = smooth > 0.0 ? (smooth < 1.0 ? smooth : 1.0) : 0.0;
    const double w = m * a;
    const double magnitude = std::fabs(x);
    if (magnitude <= a) return 0.0;
    const double d = magnitude - a;
    const double sign = x < 0.0 ? -1.0 : 1.0;
    if (w > 0.0 && d < w) return sign * (d * d / (2.0 * w));
    return sign * (d - w / 2.0);
}

namespace {

/// Sample i of an input read per sample (0 past its block), or its single value.
inline double sampleAt(const GeneratorOrScalar& input, bool isGenerator, int64_t i) noexcept {
    if (!isGenerator) return input.scalar;
    return input.samples && i < input.samples.length ? input.samples.data[i] : 0.0;
}

} // namespace

// The flags are read from the resolved members, not from the arguments, so those members must stay
// declared ahead of the flags.
CrossoverDistortionBase::CrossoverDistortionBase(GeneratorConformance conformance, ValidGeneratorInput input,
                                                 ValidGeneratorInput amp, ValidGeneratorInput smooth,
                                                 ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(conformance, 1)
    , _input(input._resolvedInput())
    , _ampInput(amp._resolvedInput())
    , _smoothInput(smooth._resolvedInput())
    , _inputIsGenerator(_input.isGenerator())
    , _ampIsGenerator(_ampInput.isGenerator())
    , _smoothIsGenerator(_smoothInput.isGenerator())
    , _mulAdd(std::move(mul), std::move(add)) {}

BlockView CrossoverDistortion::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const GeneratorOrScalar x = resolveGeneratorOrScalar(_input, _inputIsGenerator, graph, count);
    const GeneratorOrScalar amp = resolveGeneratorOrScalar(_ampInput, _ampIsGenerator, graph, count);
    const GeneratorOrScalar smooth = resolveGeneratorOrScalar(_smoothInput, _smoothIsGenerator, graph, count);
    double* out = _result.channel(0);
    for (int64_t i = 0; i < count; ++i)
        out[i] = crossoverCurve(sampleAt(x, _inputIsGenerator, i), sampleAt(amp, _ampIsGenerator, i),
                                sampleAt(smooth, _smoothIsGenerator, i));
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.channelBlock(0, count);
}

BlockView CrossoverDistortion::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const double x = _input.floatValue(graph);
    const double amp = _ampInput.floatValue(graph);
    const double smooth = _smoothInput.floatValue(graph);
    // The multiply-add comes before the ramp, so the ramp runs between finished output values.
    const double y = _mulAdd.applyScalar(crossoverCurve(x, amp, smooth), graph);
    fillScalarRampedResult(_result, previousOutputValue, y, count);
    return _result.channelBlock(0, count);
}

Disintegrator::Base::Base(ValidGeneratorInput input, ValidGeneratorInput probability,
                          ValidGeneratorInput multiplier, std::optional<uint64_t> seed,
                          ValidGeneratorInput mul, ValidGeneratorInput add)
    : NoiseBase(GeneratorConformance::audioGenerator, noiseSeedState(seed, 0), std::move(mul), std::move(add))
    , _input(input._resolvedInput())
    , _probabilityInput(probability._resolvedInput())
    , _multiplierInput(multiplier._resolvedInput())
    , _inputIsGenerator(_input.isGenerator())
    , _probIsGenerator(_probabilityInput.isGenerator())
    , _multIsGenerator(_multiplierInput.isGenerator()) {}

BlockView Disintegrator::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const GeneratorOrScalar x = resolveGeneratorOrScalar(_input, _inputIsGenerator, graph, count);
    const GeneratorOrScalar probability =
        resolveGeneratorOrScalar(_probabilityInput, _probIsGenerator, graph, count);
    const GeneratorOrScalar multiplier =
        resolveGeneratorOrScalar(_multiplierInput, _multIsGenerator, graph, count);
    double* out = _result.channel(0);
    for (int64_t i = 0; i < count; ++i) {
        const double sample = sampleAt(x, _inputIsGenerator, i);
        double p = sampleAt(probability, _probIsGenerator, i);
        p = p > 0.0 ? (p < 1.0 ? p : 1.0) : 0.0;
        const double u = QuenmoorRandom::unit(rngState);
        // For u = 0.25 this gives -0.5 * 0.5 + 0.5 = 0.25, so v equals u apart from rounding. The
        // test below is strict: that sample is chosen at probability 0.3 but not at 0.25.
        const double v = (2.0 * u - 1.0) * 0.5 + 0.5;
        out[i] = v < p ? sampleAt(multiplier, _multIsGenerator, i) * sample : sample;
    }
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.channelBlock(0, count);
}

} // namespace QuenmoorSynth
