/*
 * Reads a source through its result cache and passes on one of its channels. The audio view copies
 * that channel for the whole request, while the control view reduces it to one value and ramps
 * there. Both share a constructor that settles the source and the index. An index past the
 * source's channels is noticed only at compute time and yields zeros.
 */
#include "QuenmoorSynth/graph/ChannelSelect.hpp"

#include "QuenmoorSynth/graph/RenderTiming.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"

#include <algorithm>
#include <cstring>

namespace QuenmoorSynth {

ChannelSelect::Base::Base(GeneratorConformance conformance, ValidGeneratorInput source, int64_t channel)
    : GeneratorBase(conformance, 1)
    , source_(source._resolvedInput())
    , channel_(channel) {
    QM_PRECONDITION(channel >= 0, "a channel view needs a channel of 0 or more");
}

ChannelSelect::Audio::Audio(ValidGeneratorInput source, int64_t channel)
    : Base(GeneratorConformance::audioGenerator, std::move(source), channel) {}

BlockView ChannelSelect::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const BlockView block = source_.calculatedSamples(graph, count);
    double* out = _result.channel(0);
    if (channel_ < block.channelCount) {
        // Checked only when the channel exists, since the silent branch reads nothing from the
        // block.
        QM_PRECONDITION(block.length >= count, "a channel view's source delivered fewer samples than asked");
        std::memcpy(out, block.channel(channel_), static_cast<size_t>(count) * sizeof(double));
    } else {
        std::fill_n(out, count, 0.0);
    }
    return _result.view();
}

ChannelSelect::Control::Control(ValidGeneratorInput source, int64_t channel)
    : Base(GeneratorConformance::blockRateControlGenerator, std::move(source), channel) {}

double ChannelSelect::Control::floatValue(const SynthGraph& graph) {
    // Over the segment's length: a control source read only through this view keeps the engine's time.
    const BlockView block = source_.calculatedSamples(graph, graph.timing->segmentLength());
    if (channel_ >= block.channelCount || block.length < 1) return 0.0;
    return block.channel(channel_)[0];
}

BlockView ChannelSelect::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    // Pulls the source for the whole segment even when count is smaller, so the ramp's target does
    // not depend on count.
    const double value = floatValue(graph);
    fillScalarRampedResult(_result, previousOutputValue, value, count);
    previousOutputValue = value; // also when count is 0
    return _result.view();
}

} // namespace QuenmoorSynth
