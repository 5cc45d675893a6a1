/*
 * Implements a filter whose cutoff follows the loudness of its own input. Each call turns the
 * parameters into one set of clamped settings, then run goes sample by sample from rectified input
 * to smoothed envelope to cutoff to a two-integrator filter. The envelope and both integrators are
 * kept in the object between calls, so blocks must be run in order. The audio version stores each
 * sample, while the control version runs the same loop, keeps only the last output and ramps
 * towards it.
 */
#include "QuenmoorSynth/generators/filters/EnvelopeFilter.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/filters/FilterInputs.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"
#include "QuenmoorSynth/platform/Defaults.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace QuenmoorSynth {

namespace {

/// exp(−1/(T·sr)) for a time constant T > 0; 0 (a jump) otherwise, NaN included.
double followerCoefficient(double seconds, double sampleRate) noexcept {
    if (!(seconds > 0.0)) return 0.0;
    // A time of 0.01 s at 48000 Hz gives exp(-1/480), about 0.998.
    return std::exp(-1.0 / (seconds * sampleRate));
}

} // namespace

// The lower limits are written as "value >= limit ? value : limit", so a NaN falls to the limit.
// sampleRate must be positive as it is a divisor here; both callers return early for rates below
// 1.
MuTronIIISettings MuTronIIISettings::make(double sensitivity, double peak, double freqLo, double freqHi,
                                          double attackTime, double releaseTime, double sampleRate) noexcept {
    MuTronIIISettings settings;
    const double nyquist = 0.5 * sampleRate;
    settings.sensitivity = sensitivity >= 0.0 ? sensitivity : 0.0;
    double q = peak >= 1.0 ? peak : 1.0;
    // Capping q keeps the damping from falling below 1 / muTronIIIMaxPeak.
    if (q > muTronIIIMaxPeak) q = muTronIIIMaxPeak;
    settings.damping = 1.0 / q;
    // lo is settled first because hi is then raised to at least lo, which keeps the ratio at 1 or
    // more and its divisor above 0. At 48000 Hz a freqLo of 30000 puts both at 24000, and the
    // sweep stands still.
    double lo = freqLo >= muTronIIIMinFrequency ? freqLo : muTronIIIMinFrequency;
    if (lo > nyquist) lo = nyquist;
    double hi = freqHi >= lo ? freqHi : lo;
    if (hi > nyquist) hi = nyquist;
    settings.low = lo;
    settings.high = hi;
    settings.attackCoefficient = followerCoefficient(attackTime, sampleRate);
    settings.releaseCoefficient = followerCoefficient(releaseTime, sampleRate);
    settings.ratio = hi / lo;
    settings.radiansPerHertz = std::numbers::pi / sampleRate;
    return settings;
}

double MuTronIIISettings::cutoff(double e) const noexcept {
    // The sweep is exponential in e: with low 100 and high 1600 the ratio is 16, so an e of 0.5
    // gives 400, the geometric middle.
    return low * std::pow(ratio, e);
}

double MuTronIIISettings::frequencyCoefficient(double e) const noexcept {
    // The cutoff is at most half the sample rate, so the sine's angle stays within a quarter turn
    // and rises with the cutoff. The cap at 1 takes hold from a sixth of the sample rate, 8000 Hz
    // at 48000; a NaN also ends up as 1.
    const double f = 2.0 * std::sin(cutoff(e) * radiansPerHertz);
    return f < 1.0 ? f : 1.0;
}

// Each flag is taken from a resolved input, so the class must declare the inputs before the flags.
// A direction other than up counts as down.
MuTronIII::Base::Base(GeneratorConformance conformance, ValidGeneratorInput input, MuTronIIIMode mode,
                      MuTronIIISweep direction, ValidGeneratorInput sensitivity, ValidGeneratorInput peak,
                      ValidGeneratorInput freqLo, ValidGeneratorInput freqHi, ValidGeneratorInput attackTime,
                      ValidGeneratorInput releaseTime, ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(conformance, 1)
    , _inputSource(input._resolvedInput())
    , _sensitivityInput(sensitivity._resolvedInput())
    , _peakInput(peak._resolvedInput())
    , _freqLoInput(freqLo._resolvedInput())
    , _freqHiInput(freqHi._resolvedInput())
    , _attackInput(attackTime._resolvedInput())
    , _releaseInput(releaseTime._resolvedInput())
    , _inputIsGenerator(_inputSource.isGenerator())
    , _sensitivityIsGenerator(_sensitivityInput.isGenerator())
    , _peakIsGenerator(_peakInput.isGenerator())
    , _freqLoIsGenerator(_freqLoInput.isGenerator())
    , _freqHiIsGenerator(_freqHiInput.isGenerator())
    , _attackIsGenerator(_attackInput.isGenerator())
    , _releaseIsGenerator(_releaseInput.isGenerator())
    , _mode(mode)
    , _directionUp(direction == MuTronIIISweep::up)
    , _mulAdd(std::move(mul), std::move(add)) {}

// Processes count samples from the stored state and returns the last output before any
// multiply-add. Parameters are taken once, as their last held sample, so they stay constant within
// a block while the envelope moves the cutoff at every sample.
double MuTronIII::Base::run(const SynthGraph& graph, int64_t count, double sampleRate, double* out) {
    const MuTronIIISettings settings = MuTronIIISettings::make(
        lastHeldSampleOrFloat(_sensitivityInput, _sensitivityIsGenerator, graph, count),
        lastHeldSampleOrFloat(_peakInput, _peakIsGenerator, graph, count),
        lastHeldSampleOrFloat(_freqLoInput, _freqLoIsGenerator, graph, count),
        lastHeldSampleOrFloat(_freqHiInput, _freqHiIsGenerator, graph, count),
        lastHeldSampleOrFloat(_attackInput, _attackIsGenerator, graph, count),
        lastHeldSampleOrFloat(_releaseInput, _releaseIsGenerator, graph, count), sampleRate);

    ChannelView signal;
    double constant = 0.0;
    if (_inputIsGenerator)
        signal = _inputSource.calculatedSamples(graph, count).firstChannel();
    else
        constant = _inputSource.floatValue(graph);
    const int64_t delivered = deliveredSamples(signal, count);

    const double s = settings.sensitivity;
    const double d = settings.damping;
    const double ca = settings.attackCoefficient;
    const double cr = settings.releaseCoefficient;
    double amp = _prevAmp, low = _svfLow, band = _svfBand;
    double y = 0.0;
    for (int64_t i = 0; i < count; ++i) {
        const double x = _inputIsGenerator ? (i < delivered ? signal.data[i] : 0.0) : constant;

        const double r = std::fabs(x) * s;
        // The attack coefficient applies while the envelope is below the rectified input, the
        // release coefficient otherwise. With a coefficient of 0.9, an envelope at 0 facing a
        // level of 1 moves to 0.1, then 0.19.
        const double c = amp < r ? ca : cr;
        amp = denormalsToZero((1.0 - c) * r + c * amp);
        // The envelope feeds back into itself, so a NaN or infinity left in it would spoil the
        // samples that follow.
        if (!std::isfinite(amp)) amp = 0.0;
        // Only the copy e is limited to 0..1. An amp of 2.5 keeps the sweep at its end until the
        // release has brought it below 1.
        double e = amp > 0.0 ? (amp < 1.0 ? amp : 1.0) : 0.0;
        if (!_directionUp) e = 1.0 - e;
        const double f = settings.frequencyCoefficient(e);

        // The order matters: low uses the previous band, high uses the new low, and band uses the
        // new high. From rest with f 0.5, d 1 and a constant input of 1, the band goes to 0.5,
        // then to 0.625 as low reaches 0.25 and high 0.25.
        const double lowNext = low + f * band;
        const double high = x - lowNext - d * band;
        const double bandNext = band + f * high;
        if (!std::isfinite(lowNext) || !std::isfinite(bandNext) || !std::isfinite(high)) {
            // Clears both integrators so the filter starts again from rest on the next sample; the
            // envelope keeps its value.
            low = band = 0.0;
            y = 0.0;
        } else {
            low = denormalsToZero(lowNext);
            band = denormalsToZero(bandNext);
            switch (_mode) {
            case MuTronIIIMode::lowpass:
                y = low;
                break;
            case MuTronIIIMode::bandpass:
                y = band;
                break;
            case MuTronIIIMode::highpass:
                y = high;
                break;
            }
        }
        // The control version passes null and uses only the returned value.
        if (out != nullptr) out[i] = y;
    }
    _prevAmp = amp;
    _svfLow = low;
    _svfBand = band;
    return y;
}

MuTronIII::Audio::Audio(ValidGeneratorInput input, MuTronIIIMode mode, MuTronIIISweep direction,
                        ValidGeneratorInput sensitivity, ValidGeneratorInput peak, ValidGeneratorInput freqLo,
                        ValidGeneratorInput freqHi, ValidGeneratorInput attackTime,
                        ValidGeneratorInput releaseTime, ValidGeneratorInput mul, ValidGeneratorInput add)
    : Base(GeneratorConformance::audioGenerator, std::move(input), mode, direction, std::move(sensitivity),
           std::move(peak), std::move(freqLo), std::move(freqHi), std::move(attackTime),
           std::move(releaseTime), std::move(mul), std::move(add)) {}

BlockView MuTronIII::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    if (count < 1) return _result.view();
    const double sr = graph.engine->sampleRate();
    // The output is plain silence here: the multiply-add is not applied, so an add offset does not
    // appear, and the filter state is left alone.
    if (sr < 1.0) {
        _result.fill(0.0, count);
        return _result.view();
    }
    run(graph, count, sr, _result.channel(0));
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

MuTronIII::Control::Control(ValidGeneratorInput input, MuTronIIIMode mode, MuTronIIISweep direction,
                            ValidGeneratorInput sensitivity, ValidGeneratorInput peak,
                            ValidGeneratorInput freqLo, ValidGeneratorInput freqHi,
                            ValidGeneratorInput attackTime, ValidGeneratorInput releaseTime,
                            ValidGeneratorInput mul, ValidGeneratorInput add)
    : Base(GeneratorConformance::blockRateControlGenerator, std::move(input), mode, direction,
           std::move(sensitivity), std::move(peak), std::move(freqLo), std::move(freqHi),
           std::move(attackTime), std::move(releaseTime), std::move(mul), std::move(add)) {}

BlockView MuTronIII::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const double sr = graph.engine->sampleRate();
    if (sr < 1.0) {
        _result.fill(0.0, count);
        previousOutputValue = 0.0;
        return _result.view();
    }
    if (count < 1) {
        _rampTarget = previousOutputValue;
        return _result.view();
    }
    // The filter still runs over every input sample of the block, so its envelope and integrators
    // advance as they would at audio rate.
    const double y = run(graph, count, sr, nullptr);
    // The ramp is given the previous block's _rampTarget, so that field may be replaced by y only
    // after this call.
    previousOutputValue = fillRampedResult(_result, _rampTarget, y, _mulAdd, graph, count);
    _rampTarget = y;
    return _result.view();
}

} // namespace QuenmoorSynth
