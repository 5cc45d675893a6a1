/*
 * Words the refusal of a construction value as one sentence, with the offending number at its end,
 * and keeps the value's name separately for callers.
 */
#include "QuenmoorSynth/generators/analysis/AnalysisErrors.hpp"

#include "QuenmoorSynth/platform/TextFormatting.hpp"

namespace QuenmoorSynth {

AnalysisError AnalysisError::parameter(const std::string& owner, const std::string& name, double value,
                                       const std::string& requirement) {
    return AnalysisError(Kind::parameter, name,
                         owner + " takes a " + name + " " + requirement + ", not " +
                             doubleDescription(value));
}

} // namespace QuenmoorSynth
