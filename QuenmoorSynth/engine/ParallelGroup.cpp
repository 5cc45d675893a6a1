/*
 * Runs a list of child nodes side by side and mixes what they wrote. The owner thread grows a
 * linked list with add(), and build() freezes it into an array of node pointers with a scratch
 * slot per entry. evaluate() works from that array and those slots alone, so a child added later
 * stays silent until the next build(). While a child computes, its copy of the graph points at its
 * scratch buses, and dirty flags tell the summing loop which of them hold output.
 */
#include "QuenmoorSynth/engine/ParallelGroup.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"
#include "QuenmoorSynth/platform/RtWorkerPool.hpp"

#include <algorithm>

namespace QuenmoorSynth {

namespace {
// Thread-local so that workers computing different children at the same moment each see their own
// staging.
thread_local RetireStaging* currentStaging = nullptr;
}

RetireStaging::RetireStaging()
    : parameterSources(static_cast<size_t>(capacity))
    , bufferSwaps(static_cast<size_t>(capacity)) {
    // Together with the two vectors sized above, this makes all the room up front, so staging up
    // to the limits needs no allocation while audio is computed.
    triggerEvents.reserve(static_cast<size_t>(triggerCapacity));
}

RetireStaging* RetireStaging::current() noexcept {
    return currentStaging;
}

RetireStaging* RetireStaging::exchangeCurrent(RetireStaging* staging) noexcept {
    RetireStaging* previous = currentStaging;
    currentStaging = staging;
    return previous;
}

ScratchBuses::ScratchBuses(int64_t numBuses, int64_t blockSize)
    : buses(static_cast<size_t>(numBuses))
    , conversionScratch(static_cast<size_t>(blockSize), 0.0f)
    , dirty(static_cast<size_t>(numBuses), 0)
    , numBuses(numBuses)
    , blockSize(blockSize)
    , storage_(static_cast<size_t>(numBuses * blockSize), 0.0f) {
    // All buses share one allocation: with 64-frame blocks, bus 2 starts at float 128. The
    // pointers stay valid only as long as storage_ is never resized.
    for (int64_t bus = 0; bus < numBuses; ++bus)
        buses[static_cast<size_t>(bus)] = storage_.data() + bus * blockSize;
}

ParallelGroup::ParallelGroup(SynthesisEngine& engine, std::optional<std::string> label)
    : numAudioBuses_(engine.numAudioBuses())
    , blockSize_(engine.blockSize())
    , label_(std::move(label)) {}

ParallelGroup::~ParallelGroup() {
    // Unchain iteratively (a node's destructor does the same for the nodes after it).
    std::shared_ptr<PreparedNode> chain = std::move(head_);
}

void ParallelGroup::add(std::shared_ptr<Synthesizer> child) {
    if (auto* base = dynamic_cast<SynthesizerBase*>(child.get())) {
        base->rebuildGraph();
    } else {
        // A nested parallel group writes into this group's scratch buses: it takes their shape.
        if (auto* nested = dynamic_cast<ParallelGroup*>(child.get()))
            nested->_fitTo(numAudioBuses_, blockSize_);
        // For a nested group this must follow _fitTo(), because build() makes its slots from the
        // shape held at that moment.
        child->build();
    }
    // Ownership runs forwards through head_ and next; prev and tail_ are plain pointers, so the
    // list has no ownership cycle.
    auto node = std::make_shared<PreparedNode>(std::move(child));
    PreparedNode* raw = node.get();
    raw->prev = tail_;
    if (tail_)
        tail_->next = std::move(node);
    else
        head_ = std::move(node);
    tail_ = raw;
    ++count_;
}

// Slots from an earlier build are reused as they are. That is sound because _fitTo() discards them
// whenever the shape changes.
void ParallelGroup::build() {
    childrenSnapshot_.clear();
    for (PreparedNode* node = head_.get(); node; node = node->next.get()) {
        childrenSnapshot_.push_back(node);
    }
    while (scratchSlots_.size() < childrenSnapshot_.size())
        scratchSlots_.push_back(std::make_unique<ScratchBuses>(numAudioBuses_, blockSize_));
    // This can only trim: the loop above has already reached the size, so no null slot is ever
    // appended.
    scratchSlots_.resize(childrenSnapshot_.size());
}

void ParallelGroup::_fitTo(int64_t numAudioBuses, int64_t blockSize) {
    if (numAudioBuses != numAudioBuses_ || blockSize != blockSize_) {
        numAudioBuses_ = numAudioBuses;
        blockSize_ = blockSize;
        // Slots of the old shape would be overrun by the new engine's blocks; build() makes new ones.
        scratchSlots_.clear();
    }
    for (PreparedNode* node = head_.get(); node; node = node->next.get()) {
        if (auto* nested = dynamic_cast<ParallelGroup*>(node->synth.get())) {
            // Nested groups are rebuilt here because fitting may have emptied their slots. This
            // group's own build() is left to the caller and must come before evaluate(), which
            // would otherwise index slots that are gone.
            nested->_fitTo(numAudioBuses, blockSize);
            nested->build();
        }
    }
}

void ParallelGroup::evaluateChild(const SynthGraph& graph, int64_t index, int64_t count,
                                  bool stage) noexcept {
    ScratchBuses& slot = *scratchSlots_[static_cast<size_t>(index)];
    // The graph is copied because siblings read the same one concurrently and each needs its own
    // scratch pointer.
    SynthGraph childGraph = graph;
    childGraph._scratchBuses = &slot;
    // Without staging of its own, a nested child leaves the thread's current staging in place,
    // which belongs to the enclosing child.
    if (!stage) {
        childrenSnapshot_[static_cast<size_t>(index)]->evaluate(childGraph, count);
        return;
    }
    RetireStaging* previous = RetireStaging::exchangeCurrent(&slot.staging);
    childrenSnapshot_[static_cast<size_t>(index)]->evaluate(childGraph, count);
    RetireStaging::exchangeCurrent(previous);
}

void ParallelGroup::evaluate(const SynthGraph& graph, int64_t count) {
    const int64_t children = static_cast<int64_t>(childrenSnapshot_.size());
    if (children == 0 || count <= 0) return;
    const int64_t offset = graph.busOffset;

    for (const auto& slot : scratchSlots_) {
        for (int64_t bus = 0; bus < slot->numBuses; ++bus) {
            if (!slot->dirty[static_cast<size_t>(bus)]) continue;
            std::fill_n(slot->buses[static_cast<size_t>(bus)] + offset, count, 0.0f);
            slot->dirty[static_cast<size_t>(bus)] = 0;
        }
    }

    // Nested inside another parallel group's child: stay on this thread, sum into that child's scratch and
    // leave retirements in that child's staging.
    ScratchBuses* outer = graph._scratchBuses;
    if (outer) {
        for (int64_t index = 0; index < children; ++index)
            evaluateChild(graph, index, count, false);
    } else if (children == 1) {
        // A single child skips the pool but is still staged, so the flush below serves both paths.
        evaluateChild(graph, 0, count, true);
    } else {
        RtWorkerPool::shared().parallelFor(children,
                                           [&](int64_t index) { evaluateChild(graph, index, count, true); });
    }

    SynthesisEngine& engine = *graph.engine;
    for (const auto& slot : scratchSlots_) {
        const int64_t buses = std::min(numAudioBuses_, slot->numBuses);
        for (int64_t bus = 0; bus < buses; ++bus) {
            if (!slot->dirty[static_cast<size_t>(bus)]) continue;
            float* target = nullptr;
            if (outer) {
                // A bus the enclosing child does not have is dropped: with four buses here and two
                // outside, buses 2 and 3 are not heard.
                if (bus >= outer->numBuses) continue;
                target = outer->buses[static_cast<size_t>(bus)];
                // Marks the enclosing bus as written, otherwise the outer group's own summing loop
                // would skip it.
                outer->dirty[static_cast<size_t>(bus)] = 1;
            } else {
                if (bus >= static_cast<int64_t>(engine.audioBuses().size())) continue;
                target = engine.audioBuses()[static_cast<size_t>(bus)];
            }
            const float* from = slot->buses[static_cast<size_t>(bus)];
            // Adds to what is already on the bus. Slots are summed in child order, so rounding
            // does not depend on which worker finished first. With offset 16 and count 48, frames
            // 16 to 63 are touched.
            for (int64_t i = offset; i < offset + count; ++i)
                target[i] += from[i];
        }
        // The children's retirements go into the engine's rings from this one thread, after the join.
        if (!outer) engine._flushRetireStaging(slot->staging);
    }
}

} // namespace QuenmoorSynth
