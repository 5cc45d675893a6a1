/*
 * Implements the pull path that generators share. A consumer's pull reaches the result cache,
 * which runs the kernel on a miss, either in one call or, for a control generator, in
 * control-sized chunks assembled into a segment. Single-value reads and channel views go through
 * the same cache. The segment serial, the cached view and previousOutputValue carry the state
 * between calls: the serial is set before the kernel runs, and the ramp helpers leave
 * previousOutputValue at the value the next ramp starts from.
 */
#include "QuenmoorSynth/graph/Generator.hpp"

#include "QuenmoorSynth/graph/ChannelSelect.hpp"
#include "QuenmoorSynth/graph/RenderTiming.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"

#include <algorithm>
#include <cstring>

namespace QuenmoorSynth {

GeneratorBase::GeneratorBase(GeneratorConformance conformance, int64_t channels)
    : _result(makeResultBuffer(channels))
    , conformance_(conformance) {}

GeneratorBase::~GeneratorBase() = default;

// A plain generator lands in the default and reports audio, so a class whose rate depends on its
// contents has to override this.
ProcessingRate GeneratorBase::rate() const {
    switch (conformance_) {
    case GeneratorConformance::controlGenerator:
    case GeneratorConformance::blockRateControlGenerator:
        return ProcessingRate::control;
    default:
        return ProcessingRate::audio;
    }
}

int64_t GeneratorBase::outputChannelCount() const {
    return 1;
}

BlockView GeneratorBase::calculatedSamples(const SynthGraph& graph, int64_t count) {
    if (conformance_ != GeneratorConformance::controlGenerator)
        return _calculatedSamplesBlockRate(graph, count);

    const uint64_t serial = graph.timing->segmentSerial();
    // A hit needs this segment's serial, at least one channel and enough samples. After a block of
    // 64 samples, a pull for 32 reuses it, while one for 128 runs the kernel again from the start
    // of the request. A result without channels is never a hit, so each such pull computes again.
    if (_segmentSerial == serial && _cachedResult.channelCount > 0 && _cachedResult.length >= count)
        return _cachedResult;
    QM_PRECONDITION(count >= 0, "a generator was asked for a negative count");
    _segmentSerial = serial;
    _cachedResult = BlockView{};
    const int64_t controlBlockSize = graph.timing->controlBlockSize();
    // A request that fits one control block returns the kernel's own view with no copy; only
    // longer ones go through the sub-block buffer.
    const BlockView result = count <= controlBlockSize
                                 ? _computeSamples(graph, count)
                                 : computeInControlBlocks(graph, count, controlBlockSize);
    QM_PRECONDITION(result.channelCount == 0 || result.length >= count,
                    "a kernel returned fewer samples than it was asked for");
    _cachedResult = result;
    return result;
}

BlockView GeneratorBase::_calculatedSamplesBlockRate(const SynthGraph& graph, int64_t count) {
    const uint64_t serial = graph.timing->segmentSerial();
    if (_segmentSerial == serial && _cachedResult.channelCount > 0 && _cachedResult.length >= count)
        return _cachedResult;
    QM_PRECONDITION(count >= 0, "a generator was asked for a negative count");
    _segmentSerial = serial;
    // Cleared first: a pull that re-enters this generator during its own computation finds no stale block.
    _cachedResult = BlockView{};
    const BlockView result = _computeSamples(graph, count);
    // A block without channels may have any length, because readers such as sampleBlock and
    // floatValue substitute zeros for it.
    QM_PRECONDITION(result.channelCount == 0 || result.length >= count,
                    "a kernel returned fewer samples than it was asked for");
    _cachedResult = result;
    return result;
}

BlockView GeneratorBase::computeInControlBlocks(const SynthGraph& graph, int64_t count,
                                                int64_t controlBlockSize) {
    const int64_t bufferChannels = _subBlockBuffer.channelCount();
    QM_PRECONDITION(
        bufferChannels > 0 && _subBlockBuffer.capacity() > 0,
        "a control generator computed in control blocks needs _setupSubBlockBuffer in its constructor");
    QM_PRECONDITION(count <= _subBlockBuffer.capacity(), "a segment is longer than the sub-block buffer");
    // With a control block of 64, a count of 150 runs the kernel for 64, 64 and 22 samples,
    // written at offsets 0, 64 and 128. Each chunk is copied out before the next kernel call,
    // which may overwrite the block it returned.
    for (int64_t start = 0; start < count;) {
        // Only the last chunk of a segment can be shorter than a control block.
        const int64_t n = std::min(controlBlockSize, count - start);
        const BlockView chunk = _computeSamples(graph, n);
        const int64_t shared = std::min(chunk.channelCount, bufferChannels);
        for (int64_t ch = 0; ch < shared; ++ch) {
            QM_PRECONDITION(chunk.length >= n, "a kernel returned fewer samples than it was asked for");
            std::memcpy(_subBlockBuffer.channel(ch) + start, chunk.channel(ch),
                        static_cast<size_t>(n) * sizeof(double));
        }
        // Channels the kernel did not deliver are zeroed for this chunk, otherwise samples of an
        // earlier segment would remain in them. Channels beyond the buffer's own are dropped.
        for (int64_t ch = shared; ch < bufferChannels; ++ch)
            std::fill_n(_subBlockBuffer.channel(ch) + start, n, 0.0);
        start += n;
    }
    return _subBlockBuffer.view();
}

double GeneratorBase::floatValue(const SynthGraph& graph) {
    switch (conformance_) {
    case GeneratorConformance::controlGenerator:
    case GeneratorConformance::blockRateControlGenerator:
        // A control generator read only through its single value (a parameter read once per block) has no
        // other consumer to compute it: pull it through the cache first, so that control chains move, over
        // the segment's length, so that its time advances with the engine's however events split a block.
        // The cache's serial is set before the kernel runs, so a class whose kernel asks for its own single
        // value reads the stored one.
        if (_segmentSerial != graph.timing->segmentSerial())
            calculatedSamples(graph, graph.timing->segmentLength());
        // After a segment of several control blocks this is the value the last one reached, not
        // the segment's first sample.
        return previousOutputValue;
    default: {
        const BlockView block = calculatedSamples(graph, graph.timing->segmentLength());
        return block.hasChannel() && block.length > 0 ? block.channel(0)[0] : 0.0;
    }
    }
}

// The unnamed last argument is ignored: a block without channels gives zeros, not a held value.
// The count bound guards only that fallback, which reads a shared run of zeros.
ChannelView GeneratorBase::sampleBlock(const SynthGraph& graph, int64_t count, double) {
    const BlockView block = calculatedSamples(graph, count);
    if (block.hasChannel()) return block.firstChannel();
    QM_PRECONDITION(count >= 0 && count <= SampleBlock::defaultCapacity, "sampleBlock count out of range");
    return {zeroSamples(), count};
}

// A plain generator gets the audio view even if its rate is control. shared_from_this needs an
// owning shared_ptr, so this cannot be called from a constructor, and the view then keeps its
// source alive.
std::shared_ptr<GeneratorBase> GeneratorBase::channel(int64_t index) {
    if (rate() == ProcessingRate::control && conformance_ != GeneratorConformance::generator)
        return make<ChannelSelect::Control>(shared_from_this(), index);
    return make<ChannelSelect::Audio>(shared_from_this(), index);
}

void GeneratorBase::_setupSubBlockBuffer(int64_t channels) {
    QM_PRECONDITION(channels >= 0, "a sub-block buffer needs a channel count of 0 or more");
    _subBlockBuffer = SampleBlock(channels);
}

// A result block without channels fails here even for a count of 0.
void GeneratorBase::_checkCount(int64_t count) const {
    QM_PRECONDITION(count >= 0 && _result.channelCount() > 0 && count <= _result.capacity(),
                    "a generator was asked for a negative count or more samples than its result block holds");
}

// Meant for classes that override floatValue. During a cached computation the serial is already
// current, so the base version would return previousOutputValue itself and the ramp would stay
// flat.
BlockView GeneratorBase::_defaultControlSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const double target = floatValue(graph);
    fillScalarRampedResult(_result, previousOutputValue, target, count);
    previousOutputValue = target; // also when count is 0, unlike the ramp itself
    return _result.channelBlock(0, count);
}

SampleBlock makeResultBuffer(int64_t channels) {
    QM_PRECONDITION(channels >= 0, "a result buffer needs a channel count of 0 or more");
    return SampleBlock(channels);
}

std::vector<double> makeSampleBuffer(int64_t n) {
    QM_PRECONDITION(n >= 0, "a sample buffer needs a length of 0 or more");
    return std::vector<double>(static_cast<size_t>(n), 0.0);
}

void fillScalarRampedResult(SampleBlock& into, double& previousOutputValue, double target, int64_t count) {
    // Returning here also keeps the step below from dividing by zero.
    if (count <= 0) return;
    QM_PRECONDITION(into.channelCount() > 0 && count <= into.capacity(),
                    "a ramp needs a first channel of at least count samples");
    const double start = previousOutputValue;
    // Stores the target itself rather than the last sample written, so rounding in the ramp does
    // not build up from block to block.
    previousOutputValue = target;
    // From 1 to 3 over 4 samples the step is 0.5 and the output is 1.5, 2, 2.5, 3. The start value
    // is not written again, since the previous block ended on it.
    const double step = (target - start) / static_cast<double>(count);
    const double* __restrict multipliers = rampMultipliers();
    double* __restrict out = into.channel(0);
    for (int64_t i = 0; i < count; ++i)
        out[i] = multipliers[i] * step + start;
}

} // namespace QuenmoorSynth
