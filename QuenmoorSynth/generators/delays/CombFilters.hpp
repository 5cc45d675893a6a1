#pragma once

// CombFilter and AllpassFilter: recursive delays whose loop gain follows from a 60 dB decay time.
//
//     CombFilter     y[n] = x[n] + g·y[n−D]                    (the output holds the dry input)
//     AllpassFilter  y[n] = −g·x[n] + x[n−D] + g·y[n−D]        (Schroeder all-pass)
//     g = exp(ln 0.001 · d / |T|), negated for T < 0; g = 0 unless d > 0 and T ≠ 0
//
// d is the requested delay in seconds (before the clamp to the ring), T the decay time: after T seconds the
// circulating signal has fallen by 60 dB. The rings are sized, the delay clamped and read as DelayLines.hpp
// says, with the smallest delay of the recursive delays: one sample in every mode.
//
// With both parameters constant (numbers, or generators delivering no channel) the gain is computed once
// and kept while they stay the same; when either is a generator delivering a channel, every sample takes
// its own delay and gain (0 past the end of a block). Values stored in the rings are flushed to 0 below
// 1e-30 and stored as 0 when they are not finite (a NaN or infinity passes the output once and never
// circulates); the outputs are not flushed. The signal is read per sample, 0 past the end of its block.
//
// Cost per sample: one or two ring reads and writes; an exponential per sample only with a modulated
// parameter.

#include "QuenmoorSynth/generators/delays/DelayLines.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <cstdint>

namespace QuenmoorSynth {

/// The loop gain of the 60 dB rule for a delay and a decay time in seconds.
double combLoopGain(double delaySeconds, double decayTime) noexcept;

/// `CombFilter(input, maxDelay, delay, decayTime, sampleRate, interpolation, mul, add)`.
class CombFilter final : public GeneratorBase {
public:
    CombFilter(ValidGeneratorInput input, double maxDelay, ValidGeneratorInput delay,
               ValidGeneratorInput decayTime, double sampleRate, DelayInterpolation interpolation,
               ValidGeneratorInput mul, ValidGeneratorInput add);

    const ValidGeneratorInput inputSource;
    const ValidGeneratorInput delayInput;
    const ValidGeneratorInput decayTimeInput;
    const bool delayIsGenerator;
    const bool decayTimeIsGenerator;
    const DelayInterpolation interpolation;
    /// Past outputs.
    DelayRing ring;
    int64_t writePos = 0;
    double prevDelaySecs = -1.0;
    double prevDecayTime = -1.0;
    double cachedG = 0.0;
    double allpassPrevOut = 0.0;
    const MulAddSpec _mulAdd;

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
};

/// `AllpassFilter(input, maxDelay, delay, decayTime, sampleRate, interpolation, mul, add)`.
class AllpassFilter final : public GeneratorBase {
public:
    AllpassFilter(ValidGeneratorInput input, double maxDelay, ValidGeneratorInput delay,
                  ValidGeneratorInput decayTime, double sampleRate, DelayInterpolation interpolation,
                  ValidGeneratorInput mul, ValidGeneratorInput add);

    const ValidGeneratorInput inputSource;
    const ValidGeneratorInput delayInput;
    const ValidGeneratorInput decayTimeInput;
    const bool delayIsGenerator;
    const bool decayTimeIsGenerator;
    const DelayInterpolation interpolation;
    /// Past inputs and past outputs, one write position for both.
    DelayRing inputRing;
    DelayRing outputRing;
    int64_t writePos = 0;
    double prevDelaySecs = -1.0;
    double prevDecayTime = -1.0;
    double cachedG = 0.0;
    double allpassPrevInputOut = 0.0;
    double allpassPrevOutputOut = 0.0;
    const MulAddSpec _mulAdd;

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
};

} // namespace QuenmoorSynth
