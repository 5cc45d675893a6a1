#pragma once

// Low-frequency noise: a new bipolar draw freq times per second, the time between filled by holding
// (LFStepNoise), by straight lines (LFLineNoise) or by the parabola through three successive values
// (LFCurveNoise, which may overshoot to +-1.25). The draws made at construction come from the seeded state.
//
// Audio: a generator frequency with a block is read per sample, anything else once per block; the period is
// sr / freq samples, infinite for a frequency that is 0, negative or not a number. At most one value is
// drawn per sample; an infinite frequency draws every sample.
// Control: one target per control block (engine.controlBlockSize(), 64 in the application; a longer segment
// is computed in control-block chunks). freq (the first sample of a generator's block, else its single value,
// raised to 0 when negative or not a number) advances a phase by freq * count / sr per control block; every
// whole period elapsed takes one draw, and the target is the shape at the remaining phase, ramped to as
// WhiteNoise::Control does. At most `maximumPeriodsPerBlock` periods are taken per block: beyond that (1e300
// Hz, an infinite frequency) the phase keeps only its fraction, so a block never runs longer than that many
// draws.
//
// Seed constants S (audio / control): LFStepNoise 0x123456789ABCDEF0 / 0x0F0F0F0FF0F0F0F0, LFLineNoise
// 0xD9C8B7A695847362 / 0x7A89BC9DDE0FE102, LFCurveNoise 0x4B2C3A1D8E7F6D5C / 0xB4D2E1F045236789.

#include "QuenmoorSynth/generators/noise/NoiseBase.hpp"

#include <cstdint>
#include <limits>
#include <optional>

namespace QuenmoorSynth {

/// The noise frame with a frequency input.
class LFNoiseBase : public NoiseBase {
public:
    /// The resolved frequency input and whether it is a generator.
    const ValidGeneratorInput freqInput;
    const bool freqIsGenerator;

    /// The most periods a control block consumes one by one.
    static constexpr int64_t maximumPeriodsPerBlock = 4096;

protected:
    LFNoiseBase(GeneratorConformance conformance, uint64_t state, ValidGeneratorInput freq,
                ValidGeneratorInput mul, ValidGeneratorInput add);
};

namespace LFNoiseKernels {

/// Holds each value until the next.
struct Step {
    static constexpr uint64_t audioSeed = 0x123456789ABCDEF0ULL, controlSeed = 0x0F0F0F0FF0F0F0F0ULL;
    double currentValue = 0.0;
    /// Audio only: samples left until the next value.
    double samplesUntilStep = 0.0;

    void start(uint64_t& state) noexcept { currentValue = xorshift64Next(state); }
    double audioSample(double period, uint64_t& state) noexcept {
        if (samplesUntilStep <= 0.0) {
            currentValue = xorshift64Next(state);
            samplesUntilStep += period;
        }
        samplesUntilStep -= 1.0;
        return currentValue;
    }
    void period(double draw) noexcept { currentValue = draw; }
    double at(double) const noexcept { return currentValue; }
    double current() const noexcept { return currentValue; }
};

/// Joins successive values by straight lines.
struct Line {
    static constexpr uint64_t audioSeed = 0xD9C8B7A695847362ULL, controlSeed = 0x7A89BC9DDE0FE102ULL;
    double startValue = 0.0;
    double endValue = 0.0;
    /// Audio only: samples since the segment began and the segment's length.
    double samplePos = 0.0;
    double samplesPerStep = 1.0;

    void start(uint64_t& state) noexcept { endValue = xorshift64Next(state); }
    double audioSample(double period, uint64_t& state) noexcept {
        samplesPerStep = period;
        if (samplePos >= samplesPerStep) {
            startValue = endValue;
            endValue = xorshift64Next(state);
            samplePos -= samplesPerStep;
        }
        const double t = position();
        samplePos += 1.0;
        return t * (endValue - startValue) + startValue;
    }
    double position() const noexcept {
        const double t = samplesPerStep > 0.0 ? samplePos / samplesPerStep : 1.0;
        return t < 1.0 ? t : 1.0;
    }
    void period(double draw) noexcept {
        startValue = endValue;
        endValue = draw;
    }
    double at(double phase) const noexcept { return (endValue - startValue) * phase + startValue; }
    double current() const noexcept { return (endValue - startValue) * position() + startValue; }
};

/// Joins values by the parabola through (-1, y0), (0, y1), (1, y2).
struct Curve {
    static constexpr uint64_t audioSeed = 0x4B2C3A1D8E7F6D5CULL, controlSeed = 0xB4D2E1F045236789ULL;
    double y0 = 0.0, y1 = 0.0, y2 = 0.0;
    double samplePos = 0.0;
    double samplesPerStep = 1.0;

    void start(uint64_t& state) noexcept {
        y0 = xorshift64Next(state);
        y1 = xorshift64Next(state);
        y2 = xorshift64Next(state);
    }
    double audioSample(double period, uint64_t& state) noexcept {
        samplesPerStep = period;
        if (samplePos >= samplesPerStep) {
            this->period(xorshift64Next(state));
            samplePos -= samplesPerStep;
        }
        double t = samplesPerStep > 0.0 ? samplePos / samplesPerStep : 1.0;
        if (!(t < 1.0) && t == t) t = 1.0;
        samplePos += 1.0;
        return at(t);
    }
    void period(double draw) noexcept {
        y0 = y1;
        y1 = y2;
        y2 = draw;
    }
    double at(double t) const noexcept { return (((y0 + y2) * 0.5 - y1) * t + (y2 - y0) * 0.5) * t + y1; }
};

} // namespace LFNoiseKernels

/// `X::Audio(freq, seed, mul, add)`, `X::Control(freq, seed, mul, add)`.
template <class Kernel>
struct LFNoise {
    using KernelType = Kernel;

    class Base : public Kernel, public LFNoiseBase {
    protected:
        Base(GeneratorConformance conformance, uint64_t classConstant, ValidGeneratorInput freq,
             std::optional<uint64_t> seed, ValidGeneratorInput mul, ValidGeneratorInput add);
    };

    class Audio final : public Base {
    public:
        static constexpr uint64_t seedConstant = Kernel::audioSeed;

        Audio(ValidGeneratorInput freq, std::optional<uint64_t> seed, ValidGeneratorInput mul,
              ValidGeneratorInput add);

        /// The held value or the current point of the line, without computing anything; other shapes answer
        /// as every audio generator does.
        double floatValue(const SynthGraph& graph) override;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    class Control final : public Base {
    public:
        static constexpr uint64_t seedConstant = Kernel::controlSeed;

        Control(ValidGeneratorInput freq, std::optional<uint64_t> seed, ValidGeneratorInput mul,
                ValidGeneratorInput add);

        /// The fraction of the current period elapsed.
        double phase = 0.0;
        /// The raw value the last segment ended on; 0 at first.
        double _rampTarget = 0.0;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
    using ControlType = Control;
};

struct LFStepNoise : LFNoise<LFNoiseKernels::Step> {};
struct LFLineNoise : LFNoise<LFNoiseKernels::Line> {};
struct LFCurveNoise : LFNoise<LFNoiseKernels::Curve> {};

extern template struct LFNoise<LFNoiseKernels::Step>;
extern template struct LFNoise<LFNoiseKernels::Line>;
extern template struct LFNoise<LFNoiseKernels::Curve>;

} // namespace QuenmoorSynth
