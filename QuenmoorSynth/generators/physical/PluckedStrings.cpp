#include "QuenmoorSynth/generators/physical/PluckedStrings.hpp"

#include "QuenmoorSynth/generators/effects/EffectInputs.hpp"
#include "QuenmoorSynth/generators/granular/GranularErrors.hpp"
#include "QuenmoorSynth/generators/physical/LoopFilterDelay.hpp"
#include "QuenmoorSynth/generators/physical/OutputDCBlocker.hpp"
#include "QuenmoorSynth/generators/physical/PhysicalModelErrors.hpp"
#include "QuenmoorSynth/services/FiniteState.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

namespace QuenmoorSynth {

std::optional<int64_t> stringLengthSamples(double maxDelayTime, double sampleRate) noexcept {
    if (!(std::isfinite(maxDelayTime) && std::isfinite(sampleRate))) return std::nullopt;
    const double n = std::ceil(maxDelayTime * sampleRate);
    if (!(n >= static_cast<double>(stringMinLengthSamples) &&
          n <= static_cast<double>(stringMaxLengthSamples)))
        return std::nullopt;
    return static_cast<int64_t>(n);
}

namespace {

size_t checkedLength(const char* generator, double maxDelayTime, double sampleRate) {
    const std::optional<int64_t> n = stringLengthSamples(maxDelayTime, sampleRate);
    if (!n)
        throw GranularError::delayLength(generator, maxDelayTime, sampleRate, stringMinLengthSamples,
                                         stringMaxLengthSamples);
    // A negative rate times a negative time gives a ring of usable length, and a string played at a negative
    // rate.
    if (!(sampleRate > 0.0)) throw GranularError::parameter(generator, "sampleRate", sampleRate, "above 0");
    return static_cast<size_t>(*n);
}

/// A coef given as a number must keep the loop filter stable: beyond ±1 it feeds back more than it takes in,
/// and the string grows without bound whatever the feedback.
const ValidGeneratorInput& checkedCoef(const char* generator, const ValidGeneratorInput& coef) {
    if (coef.kind() != ValidGeneratorInput::Kind::number && coef.kind() != ValidGeneratorInput::Kind::integer)
        return coef;
    const double value = coef.numberValue();
    if (!(value >= -1.0 && value <= 1.0)) throw PhysicalModelError::loopCoefficient(generator, value);
    return coef;
}

/// A feedback given as a number must keep the loop from gaining: the loop filter passes at most its input's
/// size, so beyond ±1 every trip adds to the ring, which reaches infinity within seconds.
const ValidGeneratorInput& checkedFeedback(const char* generator, const ValidGeneratorInput& feedback) {
    if (feedback.kind() != ValidGeneratorInput::Kind::number &&
        feedback.kind() != ValidGeneratorInput::Kind::integer)
        return feedback;
    const double value = feedback.numberValue();
    if (!(value >= -1.0 && value <= 1.0)) throw PhysicalModelError::loopFeedback(generator, value);
    return feedback;
}

/// A coef or feedback from a generator, held inside −1 … 1 (NaN passes, and the loop drops what it makes).
double withinUnity(double value) noexcept {
    if (value > 1.0) return 1.0;
    return value < -1.0 ? -1.0 : value;
}

/// The string's ring and loop filter, shared by both classes, for one block.
struct StringLoop {
    std::vector<double>& ring;
    int64_t& writePos;
    double& prevSample;
    const double sampleRate;

    /// The loop signal v of this sample, before anything is written at the write position.
    double loopValue(double freq, double feedback, double coef) noexcept {
        coef = withinUnity(coef);
        // Within ±1 the loop never gains: s lies between two ring samples, y between s and the filter's
        // last output, v within y. A feedback LFO that passed 1 for a moment peaked at 670 and went on to
        // infinity for good.
        feedback = withinUnity(feedback);
        const int64_t length = static_cast<int64_t>(ring.size());
        const double longest = static_cast<double>(length - 1);
        double d = sampleRate / freq;
        if (!(d <= longest)) d = longest; // also an infinite or undefined quotient
        if (!(d >= 1.0)) d = 1.0;
        // The loop filter delays the loop by its phase delay: the ring gives it back.
        double read = d - filterDelay(d, coef);
        if (!(read <= longest)) read = longest;
        if (!(read >= 1.0)) read = 1.0;
        const int64_t n = static_cast<int64_t>(read);
        const double f = read - static_cast<double>(n);
        const int64_t a = (writePos - n + 2 * length) % length;
        const int64_t b = (writePos - n - 1 + 2 * length) % length;
        const double s = (1.0 - f) * ring[static_cast<size_t>(a)] + f * ring[static_cast<size_t>(b)];
        const double y = coef * prevSample + (1.0 - std::abs(coef)) * s;
        prevSample = std::isfinite(y) ? y : 0.0;
        return feedback * y;
    }

    /// Writes the exciter (when excited) or the loop value and moves on.
    void write(bool excited, double exciter, double v) noexcept {
        double stored = 0.0;
        if (excited)
            stored = std::isfinite(exciter) ? exciter : 0.0;
        else if (std::abs(v) >= 1e-30 && std::isfinite(v))
            stored = v;
        ring[static_cast<size_t>(writePos)] = stored;
        writePos = writePos + 1 == static_cast<int64_t>(ring.size()) ? 0 : writePos + 1;
    }

    LoopFilterDelay filterDelay{};
};

/// A string whose state stopped being finite (the ring keeps only finite samples, but the output high-pass
/// takes differences that can overflow) starts again from rest after the block.
void restartString(std::vector<double>& ring, double& prevSample, LeakDCKernel::State& dc) noexcept {
    if (allFinite(prevSample, dc.x1, dc.y1)) return;
    std::fill(ring.begin(), ring.end(), 0.0);
    prevSample = 0.0;
    dc = {};
}

} // namespace

// KarplusStrong

KarplusStrong::Audio::Audio(ValidGeneratorInput exciter, ValidGeneratorInput trigger,
                            ValidGeneratorInput freq, ValidGeneratorInput feedback, ValidGeneratorInput coef,
                            double sampleRate, double maxDelayTime, ValidGeneratorInput mul,
                            ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::audioGenerator,
                    (checkedLength("KarplusStrong", maxDelayTime, sampleRate), 1))
    , _exciterSource(exciter._resolvedInput())
    , _exciterIsGenerator(_exciterSource.isGenerator())
    , _triggerSource(trigger._resolvedInput())
    , _triggerIsGenerator(_triggerSource.isGenerator())
    , _freqSource(freq._resolvedInput())
    , _freqIsGenerator(_freqSource.isGenerator())
    , _feedbackSource(checkedFeedback("KarplusStrong", feedback._resolvedInput()))
    , _feedbackIsGenerator(_feedbackSource.isGenerator())
    , _coefSource(checkedCoef("KarplusStrong", coef._resolvedInput()))
    , _coefIsGenerator(_coefSource.isGenerator())
    , _sampleRate(sampleRate)
    , _delayLine(checkedLength("KarplusStrong", maxDelayTime, sampleRate), 0.0)
    , _dcPole(physicalModelDCPole(sampleRate))
    , _mulAdd(std::move(mul), std::move(add)) {}

BlockView KarplusStrong::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const EffectInput exciter = readEffectInput(_exciterSource, _exciterIsGenerator, graph, count);
    const EffectInput trigger = readEffectInput(_triggerSource, _triggerIsGenerator, graph, count);
    const EffectInput freq = readEffectInput(_freqSource, _freqIsGenerator, graph, count);
    const EffectInput feedback = readEffectInput(_feedbackSource, _feedbackIsGenerator, graph, count);
    const EffectInput coef = readEffectInput(_coefSource, _coefIsGenerator, graph, count);
    StringLoop loop{_delayLine, _writePos, _prevSample, _sampleRate};
    OutputDCBlocker dcBlocker{_dcPole, _dc};
    const int64_t length = static_cast<int64_t>(_delayLine.size());
    double* __restrict out = _result.channel(0);
    for (int64_t i = 0; i < count; ++i) {
        const double t = trigger.at(i);
        if (_prevTrigger <= 0.0 && t > 0.0) _refillRemaining = length;
        _prevTrigger = t;
        const double v = loop.loopValue(freq.at(i), feedback.at(i), coef.at(i));
        const bool excited = _refillRemaining > 0;
        if (excited) --_refillRemaining;
        loop.write(excited, exciter.at(i), v);
        // The exciter's mean stays in the ring, and long after the tone has died in a string gated briefly.
        out[i] = dcBlocker(finiteOrZero(v));
    }
    restartString(_delayLine, _prevSample, _dc);
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

// GatedKarplusStrong

GatedKarplusStrong::Audio::Audio(ValidGeneratorInput exciter, ValidGeneratorInput gate,
                                 ValidGeneratorInput freq, ValidGeneratorInput feedback,
                                 ValidGeneratorInput coef, double sampleRate, double maxDelayTime,
                                 ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::audioGenerator,
                    (checkedLength("GatedKarplusStrong", maxDelayTime, sampleRate), 1))
    , _exciterSource(exciter._resolvedInput())
    , _exciterIsGenerator(_exciterSource.isGenerator())
    , _gateSource(gate._resolvedInput())
    , _gateIsGenerator(_gateSource.isGenerator())
    , _freqSource(freq._resolvedInput())
    , _freqIsGenerator(_freqSource.isGenerator())
    , _feedbackSource(checkedFeedback("GatedKarplusStrong", feedback._resolvedInput()))
    , _feedbackIsGenerator(_feedbackSource.isGenerator())
    , _coefSource(checkedCoef("GatedKarplusStrong", coef._resolvedInput()))
    , _coefIsGenerator(_coefSource.isGenerator())
    , _sampleRate(sampleRate)
    , _delayLine(checkedLength("GatedKarplusStrong", maxDelayTime, sampleRate), 0.0)
    , _dcPole(physicalModelDCPole(sampleRate))
    , _mulAdd(std::move(mul), std::move(add)) {}

BlockView GatedKarplusStrong::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const EffectInput exciter = readEffectInput(_exciterSource, _exciterIsGenerator, graph, count);
    const EffectInput gate = readEffectInput(_gateSource, _gateIsGenerator, graph, count);
    const EffectInput freq = readEffectInput(_freqSource, _freqIsGenerator, graph, count);
    const EffectInput feedback = readEffectInput(_feedbackSource, _feedbackIsGenerator, graph, count);
    const EffectInput coef = readEffectInput(_coefSource, _coefIsGenerator, graph, count);
    StringLoop loop{_delayLine, _writePos, _prevSample, _sampleRate};
    OutputDCBlocker dcBlocker{_dcPole, _dc};
    double* __restrict out = _result.channel(0);
    for (int64_t i = 0; i < count; ++i) {
        const double v = loop.loopValue(freq.at(i), feedback.at(i), coef.at(i));
        loop.write(gate.at(i) > 0.0, exciter.at(i), v);
        // The exciter's mean stays in the ring, and long after the tone has died in a string gated briefly.
        out[i] = dcBlocker(finiteOrZero(v));
    }
    restartString(_delayLine, _prevSample, _dc);
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

} // namespace QuenmoorSynth
