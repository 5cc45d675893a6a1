#pragma once

// The per-sample loops the one-pole families share, for their own .cpp files: a step function of the
// sample index, the input sample and the coefficient(s) of that sample, with the coefficients computed once
// per call or per sample as the time inputs ask.
//
// Internal: the one-pole families' sources.

#include "QuenmoorSynth/generators/filters/FilterInputs.hpp"
#include "QuenmoorSynth/graph/SampleBlock.hpp"

#include <cstdint>

namespace QuenmoorSynth::OnePoleLoops {

/// Step rate of the control-rate classes: one step per engine block.
inline double controlStepRate(double sampleRate, int64_t blockSize) noexcept {
    return sampleRate / static_cast<double>(blockSize);
}

/// Calls step(i, x_i, c_i) for i below count, with c_i the 60 dB coefficient of `time` at `stepRate`.
template <class Step>
inline void withTime(ChannelView input, int64_t count, const ParameterReading& time, double stepRate,
                     Step step) noexcept {
    const int64_t delivered = deliveredSamples(input, count);
    if (time.perSample()) {
        for (int64_t i = 0; i < count; ++i)
            step(i, i < delivered ? input.data[i] : 0.0, sixtyDecibelCoefficient(time.held(i), stepRate));
        return;
    }
    const double c = sixtyDecibelCoefficient(time.value, stepRate);
    for (int64_t i = 0; i < delivered; ++i)
        step(i, input.data[i], c);
    for (int64_t i = delivered; i < count; ++i)
        step(i, 0.0, c);
}

/// Calls step(i, x_i, a_i, b_i) with the coefficients of two independent times.
template <class Step>
inline void withTwoTimes(ChannelView input, int64_t count, const ParameterReading& timeA,
                         const ParameterReading& timeB, double stepRate, Step step) noexcept {
    const int64_t delivered = deliveredSamples(input, count);
    const double a = timeA.perSample() ? 0.0 : sixtyDecibelCoefficient(timeA.value, stepRate);
    const double b = timeB.perSample() ? 0.0 : sixtyDecibelCoefficient(timeB.value, stepRate);
    if (!timeA.perSample() && !timeB.perSample()) {
        for (int64_t i = 0; i < delivered; ++i)
            step(i, input.data[i], a, b);
        for (int64_t i = delivered; i < count; ++i)
            step(i, 0.0, a, b);
        return;
    }
    for (int64_t i = 0; i < count; ++i) {
        const double ai = timeA.perSample() ? sixtyDecibelCoefficient(timeA.held(i), stepRate) : a;
        const double bi = timeB.perSample() ? sixtyDecibelCoefficient(timeB.held(i), stepRate) : b;
        step(i, i < delivered ? input.data[i] : 0.0, ai, bi);
    }
}

} // namespace QuenmoorSynth::OnePoleLoops
