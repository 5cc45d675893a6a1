#include "QuenmoorSynth/services/HalfbandOversamplers.hpp"

#include "QuenmoorSynth/platform/Precondition.hpp"

namespace QuenmoorSynth {

namespace {

std::array<double, 6> makeHalfbandCoefficients() {
    // Design values of the even taps, outermost first. They are rescaled so that the even taps sum to
    // exactly 0.25 (0.5 with their mirror images), which with the centre tap of 0.5 gives unit gain at DC.
    constexpr std::array<double, 6> design = {
        -0.0023149809904275693, 0.0054120947830147365, -0.015865887715102795,
        0.038545087945368525,   -0.08925790518529714,  0.3123787441829207,
    };
    double sum = 0.0;
    for (double value : design)
        sum += value;
    QM_PRECONDITION(sum > 0.0, "halfband design values must have a positive sum");
    std::array<double, 6> coefficients{};
    for (size_t k = 0; k < design.size(); ++k)
        coefficients[k] = design[k] * (0.25 / sum);
    return coefficients;
}

} // namespace

const std::array<double, 6>& halfbandCoefficients() {
    static const std::array<double, 6> coefficients = makeHalfbandCoefficients();
    return coefficients;
}

HalfbandDownsampler2x::HalfbandDownsampler2x()
    : coefs(halfbandCoefficients()) {}

void HalfbandDownsampler2x::reset() noexcept {
    delayLine.fill(0.0);
    writeIdx = 0;
}

HalfbandUpsampler2x::HalfbandUpsampler2x()
    : coefs(halfbandCoefficients()) {}

void HalfbandUpsampler2x::reset() noexcept {
    delayLine.fill(0.0);
    writeIdx = 0;
}

} // namespace QuenmoorSynth
