#pragma once

// What the filter and delay generators refuse when they are built: values from programs or graph text that
// they cannot take. Thrown on the owner thread only, before anything is allocated.

#include "QuenmoorSynth/platform/Error.hpp"

#include <cstdint>
#include <string>

namespace QuenmoorSynth {

class FilterError : public Error {
public:
    enum class Kind {
        /// An input generator with another channel count than the one the generator takes.
        inputChannelCount,
        /// A delay memory of maxDelay × sampleRate samples that is not finite, negative, or longer than
        /// delayMaxLengthSamples.
        delayLength,
        /// A resonator bank's spec buffer that is missing, not of three channels, or (as a replacement) of
        /// another frame count than the bank's.
        specShape,
    };

    /// `generator` is the family's name, `channels` what the input has.
    static FilterError inputChannelCount(const std::string& generator, int64_t channels);
    static FilterError delayLength(const std::string& generator, double maxDelay, double sampleRate);
    /// `requirement` says what the generator needs ("a spec buffer of three channels"); channels and frames
    /// are what it was given (-1 for no buffer).
    static FilterError specShape(const std::string& generator, const std::string& requirement,
                                 int64_t channels, int64_t frames);

    Kind kind() const noexcept { return kind_; }

private:
    FilterError(Kind kind, std::string message)
        : Error(std::move(message))
        , kind_(kind) {}

    Kind kind_;
};

} // namespace QuenmoorSynth
