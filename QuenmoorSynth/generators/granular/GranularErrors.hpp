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
        /// A construction value outside what the generator takes.
        parameter,
        /// A capture ring too short for the generator's window or below its minimum, or longer than its cap.
        captureSize,
    };

    /// `generator` is the class's name; the memory must hold `minimum` to `maximum` samples.
    static GranularError delayLength(const std::string& generator, double maxDelayTime, double sampleRate,
                                     int64_t minimum, int64_t maximum);
    /// `name` is the value's, `requirement` what it must be ("that is finite and above 0").
    static GranularError parameter(const std::string& generator, const std::string& name, double value,
                                   const std::string& requirement);
    /// A window of `windowSize` seconds needs a ring of `minimum` to `maximum` samples.
    static GranularError captureSize(const std::string& generator, int64_t captureSize, double windowSize,
                                     int64_t minimum, int64_t maximum);
    /// `generator` is the class's name; the ring must hold `minimum` to `maximum` frames.
    static GranularError captureSize(const std::string& generator, int64_t captureSize, int64_t minimum,
                                     int64_t maximum);

    Kind kind() const noexcept { return kind_; }

private:
    GranularError(Kind kind, std::string message)
        : Error(std::move(message))
        , kind_(kind) {}

    Kind kind_;
};

} // namespace QuenmoorSynth
