/*
 * Constructs the part that the filter generators have in common and supplies the rates at which
 * their kernels step. Inputs are resolved and classified once, at construction, so the per-call
 * code picks its way of reading a parameter from a stored flag.
 */
#include "QuenmoorSynth/generators/filters/FilterFamily.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/filters/OnePoleLoops.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"

namespace QuenmoorSynth {

namespace {

/// Each input resolved, first to last.
template <std::size_t N, std::size_t... P>
std::array<ValidGeneratorInput, N> resolved(const std::array<ValidGeneratorInput, N>& inputs,
                                            std::index_sequence<P...>) {
    // One braced list fills the array, so the element type needs no default constructor.
    return {inputs[P]._resolvedInput()...};
}

template <std::size_t N>
std::array<bool, N> generatorFlags(const std::array<ValidGeneratorInput, N>& inputs) {
    std::array<bool, N> flags{};
    for (std::size_t p = 0; p < N; ++p)
        flags[p] = inputs[p].isGenerator();
    return flags;
}

} // namespace

// The flags are taken from the resolved parameterInputs, not from the constructor argument, so the
// class must go on declaring parameterInputs before parameterIsGenerator.
template <std::size_t ParameterCount>
FilterFamilyBase<ParameterCount>::FilterFamilyBase(GeneratorConformance conformance,
                                                   ValidGeneratorInput input,
                                                   std::array<ValidGeneratorInput, ParameterCount> parameters,
                                                   ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(conformance, 1)
    , inputSource(input._resolvedInput())
    , parameterInputs(resolved(parameters, std::make_index_sequence<ParameterCount>{}))
    , parameterIsGenerator(generatorFlags(parameterInputs))
    , _mulAdd(std::move(mul), std::move(add)) {}

// These match the extern template declarations in the header; a family with four parameters needs
// a further line in both places, or its constructor is undefined at link time.
template class FilterFamilyBase<1>;
template class FilterFamilyBase<2>;
template class FilterFamilyBase<3>;

double filterAudioStepRate(const SynthGraph& graph) {
    return graph.engine->sampleRate();
}

// The rate depends on the engine's block size, not on the count of the call.
double filterControlStepRate(const SynthGraph& graph) {
    return OnePoleLoops::controlStepRate(graph.engine->sampleRate(), graph.engine->blockSize());
}

} // namespace QuenmoorSynth
