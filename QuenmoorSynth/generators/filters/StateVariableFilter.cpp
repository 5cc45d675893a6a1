/*
 * Runs one two-integrator recursion over a block and writes its four responses side by side, for
 * an audio and a control variant that differ in what they do with the result. Each _computeSamples
 * calls filter, which pulls the input, frequency and q, turns them into coefficients and steps the
 * state held in low and band. The state crosses from block to block, so blocks must be computed in
 * time order. The response methods wrap this same object in channel selectors and run no filter of
 * their own.
 */
#include "QuenmoorSynth/generators/filters/StateVariableFilter.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"
#include "QuenmoorSynth/platform/Defaults.hpp"

#include <cmath>
#include <numbers>
#include <utility>

namespace QuenmoorSynth {

// The sine reaches 0.5 at a sixth of the sample rate, where the clamp to 1 sets in: at 48 kHz, 1
// kHz gives 0.1308 and 8 kHz gives 1.
double svfFrequencyCoefficient(double freq, double sampleRate) noexcept {
    if (!(freq > 0.0)) return 0.0;
    const double f = 2.0 * std::sin(std::numbers::pi * freq / sampleRate);
    // The sine turns negative just above the sample rate: 60 kHz at 48 kHz would give −1.414,
    // which becomes 0.
    if (!(f > 0.0)) return 0.0;
    return f < 1.0 ? f : 1.0;
}

namespace {

// Maps q to its reciprocal, so 0.5 gives 2 and 5000, held at 1000, gives 0.001. The negated test
// sends zero and negative q to the minimum too, which rules out a division by zero.
double damping(double q) noexcept {
    if (!(q >= svfMinimumQ)) return 1.0 / svfMinimumQ; // NaN included
    return 1.0 / (q <= svfMaximumQ ? q : svfMaximumQ);
}

/// The largest frequency coefficient kept for a damping: the root of f² + 2fd = 3, √(d² + 3) − d, written as
/// 3 / (√(d² + 3) + d) so that it stays exact for large d.
double stableLimit(double d) noexcept {
    // At d = 1 this is exactly 1, the coefficient's own ceiling, so the limit acts only for q
    // below 1; d = 2 gives 0.646.
    return 3.0 / (std::sqrt(d * d + 3.0) + d);
}

/// Sample min(i, length − 1) of a channel.
double heldSample(const ChannelView& c, int64_t i) noexcept {
    // The channel needs at least one sample, or the index becomes −1; filter discards empty views
    // before it gets here.
    return c.data[i < c.length ? i : c.length - 1];
}

} // namespace

SVF::Base::Base(GeneratorConformance conformance, ValidGeneratorInput input, ValidGeneratorInput freq,
                ValidGeneratorInput q, ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(conformance, svfChannelCount)
    , inputSource(input._resolvedInput())
    , freqInput(freq._resolvedInput())
    , qInput(q._resolvedInput())
    , freqIsGenerator(freqInput.isGenerator())
    , qIsGenerator(qInput.isGenerator())
    , _mulAdd(std::move(mul), std::move(add)) {}

bool SVF::Base::filter(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    if (count < 1) return false;
    const double sr = graph.engine->sampleRate();
    const ChannelView signal = inputSource.calculatedSamples(graph, count).firstChannel();
    if (sr < 1.0 || !signal || signal.length < 1) {
        _result.fill(0.0, count);
        return false;
    }
    ChannelView freqs;
    if (freqIsGenerator) freqs = freqInput.calculatedSamples(graph, count).firstChannel();
    // Dropping an empty view makes the constant path below take over and keeps heldSample within
    // its precondition.
    if (freqs && freqs.length < 1) freqs = {};
    const double freqValue = freqs ? 0.0 : freqInput.floatValue(graph);
    ChannelView qs;
    if (qIsGenerator) qs = qInput.calculatedSamples(graph, count).firstChannel();
    if (qs && qs.length < 1) qs = {};
    const double blockDamping = qs ? 0.0 : damping(qInput.floatValue(graph));
    const double blockLimit = qs ? 0.0 : stableLimit(blockDamping);

    double f0 = 0.0, fStep = 0.0;
    if (freqs) {
        f0 = svfFrequencyCoefficient(freqs.data[0], sr);
        // A single frame has no ramp, and count − 1 would divide by zero. With 64 frames from 0.1
        // to 0.163 the step is 0.063 / 63 = 0.001, so the last frame lands on f1.
        if (count > 1) {
            const double f1 = svfFrequencyCoefficient(heldSample(freqs, count - 1), sr);
            fStep = (f1 - f0) / static_cast<double>(count - 1);
        }
    } else {
        f0 = svfFrequencyCoefficient(freqValue, sr);
    }
    const bool blockOpen = freqValue > 0.0;

    double* lowOut = _result.channel(0);
    double* highOut = _result.channel(1);
    double* bandOut = _result.channel(2);
    double* notchOut = _result.channel(3);
    double lo = low, bp = band;
    for (int64_t i = 0; i < count; ++i) {
        // Tested on the frame's own frequency, since the ramped coefficient can be above 0 at a
        // frame whose frequency is not.
        const bool open = freqs ? heldSample(freqs, i) > 0.0 : blockOpen;
        if (!open) {
            lowOut[i] = highOut[i] = bandOut[i] = notchOut[i] = 0.0;
            continue;
        }
        const double d = qs ? damping(heldSample(qs, i)) : blockDamping;
        const double limit = qs ? stableLimit(d) : blockLimit;
        double f = freqs ? f0 + static_cast<double>(i) * fStep : f0;
        // Applied after the ramp because the limit follows q, which may change per frame: with q
        // 0.5, a coefficient of 0.9 runs as 0.646.
        if (f > limit) f = limit;
        const double x = heldSample(signal, i);
        // The order matters: low takes the old band, high the new low, and band the new high. From
        // rest with x = 1, f = 0.5 and d = 1, the first frame gives low 0, high 1, band 0.5; the
        // second gives 0.25, 0.25 and 0.625.
        const double lowNext = lo + f * bp;
        const double high = x - lowNext - d * bp;
        const double bandNext = bp + f * high;
        // The candidates are tested before they reach lo and bp, so one bad frame cannot carry
        // into the next.
        if (!std::isfinite(lowNext) || !std::isfinite(bandNext) || !std::isfinite(high)) {
            lo = bp = 0.0;
            lowOut[i] = highOut[i] = bandOut[i] = notchOut[i] = 0.0;
            continue;
        }
        lo = denormalsToZero(lowNext);
        bp = denormalsToZero(bandNext);
        lowOut[i] = lo;
        highOut[i] = high;
        bandOut[i] = bp;
        notchOut[i] = high + lowNext;
    }
    // Stored before the multiply-add, which changes the output block only and so never feeds back
    // into the recursion.
    low = lo;
    band = bp;
    _mulAdd.applyIfNeeded(_result, graph, count);
    return true;
}

SVF::Audio::Audio(ValidGeneratorInput input, ValidGeneratorInput freq, ValidGeneratorInput q,
                  ValidGeneratorInput mul, ValidGeneratorInput add)
    : Base(GeneratorConformance::audioGenerator, std::move(input), std::move(freq), std::move(q),
           std::move(mul), std::move(add)) {}

// shared_from_this requires that a shared_ptr already owns the filter; on an object held any other
// way it throws.
std::shared_ptr<ChannelSelect::Audio> SVF::Audio::lowpass() {
    return make<ChannelSelect::Audio>(shared_from_this(), 0);
}
std::shared_ptr<ChannelSelect::Audio> SVF::Audio::highpass() {
    return make<ChannelSelect::Audio>(shared_from_this(), 1);
}
std::shared_ptr<ChannelSelect::Audio> SVF::Audio::bandpass() {
    return make<ChannelSelect::Audio>(shared_from_this(), 2);
}
std::shared_ptr<ChannelSelect::Audio> SVF::Audio::notch() {
    return make<ChannelSelect::Audio>(shared_from_this(), 3);
}

BlockView SVF::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    filter(graph, count);
    return _result.view();
}

SVF::Control::Control(ValidGeneratorInput input, ValidGeneratorInput freq, ValidGeneratorInput q,
                      ValidGeneratorInput mul, ValidGeneratorInput add)
    : Base(GeneratorConformance::blockRateControlGenerator, std::move(input), std::move(freq), std::move(q),
           std::move(mul), std::move(add)) {}

std::shared_ptr<ChannelSelect::Control> SVF::Control::lowpass() {
    return make<ChannelSelect::Control>(shared_from_this(), 0);
}
std::shared_ptr<ChannelSelect::Control> SVF::Control::highpass() {
    return make<ChannelSelect::Control>(shared_from_this(), 1);
}
std::shared_ptr<ChannelSelect::Control> SVF::Control::bandpass() {
    return make<ChannelSelect::Control>(shared_from_this(), 2);
}
std::shared_ptr<ChannelSelect::Control> SVF::Control::notch() {
    return make<ChannelSelect::Control>(shared_from_this(), 3);
}

BlockView SVF::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    // Channel 0 is read after filter returns, so the value includes the multiply-add. An empty
    // segment leaves the previous value as it was.
    if (filter(graph, count))
        previousOutputValue = _result.channel(0)[count - 1];
    else if (count > 0)
        previousOutputValue = 0.0;
    return _result.view();
}

} // namespace QuenmoorSynth
