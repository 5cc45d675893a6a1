#pragma once

// What the filter kernels share: the 60 dB time rule of the one-pole sections and the ways a kernel reads a
// parameter that is either a generator (one value per sample) or a plain input (one value per call).

#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/SampleBlock.hpp"

#include <cmath>
#include <cstdint>

namespace QuenmoorSynth {

/// ln(0.001): a one-pole section whose coefficient is exp(ln(0.001) / n) falls by 60 dB in n steps.
inline constexpr double logOneThousandth = -6.907755278982137;

/// The feedback coefficient of a one-pole section that falls by 60 dB in `seconds` at `stepRate` steps per
/// second: exp(ln(0.001) / max(1, seconds * stepRate)). A time shorter than one step gives 0.001 (a one-step
/// fall), a time of 0, a negative time or NaN gives 0 (no memory), an infinite time gives 1 (a hold).
inline double sixtyDecibelCoefficient(double seconds, double stepRate) noexcept {
    if (!(seconds > 0.0)) return 0.0;
    const double steps = seconds * stepRate;
    return std::exp(logOneThousandth / (steps > 1.0 ? steps : 1.0));
}

/// A parameter as a kernel reads it for one call: the first channel of a generator's block, or one value.
struct ParameterReading {
    /// Present when the parameter is read per sample.
    ChannelView samples;
    /// The value for the whole call when `samples` is absent.
    double value = 0.0;

    bool perSample() const noexcept { return samples.data != nullptr; }
    /// Sample min(i, length - 1): a short block holds its last value; a channel without samples reads 0.
    double held(int64_t i) const noexcept {
        if (samples.length <= 0) return 0.0;
        return samples.data[i < samples.length ? i : samples.length - 1];
    }
};

/// A generator parameter is pulled as a block and read per sample when it delivers a channel; anything else
/// (a plain input, or a generator whose block has no channel) is read once with floatValue.
inline ParameterReading readParameter(const ValidGeneratorInput& input, bool isGenerator,
                                      const SynthGraph& graph, int64_t count) {
    if (isGenerator) {
        const ChannelView samples = input.calculatedSamples(graph, count).firstChannel();
        if (samples) return {samples, 0.0};
    }
    return {ChannelView{}, input.floatValue(graph)};
}

/// How many of `count` samples a signal delivers; the rest read as 0.
inline int64_t deliveredSamples(ChannelView signal, int64_t count) noexcept {
    if (signal.data == nullptr) return 0;
    return signal.length < count ? signal.length : count;
}

} // namespace QuenmoorSynth
