#pragma once

// SpringReverb: a spring tank. The mono input passes a fixed pre-delay and circulates in a loop of a 50 ms
// delay, eight all-passes of prime lengths (37 … 79 samples at 44100 Hz, the dispersion that makes the
// chirp) and a one-pole low-pass; the loop gain makes a circulating signal fall by 60 dB in the decay time.
// In stereo a second loop with all-passes seven samples longer makes the right channel.
//
//   s = feedback·g + d (d the pre-delayed input); e = main line's oldest value
//   all-pass k: b = line[i]; y = b − c·e; line[i] = c·y + e; e = y
//   lp = lp·a + (1 − a)·e; feedback = lp; out = e·mix + x·(1 − mix)
//   g = exp(ln 0.001 · loop / (decay·sr)) ≤ 0.999, loop = main length + the left all-pass lengths
//   c = 0.9·tension, a = 0.95·damping (each clamped to 0 … 1, NaN 1)
//
// Decay (at least 0.001 s, NaN 0.001), tension, damping and mix (0 … 1, NaN 1) are read once per block (a
// generator's first frame); the input is read per frame when it is a generator, else once per block. Both
// loops use the left loop's gain. Values below 1e-30 are stored as 0; a loop that stops being finite starts
// again from silence after the block. Per block one exponential.
//
// The pre-delay is ⌊preDelay·sr + 0.5⌋ frames (at least 1); the sample rate must be above 0 and at most
// quenmoorMaxSupportedSampleRate and the pre-delay finite and at most springReverbMaxPreDelay; anything else
// throws ReverbError before memory is allocated.

#include "QuenmoorSynth/generators/reverbs/ReverbLines.hpp"
#include "QuenmoorSynth/graph/ChannelSelect.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <array>
#include <cstdint>
#include <memory>

namespace QuenmoorSynth {

inline constexpr double springReverbReferenceSampleRate = 44100.0;
/// The longest pre-delay, in seconds.
inline constexpr double springReverbMaxPreDelay = 10.0;

/// The bytes of the lines a SpringReverb of this pre-delay and rate allocates (both loops exist, mono or
/// not); throws ReverbError as the constructor does.
int64_t springReverbMemoryBytes(double preDelay, double sampleRate);

/// `SpringReverb::Audio(input, decay, tension, damping, mix, preDelay, sampleRate, stereo, mul, add)`: one
/// channel, or `left` and `right` in stereo.
struct SpringReverb {
    /// One circulating loop.
    struct Loop {
        ReverbLine main;
        std::array<ReverbLine, 8> allpasses;
        double lowpassState = 0.0;
        double feedback = 0.0;
    };

    class Audio final : public GeneratorBase {
    public:
        /// Throws ReverbError for a sample rate or pre-delay it cannot take.
        Audio(ValidGeneratorInput input, ValidGeneratorInput decay, ValidGeneratorInput tension,
              ValidGeneratorInput damping, ValidGeneratorInput mix, double preDelay, double sampleRate,
              bool stereo, ValidGeneratorInput mul, ValidGeneratorInput add);

        int64_t outputChannelCount() const override { return _stereo ? 2 : 1; }
        std::shared_ptr<ChannelSelect::Audio> left();
        /// Silent in mono.
        std::shared_ptr<ChannelSelect::Audio> right();

        const ValidGeneratorInput _input;
        const ValidGeneratorInput _decay;
        const ValidGeneratorInput _tension;
        const ValidGeneratorInput _damping;
        const ValidGeneratorInput _mix;
        const MulAddSpec _mulAdd;
        const bool _inputIsGenerator;
        const double _sampleRate;
        const bool _stereo;
        ReverbLine _preDelayLine;
        Loop _left;
        Loop _right;
        /// The loop length the decay is computed for.
        double _totalLoopSamples = 0.0;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
};

} // namespace QuenmoorSynth
