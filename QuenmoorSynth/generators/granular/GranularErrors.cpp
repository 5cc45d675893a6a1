/*
 * Builds the error values for rejected granular settings, each pairing a kind that code can test
 * with a sentence for the user. The functions only format what they are given: the caller has
 * already done the range check and passes in the limits it applied.
 */
#include "QuenmoorSynth/generators/granular/GranularErrors.hpp"

#include "QuenmoorSynth/platform/TextFormatting.hpp"

namespace QuenmoorSynth {

GranularError GranularError::delayLength(const std::string& generator, double maxDelayTime, double sampleRate,
                                         int64_t minimum, int64_t maximum) {
    return GranularError(Kind::delayLength,
                         generator + " cannot hold " + doubleDescription(maxDelayTime) + " s at " +
                             doubleDescription(sampleRate) + " samples per second: the memory must be " +
                             std::to_string(minimum) + " to " + std::to_string(maximum) + " samples");
}

// The requirement is spliced in after the parameter name, so it must read as a phrase: "density"
// with "above 0" gives "takes a density above 0, not" and then the value.
GranularError GranularError::parameter(const std::string& generator, const std::string& name, double value,
                                       const std::string& requirement) {
    return GranularError(Kind::parameter, generator + " takes a " + name + " " + requirement + ", not " +
                                              doubleDescription(value));
}

// For rings whose limits follow from a window length, which the message quotes in seconds.
GranularError GranularError::captureSize(const std::string& generator, int64_t captureSize, double windowSize,
                                         int64_t minimum, int64_t maximum) {
    return GranularError(Kind::captureSize,
                         generator + " cannot capture into " + std::to_string(captureSize) +
                             " samples: a window of " + doubleDescription(windowSize) + " s needs " +
                             std::to_string(minimum) + " to " + std::to_string(maximum) + " samples");
}

// Shares its kind with the overload above, so only the text tells them apart; the number of
// arguments picks between them.
GranularError GranularError::captureSize(const std::string& generator, int64_t captureSize, int64_t minimum,
                                         int64_t maximum) {
    return GranularError(Kind::captureSize, generator + " cannot capture " + std::to_string(captureSize) +
                                                " frames: the ring must hold " + std::to_string(minimum) +
                                                " to " + std::to_string(maximum) + " frames");
}

} // namespace QuenmoorSynth
