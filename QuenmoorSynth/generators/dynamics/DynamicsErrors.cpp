/*
 * Builds the message for each kind of refused construction value, ending with the value that was
 * given.
 */
#include "QuenmoorSynth/generators/dynamics/DynamicsErrors.hpp"

#include "QuenmoorSynth/platform/TextFormatting.hpp"

namespace QuenmoorSynth {

// The 10 s is plain text, so it has to be changed together with dynamicsMaxDelaySeconds.
DynamicsError DynamicsError::delayTime(const std::string& generator, const std::string& name,
                                       double seconds) {
    return DynamicsError(Kind::delayTime,
                         generator + " takes a " + name + " of 0 to 10 s, not " + doubleDescription(seconds));
}

DynamicsError DynamicsError::sampleRate(const std::string& generator, double sampleRate) {
    return DynamicsError(Kind::sampleRate, generator +
                                               " takes a sample rate above 0 and at most 192000, not " +
                                               doubleDescription(sampleRate));
}

// The requirement is placed straight after the name: Balance's check yields "Balance takes a
// smooth of 0 or more, not" and then the value.
DynamicsError DynamicsError::parameter(const std::string& generator, const std::string& name, double value,
                                       const std::string& requirement) {
    return DynamicsError(Kind::parameter, generator + " takes a " + name + " " + requirement + ", not " +
                                              doubleDescription(value));
}

} // namespace QuenmoorSynth
