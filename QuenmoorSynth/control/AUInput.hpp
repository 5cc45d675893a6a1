#pragma once

// The host's audio input inside a plug-in unit's synthesizer. A unit places its input buses on the engine's
// hardware input buses, one after the other, and leaves the first engine bus of each in the engine's
// auInputBusOffsets(); AUInput.Audio reads one channel of one of those buses. Outside a plug-in (an engine
// without that list) bus 0 is the first hardware input, so AUInput.Audio(channel) reads hardware input
// `channel`. A channel past its bus's own channels reads on into the next bus while it stays within the
// hardware inputs; anything else is silence.

#include "QuenmoorSynth/graph/Generator.hpp"

#include <cstdint>

namespace QuenmoorSynth {

struct AUInput {
    class Audio;
};

class AUInput::Audio : public GeneratorBase {
public:
    /// Throws BusGeneratorError (negativeBusIndex) for a negative bus index or channel.
    Audio(int64_t busIndex, int64_t channel);
    /// Input bus 0.
    explicit Audio(int64_t channel);

    int64_t busIndex() const noexcept { return busIndex_; }
    int64_t channel() const noexcept { return channel_; }

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;

private:
    const int64_t busIndex_;
    const int64_t channel_;
};

} // namespace QuenmoorSynth
