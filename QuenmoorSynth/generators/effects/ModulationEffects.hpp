#pragma once

// Chorus, Flanger and Phaser: modulation effects driven by a sine LFO. The LFO phase, in cycles, advances by
// rate / sampleRate before each sample uses it (a non-finite increment counts as 0) and wraps once when it
// reaches 1; a negative rate is not wrapped. depth and mix are clamped to [0, 1] and feedback to [0, 0.9]
// per sample (NaN gives the top); the output is wet × mix + dry × (1 − mix).
//
//   Chorus   two taps on one ring, modulated half a cycle apart: d = D + depth·D·sin(2π·phase), D =
//            delayTime × sampleRate; outputs `left` and `right`. The sample is written before it is read.
//   Flanger  one tap d = (depth·sin(2π·phase) + 1)·D read before the sample is written; the ring takes
//            feedback·tap + x.
//   Phaser   4, 6 or 8 first-order all-pass stages sharing a = (t − 1)/(t + 1), t = tan(π·fc / sampleRate),
//            fc = (sin(2π·phase)·depth + 1)·centerFreq clamped to [1, sampleRate/2 − 1]; the chain's input is
//            x + feedback × the chain's last output.
//
// A delay is clamped to [1, ⌈maxDelayTime × sampleRate⌉] samples (NaN gives the longest) and read with
// linear interpolation from a power-of-two ring of at least ⌈maxDelayTime × sampleRate⌉ + 2 samples.
// maxDelayTime × sampleRate must be finite, above −1 and at most modulationMaxDelaySamples; the phaser's
// stages 4, 6 or 8 and its sampleRate finite and above 0; anything else throws ModulationError before memory
// is allocated. Recursive state below 1e-30 is stored as 0, and so is non-finite recursive state (the
// flanger's ring writes, the phaser's stages and feedback sample), so the effects recover once their inputs
// are usable again. The sample rate is the one given to the constructor, not the engine's. Inputs that are
// generators are read per sample (0 past the end of a shorter block), others once per block.

#include "QuenmoorSynth/graph/ChannelSelect.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace QuenmoorSynth {

/// `Chorus::Audio(input, delayTime, depth, rate, mix, sampleRate, maxDelayTime, mul, add)`: two channels,
/// `left` and `right`.
struct Chorus {
    class Audio final : public GeneratorBase {
    public:
        /// Throws ModulationError when the ring cannot be sized.
        Audio(ValidGeneratorInput input, ValidGeneratorInput delayTime, ValidGeneratorInput depth,
              ValidGeneratorInput rate, ValidGeneratorInput mix, double sampleRate, double maxDelayTime,
              ValidGeneratorInput mul, ValidGeneratorInput add);

        int64_t outputChannelCount() const override { return 2; }
        /// A new view of channel 0 (`left`) or 1 (`right`) on every call. Owner thread only.
        std::shared_ptr<ChannelSelect::Audio> left();
        std::shared_ptr<ChannelSelect::Audio> right();

        const ValidGeneratorInput _inputSource;
        const bool _inputIsGenerator;
        const ValidGeneratorInput _delayTimeSource;
        const bool _delayTimeIsGenerator;
        const ValidGeneratorInput _depthSource;
        const bool _depthIsGenerator;
        const ValidGeneratorInput _rateSource;
        const bool _rateIsGenerator;
        const ValidGeneratorInput _mixSource;
        const bool _mixIsGenerator;
        const double _sampleRate;
        const double _sampleRateRecip;
        std::vector<double> _delayLine;
        const int64_t _delayMask;
        const double _maxDelayFrac;
        int64_t _writePos = 0;
        double _lfoPhase0 = 0.0;
        double _lfoPhase1 = 0.5;
        const MulAddSpec _mulAdd;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
};

/// `Flanger::Audio(input, delayTime, depth, rate, feedback, mix, sampleRate, maxDelayTime, mul, add)`.
struct Flanger {
    class Audio final : public GeneratorBase {
    public:
        /// Throws ModulationError when the ring cannot be sized.
        Audio(ValidGeneratorInput input, ValidGeneratorInput delayTime, ValidGeneratorInput depth,
              ValidGeneratorInput rate, ValidGeneratorInput feedback, ValidGeneratorInput mix,
              double sampleRate, double maxDelayTime, ValidGeneratorInput mul, ValidGeneratorInput add);

        const ValidGeneratorInput _inputSource;
        const bool _inputIsGenerator;
        const ValidGeneratorInput _delayTimeSource;
        const bool _delayTimeIsGenerator;
        const ValidGeneratorInput _depthSource;
        const bool _depthIsGenerator;
        const ValidGeneratorInput _rateSource;
        const bool _rateIsGenerator;
        const ValidGeneratorInput _feedbackSource;
        const bool _feedbackIsGenerator;
        const ValidGeneratorInput _mixSource;
        const bool _mixIsGenerator;
        const double _sampleRate;
        const double _sampleRateRecip;
        std::vector<double> _delayLine;
        const int64_t _delayMask;
        const double _maxDelayFrac;
        int64_t _writePos = 0;
        double _lfoPhase = 0.0;
        const MulAddSpec _mulAdd;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
};

/// `Phaser::Audio(input, rate, depth, centerFreq, feedback, stages, mix, sampleRate, mul, add)`.
struct Phaser {
    class Audio final : public GeneratorBase {
    public:
        /// Throws ModulationError unless stages is 4, 6 or 8 and sampleRate finite and above 0.
        Audio(ValidGeneratorInput input, ValidGeneratorInput rate, ValidGeneratorInput depth,
              ValidGeneratorInput centerFreq, ValidGeneratorInput feedback, int64_t stages,
              ValidGeneratorInput mix, double sampleRate, ValidGeneratorInput mul, ValidGeneratorInput add);

        const ValidGeneratorInput _inputSource;
        const bool _inputIsGenerator;
        const ValidGeneratorInput _rateSource;
        const bool _rateIsGenerator;
        const ValidGeneratorInput _depthSource;
        const bool _depthIsGenerator;
        const ValidGeneratorInput _centerFreqSource;
        const bool _centerFreqIsGenerator;
        const ValidGeneratorInput _feedbackSource;
        const bool _feedbackIsGenerator;
        const ValidGeneratorInput _mixSource;
        const bool _mixIsGenerator;
        const double _sampleRate;
        const double _sampleRateRecip;
        const double _nyquistLimit;
        const int64_t _stages;
        std::vector<double> _apIn;
        std::vector<double> _apOut;
        double _feedbackSample = 0.0;
        double _lfoPhase = 0.0;
        const MulAddSpec _mulAdd;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
};

/// ⌈maxDelayTime × sampleRate⌉ (0 for a product between −1 and 0), or nothing when it is not finite, −1 or
/// below, or above modulationMaxDelaySamples.
std::optional<int64_t> modulationDelaySamples(double maxDelayTime, double sampleRate) noexcept;

} // namespace QuenmoorSynth
