/*
 * Turns one signal into two channels by sending every sample through two four-section cascades
 * that differ in their coefficients and in a one-sample delay. The constructor admits a plain
 * input or a one-channel generator; each block then reads the input, runs both paths and applies
 * the multiply-add. Section memories and the delayed sample carry over between blocks, so blocks
 * must be computed in order.
 */
#include "QuenmoorSynth/generators/filters/Hilbert.hpp"

#include "QuenmoorSynth/generators/filters/FilterErrors.hpp"
#include "QuenmoorSynth/generators/filters/FilterInputs.hpp"
#include "QuenmoorSynth/platform/Defaults.hpp"

#include <cmath>
#include <utility>

namespace QuenmoorSynth {

namespace {

constexpr std::array<double, 4> squared(const std::array<double, 4>& c) {
    return {c[0] * c[0], c[1] * c[1], c[2] * c[2], c[3] * c[3]};
}

// Squared at compile time: 0.6923878 becomes about 0.4794. All eight squares stay below 1, which
// makes each section's feedback die away.
constexpr std::array<double, 4> recursionA = squared(Hilbert::hilbertCoeffA);
constexpr std::array<double, 4> recursionB = squared(Hilbert::hilbertCoeffB);

// Plain inputs pass unchecked. The returned reference may be to a temporary, so it must be copied
// within the same expression, as the constructor does.
const ValidGeneratorInput& checkedInput(const ValidGeneratorInput& input) {
    if (input.isGenerator() && input.generator()->outputChannelCount() != 1)
        throw FilterError::inputChannelCount("Hilbert", input.generator()->outputChannelCount());
    return input;
}

/// One sample through the four sections of a path; the last section's output. A non-finite value reaches
/// the last section's output in the same sample (every section adds its input), so checking that output is
/// enough: the path then restarts from rest and gives 0.
inline double
runPath(double u, std::array<double, Hilbert::hilbertSectionCount * Hilbert::hilbertStatePerSection>& state,
        const std::array<double, 4>& c) noexcept {
    for (int64_t k = 0; k < Hilbert::hilbertSectionCount; ++k) {
        double* s = state.data() + k * Hilbert::hilbertStatePerSection;
        // From rest, with c[k] = 0.4794 and the input 1, 0, 0, the outputs are 0.4794, 0 and
        // 0.4794 · 0.4794 − 1 = −0.7702.
        const double y = denormalsToZero((s[3] + u) * c[k] - s[1]);
        // The older word of each pair is overwritten first, and u is stored before it becomes the
        // next section's input.
        s[1] = s[0];
        s[0] = u;
        s[3] = s[2];
        s[2] = y;
        u = y;
    }
    if (!std::isfinite(u)) {
        // All four sections are cleared, since a bad value left in any of them would feed back
        // into later samples.
        state.fill(0.0);
        return 0.0;
    }
    return u;
}

} // namespace

Hilbert::Audio::Audio(ValidGeneratorInput input, ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::audioGenerator, 2)
    , _inputSource(checkedInput(input._resolvedInput()))
    , _inputIsGenerator(_inputSource.isGenerator())
    , _mulAdd(std::move(mul), std::move(add)) {}

std::shared_ptr<ChannelSelect::Audio> Hilbert::Audio::real() {
    return make<ChannelSelect::Audio>(shared_from_this(), 0);
}

std::shared_ptr<ChannelSelect::Audio> Hilbert::Audio::imag() {
    return make<ChannelSelect::Audio>(shared_from_this(), 1);
}

BlockView Hilbert::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    ChannelView signal;
    double constant = 0.0;
    if (_inputIsGenerator)
        signal = _inputSource.calculatedSamples(graph, count).firstChannel();
    else
        constant = _inputSource.floatValue(graph);
    const int64_t delivered = _inputIsGenerator ? deliveredSamples(signal, count) : 0;

    // With __restrict, neither channel may overlap the other or the signal being read.
    double* __restrict real = _result.channel(0);
    double* __restrict imag = _result.channel(1);
    double delayed = _pathADelayedInput;
    for (int64_t i = 0; i < count; ++i) {
        const double x = _inputIsGenerator ? (i < delivered ? signal.data[i] : 0.0) : constant;
        // Path A runs before delayed takes the new sample: for a fresh object and the input 5, 7
        // it is fed 0, 5 while path B is fed 5, 7.
        real[i] = runPath(delayed, _apStateA, recursionA);
        delayed = x;
        imag[i] = runPath(x, _apStateB, recursionB);
    }
    _pathADelayedInput = delayed;
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

} // namespace QuenmoorSynth
