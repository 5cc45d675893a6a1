#pragma once

// How the modulation effects and the plucked strings read an input for one block: a generator's channel 0
// per sample, 0 past the end of a shorter block or everywhere when its block has no channel; any other
// input once per block through floatValue.
//
// Internal: the sources of the modulation effects, spatial distance and the plucked strings.

#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/SampleBlock.hpp"

#include <cstdint>

namespace QuenmoorSynth {

/// An input as read for one block.
struct EffectInput {
    /// The generator's samples (a single 0 when its block has no channel), or null for a value.
    const double* data = nullptr;
    /// How many of `data` the block delivers.
    int64_t delivered = 0;
    /// The value of a plain input.
    double value = 0.0;

    double at(int64_t i) const noexcept {
        if (data == nullptr) return value;
        return i < delivered ? data[i] : 0.0;
    }
};

inline EffectInput readEffectInput(const ValidGeneratorInput& input, bool isGenerator,
                                   const SynthGraph& graph, int64_t count) {
    EffectInput reading;
    if (isGenerator) {
        static constexpr double nothing = 0.0;
        const ChannelView channel = input.calculatedSamples(graph, count).firstChannel();
        reading.data = channel.data != nullptr ? channel.data : &nothing;
        reading.delivered = channel.data != nullptr ? (channel.length < count ? channel.length : count) : 0;
    } else {
        reading.value = input.floatValue(graph);
    }
    return reading;
}

} // namespace QuenmoorSynth
