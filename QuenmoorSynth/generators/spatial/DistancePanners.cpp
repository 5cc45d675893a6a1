/*
 * Pans a mono source over four channels while simulating its distance: a Doppler shift from a
 * variable-rate delay line, a level that falls with distance, and a low-pass that closes as the
 * source recedes. The two panners only turn their own coordinates into a point in the square and a
 * distance r; both hand each frame to processFrame, which owns the ring, the two heads and the
 * filter memory. Frames must be processed in order, once each, since every call advances that
 * state. The multiply-add follows once the block is complete.
 */
#include "QuenmoorSynth/generators/spatial/DistancePanners.hpp"

#include "QuenmoorSynth/generators/spatial/SpatialError.hpp"
#include "QuenmoorSynth/services/FiniteState.hpp"

#include <cmath>
#include <utility>

namespace QuenmoorSynth {

namespace {

/// An input read per sample from the first channel of a generator's block (0 past its end or without a
/// channel), or once per block.
struct FrameReader {
    ChannelView samples;
    double scalar = 0.0;
    // Keeps a generator without a channel, which reads as 0, apart from an input that has one
    // value for the block.
    bool perSample = false;

    // Evaluates the input for the whole block, so it belongs before the frame loop and must be
    // built once per block.
    FrameReader(const ValidGeneratorInput& input, bool isGenerator, const SynthGraph& graph, int64_t count) {
        if (isGenerator) {
            perSample = true;
            samples = input.calculatedSamples(graph, count).firstChannel();
        } else {
            scalar = input.floatValue(graph);
        }
    }

    double operator[](int64_t i) const noexcept {
        if (!perSample) return scalar;
        return i < samples.length ? samples.data[i] : 0.0;
    }
};

/// Checks the constructor's numbers before the ring is sized from them; returns N.
size_t checkedRingLength(const char* name, double airAbsorptionCutoff, double speedOfSound, double sampleRate,
                         double maxDelayTime) {
    // These range tests are written as a negated condition so that NaN, which fails every
    // comparison, is refused too.
    if (!(maxDelayTime >= 0.001 && maxDelayTime <= distancePannerMaxDelayTime))
        throw SpatialError::invalidArgument(name, "maxDelayTime", maxDelayTime,
                                            "it must lie in 0.001 ... 60 s");
    if (!(speedOfSound > 0.0 && std::isfinite(speedOfSound)))
        throw SpatialError::invalidArgument(name, "speedOfSound", speedOfSound, "it must be positive");
    if (!(sampleRate > 0.0 && sampleRate <= distancePannerMaxSampleRate))
        throw SpatialError::invalidArgument(name, "sampleRate", sampleRate, "it must lie in (0, 768000] Hz");
    if (!(airAbsorptionCutoff > 0.0 && airAbsorptionCutoff < 0.5 * sampleRate))
        throw SpatialError::invalidArgument(name, "airAbsorptionCutoff", airAbsorptionCutoff,
                                            "it must lie between 0 and half the sample rate");
    // Even with both factors in range their product can be too large, so the size is checked as a
    // double before the cast and the allocation.
    const double samples = std::ceil(maxDelayTime * sampleRate);
    if (!(samples <= static_cast<double>(distancePannerMaxRingSamples)))
        throw SpatialError::invalidArgument(name, "maxDelayTime", maxDelayTime,
                                            "its ring at this rate must hold at most " +
                                                std::to_string(distancePannerMaxRingSamples) +
                                                " samples (60 s at 192 kHz)");
    // One second at 48000 Hz gives 48000 + 4 slots. processFrame lets the read head trail the
    // write head by at most N - 2 = 48002, which is 48001 samples behind the newest one, so the
    // requested delay fits. The smallest possible ring has 5 slots.
    return static_cast<size_t>(samples) + 4;
}

} // namespace

// The numeric arguments are checked while _delayLine is initialised, so a bad value throws before
// the ring is allocated. _readPos is computed from the ring's size and needs _delayLine declared
// before it. The last slot is one behind a write head at slot 0, the closest the heads may be.
DistancePannerBase::DistancePannerBase(const char* name, ValidGeneratorInput input,
                                       ValidGeneratorInput velocity, double airAbsorptionCutoff,
                                       double speedOfSound, double sampleRate, double maxDelayTime,
                                       ValidGeneratorInput mul, ValidGeneratorInput add)
    : Pan4(std::move(mul), std::move(add))
    , _inputSource(input._resolvedInput())
    , _inputIsGenerator(_inputSource.isGenerator())
    , _velocitySource(velocity._resolvedInput())
    , _velocityIsGenerator(_velocitySource.isGenerator())
    , _airAbsorptionCutoff(airAbsorptionCutoff)
    , _speedOfSoundRecip(1.0 / speedOfSound)
    , _sampleRateRecip(1.0 / sampleRate)
    , _maxCutoffHz(0.499 * sampleRate)
    , _delayLine(checkedRingLength(name, airAbsorptionCutoff, speedOfSound, sampleRate, maxDelayTime), 0.0)
    , _readPos(static_cast<double>(_delayLine.size() - 1)) {}

void DistancePannerBase::processFrame(double* const* out, int64_t i, double in, double rho, double x,
                                      double y, double r) noexcept {
    const int64_t n = ringLength();
    const double nF = static_cast<double>(n);

    // The gap between the heads before this frame, 1 ... N - 2. Judged unwrapped, so that a read head
    // running fast enough to pass the write head is held at the newest sample instead of wrapping round to
    // the oldest one.
    double gap = static_cast<double>(_writePos) - _readPos;
    // The write head may have wrapped while the read head has not; adding N restores the true
    // distance.
    if (gap < 0.0) gap += nF;
    // The write head moves 1 and the read head rho, so rho = 0.9 widens the gap by 0.1 per frame.
    // With a gap of 1 and rho = 4 the result is -2, which the test below catches; wrapped, it
    // would look like N - 2.
    gap += 1.0 - rho;

    // The sample is stored before the read, so a gap of 1 returns this very input without delay. A
    // value that is not finite would otherwise stay in the ring until overwritten.
    _delayLine[static_cast<size_t>(_writePos)] = finiteOrZero(in);
    _writePos = (_writePos + 1) % n;

    _readPos += rho;
    if (_readPos >= nF)
        _readPos = std::fmod(_readPos, nF);
    else if (_readPos < 0.0)
        _readPos = std::fmod(_readPos + 2.0 * nF, nF);
    const double writeF = static_cast<double>(_writePos);
    // Too close: the read head is put on the newest sample. One slot further is the oldest one,
    // and interpolation would mix the two.
    if (gap < 1.0) {
        _readPos = writeF - 1.0;
        if (_readPos < 0.0) _readPos += nF;
    } else if (gap > nF - 2.0) {
        // Too far: the read head is held N - 2 behind, so that neither it nor its interpolation
        // neighbour runs into the write head.
        _readPos = writeF - (nF - 2.0);
        if (_readPos < 0.0) _readPos += nF;
    }
    // Linear interpolation between neighbouring slots: a position of 10.25 gives 0.75 of slot 10
    // plus 0.25 of slot 11. The neighbour of slot N - 1 is slot 0.
    const auto k = static_cast<int64_t>(_readPos);
    const double f = _readPos - static_cast<double>(k);
    const int64_t i0 = k % n;
    const int64_t i1 = (i0 + 1) % n;
    const double d =
        (1.0 - f) * _delayLine[static_cast<size_t>(i0)] + f * _delayLine[static_cast<size_t>(i1)];

    // Within distance 1 the level stays at full, which also avoids a division by 0 at the centre.
    // At r = 2 the gain is 0.5.
    const double gain = 1.0 / std::max(1.0, r);
    if (std::isnan(x) || std::isnan(y) || std::isnan(gain)) {
        // A position that is not a number places the source nowhere: silence, state untouched.
        for (int64_t c = 0; c < 4; ++c)
            out[c][i] = 0.0;
        // By now the input is stored and both heads have moved, so the delay keeps running through
        // the silence; the filter memory and the cached coefficient are left alone.
        return;
    }
    // The cutoff falls with the square of the distance: 16000 Hz becomes 4000 Hz at r = 2. The
    // limits keep it below half the sample rate and at 1 Hz or more, even for a very distant
    // source.
    double fc = gain * gain * _airAbsorptionCutoff;
    if (fc > _maxCutoffHz) fc = _maxCutoffHz;
    if (fc < 1.0) fc = 1.0;
    double b;
    // The exponential is recomputed only when the cutoff changes, so a source at a fixed distance
    // does not pay for it on every frame. _lastCutoff and _lastLPCoeff must be updated together.
    if (fc != _lastCutoff) {
        b = std::exp(-6.283185307179586 * fc * _sampleRateRecip);
        _lastCutoff = fc;
        _lastLPCoeff = b;
    } else {
        b = _lastLPCoeff;
    }
    const double lowPassed = b * _lpZ1 + (1.0 - b) * d;
    // Tiny values are set to 0 so that a decaying tail does not linger in slow denormal numbers,
    // and a result that is not finite is not fed back into later frames.
    _lpZ1 = std::fabs(lowPassed) < 1e-30 ? 0.0 : finiteOrZero(lowPassed);
    writeSquareLaw(out, i, x, y, gain * lowPassed);
}

namespace {

/// Doppler read rate: 1 - v / c within [0.25, 4]; 4 for NaN.
inline double dopplerRate(double velocity, double speedOfSoundRecip) noexcept {
    // A positive velocity means moving away: at a tenth of the speed of sound the rate is 0.9 and
    // the pitch drops. At the speed of sound the rate would be 0 and is raised to 0.25, so the
    // read head always moves forward.
    const double rho = 1.0 - velocity * speedOfSoundRecip;
    if (rho >= 4.0 || std::isnan(rho)) return 4.0;
    return rho < 0.25 ? 0.25 : rho;
}

} // namespace

PanAzDistance::PanAzDistance(ValidGeneratorInput input, ValidGeneratorInput azimuth,
                             ValidGeneratorInput distance, ValidGeneratorInput velocity,
                             double airAbsorptionCutoff, double speedOfSound, double sampleRate,
                             double maxDelayTime, ValidGeneratorInput mul, ValidGeneratorInput add)
    : DistancePannerBase("PanAzDistance", std::move(input), std::move(velocity), airAbsorptionCutoff,
                         speedOfSound, sampleRate, maxDelayTime, std::move(mul), std::move(add))
    , _azimuthSource(azimuth._resolvedInput())
    , _azimuthIsGenerator(_azimuthSource.isGenerator())
    , _distanceSource(distance._resolvedInput())
    , _distanceIsGenerator(_distanceSource.isGenerator()) {}

BlockView PanAzDistance::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const FrameReader input(_inputSource, _inputIsGenerator, graph, count);
    const FrameReader azimuth(_azimuthSource, _azimuthIsGenerator, graph, count);
    const FrameReader distance(_distanceSource, _distanceIsGenerator, graph, count);
    const FrameReader velocity(_velocitySource, _velocityIsGenerator, graph, count);
    double* const* out = _result.channels();
    for (int64_t i = 0; i < count; ++i) {
        // A negative distance counts as its magnitude; it does not flip the direction.
        const double r = std::fabs(distance[i]);
        double xd, yd;
        azimuthToSquareEdge(azimuth[i], xd, yd);
        // Inside the square the source draws towards the centre; from the edge on it keeps its direction
        // (the edge point) and only fades: scaled out and clamped, every direction slid into a corner.
        const double reach = r > 1.0 ? 1.0 : r; // NaN passes
        processFrame(out, i, input[i], dopplerRate(velocity[i], _speedOfSoundRecip), xd * reach, yd * reach,
                     r);
    }
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

PanXYDistance::PanXYDistance(ValidGeneratorInput input, ValidGeneratorInput x, ValidGeneratorInput y,
                             ValidGeneratorInput velocity, double airAbsorptionCutoff, double speedOfSound,
                             double sampleRate, double maxDelayTime, ValidGeneratorInput mul,
                             ValidGeneratorInput add)
    : DistancePannerBase("PanXYDistance", std::move(input), std::move(velocity), airAbsorptionCutoff,
                         speedOfSound, sampleRate, maxDelayTime, std::move(mul), std::move(add))
    , _xSource(x._resolvedInput())
    , _xIsGenerator(_xSource.isGenerator())
    , _ySource(y._resolvedInput())
    , _yIsGenerator(_ySource.isGenerator()) {}

BlockView PanXYDistance::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const FrameReader input(_inputSource, _inputIsGenerator, graph, count);
    const FrameReader x(_xSource, _xIsGenerator, graph, count);
    const FrameReader y(_ySource, _yIsGenerator, graph, count);
    const FrameReader velocity(_velocitySource, _velocityIsGenerator, graph, count);
    double* const* out = _result.channels();
    for (int64_t i = 0; i < count; ++i) {
        const double xi = x[i];
        const double yi = y[i];
        // Distance is the larger coordinate, so r = 1 is the edge of the square, not a circle. The
        // point (3, -1.5) has r = 3, is scaled to (1, -0.5) and gets gain 1/3.
        const double r = std::max(std::fabs(xi), std::fabs(yi));
        // Beyond the square the point is brought back along its own direction onto the edge, as
        // PanAzDistance places a source of that direction and distance.
        const double scale = r > 1.0 ? 1.0 / r : 1.0;
        // std::max can drop a NaN in yi, so both coordinates are tested here before r is passed
        // on.
        processFrame(out, i, input[i], dopplerRate(velocity[i], _speedOfSoundRecip), xi * scale, yi * scale,
                     std::isnan(xi) || std::isnan(yi) ? NAN : r);
    }
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

} // namespace QuenmoorSynth
