#pragma once

// SpatialDistance: places a source at a distance. Per sample, with dist = max(referenceDistance, |distance|)
// (a negative distance counts as its magnitude, where it once played at full level):
//   gain     g = referenceDistance / dist (1 at and inside the reference distance, then 1 / distance)
//   air      a one-pole low-pass y = (1 − a)·s + a·y1, a = exp(−2π·fc / sampleRate), with the corner
//            fc = g²·airAbsorptionCutoff clamped to [1, 0.499 × sampleRate] (a quarter of the corner at twice
//            the reference distance); the exponential is recomputed only when fc changes
//   Doppler  the input is written to a ring of N = ⌈maxDelayTime × sampleRate⌉ + 4 samples and read by a
//            fractional head (linear interpolation) that advances r = 1 − velocity / speedOfSound per
//            sample, r clamped to [0.25, 4] (NaN gives 4); the head's lag behind the newest sample is kept
//            in [1, N − 2] modulo N: a new generator at rest reads the sample just written (no delay), r < 1
//            lets the lag grow until it rests at N − 2, 1 < r ≤ 2 shrinks it to 1, and r > 2 makes the head
//            circle the ring
// and the output is g·y. The distance sets only the gain and the corner; velocity (positive moving away)
// only the read speed. The sample rate is the one given to the constructor, not the engine's.
//
// Construction throws ModulationError unless maxDelayTime ≥ 0.001 with the ring at most
// modulationMaxDelaySamples + 4, speedOfSound > 0, referenceDistance finite and > 0, and 0 <
// airAbsorptionCutoff < sampleRate / 2. A non-finite distance or input gives that sample's output as it
// comes, but the low-pass state takes 0 instead of a non-finite value, so the next usable sample recovers.
// Inputs that are generators are read per sample (0 past the end of a shorter block), others once per
// block.

#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <cstdint>
#include <vector>

namespace QuenmoorSynth {

/// `SpatialDistance::Audio(input, distance, velocity, referenceDistance, airAbsorptionCutoff, speedOfSound,
/// sampleRate, maxDelayTime, mul, add)`.
struct SpatialDistance {
    class Audio final : public GeneratorBase {
    public:
        /// Throws ModulationError for the values listed above.
        Audio(ValidGeneratorInput input, ValidGeneratorInput distance, ValidGeneratorInput velocity,
              double referenceDistance, double airAbsorptionCutoff, double speedOfSound, double sampleRate,
              double maxDelayTime, ValidGeneratorInput mul, ValidGeneratorInput add);

        const ValidGeneratorInput _inputSource;
        const bool _inputIsGenerator;
        const ValidGeneratorInput _distanceSource;
        const bool _distanceIsGenerator;
        const ValidGeneratorInput _velocitySource;
        const bool _velocityIsGenerator;
        const double _referenceDistance;
        const double _airAbsorptionCutoff;
        const double _speedOfSoundRecip;
        const double _sampleRateRecip;
        const double _maxCutoffHz;
        std::vector<double> _delayLine;
        int64_t _writePos = 0;
        double _readPos;
        double _lpZ1 = 0.0;
        double _lastCutoff = -1.0;
        double _lastLPCoeff = 0.0;
        const MulAddSpec _mulAdd;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
};

} // namespace QuenmoorSynth
