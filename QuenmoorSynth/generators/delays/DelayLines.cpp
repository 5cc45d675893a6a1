/*
 * Turns a delay in seconds into reads from a power-of-two ring of past samples. DelayRing
 * validates and allocates the memory, and the two generators keep the write position and the
 * all-pass state between blocks. For each sample they clamp the delay, read the ring, then write
 * the current slot and advance, and that order must stay, because a read expects the current slot
 * to be still unwritten. DelayLine stores its input, while DelayLineFeedback stores the input plus
 * a share of the tap it has just read. Scaling by mul and add comes after the loop, so it does not
 * reach the ring.
 */
#include "QuenmoorSynth/generators/delays/DelayLines.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/filters/FilterErrors.hpp"
#include "QuenmoorSynth/generators/filters/FilterInputs.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"
#include "QuenmoorSynth/platform/Defaults.hpp"
#include "QuenmoorSynth/services/FiniteState.hpp"

#include <utility>

namespace QuenmoorSynth {

std::optional<int64_t> delayLengthSamples(double maxDelay, double sampleRate) noexcept {
    if (!(std::isfinite(maxDelay) && maxDelay >= 0.0 && std::isfinite(sampleRate) && sampleRate >= 0.0))
        return std::nullopt;
    // Rounding up keeps a fractional length reachable: 0.5 s at 44101 Hz is 22050.5 samples and
    // gives m = 22051.
    const double m = std::ceil(maxDelay * sampleRate);
    // Two finite factors can still overflow to infinity, so the limit is tested on the double,
    // before the cast to an integer.
    if (!(m <= static_cast<double>(delayMaxLengthSamples))) return std::nullopt;
    return static_cast<int64_t>(m);
}

namespace {

int64_t checkedLength(const char* generator, double maxDelay, double sampleRate) {
    const std::optional<int64_t> m = delayLengthSamples(maxDelay, sampleRate);
    if (!m) throw FilterError::delayLength(generator, maxDelay, sampleRate);
    return *m;
}

// Doubles from 2 until m + 1 fits: m = 3 gives 4 slots, m = 4 gives 8. The size must stay a power
// of two, since size − 1 serves as the wrap mask.
int64_t ringSizeFor(int64_t maxDelaySamples) {
    int64_t size = 2;
    while (size < maxDelaySamples + 1)
        size *= 2;
    return size;
}

/// The smallest delay of a mode in DelayLine: 0 where tap 0 (the current input) can be read.
double plainMinimum(DelayInterpolation mode) {
    return mode == DelayInterpolation::none || mode == DelayInterpolation::linear ? 0.0 : 1.0;
}

} // namespace

// The members initialise in declaration order, so both length checks run, and may throw, before
// the body allocates the samples. maxSamples_ reads maxDelaySamples, which is declared ahead of
// it.
DelayRing::DelayRing(const char* generator, double maxDelay, double sampleRate)
    : bufferMask(ringSizeFor(checkedLength(generator, maxDelay, sampleRate)) - 1)
    , maxDelaySamples(checkedLength(generator, maxDelay, sampleRate))
    , maxSamples_(static_cast<double>(maxDelaySamples)) {
    samples.assign(static_cast<size_t>(bufferMask + 1), 0.0);
}

// The slot at writePos still holds the sample written a full ring length ago. With m = 3 and 4
// slots, D = 2.5 in cubic mode reads tap 4, which wraps to exactly that slot; writing before
// reading would put the newest sample there.
double DelayRing::read(DelayInterpolation mode, int64_t writePos, double D, double tap0,
                       double& allpassState) const noexcept {
    // D is at least 0 here, so the cast's truncation is a floor: D = 2.25 gives k = 2 and f =
    // 0.25.
    const auto k = static_cast<int64_t>(D);
    const double f = D - static_cast<double>(k);
    switch (mode) {
    case DelayInterpolation::none:
        return tap(writePos, k, tap0);
    case DelayInterpolation::linear:
        return (1.0 - f) * tap(writePos, k, tap0) + f * tap(writePos, k + 1, tap0);
    case DelayInterpolation::cubic: {
        const double pm1 = tap(writePos, k - 1, tap0);
        const double p0 = tap(writePos, k, tap0);
        const double p1 = tap(writePos, k + 1, tap0);
        const double p2 = tap(writePos, k + 2, tap0);
        // The curve passes through p0 at f = 0 and p1 at f = 1. Taps 0, 1, 1, 0 at f = 0.5 give
        // 0.5 · (2 + 0.5 − 0.25) = 1.125, so the result can overshoot the samples around it.
        return 0.5 * (2.0 * p0 + (p1 - pm1) * f + (2.0 * pm1 - 5.0 * p0 + 4.0 * p1 - p2) * f * f +
                      (3.0 * p0 - pm1 - 3.0 * p1 + p2) * f * f * f);
    }
    case DelayInterpolation::allpass: {
        // For D = 2.5 the factor is 0.5 / 1.5 = 1/3, so y = tap 3 + (tap 2 − previous y) / 3.
        const double y = f > 0.0 ? tap(writePos, k + 1, tap0) +
                                       ((1.0 - f) / (1.0 + f)) * (tap(writePos, k, tap0) - allpassState)
                                 : tap(writePos, k, tap0);
        // Stored for whole delays too, so that a later fractional delay continues from the output
        // actually produced last.
        allpassState = y;
        return y;
    }
    }
    return 0.0;
}

DelayLine::DelayLine(ValidGeneratorInput input, double maxDelay, ValidGeneratorInput delay, double sampleRate,
                     DelayInterpolation interpolation, ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::audioGenerator, 1)
    , inputSource(input._resolvedInput())
    , delayInput(delay._resolvedInput())
    , interpolation(interpolation)
    , delayIsGenerator(delayInput.isGenerator())
    , ring("DelayLine", maxDelay, sampleRate)
    , _mulAdd(std::move(mul), std::move(add)) {}

BlockView DelayLine::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    if (count < 1) return _result.view();
    const ChannelView signal = inputSource.calculatedSamples(graph, count).firstChannel();
    const int64_t delivered = deliveredSamples(signal, count);
    const double sr = graph.engine->sampleRate();
    const double dmin = plainMinimum(interpolation);
    ChannelView delays;
    if (delayIsGenerator) delays = delayInput.calculatedSamples(graph, count).firstChannel();
    // A delay generator that delivers no channel leaves the view empty, and the single block value
    // is used instead.
    const double blockDelay = delays ? 0.0 : ring.delaySamples(delayInput.floatValue(graph), sr, dmin);
    const int64_t delaysDelivered = deliveredSamples(delays, count);

    double* out = _result.channel(0);
    double* memory = ring.samples.data();
    int64_t pos = writePos;
    double state = allpassPrevOut;
    for (int64_t i = 0; i < count; ++i) {
        const double x = i < delivered ? signal.data[i] : 0.0;
        const double D =
            delays ? ring.delaySamples(i < delaysDelivered ? delays.data[i] : 0.0, sr, dmin) : blockDelay;
        // The current input is passed as tap 0 because it is not in the ring yet; a linear read at
        // D = 0.5 averages it with the sample before.
        out[i] = ring.read(interpolation, pos, D, x, state);
        memory[pos] = x;
        pos = (pos + 1) & ring.bufferMask;
    }
    writePos = pos;
    // The all-pass read subtracts its own last output, so a NaN left in the state would carry into
    // each later fractional read.
    restartIfNotFinite(state);
    allpassPrevOut = state;
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

DelayLineFeedback::DelayLineFeedback(ValidGeneratorInput input, double maxDelay, ValidGeneratorInput delay,
                                     ValidGeneratorInput decayTime, ValidGeneratorInput targetAmp,
                                     double sampleRate, DelayInterpolation interpolation,
                                     ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::audioGenerator, 1)
    , inputSource(input._resolvedInput())
    , delayInput(delay._resolvedInput())
    , decayTimeInput(decayTime._resolvedInput())
    , targetAmpInput(targetAmp._resolvedInput())
    , interpolation(interpolation)
    , delayIsGenerator(delayInput.isGenerator())
    , decayTimeIsGenerator(decayTimeInput.isGenerator())
    , targetAmpIsGenerator(targetAmpInput.isGenerator())
    , ring("DelayLineFeedback", maxDelay, sampleRate)
    , _mulAdd(std::move(mul), std::move(add)) {}

BlockView DelayLineFeedback::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    if (count < 1) return _result.view();
    const ChannelView signal = inputSource.calculatedSamples(graph, count).firstChannel();
    const int64_t delivered = deliveredSamples(signal, count);
    const double sr = graph.engine->sampleRate();
    ChannelView delays;
    if (delayIsGenerator) delays = delayInput.calculatedSamples(graph, count).firstChannel();
    const int64_t delaysDelivered = deliveredSamples(delays, count);

    // One gain serves the whole block, even when the read position below follows the delay sample
    // by sample.
    const double delaySecs = delayInput.floatValue(graph);
    const double decay = lastGeneratorSampleOrFloat(decayTimeInput, decayTimeIsGenerator, graph, count);
    const double target = lastGeneratorSampleOrFloat(targetAmpInput, targetAmpIsGenerator, graph, count);
    // A NaN parameter equals nothing, so it forces a new computation in each block and ends with
    // gain 0. The −1 start values stand for gain 0 as well, which matches the initial cache.
    if (!(delaySecs == _prevDelaySecs && decay == _prevDecayTime && target == _prevTargetAmp)) {
        double g = 0.0;
        if (decay > 0.0 && target > 0.0 && delaySecs > 0.0) {
            // A target of 0.01 with a delay of 0.5 s and a decay of 1 s gives exp(ln 0.01 · 0.5) =
            // 0.1 per trip round the loop.
            g = std::exp(std::log(target) * delaySecs / decay);
            // A target of 1 or more would give a gain of at least 1 and a loop that does not
            // decay. The negated test also catches a NaN from infinite parameters.
            if (!(g < 0.9999)) g = 0.9999;
        }
        _cachedFeedback = g;
        _prevDelaySecs = delaySecs;
        _prevDecayTime = decay;
        _prevTargetAmp = target;
    }
    const double g = _cachedFeedback;
    const double blockDelay = ring.delaySamples(delaySecs, sr, 1.0);

    double* out = _result.channel(0);
    double* memory = ring.samples.data();
    const int64_t mask = ring.bufferMask;
    int64_t pos = writePos;
    double state = allpassPrevOut;
    for (int64_t i = 0; i < count; ++i) {
        const double x = i < delivered ? signal.data[i] : 0.0;
        const double D =
            delays ? ring.delaySamples(i < delaysDelivered ? delays.data[i] : 0.0, sr, 1.0) : blockDelay;
        // The new ring value depends on y, so it cannot be read yet and the newest stored sample
        // stands in for tap 0. At pos = 0 the mask turns −1 into the last slot.
        const double y = ring.read(interpolation, pos, D, memory[(pos - 1) & mask], state);
        out[i] = y;
        // The output above is the tap alone, so x is heard one sample later at the earliest. The
        // sum is cleaned here because whatever is stored comes round again through g.
        memory[pos] = finiteOrZero(denormalsToZero(g * y + x));
        pos = (pos + 1) & mask;
    }
    writePos = pos;
    restartIfNotFinite(state);
    allpassPrevOut = state;
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

} // namespace QuenmoorSynth
