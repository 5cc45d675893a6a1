#pragma once

// PanAzDistance and PanXYDistance: a moving source on the square of four loudspeakers of Pan4. The signal
// passes through a delay ring whose read head runs at the Doppler rate, a one-pole low-pass whose cutoff
// falls with distance (air absorption) and a 1/distance gain, then the square law spreads it.
//
// Per frame, N being the ring length ceil(maxDelayTime * sampleRate) + 4:
// - pan point: PanAzDistance (xd min(r, 1), yd min(r, 1)) with (xd, yd) the azimuth's edge point (as PanAz)
//   and r = |distance|; PanXYDistance (x, y) / max(r, 1) with r = max(|x|, |y|). Inside the square the
//   source draws towards the centre; from distance 1 on it stays on the edge point of its direction, which
//   the distance only fades (scaled by r and clamped, every direction slid into the nearest corner);
// - Doppler rate rho = 1 - velocity / speedOfSound, limited to [0.25, 4] (4 for NaN);
// - write the input at the write head, advance the read head by rho, and keep it 1 to N - 2 slots behind the
//   write head (a gap of 1 reads this frame's sample: no delay); read linearly. The gap is judged before it
//   wraps round the ring, so a read head that would pass the write head (an approaching source) is held at
//   the newest sample rather than thrown to the oldest;
// - gain = 1 / max(1, r); cutoff fc = gain^2 * airAbsorptionCutoff within [1 Hz, 0.499 * sampleRate],
//   b = exp(-2 pi fc / sampleRate), recomputed only when fc changes; y = b z + (1 - b) d, z = y (0 below
//   1e-30);
// - square law of gain * y at the pan point.
// The delay is not set from the distance: it accumulates from the velocity, (1 - rho) samples per frame, from
// none at construction. The sample rate is the constructor's, never the engine's.
//
// A frame whose pan point or gain is not a number (a NaN position or distance) is silent and leaves the
// low-pass state as it was, so one bad position never poisons the filter for good. The ring stores an input
// sample that is not finite as 0, and a low-pass state that is not finite starts again from 0
// (services/FiniteState.hpp), so one bad input sample never poisons the channels for good either.
//
// Inputs are read per sample when they are generators (0 past the end of their block, or without a channel)
// and once per block otherwise. Cost per sample: PanAzDistance three sine-cosine pairs, PanXYDistance two, an
// exponential only when the cutoff changes.

#include "QuenmoorSynth/generators/spatial/FourChannelPanners.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace QuenmoorSynth {

/// The longest delay a distance panner takes: 60 s, whatever the rate. Its ring is sized from it before
/// anything is allocated.
inline constexpr double distancePannerMaxDelayTime = 60.0;
/// The highest sample rate a distance panner takes.
inline constexpr double distancePannerMaxSampleRate = 768000.0;
/// The most samples a distance panner's ring holds, the delay lines' bound: 60 s at 192 kHz (92 MB). 60 s at
/// 768 kHz would take 369 MB.
inline constexpr int64_t distancePannerMaxRingSamples = 11'520'000;

/// The state and arithmetic both distance panners share.
class DistancePannerBase : public Pan4 {
public:
    const ValidGeneratorInput _inputSource;
    const bool _inputIsGenerator;
    const ValidGeneratorInput _velocitySource;
    const bool _velocityIsGenerator;
    const double _airAbsorptionCutoff;
    const double _speedOfSoundRecip;
    const double _sampleRateRecip;
    const double _maxCutoffHz;

    /// Ring length N.
    int64_t ringLength() const noexcept { return static_cast<int64_t>(_delayLine.size()); }

protected:
    /// Throws SpatialError::invalidArgument for maxDelayTime outside [0.001, 60] s or longer than
    /// distancePannerMaxRingSamples at the rate, a speed of sound that is not positive and finite, a sample
    /// rate outside (0, 768000] Hz, or a cutoff outside (0, 0.5 * rate).
    DistancePannerBase(const char* name, ValidGeneratorInput input, ValidGeneratorInput velocity,
                       double airAbsorptionCutoff, double speedOfSound, double sampleRate,
                       double maxDelayTime, ValidGeneratorInput mul, ValidGeneratorInput add);

    /// One frame: writes `in`, reads the Doppler-shifted, filtered and attenuated sample and pans it to (x,
    /// y) at distance r.
    void processFrame(double* const* out, int64_t i, double in, double rho, double x, double y,
                      double r) noexcept;

    std::vector<double> _delayLine;
    int64_t _writePos = 0;
    double _readPos;
    double _lpZ1 = 0.0;
    double _lastCutoff = -1.0;
    double _lastLPCoeff = 0.0;
};

/// `PanAzDistance(input, azimuth, distance, velocity, airAbsorptionCutoff, speedOfSound, sampleRate,
/// maxDelayTime, mul, add)`: azimuth in radians (clockwise, 0 ahead), distance 1 at the square's edge.
class PanAzDistance final : public DistancePannerBase {
public:
    PanAzDistance(ValidGeneratorInput input, ValidGeneratorInput azimuth, ValidGeneratorInput distance,
                  ValidGeneratorInput velocity, double airAbsorptionCutoff, double speedOfSound,
                  double sampleRate, double maxDelayTime, ValidGeneratorInput mul, ValidGeneratorInput add);

    const ValidGeneratorInput _azimuthSource;
    const bool _azimuthIsGenerator;
    const ValidGeneratorInput _distanceSource;
    const bool _distanceIsGenerator;

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
};

/// `PanXYDistance(input, x, y, velocity, airAbsorptionCutoff, speedOfSound, sampleRate, maxDelayTime, mul,
/// add)`: x from -1 (left) to +1 (right), y from -1 (rear) to +1 (front); beyond 1 the source fades.
class PanXYDistance final : public DistancePannerBase {
public:
    PanXYDistance(ValidGeneratorInput input, ValidGeneratorInput x, ValidGeneratorInput y,
                  ValidGeneratorInput velocity, double airAbsorptionCutoff, double speedOfSound,
                  double sampleRate, double maxDelayTime, ValidGeneratorInput mul, ValidGeneratorInput add);

    const ValidGeneratorInput _xSource;
    const bool _xIsGenerator;
    const ValidGeneratorInput _ySource;
    const bool _yIsGenerator;

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
};

} // namespace QuenmoorSynth
