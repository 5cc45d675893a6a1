/*
 * Lets the output follow the input no faster than a given rise and fall per second. Audio and
 * control both go through limitedStep, audio once per frame and control once per block, and keep
 * the last output in the state. The first value after a start or a reset is taken from the input
 * unlimited.
 */
#include "QuenmoorSynth/generators/filters/Slew.hpp"

#include "QuenmoorSynth/generators/filters/FilterInputs.hpp"

#include <cmath>

namespace QuenmoorSynth {

namespace {

// With state 0, x = 1, up = 480 and rate 48000 the step is 0.01, so reaching 1 takes 100 frames.
// If up and down are 0, hi and lo equal state and the output holds. A NaN x fails both tests and
// is returned.
inline double limitedStep(double state, double x, double up, double down, double rate) noexcept {
    const double hi = state + up / rate;
    const double lo = state - down / rate;
    if (x > hi) return hi;
    if (lo > x) return lo;
    return x;
}

/// A rate as the audio kernel reads it: per sample from a generator (0 where its block has no sample, and
/// for a block without a channel), else one value.
struct RateReading {
    ChannelView samples;
    double value = 0.0;
    // Tells a generator without a channel, whose rate is 0, from a constant, whose rate is value.
    bool perSample = false;

    double at(int64_t i) const noexcept {
        return perSample ? (i < samples.length ? samples.data[i] : 0.0) : value;
    }
};

RateReading readRate(const ValidGeneratorInput& input, bool isGenerator, const SynthGraph& graph,
                     int64_t count) {
    if (!isGenerator) return {ChannelView{}, input.floatValue(graph), false};
    const ChannelView samples = input.calculatedSamples(graph, count).firstChannel();
    return {samples, 0.0, true}; // an absent channel has length 0: rate 0 throughout
}

} // namespace

BlockView SlewKernel::audio(FilterFamilyBase<2>& generator, State& slew, const SynthGraph& graph,
                            int64_t count) {
    generator._checkCount(count);
    const double rate = filterAudioStepRate(graph);
    const ChannelView signal = generator.inputSource.calculatedSamples(graph, count).firstChannel();
    const RateReading up =
        readRate(generator.parameterInputs[0], generator.parameterIsGenerator[0], graph, count);
    const RateReading down =
        readRate(generator.parameterInputs[1], generator.parameterIsGenerator[1], graph, count);
    const int64_t delivered = deliveredSamples(signal, count);
    double* out = generator._result.channel(0);
    double state = slew._state;
    int64_t i = 0;
    // With count 0 nothing is written and the start is left for the next block that has a frame.
    if (!slew._initialized && count > 0) {
        state = delivered > 0 ? signal.data[0] : 0.0;
        out[0] = state;
        slew._initialized = true;
        i = 1;
    }
    for (; i < count; ++i) {
        // Past the delivered samples the target is 0, so the output glides there at the fall or
        // rise rate.
        state = limitedStep(state, i < delivered ? signal.data[i] : 0.0, up.at(i), down.at(i), rate);
        out[i] = state;
    }
    slew._state = state;
    if (!std::isfinite(slew._state)) slew = {}; // starts again from rest: the next output jumps to the input
    generator._mulAdd.applyIfNeeded(generator._result, graph, count);
    return generator._result.view();
}

BlockView SlewKernel::control(FilterFamilyBase<2>& generator, State& slew, const SynthGraph& graph,
                              int64_t count) {
    generator._checkCount(count);
    const double x = generator.inputSource.floatValue(graph);
    const double up = generator.parameterInputs[0].floatValue(graph);
    const double down = generator.parameterInputs[1].floatValue(graph);
    const double rate = filterControlStepRate(graph);
    slew._state = slew._initialized ? limitedStep(slew._state, x, up, down, rate) : x;
    slew._initialized = true;
    // Copied before the reset below, which would otherwise replace this block's value.
    const double y = slew._state;
    if (!std::isfinite(slew._state)) slew = {};
    fillHeldResult(generator._result, y, generator.previousOutputValue, generator._mulAdd, graph, count);
    return generator._result.view();
}

// The instantiations the header declares extern.
template struct FilterFamily<SlewKernel>;

} // namespace QuenmoorSynth
