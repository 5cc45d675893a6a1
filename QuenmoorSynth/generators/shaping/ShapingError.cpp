/*
 * Words the refusals of the shaping generators, stating what was needed next to what was given.
 */
#include "QuenmoorSynth/generators/shaping/ShapingError.hpp"

namespace QuenmoorSynth {

ShapingError ShapingError::tableShape(int64_t channels, int64_t count, int64_t requiredCount) {
    // A required count of 512 asks for "exactly 512 samples"; 0 means that no length is fixed yet,
    // so the text names the minimum of 2 instead.
    const std::string required = requiredCount > 0
                                     ? "one channel of exactly " + std::to_string(requiredCount) + " samples"
                                     : "one channel of at least 2 samples";
    return ShapingError(Kind::tableShape, "Waveshaper needs a table of " + required + ", not " +
                                              std::to_string(channels) + " channels of " +
                                              std::to_string(count) + " samples");
}

ShapingError ShapingError::oversampleFactor(int64_t factor) {
    return ShapingError(Kind::oversampleFactor,
                        "TriodeStage oversamples by 2 or 4, not by " + std::to_string(factor));
}

} // namespace QuenmoorSynth
