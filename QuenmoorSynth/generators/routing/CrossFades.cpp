/*
 * Blends two inputs with a gain pair that a law computes from the pan position. The laws are plain
 * functions handed to CrossFadeBase by pointer, so both families share one audio path and one
 * control path. The audio path mixes frame by frame and then applies mul and add to the block; the
 * control path mixes one value, scales it and ramps to it.
 */
#include "QuenmoorSynth/generators/routing/CrossFades.hpp"

#include <cmath>
#include <utility>

namespace QuenmoorSynth {

CrossFadeGains EqualPowerCrossFadeLaw::gains(double pan) noexcept {
    // The preset covers pan >= 1 and also NaN, for which the comparison below is false. A pan of
    // -0.5 gives theta 0.3927 and gains 0.924 and 0.383; their squares sum to 1.
    double theta = 1.5707963267948966;
    if (pan < 1.0) theta = ((pan < -1.0 ? -1.0 : pan) + 1.0) * 0.5 * 1.5707963267948966;
    double sine = 0.0;
    double cosine = 0.0;
    ::sincos(theta, &sine, &cosine);
    return {cosine, sine};
}

CrossFadeGains LinearCrossFadeLaw::gains(double pan) noexcept {
    // Here the gains themselves sum to 1: a pan of 0.5 gives 0.25 and 0.75.
    double c = 1.0;
    if (pan < 1.0) c = pan < -1.0 ? -1.0 : pan;
    return {(1.0 - c) * 0.5, (1.0 + c) * 0.5};
}

// The three flags are read from the resolved members, so the header must keep declaring the inputs
// before them.
CrossFadeBase::CrossFadeBase(GeneratorConformance conformance, ValidGeneratorInput inA,
                             ValidGeneratorInput inB, ValidGeneratorInput pan, ValidGeneratorInput mul,
                             ValidGeneratorInput add)
    : GeneratorBase(conformance, 1)
    , _inA(inA._resolvedInput())
    , _inB(inB._resolvedInput())
    , _panInput(pan._resolvedInput())
    , _inAIsGenerator(_inA.isGenerator())
    , _inBIsGenerator(_inB.isGenerator())
    , _panIsGenerator(_panInput.isGenerator())
    , _mulAdd(std::move(mul), std::move(add)) {}

namespace {

/// Sample i of an input read per sample, or its single value; 0 (the neutral pan) past a block's end.
inline double sampleAt(const GeneratorOrScalar& input, int64_t i) noexcept {
    if (input.samples) return i < input.samples.length ? input.samples.data[i] : 0.0;
    return input.scalar;
}

} // namespace

BlockView CrossFadeBase::_audioSamples(const SynthGraph& graph, int64_t count,
                                       CrossFadeGains (*law)(double) noexcept) {
    _checkCount(count);
    const GeneratorOrScalar a = resolveGeneratorOrScalar(_inA, _inAIsGenerator, graph, count);
    const GeneratorOrScalar b = resolveGeneratorOrScalar(_inB, _inBIsGenerator, graph, count);
    const GeneratorOrScalar pan = resolveGeneratorOrScalar(_panInput, _panIsGenerator, graph, count);
    double* out = _result.channel(0);
    if (!pan.samples) {
        // A constant pan, or a pan generator without a channel (the neutral position): gains once.
        const CrossFadeGains gains = law(pan.scalar);
        for (int64_t i = 0; i < count; ++i)
            out[i] = gains.a * sampleAt(a, i) + gains.b * sampleAt(b, i);
    } else {
        // The law runs again for each frame, since the pan may move within the block.
        for (int64_t i = 0; i < count; ++i) {
            const CrossFadeGains gains = law(sampleAt(pan, i));
            out[i] = gains.a * sampleAt(a, i) + gains.b * sampleAt(b, i);
        }
    }
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.channelBlock(0, count);
}

BlockView CrossFadeBase::_controlSamples(const SynthGraph& graph, int64_t count,
                                         CrossFadeGains (*law)(double) noexcept) {
    _checkCount(count);
    const double a = _inA.floatValue(graph);
    const double b = _inB.floatValue(graph);
    const CrossFadeGains gains = law(_panInput.floatValue(graph));
    // mul and add go in before the ramp, so both ends of the ramp are scaled values.
    const double value = _mulAdd.applyScalar(gains.a * a + gains.b * b, graph);
    fillScalarRampedResult(_result, previousOutputValue, value, count);
    return _result.channelBlock(0, count);
}

// The instantiations the header declares extern.
template struct CrossFadeFamily<EqualPowerCrossFadeLaw>;
// A family the header declares extern needs its line here, or code using it can fail to link.
template struct CrossFadeFamily<LinearCrossFadeLaw>;

} // namespace QuenmoorSynth
