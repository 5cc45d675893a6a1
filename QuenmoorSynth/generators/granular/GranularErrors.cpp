#include "QuenmoorSynth/generators/granular/GranularErrors.hpp"

#include "QuenmoorSynth/platform/TextFormatting.hpp"

namespace QuenmoorSynth {

GranularError GranularError::delayLength(const std::string& generator, double maxDelayTime, double sampleRate,
                                         int64_t minimum, int64_t maximum) {
    return GranularError(Kind::delayLength,
                         generator + " cannot hold " + doubleDescription(maxDelayTime) + " s at " +
                             doubleDescription(sampleRate) + " samples per second: the memory must be " +
                             std::to_string(minimum) + " to " + std::to_string(maximum) + " samples");
}

} // namespace QuenmoorSynth
