#include "QuenmoorSynth/generators/filters/Slew.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/filters/FilterInputs.hpp"
#include "QuenmoorSynth/generators/filters/OnePoleLoops.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"

#include <utility>

namespace QuenmoorSynth {

namespace {

inline double limitedStep(double state, double x, double up, double down, double rate) noexcept {
    const double hi = state + up / rate;
    const double lo = state - down / rate;
    if (x > hi) return hi;
    if (lo > x) return lo;
    return x;
}

/// A rate as the audio kernel reads it: per sample from a generator (0 where its block has no sample, and
/// for a block without a channel), else one value.
struct RateReading {
    ChannelView samples;
    double value = 0.0;
    bool perSample = false;

    double at(int64_t i) const noexcept {
        return perSample ? (i < samples.length ? samples.data[i] : 0.0) : value;
    }
};

RateReading readRate(const ValidGeneratorInput& input, bool isGenerator, const SynthGraph& graph,
                     int64_t count) {
    if (!isGenerator) return {ChannelView{}, input.floatValue(graph), false};
    const ChannelView samples = input.calculatedSamples(graph, count).firstChannel();
    return {samples, 0.0, true}; // an absent channel has length 0: rate 0 throughout
}

} // namespace

Slew::Base::Base(GeneratorConformance conformance, ValidGeneratorInput input, ValidGeneratorInput up,
                 ValidGeneratorInput dn, ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(conformance, 1)
    , _input(input._resolvedInput())
    , _up(up._resolvedInput())
    , _dn(dn._resolvedInput())
    , _mulAdd(std::move(mul), std::move(add))
    , _upIsGenerator(_up.isGenerator())
    , _dnIsGenerator(_dn.isGenerator()) {}

Slew::Audio::Audio(ValidGeneratorInput input, ValidGeneratorInput up, ValidGeneratorInput dn,
                   ValidGeneratorInput mul, ValidGeneratorInput add)
    : Base(GeneratorConformance::audioGenerator, std::move(input), std::move(up), std::move(dn),
           std::move(mul), std::move(add)) {}

BlockView Slew::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const double rate = graph.engine->sampleRate();
    const ChannelView signal = _input.calculatedSamples(graph, count).firstChannel();
    const RateReading up = readRate(_up, _upIsGenerator, graph, count);
    const RateReading down = readRate(_dn, _dnIsGenerator, graph, count);
    const int64_t delivered = deliveredSamples(signal, count);
    double* out = _result.channel(0);
    double state = _state;
    int64_t i = 0;
    if (!_initialized && count > 0) {
        state = delivered > 0 ? signal.data[0] : 0.0;
        out[0] = state;
        _initialized = true;
        i = 1;
    }
    for (; i < count; ++i) {
        state = limitedStep(state, i < delivered ? signal.data[i] : 0.0, up.at(i), down.at(i), rate);
        out[i] = state;
    }
    _state = state;
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

Slew::Control::Control(ValidGeneratorInput input, ValidGeneratorInput up, ValidGeneratorInput dn,
                       ValidGeneratorInput mul, ValidGeneratorInput add)
    : Base(GeneratorConformance::blockRateControlGenerator, std::move(input), std::move(up), std::move(dn),
           std::move(mul), std::move(add)) {}

BlockView Slew::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const double x = _input.floatValue(graph);
    const double up = _up.floatValue(graph);
    const double down = _dn.floatValue(graph);
    const double rate = OnePoleLoops::controlStepRate(graph.engine->sampleRate(), graph.engine->blockSize());
    _state = _initialized ? limitedStep(_state, x, up, down, rate) : x;
    _initialized = true;
    fillHeldResult(_result, _state, previousOutputValue, _mulAdd, graph, count);
    return _result.view();
}

} // namespace QuenmoorSynth
