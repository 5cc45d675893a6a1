/*
 * Blocks a constant offset by adding each change of the input to a decaying copy of the last
 * output. The block form and the single step use the same recurrence and the same two memories,
 * the last input and the last output.
 */
#include "QuenmoorSynth/generators/filters/LeakDC.hpp"

#include "QuenmoorSynth/platform/Defaults.hpp"

namespace QuenmoorSynth {

void LeakDCKernel::samples(State& state, ChannelView signal, const Readings& parameters,
                           double /*sampleRate*/, double* out, int64_t count) noexcept {
    const ParameterReading& coef = parameters[0];
    const int64_t delivered = deliveredSamples(signal, count);
    double xPrevious = state.x1;
    double y = state.y1;
    if (coef.perSample()) {
        for (int64_t i = 0; i < count; ++i) {
            const double x = i < delivered ? signal.data[i] : 0.0;
            y = withinUnity(coef.held(i)) * y + (x - xPrevious);
            xPrevious = x;
            out[i] = y;
        }
    } else {
        const double c = coef.value;
        for (int64_t i = 0; i < count; ++i) {
            const double x = i < delivered ? signal.data[i] : 0.0;
            // With c = 0.995 and an input that steps from 0 to 1, y runs 1, 0.995, 0.990 and on
            // towards 0.
            y = c * y + (x - xPrevious);
            xPrevious = x;
            out[i] = y;
        }
    }
    // Keeps the next block's first difference continuous across the boundary.
    state.x1 = xPrevious;
    state.y1 = denormalsToZero(y);
}

double LeakDCKernel::step(State& state, double x, const Values& parameters, double /*stepRate*/) noexcept {
    const double y = parameters[0] * state.y1 + (x - state.x1);
    state.x1 = x;
    state.y1 = denormalsToZero(y);
    return y;
}

// The instantiations the header declares extern.
template struct FilterFamily<LeakDCKernel>;

} // namespace QuenmoorSynth
