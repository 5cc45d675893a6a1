/*
 * Multiplies a Hilbert pair of the input by a sine and cosine of one running phase and writes the
 * sum of the products to channel 0 and the difference to channel 1. The sample rate is checked
 * before the base class is built. Each block pulls the pair, then the shift, and carries the phase
 * on in _phase.
 */
#include "QuenmoorSynth/generators/effects/FrequencyShifter.hpp"

#include "QuenmoorSynth/generators/effects/EffectInputs.hpp"
#include "QuenmoorSynth/generators/effects/ModulationErrors.hpp"

#include <cmath>
#include <numbers>
#include <utility>

namespace QuenmoorSynth {

namespace {

double checkedSampleRate(double sampleRate) {
    // Written as a negated test so that NaN, which fails every comparison, throws too.
    if (!(sampleRate > 0.0 && std::isfinite(sampleRate)))
        throw ModulationError::parameter("FrequencyShifter", "sampleRate", sampleRate,
                                         "that is finite and above 0");
    return sampleRate;
}

} // namespace

FrequencyShifter::Audio::Audio(ValidGeneratorInput input, ValidGeneratorInput shiftHz, double sampleRate,
                               ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::audioGenerator, (checkedSampleRate(sampleRate), 2))
    , _hilbert(make<Hilbert::Audio>(std::move(input), 1.0, 0.0))
    , _shiftSource(shiftHz._resolvedInput())
    , _shiftIsGenerator(_shiftSource.isGenerator())
    , _twoPiOverSampleRate(2.0 * std::numbers::pi / sampleRate)
    , _mulAdd(std::move(mul), std::move(add)) {}

// Needs the generator to be held by a shared_ptr already, because shared_from_this hands out a
// share of it.
std::shared_ptr<ChannelSelect::Audio> FrequencyShifter::Audio::upper() {
    return make<ChannelSelect::Audio>(shared_from_this(), 0);
}

std::shared_ptr<ChannelSelect::Audio> FrequencyShifter::Audio::lower() {
    return make<ChannelSelect::Audio>(shared_from_this(), 1);
}

BlockView FrequencyShifter::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const BlockView pair = _hilbert->calculatedSamples(graph, count);
    const double* re = pair.channel(0);
    const double* im = pair.channel(1);
    const EffectInput shift = readEffectInput(_shiftSource, _shiftIsGenerator, graph, count);
    constexpr double twoPi = 2.0 * std::numbers::pi;
    double* __restrict upper = _result.channel(0);
    double* __restrict lower = _result.channel(1);
    double phase = _phase;
    for (int64_t i = 0; i < count; ++i) {
        const double step = shift.at(i) * _twoPiOverSampleRate;
        // A NaN or infinite step would stay in the phase for good, so it is skipped. For example,
        // 3.1 + 0.1 = 3.2 wraps to about −3.083.
        if (std::isfinite(step)) phase = std::remainder(step + phase, twoPi);
        const double s = std::sin(phase);
        const double c = std::cos(phase);
        upper[i] = re[i] * c + im[i] * s;
        lower[i] = re[i] * c - im[i] * s;
    }
    _phase = phase;
    // Scaling comes after the loop, so it leaves the oscillator's state untouched.
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

} // namespace QuenmoorSynth
