#include "QuenmoorSynth/generators/filters/FilterErrors.hpp"

namespace QuenmoorSynth {

FilterError FilterError::inputChannelCount(const std::string& generator, int64_t channels) {
    return FilterError(Kind::inputChannelCount, generator + " takes a one-channel input, not one of " +
                                                    std::to_string(channels) + " channels");
}

} // namespace QuenmoorSynth
