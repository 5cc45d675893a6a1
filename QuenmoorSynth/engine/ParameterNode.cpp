/*
 * Produces one control channel per segment from a stored number, a source generator or a fade
 * between two of these. setSource() queues a change on the owner thread, and _computeSamples()
 * takes it up before computing, so the source slots and fade counters belong to the computing
 * thread alone. previousOutputValue is carried from segment to segment as the point the next ramp
 * starts from. Replaced sources leave through retire() instead of being released in place.
 */
#include "QuenmoorSynth/engine/ParameterNode.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"

#include <algorithm>

namespace QuenmoorSynth {

LiveParameterValue::~LiveParameterValue() = default;
LiveParameterWrapper::~LiveParameterWrapper() = default;

ParameterSourceError::ParameterSourceError(Kind kind, std::string message)
    : Error(std::move(message))
    , kind_(kind) {}

ParameterSourceError ParameterSourceError::sourceQueueFull() {
    return ParameterSourceError(Kind::sourceQueueFull,
                                "parameter source change refused: four changes are already waiting for the "
                                "audio thread; the previous source stays in place");
}

ParameterSourceQueue::ParameterSourceQueue()
    : queue_(capacity) {}

bool ParameterSourceQueue::push(SourcePacket& packet) {
    return queue_.enqueue(std::move(packet));
}

// With A, B and C waiting, A and B end up in dropped and C is returned. The caller must have
// emptied dropped since the last take, because overwriting a live entry could release a generator
// on the audio thread.
std::optional<SourcePacket> ParameterSourceQueue::takeNewest() noexcept {
    droppedCount = 0;
    std::optional<SourcePacket> newest = queue_.dequeue();
    if (!newest) return std::nullopt;
    while (std::optional<SourcePacket> later = queue_.dequeue()) {
        // At most capacity - 1 packets are superseded in one take: the ring holds at most `capacity`.
        if (newest->source) dropped[static_cast<size_t>(droppedCount++)] = std::move(newest->source);
        newest = std::move(later);
    }
    return newest;
}

ParameterNode::ParameterNode(double initialValue)
    : GeneratorBase(GeneratorConformance::blockRateControlGenerator, 1)
    , bits_(std::bit_cast<uint64_t>(initialValue))
    , crossfadeScratch_(1) {
    // The ramp origin equals the value, so the first segment is flat unless the value is changed
    // before then.
    previousOutputValue = initialValue;
    _result.fill(initialValue, _result.capacity());
    _setupSubBlockBuffer(1);
}

ParameterNode::~ParameterNode() = default;

void ParameterNode::_writeAtomicValue(double value) {
    // Relaxed order is enough because the number stands alone: no other data is published with it.
    bits_.store(std::bit_cast<uint64_t>(value), std::memory_order_relaxed);
}

// Writes the ramp origin directly, where _primeRampOrigin() only leaves a request, so it must not
// run while another thread computes the node.
void ParameterNode::prime(double value) {
    _writeAtomicValue(value);
    previousOutputValue = value;
}

void ParameterNode::setSource(std::shared_ptr<GeneratorBase> source, uint16_t crossfadeBlocks) {
    QM_PRECONDITION(crossfadeBlocks <= maxCrossfadeBlocks, "crossfadeBlocks must be at most 1024");
    // Copied before the packet takes the pointer. If the push fails, the copy is dropped and
    // source() still reports the last accepted one.
    std::shared_ptr<GeneratorBase> mirror = source;
    SourcePacket packet{std::move(source), crossfadeBlocks};
    // The owner thread's view changes only with a change the audio thread will take up.
    if (!sourceQueue_.push(packet)) throw ParameterSourceError::sourceQueueFull();
    mainThreadSourceMirror_ = std::move(mirror);
}

double ParameterNode::floatValue(const SynthGraph&) {
    return value();
}

void ParameterNode::retire(const SynthGraph& graph, std::shared_ptr<GeneratorBase>& source) noexcept {
    if (!source) return;
    // The move leaves the caller's pointer null, so the slot can be assigned again without
    // releasing anything on this thread.
    graph.engine->_retireParameterSource(std::shared_ptr<void>(std::move(source)));
}

void ParameterNode::takeNewSource(const SynthGraph& graph) noexcept {
    std::optional<SourcePacket> packet = sourceQueue_.takeNewest();
    if (!packet) return;
    for (int64_t i = 0; i < sourceQueue_.droppedCount; ++i)
        retire(graph, sourceQueue_.dropped[static_cast<size_t>(i)]);
    // A change that arrives during a fade cuts it short. If A is fading to B when C arrives, A is
    // retired here, and B then becomes the outgoing side of a fade to C, or is retired when C
    // comes without one.
    if (crossfadeBlocksRemaining_ > 0) {
        retire(graph, crossfadeOldSlot_);
        crossfadeBlocksRemaining_ = 0;
        crossfadeBlocksTotal_ = 0;
    }
    if (packet->crossfadeBlocks > 0) {
        crossfadeOldSlot_ = std::move(sourceSlot_);
        sourceSlot_ = std::move(packet->source);
        crossfadeBlocksTotal_ = packet->crossfadeBlocks;
        crossfadeBlocksRemaining_ = packet->crossfadeBlocks;
    } else {
        retire(graph, sourceSlot_);
        sourceSlot_ = std::move(packet->source);
    }
}

void ParameterNode::rampInto(double* out, int64_t count) noexcept {
    const double previous = previousOutputValue;
    const double target = value();
    // Using i + 1 makes the last sample land on the target: from 0 to 1 over four samples gives
    // 0.25, 0.5, 0.75, 1. The target is read once, so a concurrent write cannot bend the ramp
    // midway.
    for (int64_t i = 0; i < count; ++i)
        out[i] = previous + static_cast<double>(i + 1) * (target - previous) / static_cast<double>(count);
}

BlockView ParameterNode::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    double* out = _result.channel(0);
    // An empty segment returns before the prime request and the queue are consumed, so both wait
    // for the next real one.
    if (count <= 0) return _result.view(count);
    if (primeRequested_.exchange(false, std::memory_order_acq_rel)) previousOutputValue = value();
    takeNewSource(graph);

    auto sourceSamples = [&](const std::shared_ptr<GeneratorBase>& source) -> const double* {
        const BlockView block = source->calculatedSamples(graph, count);
        // A source without channels, or with too few samples, counts as silence, which keeps the
        // loops below within bounds.
        return block.channelCount > 0 && block.length >= count ? block.channel(0) : zeroSamples();
    };

    if (crossfadeBlocksRemaining_ > 0) {
        const double* incoming = nullptr;
        if (sourceSlot_) {
            incoming = sourceSamples(sourceSlot_);
        } else {
            rampInto(crossfadeScratch_.channel(0), count);
            incoming = crossfadeScratch_.channel(0);
        }
        const double total = crossfadeBlocksTotal_;
        // The gain is constant within a segment and taken at its midpoint: a fade over four
        // segments uses 0.125, 0.375, 0.625 and 0.875.
        const double gain = (total - crossfadeBlocksRemaining_ + 0.5) / total;
        if (crossfadeOldSlot_) {
            const double* outgoing = sourceSamples(crossfadeOldSlot_);
            for (int64_t i = 0; i < count; ++i)
                out[i] = incoming[i] * gain + outgoing[i] * (1.0 - gain);
        } else {
            // With no outgoing source, the fade starts from the written value, held flat for the
            // segment.
            const double held = value();
            for (int64_t i = 0; i < count; ++i)
                out[i] = incoming[i] * gain + held * (1.0 - gain);
        }
        previousOutputValue = out[count - 1];
        if (--crossfadeBlocksRemaining_ == 0) {
            retire(graph, crossfadeOldSlot_);
            crossfadeBlocksTotal_ = 0;
        }
    } else if (sourceSlot_) {
        std::copy_n(sourceSamples(sourceSlot_), count, out);
        // Remembers where the source stopped, so that removing it without a fade ramps from there
        // to the written value.
        previousOutputValue = out[count - 1];
    } else {
        rampInto(out, count);
        previousOutputValue = value();
    }
    return _result.view(count);
}

LiveParam::LiveParam(SynthesizerBase& owner, std::string name, double initialValue)
    : node_(make<ParameterNode>(initialValue)) {
    // Registration hands out this object, so it waits for the constructor body, when node_ exists
    // and can be projected as an input.
    owner._registerDeclaredParameter(*this, std::move(name));
}

} // namespace QuenmoorSynth
