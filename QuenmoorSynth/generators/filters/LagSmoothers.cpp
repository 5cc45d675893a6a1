/*
 * Smooths a signal towards its input with one or two one-pole sections, using either one
 * coefficient or separate rising and falling ones. Each kernel has a block form, which hands a
 * per-sample lambda to OnePoleLoops, and a single-step form that computes its own coefficients
 * from the step rate. Both forms share the same recurrence and state, and both store the state
 * flushed while giving out the unflushed value.
 */
#include "QuenmoorSynth/generators/filters/LagSmoothers.hpp"

#include "QuenmoorSynth/generators/filters/OnePoleLoops.hpp"
#include "QuenmoorSynth/platform/Defaults.hpp"

namespace QuenmoorSynth {

namespace {

/// One section: y = c·state + (1 − c)·x.
inline double smooth(double state, double x, double c) noexcept {
    // The weights add up to 1, so a constant input is also the resting value. From 0 towards 1
    // with c = 0.9 the results are 0.1, then 0.19.
    return c * state + (1.0 - c) * x;
}

/// The rising coefficient while the state is at or below its input; the falling one otherwise (NaN too).
inline double upOrDown(double state, double x, double up, double down) noexcept {
    return state <= x ? up : down;
}

} // namespace

// Lag

void LagKernel::samples(State& state, ChannelView signal, const Readings& parameters, double sampleRate,
                        double* out, int64_t count) noexcept {
    // The lambda captures this local by reference, so each call continues from the previous one
    // and the state is written back once after the loop.
    double y = state.y1;
    OnePoleLoops::withTime(signal, count, parameters[0], sampleRate, [&](int64_t i, double x, double c) {
        y = smooth(y, x, c);
        out[i] = y;
    });
    state.y1 = denormalsToZero(y);
}

double LagKernel::step(State& state, double x, const Values& parameters, double stepRate) noexcept {
    // At 48000 Hz with blocks of 64 the step rate is 750, so a time of 0.01 s spans 7.5 steps and
    // c is about 0.398.
    const double c = sixtyDecibelCoefficient(parameters[0], stepRate);
    const double y = smooth(state.y1, x, c);
    state.y1 = denormalsToZero(y);
    return y;
}

// Lag2

void Lag2Kernel::samples(State& state, ChannelView signal, const Readings& parameters, double sampleRate,
                         double* out, int64_t count) noexcept {
    double a = state.y1a;
    double y = state.y1b;
    OnePoleLoops::withTime(signal, count, parameters[0], sampleRate, [&](int64_t i, double x, double c) {
        a = smooth(a, x, c);
        // Reads the a just computed, not the previous one; swapping the two lines would delay the
        // second section by a sample. From rest with c = 0.5 and x = 1, a is 0.5 and y 0.25, then
        // 0.75 and 0.5.
        y = smooth(y, a, c);
        out[i] = y;
    });
    state.y1a = denormalsToZero(a);
    state.y1b = denormalsToZero(y);
}

double Lag2Kernel::step(State& state, double x, const Values& parameters, double stepRate) noexcept {
    const double c = sixtyDecibelCoefficient(parameters[0], stepRate);
    const double a = smooth(state.y1a, x, c);
    const double y = smooth(state.y1b, a, c);
    state.y1a = denormalsToZero(a);
    state.y1b = denormalsToZero(y);
    return y;
}

// LagUpDown

void LagUpDownKernel::samples(State& state, ChannelView signal, const Readings& parameters, double sampleRate,
                              double* out, int64_t count) noexcept {
    double y = state.y1;
    // The order of the two times decides the order of the lambda's coefficients: parameters[0]
    // arrives as cUp and parameters[1] as cDown.
    OnePoleLoops::withTwoTimes(signal, count, parameters[0], parameters[1], sampleRate,
                               [&](int64_t i, double x, double cUp, double cDown) {
                                   // The direction is chosen from y before it is overwritten. With
                                   // cUp = 0.5 and cDown = 0.9, y = 0.2 and x = 1 give 0.6; a
                                   // following x = 0 gives 0.54.
                                   y = smooth(y, x, upOrDown(y, x, cUp, cDown));
                                   out[i] = y;
                               });
    state.y1 = denormalsToZero(y);
}

double LagUpDownKernel::step(State& state, double x, const Values& parameters, double stepRate) noexcept {
    const double cUp = sixtyDecibelCoefficient(parameters[0], stepRate);
    const double cDown = sixtyDecibelCoefficient(parameters[1], stepRate);
    const double y = smooth(state.y1, x, upOrDown(state.y1, x, cUp, cDown));
    state.y1 = denormalsToZero(y);
    return y;
}

// Lag2UpDown

void Lag2UpDownKernel::samples(State& state, ChannelView signal, const Readings& parameters,
                               double sampleRate, double* out, int64_t count) noexcept {
    double a = state.y1a;
    double y = state.y1b;
    OnePoleLoops::withTwoTimes(signal, count, parameters[0], parameters[1], sampleRate,
                               [&](int64_t i, double x, double cUp, double cDown) {
                                   a = smooth(a, x, upOrDown(a, x, cUp, cDown));
                                   // The sections may move in opposite directions: with the same
                                   // coefficients, a = 0.6, y = 0.3 and x = 0, a falls to 0.54
                                   // while y still rises to 0.42.
                                   y = smooth(y, a, upOrDown(y, a, cUp, cDown));
                                   out[i] = y;
                               });
    state.y1a = denormalsToZero(a);
    state.y1b = denormalsToZero(y);
}

double Lag2UpDownKernel::step(State& state, double x, const Values& parameters, double stepRate) noexcept {
    const double cUp = sixtyDecibelCoefficient(parameters[0], stepRate);
    const double cDown = sixtyDecibelCoefficient(parameters[1], stepRate);
    const double a = smooth(state.y1a, x, upOrDown(state.y1a, x, cUp, cDown));
    // Compares the old second state with the new, unflushed a, as the block form does, so the
    // state may only be written afterwards.
    const double y = smooth(state.y1b, a, upOrDown(state.y1b, a, cUp, cDown));
    state.y1a = denormalsToZero(a);
    state.y1b = denormalsToZero(y);
    return y;
}

// The instantiations the header declares extern.
template struct FilterFamily<LagKernel>;
template struct FilterFamily<Lag2Kernel>;
template struct FilterFamily<LagUpDownKernel>;
template struct FilterFamily<Lag2UpDownKernel>;

} // namespace QuenmoorSynth
