/*
 * Chooses one of several inputs, per sample or once per control block, and mixes the channels of a
 * single input down to one. The shared constructor resolves and classifies the inputs once, and
 * the block methods then branch on the stored flags. At audio rate the raw samples go into the
 * result and the multiply-add is applied there; the control version applies it to the chosen value
 * and ramps afterwards. Both selectors turn a selector value into a list position through
 * selectedInputIndex.
 */
#include "QuenmoorSynth/generators/routing/Selection.hpp"

#include "QuenmoorSynth/platform/Precondition.hpp"

#include <algorithm>
#include <utility>

namespace QuenmoorSynth {

// inputCount must be at least 1. With four inputs 2.7 gives 2 and 3.2 gives 3; with a single input
// every value gives 0.
int64_t selectedInputIndex(double which, int64_t inputCount) noexcept {
    const int64_t last = inputCount - 1;
    // Clamped before the conversion: NaN and everything below 1 give 0, everything at or past the last index
    // gives it, so the truncation only ever sees values inside the list.
    if (!(which >= 1.0)) return 0;
    if (which >= static_cast<double>(last)) return last;
    return static_cast<int64_t>(which);
}

namespace {

// Order and length are kept, so an index means the same input before and after. The emptiness
// check runs before other members are built from the list.
std::vector<ValidGeneratorInput> resolvedInputs(std::vector<ValidGeneratorInput> inputs) {
    QM_PRECONDITION(!inputs.empty(), "Select needs at least one input");
    for (ValidGeneratorInput& input : inputs)
        input = input._resolvedInput();
    return inputs;
}

std::vector<bool> generatorFlags(const std::vector<ValidGeneratorInput>& inputs) {
    std::vector<bool> flags;
    for (const ValidGeneratorInput& input : inputs)
        flags.push_back(input.isGenerator());
    return flags;
}

} // namespace

// Relies on the declaration order of the members: flags, count and scratch are built from the
// resolved _inputs, because the parameter has been moved from by then.
SelectBase::SelectBase(GeneratorConformance conformance, ValidGeneratorInput which,
                       std::vector<ValidGeneratorInput> inputs, ValidGeneratorInput mul,
                       ValidGeneratorInput add)
    : GeneratorBase(conformance, 1)
    , _inputs(resolvedInputs(std::move(inputs)))
    , _whichInput(which._resolvedInput())
    , _whichIsGenerator(_whichInput.isGenerator())
    , _inputIsGenerator(generatorFlags(_inputs))
    , _inputCount(static_cast<int64_t>(_inputs.size()))
    , _mulAdd(std::move(mul), std::move(add))
    , _scratch(_inputs.size(), std::vector<double>(512, 0.0)) {}

BlockView Select::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    for (int64_t k = 0; k < _inputCount; ++k) {
        double* scratch = _scratch[static_cast<size_t>(k)].data();
        const ValidGeneratorInput& input = _inputs[static_cast<size_t>(k)];
        if (_inputIsGenerator[static_cast<size_t>(k)]) {
            const BlockView block = input.calculatedSamples(graph, count);
            const double* from = block.hasChannel() ? block.channel(0) : zeroSamples();
            // A block may be shorter than the segment: 300 samples for a count of 512 leave 212 to
            // be zeroed below.
            const int64_t available = block.hasChannel() ? std::min(block.length, count) : count;
            std::copy_n(from, available, scratch);
            // Scratch is reused from block to block, so without this the tail would repeat samples
            // of an earlier one.
            std::fill(scratch + available, scratch + count, 0.0);
        } else {
            std::fill_n(scratch, count, input.floatValue(graph));
        }
    }
    double* out = _result.channel(0);
    const GeneratorOrScalar which = resolveGeneratorOrScalar(_whichInput, _whichIsGenerator, graph, count);
    for (int64_t i = 0; i < count; ++i) {
        double x = which.scalar;
        if (_whichIsGenerator) x = which.samples && i < which.samples.length ? which.samples.data[i] : 0.0;
        // The index is worked out anew for each sample, so the output can change inputs in
        // mid-block while staying at the same time position i.
        out[i] = _scratch[static_cast<size_t>(selectedInputIndex(x, _inputCount))][static_cast<size_t>(i)];
    }
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.channelBlock(0, count);
}

BlockView Select::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    for (int64_t k = 0; k < _inputCount; ++k)
        _scratch[static_cast<size_t>(k)][0] = _inputs[static_cast<size_t>(k)].floatValue(graph);
    const int64_t index = selectedInputIndex(_whichInput.floatValue(graph), _inputCount);
    // Scaled before the ramp, so the ramp heads for the finished output value and mul and add are
    // not applied to it again.
    const double value = _mulAdd.applyScalar(_scratch[static_cast<size_t>(index)][0], graph);
    fillScalarRampedResult(_result, previousOutputValue, value, count);
    return _result.channelBlock(0, count);
}

SumChannels::Audio::Audio(ValidGeneratorInput input, ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::audioGenerator, 1)
    , _source(input._resolvedInput())
    , _sourceIsGenerator(_source.isGenerator())
    , _mulAdd(std::move(mul), std::move(add)) {}

BlockView SumChannels::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    if (count <= 0) return _result.channelBlock(0, 0);
    double* out = _result.channel(0);
    if (_sourceIsGenerator) {
        const BlockView block = _source.calculatedSamples(graph, count);
        // Silence here still goes through the multiply-add, so a nonzero add is heard even without
        // a channel.
        if (!block.hasChannel()) {
            std::fill_n(out, count, 0.0);
        } else {
            // Short blocks are not padded here as they are in Select::Audio; the loops below read
            // count samples from every channel.
            QM_PRECONDITION(block.length >= count, "an input block is shorter than the segment");
            // Channel 0 overwrites what the last block left in the result, and the others are
            // added to it: 0.5 and 0.25 give 0.75.
            std::copy_n(block.channel(0), count, out);
            for (int64_t channel = 1; channel < block.channelCount; ++channel) {
                const double* from = block.channel(channel);
                for (int64_t i = 0; i < count; ++i)
                    out[i] += from[i];
            }
        }
    } else {
        std::fill_n(out, count, _source.floatValue(graph));
    }
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.channelBlock(0, count);
}

} // namespace QuenmoorSynth
