#pragma once

// SampleLoop: a custom audio-rate generator written as a callback instead of a class. It keeps a piece of
// user state, resolves its inputs into plain blocks, one per input with one array per output channel, and
// hands them with the state to the callback, which fills the output itself:
//
//     auto gain = make<SampleLoop<double>>(
//         [](int64_t) { return 0.0; }, std::vector<ValidGeneratorInput>{source, 0.5}, std::nullopt, 1.0, 0.0,
//         [](double& state, const SampleLoopInputs& in, int64_t channels, SampleBlock& out, int64_t count,
//            const SynthGraph&) {
//             for (int64_t c = 0; c < channels; ++c)
//                 for (int64_t i = 0; i < count; ++i)
//                     out.channel(c)[i] = in[0].channel(c)[i] * in[1].channel(c)[i];
//         });
//
// Channels: the given count, or else the largest input channel count (1 without inputs). Every input must
// have 1 channel or that many. Per block: a generator input is pulled once, a one-channel one copied into
// every channel, samples it does not deliver set to 0; any other input is read once (floatValue) and fills
// every sample; the output arrives zeroed for the block's count; after the callback the multiply-add
// follows. All blocks are allocated at construction; a block only copies.
//
// The callback runs on the audio thread once per block and must not allocate, lock or block. `state` is read
// and written there without a lock. A channel count below 1 or above sampleLoopMaxChannels, or an input of
// another channel count, throws SampleLoopError at construction.

#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"
#include "QuenmoorSynth/graph/SampleBlock.hpp"
#include "QuenmoorSynth/platform/Error.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace QuenmoorSynth {

/// Most output channels a SampleLoop takes: each input owns that many arrays, so the count is bounded before
/// anything is allocated. The same bound as PanN's and the bus generators'.
inline constexpr int64_t sampleLoopMaxChannels = 4096;

class SampleLoopError : public Error {
public:
    enum class Kind {
        /// A channel count below 1 or above sampleLoopMaxChannels.
        invalidChannelCount,
        /// An input whose channel count is neither 1 nor the generator's.
        inputChannelMismatch,
    };

    static SampleLoopError invalidChannelCount(int64_t channels);
    static SampleLoopError inputChannelMismatch(int64_t input, int64_t inputChannels, int64_t channels);

    Kind kind() const noexcept { return kind_; }

private:
    SampleLoopError(Kind kind, std::string message);

    Kind kind_;
};

/// The input blocks a SampleLoop hands its callback: inputs[i].channel(c)[sample].
using SampleLoopInputs = std::vector<SampleBlock>;

template <class State>
class SampleLoop final : public GeneratorBase {
public:
    /// Called once at construction with the final channel count; not kept.
    using MakeState = std::function<State(int64_t channels)>;
    /// The block function: state, the input blocks, the channel count, the output (zeroed for count samples),
    /// the sample count and the evaluation context.
    using Body = std::function<void(State& state, const SampleLoopInputs& inputs, int64_t channels,
                                    SampleBlock& output, int64_t count, const SynthGraph& graph)>;

    SampleLoop(const MakeState& makeState, const std::vector<ValidGeneratorInput>& inputs,
               std::optional<int64_t> channels, ValidGeneratorInput mul, ValidGeneratorInput add, Body body)
        : SampleLoop(resolve(inputs), channels, makeState, std::move(mul), std::move(add), std::move(body)) {}

    int64_t outputChannelCount() const override { return channels; }

    /// The user's state.
    State state;
    const int64_t channels;
    const std::vector<ValidGeneratorInput> inputs;
    const std::vector<bool> inputIsGenerator;
    /// Per input: its output channel count when it is a generator, else 1.
    const std::vector<int64_t> inputChannels;
    SampleLoopInputs _resolvedInputs;
    const Body body;
    const MulAddSpec _mulAdd;

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override {
        _checkCount(count);
        for (size_t k = 0; k < inputs.size(); ++k) {
            SampleBlock& target = _resolvedInputs[k];
            if (inputIsGenerator[k]) {
                const BlockView block = inputs[k].calculatedSamples(graph, count);
                const int64_t available = block.length < count ? block.length : count;
                for (int64_t c = 0; c < channels; ++c) {
                    const int64_t from = inputChannels[k] == 1 ? 0 : c;
                    const double* in = from < block.channelCount ? block.channel(from) : nullptr;
                    double* out = target.channel(c);
                    const int64_t copied = in != nullptr ? available : 0;
                    for (int64_t i = 0; i < copied; ++i)
                        out[i] = in[i];
                    for (int64_t i = copied; i < count; ++i)
                        out[i] = 0.0;
                }
            } else {
                target.fill(inputs[k].floatValue(graph), count);
            }
        }
        _result.fill(0.0, count);
        body(state, _resolvedInputs, channels, _result, count, graph);
        _mulAdd.applyIfNeeded(_result, graph, count);
        return _result.view();
    }

private:
    struct Resolved {
        std::vector<ValidGeneratorInput> inputs;
        std::vector<bool> isGenerator;
        std::vector<int64_t> channels;
    };

    static Resolved resolve(const std::vector<ValidGeneratorInput>& given) {
        Resolved resolved;
        for (const ValidGeneratorInput& input : given) {
            ValidGeneratorInput stored = input._resolvedInput();
            const bool generator = stored.isGenerator();
            resolved.isGenerator.push_back(generator);
            resolved.channels.push_back(generator ? stored.generator()->outputChannelCount() : 1);
            resolved.inputs.push_back(std::move(stored));
        }
        return resolved;
    }

    static int64_t checkedChannels(const Resolved& resolved, std::optional<int64_t> given) {
        int64_t channels = 1;
        if (given) {
            channels = *given;
        } else {
            for (int64_t inputChannels : resolved.channels)
                if (inputChannels > channels) channels = inputChannels;
        }
        if (channels < 1 || channels > sampleLoopMaxChannels)
            throw SampleLoopError::invalidChannelCount(channels);
        for (size_t k = 0; k < resolved.channels.size(); ++k)
            if (resolved.channels[k] != 1 && resolved.channels[k] != channels)
                throw SampleLoopError::inputChannelMismatch(static_cast<int64_t>(k), resolved.channels[k],
                                                            channels);
        return channels;
    }

    static SampleLoopInputs makeInputBlocks(size_t count, int64_t channels) {
        SampleLoopInputs blocks;
        blocks.reserve(count);
        for (size_t k = 0; k < count; ++k)
            blocks.emplace_back(channels);
        return blocks;
    }

    SampleLoop(Resolved resolved, std::optional<int64_t> given, const MakeState& makeState,
               ValidGeneratorInput mul, ValidGeneratorInput add, Body body)
        : SampleLoop(checkedChannels(resolved, given), resolved, makeState, std::move(mul), std::move(add),
                     std::move(body)) {}

    // Takes `resolved` by reference: the channel count is computed from it in the same argument list, so it
    // must not be moved from before the members are initialised.
    SampleLoop(int64_t channelCount, Resolved& resolved, const MakeState& makeState, ValidGeneratorInput mul,
               ValidGeneratorInput add, Body body)
        : GeneratorBase(GeneratorConformance::audioGenerator, channelCount)
        , state(makeState(channelCount))
        , channels(channelCount)
        , inputs(std::move(resolved.inputs))
        , inputIsGenerator(std::move(resolved.isGenerator))
        , inputChannels(std::move(resolved.channels))
        , _resolvedInputs(makeInputBlocks(inputs.size(), channelCount))
        , body(std::move(body))
        , _mulAdd(std::move(mul), std::move(add)) {}
};

} // namespace QuenmoorSynth
