/*
 * Two feedback delays: a comb that recirculates its own output, and an allpass that also mixes in
 * the direct and the delayed input. Both turn a delay and a decay time into a loop gain. A block
 * pulls the signal, then the delay and the decay, runs its sample loop over ring memory and
 * applies the multiply-add last, so that scaling stays out of the feedback. Write position,
 * interpolation state and cached gain persist in the filter between blocks, so blocks have to be
 * computed in stream order.
 */
#include "QuenmoorSynth/generators/delays/CombFilters.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/filters/FilterInputs.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"
#include "QuenmoorSynth/platform/Defaults.hpp"
#include "QuenmoorSynth/services/FiniteState.hpp"

#include <cmath>
#include <utility>

namespace QuenmoorSynth {

// The gain of one trip round the loop is exp(logOneThousandth x delay / |decay|), so the trips
// made within one decay time multiply to a thousandth. A delay of 0.1 s with a decay of 2 s gives
// about 0.708, and 20 trips give 0.001.
double combLoopGain(double delaySeconds, double decayTime) noexcept {
    // The negated comparison also catches a delay that is not a number, and a decay of 0 has to
    // leave before the division. A gain of 0 means no feedback.
    if (!(delaySeconds > 0.0) || decayTime == 0.0 || std::isnan(decayTime)) return 0.0;
    const double g = std::exp(logOneThousandth * delaySeconds / std::fabs(decayTime));
    // A negative decay time fades at the same rate but inverts the signal on each trip.
    return decayTime < 0.0 ? -g : g;
}

namespace {

/// The delay and gain of one block: per sample from the parameters' blocks, or one pair for the block.
struct LoopParameters {
    ChannelView delays;
    ChannelView decays;
    double delay = 0.0;
    double decay = 0.0;
    int64_t delaysDelivered = 0;
    int64_t decaysDelivered = 0;

    // One modulated parameter is enough to recompute gain and length at each sample; the other
    // then supplies its constant through the same accessors.
    bool perSample() const noexcept { return delays || decays; }
    double delayAt(int64_t i) const noexcept {
        // Beyond the end of a short block the delay reads as 0 rather than holding its last value,
        // and combLoopGain answers that with a gain of 0.
        return delays ? (i < delaysDelivered ? delays.data[i] : 0.0) : delay;
    }
    double decayAt(int64_t i) const noexcept {
        return decays ? (i < decaysDelivered ? decays.data[i] : 0.0) : decay;
    }
};

LoopParameters readLoopParameters(const ValidGeneratorInput& delayInput, bool delayIsGenerator,
                                  const ValidGeneratorInput& decayInput, bool decayIsGenerator,
                                  const SynthGraph& graph, int64_t count) {
    LoopParameters p;
    if (delayIsGenerator) p.delays = delayInput.calculatedSamples(graph, count).firstChannel();
    if (decayIsGenerator) p.decays = decayInput.calculatedSamples(graph, count).firstChannel();
    // Tests the view, not the generator flag, so a generator that gives no channel falls back to a
    // single value.
    if (!p.delays) p.delay = delayInput.floatValue(graph);
    if (!p.decays) p.decay = decayInput.floatValue(graph);
    p.delaysDelivered = deliveredSamples(p.delays, count);
    p.decaysDelivered = deliveredSamples(p.decays, count);
    return p;
}

/// The cached gain of a constant block, recomputed when the delay or decay time changed.
double cachedGain(double delay, double decay, double& prevDelay, double& prevDecay, double& cached) {
    // Written as a negated equality so that a value that is not a number, which never equals
    // itself, forces a fresh computation.
    if (!(delay == prevDelay && decay == prevDecay)) {
        cached = combLoopGain(delay, decay);
        prevDelay = delay;
        prevDecay = decay;
    }
    return cached;
}

} // namespace

CombFilter::CombFilter(ValidGeneratorInput input, double maxDelay, ValidGeneratorInput delay,
                       ValidGeneratorInput decayTime, double sampleRate, DelayInterpolation interpolation,
                       ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::audioGenerator, 1)
    , inputSource(input._resolvedInput())
    , delayInput(delay._resolvedInput())
    , decayTimeInput(decayTime._resolvedInput())
    , delayIsGenerator(delayInput.isGenerator())
    , decayTimeIsGenerator(decayTimeInput.isGenerator())
    , interpolation(interpolation)
    , ring("CombFilter", maxDelay, sampleRate)
    , _mulAdd(std::move(mul), std::move(add)) {}

BlockView CombFilter::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    if (count < 1) return _result.view();
    const ChannelView signal = inputSource.calculatedSamples(graph, count).firstChannel();
    const int64_t delivered = deliveredSamples(signal, count);
    const double sr = graph.engine->sampleRate();
    const LoopParameters p =
        readLoopParameters(delayInput, delayIsGenerator, decayTimeInput, decayTimeIsGenerator, graph, count);
    double g = 0.0;
    double D = 1.0;
    // Per-sample blocks bypass the cache, which stays valid because it is keyed by the pair it was
    // computed from.
    if (!p.perSample()) {
        g = cachedGain(p.delay, p.decay, prevDelaySecs, prevDecayTime, cachedG);
        D = ring.delaySamples(p.delay, sr, 1.0);
    }

    double* out = _result.channel(0);
    double* memory = ring.samples.data();
    const int64_t mask = ring.bufferMask;
    int64_t pos = writePos;
    double state = allpassPrevOut;
    for (int64_t i = 0; i < count; ++i) {
        if (p.perSample()) {
            const double d = p.delayAt(i);
            g = combLoopGain(d, p.decayAt(i));
            D = ring.delaySamples(d, sr, 1.0);
        }
        const double x = i < delivered ? signal.data[i] : 0.0;
        // The read comes before slot pos is overwritten. The mask wraps the newest sample's index:
        // with a mask of 7, position 0 gives slot 7.
        const double r = ring.read(interpolation, pos, D, memory[(pos - 1) & mask], state);
        const double y = g * r + x;
        // Only the stored copy is cleaned: a non-finite y still reaches the output for this sample
        // but does not recirculate.
        memory[pos] = finiteOrZero(denormalsToZero(y));
        out[i] = y;
        pos = (pos + 1) & mask;
    }
    writePos = pos;
    restartIfNotFinite(state);
    allpassPrevOut = state;
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

// Both rings get the same maximum delay and rate, which lets one mask, write position and delay
// length serve the two.
AllpassFilter::AllpassFilter(ValidGeneratorInput input, double maxDelay, ValidGeneratorInput delay,
                             ValidGeneratorInput decayTime, double sampleRate,
                             DelayInterpolation interpolation, ValidGeneratorInput mul,
                             ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::audioGenerator, 1)
    , inputSource(input._resolvedInput())
    , delayInput(delay._resolvedInput())
    , decayTimeInput(decayTime._resolvedInput())
    , delayIsGenerator(delayInput.isGenerator())
    , decayTimeIsGenerator(decayTimeInput.isGenerator())
    , interpolation(interpolation)
    , inputRing("AllpassFilter", maxDelay, sampleRate)
    , outputRing("AllpassFilter", maxDelay, sampleRate)
    , _mulAdd(std::move(mul), std::move(add)) {}

BlockView AllpassFilter::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    if (count < 1) return _result.view();
    const ChannelView signal = inputSource.calculatedSamples(graph, count).firstChannel();
    const int64_t delivered = deliveredSamples(signal, count);
    const double sr = graph.engine->sampleRate();
    const LoopParameters p =
        readLoopParameters(delayInput, delayIsGenerator, decayTimeInput, decayTimeIsGenerator, graph, count);
    double g = 0.0;
    double D = 1.0;
    if (!p.perSample()) {
        g = cachedGain(p.delay, p.decay, prevDelaySecs, prevDecayTime, cachedG);
        D = inputRing.delaySamples(p.delay, sr, 1.0);
    }

    double* out = _result.channel(0);
    double* inputs = inputRing.samples.data();
    double* outputs = outputRing.samples.data();
    const int64_t mask = inputRing.bufferMask;
    int64_t pos = writePos;
    double inputState = allpassPrevInputOut;
    double outputState = allpassPrevOutputOut;
    for (int64_t i = 0; i < count; ++i) {
        if (p.perSample()) {
            const double d = p.delayAt(i);
            g = combLoopGain(d, p.decayAt(i));
            D = inputRing.delaySamples(d, sr, 1.0);
        }
        const double x = i < delivered ? signal.data[i] : 0.0;
        const int64_t previous = (pos - 1) & mask;
        const double a = inputRing.read(interpolation, pos, D, inputs[previous], inputState);
        const double b = outputRing.read(interpolation, pos, D, outputs[previous], outputState);
        inputs[pos] = finiteOrZero(x);
        // With g = 0.5 and a delay of 4 samples, an impulse of 1 gives -0.5 at once, 0.5 x -0.5 +
        // 1 = 0.75 after 4 samples and 0.375 after 8.
        const double y = g * b + (a - g * x);
        outputs[pos] = finiteOrZero(denormalsToZero(y));
        out[i] = y;
        pos = (pos + 1) & mask;
    }
    writePos = pos;
    // Checked once per block, after the loop, so that a broken interpolation state is not carried
    // into the next block.
    restartIfNotFinite(inputState, outputState);
    allpassPrevInputOut = inputState;
    allpassPrevOutputOut = outputState;
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

} // namespace QuenmoorSynth
