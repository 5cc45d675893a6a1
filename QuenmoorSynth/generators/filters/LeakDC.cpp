#include "QuenmoorSynth/generators/filters/LeakDC.hpp"

#include "QuenmoorSynth/generators/filters/FilterInputs.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"
#include "QuenmoorSynth/platform/Defaults.hpp"

#include <utility>

namespace QuenmoorSynth {

LeakDC::Base::Base(GeneratorConformance conformance, ValidGeneratorInput input, ValidGeneratorInput coef,
                   ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(conformance, 1)
    , inputSource(input._resolvedInput())
    , coefInput(coef._resolvedInput())
    , coefIsGenerator(coefInput.isGenerator())
    , _mulAdd(std::move(mul), std::move(add)) {}

LeakDC::Audio::Audio(ValidGeneratorInput input, ValidGeneratorInput coef, ValidGeneratorInput mul,
                     ValidGeneratorInput add)
    : Base(GeneratorConformance::audioGenerator, std::move(input), std::move(coef), std::move(mul),
           std::move(add)) {}

BlockView LeakDC::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    if (count < 1) return _result.view();
    const ChannelView signal = inputSource.calculatedSamples(graph, count).firstChannel();
    const ParameterReading coef = readParameter(coefInput, coefIsGenerator, graph, count);
    const int64_t delivered = deliveredSamples(signal, count);
    double* out = _result.channel(0);
    double xPrevious = x1;
    double y = y1;
    if (coef.perSample()) {
        for (int64_t i = 0; i < count; ++i) {
            const double x = i < delivered ? signal.data[i] : 0.0;
            y = coef.held(i) * y + (x - xPrevious);
            xPrevious = x;
            out[i] = y;
        }
    } else {
        const double c = coef.value;
        for (int64_t i = 0; i < count; ++i) {
            const double x = i < delivered ? signal.data[i] : 0.0;
            y = c * y + (x - xPrevious);
            xPrevious = x;
            out[i] = y;
        }
    }
    x1 = xPrevious;
    y1 = denormalsToZero(y);
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

LeakDC::Control::Control(ValidGeneratorInput input, ValidGeneratorInput coef, ValidGeneratorInput mul,
                         ValidGeneratorInput add)
    : Base(GeneratorConformance::blockRateControlGenerator, std::move(input), std::move(coef), std::move(mul),
           std::move(add)) {}

BlockView LeakDC::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const double coef = coefInput.floatValue(graph);
    const double x = inputSource.floatValue(graph);
    const double y = coef * y1 + (x - x1);
    x1 = x;
    y1 = denormalsToZero(y);
    fillHeldResult(_result, y, previousOutputValue, _mulAdd, graph, count);
    return _result.view();
}

} // namespace QuenmoorSynth
