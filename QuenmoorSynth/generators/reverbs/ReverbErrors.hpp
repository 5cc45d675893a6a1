#pragma once

// What the reverbs refuse when they are built: values from programs or graph text that they cannot take.
// Thrown on the owner thread only, before anything is allocated.

#include "QuenmoorSynth/platform/Error.hpp"

#include <cstdint>
#include <string>

namespace QuenmoorSynth {

class ReverbError : public Error {
public:
    enum class Kind {
        /// A sample rate that is not above 0 or above quenmoorMaxSupportedSampleRate.
        sampleRate,
        /// A value that would make a delay line longer than its limit or not finite (a pre-delay, a spread).
        lineLength,
        /// A convolution partition size that is not a power of two from 4 to 8192.
        partitionSize,
        /// An impulse response that is not valid, is empty, needs more than 16384 partitions or holds a
        /// sample that is not finite or above convolutionReverbMaxResponseMagnitude.
        impulseResponse,
        /// The FFT the convolution needs could not be made.
        fftSetup,
    };

    static ReverbError sampleRate(const std::string& generator, double sampleRate);
    /// `name` is the argument's ("preDelay", "spread"); `requirement` what it must be.
    static ReverbError lineLength(const std::string& generator, const std::string& name, double value,
                                  const std::string& requirement);
    static ReverbError partitionSize(int64_t partitionSize);
    /// `reason` says what is wrong with the buffer.
    static ReverbError impulseResponse(const std::string& reason);
    static ReverbError fftSetup(int64_t fftSize);

    Kind kind() const noexcept { return kind_; }

private:
    ReverbError(Kind kind, std::string message)
        : Error(std::move(message))
        , kind_(kind) {}

    Kind kind_;
};

} // namespace QuenmoorSynth
