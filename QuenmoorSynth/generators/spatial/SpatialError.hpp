#pragma once

// The error of building a four-channel, distance or ambisonic generator from arguments it cannot use: a
// source with the wrong number of channels, no loudspeaker, or a delay ring whose size or rate is not a
// sound number. Refused when the generator is built, never on the audio thread.

#include "QuenmoorSynth/platform/Error.hpp"

#include <cstdint>
#include <string>

namespace QuenmoorSynth {

class SpatialError : public Error {
public:
    enum class Kind {
        /// A B-format, A-format or UHJ source with another number of output channels than the generator
        /// needs.
        wrongSourceChannelCount,
        /// A decoder without loudspeakers, or a ring layout with fewer than 3 vertices or no layer.
        invalidLayout,
        /// A distance panner's delay time, speed of sound, cutoff or sample rate outside what it can use.
        invalidArgument,
    };

    static SpatialError wrongSourceChannelCount(std::string generator, int64_t expected, int64_t actual);
    static SpatialError invalidLayout(std::string message);
    /// `argument` is the constructor argument's name.
    static SpatialError invalidArgument(std::string generator, std::string argument, double value,
                                        std::string requirement);

    Kind kind() const noexcept { return kind_; }
    /// invalidArgument: the argument's name; empty otherwise.
    const std::string& argument() const noexcept { return argument_; }

private:
    SpatialError(Kind kind, std::string message, std::string argument = {});

    Kind kind_;
    std::string argument_;
};

} // namespace QuenmoorSynth
