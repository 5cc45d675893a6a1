/*
 * Turns one channel of signal into a smoothed level, or scales one signal by the measured level of
 * another. Each _computeSamples first pulls its parameters and signals through the graph, then
 * runs a recursive filter from state left by the previous block and writes that state back at the
 * end. Blocks must therefore be computed in order, once each. The audio follower and Balance work
 * frame by frame, while the control follower takes one step per block and draws a ramp to it.
 */
#include "QuenmoorSynth/generators/dynamics/AmplitudeFollower.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/dynamics/DynamicsErrors.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"
#include "QuenmoorSynth/platform/Defaults.hpp"

#include <cmath>
#include <utility>

namespace QuenmoorSynth {

namespace {

/// ln 10 / 2: 10^(v/2) = exp(v·ln 10/2).
constexpr double halfLnTen = 1.151292546497023;
constexpr double twoPi = 6.283185307179586;

// The time is how long the remaining distance takes to shrink to 1/e: at 48000 Hz, 0.01 s gives
// exp(-1/480), about 0.9979 kept per frame. Zero is split off to avoid a division by zero, and NaN
// fails the test too.
double smoothingCoefficient(double sampleRate, double time) noexcept {
    return time > 0.0 ? std::exp(-1.0 / (sampleRate * time)) : 0.0;
}

/// 0 below 1e-30; `rest` when not finite.
double stored(double value, double rest) noexcept {
    return std::isfinite(value) ? denormalsToZero(value) : rest;
}

} // namespace

// AmplitudeFollower

AmplitudeFollower::Base::Base(GeneratorConformance conformance, ValidGeneratorInput in,
                              ValidGeneratorInput attackTime, ValidGeneratorInput releaseTime)
    : GeneratorBase(conformance, 1)
    , _input(in._resolvedInput())
    , _attackInput(attackTime._resolvedInput())
    , _releaseInput(releaseTime._resolvedInput())
    , _attackIsGenerator(_attackInput.isGenerator())
    , _releaseIsGenerator(_releaseInput.isGenerator()) {}

void AmplitudeFollower::Base::coefficients(const SynthGraph& graph, int64_t count, double& ca, double& cr) {
    const double sr = graph.engine->sampleRate();
    const double attack = lastGeneratorSampleOrFloat(_attackInput, _attackIsGenerator, graph, count);
    const double release = lastGeneratorSampleOrFloat(_releaseInput, _releaseIsGenerator, graph, count);
    ca = smoothingCoefficient(sr, attack);
    cr = smoothingCoefficient(sr, release);
}

AmplitudeFollower::Audio::Audio(ValidGeneratorInput in, ValidGeneratorInput attackTime,
                                ValidGeneratorInput releaseTime)
    : Base(GeneratorConformance::audioGenerator, std::move(in), std::move(attackTime),
           std::move(releaseTime)) {}

BlockView AmplitudeFollower::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    // Leaves before any input is read, so an empty block does not move the envelope.
    if (count < 1) return _result.view();
    double ca = 0.0, cr = 0.0;
    coefficients(graph, count, ca, cr);
    const ChannelView signal = _input.calculatedSamples(graph, count).firstChannel();
    double* out = _result.channel(0);
    if (!signal) {
        for (int64_t i = 0; i < count; ++i)
            out[i] = _prevAmp;
        return _result.view();
    }
    double e = _prevAmp;
    for (int64_t i = 0; i < count; ++i) {
        const double a = std::abs(sampleOrZero(signal.data, i, signal.length));
        // The choice is made anew for each frame against the running envelope. With ca = 0.5 and e
        // = 0, two frames of magnitude 1 give 0.5 and then 0.75.
        const double c = e < a ? ca : cr;
        e = (1.0 - c) * a + c * e;
        out[i] = e;
    }
    // The check runs once per block, so after a NaN frame the rest of this block's output stays
    // NaN and only the next block starts from 0.
    _prevAmp = stored(e, 0.0);
    return _result.view();
}

AmplitudeFollower::Control::Control(ValidGeneratorInput in, ValidGeneratorInput attackTime,
                                    ValidGeneratorInput releaseTime)
    : Base(GeneratorConformance::blockRateControlGenerator, std::move(in), std::move(attackTime),
           std::move(releaseTime)) {}

BlockView AmplitudeFollower::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    double ca = 0.0, cr = 0.0;
    coefficients(graph, count, ca, cr);
    const ChannelView signal = _input.calculatedSamples(graph, count).firstChannel();
    double e = _prevAmp;
    if (signal) {
        // Frames beyond the channel would count as 0 and could not raise the peak, so the scan
        // just stops at the shorter length.
        const int64_t n = count < signal.length ? count : signal.length;
        // A NaN sample fails the comparison below and is passed over; an infinite one becomes the
        // peak.
        double peak = 0.0;
        for (int64_t i = 0; i < n; ++i)
            if (std::abs(signal.data[i]) > peak) peak = std::abs(signal.data[i]);
        const double c = _prevAmp < peak ? ca : cr;
        // Made finite before the ramp is drawn, so an infinite peak ramps the output to 0 instead
        // of spreading through it.
        e = stored((1.0 - c) * peak + c * _prevAmp, 0.0);
    }
    // The old target has to be saved before it is overwritten. Without a channel it equals e, and
    // the ramp is flat.
    const double r0 = _rampTarget;
    _prevAmp = e;
    _rampTarget = e;
    double* out = _result.channel(0);
    // Counting from j + 1 makes the last frame land on e, with no repeated value at the block
    // boundary: from 0 to 1 over 4 frames gives 0.25, 0.5, 0.75, 1.
    for (int64_t j = 0; j < count; ++j)
        out[j] = r0 + static_cast<double>(j + 1) * (e - r0) / static_cast<double>(count);
    previousOutputValue = e;
    return _result.view();
}

// Balance

namespace {

// The negated comparison also refuses NaN, which a plain smooth < 0 would let through.
double checkedSmooth(double smooth) {
    if (!(smooth >= 0.0)) throw DynamicsError::parameter("Balance", "smooth", smooth, "of 0 or more");
    return smooth;
}

} // namespace

Balance::Balance(ValidGeneratorInput in, ValidGeneratorInput test, ValidGeneratorInput hp, double smooth,
                 bool logDomain, ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::audioGenerator, 1)
    , _input(in._resolvedInput())
    , _testInput(test._resolvedInput())
    , _hpInput(hp._resolvedInput())
    , _hpIsGenerator(_hpInput.isGenerator())
    , _smooth(checkedSmooth(smooth))
    , _logDomain(logDomain)
    , _mulAdd(std::move(mul), std::move(add)) {}

BlockView Balance::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const ChannelView signal = _input.calculatedSamples(graph, count).firstChannel();
    const ChannelView test = _testInput.calculatedSamples(graph, count).firstChannel();
    double hp = lastGeneratorSampleOrFloat(_hpInput, _hpIsGenerator, graph, count);
    // NaN fails the comparison as well and becomes 0.001.
    if (!(hp >= 0.001)) hp = 0.001;
    const double sr = graph.engine->sampleRate();
    const double W = std::exp(-twoPi * hp / sr);
    const double w = _smooth > 0.0 ? std::exp(-1.0 / (sr * _smooth)) : 0.0;
    double msIn = _msIn, msTest = _msTest, gain = _gain, logState = _logState;
    double* out = _result.channel(0);
    for (int64_t i = 0; i < count; ++i) {
        const double x = signal ? sampleOrZero(signal.data, i, signal.length) : 0.0;
        const double y = test ? sampleOrZero(test.data, i, test.length) : 0.0;
        msIn = W * msIn + (1.0 - W) * (x * x);
        msTest = W * msTest + (1.0 - W) * (y * y);
        if (_logDomain) {
            // The small terms keep the quotient and logarithm finite in silence: with both means
            // at 0, L is 0 and the gain heads for 1. Means of 4 and 1 give L = 0.602, which the
            // halved exponent turns into an amplitude gain of 2.
            const double L = std::log10((msTest + 1e-20) / (msIn + 1e-20));
            logState = (1.0 - w) * L + w * logState;
            out[i] = x * std::exp(logState * halfLnTen);
        } else {
            // Here two silent signals give a ratio of 0, so the gain sinks towards 0, unlike in
            // the log branch.
            const double ratio = std::sqrt(msTest / (msIn + 1e-10));
            gain = w * gain + (1.0 - w) * ratio;
            out[i] = x * gain;
        }
    }
    if (_logDomain)
        _logState = stored(logState, 0.0);
    else
        _gain = stored(gain, 1.0);
    // Both means are dropped if either one is not finite, and the gain states go with them. This
    // must follow the stores above, because it overrides them.
    if (std::isfinite(msIn) && std::isfinite(msTest)) {
        _msIn = denormalsToZero(msIn);
        _msTest = denormalsToZero(msTest);
    } else {
        _msIn = _msTest = 0.0;
        _gain = 1.0;
        _logState = 0.0;
    }
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

} // namespace QuenmoorSynth
