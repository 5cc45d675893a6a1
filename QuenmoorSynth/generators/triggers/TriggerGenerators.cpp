/*
 * Implements the per-sample rules for gating, sampling, counting, stepping, two-threshold
 * switching and change detection. Each rule loads its stored state, walks the segment while
 * writing one raw output per sample, and stores the state back, so the results do not restart at
 * segment borders. The surrounding frame then shapes the raw output for audio or control rate.
 * Where a reset and a trigger meet on one sample, the reset is applied first.
 */
#include "QuenmoorSynth/generators/triggers/TriggerGenerators.hpp"

#include <cmath>
#include <limits>
#include <utility>

namespace QuenmoorSynth {

namespace {

/// lo, hi or threshold: per sample when the input is a generator with a channel, else one value per call.
struct ThresholdReader {
    // Null means the single value below applies to every index.
    const double* samples = nullptr;
    double value = 0.0;

    // The constant path never requests a block. A generator whose block is missing or shorter than
    // count falls back to whenNoChannel, so the index operator cannot read past the end.
    ThresholdReader(const ValidGeneratorInput& input, bool isGenerator, const SynthGraph& graph,
                    int64_t count, double whenNoChannel) {
        if (!isGenerator) {
            value = input.floatValue(graph);
            return;
        }
        const BlockView block = input.calculatedSamples(graph, count);
        if (block.hasChannel() && block.length >= count)
            samples = block.channel(0);
        else
            value = whenNoChannel;
    }
    double operator[](int64_t i) const noexcept { return samples ? samples[i] : value; }
};

} // namespace

GateBase::GateBase(GeneratorConformance conformance, ValidGeneratorInput input, ValidGeneratorInput trig,
                   ValidGeneratorInput mul, ValidGeneratorInput add)
    : TriggerGeneratorBase(conformance, std::move(mul), std::move(add))
    , _input(input._resolvedInput())
    , _trigInput(trig._resolvedInput()) {}

// Follows the trigger's level, not its edges: the input passes through while the trigger is above
// 0 and the last passed value is held otherwise. A NaN trigger holds.
void GateBase::_runRule(const SynthGraph& graph, int64_t count, double* out, bool) noexcept {
    const double* x = triggerInputSamples(_input, graph, count);
    const double* t = triggerInputSamples(_trigInput, graph, count);
    double held = _heldValue;
    for (int64_t i = 0; i < count; ++i) {
        if (t[i] > 0.0) held = x[i];
        out[i] = held;
    }
    _heldValue = held;
}

SampleAndHoldBase::SampleAndHoldBase(GeneratorConformance conformance, ValidGeneratorInput input,
                                     ValidGeneratorInput trig, ValidGeneratorInput mul,
                                     ValidGeneratorInput add)
    : TriggerGeneratorBase(conformance, std::move(mul), std::move(add))
    , _input(input._resolvedInput())
    , _trigInput(trig._resolvedInput()) {}

void SampleAndHoldBase::_runRule(const SynthGraph& graph, int64_t count, double* out,
                                 bool controlRate) noexcept {
    const double* x = triggerInputSamples(_input, graph, count);
    const double* t = triggerInputSamples(_trigInput, graph, count);
    double held = _heldValue;
    double previous = _prevTrig;
    bool taken = false;
    for (int64_t i = 0; i < count; ++i) {
        // At control rate only the first edge in the segment samples the input. Later edges are
        // skipped but still update the edge memory, so the next segment compares against the true
        // last trigger sample.
        if (isRisingEdge(previous, t[i]) && !(controlRate && taken)) {
            held = x[i];
            taken = true;
        }
        previous = t[i];
        out[i] = held;
    }
    _heldValue = held;
    _prevTrig = previous;
}

PulseCountBase::PulseCountBase(GeneratorConformance conformance, ValidGeneratorInput trig,
                               ValidGeneratorInput reset, ValidGeneratorInput mul, ValidGeneratorInput add)
    : TriggerGeneratorBase(conformance, std::move(mul), std::move(add))
    , _trigInput(trig._resolvedInput())
    , _resetInput(reset._resolvedInput()) {}

void PulseCountBase::_runRule(const SynthGraph& graph, int64_t count, double* out, bool) noexcept {
    const double* t = triggerInputSamples(_trigInput, graph, count);
    const double* s = triggerInputSamples(_resetInput, graph, count);
    double pulses = _count;
    double previousTrig = _prevTrig;
    double previousReset = _prevReset;
    for (int64_t i = 0; i < count; ++i) {
        // Testing the reset first means a reset and a trigger on the same sample leave the count
        // at 1, not 0.
        if (isRisingEdge(previousReset, s[i])) pulses = 0.0;
        if (isRisingEdge(previousTrig, t[i])) pulses += 1.0;
        previousTrig = t[i];
        previousReset = s[i];
        out[i] = pulses;
    }
    _count = pulses;
    _prevTrig = previousTrig;
    _prevReset = previousReset;
}

namespace {

// Gives the number of values in min..max, both ends included, so the result is at least 1 and can
// serve as a divisor.
int64_t checkedStepperSpan(int64_t min, int64_t max) {
    if (max < min) throw TriggerError::stepperRange(min, max);
    // Computed in 128 bits because the difference alone can overflow: the full 64-bit range has 2
    // to the 64th values. Even 0 up to the largest 64-bit integer is one value too many and is
    // refused.
    const __int128 span = static_cast<__int128>(max) - static_cast<__int128>(min) + 1;
    if (span > std::numeric_limits<int64_t>::max()) throw TriggerError::stepperRange(min, max);
    return static_cast<int64_t>(span);
}

// Needs min <= max to give a value inside the range. The Stepper constructor throws for reversed
// bounds, so no Stepper is built from a clamp against them.
int64_t clampedInto(int64_t value, int64_t min, int64_t max) noexcept {
    if (value < min) value = min;
    if (value > max) value = max;
    return value;
}

} // namespace

// The clamped reset value is also the starting value: resetval 12 in the range 0..9 starts at 9,
// and that is output until the first trigger steps it.
StepperBase::StepperBase(GeneratorConformance conformance, ValidGeneratorInput trig,
                         ValidGeneratorInput reset, int64_t min, int64_t max, int64_t step, int64_t resetval,
                         ValidGeneratorInput mul, ValidGeneratorInput add)
    : TriggerGeneratorBase(conformance, std::move(mul), std::move(add))
    , _trigInput(trig._resolvedInput())
    , _resetInput(reset._resolvedInput())
    , _min(min)
    , _span(checkedStepperSpan(min, max))
    , _step(step)
    , _resetval(clampedInto(resetval, min, max))
    , _value(_resetval) {}

void StepperBase::_runRule(const SynthGraph& graph, int64_t count, double* out, bool) noexcept {
    const double* t = triggerInputSamples(_trigInput, graph, count);
    const double* s = triggerInputSamples(_resetInput, graph, count);
    int64_t value = _value;
    double previousTrig = _prevTrig;
    double previousReset = _prevReset;
    // value + step - min may leave the 64-bit range (a step near the range's ends): 128 bits hold it.
    const __int128 span = _span;
    for (int64_t i = 0; i < count; ++i) {
        // A trigger on the same sample then steps on from the reset value, so the output there is
        // one step past it.
        if (isRisingEdge(previousReset, s[i])) value = _resetval;
        if (isRisingEdge(previousTrig, t[i])) {
            const __int128 offset = static_cast<__int128>(value) + _step - _min;
            // C++ remainders take the sign of the dividend, so span is added and the remainder
            // taken again to land in 0..span - 1. For the range 1..5, value 1 and step -2, the
            // offset is -2, which becomes 3, and the new value is 4.
            value = static_cast<int64_t>(_min + ((offset % span) + span) % span);
        }
        previousTrig = t[i];
        previousReset = s[i];
        // Integers beyond 2 to the 53rd may be rounded here, while the stored value stays exact.
        out[i] = static_cast<double>(value);
    }
    _value = value;
    _prevTrig = previousTrig;
    _prevReset = previousReset;
}

SchmidtBase::SchmidtBase(GeneratorConformance conformance, ValidGeneratorInput input, ValidGeneratorInput lo,
                         ValidGeneratorInput hi, ValidGeneratorInput mul, ValidGeneratorInput add)
    : TriggerGeneratorBase(conformance, std::move(mul), std::move(add))
    , _input(input._resolvedInput())
    , _loInput(lo._resolvedInput())
    , _hiInput(hi._resolvedInput())
    , _loIsGenerator(_loInput.isGenerator())
    , _hiIsGenerator(_hiInput.isGenerator()) {}

// With lo 0.2 and hi 0.5, inputs 0.3, 0.6, 0.4, 0.1 give 0, 1, 1, 0. Both comparisons are strict,
// so an input equal to a threshold, or a NaN, keeps the state.
void SchmidtBase::_runRule(const SynthGraph& graph, int64_t count, double* out, bool) noexcept {
    const double* x = triggerInputSamples(_input, graph, count);
    const ThresholdReader lo(_loInput, _loIsGenerator, graph, count, 0.0);
    const ThresholdReader hi(_hiInput, _hiIsGenerator, graph, count, 0.0);
    double state = _state;
    for (int64_t i = 0; i < count; ++i) {
        // The else allows one switch per sample, so even with lo above hi the state cannot turn on
        // and off again within a sample.
        if (state <= 0.0 && x[i] > hi[i])
            state = 1.0;
        else if (state > 0.0 && x[i] < lo[i])
            state = 0.0;
        out[i] = state;
    }
    _state = state;
}

SignalChangedBase::SignalChangedBase(GeneratorConformance conformance, ValidGeneratorInput input,
                                     ValidGeneratorInput threshold, ValidGeneratorInput mul,
                                     ValidGeneratorInput add)
    : TriggerGeneratorBase(conformance, std::move(mul), std::move(add))
    , _input(input._resolvedInput())
    , _thresholdInput(threshold._resolvedInput())
    , _thresholdIsGenerator(_thresholdInput.isGenerator()) {}

void SignalChangedBase::_runRule(const SynthGraph& graph, int64_t count, double* out, bool) noexcept {
    const double* x = triggerInputSamples(_input, graph, count);
    // The threshold's single value is read on every call; a generator without a channel falls back to it.
    const double scalar = _thresholdInput.floatValue(graph);
    const ThresholdReader threshold(_thresholdInput, _thresholdIsGenerator, graph, count, scalar);
    double previous = _prevSample;
    for (int64_t i = 0; i < count; ++i) {
        // Each sample is compared with its direct predecessor, so a slow drift in small steps is
        // not reported. With threshold 0.1, the inputs 0, 0.5, 0.55 after a previous 0 give 0, 1,
        // 0. A difference equal to the threshold gives 0, so a constant signal stays at 0 even
        // with threshold 0.
        out[i] = threshold[i] < std::fabs(x[i] - previous) ? 1.0 : 0.0;
        previous = x[i];
    }
    _prevSample = previous;
}

// The instantiations the header declares extern.
template struct TriggerFamily<GateBase, TriggerControlOutput::rampToLast>;
template struct TriggerFamily<SampleAndHoldBase, TriggerControlOutput::rampToLast>;
// A count, a step position or a switch state carries on between samples, so the segment's last
// sample reflects the edges before it.
template struct TriggerFamily<PulseCountBase, TriggerControlOutput::lastHeld>;
template struct TriggerFamily<StepperBase, TriggerControlOutput::lastHeld>;
template struct TriggerFamily<SchmidtBase, TriggerControlOutput::lastHeld>;
// A detected change lasts a single sample and would be lost under lastHeld unless it fell on the
// segment's last one.
template struct TriggerFamily<SignalChangedBase, TriggerControlOutput::anyHeld>;

} // namespace QuenmoorSynth
