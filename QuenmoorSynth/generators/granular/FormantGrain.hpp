#pragma once

// FormantGrain: formant-wave synthesis. One grain starts per glottal period; each is a sine at the formant
// frequency under a sin² attack over half a formant period and an exponential decay set by the bandwidth,
// ending once its decay gain falls below 0.0001 (80 dB down). Mono; no random numbers.
//
// Per block (inputs through floatValue): g = glottalFreq held to [0.1, sr] (NaN 0.1), f = |formantFreq|, bw =
// bandwidth at least 1 (NaN 1), a = amp, o = octaviation rounded half away from zero (NaN 0). A negative
// formant frequency counts as its magnitude (−F rings as F); while it is below 1 Hz (0 included: a sine that
// does not move) or not a number the pulses start no grain (those sounding ring out). Decay factor D = exp(−π
// bw / sr), sine increment 2π f / sr (0 when not finite), rise increment π f / sr, period P = sr / g samples.
// Per sample a counter triggers at the first sample and then whenever it reaches P (the fraction carries
// over). A trigger starts a grain of amplitude ±a (with o > 0 every other pulse is inverted, the first
// positive) in the next free record, or, with all 64 in use, restarts the oldest grain in place, so no pulse
// is lost. Per grain and sample: during the rise e = sin²(rise phase), then e = the decay gain, multiplied by
// D every sample; out += sin(sine phase) × e × amplitude; the sine phase wraps at 2π by the remainder. Cost
// per grain and sample: one or two calls of sin.

#include "QuenmoorSynth/generators/granular/GranularBase.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <cstdint>

namespace QuenmoorSynth {

/// `FormantGrain::Audio(glottalFreq, formantFreq, bandwidth, octaviation, amp, mul, add)`.
struct FormantGrain {
    /// One formant grain. Values are those of a fresh pool.
    struct FOFGrainState {
        bool isActive = false;
        /// Phase of the formant sine, radians, and its increment per sample.
        double sinePhase = 0.0;
        double sinePhaseInc = 0.0;
        /// Attack phase, radians from 0 to π/2, and its increment per sample.
        double windowPhase = 0.0;
        double windowPhaseInc = 0.0;
        bool inRise = true;
        double decayGain = 1.0;
        double decayFactor = 1.0;
        /// Signed amplitude, fixed at the start.
        double amplitude = 1.0;
        /// The spawn counter's value when the grain started: the smallest is the oldest.
        uint64_t spawnTick = 0;
    };

    class Audio final : public GeneratorBase {
    public:
        Audio(ValidGeneratorInput glottalFreq, ValidGeneratorInput formantFreq, ValidGeneratorInput bandwidth,
              ValidGeneratorInput octaviation, ValidGeneratorInput amp, ValidGeneratorInput mul,
              ValidGeneratorInput add);

        const ValidGeneratorInput _glottalFreqInput;
        const ValidGeneratorInput _formantFreqInput;
        const ValidGeneratorInput _bandwidthInput;
        const ValidGeneratorInput _octaviationInput;
        const ValidGeneratorInput _amplitudeInput;
        const MulAddSpec _mulAdd;
        BasicGrainPool<FOFGrainState> _pool;
        double _hopCounter = 0.0;
        bool _hasTriggeredFirst = false;
        /// Glottal pulses so far.
        uint64_t _glottalCount = 0;
        uint64_t _grainSpawnTick = 0;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
};

} // namespace QuenmoorSynth
