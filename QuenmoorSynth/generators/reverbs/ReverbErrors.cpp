/*
 * Builds the reverbs' construction errors: each factory pairs a kind, for code to test, with a
 * sentence naming the generator and what it refused, and returns the error for the caller to
 * throw.
 */
#include "QuenmoorSynth/generators/reverbs/ReverbErrors.hpp"

#include "QuenmoorSynth/platform/TextFormatting.hpp"

namespace QuenmoorSynth {

// The limit in the text is written out by hand, so it must be changed along with
// quenmoorMaxSupportedSampleRate.
ReverbError ReverbError::sampleRate(const std::string& generator, double sampleRate) {
    return ReverbError(Kind::sampleRate, generator + " takes a sample rate above 0 and at most 192000, not " +
                                             doubleDescription(sampleRate));
}

// The requirement follows the name directly, so it must read on from it: "preDelay" and "of at
// most 10 s" give "takes a preDelay of at most 10 s, not", then the value.
ReverbError ReverbError::lineLength(const std::string& generator, const std::string& name, double value,
                                    const std::string& requirement) {
    return ReverbError(Kind::lineLength, generator + " takes a " + name + " " + requirement + ", not " +
                                             doubleDescription(value));
}

ReverbError ReverbError::partitionSize(int64_t partitionSize) {
    return ReverbError(Kind::partitionSize, "ConvolutionReverb takes a partition size that is a power of two "
                                            "from 4 to 8192, not " +
                                                std::to_string(partitionSize));
}

ReverbError ReverbError::impulseResponse(const std::string& reason) {
    return ReverbError(Kind::impulseResponse, "ConvolutionReverb cannot use the impulse response: " + reason);
}

ReverbError ReverbError::fftSetup(int64_t fftSize) {
    return ReverbError(Kind::fftSetup, "ConvolutionReverb: failed to create FFT setup for fftSize " +
                                           std::to_string(fftSize));
}

} // namespace QuenmoorSynth
