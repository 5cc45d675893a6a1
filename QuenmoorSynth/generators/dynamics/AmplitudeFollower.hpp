#pragma once

// AmplitudeFollower and Balance.
//
//   AmplitudeFollower  e = (1 − c)·|x| + c·e, c = ca = exp(−1/(sr·attack)) while e < |x|, else cr from the
//                      release (a time ≤ 0 or NaN: 0, no smoothing). Audio: one step per frame, the output is
//                      e. Control (block rate): one step per segment towards the segment's peak with the
//                      per-sample coefficients, ramped across the segment. Attack and release are read once
//                      per segment (a generator's last frame). A signal without a channel holds the envelope.
//                      No multiply-add.
//   Balance            scales `in` so that its mean square follows `test`'s: both squares are averaged by a
//                      one-pole W = exp(−2π·hp/sr) (hp raised to at least 0.001 Hz, read once per block), and
//                      the gain sqrt(ms_test / (ms_in + 1e-10)) is smoothed linearly, or its logarithm
//                      log10((ms_test + 1e-20)/(ms_in + 1e-20)) is smoothed and the gain is
//                      10^(state/2), by w = exp(−1/(sr·smooth)) (0 when smooth is 0). One square root and
//                      one division per frame (linear) or one log10 and one exponential (log domain). Frames
//                      past the end of either signal read 0. `smooth` must be 0 or more (DynamicsError
//                      otherwise).
//
// Both read channel 0 and give one channel. State below 1e-30 is stored as 0; state that stops being finite
// (a NaN or infinite input) starts again from rest after the block.

#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <cstdint>

namespace QuenmoorSynth {

/// `AmplitudeFollower::Audio(in, attackTime, releaseTime)`, `AmplitudeFollower::Control(...)`.
struct AmplitudeFollower {
    class Base : public GeneratorBase {
    public:
        const ValidGeneratorInput _input;
        const ValidGeneratorInput _attackInput;
        const ValidGeneratorInput _releaseInput;
        const bool _attackIsGenerator;
        const bool _releaseIsGenerator;
        /// The envelope reached at the end of the last segment; starts at 0.
        double _prevAmp = 0.0;

    protected:
        Base(GeneratorConformance conformance, ValidGeneratorInput in, ValidGeneratorInput attackTime,
             ValidGeneratorInput releaseTime);
        /// ca and cr for this segment.
        void coefficients(const SynthGraph& graph, int64_t count, double& ca, double& cr);
    };

    class Audio final : public Base {
    public:
        Audio(ValidGeneratorInput in, ValidGeneratorInput attackTime, ValidGeneratorInput releaseTime);

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    class Control final : public Base {
    public:
        Control(ValidGeneratorInput in, ValidGeneratorInput attackTime, ValidGeneratorInput releaseTime);

        /// The value the last segment's ramp ended on; starts at 0.
        double _rampTarget = 0.0;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
    using ControlType = Control;
};

/// `Balance(in, test, hp, smooth, logDomain, mul, add)`.
class Balance final : public GeneratorBase {
public:
    /// Throws DynamicsError when smooth is negative or not a number.
    Balance(ValidGeneratorInput in, ValidGeneratorInput test, ValidGeneratorInput hp, double smooth,
            bool logDomain, ValidGeneratorInput mul, ValidGeneratorInput add);

    const ValidGeneratorInput _input;
    const ValidGeneratorInput _testInput;
    const ValidGeneratorInput _hpInput;
    const bool _hpIsGenerator;
    const double _smooth;
    const bool _logDomain;
    const MulAddSpec _mulAdd;
    double _msIn = 0.0;
    double _msTest = 0.0;
    double _gain = 1.0;
    double _logState = 0.0;

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
};

} // namespace QuenmoorSynth
