/*
 * Builds the errors that filter and delay generators throw when they refuse an argument. Each
 * factory only composes a message and sets the kind; it tests nothing, and the caller decides on
 * the refusal and throws the returned object.
 */
#include "QuenmoorSynth/generators/filters/FilterErrors.hpp"

#include "QuenmoorSynth/generators/delays/DelayLines.hpp"
#include "QuenmoorSynth/platform/TextFormatting.hpp"

namespace QuenmoorSynth {

FilterError FilterError::inputChannelCount(const std::string& generator, int64_t channels) {
    return FilterError(Kind::inputChannelCount, generator + " takes a one-channel input, not one of " +
                                                    std::to_string(channels) + " channels");
}

// The sample count in the text follows delayMaxLengthSamples, but "60 s at 192 kHz" (60 · 192000 =
// 11520000) is fixed wording, so a change of the constant must be repeated here.
FilterError FilterError::delayLength(const std::string& generator, double maxDelay, double sampleRate) {
    return FilterError(Kind::delayLength, generator + " cannot hold " + doubleDescription(maxDelay) +
                                              " s at " + doubleDescription(sampleRate) +
                                              " samples per second: both must be finite and not negative, "
                                              "and the memory at most " +
                                              std::to_string(delayMaxLengthSamples) +
                                              " samples (60 s at 192 kHz)");
}

FilterError FilterError::specShape(const std::string& generator, const std::string& requirement,
                                   int64_t channels, int64_t frames) {
    // A negative channel count alone selects the short text; frames is not looked at. With 2
    // channels and 100 frames the message ends "not a buffer of 2 channel(s) and 100 frame(s)".
    if (channels < 0) return FilterError(Kind::specShape, generator + " needs " + requirement);
    return FilterError(Kind::specShape, generator + " needs " + requirement + ", not a buffer of " +
                                            std::to_string(channels) + " channel(s) and " +
                                            std::to_string(frames) + " frame(s)");
}

} // namespace QuenmoorSynth
