/*
 * Builds the exceptions raised for spatial generator arguments that cannot be used: each factory
 * composes the whole message, then passes it with the matching kind to the one private
 * constructor, which gives the text to the Error base.
 */
#include "QuenmoorSynth/generators/spatial/SpatialError.hpp"

#include "QuenmoorSynth/platform/TextFormatting.hpp"

#include <utility>

namespace QuenmoorSynth {

SpatialError SpatialError::wrongSourceChannelCount(std::string generator, int64_t expected, int64_t actual) {
    return SpatialError(Kind::wrongSourceChannelCount, generator + " needs a source of " +
                                                           std::to_string(expected) + " channels, not " +
                                                           std::to_string(actual));
}

SpatialError SpatialError::invalidLayout(std::string message) {
    return SpatialError(Kind::invalidLayout, std::move(message));
}

SpatialError SpatialError::invalidArgument(std::string generator, std::string argument, double value,
                                           std::string requirement) {
    // The name is copied into the text and not moved, because the return below still hands it to
    // the error, where argument() reads it.
    std::string message = generator + " cannot use " + argument + " " + doubleDescription(value) + ": " +
                          std::move(requirement);
    return SpatialError(Kind::invalidArgument, std::move(message), std::move(argument));
}

SpatialError::SpatialError(Kind kind, std::string message, std::string argument)
    : Error(std::move(message))
    , kind_(kind)
    , argument_(std::move(argument)) {}

} // namespace QuenmoorSynth
