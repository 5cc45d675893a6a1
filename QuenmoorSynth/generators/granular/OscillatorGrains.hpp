#pragma once

// SineGrain and FMGrain: stereo clouds of windowed tone grains read from the engine's shared sine table
// (N = 32768 points of one period, read with the mask N − 1 and linear interpolation), on the frame of
// GrainCloud.
//
// Per block: duration (at least 0.001 s, NaN 0.001) and pan (clamped to [−1, 1], NaN 1) are read once,
// `panSpread` as a value; L = max(1, duration × sr rounded half away from zero). At every trigger the tone
// inputs and amp are read (floatValue), and when a record is free one bipolar draw r places the grain at
// pan + r × panSpread:
//   SineGrain  synthPhaseInc = max(freq, 0) × N / sr
//   FMGrain    synthPhaseInc = max(carrierFreq, 0) × N / sr, modPhaseInc = max(modFreq, 0) × N / sr,
//              modIndex = min(|modIndex|, 1000) radians
// (an increment that is not finite counts as 0, a NaN modIndex as 0), both phases from 0. Per sample and
// grain: SineGrain reads s = T(synthPhase); FMGrain reads m = T(modPhase) and the carrier at
// c = synthPhase + modIndex × m × N / 2π, whose index is taken with floor (c may be negative). v = w × s ×
// amp goes to both outputs through the grain's pan gains; the phases advance and wrap (minus N once, then
// modulo N when still beyond). A grain ends after L samples. Cost per grain and sample: one (sine) or two
// (FM) table reads and one window read.

#include "QuenmoorSynth/generators/granular/GrainCloud.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace QuenmoorSynth {

class QuenmoorBuffer;

/// `SineGrain(freq, amp, duration, pan, density, window, seed, mul, add)`: two channels.
class SineGrain final : public GrainCloud {
public:
    SineGrain(ValidGeneratorInput freq, ValidGeneratorInput amp, ValidGeneratorInput duration,
              ValidGeneratorInput pan, std::optional<ValidGeneratorInput> density,
              std::shared_ptr<QuenmoorBuffer> window, std::optional<uint64_t> seed, ValidGeneratorInput mul,
              ValidGeneratorInput add);

    const ValidGeneratorInput _freqInput;
    const ValidGeneratorInput _ampInput;
    const ValidGeneratorInput _durationInput;
    const ValidGeneratorInput _panInput;

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
};

/// `FMGrain(carrierFreq, modFreq, modIndex, amp, duration, pan, density, window, seed, mul, add)`: two
/// channels.
class FMGrain final : public GrainCloud {
public:
    FMGrain(ValidGeneratorInput carrierFreq, ValidGeneratorInput modFreq, ValidGeneratorInput modIndex,
            ValidGeneratorInput amp, ValidGeneratorInput duration, ValidGeneratorInput pan,
            std::optional<ValidGeneratorInput> density, std::shared_ptr<QuenmoorBuffer> window,
            std::optional<uint64_t> seed, ValidGeneratorInput mul, ValidGeneratorInput add);

    const ValidGeneratorInput _durationInput;
    const ValidGeneratorInput _panInput;
    const ValidGeneratorInput _carrierFreqInput;
    const ValidGeneratorInput _modFreqInput;
    const ValidGeneratorInput _modIndexInput;
    const ValidGeneratorInput _ampInput;

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
};

} // namespace QuenmoorSynth
