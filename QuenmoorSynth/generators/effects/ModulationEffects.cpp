/*
 * Computes three LFO-driven effects that share one set of helpers for phase stepping, clamping,
 * interpolated ring reads and flushing of small values. Each block first reads its inputs into
 * EffectInput values, then runs one loop per sample and finally applies mul and add to the whole
 * result. Phases, rings, write positions and filter memories are members, so a block continues
 * where the last one stopped. The order of reading and writing that state inside a loop is part of
 * each effect's sound and must be kept.
 */
#include "QuenmoorSynth/generators/effects/ModulationEffects.hpp"

#include "QuenmoorSynth/generators/effects/EffectInputs.hpp"
#include "QuenmoorSynth/generators/effects/ModulationErrors.hpp"

#include <cmath>
#include <numbers>
#include <utility>

namespace QuenmoorSynth {

// Rounds up before testing, so a product of 2.5 gives 3, while −0.4 rounds to negative zero and
// gives 0. The range test comes before the cast because converting a NaN or an oversized double to
// an integer is undefined; NaN fails both comparisons and yields nothing.
std::optional<int64_t> modulationDelaySamples(double maxDelayTime, double sampleRate) noexcept {
    const double m = std::ceil(maxDelayTime * sampleRate);
    if (!(m > -1.0 && m <= static_cast<double>(modulationMaxDelaySamples))) return std::nullopt;
    return m > 0.0 ? static_cast<int64_t>(m) : 0;
}

namespace {

constexpr double twoPi = 2.0 * std::numbers::pi;

// Turns a missing length into an exception that carries the generator's name. The constructors
// call it inside the base class arguments, so a bad length throws before the ring is sized.
int64_t checkedDelaySamples(const char* generator, double maxDelayTime, double sampleRate) {
    const std::optional<int64_t> m = modulationDelaySamples(maxDelayTime, sampleRate);
    if (!m) throw ModulationError::delayLength(generator, maxDelayTime, sampleRate);
    return *m;
}

/// The smallest power of two at or above m + 2.
size_t ringLength(int64_t m) {
    // A delay of m samples interpolates between the slots m and m + 1 behind the write position,
    // which with the current slot makes m + 2. For example, m = 882 needs 884 and gets 1024. The
    // power of two lets an index wrap with a mask of length − 1.
    size_t length = 2;
    while (length < static_cast<size_t>(m) + 2)
        length *= 2;
    return length;
}

// Runs before the count is cast to size_t for the stage vectors, so a negative count cannot become
// a huge allocation.
int64_t checkedStages(int64_t stages) {
    if (stages != 4 && stages != 6 && stages != 8)
        throw ModulationError::parameter("Phaser", "stages", static_cast<double>(stages), "of 4, 6 or 8");
    return stages;
}

double checkedPhaserRate(double sampleRate) {
    // A rate of 0 or below turns the all-pass coefficients into an unstable loop (a negative rate with
    // feedback 0.9 gives infinite samples within seconds).
    if (!(sampleRate > 0.0 && std::isfinite(sampleRate)))
        throw ModulationError::parameter("Phaser", "sampleRate", sampleRate, "finite and above 0");
    return sampleRate;
}

/// Advances an LFO phase in cycles; the increment counts as 0 when it is not finite.
inline void advance(double& phase, double rate, double sampleRateRecip) noexcept {
    // Subtracts at most one cycle per sample: phase 0.9 with a step of 0.25 ends at about 0.15.
    // Negative phases are left to grow downwards, which the sine accepts because it is periodic.
    const double step = rate * sampleRateRecip;
    if (std::isfinite(step)) phase += step;
    if (phase >= 1.0) phase -= 1.0;
}

// The order of the tests decides what NaN becomes: it fails both and falls through to top, so a
// NaN feedback reads as 0.9.
inline double clampUnit(double v, double top) noexcept {
    if (v >= 0.0 && v < top) return v;
    return v < 0.0 ? 0.0 : top;
}

// The upper limit is applied first and the floor of 1 last, so a longest delay of 0 still gives 1.
// The floor keeps the main tap off the slot at the write position, and the cap keeps the reads
// inside the ring and the cast in tap in range.
inline double clampDelay(double d, double longest) noexcept {
    if (!(d <= longest)) d = longest;
    return d > 1.0 ? d : 1.0;
}

// Needs d of at least 1, as clampDelay returns. With d = 2.25 it gives 0.75 of the sample 2 back
// plus 0.25 of the one 3 back. The mask also wraps negative indices: w = 1, n = 3 and mask 7 give
// −2 & 7 = 6.
inline double tap(const std::vector<double>& ring, int64_t mask, int64_t w, double d) noexcept {
    const int64_t n = static_cast<int64_t>(d);
    const double f = d - static_cast<double>(n);
    return (1.0 - f) * ring[static_cast<size_t>((w - n) & mask)] +
           f * ring[static_cast<size_t>((w - n - 1) & mask)];
}

// Keeps a decaying feedback loop from lingering in denormal numbers, which many processors handle
// slowly. NaN already fails the first comparison; the finite test is there for infinities.
inline double flushed(double v) noexcept {
    return std::abs(v) >= 1e-30 && std::isfinite(v) ? v : 0.0;
}

} // namespace

// Chorus

Chorus::Audio::Audio(ValidGeneratorInput input, ValidGeneratorInput delayTime, ValidGeneratorInput depth,
                     ValidGeneratorInput rate, ValidGeneratorInput mix, double sampleRate,
                     double maxDelayTime, ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::audioGenerator,
                    (checkedDelaySamples("Chorus", maxDelayTime, sampleRate), 2))
    , _inputSource(input._resolvedInput())
    , _inputIsGenerator(_inputSource.isGenerator())
    , _delayTimeSource(delayTime._resolvedInput())
    , _delayTimeIsGenerator(_delayTimeSource.isGenerator())
    , _depthSource(depth._resolvedInput())
    , _depthIsGenerator(_depthSource.isGenerator())
    , _rateSource(rate._resolvedInput())
    , _rateIsGenerator(_rateSource.isGenerator())
    , _mixSource(mix._resolvedInput())
    , _mixIsGenerator(_mixSource.isGenerator())
    , _sampleRate(sampleRate)
    , _sampleRateRecip(1.0 / sampleRate)
    , _delayLine(ringLength(checkedDelaySamples("Chorus", maxDelayTime, sampleRate)), 0.0)
    , _delayMask(static_cast<int64_t>(_delayLine.size()) - 1)
    , _maxDelayFrac(static_cast<double>(checkedDelaySamples("Chorus", maxDelayTime, sampleRate)))
    , _mulAdd(std::move(mul), std::move(add)) {}

std::shared_ptr<ChannelSelect::Audio> Chorus::Audio::left() {
    return make<ChannelSelect::Audio>(shared_from_this(), 0);
}

std::shared_ptr<ChannelSelect::Audio> Chorus::Audio::right() {
    return make<ChannelSelect::Audio>(shared_from_this(), 1);
}

BlockView Chorus::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const EffectInput input = readEffectInput(_inputSource, _inputIsGenerator, graph, count);
    const EffectInput delayTime = readEffectInput(_delayTimeSource, _delayTimeIsGenerator, graph, count);
    const EffectInput depth = readEffectInput(_depthSource, _depthIsGenerator, graph, count);
    const EffectInput rate = readEffectInput(_rateSource, _rateIsGenerator, graph, count);
    const EffectInput mix = readEffectInput(_mixSource, _mixIsGenerator, graph, count);
    double* __restrict left = _result.channel(0);
    double* __restrict right = _result.channel(1);
    for (int64_t i = 0; i < count; ++i) {
        const double x = input.at(i);
        // There is no feedback here, so the ring holds the input as it came, and a non-finite
        // sample stops mattering once the taps have moved past it.
        _delayLine[static_cast<size_t>(_writePos)] = x;
        const double r = rate.at(i);
        // Both phases take the same step, which preserves the half-cycle offset they start with.
        advance(_lfoPhase0, r, _sampleRateRecip);
        advance(_lfoPhase1, r, _sampleRateRecip);
        const double D = delayTime.at(i) * _sampleRate;
        // With delayTime 0.01 at 48000, D is 480; depth 0.5 makes m 240. At phases 0.25 and 0.75
        // the two delays are then 720 and 240, if the longest delay allows it.
        const double m = clampUnit(depth.at(i), 1.0) * D;
        const double d0 = clampDelay(D + m * std::sin(twoPi * _lfoPhase0), _maxDelayFrac);
        const double d1 = clampDelay(D + m * std::sin(twoPi * _lfoPhase1), _maxDelayFrac);
        const double tap0 = tap(_delayLine, _delayMask, _writePos, d0);
        const double tap1 = tap(_delayLine, _delayMask, _writePos, d1);
        // Moves on only after both taps, since they measure their delays from the slot just
        // written.
        _writePos = (_writePos + 1) & _delayMask;
        const double wet = clampUnit(mix.at(i), 1.0);
        left[i] = tap0 * wet + x * (1.0 - wet);
        right[i] = tap1 * wet + x * (1.0 - wet);
    }
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

// Flanger

Flanger::Audio::Audio(ValidGeneratorInput input, ValidGeneratorInput delayTime, ValidGeneratorInput depth,
                      ValidGeneratorInput rate, ValidGeneratorInput feedback, ValidGeneratorInput mix,
                      double sampleRate, double maxDelayTime, ValidGeneratorInput mul,
                      ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::audioGenerator,
                    (checkedDelaySamples("Flanger", maxDelayTime, sampleRate), 1))
    , _inputSource(input._resolvedInput())
    , _inputIsGenerator(_inputSource.isGenerator())
    , _delayTimeSource(delayTime._resolvedInput())
    , _delayTimeIsGenerator(_delayTimeSource.isGenerator())
    , _depthSource(depth._resolvedInput())
    , _depthIsGenerator(_depthSource.isGenerator())
    , _rateSource(rate._resolvedInput())
    , _rateIsGenerator(_rateSource.isGenerator())
    , _feedbackSource(feedback._resolvedInput())
    , _feedbackIsGenerator(_feedbackSource.isGenerator())
    , _mixSource(mix._resolvedInput())
    , _mixIsGenerator(_mixSource.isGenerator())
    , _sampleRate(sampleRate)
    , _sampleRateRecip(1.0 / sampleRate)
    , _delayLine(ringLength(checkedDelaySamples("Flanger", maxDelayTime, sampleRate)), 0.0)
    , _delayMask(static_cast<int64_t>(_delayLine.size()) - 1)
    , _maxDelayFrac(static_cast<double>(checkedDelaySamples("Flanger", maxDelayTime, sampleRate)))
    , _mulAdd(std::move(mul), std::move(add)) {}

BlockView Flanger::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const EffectInput input = readEffectInput(_inputSource, _inputIsGenerator, graph, count);
    const EffectInput delayTime = readEffectInput(_delayTimeSource, _delayTimeIsGenerator, graph, count);
    const EffectInput depth = readEffectInput(_depthSource, _depthIsGenerator, graph, count);
    const EffectInput rate = readEffectInput(_rateSource, _rateIsGenerator, graph, count);
    const EffectInput feedback = readEffectInput(_feedbackSource, _feedbackIsGenerator, graph, count);
    const EffectInput mix = readEffectInput(_mixSource, _mixIsGenerator, graph, count);
    double* __restrict out = _result.channel(0);
    for (int64_t i = 0; i < count; ++i) {
        const double x = input.at(i);
        advance(_lfoPhase, rate.at(i), _sampleRateRecip);
        const double s = std::sin(twoPi * _lfoPhase);
        const double D = delayTime.at(i) * _sampleRate;
        // With D = 96 and depth 1 the delay sweeps from 0 to 192 before clamping, and the low end
        // becomes 1.
        const double d = clampDelay((clampUnit(depth.at(i), 1.0) * s + 1.0) * D, _maxDelayFrac);
        // The slot at the write position still holds a sample from a whole ring length ago. The
        // delay limits and the two spare slots keep this read away from it.
        const double t = tap(_delayLine, _delayMask, _writePos, d);
        // Interpolation cannot exceed the larger of its two samples, so a feedback of at most 0.9
        // makes the echoes die away. A steady peak of 1 can build up to about 10 at most.
        _delayLine[static_cast<size_t>(_writePos)] = flushed(clampUnit(feedback.at(i), 0.9) * t + x);
        _writePos = (_writePos + 1) & _delayMask;
        const double wet = clampUnit(mix.at(i), 1.0);
        // The output mixes the tap and the unaltered input; the feedback sum reaches it only
        // through later taps.
        out[i] = t * wet + x * (1.0 - wet);
    }
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

// Phaser

Phaser::Audio::Audio(ValidGeneratorInput input, ValidGeneratorInput rate, ValidGeneratorInput depth,
                     ValidGeneratorInput centerFreq, ValidGeneratorInput feedback, int64_t stages,
                     ValidGeneratorInput mix, double sampleRate, ValidGeneratorInput mul,
                     ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::audioGenerator, (checkedStages(stages), 1))
    , _inputSource(input._resolvedInput())
    , _inputIsGenerator(_inputSource.isGenerator())
    , _rateSource(rate._resolvedInput())
    , _rateIsGenerator(_rateSource.isGenerator())
    , _depthSource(depth._resolvedInput())
    , _depthIsGenerator(_depthSource.isGenerator())
    , _centerFreqSource(centerFreq._resolvedInput())
    , _centerFreqIsGenerator(_centerFreqSource.isGenerator())
    , _feedbackSource(feedback._resolvedInput())
    , _feedbackIsGenerator(_feedbackSource.isGenerator())
    , _mixSource(mix._resolvedInput())
    , _mixIsGenerator(_mixSource.isGenerator())
    , _sampleRate(checkedPhaserRate(sampleRate))
    , _sampleRateRecip(1.0 / sampleRate)
    , _nyquistLimit(sampleRate * 0.5 - 1.0)
    , _stages(stages)
    , _apIn(static_cast<size_t>(stages), 0.0)
    , _apOut(static_cast<size_t>(stages), 0.0)
    , _mulAdd(std::move(mul), std::move(add)) {}

BlockView Phaser::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const EffectInput input = readEffectInput(_inputSource, _inputIsGenerator, graph, count);
    const EffectInput rate = readEffectInput(_rateSource, _rateIsGenerator, graph, count);
    const EffectInput depth = readEffectInput(_depthSource, _depthIsGenerator, graph, count);
    const EffectInput centerFreq = readEffectInput(_centerFreqSource, _centerFreqIsGenerator, graph, count);
    const EffectInput feedback = readEffectInput(_feedbackSource, _feedbackIsGenerator, graph, count);
    const EffectInput mix = readEffectInput(_mixSource, _mixIsGenerator, graph, count);
    double* __restrict out = _result.channel(0);
    for (int64_t i = 0; i < count; ++i) {
        const double x = input.at(i);
        advance(_lfoPhase, rate.at(i), _sampleRateRecip);
        const double s = std::sin(twoPi * _lfoPhase);
        double fc = (s * clampUnit(depth.at(i), 1.0) + 1.0) * centerFreq.at(i);
        if (!(fc <= _nyquistLimit)) fc = _nyquistLimit; // also NaN
        // Applied after the upper limit, so at sample rates below 4, where that limit drops under
        // 1, the result is still 1.
        if (fc < 1.0) fc = 1.0;
        // At sample rates above 4 the angle stays between 0 and π/2, so t is positive and a lies
        // between −1 and 1, which keeps each stage stable. At a quarter of the sample rate t is
        // about 1 and a about 0, and a stage is then nearly a plain one-sample delay.
        const double t = std::tan(fc * std::numbers::pi * _sampleRateRecip);
        const double a = (t - 1.0) / (t + 1.0);
        // Uses the chain's result from the previous sample, because this sample's result does not
        // exist yet.
        double v = clampUnit(feedback.at(i), 0.9) * _feedbackSample + x;
        for (size_t k = 0; k < static_cast<size_t>(_stages); ++k) {
            // Each stage computes y[n] = a·x[n] + x[n−1] − a·y[n−1], so both memories must be read
            // before the next two lines overwrite them.
            const double y = a * (v - _apOut[k]) + _apIn[k];
            _apIn[k] = std::isfinite(v) ? v : 0.0;
            _apOut[k] = flushed(y);
            // Passes on the stored value rather than y, so a non-finite result reaches the next
            // stage as 0.
            v = _apOut[k];
        }
        _feedbackSample = flushed(v);
        const double wet = clampUnit(mix.at(i), 1.0);
        // The all-pass chain changes phase but not level, so the notches come from adding it to
        // the dry signal; a mix of 1 leaves only the chain's output.
        out[i] = v * wet + x * (1.0 - wet);
    }
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

} // namespace QuenmoorSynth
