#pragma once

// A node whose children compute concurrently on the worker pool, each into private scratch buses that are
// summed into the engine's audio buses after all of them have finished. Children therefore never see each
// other's audio output within a segment.
//
// Rules for the children: they share no generators (a result cache is not guarded against two threads) and
// do not write the same control bus (control writes go straight to the engine's control buses). What a
// child retires on its worker (replaced parameter sources, replaced buffers) is staged in its slot and
// pushed into the engine's single-producer rings by the calling thread after the join. Trigger events the
// children send are staged the same way and appended to the engine's trigger ring after the join, child by
// child in the group's order, so that the ring keeps its single producer.

#include "QuenmoorSynth/engine/Group.hpp"
#include "QuenmoorSynth/engine/TriggerEvent.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace QuenmoorSynth {

class SynthesisEngine;

/// Objects a parallel child retired, kept until the join hands them to the engine's retire rings. Fixed
/// capacity; what does not fit stays alive for good (and the engine's overflow flag is set).
struct RetireStaging {
    static constexpr int64_t capacity = 64;

    RetireStaging();
    std::vector<std::shared_ptr<void>> parameterSources;
    int64_t parameterSourceCount = 0;
    std::vector<std::shared_ptr<void>> bufferSwaps;
    int64_t bufferSwapCount = 0;
    /// Trigger events sent by the child, in sending order; at most triggerCapacity (the engine's trigger
    /// ring holds no more), later ones are dropped as a full ring would drop them.
    static constexpr int64_t triggerCapacity = 1024;
    std::vector<TriggerEvent> triggerEvents;
    /// Set when something did not fit.
    bool overflowed = false;

    /// The staging of the parallel child the calling thread computes now; null outside parallel children.
    static RetireStaging* current() noexcept;
    /// Sets the calling thread's staging (null clears it) and returns the previous one.
    static RetireStaging* exchangeCurrent(RetireStaging* staging) noexcept;
};

/// The private bus set of one parallel child.
struct ScratchBuses {
    ScratchBuses(int64_t numBuses, int64_t blockSize);

    /// numBuses pointers, each to blockSize floats, zero when created.
    std::vector<float*> buses;
    /// blockSize floats for the writer's conversion from 64-bit samples.
    std::vector<float> conversionScratch;
    /// True for a bus written since it was last cleared.
    std::vector<uint8_t> dirty;
    int64_t numBuses;
    int64_t blockSize;
    RetireStaging staging;

private:
    std::vector<float> storage_;
};

class ParallelGroup : public Synthesizer {
public:
    /// Takes the number of audio buses and the block size from the engine. Adding the group to an engine of
    /// another shape sizes its scratch buses for that engine instead.
    ParallelGroup(SynthesisEngine& engine, std::optional<std::string> label = std::nullopt);
    ~ParallelGroup() override;

    int64_t count() const noexcept { return count_; }
    bool isEmpty() const noexcept { return head_ == nullptr; }
    const std::optional<std::string>& label() const noexcept { return label_; }
    /// True while a node of the engine's tree holds the group (until that node is released after its
    /// removal): build() must not run then, so the engine refuses to add the group again meanwhile.
    bool _isInTree() const noexcept { return nodesAlive_.load(std::memory_order_acquire) > 0; }
    void _noteNode(int64_t delta) noexcept { nodesAlive_.fetch_add(delta, std::memory_order_acq_rel); }
    /// The first child's node, for walking the list on the owner thread.
    PreparedNode* head() const noexcept { return head_.get(); }
    /// The children's nodes as of the last build(): what evaluate() computes. Fixed while the group is in a
    /// tree, so the engine counts them from here.
    const std::vector<PreparedNode*>& _computedChildren() const noexcept { return childrenSnapshot_; }

    /// Has the child build its graph now and appends it. The child is not bound to any engine. Owner
    /// thread, before the group is added to an engine (children added later compute only after the group
    /// is added again). A parallel group added as a child takes this group's bus count and block size.
    void add(std::shared_ptr<Synthesizer> child);

    /// Takes the snapshot of the children and makes one scratch slot per child. The engine calls it when the
    /// group is added; never while the group is in a tree.
    void build() override;
    /// Sizes the scratch buses (this group's and its parallel children's) for `numAudioBuses` buses of
    /// `blockSize` frames. Owner thread, never while the group is in a tree; the engine calls it on add.
    void _fitTo(int64_t numAudioBuses, int64_t blockSize);
    int64_t numAudioBuses() const noexcept { return numAudioBuses_; }
    int64_t blockSize() const noexcept { return blockSize_; }
    /// Computes the children (several on the worker pool), then sums their dirty scratch buses into the
    /// engine's audio buses. A parallel group nested inside another one's child computes its children on
    /// the calling thread and sums into that child's scratch buses instead. Allocates nothing.
    void evaluate(const SynthGraph& graph, int64_t count) override;

private:
    void evaluateChild(const SynthGraph& graph, int64_t index, int64_t count, bool stage) noexcept;

    std::shared_ptr<PreparedNode> head_;
    PreparedNode* tail_ = nullptr;
    int64_t count_ = 0;
    /// The children's nodes as of the last build(); what evaluate() computes.
    std::vector<PreparedNode*> childrenSnapshot_;
    std::vector<std::unique_ptr<ScratchBuses>> scratchSlots_;
    int64_t numAudioBuses_;
    int64_t blockSize_;
    std::optional<std::string> label_;
    std::atomic<int64_t> nodesAlive_{0};
};

} // namespace QuenmoorSynth
