/*
 * Renders one channel for a source whose distance and velocity change over time. Construction
 * checks the settings and sizes a delay ring. Each frame then writes the input to the ring, moves
 * a fractional read head at a rate set by the velocity, low-passes the sample read and scales it.
 * Distance steers the gain and the cutoff, while the delay follows from the velocity alone. The
 * ring, both heads, the filter state and the cached coefficient carry over between blocks, so
 * blocks have to be computed in sequence.
 */
#include "QuenmoorSynth/generators/spatial/SpatialDistance.hpp"

#include "QuenmoorSynth/generators/effects/EffectInputs.hpp"
#include "QuenmoorSynth/generators/effects/ModulationErrors.hpp"

#include <cmath>
#include <numbers>
#include <utility>

namespace QuenmoorSynth {

namespace {

constexpr const char* name = "SpatialDistance";

/// The ring's length after every construction value is checked.
size_t checkedRingLength(double referenceDistance, double airAbsorptionCutoff, double speedOfSound,
                         double sampleRate, double maxDelayTime) {
    // The checks are written as negated comparisons so that NaN fails them too.
    if (!(maxDelayTime >= 0.001))
        throw ModulationError::parameter(name, "maxDelayTime", maxDelayTime, "of at least 0.001 s");
    if (!(speedOfSound > 0.0))
        throw ModulationError::parameter(name, "speedOfSound", speedOfSound, "above 0");
    if (!(referenceDistance > 0.0 && std::isfinite(referenceDistance)))
        throw ModulationError::parameter(name, "referenceDistance", referenceDistance,
                                         "that is finite and above 0");
    if (!(airAbsorptionCutoff > 0.0))
        throw ModulationError::parameter(name, "airAbsorptionCutoff", airAbsorptionCutoff, "above 0");
    // As the cutoff is already known to be above 0, this also refuses a sample rate that is zero,
    // negative or NaN.
    if (!(airAbsorptionCutoff < 0.5 * sampleRate))
        throw ModulationError::parameter(name, "airAbsorptionCutoff", airAbsorptionCutoff,
                                         "below half the sample rate");
    const double m = std::ceil(maxDelayTime * sampleRate);
    // Compared as a double before the cast, so a huge or infinite product is refused instead of
    // overflowing the integer.
    if (!(m <= static_cast<double>(modulationMaxDelaySamples)))
        throw ModulationError::delayLength(name, maxDelayTime, sampleRate);
    // At 48000 Hz, 0.5 s gives 24000 + 4 = 24004 slots.
    return static_cast<size_t>(m) + 4;
}

} // namespace

// The comma expression runs the checks before the base is constructed and then passes 1 as the
// channel count. _readPos takes its start from _delayLine.size(), so the ring must stay declared
// before it; starting in the last slot, the first step at rate 1 lands on slot 0.
SpatialDistance::Audio::Audio(ValidGeneratorInput input, ValidGeneratorInput distance,
                              ValidGeneratorInput velocity, double referenceDistance,
                              double airAbsorptionCutoff, double speedOfSound, double sampleRate,
                              double maxDelayTime, ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(
          GeneratorConformance::audioGenerator,
          (checkedRingLength(referenceDistance, airAbsorptionCutoff, speedOfSound, sampleRate, maxDelayTime),
           1))
    , _inputSource(input._resolvedInput())
    , _inputIsGenerator(_inputSource.isGenerator())
    , _distanceSource(distance._resolvedInput())
    , _distanceIsGenerator(_distanceSource.isGenerator())
    , _velocitySource(velocity._resolvedInput())
    , _velocityIsGenerator(_velocitySource.isGenerator())
    , _referenceDistance(referenceDistance)
    , _airAbsorptionCutoff(airAbsorptionCutoff)
    , _speedOfSoundRecip(1.0 / speedOfSound)
    , _sampleRateRecip(1.0 / sampleRate)
    , _maxCutoffHz(0.499 * sampleRate)
    , _delayLine(
          checkedRingLength(referenceDistance, airAbsorptionCutoff, speedOfSound, sampleRate, maxDelayTime),
          0.0)
    , _readPos(static_cast<double>(_delayLine.size()) - 1.0)
    , _mulAdd(std::move(mul), std::move(add)) {}

BlockView SpatialDistance::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const EffectInput input = readEffectInput(_inputSource, _inputIsGenerator, graph, count);
    const EffectInput distance = readEffectInput(_distanceSource, _distanceIsGenerator, graph, count);
    const EffectInput velocity = readEffectInput(_velocitySource, _velocityIsGenerator, graph, count);
    const int64_t length = static_cast<int64_t>(_delayLine.size());
    const double ringLength = static_cast<double>(length);
    double* ring = _delayLine.data();
    double* __restrict out = _result.channel(0);
    for (int64_t i = 0; i < count; ++i) {
        // A distance is how far, either way: −10 m away is 10 m away, not inside the reference distance.
        const double dIn = std::abs(distance.at(i));
        // Holding the distance at the reference or beyond keeps the gain from rising above 1: with
        // a reference of 1, a distance of 0.2 still gives gain 1.
        const double dist = dIn <= _referenceDistance ? _referenceDistance : dIn;
        // Positive velocity slows the read head and lowers the pitch: 34.3 against a speed of
        // sound of 343 gives 0.9, so the lag grows by 0.1 slot per frame.
        double r = 1.0 - velocity.at(i) * _speedOfSoundRecip;
        // NaN fails this comparison and becomes 4, so the read position can never turn into NaN
        // through the rate.
        if (!(r >= 0.25)) r = std::isnan(r) ? 4.0 : 0.25;
        if (!(r <= 4.0)) r = 4.0;

        // Writing comes before reading, so a lag of 1 returns this frame's own sample.
        ring[_writePos] = input.at(i);
        // From here on the write head points at the next slot to overwrite, which holds the oldest
        // sample.
        _writePos = _writePos + 1 == length ? 0 : _writePos + 1;
        const double w = static_cast<double>(_writePos);

        _readPos += r;
        if (_readPos >= ringLength)
            _readPos = std::fmod(_readPos, ringLength);
        else if (_readPos < 0.0)
            _readPos = std::fmod(_readPos + 2.0 * ringLength, ringLength);
        double lag = w - _readPos;
        if (lag < 0.0) lag += ringLength;
        // At a lag between 0 and 1 the interpolation would mix in the slot at the write head, the
        // oldest sample; a lag of exactly 1 lands on the newest one.
        if (lag < 1.0) {
            _readPos = w - 1.0;
            if (_readPos < 0.0) _readPos += ringLength;
        } else if (lag > ringLength - 2.0) {
            _readPos = w - (ringLength - 2.0);
            if (_readPos < 0.0) _readPos += ringLength;
        }

        const int64_t n = static_cast<int64_t>(_readPos);
        const double f = _readPos - static_cast<double>(n);
        const int64_t i0 = ((n % length) + length) % length;
        // The second slot wraps as well, so a position in the last slot blends with slot 0.
        // Position 10.25 reads 0.75 of slot 10 and 0.25 of slot 11.
        const int64_t i1 = i0 + 1 == length ? 0 : i0 + 1;
        const double s = (1.0 - f) * ring[i0] + f * ring[i1];

        const double g = _referenceDistance / dist;
        // The cutoff falls with the square of the gain: at twice the reference distance, 8000 Hz
        // becomes 2000 Hz.
        double fc = g * g * _airAbsorptionCutoff;
        if (fc > _maxCutoffHz) fc = _maxCutoffHz;
        if (fc < 1.0) fc = 1.0;
        double a = _lastLPCoeff;
        // The exponential is costly, so it is recomputed only when the cutoff moves; cutoff and
        // coefficient must be stored together.
        if (fc != _lastCutoff) {
            a = std::exp(-2.0 * std::numbers::pi * fc * _sampleRateRecip);
            _lastCutoff = fc;
            _lastLPCoeff = a;
        }
        // The weights add up to 1, so a constant signal settles at its own level whatever the
        // cutoff.
        const double y = (1.0 - a) * s + a * _lpZ1;
        // Tiny values are dropped to 0 so that a decaying tail does not linger in the slow
        // denormal range, and a state that is not finite restarts from 0 instead of feeding itself
        // back forever.
        _lpZ1 = std::abs(y) >= 1e-30 && std::isfinite(y) ? y : 0.0;
        out[i] = g * y;
    }
    // Applied after the loop, so the multiply-add never reaches the ring or the filter state.
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

} // namespace QuenmoorSynth
