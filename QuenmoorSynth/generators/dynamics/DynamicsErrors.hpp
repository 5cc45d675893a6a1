#pragma once

// What the dynamics generators refuse when they are built: values from programs or graph text that they
// cannot take. Thrown on the owner thread only, before anything is allocated.

#include "QuenmoorSynth/platform/Error.hpp"

#include <string>

namespace QuenmoorSynth {

class DynamicsError : public Error {
public:
    enum class Kind {
        /// A look-ahead or window time that is negative, not a number, or longer than
        /// dynamicsMaxDelaySeconds.
        delayTime,
        /// A sample rate that is not above 0 or above quenmoorMaxSupportedSampleRate.
        sampleRate,
        /// A construction value outside what the generator takes (Balance's smoothing time).
        parameter,
    };

    /// `name` is the argument's ("lookAheadTime", "dur").
    static DynamicsError delayTime(const std::string& generator, const std::string& name, double seconds);
    static DynamicsError sampleRate(const std::string& generator, double sampleRate);
    /// `requirement` says what the value must be ("that is 0 or more").
    static DynamicsError parameter(const std::string& generator, const std::string& name, double value,
                                   const std::string& requirement);

    Kind kind() const noexcept { return kind_; }

private:
    DynamicsError(Kind kind, std::string message)
        : Error(std::move(message))
        , kind_(kind) {}

    Kind kind_;
};

} // namespace QuenmoorSynth
