#pragma once

// LeakDC: removes the constant part of a signal with the one-pole, one-zero high-pass
//     y = coef·y1 + (x − x1).
// The closer coef is to 1, the lower the corner. The coefficient is used as given at every sample rate and at
// both rates (its corner moves with the sample rate); a number is not clamped, so |coef| > 1 grows without
// bound. A coefficient from a generator is held within −1 … 1: a moment past it (an LFO's or an envelope's
// overshoot, a control spike) grew the memory by its power over the moment, which a coefficient just below 1
// then took seconds to decay (16 to 24 s at control rate after 0.1 s).
// A signal that starts at a constant v jumps by v and then decays with the coefficient.
//
// Audio: every sample; a coefficient that is a generator delivering a channel is read per sample (a short
// block holds its last value), any other once per call; frames the input does not deliver read as 0 and
// become the input memory. Control: one step per segment from the coefficient's and then the input's single
// value, held over the segment. The output memory is flushed to 0 below 1e-30 once per block; the input
// memory never is.
//
// Cost per sample: one multiplication, two additions.

#include "QuenmoorSynth/generators/filters/FilterFamily.hpp"

#include <cstdint>

namespace QuenmoorSynth {

/// The coefficients callers usually give LeakDC: a corner of about 38 Hz at 48 kHz at audio rate, and a
/// quick settle at control rate. The generator reads neither.
inline constexpr double leakDCDefaultAudioCoef = 0.995;
inline constexpr double leakDCDefaultControlCoef = 0.9;

/// LeakDC's parameter: coef. The sample rate is not read.
struct LeakDCKernel : OnePoleKernel<LeakDCKernel, 1> {
    struct State {
        /// The previous input sample and the previous output before the multiply-add.
        double x1 = 0.0;
        double y1 = 0.0;
    };
    static void samples(State& state, ChannelView signal, const Readings& parameters, double sampleRate,
                        double* out, int64_t count) noexcept;
    static double step(State& state, double x, const Values& parameters, double stepRate) noexcept;

    /// Control rate: one step as every one-pole family takes it, with a coefficient from a generator held
    /// within −1 … 1.
    template <class Generator>
    static BlockView control(FilterFamilyBase<1>& generator, Generator& state, const SynthGraph& graph,
                             int64_t count) {
        generator._checkCount(count);
        const double coef = generator.parameterInputs[0].floatValue(graph);
        const double x = generator.inputSource.floatValue(graph);
        const double y = step(state, x, {generator.parameterIsGenerator[0] ? withinUnity(coef) : coef},
                              filterControlStepRate(graph));
        restartRecordIfNotFinite(static_cast<State&>(state));
        fillHeldResult(generator._result, y, generator.previousOutputValue, generator._mulAdd, graph, count);
        return generator._result.view();
    }

    /// A generator's coefficient held within −1 … 1 (NaN passes, and the rule for memories that stop being
    /// finite takes what it makes).
    static double withinUnity(double coef) noexcept { return coef > 1.0 ? 1.0 : (coef < -1.0 ? -1.0 : coef); }
};

/// `LeakDC::Audio(input, coef, mul, add)`, `LeakDC::Control(input, coef, mul, add)`.
struct LeakDC : FilterFamily<LeakDCKernel> {};

// Instantiated once, in the library, so that code naming these families (compiled snippets among it)
// uses the library's compiled sample loops instead of compiling its own.
extern template struct FilterFamily<LeakDCKernel>;

} // namespace QuenmoorSynth
