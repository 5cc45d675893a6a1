#pragma once

// PlateReverb: the figure-of-eight plate tank. The mono input passes a pre-delay, a one-pole bandwidth filter
// and four input all-pass diffusers (0.75, 0.75, 0.625, 0.625), then feeds a tank of two cross-coupled
// halves. Each half is a modulated all-pass (0.7) whose delay a sine oscillator moves by up to 8 samples at
// the reference rate, a delay, a one-pole damping filter, an all-pass (0.5) and a second delay; each half's
// last delay, times the decay, feeds the other half's input. Each output is a signed sum of seven taps into
// the tank's lines, times 0.6, mixed with the dry input.
//
// Lengths are given at 29761 Hz and scaled once to the sample rate given (truncated, at least 1; taps at
// least 0 and read at most a line's length − 1 back, so a tap t reads the value written t − 1 frames before).
// Decay (0 … 0.99, NaN 0.99), bandwidth, damping, modulation depth and mix (0 … 1, NaN 1), the modulation
// rate in Hz and the pre-delay in seconds (raised to 0) are read once per block (a generator's first frame).
// The pre-delay line holds at least one second and at least the pre-delay given as a number; a larger
// pre-delay is limited to it. Values below 1e-30 are stored as 0; a tank that stops being finite starts again
// from silence after the block. Per frame two sines and scalar work.
//
// The sample rate must be above 0 and at most quenmoorMaxSupportedSampleRate, and a pre-delay given as a
// number finite and at most plateReverbMaxPreDelay; anything else throws ReverbError before memory is
// allocated.

#include "QuenmoorSynth/generators/reverbs/ReverbLines.hpp"
#include "QuenmoorSynth/graph/ChannelSelect.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <array>
#include <cstdint>
#include <memory>

namespace QuenmoorSynth {

inline constexpr double plateReverbReferenceSampleRate = 29761.0;
/// The longest pre-delay given as a number, in seconds.
inline constexpr double plateReverbMaxPreDelay = 10.0;

/// The bytes of the lines a PlateReverb of this pre-delay and rate allocates (a pre-delay that is not a
/// number counts as one second); throws ReverbError as the constructor does.
int64_t plateReverbMemoryBytes(const ValidGeneratorInput& preDelay, double sampleRate);

/// `PlateReverb::Audio(input, decay, bandwidth, damping, modDepth, modRate, preDelay, mix, sampleRate, mul,
/// add)`: `left` and `right`.
struct PlateReverb {
    /// One half of the tank.
    struct TankHalf {
        ReverbLine modulatedAllpass;
        ReverbLine delay1;
        double lowpassState = 0.0;
        ReverbLine allpass2;
        ReverbLine delay2;
        double lfoPhase = 0.0;
        int64_t centreLength = 1;
    };

    /// A tap: a line of one half and how far back it reads.
    struct Tap {
        bool leftHalf;
        int which; // 1: delay 1, 2: all-pass 2, 3: delay 2
        int64_t back;
        double sign;
    };

    class Audio final : public GeneratorBase {
    public:
        /// Throws ReverbError for a sample rate or pre-delay it cannot take.
        Audio(ValidGeneratorInput input, ValidGeneratorInput decay, ValidGeneratorInput bandwidth,
              ValidGeneratorInput damping, ValidGeneratorInput modDepth, ValidGeneratorInput modRate,
              ValidGeneratorInput preDelay, ValidGeneratorInput mix, double sampleRate,
              ValidGeneratorInput mul, ValidGeneratorInput add);

        int64_t outputChannelCount() const override { return 2; }
        std::shared_ptr<ChannelSelect::Audio> left();
        std::shared_ptr<ChannelSelect::Audio> right();

        const ValidGeneratorInput _input;
        const ValidGeneratorInput _decay;
        const ValidGeneratorInput _bandwidth;
        const ValidGeneratorInput _damping;
        const ValidGeneratorInput _modDepth;
        const ValidGeneratorInput _modRate;
        const ValidGeneratorInput _preDelay;
        const ValidGeneratorInput _mix;
        const MulAddSpec _mulAdd;
        const bool _inputIsGenerator;
        const double _sampleRate;
        const double _sampleRateRecip;
        ReverbLine _preDelayLine;
        double _bwState = 0.0;
        std::array<ReverbLine, 4> _diffusers;
        TankHalf _leftHalf;
        TankHalf _rightHalf;
        /// The largest modulation excursion in samples.
        double _modMaxOffsetScaled;
        /// The seven taps of each output, in the order they are summed.
        std::array<Tap, 7> _leftTaps;
        std::array<Tap, 7> _rightTaps;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
};

} // namespace QuenmoorSynth
