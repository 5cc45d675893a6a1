/*
 * Computes a gain from a signal's own level and multiplies it into that same signal, for both
 * compression and expansion. Each _computeSamples hands its state to a shared segment routine,
 * which reads the parameters into a Curve, turns level into a target gain and moves the smoothed
 * gain towards it. A make-up input pointer decides which curve applies: present for the
 * compressor, null for the expander. The gain carries over from one segment to the next, so
 * segments must be computed in order.
 */
#include "QuenmoorSynth/generators/dynamics/CompressorExpander.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"
#include "QuenmoorSynth/platform/Defaults.hpp"

#include <cmath>
#include <utility>

namespace QuenmoorSynth {

// With R = 4, s is -0.75, so a level 12 dB over the threshold gets -9 dB. A half knee of 3 gives
// -0.5625 dB right at the threshold. The parabola is 0 at d = -h and s·h at d = h, so it joins
// both straight parts without a step. A NaN d fails both tests and gives 0 dB.
double compressorGainDb(double d, double s, double halfKnee) noexcept {
    // The first test also protects the division by 4h from a zero knee.
    if (halfKnee > 0.0 && std::abs(d) < halfKnee)
        return s * (d + halfKnee) * (d + halfKnee) / (4.0 * halfKnee);
    if (d > 0.0) return s * d;
    return 0.0;
}

// With R = 0.5, s is 1, so a level 10 dB under the threshold is lowered by another 10 dB, and a
// half knee of 3 gives -0.75 dB at the threshold.
double expanderGainDb(double d, double ratio, double halfKnee) noexcept {
    // Infinite when the ratio is 0, so each use below first tests ratio > 0.
    const double s = 1.0 / ratio - 1.0;
    if (halfKnee > 0.0 && std::abs(d) < halfKnee) {
        // For a ratio of 0 this k makes the knee reach -120 dB at its lower end when h is 1 or
        // more: h = 3 gives k = 40 and -40·36/12 = -120.
        const double k = ratio > 0.0 ? s : 120.0 / (halfKnee > 1.0 ? halfKnee : 1.0);
        return -k * (d - halfKnee) * (d - halfKnee) / (4.0 * halfKnee);
    }
    // The -120 dB applies to a ratio of 0 alone; a small positive ratio can go lower.
    if (d < 0.0) return ratio > 0.0 ? s * d : -120.0;
    return 0.0;
}

namespace {

/// exp(−1/(sr·time)) for a time above 0; 0 (no smoothing) for 0, a negative time or NaN.
double smoothingCoefficient(double sampleRate, double time) noexcept {
    return time > 0.0 ? std::exp(-1.0 / (sampleRate * time)) : 0.0;
}

/// A time or width below 0, or NaN, counts as 0.
double atLeastZero(double value) noexcept {
    return value >= 0.0 ? value : 0.0;
}

/// The level in dB of a magnitude, floored at −180 dB.
double levelDb(double magnitude) noexcept {
    return 20.0 * std::log10(magnitude < 1e-9 ? 1e-9 : magnitude);
}

/// One segment's reading of the curve's parameters.
struct Curve {
    bool compressor;
    double threshold;
    double ratio;
    // Read by the compressor curve only. The expander works out its own from the ratio, so the
    // infinity stored here for a ratio of 0 is never used.
    double slope;
    double halfKnee;
    // A linear factor, already converted from dB.
    double makeup;
    double attackCoefficient;
    double releaseCoefficient;

    // Make-up is part of the target, so a change in it is smoothed by attack and release like any
    // other gain change.
    double target(double level) const noexcept {
        const double d = level - threshold;
        if (compressor) return std::pow(10.0, compressorGainDb(d, slope, halfKnee) / 20.0) * makeup;
        return std::pow(10.0, expanderGainDb(d, ratio, halfKnee) / 20.0);
    }
    // Attack means that the gain is falling. For the expander that happens as the signal drops
    // below the threshold, and release applies as it comes back up. With c = 0.5, a gain of 1 and
    // a target of 0.5 give 0.75.
    double step(double target, double previous) const noexcept {
        const double c = target < previous ? attackCoefficient : releaseCoefficient;
        return (1.0 - c) * target + c * previous;
    }
};

double parameter(const ValidGeneratorInput& input, bool isGenerator, const SynthGraph& graph, int64_t count) {
    return lastGeneratorSampleOrFloat(input, isGenerator, graph, count);
}

// Every parameter is clamped here, so the curve functions can rely on a ratio in range and a knee
// that is not negative. makeupIsGenerator is read only when makeupGain is not null.
Curve readCurve(const DynamicsBase& dynamics, const ValidGeneratorInput* makeupGain, bool makeupIsGenerator,
                const SynthGraph& graph, int64_t count) {
    const double sr = graph.engine->sampleRate();
    const double threshold =
        parameter(dynamics._thresholdInput, dynamics._thresholdIsGenerator, graph, count);
    double ratio = parameter(dynamics._ratioInput, dynamics._ratioIsGenerator, graph, count);
    const double attack =
        atLeastZero(parameter(dynamics._attackInput, dynamics._attackIsGenerator, graph, count));
    const double release =
        atLeastZero(parameter(dynamics._releaseInput, dynamics._releaseIsGenerator, graph, count));
    const double knee =
        atLeastZero(parameter(dynamics._kneeWidthInput, dynamics._kneeWidthIsGenerator, graph, count));
    Curve curve{};
    curve.compressor = makeupGain != nullptr;
    if (curve.compressor) {
        // Catches NaN too. An infinite ratio passes and gives a slope of -1, which holds levels
        // above the knee at the threshold.
        if (!(ratio >= 1.0)) ratio = 1.0;
        curve.makeup = std::pow(10.0, parameter(*makeupGain, makeupIsGenerator, graph, count) / 20.0);
    } else {
        // NaN needs its own test because it would fail both range comparisons and stay in place.
        if (std::isnan(ratio) || ratio > 1.0)
            ratio = 1.0;
        else if (ratio < 0.0)
            ratio = 0.0;
        curve.makeup = 1.0;
    }
    curve.threshold = threshold;
    curve.ratio = ratio;
    curve.slope = 1.0 / ratio - 1.0;
    curve.halfKnee = knee * 0.5;
    curve.attackCoefficient = smoothingCoefficient(sr, attack);
    curve.releaseCoefficient = smoothingCoefficient(sr, release);
    return curve;
}

/// The gain as stored between segments: 0 below 1e-30, unity again when it stopped being finite.
double storedGain(double gain) noexcept {
    return std::isfinite(gain) ? denormalsToZero(gain) : 1.0;
}

// Measures the level from each raw frame, without averaging; all smoothing is done on the gain.
BlockView audioSegment(DynamicsBase& dynamics, SampleBlock& result, const ValidGeneratorInput* makeupGain,
                       bool makeupIsGenerator, const SynthGraph& graph, int64_t count) {
    if (count < 1) return result.view();
    const Curve curve = readCurve(dynamics, makeupGain, makeupIsGenerator, graph, count);
    const ChannelView signal = dynamics._input.calculatedSamples(graph, count).firstChannel();
    double* out = result.channel(0);
    // Silence leaves the stored gain as it was, so the signal resumes from the same gain when a
    // channel returns.
    if (!signal) {
        for (int64_t i = 0; i < count; ++i)
            out[i] = 0.0;
        return result.view();
    }
    double g = dynamics._prevGain;
    for (int64_t i = 0; i < count; ++i) {
        const double x = sampleOrZero(signal.data, i, signal.length);
        // The gain is updated before it is applied, so a frame is already scaled by the step it
        // caused.
        g = curve.step(curve.target(levelDb(std::abs(x))), g);
        out[i] = x * g;
    }
    dynamics._prevGain = storedGain(g);
    return result.view();
}

// The ramp's start is kept apart from the smoothed gain because the two differ after a segment
// without a channel: the ramp restarts from 0, while the gain keeps its value.
BlockView controlSegment(DynamicsBase& dynamics, double& rampTarget, double& previousOutputValue,
                         SampleBlock& result, const ValidGeneratorInput* makeupGain, bool makeupIsGenerator,
                         const SynthGraph& graph, int64_t count) {
    const Curve curve = readCurve(dynamics, makeupGain, makeupIsGenerator, graph, count);
    const ChannelView signal = dynamics._input.calculatedSamples(graph, count).firstChannel();
    double* out = result.channel(0);
    if (!signal) {
        for (int64_t i = 0; i < count; ++i)
            out[i] = 0.0;
        rampTarget = 0.0;
        previousOutputValue = 0.0;
        return result.view();
    }
    const int64_t n = count < signal.length ? count : signal.length;
    // Starting at 0 gives an empty channel the -180 dB floor as its level; NaN samples fail the
    // comparison and are skipped.
    double peak = 0.0;
    for (int64_t i = 0; i < n; ++i)
        if (std::abs(signal.data[i]) > peak) peak = std::abs(signal.data[i]);
    // Cleaned before use, so the ramp is drawn towards a finite gain.
    const double g = storedGain(curve.step(curve.target(levelDb(peak)), dynamics._prevGain));
    // Must be read before rampTarget is replaced below.
    const double r0 = rampTarget;
    dynamics._prevGain = g;
    rampTarget = g;
    // A gain going from 1 to 0.5 over 4 frames is applied as 0.875, 0.75, 0.625, 0.5, so the next
    // segment carries on from exactly g.
    for (int64_t j = 0; j < count; ++j)
        out[j] = sampleOrZero(signal.data, j, signal.length) *
                 (r0 + static_cast<double>(j + 1) * (g - r0) / static_cast<double>(count));
    // Records the last scaled sample, not the gain. The test avoids reading before the buffer when
    // the segment is empty.
    if (count > 0) previousOutputValue = out[count - 1];
    return result.view();
}

} // namespace

DynamicsBase::DynamicsBase(GeneratorConformance conformance, ValidGeneratorInput in,
                           ValidGeneratorInput threshold, ValidGeneratorInput ratio,
                           ValidGeneratorInput attack, ValidGeneratorInput release,
                           ValidGeneratorInput kneeWidth)
    : GeneratorBase(conformance, 1)
    , _input(in._resolvedInput())
    , _thresholdInput(threshold._resolvedInput())
    , _ratioInput(ratio._resolvedInput())
    , _attackInput(attack._resolvedInput())
    , _releaseInput(release._resolvedInput())
    , _kneeWidthInput(kneeWidth._resolvedInput())
    , _thresholdIsGenerator(_thresholdInput.isGenerator())
    , _ratioIsGenerator(_ratioInput.isGenerator())
    , _attackIsGenerator(_attackInput.isGenerator())
    , _releaseIsGenerator(_releaseInput.isGenerator())
    , _kneeWidthIsGenerator(_kneeWidthInput.isGenerator()) {}

Compressor::Base::Base(GeneratorConformance conformance, ValidGeneratorInput in,
                       ValidGeneratorInput threshold, ValidGeneratorInput ratio, ValidGeneratorInput attack,
                       ValidGeneratorInput release, ValidGeneratorInput kneeWidth,
                       ValidGeneratorInput makeupGain)
    : DynamicsBase(conformance, std::move(in), std::move(threshold), std::move(ratio), std::move(attack),
                   std::move(release), std::move(kneeWidth))
    , _makeupGainInput(makeupGain._resolvedInput())
    , _makeupGainIsGenerator(_makeupGainInput.isGenerator()) {}

Compressor::Audio::Audio(ValidGeneratorInput in, ValidGeneratorInput threshold, ValidGeneratorInput ratio,
                         ValidGeneratorInput attack, ValidGeneratorInput release,
                         ValidGeneratorInput kneeWidth, ValidGeneratorInput makeupGain)
    : Base(GeneratorConformance::audioGenerator, std::move(in), std::move(threshold), std::move(ratio),
           std::move(attack), std::move(release), std::move(kneeWidth), std::move(makeupGain)) {}

// Passing the address of the make-up input is what selects the compressor curve.
BlockView Compressor::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    return audioSegment(*this, _result, &_makeupGainInput, _makeupGainIsGenerator, graph, count);
}

Compressor::Control::Control(ValidGeneratorInput in, ValidGeneratorInput threshold, ValidGeneratorInput ratio,
                             ValidGeneratorInput attack, ValidGeneratorInput release,
                             ValidGeneratorInput kneeWidth, ValidGeneratorInput makeupGain)
    : Base(GeneratorConformance::blockRateControlGenerator, std::move(in), std::move(threshold),
           std::move(ratio), std::move(attack), std::move(release), std::move(kneeWidth),
           std::move(makeupGain)) {}

BlockView Compressor::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    return controlSegment(*this, _rampTarget, previousOutputValue, _result, &_makeupGainInput,
                          _makeupGainIsGenerator, graph, count);
}

Expander::Audio::Audio(ValidGeneratorInput in, ValidGeneratorInput threshold, ValidGeneratorInput ratio,
                       ValidGeneratorInput attack, ValidGeneratorInput release, ValidGeneratorInput kneeWidth)
    : Base(GeneratorConformance::audioGenerator, std::move(in), std::move(threshold), std::move(ratio),
           std::move(attack), std::move(release), std::move(kneeWidth)) {}

// The null pointer selects the expander curve with a make-up factor of 1, and the false beside it
// is then not read.
BlockView Expander::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    return audioSegment(*this, _result, nullptr, false, graph, count);
}

Expander::Control::Control(ValidGeneratorInput in, ValidGeneratorInput threshold, ValidGeneratorInput ratio,
                           ValidGeneratorInput attack, ValidGeneratorInput release,
                           ValidGeneratorInput kneeWidth)
    : Base(GeneratorConformance::blockRateControlGenerator, std::move(in), std::move(threshold),
           std::move(ratio), std::move(attack), std::move(release), std::move(kneeWidth)) {}

BlockView Expander::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    return controlSegment(*this, _rampTarget, previousOutputValue, _result, nullptr, false, graph, count);
}

} // namespace QuenmoorSynth
