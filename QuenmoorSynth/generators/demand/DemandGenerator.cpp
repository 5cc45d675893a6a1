/*
 * Gathers values by pulling the source itself, so the call moves it on for every holder.
 */
#include "QuenmoorSynth/generators/demand/DemandGenerator.hpp"

#include "QuenmoorSynth/generators/demand/patterns/PatternEngine.hpp"

namespace QuenmoorSynth {

std::vector<double> DemandGenerator::samples(int64_t count) {
    // Checked before the first pull, so a refused count leaves the source's position unchanged.
    if (count < 0 || count > demandMaxSampleCount)
        throw PatternError::countOutOfRange("DemandGenerator.samples", count, 0, demandMaxSampleCount);
    std::vector<double> values;
    for (int64_t i = 0; i < count; ++i) {
        const std::optional<double> value = nextValue();
        if (!value) break;
        values.push_back(*value);
    }
    return values;
}

} // namespace QuenmoorSynth
