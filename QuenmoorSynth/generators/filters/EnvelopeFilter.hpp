#pragma once

// MuTronIII: an envelope-controlled filter (an auto-wah). A follower measures the level of the input, and
// that level sweeps the cutoff of a resonant two-integrator state-variable filter exponentially between a
// low and a high frequency, upwards or downwards; the output is its low-pass, band-pass or high-pass
// response.
//
// Per frame, with input x:
//     r = |x|·s;  c = attack coefficient when the envelope is below r, else release;  env ← (1 − c)·r + c·env
//     e = clamp(env, 0, 1) (1 − e for a downward sweep);  fc = lo·(hi/lo)^e;  f = min(2·sin(π·fc/sr), 1)
//     low' = low + f·band;  high = x − low' − d·band;  band' = band + f·high
// with s = max(sensitivity, 0), d = 1/peak (peak held to [1, muTronIIIMaxPeak]), lo = freqLo held to
// [0.001, sr/2], hi = freqHi held to [lo, sr/2], and the attack and release coefficients exp(−1/(T·sr)) of
// one-pole time constants T (0 for T ≤ 0, a jump). NaN parameters take the low end of their range.
//
// The recursion is stable while 0 < f·d and f² + 2·f·d < 4; with f ≤ 1 and 0 < d ≤ 1 it always is. The peak
// is held below muTronIIIMaxPeak so that d never reaches 0, where the filter would stop losing energy. A
// frame whose filter state becomes infinite or NaN (a non-finite input) outputs 0 and restarts the filter
// from rest; a follower level that is not finite restarts from 0. State words below 1e-30 are flushed to 0.
//
// The six parameters are read once per block: a generator's last sample of the block (its last sample when
// its block is shorter, its single value when it delivers no samples), anything else its single value. The
// input is read per frame; a generator input reads 0 past the end of its block and throughout when it
// delivers no samples (the filter rings out); a plain input is read once and filtered as a constant. A sample
// rate below 1 gives a silent block without the multiply-add and keeps the state.
//
// Control: the follower and the filter run over every frame of the segment (once per segment); the block is
// a straight ramp from the previous segment's last filter value to this one's, previousOutputValue the last
// frame after the multiply-add.
//
// Cost per frame: one power and one sine; the time-constant exponentials once per block.

#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <cstdint>

namespace QuenmoorSynth {

/// Which response the envelope filter outputs.
enum class MuTronIIIMode { lowpass, bandpass, highpass };
/// Whether a louder input raises (`up`) or lowers (`down`) the cutoff.
enum class MuTronIIISweep { up, down };

/// The largest peak (resonance Q) the envelope filter takes; higher values are held here.
inline constexpr double muTronIIIMaxPeak = 1e6;
/// The lowest end of the sweep, Hz.
inline constexpr double muTronIIIMinFrequency = 0.001;

/// The settings of one block, from the six parameter values and the sample rate (sr >= 1).
struct MuTronIIISettings {
    double sensitivity = 0.0;
    double damping = 1.0;
    double low = muTronIIIMinFrequency;
    double high = muTronIIIMinFrequency;
    double attackCoefficient = 0.0;
    double releaseCoefficient = 0.0;
    /// hi / lo, and π / sr.
    double ratio = 1.0;
    double radiansPerHertz = 0.0;

    static MuTronIIISettings make(double sensitivity, double peak, double freqLo, double freqHi,
                                  double attackTime, double releaseTime, double sampleRate) noexcept;
    /// The cutoff lo·(hi/lo)^e at control value e in [0, 1] (already turned for a downward sweep).
    double cutoff(double e) const noexcept;
    /// The frequency coefficient min(2·sin(π·fc/sr), 1) at control value e.
    double frequencyCoefficient(double e) const noexcept;
};

/// `MuTronIII::Audio(input, mode, direction, sensitivity, peak, freqLo, freqHi, attackTime, releaseTime, mul,
/// add)`, `MuTronIII::Control(...)`.
struct MuTronIII {
    class Base : public GeneratorBase {
    public:
        const ValidGeneratorInput _inputSource;
        const ValidGeneratorInput _sensitivityInput;
        const ValidGeneratorInput _peakInput;
        const ValidGeneratorInput _freqLoInput;
        const ValidGeneratorInput _freqHiInput;
        const ValidGeneratorInput _attackInput;
        const ValidGeneratorInput _releaseInput;
        const bool _inputIsGenerator;
        const bool _sensitivityIsGenerator;
        const bool _peakIsGenerator;
        const bool _freqLoIsGenerator;
        const bool _freqHiIsGenerator;
        const bool _attackIsGenerator;
        const bool _releaseIsGenerator;
        const MuTronIIIMode _mode;
        const bool _directionUp;
        /// The follower's envelope.
        double _prevAmp = 0.0;
        /// The filter's low-pass and band-pass integrators.
        double _svfLow = 0.0;
        double _svfBand = 0.0;
        const MulAddSpec _mulAdd;

    protected:
        Base(GeneratorConformance conformance, ValidGeneratorInput input, MuTronIIIMode mode,
             MuTronIIISweep direction, ValidGeneratorInput sensitivity, ValidGeneratorInput peak,
             ValidGeneratorInput freqLo, ValidGeneratorInput freqHi, ValidGeneratorInput attackTime,
             ValidGeneratorInput releaseTime, ValidGeneratorInput mul, ValidGeneratorInput add);

        /// Follows and filters `count` >= 1 frames at sample rate sr >= 1, writing each output into `out`
        /// when it is given; returns the last output.
        double run(const SynthGraph& graph, int64_t count, double sampleRate, double* out);
    };

    class Audio final : public Base {
    public:
        Audio(ValidGeneratorInput input, MuTronIIIMode mode, MuTronIIISweep direction,
              ValidGeneratorInput sensitivity, ValidGeneratorInput peak, ValidGeneratorInput freqLo,
              ValidGeneratorInput freqHi, ValidGeneratorInput attackTime, ValidGeneratorInput releaseTime,
              ValidGeneratorInput mul, ValidGeneratorInput add);

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    class Control final : public Base {
    public:
        Control(ValidGeneratorInput input, MuTronIIIMode mode, MuTronIIISweep direction,
                ValidGeneratorInput sensitivity, ValidGeneratorInput peak, ValidGeneratorInput freqLo,
                ValidGeneratorInput freqHi, ValidGeneratorInput attackTime, ValidGeneratorInput releaseTime,
                ValidGeneratorInput mul, ValidGeneratorInput add);

        /// The filter output at the end of the previous segment, where the next ramp starts.
        double _rampTarget = 0.0;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
    using ControlType = Control;
};

} // namespace QuenmoorSynth
