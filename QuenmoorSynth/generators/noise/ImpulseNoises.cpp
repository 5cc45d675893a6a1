/*
 * Fills blocks with sparse random impulses or with a chaotic recurrence, at audio rate or as one
 * ramped value per segment. The audio classes write raw values into channel 0 and then apply the
 * multiply-add to the whole block. The control classes work out one raw target per call and hand
 * it, with the multiply-add, to rampFromLastTarget. Each call continues from the state the
 * previous one left: the random word or the pair y1 and y2, and for control the last target.
 */
#include "QuenmoorSynth/generators/noise/ImpulseNoises.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/graph/ControlRamp.hpp"

#include <cmath>
#include <utility>

namespace QuenmoorSynth {

template <class Rule>
ImpulseNoise<Rule>::Base::Base(GeneratorConformance conformance, uint64_t classConstant,
                               ValidGeneratorInput density, std::optional<uint64_t> seed,
                               ValidGeneratorInput mul, ValidGeneratorInput add)
    : NoiseBase(conformance, noiseSeedState(seed, classConstant), std::move(mul), std::move(add))
    , densityInput(density._resolvedInput()) {}

template <class Rule>
ImpulseNoise<Rule>::Audio::Audio(ValidGeneratorInput density, std::optional<uint64_t> seed,
                                 ValidGeneratorInput mul, ValidGeneratorInput add)
    : Base(GeneratorConformance::audioGenerator, seedConstant, std::move(density), seed, std::move(mul),
           std::move(add)) {}

template <class Rule>
BlockView ImpulseNoise<Rule>::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    const double sr = graph.engine->sampleRate();
    const double density = this->densityInput.floatValue(graph);
    this->_checkCount(count);
    // At 48000 samples a second a density of 480 gives a threshold of 0.01: a draw of 0.004 then
    // yields 0.004 from Dust and -0.992 from Dust2, while 0.5 yields 0 from both.
    const double threshold = density / sr;
    double* __restrict out = this->_result.channel(0);
    uint64_t state = this->rngState;
    for (int64_t i = 0; i < count; ++i)
        out[i] = Rule::value(QuenmoorRandom::unit(state), threshold);
    // Without this write-back the next block would repeat the same draws.
    this->rngState = state;
    this->_mulAdd.applyIfNeeded(this->_result, graph, count);
    return this->_result.view();
}

// The flag is taken from this->densityInput, which Base has already set, because the density
// parameter has been moved from by then.
template <class Rule>
ImpulseNoise<Rule>::Control::Control(ValidGeneratorInput density, std::optional<uint64_t> seed,
                                     ValidGeneratorInput mul, ValidGeneratorInput add)
    : Base(GeneratorConformance::blockRateControlGenerator, seedConstant, std::move(density), seed,
           std::move(mul), std::move(add))
    , densityIsGenerator(this->densityInput.isGenerator()) {}

template <class Rule>
BlockView ImpulseNoise<Rule>::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    this->_checkCount(count);
    const double sr = graph.engine->sampleRate();
    const double density = firstGeneratorSampleOrFloat(this->densityInput, densityIsGenerator, graph, count);
    const double target = Rule::value(QuenmoorRandom::unit(this->rngState), density / sr);
    rampFromLastTarget(this->_result, _rampTarget, target, this->previousOutputValue, this->_mulAdd, graph,
                       count);
    return this->_result.view();
}

// The template's members are defined only in this file and the header declares these
// instantiations extern, so a new rule needs a line in both places to link.
template struct ImpulseNoise<ImpulseRules::Dust>;
template struct ImpulseNoise<ImpulseRules::Dust2>;

Crackle::Base::Base(GeneratorConformance conformance, ValidGeneratorInput chaos, ValidGeneratorInput mul,
                    ValidGeneratorInput add)
    : GeneratorBase(conformance, 1)
    , chaosInput(chaos._resolvedInput())
    , _mulAdd(std::move(mul), std::move(add)) {}

Crackle::Audio::Audio(ValidGeneratorInput chaos, ValidGeneratorInput mul, ValidGeneratorInput add)
    : Base(GeneratorConformance::audioGenerator, std::move(chaos), std::move(mul), std::move(add)) {}

BlockView Crackle::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    const double chaos = chaosInput.floatValue(graph);
    _checkCount(count);
    double* __restrict out = _result.channel(0);
    // With a chaos of 1.5 the first two steps give y0 = 0.4 and 0.25, so outputs of -0.2 and -0.5.
    for (int64_t i = 0; i < count; ++i)
        out[i] = step(chaos);
    // The default bound is infinity, and the strict comparison fails for infinity and for not a
    // number alike, so either one restarts the recurrence for the next block.
    restartIfNotFinite();
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

Crackle::Control::Control(ValidGeneratorInput chaos, ValidGeneratorInput mul, ValidGeneratorInput add)
    : Base(GeneratorConformance::blockRateControlGenerator, std::move(chaos), std::move(mul),
           std::move(add)) {}

BlockView Crackle::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const double target = step(chaosInput.floatValue(graph));
    // The target is already taken, so this segment still ramps to it and the restart shows from
    // the next one. A state of exactly 1 restarts too.
    restartIfNotFinite(crackleControlMaxState);
    rampFromLastTarget(_result, _rampTarget, target, previousOutputValue, _mulAdd, graph, count);
    return _result.view();
}

} // namespace QuenmoorSynth
