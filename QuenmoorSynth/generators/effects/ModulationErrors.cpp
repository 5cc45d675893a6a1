/*
 * Words the messages for values the modulation effects refuse: both factories test nothing
 * themselves, they build and return an error whose Kind fits the text, and throwing it is left to
 * the caller.
 */
#include "QuenmoorSynth/generators/effects/ModulationErrors.hpp"

#include "QuenmoorSynth/platform/TextFormatting.hpp"

namespace QuenmoorSynth {

ModulationError ModulationError::parameter(const std::string& generator, const std::string& name,
                                           double value, const std::string& requirement) {
    return ModulationError(Kind::parameter, generator + " takes a " + name + " " + requirement + ", not " +
                                                doubleDescription(value));
}

ModulationError ModulationError::delayLength(const std::string& generator, double maxDelayTime,
                                             double sampleRate) {
    // The sample limit follows modulationMaxDelaySamples, but "60 s at 192 kHz" is literal text,
    // so it has to be edited together with that constant.
    return ModulationError(Kind::delayLength, generator + " cannot hold " + doubleDescription(maxDelayTime) +
                                                  " s at " + doubleDescription(sampleRate) +
                                                  " samples per second: the memory must be at most " +
                                                  std::to_string(modulationMaxDelaySamples) +
                                                  " samples (60 s at 192 kHz)");
}

} // namespace QuenmoorSynth
