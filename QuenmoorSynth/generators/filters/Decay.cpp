/*
 * Implements one- and two-integrator decays, each as a block loop and as a single control step.
 * The block loops work on local copies of the state, let OnePoleLoops supply the input and
 * coefficients for each sample, and store the state back at the end. The step functions apply the
 * same recursion once, with coefficients for the step rate they are given.
 */
#include "QuenmoorSynth/generators/filters/Decay.hpp"

#include "QuenmoorSynth/generators/filters/OnePoleLoops.hpp"
#include "QuenmoorSynth/platform/Defaults.hpp"

namespace QuenmoorSynth {

// Decay

void DecayKernel::samples(State& state, ChannelView signal, const Readings& parameters, double sampleRate,
                          double* out, int64_t count) noexcept {
    double y = state.y1;
    OnePoleLoops::withTime(signal, count, parameters[0], sampleRate, [&](int64_t i, double x, double c) {
        // With c at 0.5, the input 1, 0, 0 gives 1, 0.5, 0.25.
        y = c * y + x;
        out[i] = y;
    });
    state.y1 = denormalsToZero(y);
}

double DecayKernel::step(State& state, double x, const Values& parameters, double stepRate) noexcept {
    const double c = sixtyDecibelCoefficient(parameters[0], stepRate);
    const double y = c * state.y1 + x;
    // Only the stored state is flushed; the returned value is the unflushed one.
    state.y1 = denormalsToZero(y);
    return y;
}

// Decay2

void Decay2Kernel::samples(State& state, ChannelView signal, const Readings& parameters, double sampleRate,
                           double* out, int64_t count) noexcept {
    double yA = state.yA1;
    double yD = state.yD1;
    OnePoleLoops::withTwoTimes(signal, count, parameters[0], parameters[1], sampleRate,
                               [&](int64_t i, double x, double cA, double cD) {
                                   yA = cA * yA + x;
                                   yD = cD * yD + x;
                                   // With cA at 0.5 and cD at 0.9, a unit impulse gives 0, 0.4,
                                   // 0.56: the faster integrator falls away and uncovers the
                                   // slower one.
                                   out[i] = yD - yA;
                               });
    state.yA1 = denormalsToZero(yA);
    state.yD1 = denormalsToZero(yD);
}

double Decay2Kernel::step(State& state, double x, const Values& parameters, double stepRate) noexcept {
    const double cA = sixtyDecibelCoefficient(parameters[0], stepRate);
    const double cD = sixtyDecibelCoefficient(parameters[1], stepRate);
    const double yA = cA * state.yA1 + x;
    const double yD = cD * state.yD1 + x;
    state.yA1 = denormalsToZero(yA);
    state.yD1 = denormalsToZero(yD);
    return yD - yA;
}

// The instantiations the header declares extern.
template struct FilterFamily<DecayKernel>;
template struct FilterFamily<Decay2Kernel>;

} // namespace QuenmoorSynth
