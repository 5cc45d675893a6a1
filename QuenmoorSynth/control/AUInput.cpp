/*
 * Turns a bus and channel pair into one engine audio bus and copies a block of it, widened from
 * float to double, into the generator's result. Both constructors refuse negative numbers, so the
 * compute step only has to rule out places that do not exist. The bus is looked up anew for every
 * block, so it follows the engine's current offset list and channel counts.
 */
#include "QuenmoorSynth/control/AUInput.hpp"

#include "QuenmoorSynth/engine/BusGenerators.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"

#include <algorithm>
#include <string>

namespace QuenmoorSynth {

namespace {
// Hands the value back so that the check can sit in the initializers of the const members.
int64_t checkedIndex(int64_t value, const char* what) {
    if (value < 0)
        throw BusGeneratorError(BusGeneratorError::Kind::negativeBusIndex,
                                std::string("AUInput.Audio needs a ") + what + " >= 0, got " +
                                    std::to_string(value));
    return value;
}
} // namespace

AUInput::Audio::Audio(int64_t busIndex, int64_t channel)
    : GeneratorBase(GeneratorConformance::audioGenerator, 1)
    , busIndex_(checkedIndex(busIndex, "bus index"))
    , channel_(checkedIndex(channel, "channel")) {}

AUInput::Audio::Audio(int64_t channel)
    : Audio(0, channel) {}

BlockView AUInput::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    double* to = _result.channel(0);
    SynthesisEngine& engine = *graph.engine;
    const std::vector<int64_t>& offsets = engine.auInputBusOffsets();
    const int64_t firstInput = engine.numOutputChannels();
    const int64_t inputEnd = firstInput + engine.numInputChannels();
    int64_t first = -1;
    if (busIndex_ < static_cast<int64_t>(offsets.size()))
        first = offsets[static_cast<size_t>(busIndex_)];
    else if (busIndex_ == 0)
        first = firstInput;
    const auto buses = engine.audioBuses();
    // Compared without forming first + channel_, which a huge channel could overflow.
    const bool reads = first >= 0 && channel_ < inputEnd - first && first + channel_ >= firstInput &&
                       first + channel_ < static_cast<int64_t>(buses.size());
    // With 2 outputs, 4 inputs and offsets {2, 4}, bus 1 channel 1 reads engine bus 5, while
    // channel 2 fails 2 < 6 - 4 and is silent.
    if (!reads) {
        std::fill_n(to, count, 0.0);
        return _result.view(count);
    }
    const float* from = buses[static_cast<size_t>(first + channel_)] + graph.busOffset;
    for (int64_t i = 0; i < count; ++i)
        to[i] = from[i];
    return _result.view(count);
}

} // namespace QuenmoorSynth
