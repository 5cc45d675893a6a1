#include "QuenmoorSynth/generators/filters/CookbookFilters.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/filters/FilterInputs.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"

#include <utility>

namespace QuenmoorSynth {

namespace {

std::array<bool, CookbookFilterBase::maxParameters>
generatorFlags(const std::array<ValidGeneratorInput, CookbookFilterBase::maxParameters>& inputs, int count) {
    std::array<bool, CookbookFilterBase::maxParameters> flags{};
    for (int p = 0; p < count; ++p)
        flags[p] = inputs[p].isGenerator();
    return flags;
}

std::array<ValidGeneratorInput, CookbookFilterBase::maxParameters>
resolved(const std::array<ValidGeneratorInput, CookbookFilterBase::maxParameters>& inputs) {
    return {inputs[0]._resolvedInput(), inputs[1]._resolvedInput(), inputs[2]._resolvedInput()};
}

/// A NaN never equals anything, so a NaN parameter designs on every call.
inline bool sameValue(double a, double b) noexcept {
    return a == b;
}

} // namespace

CookbookFilterBase::CookbookFilterBase(ValidGeneratorInput input,
                                       std::array<ValidGeneratorInput, maxParameters> parameters,
                                       int parameterCount, double initialPrevious, ValidGeneratorInput mul,
                                       ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::audioGenerator, 1)
    , inputSource(input._resolvedInput())
    , parameterInputs(resolved(parameters))
    , parameterIsGenerator(generatorFlags(parameterInputs, parameterCount))
    , parameterCount(parameterCount)
    , _mulAdd(std::move(mul), std::move(add))
    , previousParameters{initialPrevious, initialPrevious, initialPrevious} {}

BlockView CookbookFilterBase::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    if (count < 1) return _result.view();
    const ChannelView signal = inputSource.calculatedSamples(graph, count).firstChannel();
    const double sampleRate = graph.engine->sampleRate();

    bool modulated = false;
    std::array<ParameterReading, maxParameters> readings{};
    for (int p = 0; p < parameterCount; ++p) {
        readings[p] = readParameter(parameterInputs[p], parameterIsGenerator[p], graph, count);
        modulated = modulated || parameterIsGenerator[p];
    }

    double* out = _result.channel(0);
    if (modulated) {
        double first[maxParameters] = {};
        double last[maxParameters] = {};
        for (int p = 0; p < parameterCount; ++p) {
            first[p] = readings[p].perSample() ? readings[p].held(0) : readings[p].value;
            last[p] = readings[p].perSample() ? readings[p].held(count - 1) : readings[p].value;
        }
        runBiquadRamped(design(first, sampleRate), design(last, sampleRate), state, signal, out, count);
    } else {
        bool changed = !sameValue(sampleRate, prevSampleRate);
        for (int p = 0; p < parameterCount; ++p)
            changed = changed || !sameValue(readings[p].value, previousParameters[p]);
        if (changed) {
            double values[maxParameters] = {};
            for (int p = 0; p < parameterCount; ++p) {
                values[p] = readings[p].value;
                previousParameters[p] = values[p];
            }
            prevSampleRate = sampleRate;
            cachedCoeffs = design(values, sampleRate);
        }
        runBiquad(cachedCoeffs, state, signal, out, count);
    }
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

RBJBandPass::Audio::Audio(ValidGeneratorInput input, ValidGeneratorInput freq, WidthMode widthMode,
                          ValidGeneratorInput width, ValidGeneratorInput mul, ValidGeneratorInput add)
    : CookbookFilterBase(std::move(input), {std::move(freq), std::move(width), 0.0}, 2, -1.0, std::move(mul),
                         std::move(add))
    , _widthMode(widthMode) {}

BiquadCoeffs RBJBandPass::Audio::design(const double* p, double sampleRate) const noexcept {
    return BiquadDesign::bandPass(p[0], p[1], _widthMode == WidthMode::bandwidth, sampleRate);
}

RBJBandPassSkirt::Audio::Audio(ValidGeneratorInput input, ValidGeneratorInput freq, WidthMode widthMode,
                               ValidGeneratorInput width, ValidGeneratorInput mul, ValidGeneratorInput add)
    : CookbookFilterBase(std::move(input), {std::move(freq), std::move(width), 0.0}, 2, -1.0, std::move(mul),
                         std::move(add))
    , _widthMode(widthMode) {}

BiquadCoeffs RBJBandPassSkirt::Audio::design(const double* p, double sampleRate) const noexcept {
    return BiquadDesign::bandPassSkirt(p[0], p[1], _widthMode == WidthMode::bandwidth, sampleRate);
}

} // namespace QuenmoorSynth
