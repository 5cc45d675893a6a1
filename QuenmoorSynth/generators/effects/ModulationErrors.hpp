#pragma once

// What the modulation effects refuse when they are built: values from programs or graph text that they
// cannot take. Thrown on the owner thread only, before anything is allocated.

#include "QuenmoorSynth/platform/Error.hpp"

#include <cstdint>
#include <string>

namespace QuenmoorSynth {

/// The longest delay memory of the modulation effects, in samples: 60 s at 192 kHz.
inline constexpr int64_t modulationMaxDelaySamples = 11'520'000;

class ModulationError : public Error {
public:
    enum class Kind {
        /// A construction value outside what the generator takes.
        parameter,
        /// A delay memory of maxDelayTime × sampleRate samples that is not finite, negative or longer than
        /// modulationMaxDelaySamples.
        delayLength,
    };

    /// `generator` is the class's name, `name` the value's, `requirement` what it must be ("above 0").
    static ModulationError parameter(const std::string& generator, const std::string& name, double value,
                                     const std::string& requirement);
    static ModulationError delayLength(const std::string& generator, double maxDelayTime, double sampleRate);

    Kind kind() const noexcept { return kind_; }

private:
    ModulationError(Kind kind, std::string message)
        : Error(std::move(message))
        , kind_(kind) {}

    Kind kind_;
};

} // namespace QuenmoorSynth
