#include "QuenmoorSynth/generators/filters/FilterErrors.hpp"

#include "QuenmoorSynth/generators/delays/DelayLines.hpp"
#include "QuenmoorSynth/platform/TextFormatting.hpp"

namespace QuenmoorSynth {

FilterError FilterError::inputChannelCount(const std::string& generator, int64_t channels) {
    return FilterError(Kind::inputChannelCount, generator + " takes a one-channel input, not one of " +
                                                    std::to_string(channels) + " channels");
}

FilterError FilterError::delayLength(const std::string& generator, double maxDelay, double sampleRate) {
    return FilterError(Kind::delayLength, generator + " cannot hold " + doubleDescription(maxDelay) +
                                              " s at " + doubleDescription(sampleRate) +
                                              " samples per second: both must be finite and not negative, "
                                              "and the memory at most " +
                                              std::to_string(delayMaxLengthSamples) +
                                              " samples (60 s at 192 kHz)");
}

} // namespace QuenmoorSynth
