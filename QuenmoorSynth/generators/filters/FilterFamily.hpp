#pragma once

// The shared form of the filter families that follow one signal with a few parameters at audio and at control
// rate (the decays, the lag smoothers, Slew, LeakDC): one template holds what they all declare, and a family
// is a kernel.
//
//   struct Decay : FilterFamily<DecayKernel> {};
//
// gives Decay::Audio(input, decayTime, mul, add) and Decay::Control(input, decayTime, mul, add).
//
// A kernel names its parameter count and its State (the filter memory, reachable as members of the generator)
// and supplies `audio` and `control`, the computations of one call. A one-pole kernel derives from
// OnePoleKernel and supplies only `samples` (a block) and `step` (one control step); OnePoleKernel reads the
// inputs the way every one-pole family does, and applies the rule of services/FiniteState.hpp to its State (a
// record of doubles): a memory that is no longer finite after a call starts again from rest.

#include "QuenmoorSynth/generators/filters/FilterInputs.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"
#include "QuenmoorSynth/graph/SampleBlock.hpp"
#include "QuenmoorSynth/services/FiniteState.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace QuenmoorSynth {

/// What every filter family holds: the signal, its parameters in argument order (each resolved, with whether
/// it is a generator, fixed when built) and the multiply-add stage; one output channel.
template <std::size_t ParameterCount>
class FilterFamilyBase : public GeneratorBase {
public:
    static constexpr std::size_t parameterCount = ParameterCount;

    const ValidGeneratorInput inputSource;
    const std::array<ValidGeneratorInput, ParameterCount> parameterInputs;
    const std::array<bool, ParameterCount> parameterIsGenerator;
    const MulAddSpec _mulAdd;

protected:
    FilterFamilyBase(GeneratorConformance conformance, ValidGeneratorInput input,
                     std::array<ValidGeneratorInput, ParameterCount> parameters, ValidGeneratorInput mul,
                     ValidGeneratorInput add);
};

extern template class FilterFamilyBase<1>;
extern template class FilterFamilyBase<2>;
extern template class FilterFamilyBase<3>;

/// Samples per second at audio rate, and steps per second at control rate (one step per engine block).
double filterAudioStepRate(const SynthGraph& graph);
double filterControlStepRate(const SynthGraph& graph);

namespace FilterFamilyDetail {

/// ValidGeneratorInput for every index of a pack: spells one constructor parameter per family parameter.
template <std::size_t>
struct ParameterInput {
    using type = ValidGeneratorInput;
};

} // namespace FilterFamilyDetail

/// A filter family: `Family::Audio(input, parameters..., mul, add)` and `Family::Control` with the same
/// arguments, computed by `Kernel::audio` and `Kernel::control`. Control is one step per segment
/// (blockRateControlGenerator).
template <class Kernel, class = std::make_index_sequence<Kernel::parameterCount>>
struct FilterFamily;

template <class Kernel, std::size_t... P>
struct FilterFamily<Kernel, std::index_sequence<P...>> {
    using Inputs = FilterFamilyBase<Kernel::parameterCount>;

    class Base : public Inputs, public Kernel::State {
    protected:
        using Inputs::Inputs;
    };

    class Audio final : public Base {
    public:
        Audio(ValidGeneratorInput input, typename FilterFamilyDetail::ParameterInput<P>::type... parameters,
              ValidGeneratorInput mul, ValidGeneratorInput add)
            : Base(GeneratorConformance::audioGenerator, std::move(input), {std::move(parameters)...},
                   std::move(mul), std::move(add)) {}

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override {
            return Kernel::audio(*this, *this, graph, count);
        }
    };

    class Control final : public Base {
    public:
        Control(ValidGeneratorInput input, typename FilterFamilyDetail::ParameterInput<P>::type... parameters,
                ValidGeneratorInput mul, ValidGeneratorInput add)
            : Base(GeneratorConformance::blockRateControlGenerator, std::move(input),
                   {std::move(parameters)...}, std::move(mul), std::move(add)) {}

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override {
            return Kernel::control(*this, *this, graph, count);
        }
    };

    using AudioType = Audio;
    using ControlType = Control;
};

/// The computations every one-pole family shares, for `struct K : OnePoleKernel<K, N>` with N parameters,
/// which supplies its State and
///   static void samples(State&, ChannelView signal, const Readings& parameters, double sampleRate,
///                       double* out, int64_t count) noexcept;   // count (at least 1) samples into out
///   static double step(State&, double x, const Values& parameters, double stepRate) noexcept;  // one step
template <class K, std::size_t N>
struct OnePoleKernel {
    static constexpr std::size_t parameterCount = N;
    /// The parameters as read for one audio call, and their single values for one control step.
    using Readings = std::array<ParameterReading, N>;
    using Values = std::array<double, N>;

    /// Audio rate: nothing for count 0; else the signal's first channel, then the parameters in order (a
    /// generator delivering a channel per sample, anything else once per call), the kernel, the multiply-add.
    template <class State>
    static BlockView audio(FilterFamilyBase<N>& generator, State& state, const SynthGraph& graph,
                           int64_t count) {
        generator._checkCount(count);
        if (count < 1) return generator._result.view();
        const ChannelView signal = generator.inputSource.calculatedSamples(graph, count).firstChannel();
        const double rate = filterAudioStepRate(graph);
        const Readings parameters = readParameters(generator, graph, count, std::make_index_sequence<N>{});
        K::samples(state, signal, parameters, rate, generator._result.channel(0), count);
        restartRecordIfNotFinite(static_cast<typename K::State&>(state));
        generator._mulAdd.applyIfNeeded(generator._result, graph, count);
        return generator._result.view();
    }

    /// Control rate: the parameters' and then the input's single values, one step, held over the segment.
    template <class State>
    static BlockView control(FilterFamilyBase<N>& generator, State& state, const SynthGraph& graph,
                             int64_t count) {
        generator._checkCount(count);
        const Values parameters = parameterValues(generator, graph, std::make_index_sequence<N>{});
        const double x = generator.inputSource.floatValue(graph);
        const double y = K::step(state, x, parameters, filterControlStepRate(graph));
        restartRecordIfNotFinite(static_cast<typename K::State&>(state));
        fillHeldResult(generator._result, y, generator.previousOutputValue, generator._mulAdd, graph, count);
        return generator._result.view();
    }

private:
    // Braced lists evaluate in order: the parameters are read first to last.
    template <std::size_t... P>
    static Readings readParameters(const FilterFamilyBase<N>& generator, const SynthGraph& graph,
                                   int64_t count, std::index_sequence<P...>) {
        return {
            readParameter(generator.parameterInputs[P], generator.parameterIsGenerator[P], graph, count)...};
    }

    template <std::size_t... P>
    static Values parameterValues(const FilterFamilyBase<N>& generator, const SynthGraph& graph,
                                  std::index_sequence<P...>) {
        return {generator.parameterInputs[P].floatValue(graph)...};
    }
};

} // namespace QuenmoorSynth
