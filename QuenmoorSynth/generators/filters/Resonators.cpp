/*
 * Two design functions turn a frequency and a decay time or bandwidth into gain and feedback
 * coefficients, and two sample loops run a block through the recursion, moving the coefficients
 * after each frame. TwoPoleResonator uses either cached or ramped coefficients; FormletKernel runs
 * two resonators on one input and subtracts one from the other. The output memories carry the ring
 * from block to block, so blocks have to be computed in order. Scaling and offset come last and
 * stay out of the feedback.
 */
#include "QuenmoorSynth/generators/filters/Resonators.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/filters/FilterInputs.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"
#include "QuenmoorSynth/platform/Defaults.hpp"

#include <cmath>
#include <numbers>
#include <utility>

namespace QuenmoorSynth {

// R is chosen so that R to the power T·sr is 0.001: a decay of 0.01 s at 48 kHz spans 480 frames
// and gives R ≈ 0.98571, b0 ≈ 0.01429. Both limits are written as <= tests, which a NaN fails, so
// it reaches the coefficients and the sample loop silences it.
ResonatorCoeffs resonatingCoefficients(double freq, double decayTime, double sampleRate) noexcept {
    const double f = freq <= 0.1 ? 0.1 : freq;
    const double t = decayTime <= 1e-6 ? 1e-6 : decayTime;
    const double r = std::exp(logOneThousandth / (t * sampleRate));
    return {1.0 - r, std::cos(f * 2.0 * std::numbers::pi / sampleRate) * (-2.0 * r), r * r};
}

ResonatorCoeffs ringingCoefficients(double freq, double bandwidth, double sampleRate) noexcept {
    const double f = freq < 0.1 ? 0.1 : freq;
    const double d = bandwidth <= 0.001 ? 0.0031415926535897933 : std::numbers::pi * bandwidth;
    // 100 Hz at 48 kHz gives d ≈ 314.16 and R ≈ 0.9935. The upper clamp acts below about 1.53 Hz
    // at that rate, so narrower bandwidths all ring alike. A NaN fails the first test and is
    // caught by the negated second one.
    double r = 1.0 - d / sampleRate;
    // A bandwidth past sr/π would take R below 0, which puts the poles on the other side of the circle: a
    // resonance at sr/2 − f, the narrower the wider the bandwidth asked. The widest ring is none at all.
    if (r > 0.9999)
        r = 0.9999;
    else if (!(r >= 0.0))
        r = 0.0;
    const double w = f * 2.0 * std::numbers::pi / sampleRate;
    return {std::sin(w) * (1.0 - r * r) * 0.5, std::cos(w) * (r * -2.0), r * r};
}

namespace {

/// The first and last value of a parameter over a block: elements 0 and min(count − 1, L − 1) of a
/// generator's first channel, or one floatValue for both.
struct Endpoints {
    double first;
    double last;
};

// count must be at least 1, or the last index would be −1; the callers return earlier for less. A
// generator with 16 samples asked for 64 gives elements 0 and 15, and one with no channel or an
// empty one falls back to floatValue.
Endpoints endpoints(const ValidGeneratorInput& input, bool isGenerator, const SynthGraph& graph,
                    int64_t count) {
    if (isGenerator) {
        const ChannelView c = input.calculatedSamples(graph, count).firstChannel();
        if (c && c.length >= 1) return {c.data[0], c.data[(count < c.length ? count : c.length) - 1]};
    }
    const double v = input.floatValue(graph);
    return {v, v};
}

/// A sample that is not finite (a frequency that is not, an infinite input) is silence, and the resonator
/// starts again from rest at once: the next usable sample rings from there, and none carries the fault on.
inline void restAfterNonFinite(double& out, double& y1, double& y2) noexcept {
    out = 0.0;
    y1 = 0.0;
    y2 = 0.0;
}

/// The resonator recursion over a block with coefficients moving linearly from `start` by `step` per frame
/// (a zero step keeps them).
void resonate(const ChannelView& signal, int64_t delivered, double* out, int64_t count, ResonatorCoeffs c,
              const ResonatorCoeffs& step, double& y1, double& y2) noexcept {
    double ya = y1, yb = y2;
    for (int64_t i = 0; i < count; ++i) {
        // Past the delivered samples the input is 0 and the resonator rings on.
        const double x = i < delivered ? signal.data[i] : 0.0;
        const double y = ((x * c.b0) - c.na1 * ya) - yb * c.na2;
        // Tested on every frame because a NaN or infinity in ya or yb would feed itself into the
        // frames that follow.
        if (!std::isfinite(y)) {
            restAfterNonFinite(out[i], ya, yb);
        } else {
            out[i] = y;
            yb = ya;
            ya = y;
        }
        // Stepping after use makes frame 0 take the start set exactly. c is a copy, so a cached
        // set handed in stays unchanged.
        c.b0 += step.b0;
        c.na1 += step.na1;
        c.na2 += step.na2;
    }
    y1 = denormalsToZero(ya);
    y2 = denormalsToZero(yb);
}

/// The per-frame increments that take `start` to `end` over count frames.
ResonatorCoeffs increments(const ResonatorCoeffs& start, const ResonatorCoeffs& end, int64_t count) noexcept {
    // A block of 64 has 63 steps between its first and last frame. With one frame the division
    // would be by 0, and infinity times a zero difference would be NaN.
    const double step = count == 1 ? 0.0 : 1.0 / static_cast<double>(count - 1);
    return {step * (end.b0 - start.b0), step * (end.na1 - start.na1), step * (end.na2 - start.na2)};
}

/// Formlet's resonator over a block: y = ((2R·cos ω)·y1 + (1 − R)·x) − R²·y2, coefficients ramped.
void formant(const ChannelView& signal, int64_t delivered, double* out, int64_t count, ResonatorCoeffs c,
             const ResonatorCoeffs& step, double& y1, double& y2) noexcept {
    double ya = y1, yb = y2;
    for (int64_t i = 0; i < count; ++i) {
        const double x = i < delivered ? signal.data[i] : 0.0;
        // The same recursion as in resonate with the terms added in another order, so the last
        // bits may differ; sharing one loop could change the output of one of them.
        const double y = (-c.na1 * ya + c.b0 * x) - c.na2 * yb;
        if (!std::isfinite(y)) {
            restAfterNonFinite(out[i], ya, yb);
        } else {
            out[i] = y;
            yb = ya;
            ya = y;
        }
        c.b0 += step.b0;
        c.na1 += step.na1;
        c.na2 += step.na2;
    }
    y1 = denormalsToZero(ya);
    y2 = denormalsToZero(yb);
}

} // namespace

TwoPoleResonator::TwoPoleResonator(Design design, ValidGeneratorInput input, ValidGeneratorInput freq,
                                   ValidGeneratorInput second, ValidGeneratorInput mul,
                                   ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::audioGenerator, 1)
    , inputSource(input._resolvedInput())
    , freqInput(freq._resolvedInput())
    , secondInput(second._resolvedInput())
    , freqIsGenerator(freqInput.isGenerator())
    , secondIsGenerator(secondInput.isGenerator())
    , _mulAdd(std::move(mul), std::move(add))
    , design_(design) {}

BlockView TwoPoleResonator::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    if (count < 1) return _result.view();
    const ChannelView signal = inputSource.calculatedSamples(graph, count).firstChannel();
    const int64_t delivered = deliveredSamples(signal, count);
    const double sr = graph.engine->sampleRate();
    if (!freqIsGenerator && !secondIsGenerator) {
        const double f = freqInput.floatValue(graph);
        const double s = secondInput.floatValue(graph);
        // The stored values start at −1, which no real sample rate equals, so the first block
        // computes. A NaN never equals itself and is recomputed each block.
        if (!(f == prevFreq && s == prevSecond && sr == prevSampleRate)) {
            cached = design_(f, s, sr);
            prevFreq = f;
            prevSecond = s;
            prevSampleRate = sr;
        }
        resonate(signal, delivered, _result.channel(0), count, cached, {}, y1, y2);
    } else {
        // A parameter that is not a generator has equal endpoints, so only the other one moves the
        // coefficients. Each block ramps afresh from its own first value; nothing is carried over
        // from the end set of the block before.
        const Endpoints f = endpoints(freqInput, freqIsGenerator, graph, count);
        const Endpoints s = endpoints(secondInput, secondIsGenerator, graph, count);
        const ResonatorCoeffs start = design_(f.first, s.first, sr);
        const ResonatorCoeffs end = design_(f.last, s.last, sr);
        resonate(signal, delivered, _result.channel(0), count, start, increments(start, end, count), y1, y2);
    }
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

ResonatingFilter::ResonatingFilter(ValidGeneratorInput input, ValidGeneratorInput freq,
                                   ValidGeneratorInput decayTime, ValidGeneratorInput mul,
                                   ValidGeneratorInput add)
    : TwoPoleResonator(resonatingCoefficients, std::move(input), std::move(freq), std::move(decayTime),
                       std::move(mul), std::move(add)) {}

RingingFilter::RingingFilter(ValidGeneratorInput input, ValidGeneratorInput freq,
                             ValidGeneratorInput bandwidth, ValidGeneratorInput mul, ValidGeneratorInput add)
    : TwoPoleResonator(ringingCoefficients, std::move(input), std::move(freq), std::move(bandwidth),
                       std::move(mul), std::move(add)) {}

// The decay resonator writes straight to the output and the attack resonator to scratch, so count
// may not exceed scratch's 512 elements.
BlockView FormletKernel::audio(FilterFamilyBase<3>& generator, State& state, const SynthGraph& graph,
                               int64_t count) {
    generator._checkCount(count);
    if (count < 1) return generator._result.view();
    const ChannelView signal = generator.inputSource.calculatedSamples(graph, count).firstChannel();
    const int64_t delivered = deliveredSamples(signal, count);
    const double sr = graph.engine->sampleRate();
    const auto& inputs = generator.parameterInputs;
    const auto& flags = generator.parameterIsGenerator;
    const Endpoints freq = endpoints(inputs[0], flags[0], graph, count);
    const Endpoints attack = endpoints(inputs[1], flags[1], graph, count);
    const Endpoints decay = endpoints(inputs[2], flags[2], graph, count);
    double* out = generator._result.channel(0);
    const ResonatorCoeffs decayStart = resonatingCoefficients(freq.first, decay.first, sr);
    const ResonatorCoeffs attackStart = resonatingCoefficients(freq.first, attack.first, sr);
    // Default steps are zero, so with three constant parameters the end sets need not be computed.
    ResonatorCoeffs decayStep, attackStep;
    if (flags[0] || flags[1] || flags[2]) {
        decayStep = increments(decayStart, resonatingCoefficients(freq.last, decay.last, sr), count);
        attackStep = increments(attackStart, resonatingCoefficients(freq.last, attack.last, sr), count);
    }
    formant(signal, delivered, out, count, decayStart, decayStep, state.yDecay1, state.yDecay2);
    formant(signal, delivered, state.scratch.data(), count, attackStart, attackStep, state.yAttack1,
            state.yAttack2);
    // With attack 0.01 s and decay 0.1 s at 48 kHz, a unit impulse into a resting pair gives
    // 0.00144 − 0.01429 ≈ −0.01285 on its first frame.
    for (int64_t i = 0; i < count; ++i)
        out[i] -= state.scratch[static_cast<size_t>(i)];
    generator._mulAdd.applyIfNeeded(generator._result, graph, count);
    return generator._result.view();
}

BlockView FormletKernel::control(FilterFamilyBase<3>& generator, State& state, const SynthGraph& graph,
                                 int64_t count) {
    generator._checkCount(count);
    if (count < 1) return generator._result.view();
    // Decay times are counted in control steps here: at 750 steps per second, 0.1 s is 75 steps
    // and R ≈ 0.912.
    const double rate = filterControlStepRate(graph);
    const double freq = generator.parameterInputs[0].floatValue(graph);
    const double attack = generator.parameterInputs[1].floatValue(graph);
    const double decay = generator.parameterInputs[2].floatValue(graph);
    const double x = generator.inputSource.floatValue(graph);
    const ChannelView one{&x, 1};
    double decayValue = 0.0, attackValue = 0.0;
    formant(one, 1, &decayValue, 1, resonatingCoefficients(freq, decay, rate), {}, state.yDecay1,
            state.yDecay2);
    formant(one, 1, &attackValue, 1, resonatingCoefficients(freq, attack, rate), {}, state.yAttack1,
            state.yAttack2);
    fillHeldResult(generator._result, decayValue - attackValue, generator.previousOutputValue,
                   generator._mulAdd, graph, count);
    return generator._result.view();
}

// The instantiations the header declares extern.
template struct FilterFamily<FormletKernel>;

} // namespace QuenmoorSynth
