#pragma once

// SVF: the two-integrator state-variable filter, four responses of one input at once: low-pass (channel 0),
// high-pass (1), band-pass (2) and notch (3, low-pass + high-pass).
//
//     low' = low + f·band;  high = x − low' − d·band;  band' = band + f·high
//     f = 2·sin(π·fc/sr) clamped to [0, 1] (0 for fc ≤ 0 or NaN),  d = 1/clamp(q, 0.0001, 1000) (NaN gives
//     10000)
//
// The recursion is stable only while p = 4 − f² − 2fd, the characteristic polynomial at z = −1, is above 0,
// and as p nears 0 a resonance grows at the Nyquist frequency: the low-pass gain there is f²/p, the
// high-pass gain 4/p. The filter keeps p at 1 or more, f ≤ √(d² + 3) − d, so that gain stays within a few
// dB of the band's (white noise peaks near 3.6 at fc 6 kHz, q 0.3, 48 kHz, where a bound closer to the edge
// gave 60) while designs clear of the edge (every q from 0.67 up, cutoffs up to sr/6) keep their f; a low q
// with a high cutoff damps instead of ringing, and q 0 (d = 10000) passes almost nothing. q is held at 1000
// or less, so some damping always remains: without it the loop integrates noise without bound. A frame whose
// state nevertheless becomes infinite or NaN (a non-finite input) outputs 0 on all four channels and restarts
// the filter from rest, so nothing sticks for the life of the synthesizer.
//
// A constant frequency costs one sine per block; a frequency generator two, at the block's first and last
// frame, with f ramped linearly in between, and a frame whose own frequency sample is not above 0 is silent
// and holds the state. A q generator is read per frame (one division and one square root each), a constant q
// once. The input is read per frame, a short block holding its last sample; an input without a channel (or a
// sample rate below 1) gives a silent block without the multiply-add and keeps the state. A frequency
// generator without a channel is read once as a constant. State words below 1e-30 are flushed to 0.
//
// Control: the same recursion over every frame of the segment (once per segment), previousOutputValue the
// segment's last low-pass value after the multiply-add.

#include "QuenmoorSynth/graph/ChannelSelect.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <cstdint>
#include <memory>

namespace QuenmoorSynth {

/// The q of the maximally flat low-pass response, 1/√2; the graph language's default.
inline constexpr double svfButterworthQ = 0.7071067811865475;
inline constexpr int64_t svfChannelCount = 4;
/// The range q is held in: below the minimum the filter passes almost nothing; above the maximum it would be
/// left without the damping that keeps it bounded on noise.
inline constexpr double svfMinimumQ = 0.0001;
inline constexpr double svfMaximumQ = 1000.0;

/// The frequency coefficient 2·sin(π·fc/sr) in [0, 1]; 0 unless fc is above 0.
double svfFrequencyCoefficient(double freq, double sampleRate) noexcept;

/// `SVF::Audio(input, freq, q, mul, add)`, `SVF::Control(...)`.
struct SVF {
    class Base : public GeneratorBase {
    public:
        int64_t outputChannelCount() const override { return svfChannelCount; }

        const ValidGeneratorInput inputSource;
        const ValidGeneratorInput freqInput;
        const ValidGeneratorInput qInput;
        const bool freqIsGenerator;
        const bool qIsGenerator;
        const MulAddSpec _mulAdd;
        double low = 0.0;
        double band = 0.0;

    protected:
        Base(GeneratorConformance conformance, ValidGeneratorInput input, ValidGeneratorInput freq,
             ValidGeneratorInput q, ValidGeneratorInput mul, ValidGeneratorInput add);
        /// Fills the four channels; false when the block is silent without the multiply-add.
        bool filter(const SynthGraph& graph, int64_t count);
    };

    class Audio final : public Base {
    public:
        Audio(ValidGeneratorInput input, ValidGeneratorInput freq, ValidGeneratorInput q,
              ValidGeneratorInput mul, ValidGeneratorInput add);
        /// New views of channels 0 to 3 on every call. Owner thread only.
        std::shared_ptr<ChannelSelect::Audio> lowpass();
        std::shared_ptr<ChannelSelect::Audio> highpass();
        std::shared_ptr<ChannelSelect::Audio> bandpass();
        std::shared_ptr<ChannelSelect::Audio> notch();

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    class Control final : public Base {
    public:
        Control(ValidGeneratorInput input, ValidGeneratorInput freq, ValidGeneratorInput q,
                ValidGeneratorInput mul, ValidGeneratorInput add);
        std::shared_ptr<ChannelSelect::Control> lowpass();
        std::shared_ptr<ChannelSelect::Control> highpass();
        std::shared_ptr<ChannelSelect::Control> bandpass();
        std::shared_ptr<ChannelSelect::Control> notch();

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
    using ControlType = Control;
};

} // namespace QuenmoorSynth
