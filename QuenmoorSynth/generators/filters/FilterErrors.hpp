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
    };

    /// `generator` is the family's name, `channels` what the input has.
    static FilterError inputChannelCount(const std::string& generator, int64_t channels);
    static FilterError delayLength(const std::string& generator, double maxDelay, double sampleRate);

    Kind kind() const noexcept { return kind_; }

private:
    FilterError(Kind kind, std::string message)
        : Error(std::move(message))
        , kind_(kind) {}

    Kind kind_;
};

} // namespace QuenmoorSynth
