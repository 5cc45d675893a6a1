#pragma once

// Plucked strings: a ring of past samples whose length sets the pitch, read with a fractional delay, passed
// through a one-pole loop filter, scaled by a feedback gain and written back. While the string is excited the
// exciter is written into the ring in place of the loop signal.
//
//   KarplusStrong        plucks on every rise of `trigger` (from 0 or below to above 0; the trigger before
//                        the first sample counts as 0): the next N samples write the exciter, N the ring's
//                        length, whatever the pitch; a new rise during a refill starts the count again.
//   GatedKarplusStrong   writes the exciter for as long as `gate` is above 0.
//
// Per sample, with w the write position: d = sampleRate / freq clamped to [1, N − 1] (freq 0 or NaN give
// N − 1, a negative freq 1); the ring gives back the loop filter's phase delay δ at ω = 2π/d, atan2(coef·sin
// ω, 1 − coef·cos ω)/ω (0 when |coef| is 1 or more), so that the string sounds at d samples a period: it is
// read ℓ = d − δ back, clamped to [1, N − 1] (coef 0.5 gives back about a sample, 0.7 about 2.3; without
// that the string sounded 45 cents flat at E6). n = ⌊ℓ⌋, f = ℓ − n, s = (1 − f)·ring[w − n] + f·ring[w − n −
// 1] (indices mod N), y = coef·y1 + (1 − |coef|)·s, v = feedback·y; the loss per period, and so the decay
// over a period, is the filter's and the feedback's alone. δ is worked out again only once d or coef has
// moved enough to change it by 0.001 samples. The ring takes the exciter while excited, else v (0 when
// |v| < 1e-30); the output is v through the physical models' 20 Hz high-pass (OutputDCBlocker.hpp), so the
// exciter is heard one loop delay later without its mean, which the ring would otherwise keep (a pink
// noise's held 0.1 to 0.3, and a briefly gated string was mostly constant once its tone had died). feedback
// and coef keep the loop from gaining from −1 to 1 only: a generator's values are held inside that range
// (a feedback LFO that passed 1 for a moment sent the string to infinity for good), so the loop signal never
// exceeds the largest exciter sample written. The sample rate is the one given to the constructor, not the
// engine's. Nothing non-finite enters the state: a NaN or infinite exciter or loop value (from a NaN
// feedback, coef or exciter) is written to the ring as 0, such a filter output is kept as 0 and such a v
// reaches the high-pass as 0, so the string recovers once its inputs are usable again; a state that stops
// being finite all the same (the high-pass's, from an exciter near the largest double) starts again from
// rest after the block.
//
// The sample rate must be finite and above 0, and the ring holds N = ⌈maxDelayTime × sampleRate⌉ samples, 2
// to stringMaxLengthSamples (60 s at 192 kHz); anything else throws GranularError before memory is
// allocated. A coef or feedback given as a number outside −1 … 1 (or not a number) throws PhysicalModelError
// naming it.
// Inputs that are generators are read per
// sample from channel 0 (0 past the end of a shorter block or when the block has no channel), others once
// per block. The state lasts for the object's life; nothing resets it.

#include "QuenmoorSynth/generators/filters/LeakDC.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace QuenmoorSynth {

/// The longest string ring, in samples: 60 s at 192 kHz.
inline constexpr int64_t stringMaxLengthSamples = 11'520'000;
/// The shortest: a loop needs one sample of delay and the slot being written.
inline constexpr int64_t stringMinLengthSamples = 2;

/// ⌈maxDelayTime × sampleRate⌉, or nothing when either value is not finite or the length falls outside
/// stringMinLengthSamples … stringMaxLengthSamples.
std::optional<int64_t> stringLengthSamples(double maxDelayTime, double sampleRate) noexcept;

/// `KarplusStrong::Audio(exciter, trigger, freq, feedback, coef, sampleRate, maxDelayTime, mul, add)`.
struct KarplusStrong {
    class Audio final : public GeneratorBase {
    public:
        /// Throws GranularError when stringLengthSamples refuses maxDelayTime and sampleRate.
        Audio(ValidGeneratorInput exciter, ValidGeneratorInput trigger, ValidGeneratorInput freq,
              ValidGeneratorInput feedback, ValidGeneratorInput coef, double sampleRate, double maxDelayTime,
              ValidGeneratorInput mul, ValidGeneratorInput add);

        const ValidGeneratorInput _exciterSource;
        const bool _exciterIsGenerator;
        const ValidGeneratorInput _triggerSource;
        const bool _triggerIsGenerator;
        const ValidGeneratorInput _freqSource;
        const bool _freqIsGenerator;
        const ValidGeneratorInput _feedbackSource;
        const bool _feedbackIsGenerator;
        const ValidGeneratorInput _coefSource;
        const bool _coefIsGenerator;
        const double _sampleRate;
        std::vector<double> _delayLine;
        int64_t _writePos = 0;
        /// The loop filter's previous output.
        double _prevSample = 0.0;
        const double _dcPole;
        LeakDCKernel::State _dc;
        double _prevTrigger = 0.0;
        /// Exciter samples still to write.
        int64_t _refillRemaining = 0;
        const MulAddSpec _mulAdd;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
};

/// `GatedKarplusStrong::Audio(exciter, gate, freq, feedback, coef, sampleRate, maxDelayTime, mul, add)`.
struct GatedKarplusStrong {
    class Audio final : public GeneratorBase {
    public:
        /// Throws GranularError when stringLengthSamples refuses maxDelayTime and sampleRate.
        Audio(ValidGeneratorInput exciter, ValidGeneratorInput gate, ValidGeneratorInput freq,
              ValidGeneratorInput feedback, ValidGeneratorInput coef, double sampleRate, double maxDelayTime,
              ValidGeneratorInput mul, ValidGeneratorInput add);

        const ValidGeneratorInput _exciterSource;
        const bool _exciterIsGenerator;
        const ValidGeneratorInput _gateSource;
        const bool _gateIsGenerator;
        const ValidGeneratorInput _freqSource;
        const bool _freqIsGenerator;
        const ValidGeneratorInput _feedbackSource;
        const bool _feedbackIsGenerator;
        const ValidGeneratorInput _coefSource;
        const bool _coefIsGenerator;
        const double _sampleRate;
        std::vector<double> _delayLine;
        int64_t _writePos = 0;
        /// The loop filter's previous output.
        double _prevSample = 0.0;
        const double _dcPole;
        LeakDCKernel::State _dc;
        const MulAddSpec _mulAdd;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
};

} // namespace QuenmoorSynth
