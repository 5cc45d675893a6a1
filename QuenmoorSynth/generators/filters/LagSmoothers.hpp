#pragma once

// Lag smoothers: one-pole low-pass sections whose time is a 60 dB time in seconds, so that after `time`
// seconds a step in the input has been followed to within 0.001 of its height.
//
//   Lag          y = c·y1 + (1 − c)·x
//   Lag2         two equal sections in cascade, one coefficient for both
//   LagUpDown    one section whose coefficient is that of lagUp while the output is at or below the input
//                (a tie counts as rising) and that of lagDown otherwise (NaN included)
//   Lag2UpDown   two such sections in cascade; each compares its own input with its own state
//
// c = exp(ln(0.001) / max(1, T·R)) for a time T > 0, else 0 (the output follows the input at once); R is the
// sample rate at audio rate and sampleRate / blockSize at control rate. A time that is a generator delivering
// a channel is read per sample (a short block holds its last value) and costs one exponential per sample;
// any other time is read once per call, and its coefficient is computed once per call.
//
// Audio: every sample; frames the input does not deliver read as 0. Control: one step per segment from the
// input's and the times' single values, held over the segment. The state starts at 0 (the output rises from
// 0 towards the input), is flushed to 0 below 1e-30 once per block (the samples written keep their values),
// and is never reset.

#include "QuenmoorSynth/generators/filters/FilterFamily.hpp"

#include <cstdint>

namespace QuenmoorSynth {

/// Lag's parameter: time.
struct LagKernel : OnePoleKernel<LagKernel, 1> {
    struct State {
        /// The section's previous output.
        double y1 = 0.0;
    };
    static void samples(State& state, ChannelView signal, const Readings& parameters, double sampleRate,
                        double* out, int64_t count) noexcept;
    static double step(State& state, double x, const Values& parameters, double stepRate) noexcept;
};

/// Lag2's parameter: time, one coefficient for both sections.
struct Lag2Kernel : OnePoleKernel<Lag2Kernel, 1> {
    struct State {
        /// The first and second sections' previous outputs.
        double y1a = 0.0;
        double y1b = 0.0;
    };
    static void samples(State& state, ChannelView signal, const Readings& parameters, double sampleRate,
                        double* out, int64_t count) noexcept;
    static double step(State& state, double x, const Values& parameters, double stepRate) noexcept;
};

/// LagUpDown's parameters: lagUp, lagDown.
struct LagUpDownKernel : OnePoleKernel<LagUpDownKernel, 2> {
    struct State {
        /// The section's previous output.
        double y1 = 0.0;
    };
    static void samples(State& state, ChannelView signal, const Readings& parameters, double sampleRate,
                        double* out, int64_t count) noexcept;
    static double step(State& state, double x, const Values& parameters, double stepRate) noexcept;
};

/// Lag2UpDown's parameters: lagUp, lagDown, for both sections.
struct Lag2UpDownKernel : OnePoleKernel<Lag2UpDownKernel, 2> {
    struct State {
        /// The first and second sections' previous outputs.
        double y1a = 0.0;
        double y1b = 0.0;
    };
    static void samples(State& state, ChannelView signal, const Readings& parameters, double sampleRate,
                        double* out, int64_t count) noexcept;
    static double step(State& state, double x, const Values& parameters, double stepRate) noexcept;
};

/// `Lag::Audio(input, time, mul, add)`, `Lag::Control(input, time, mul, add)`.
struct Lag : FilterFamily<LagKernel> {};

/// `Lag2::Audio(input, time, mul, add)`, `Lag2::Control(input, time, mul, add)`.
struct Lag2 : FilterFamily<Lag2Kernel> {};

/// `LagUpDown::Audio(input, lagUp, lagDown, mul, add)`, `LagUpDown::Control(input, lagUp, lagDown, mul,
/// add)`.
struct LagUpDown : FilterFamily<LagUpDownKernel> {};

/// `Lag2UpDown::Audio(input, lagUp, lagDown, mul, add)`, `Lag2UpDown::Control(input, lagUp, lagDown, mul,
/// add)`.
struct Lag2UpDown : FilterFamily<Lag2UpDownKernel> {};

// Instantiated once, in the library, so that code naming these families (compiled snippets among it)
// uses the library's compiled sample loops instead of compiling its own.
extern template struct FilterFamily<LagKernel>;
extern template struct FilterFamily<Lag2Kernel>;
extern template struct FilterFamily<LagUpDownKernel>;
extern template struct FilterFamily<Lag2UpDownKernel>;

} // namespace QuenmoorSynth
