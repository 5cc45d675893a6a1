/*
 * Generates a repeating Gaussian bell, one per period, peaking at 1 in the middle of the cycle.
 * Both rates share the bell formula, the phase wrap and the stored phase. The audio form writes
 * each sample at the current phase and then advances, reading period and width per frame when they
 * are generators. The control form advances over the whole segment first, evaluates the bell once
 * at the segment's end and ramps to that value.
 */
#include "QuenmoorSynth/generators/oscillators/LFGauss.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/graph/ControlRamp.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace QuenmoorSynth {

namespace {

// Floors that keep the divisions below away from zero and negative divisors. A NaN passes through,
// because std::max returns its first argument when the comparison is false.
constexpr double minimumPeriod = 1e-6;
constexpr double minimumWidth = 1e-6;

/// The fractional part with the sign kept, plus 1 when negative.
double reducedPhase(double p) noexcept {
    // Examples: 2.75 gives 0.75 and -0.25 gives 0.75. A tiny negative value can round to exactly 1
    // after the addition, and an infinite one gives NaN.
    double r = p - std::trunc(p);
    if (r < 0.0) r += 1.0;
    return r;
}

inline double increment(double period, double sr) noexcept {
    return 1.0 / (std::max(period, minimumPeriod) * sr);
}

} // namespace

// p runs over one cycle and w is the standard deviation in half cycles. For w = 0.5, p = 0.5 gives
// u = 0 and a value of 1, and p = 0.75 gives u = 1 and about 0.607. A zero width leaves a spike at
// p = 0.5 and practically 0 elsewhere.
double LFGauss::Base::waveform(double p, double w) noexcept {
    const double u = (2.0 * p - 1.0) / std::max(w, minimumWidth);
    return std::exp(-0.5 * u * u);
}

double LFGauss::Base::wrappedPhase(double p) noexcept {
    // One subtraction covers increments below a whole cycle; larger or negative phases fall
    // through to the full reduction, as 3.5 does by way of 2.5 to 0.5. NaN fails each comparison
    // and is returned, so callers test for it.
    if (p >= 1.0) p -= 1.0;
    if (p >= 1.0 || p < 0.0) p = reducedPhase(p);
    return p;
}

LFGauss::Base::Base(GeneratorConformance conformance, ValidGeneratorInput period, ValidGeneratorInput width,
                    double phase, ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(conformance, 1)
    , periodInput(period._resolvedInput())
    , widthInput(width._resolvedInput())
    , periodIsGenerator(periodInput.isGenerator())
    , widthIsGenerator(widthInput.isGenerator())
    , _phase(reducedPhase(phase))
    , _startPhase(_phase)
    , _mulAdd(std::move(mul), std::move(add)) {}

LFGauss::Audio::Audio(ValidGeneratorInput period, ValidGeneratorInput width, double phase,
                      ValidGeneratorInput mul, ValidGeneratorInput add)
    : Base(GeneratorConformance::audioGenerator, std::move(period), std::move(width), phase, std::move(mul),
           std::move(add)) {}

BlockView LFGauss::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    if (count < 1) return _result.view();
    const double sr = graph.engine->sampleRate();

    // The increment: per frame from a period block, one for the call otherwise.
    ChannelView periods;
    bool periodsSilent = false;
    double constantIncrement = 0.0;
    if (periodIsGenerator) {
        periods = periodInput.calculatedSamples(graph, count).firstChannel();
        // A period generator without a channel holds the phase, unlike a block that is merely too
        // short.
        periodsSilent = !periods;
    } else {
        constantIncrement = increment(periodInput.floatValue(graph), sr);
    }
    ChannelView widths;
    double constantWidth = 0.0;
    if (widthIsGenerator)
        widths = widthInput.calculatedSamples(graph, count).firstChannel();
    else
        constantWidth = widthInput.floatValue(graph);

    double* out = _result.channel(0);
    double p = _phase;
    for (int64_t i = 0; i < count; ++i) {
        const double w =
            widthIsGenerator ? (widths && i < widths.length ? widths.data[i] : 0.0) : constantWidth;
        out[i] = waveform(p, w);
        double inc = constantIncrement;
        // Frames past the end of a short period block run at minimumPeriod, an increment of about
        // 20.83 cycles at 48 kHz, which the wrap cuts back to its fraction.
        if (periodIsGenerator)
            inc = periodsSilent ? 0.0 : increment(i < periods.length ? periods.data[i] : minimumPeriod, sr);
        p = wrappedPhase(p + inc);
    }
    // Once p is NaN no later increment can undo it, so the next call begins again from the start
    // phase.
    _phase = std::isfinite(p) ? p : _startPhase;
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

LFGauss::Control::Control(ValidGeneratorInput period, ValidGeneratorInput width, double phase,
                          ValidGeneratorInput mul, ValidGeneratorInput add)
    : Base(GeneratorConformance::blockRateControlGenerator, std::move(period), std::move(width), phase,
           std::move(mul), std::move(add)) {}

BlockView LFGauss::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    if (count < 1) return _result.view();
    const double sr = graph.engine->sampleRate();
    const double period = periodInput.floatValue(graph);
    const double width = widthInput.floatValue(graph);
    // With a period of 0.04 s at 48 kHz, a segment of 480 samples advances the phase by 0.25.
    _phase = wrappedPhase(_phase + static_cast<double>(count) / (std::max(period, minimumPeriod) * sr));
    if (!std::isfinite(_phase)) _phase = _startPhase;
    const double y = waveform(_phase, width);
    // The ramp works on the raw bell value; _mulAdd is handed over rather than applied here
    // beforehand.
    rampFromLastTarget(_result, _rampTarget, y, previousOutputValue, _mulAdd, graph, count);
    return _result.view();
}

} // namespace QuenmoorSynth
