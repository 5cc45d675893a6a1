/*
 * Holds the out-of-line definitions of the configuration record's constructor and the listener
 * interface's destructor.
 */
#include "QuenmoorSynth/engine/SynthesisEngineConfig.hpp"

#include "QuenmoorSynth/engine/AudioDriver.hpp"

namespace QuenmoorSynth {

// The members are const, so they get their values here or not at all. The six int64_t arguments
// after sampleRate share one type: swapping two of them still compiles.
SynthesisEngineConfig::SynthesisEngineConfig(int64_t blockSize, std::optional<int64_t> controlBlockSize,
                                             double sampleRate, int64_t numOutputChannels,
                                             int64_t numInputChannels, int64_t numAudioBuses,
                                             int64_t numControlBuses, int64_t eventQueueCapacity,
                                             int64_t maxEventsPerBlock, std::shared_ptr<AudioDriver> driver)
    : blockSize(blockSize)
    , controlBlockSize(controlBlockSize)
    , sampleRate(sampleRate)
    , numOutputChannels(numOutputChannels)
    , numInputChannels(numInputChannels)
    , numAudioBuses(numAudioBuses)
    , numControlBuses(numControlBuses)
    , eventQueueCapacity(eventQueueCapacity)
    , maxEventsPerBlock(maxEventsPerBlock)
    , driver(std::move(driver)) {}

// The only virtual member that is not pure; being defined out of line, it anchors the class's
// vtable in this translation unit under the Itanium C++ ABI.
SynthesisEngineListener::~SynthesisEngineListener() = default;

} // namespace QuenmoorSynth
