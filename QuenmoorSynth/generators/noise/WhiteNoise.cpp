#include "QuenmoorSynth/generators/noise/WhiteNoise.hpp"
#include "QuenmoorSynth/graph/ControlRamp.hpp"

#include <utility>

namespace QuenmoorSynth {

WhiteNoise::Audio::Audio(std::optional<uint64_t> seed, ValidGeneratorInput mul, ValidGeneratorInput add)
    : Base(GeneratorConformance::audioGenerator, noiseSeedState(seed, seedConstant), std::move(mul),
           std::move(add)) {}

BlockView WhiteNoise::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    double* __restrict out = _result.channel(0);
    uint64_t state = rngState;
    for (int64_t i = 0; i < count; ++i)
        out[i] = xorshift64Next(state);
    rngState = state;
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

WhiteNoise::Control::Control(std::optional<uint64_t> seed, ValidGeneratorInput mul, ValidGeneratorInput add)
    : Base(GeneratorConformance::blockRateControlGenerator, noiseSeedState(seed, seedConstant),
           std::move(mul), std::move(add)) {}

BlockView WhiteNoise::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const double target = nextSample();
    rampFromLastTarget(_result, _rampTarget, target, previousOutputValue, _mulAdd, graph, count);
    return _result.view();
}

} // namespace QuenmoorSynth
