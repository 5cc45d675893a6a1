#pragma once

// What the stochastic, granular and plucked-string generators refuse when they are built: values from
// programs or graph text that they cannot take. Thrown on the owner thread only, before anything is
// allocated.

#include "QuenmoorSynth/platform/Error.hpp"

#include <cstdint>
#include <string>

namespace QuenmoorSynth {

class GranularError : public Error {
public:
    enum class Kind {
        /// A delay memory of maxDelayTime × sampleRate samples that is not finite, shorter than the generator
        /// needs or longer than its cap.
        delayLength,
    };

    /// `generator` is the class's name; the memory must hold `minimum` to `maximum` samples.
    static GranularError delayLength(const std::string& generator, double maxDelayTime, double sampleRate,
                                     int64_t minimum, int64_t maximum);

    Kind kind() const noexcept { return kind_; }

private:
    GranularError(Kind kind, std::string message)
        : Error(std::move(message))
        , kind_(kind) {}

    Kind kind_;
};

} // namespace QuenmoorSynth
