/*
 * Provides what the trigger rules share: fetching an input as plain samples and wrapping a
 * per-sample rule into audio or control output. A rule first writes raw values into the result's
 * channel 0, then the audio path scales them in place, while the control path reduces them to one
 * held value or a ramp.
 */
#include "QuenmoorSynth/generators/triggers/TriggerFrame.hpp"

#include "QuenmoorSynth/platform/Precondition.hpp"

#include <limits>

namespace QuenmoorSynth {

const double* triggerInputSamples(const ValidGeneratorInput& input, const SynthGraph& graph, int64_t count) {
    const BlockView block = input.calculatedSamples(graph, count);
    // Returned ahead of the length check, since the shared zeros stand in for the absent block.
    if (!block.hasChannel()) return zeroSamples();
    // Callers receive a bare pointer without a length, so this is where reading count samples is
    // made valid.
    QM_PRECONDITION(block.length >= count, "an input block is shorter than the segment");
    return block.channel(0);
}

TriggerError TriggerError::stepperRange(int64_t min, int64_t max) {
    return TriggerError(Kind::stepperRange, "Stepper needs max >= min and a range max - min + 1 that fits a "
                                            "64-bit integer, not min " +
                                                std::to_string(min) + " and max " + std::to_string(max));
}

TriggerGeneratorBase::TriggerGeneratorBase(GeneratorConformance conformance, ValidGeneratorInput mul,
                                           ValidGeneratorInput add)
    : GeneratorBase(conformance, 1)
    , _mulAdd(std::move(mul), std::move(add)) {}

BlockView TriggerGeneratorBase::_audioFrame(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    _runRule(graph, count, _result.channel(0), false);
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.channelBlock(0, count);
}

BlockView TriggerGeneratorBase::_controlFrame(const SynthGraph& graph, int64_t count,
                                              TriggerControlOutput mode) {
    _checkCount(count);
    double* out = _result.channel(0);
    _runRule(graph, count, out, true);
    // Must precede the reads of out[count - 1] below.
    if (count == 0) {
        if (mode == TriggerControlOutput::rampToLast) previousOutputValue = _emptySegmentValue();
        return _result.channelBlock(0, 0);
    }
    if (mode == TriggerControlOutput::rampToLast) {
        const double target = out[count - 1];
        // Saved before the update, so consecutive ramps join without a jump. Both ends are values
        // before the multiply-add, which is handed to the fill.
        const double from = _rampTarget;
        _rampTarget = target;
        previousOutputValue = fillRampedResult(_result, from, target, _mulAdd, graph, count);
    } else {
        double value = out[count - 1];
        if (mode == TriggerControlOutput::anyHeld) {
            // Starts again from 0 because the last sample alone does not decide: outputs 0, 1, 0
            // give 1.
            value = 0.0;
            for (int64_t i = 0; i < count; ++i)
                if (out[i] != 0.0) value = 1.0;
        }
        fillHeldResult(_result, value, previousOutputValue, _mulAdd, graph, count);
    }
    return _result.channelBlock(0, count);
}

} // namespace QuenmoorSynth
