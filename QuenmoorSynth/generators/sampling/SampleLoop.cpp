/*
 * Builds the two errors with which a sample loop refuses a channel layout, each pairing a kind for
 * code to test with a message for people to read.
 */
#include "QuenmoorSynth/generators/sampling/SampleLoop.hpp"

namespace QuenmoorSynth {

SampleLoopError::SampleLoopError(Kind kind, std::string message)
    : Error(std::move(message))
    , kind_(kind) {}

SampleLoopError SampleLoopError::invalidChannelCount(int64_t channels) {
    return SampleLoopError(Kind::invalidChannelCount, "a sample loop needs 1 to " +
                                                          std::to_string(sampleLoopMaxChannels) +
                                                          " channels, not " + std::to_string(channels));
}

// Inputs count from 0: input 1 with 3 channels in a 2-channel loop reads "input 1 of a sample loop
// has 3 channels; it needs 1 or 2".
SampleLoopError SampleLoopError::inputChannelMismatch(int64_t input, int64_t inputChannels,
                                                      int64_t channels) {
    return SampleLoopError(Kind::inputChannelMismatch,
                           "input " + std::to_string(input) + " of a sample loop has " +
                               std::to_string(inputChannels) + " channels; it needs 1 or " +
                               std::to_string(channels));
}

} // namespace QuenmoorSynth
