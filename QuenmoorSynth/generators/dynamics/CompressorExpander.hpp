#pragma once

// Compressor and Expander: feed-forward gain computers on one mono signal. The level of the signal in dB is
// mapped through a static curve with an optional soft knee of width W centred on the threshold T, turned
// into a linear target factor t, smoothed by a one-pole whose coefficient is the attack's when the target
// lies below the gain and the release's otherwise, and multiplied into the signal.
//
//   d = L − T, h = W/2, s = 1/R − 1, L = 20·log10(max(|x|, 1e-9)) (never below −180 dB)
//   Compressor (R ≥ 1):   |d| < h: G = s·(d + h)²/(4h);  d > 0: G = s·d;  else 0;  t =
//   10^(G/20)·10^(makeup/20) Expander (0 ≤ R ≤ 1): |d| < h: G = −k·(d − h)²/(4h) with k = s, or 120/max(h, 1)
//   when R = 0;
//                         d < 0: G = s·d, or −120 when R = 0;  else 0;  t = 10^(G/20)
//   g = (1 − c)·t + c·g_prev, c = ca = exp(−1/(sr·attack)) when t < g_prev, else cr from the release
//
// Audio: the level of every frame and one gain step per frame (a log10 and a power of ten per frame).
// Control (block rate): the peak of the segment is the level, one gain step per segment with the per-sample
// coefficients, and the gain ramps across the segment from where the last segment ended. The parameters are
// read once per segment (a generator's last frame); a ratio, attack, release or knee width out of range is
// clamped (NaN ratio 1, NaN times and width 0). A signal without a channel gives silence (at control rate
// the next segment fades in from 0). No multiply-add. A gain that stops being finite (a NaN or infinite
// make-up gain) starts again from unity after the segment. Gains below 1e-30 are stored as 0.

#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"

#include <cstdint>

namespace QuenmoorSynth {

/// What the compressor and expander share: the signal, the curve's inputs and the smoothed gain.
class DynamicsBase : public GeneratorBase {
public:
    const ValidGeneratorInput _input;
    const ValidGeneratorInput _thresholdInput;
    const ValidGeneratorInput _ratioInput;
    const ValidGeneratorInput _attackInput;
    const ValidGeneratorInput _releaseInput;
    const ValidGeneratorInput _kneeWidthInput;
    const bool _thresholdIsGenerator;
    const bool _ratioIsGenerator;
    const bool _attackIsGenerator;
    const bool _releaseIsGenerator;
    const bool _kneeWidthIsGenerator;
    /// The smoothed linear gain reached at the end of the last segment; starts at unity.
    double _prevGain = 1.0;

protected:
    DynamicsBase(GeneratorConformance conformance, ValidGeneratorInput in, ValidGeneratorInput threshold,
                 ValidGeneratorInput ratio, ValidGeneratorInput attack, ValidGeneratorInput release,
                 ValidGeneratorInput kneeWidth);
};

/// `Compressor::Audio(in, threshold, ratio, attack, release, kneeWidth, makeupGain)`, `Compressor::Control`.
struct Compressor {
    class Base : public DynamicsBase {
    public:
        const ValidGeneratorInput _makeupGainInput;
        const bool _makeupGainIsGenerator;

    protected:
        Base(GeneratorConformance conformance, ValidGeneratorInput in, ValidGeneratorInput threshold,
             ValidGeneratorInput ratio, ValidGeneratorInput attack, ValidGeneratorInput release,
             ValidGeneratorInput kneeWidth, ValidGeneratorInput makeupGain);
    };

    class Audio final : public Base {
    public:
        Audio(ValidGeneratorInput in, ValidGeneratorInput threshold, ValidGeneratorInput ratio,
              ValidGeneratorInput attack, ValidGeneratorInput release, ValidGeneratorInput kneeWidth,
              ValidGeneratorInput makeupGain);

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    class Control final : public Base {
    public:
        Control(ValidGeneratorInput in, ValidGeneratorInput threshold, ValidGeneratorInput ratio,
                ValidGeneratorInput attack, ValidGeneratorInput release, ValidGeneratorInput kneeWidth,
                ValidGeneratorInput makeupGain);

        /// The gain factor the last segment's ramp ended on; starts at unity.
        double _rampTarget = 1.0;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
    using ControlType = Control;
};

/// `Expander::Audio(in, threshold, ratio, attack, release, kneeWidth)`, `Expander::Control`.
struct Expander {
    class Base : public DynamicsBase {
    protected:
        using DynamicsBase::DynamicsBase;
    };

    class Audio final : public Base {
    public:
        Audio(ValidGeneratorInput in, ValidGeneratorInput threshold, ValidGeneratorInput ratio,
              ValidGeneratorInput attack, ValidGeneratorInput release, ValidGeneratorInput kneeWidth);

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    class Control final : public Base {
    public:
        Control(ValidGeneratorInput in, ValidGeneratorInput threshold, ValidGeneratorInput ratio,
                ValidGeneratorInput attack, ValidGeneratorInput release, ValidGeneratorInput kneeWidth);

        /// The gain factor the last segment's ramp ended on; starts at unity.
        double _rampTarget = 1.0;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
    using ControlType = Control;
};

/// The compressor's static gain in dB for a level d dB above the threshold, with s = 1/R − 1 and half knee h.
double compressorGainDb(double d, double s, double halfKnee) noexcept;
/// The expander's static gain in dB for a level d dB above the threshold at ratio R (0 … 1), half knee h.
double expanderGainDb(double d, double ratio, double halfKnee) noexcept;

} // namespace QuenmoorSynth
