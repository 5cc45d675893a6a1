#pragma once

// MoogLadder: a four-pole transistor-ladder low-pass with resonance, run at twice the sample rate so that its
// saturation does not fold harmonics back into the audible band. Each input sample is up-sampled to two, the
// ladder steps twice, and the two results are decimated back to one (the halfband pair of
// services/HalfbandOversamplers).
//
// One ladder step with input u:
//     drive = tanh(u − k·(y4 − 0.5·u))
//     y1 += g·(drive − tanh y1);  y2 += g·(tanh y1 − tanh y2);  y3 += …;  y4 += g·(tanh y3 − tanh y4)
//     g = 1 − exp(−π·max(fc, 1)/sr) (at most 0.999),  k = 4·clamp(resonance, 0, 1.4) (NaN gives 0)
// using each new stage value for the next stage; stage values below 1e-30 become 0. A constant c settles at
// c·(1 + 0.5k)/(1 + k): c itself at resonance 0, c/1.5 at 0.5; a little above resonance 1 the loop rings on
// its own at the cutoff.
//
// The input is read per frame, a short block holding its last sample; an input without a channel reads 0 (the
// state rings out). A cutoff or resonance generator is read per frame (one exponential per frame), otherwise
// once per block. A sample rate below 1 gives a silent block without the multiply-add and keeps the state.
// A ladder or converter state that is no longer finite after a block starts again from rest
// (services/FiniteState.hpp).
//
// Cost per sample: two ladder steps of eight tanh each, one up-sampling and one down-sampling step.

#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"
#include "QuenmoorSynth/services/HalfbandOversamplers.hpp"

#include <cstdint>

namespace QuenmoorSynth {

inline constexpr double moogLadderResonanceGain = 4.0;
inline constexpr int64_t moogLadderOversampleFactor = 2;
inline constexpr double moogLadderHalfSampleComp = 0.5;
inline constexpr double moogLadderMinCutoffHz = 1.0;
inline constexpr double moogLadderMaxCutoffCoeff = 0.999;
inline constexpr double moogLadderMaxResonance = 1.4;

/// The stage coefficient for a cutoff at a sample rate.
double moogLadderStageCoefficient(double cutoff, double sampleRate) noexcept;
/// The feedback gain for a resonance.
double moogLadderFeedback(double resonance) noexcept;

/// `MoogLadder::Audio(input, freq, resonance, mul, add)`.
struct MoogLadder {
    class Audio final : public GeneratorBase {
    public:
        Audio(ValidGeneratorInput input, ValidGeneratorInput freq, ValidGeneratorInput resonance,
              ValidGeneratorInput mul, ValidGeneratorInput add);

        const ValidGeneratorInput inputSource;
        const ValidGeneratorInput cutoffInput;
        const ValidGeneratorInput resonanceInput;
        const bool cutoffIsGenerator;
        const bool resonanceIsGenerator;
        const MulAddSpec _mulAdd;
        double y1 = 0.0;
        double y2 = 0.0;
        double y3 = 0.0;
        double y4 = 0.0;
        HalfbandUpsampler2x upsampler;
        HalfbandDownsampler2x downsampler;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
};

} // namespace QuenmoorSynth
