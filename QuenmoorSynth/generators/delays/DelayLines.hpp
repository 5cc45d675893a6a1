#pragma once

// DelayLine and DelayLineFeedback: one signal delayed by a time in seconds, read from a ring of past samples
// through one of four fractional read modes; DelayLineFeedback feeds its output back into the ring.
//
// The ring holds the smallest power of two of samples at or above max(2, m + 1), m = ⌈maxDelay × sampleRate⌉
// (1 s at 48 kHz: m = 48000, 65536 samples), so every index wraps with one AND. The constructor's sample rate
// only sizes the ring; each block converts seconds to samples with the engine's rate. maxDelay and
// sampleRate must be finite and not negative and m at most delayMaxLengthSamples (60 s at 192 kHz); anything
// else throws FilterError before memory is allocated.
//
// A delay d becomes D = max(dmin, min(m, d × sr)) samples (NaN and −∞ give dmin, +∞ gives m), k = ⌊D⌋ and
// f = D − k. Tap n is the sample n steps back; tap 0 is the current input. Read modes:
//     none     tap k                                      (DelayLine's dmin 0)
//     linear   (1 − f)·tap k + f·tap(k+1)                 (dmin 0)
//     cubic    Catmull-Rom through taps k−1 … k+2         (dmin 1)
//     allpass  f > 0: tap(k+1) + ((1 − f)/(1 + f))·(tap k − s), f = 0: tap k; s ← the result (dmin 1)
// The recursive delays (DelayLineFeedback here, CombFilter and AllpassFilter) take dmin 1 in every mode: a
// loop needs at least one sample, and their cubic reads tap 1 in place of tap 0.
//
// DelayLineFeedback: y[n] = x[n−D] + g·y[n−D], output the delayed tap alone; g = min(0.9999,
// targetAmp^(delay/decayTime)) from the delay, decay time and target amplitude of the block (the last sample
// of a generator's block), recomputed only when one of them changes; 0 unless all three are above 0. Ring
// values below 1e-30 are stored as 0, values that are not finite as 0 too, so a NaN or infinity leaves the
// loop after one pass (services/FiniteState.hpp). DelayLine stores its input as it is: a NaN passes through
// once, delayed. An all-pass read state that is no longer finite starts again from 0 after the block.
//
// The signal is read per sample (0 past the end of its block, or everywhere when it has no channel); a delay
// that is a generator delivering a channel is read per sample (a delay of 0 past its end), else once per
// block.
//
// Cost per sample: one ring write and one to four reads; mode allpass adds a division.

#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

namespace QuenmoorSynth {

enum class DelayInterpolation { none, linear, cubic, allpass };

/// The longest delay memory, in samples: 60 s at 192 kHz.
inline constexpr int64_t delayMaxLengthSamples = 11'520'000;

/// ⌈maxDelay × sampleRate⌉, or nothing when either value is not finite or negative or the product exceeds
/// delayMaxLengthSamples.
std::optional<int64_t> delayLengthSamples(double maxDelay, double sampleRate) noexcept;

/// The ring and its read modes, shared by every delay of the family.
class DelayRing {
public:
    /// Throws FilterError (naming `generator`) when delayLengthSamples refuses the values.
    DelayRing(const char* generator, double maxDelay, double sampleRate);

    /// D = max(dmin, min(maxDelaySamples, seconds × sampleRate)).
    double delaySamples(double seconds, double sampleRate, double dmin) const noexcept {
        double d = seconds * sampleRate;
        if (!(d < maxSamples_)) d = std::isnan(d) ? dmin : maxSamples_;
        return d > dmin ? d : dmin;
    }

    /// The read of `mode` at delay D with the ring's write position at `writePos` (nothing written there
    /// yet for this sample); `tap0` stands for the slot at distance 0.
    double read(DelayInterpolation mode, int64_t writePos, double D, double tap0,
                double& allpassState) const noexcept;

    int64_t size() const noexcept { return static_cast<int64_t>(samples.size()); }

    std::vector<double> samples;
    const int64_t bufferMask;
    const int64_t maxDelaySamples;

private:
    double tap(int64_t writePos, int64_t n, double tap0) const noexcept {
        return n == 0 ? tap0 : samples[static_cast<size_t>((writePos - n) & bufferMask)];
    }

    double maxSamples_;
};

/// `DelayLine(input, maxDelay, delay, sampleRate, interpolation, mul, add)`.
class DelayLine final : public GeneratorBase {
public:
    DelayLine(ValidGeneratorInput input, double maxDelay, ValidGeneratorInput delay, double sampleRate,
              DelayInterpolation interpolation, ValidGeneratorInput mul, ValidGeneratorInput add);

    const ValidGeneratorInput inputSource;
    const ValidGeneratorInput delayInput;
    const DelayInterpolation interpolation;
    const bool delayIsGenerator;
    DelayRing ring;
    int64_t writePos = 0;
    double allpassPrevOut = 0.0;
    const MulAddSpec _mulAdd;

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
};

/// `DelayLineFeedback(input, maxDelay, delay, decayTime, targetAmp, sampleRate, interpolation, mul, add)`.
class DelayLineFeedback final : public GeneratorBase {
public:
    DelayLineFeedback(ValidGeneratorInput input, double maxDelay, ValidGeneratorInput delay,
                      ValidGeneratorInput decayTime, ValidGeneratorInput targetAmp, double sampleRate,
                      DelayInterpolation interpolation, ValidGeneratorInput mul, ValidGeneratorInput add);

    const ValidGeneratorInput inputSource;
    const ValidGeneratorInput delayInput;
    const ValidGeneratorInput decayTimeInput;
    const ValidGeneratorInput targetAmpInput;
    const DelayInterpolation interpolation;
    const bool delayIsGenerator;
    const bool decayTimeIsGenerator;
    const bool targetAmpIsGenerator;
    DelayRing ring;
    int64_t writePos = 0;
    double allpassPrevOut = 0.0;
    double _cachedFeedback = 0.0;
    double _prevDelaySecs = -1.0;
    double _prevDecayTime = -1.0;
    double _prevTargetAmp = -1.0;
    const MulAddSpec _mulAdd;

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
};

} // namespace QuenmoorSynth
