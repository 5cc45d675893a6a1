#include "QuenmoorSynth/generators/filters/Decay.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/filters/FilterInputs.hpp"
#include "QuenmoorSynth/generators/filters/OnePoleLoops.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"
#include "QuenmoorSynth/platform/Defaults.hpp"

#include <utility>

namespace QuenmoorSynth {

namespace {

double controlRate(const SynthGraph& graph) {
    return OnePoleLoops::controlStepRate(graph.engine->sampleRate(), graph.engine->blockSize());
}

} // namespace

// Decay

Decay::Base::Base(GeneratorConformance conformance, ValidGeneratorInput input, ValidGeneratorInput decayTime,
                  ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(conformance, 1)
    , inputSource(input._resolvedInput())
    , decayTimeInput(decayTime._resolvedInput())
    , decayTimeIsGenerator(decayTimeInput.isGenerator())
    , _mulAdd(std::move(mul), std::move(add)) {}

Decay::Audio::Audio(ValidGeneratorInput input, ValidGeneratorInput decayTime, ValidGeneratorInput mul,
                    ValidGeneratorInput add)
    : Base(GeneratorConformance::audioGenerator, std::move(input), std::move(decayTime), std::move(mul),
           std::move(add)) {}

BlockView Decay::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    if (count < 1) return _result.view();
    const ChannelView signal = inputSource.calculatedSamples(graph, count).firstChannel();
    const double rate = graph.engine->sampleRate();
    const ParameterReading time = readParameter(decayTimeInput, decayTimeIsGenerator, graph, count);
    double* out = _result.channel(0);
    double y = y1;
    OnePoleLoops::withTime(signal, count, time, rate, [&](int64_t i, double x, double c) {
        y = c * y + x;
        out[i] = y;
    });
    y1 = denormalsToZero(y);
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

Decay::Control::Control(ValidGeneratorInput input, ValidGeneratorInput decayTime, ValidGeneratorInput mul,
                        ValidGeneratorInput add)
    : Base(GeneratorConformance::blockRateControlGenerator, std::move(input), std::move(decayTime),
           std::move(mul), std::move(add)) {}

BlockView Decay::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const double c = sixtyDecibelCoefficient(decayTimeInput.floatValue(graph), controlRate(graph));
    const double x = inputSource.floatValue(graph);
    const double y = c * y1 + x;
    y1 = denormalsToZero(y);
    fillHeldResult(_result, y, previousOutputValue, _mulAdd, graph, count);
    return _result.view();
}

// Decay2

Decay2::Base::Base(GeneratorConformance conformance, ValidGeneratorInput input,
                   ValidGeneratorInput attackTime, ValidGeneratorInput decayTime, ValidGeneratorInput mul,
                   ValidGeneratorInput add)
    : GeneratorBase(conformance, 1)
    , inputSource(input._resolvedInput())
    , attackTimeInput(attackTime._resolvedInput())
    , decayTimeInput(decayTime._resolvedInput())
    , attackTimeIsGenerator(attackTimeInput.isGenerator())
    , decayTimeIsGenerator(decayTimeInput.isGenerator())
    , _mulAdd(std::move(mul), std::move(add)) {}

Decay2::Audio::Audio(ValidGeneratorInput input, ValidGeneratorInput attackTime, ValidGeneratorInput decayTime,
                     ValidGeneratorInput mul, ValidGeneratorInput add)
    : Base(GeneratorConformance::audioGenerator, std::move(input), std::move(attackTime),
           std::move(decayTime), std::move(mul), std::move(add)) {}

BlockView Decay2::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    if (count < 1) return _result.view();
    const ChannelView signal = inputSource.calculatedSamples(graph, count).firstChannel();
    const double rate = graph.engine->sampleRate();
    const ParameterReading attack = readParameter(attackTimeInput, attackTimeIsGenerator, graph, count);
    const ParameterReading decay = readParameter(decayTimeInput, decayTimeIsGenerator, graph, count);
    double* out = _result.channel(0);
    double yA = yA1;
    double yD = yD1;
    OnePoleLoops::withTwoTimes(signal, count, attack, decay, rate,
                               [&](int64_t i, double x, double cA, double cD) {
                                   yA = cA * yA + x;
                                   yD = cD * yD + x;
                                   out[i] = yD - yA;
                               });
    yA1 = denormalsToZero(yA);
    yD1 = denormalsToZero(yD);
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

Decay2::Control::Control(ValidGeneratorInput input, ValidGeneratorInput attackTime,
                         ValidGeneratorInput decayTime, ValidGeneratorInput mul, ValidGeneratorInput add)
    : Base(GeneratorConformance::blockRateControlGenerator, std::move(input), std::move(attackTime),
           std::move(decayTime), std::move(mul), std::move(add)) {}

BlockView Decay2::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const double rate = controlRate(graph);
    const double cA = sixtyDecibelCoefficient(attackTimeInput.floatValue(graph), rate);
    const double cD = sixtyDecibelCoefficient(decayTimeInput.floatValue(graph), rate);
    const double x = inputSource.floatValue(graph);
    const double yA = cA * yA1 + x;
    const double yD = cD * yD1 + x;
    yA1 = denormalsToZero(yA);
    yD1 = denormalsToZero(yD);
    fillHeldResult(_result, yD - yA, previousOutputValue, _mulAdd, graph, count);
    return _result.view();
}

} // namespace QuenmoorSynth
