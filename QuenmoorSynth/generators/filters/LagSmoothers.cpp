#include "QuenmoorSynth/generators/filters/LagSmoothers.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/filters/FilterInputs.hpp"
#include "QuenmoorSynth/generators/filters/OnePoleLoops.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"
#include "QuenmoorSynth/platform/Defaults.hpp"

#include <utility>

namespace QuenmoorSynth {

namespace {

/// One section: y = c·state + (1 − c)·x.
inline double smooth(double state, double x, double c) noexcept {
    return c * state + (1.0 - c) * x;
}

/// The rising coefficient while the state is at or below its input; the falling one otherwise (NaN too).
inline double upOrDown(double state, double x, double up, double down) noexcept {
    return state <= x ? up : down;
}

double controlRate(const SynthGraph& graph) {
    return OnePoleLoops::controlStepRate(graph.engine->sampleRate(), graph.engine->blockSize());
}

} // namespace

// Shared inputs

TimedSmootherBase::TimedSmootherBase(GeneratorConformance conformance, ValidGeneratorInput input,
                                     ValidGeneratorInput time, ValidGeneratorInput mul,
                                     ValidGeneratorInput add)
    : GeneratorBase(conformance, 1)
    , inputSource(input._resolvedInput())
    , timeInput(time._resolvedInput())
    , timeIsGenerator(timeInput.isGenerator())
    , _mulAdd(std::move(mul), std::move(add)) {}

UpDownSmootherBase::UpDownSmootherBase(GeneratorConformance conformance, ValidGeneratorInput input,
                                       ValidGeneratorInput lagUp, ValidGeneratorInput lagDown,
                                       ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(conformance, 1)
    , inputSource(input._resolvedInput())
    , lagUpInput(lagUp._resolvedInput())
    , lagDownInput(lagDown._resolvedInput())
    , lagUpIsGenerator(lagUpInput.isGenerator())
    , lagDownIsGenerator(lagDownInput.isGenerator())
    , _mulAdd(std::move(mul), std::move(add)) {}

// Lag

Lag::Base::Base(GeneratorConformance conformance, ValidGeneratorInput input, ValidGeneratorInput time,
                ValidGeneratorInput mul, ValidGeneratorInput add)
    : TimedSmootherBase(conformance, std::move(input), std::move(time), std::move(mul), std::move(add)) {}

Lag::Audio::Audio(ValidGeneratorInput input, ValidGeneratorInput time, ValidGeneratorInput mul,
                  ValidGeneratorInput add)
    : Base(GeneratorConformance::audioGenerator, std::move(input), std::move(time), std::move(mul),
           std::move(add)) {}

BlockView Lag::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    if (count < 1) return _result.view();
    const ChannelView signal = inputSource.calculatedSamples(graph, count).firstChannel();
    const double rate = graph.engine->sampleRate();
    const ParameterReading time = readParameter(timeInput, timeIsGenerator, graph, count);
    double* out = _result.channel(0);
    double y = y1;
    OnePoleLoops::withTime(signal, count, time, rate, [&](int64_t i, double x, double c) {
        y = smooth(y, x, c);
        out[i] = y;
    });
    y1 = denormalsToZero(y);
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

Lag::Control::Control(ValidGeneratorInput input, ValidGeneratorInput time, ValidGeneratorInput mul,
                      ValidGeneratorInput add)
    : Base(GeneratorConformance::blockRateControlGenerator, std::move(input), std::move(time), std::move(mul),
           std::move(add)) {}

BlockView Lag::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const double c = sixtyDecibelCoefficient(timeInput.floatValue(graph), controlRate(graph));
    const double x = inputSource.floatValue(graph);
    const double y = smooth(y1, x, c);
    y1 = denormalsToZero(y);
    fillHeldResult(_result, y, previousOutputValue, _mulAdd, graph, count);
    return _result.view();
}

// Lag2

Lag2::Base::Base(GeneratorConformance conformance, ValidGeneratorInput input, ValidGeneratorInput time,
                 ValidGeneratorInput mul, ValidGeneratorInput add)
    : TimedSmootherBase(conformance, std::move(input), std::move(time), std::move(mul), std::move(add)) {}

Lag2::Audio::Audio(ValidGeneratorInput input, ValidGeneratorInput time, ValidGeneratorInput mul,
                   ValidGeneratorInput add)
    : Base(GeneratorConformance::audioGenerator, std::move(input), std::move(time), std::move(mul),
           std::move(add)) {}

BlockView Lag2::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    if (count < 1) return _result.view();
    const ChannelView signal = inputSource.calculatedSamples(graph, count).firstChannel();
    const double rate = graph.engine->sampleRate();
    const ParameterReading time = readParameter(timeInput, timeIsGenerator, graph, count);
    double* out = _result.channel(0);
    double a = y1a;
    double y = y1b;
    OnePoleLoops::withTime(signal, count, time, rate, [&](int64_t i, double x, double c) {
        a = smooth(a, x, c);
        y = smooth(y, a, c);
        out[i] = y;
    });
    y1a = denormalsToZero(a);
    y1b = denormalsToZero(y);
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

Lag2::Control::Control(ValidGeneratorInput input, ValidGeneratorInput time, ValidGeneratorInput mul,
                       ValidGeneratorInput add)
    : Base(GeneratorConformance::blockRateControlGenerator, std::move(input), std::move(time), std::move(mul),
           std::move(add)) {}

BlockView Lag2::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const double c = sixtyDecibelCoefficient(timeInput.floatValue(graph), controlRate(graph));
    const double x = inputSource.floatValue(graph);
    const double a = smooth(y1a, x, c);
    const double y = smooth(y1b, a, c);
    y1a = denormalsToZero(a);
    y1b = denormalsToZero(y);
    fillHeldResult(_result, y, previousOutputValue, _mulAdd, graph, count);
    return _result.view();
}

// LagUpDown

LagUpDown::Base::Base(GeneratorConformance conformance, ValidGeneratorInput input, ValidGeneratorInput lagUp,
                      ValidGeneratorInput lagDown, ValidGeneratorInput mul, ValidGeneratorInput add)
    : UpDownSmootherBase(conformance, std::move(input), std::move(lagUp), std::move(lagDown), std::move(mul),
                         std::move(add)) {}

LagUpDown::Audio::Audio(ValidGeneratorInput input, ValidGeneratorInput lagUp, ValidGeneratorInput lagDown,
                        ValidGeneratorInput mul, ValidGeneratorInput add)
    : Base(GeneratorConformance::audioGenerator, std::move(input), std::move(lagUp), std::move(lagDown),
           std::move(mul), std::move(add)) {}

BlockView LagUpDown::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    if (count < 1) return _result.view();
    const ChannelView signal = inputSource.calculatedSamples(graph, count).firstChannel();
    const double rate = graph.engine->sampleRate();
    const ParameterReading up = readParameter(lagUpInput, lagUpIsGenerator, graph, count);
    const ParameterReading down = readParameter(lagDownInput, lagDownIsGenerator, graph, count);
    double* out = _result.channel(0);
    double y = y1;
    OnePoleLoops::withTwoTimes(signal, count, up, down, rate,
                               [&](int64_t i, double x, double cUp, double cDown) {
                                   y = smooth(y, x, upOrDown(y, x, cUp, cDown));
                                   out[i] = y;
                               });
    y1 = denormalsToZero(y);
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

LagUpDown::Control::Control(ValidGeneratorInput input, ValidGeneratorInput lagUp, ValidGeneratorInput lagDown,
                            ValidGeneratorInput mul, ValidGeneratorInput add)
    : Base(GeneratorConformance::blockRateControlGenerator, std::move(input), std::move(lagUp),
           std::move(lagDown), std::move(mul), std::move(add)) {}

BlockView LagUpDown::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const double rate = controlRate(graph);
    const double cUp = sixtyDecibelCoefficient(lagUpInput.floatValue(graph), rate);
    const double cDown = sixtyDecibelCoefficient(lagDownInput.floatValue(graph), rate);
    const double x = inputSource.floatValue(graph);
    const double y = smooth(y1, x, upOrDown(y1, x, cUp, cDown));
    y1 = denormalsToZero(y);
    fillHeldResult(_result, y, previousOutputValue, _mulAdd, graph, count);
    return _result.view();
}

// Lag2UpDown

Lag2UpDown::Base::Base(GeneratorConformance conformance, ValidGeneratorInput input, ValidGeneratorInput lagUp,
                       ValidGeneratorInput lagDown, ValidGeneratorInput mul, ValidGeneratorInput add)
    : UpDownSmootherBase(conformance, std::move(input), std::move(lagUp), std::move(lagDown), std::move(mul),
                         std::move(add)) {}

Lag2UpDown::Audio::Audio(ValidGeneratorInput input, ValidGeneratorInput lagUp, ValidGeneratorInput lagDown,
                         ValidGeneratorInput mul, ValidGeneratorInput add)
    : Base(GeneratorConformance::audioGenerator, std::move(input), std::move(lagUp), std::move(lagDown),
           std::move(mul), std::move(add)) {}

BlockView Lag2UpDown::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    if (count < 1) return _result.view();
    const ChannelView signal = inputSource.calculatedSamples(graph, count).firstChannel();
    const double rate = graph.engine->sampleRate();
    const ParameterReading up = readParameter(lagUpInput, lagUpIsGenerator, graph, count);
    const ParameterReading down = readParameter(lagDownInput, lagDownIsGenerator, graph, count);
    double* out = _result.channel(0);
    double a = y1a;
    double y = y1b;
    OnePoleLoops::withTwoTimes(signal, count, up, down, rate,
                               [&](int64_t i, double x, double cUp, double cDown) {
                                   a = smooth(a, x, upOrDown(a, x, cUp, cDown));
                                   y = smooth(y, a, upOrDown(y, a, cUp, cDown));
                                   out[i] = y;
                               });
    y1a = denormalsToZero(a);
    y1b = denormalsToZero(y);
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

Lag2UpDown::Control::Control(ValidGeneratorInput input, ValidGeneratorInput lagUp,
                             ValidGeneratorInput lagDown, ValidGeneratorInput mul, ValidGeneratorInput add)
    : Base(GeneratorConformance::blockRateControlGenerator, std::move(input), std::move(lagUp),
           std::move(lagDown), std::move(mul), std::move(add)) {}

BlockView Lag2UpDown::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const double rate = controlRate(graph);
    const double cUp = sixtyDecibelCoefficient(lagUpInput.floatValue(graph), rate);
    const double cDown = sixtyDecibelCoefficient(lagDownInput.floatValue(graph), rate);
    const double x = inputSource.floatValue(graph);
    const double a = smooth(y1a, x, upOrDown(y1a, x, cUp, cDown));
    const double y = smooth(y1b, a, upOrDown(y1b, a, cUp, cDown));
    y1a = denormalsToZero(a);
    y1b = denormalsToZero(y);
    fillHeldResult(_result, y, previousOutputValue, _mulAdd, graph, count);
    return _result.view();
}

} // namespace QuenmoorSynth
