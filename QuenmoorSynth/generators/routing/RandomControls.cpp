/*
 * Produces two kinds of random control signal, each computing one new value per call and ramping
 * to it over the block. Both constructors derive the generator state through mixedSeedState, and
 * each draw advances that state, so a fixed seed repeats the same sequence of draws. The ramp
 * start is kept unscaled in _rampTarget, while previousOutputValue takes what fillRampedResult
 * returns.
 */
#include "QuenmoorSynth/generators/routing/RandomControls.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/triggers/TriggerFrame.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"
#include "QuenmoorSynth/services/QuenmoorRandom.hpp"

#include <cmath>
#include <utility>

namespace QuenmoorSynth {

uint64_t mixedSeedState(std::optional<uint64_t> seed, uint64_t k, uint64_t c0) noexcept {
    const uint64_t s = seed ? *seed : QuenmoorRandom::clockSeed();
    // An xorshift state of 0 never changes, so the XOR must not yield it. That would happen at s
    // == k, which returns k instead; seed 0 would XOR to k as well, so it gets c0 to stay
    // distinct.
    if (s == 0) return c0;
    if (s == k) return k;
    return s ^ k;
}

Jitter::Base::Base(ValidGeneratorInput center, ValidGeneratorInput speed, ValidGeneratorInput amount,
                   std::optional<uint64_t> seed, ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::blockRateControlGenerator, 1)
    , centerInput(center._resolvedInput())
    , speedInput(speed._resolvedInput())
    , amountInput(amount._resolvedInput())
    , rngState(mixedSeedState(seed, seedConstant, zeroSeedState))
    , _mulAdd(std::move(mul), std::move(add)) {}

BlockView Jitter::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const double c = centerInput.floatValue(graph);
    const double speed = speedInput.floatValue(graph);
    const double a = amountInput.floatValue(graph);
    const double sampleRate = graph.engine->sampleRate();
    // The block length is in the exponent, so the walk's pace does not depend on it: 1 Hz with 64
    // frames at 44100 Hz gives about 0.991. With e = 1 the walk holds its value, apart from the
    // limits.
    const double e =
        speed <= 0.0 ? 1.0 : std::exp(-2.0 * M_PI * speed * static_cast<double>(count) / sampleRate);
    const double r = 2.0 * QuenmoorRandom::unit(rngState) - 1.0;
    double t = ((r * a) * (1.0 - e) + _smoothed) * e + (1.0 - e) * c;
    // A NaN fails both comparisons and reaches the finite check below.
    if (t <= c - a) t = c - a;
    if (c + a < t) t = c + a;
    // A walk that stopped being finite (an infinite centre, say) starts again from rest after this block.
    const bool finite = std::isfinite(t);
    _smoothed = finite ? t : 0.0;
    const double from = _rampTarget;
    _rampTarget = finite ? t : 0.0;
    // An empty call has still used up a draw by this point.
    if (count <= 0) return _result.channelBlock(0, 0);
    previousOutputValue = fillRampedResult(_result, from, t, _mulAdd, graph, count);
    return _result.channelBlock(0, count);
}

TriggeredRandom::Base::Base(ValidGeneratorInput trigger, ValidGeneratorInput lo, ValidGeneratorInput hi,
                            std::optional<uint64_t> seed, ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::blockRateControlGenerator, 1)
    , trigInput(trigger._resolvedInput())
    , loInput(lo._resolvedInput())
    , hiInput(hi._resolvedInput())
    , rngState(mixedSeedState(seed, seedConstant, zeroSeedState))
    , _mulAdd(std::move(mul), std::move(add)) {}

BlockView TriggeredRandom::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const double* t = triggerInputSamples(trigInput, graph, count);
    if (count == 0) {
        _rampTarget = _heldValue;
        return _result.channelBlock(0, 0);
    }
    bool edge = false;
    // Starting from the last sample of the previous block catches an edge that falls on the block
    // boundary.
    double previous = _prevTrig;
    for (int64_t i = 0; i < count; ++i) {
        if (isRisingEdge(previous, t[i])) edge = true;
        previous = t[i];
    }
    _prevTrig = previous;
    if (edge) {
        const double lo = loInput.floatValue(graph);
        const double hi = hiInput.floatValue(graph);
        const double u = QuenmoorRandom::unit(rngState);
        // With lo 200, hi 800 and u 0.25 this holds 350. The limits are read only on an edge, so
        // moving them leaves a held value alone.
        _heldValue = lo + (hi - lo) * u;
    }
    const double from = _rampTarget;
    _rampTarget = _heldValue;
    // The ramp spans the whole block, wherever in it the edge fell.
    previousOutputValue = fillRampedResult(_result, from, _heldValue, _mulAdd, graph, count);
    return _result.channelBlock(0, count);
}

} // namespace QuenmoorSynth
