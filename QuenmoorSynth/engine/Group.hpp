#pragma once

// Groups: ordered lists of nodes, each node holding a synthesizer or a nested group. Children compute in
// list order, so what an earlier node writes to a bus is there when a later node reads it in the same
// segment.
//
// Many synthesizers are one voice each: a single Out::Audio adding a generator into buses of its own, a mixer
// further down summing them. Where consecutive voices' generators are of one class that computes several
// side by side (InterleavedGenerator), the walk computes them together, up to
// InterleavedGenerator::maxMembers, then evaluates each node as before (its Out finds its block in the result
// cache). A voice joins only when what its generator reads lies outside the buses the voices before it in the
// run write: each node still hears every earlier node of the segment, and the results are those of evaluating
// the nodes one by one, bit for bit.
//
// The list operations run on the audio thread when the engine applies its events (and on the owner thread
// while the engine is stopped); they never allocate or free: nodes are made on the owner thread, moved in,
// and what is unlinked is handed back to the caller, which gives it to the engine's release ring.

#include "QuenmoorSynth/engine/Synthesizer.hpp"
#include "QuenmoorSynth/graph/InterleavedGenerator.hpp"
#include "QuenmoorSynth/platform/FunctionRef.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>

namespace QuenmoorSynth {

class Group;
class GeneratorBase;
class ParameterTable;
class SynthesisEngine;
struct BuiltSynthGraph;
struct SynthGraph;

/// A node whose graph is one voice: its only sink adds `source` into the audio buses lowerBus ..< upperBus,
/// and the source computes side by side with others of its class. Decided when the node is made; the raw
/// pointers live as long as the node's evaluatedGraph.
struct VoiceShape {
    /// Null when the node is not of this shape.
    GeneratorBase* source = nullptr;
    InterleavedGenerator* interleaved = nullptr;
    const std::type_info* sourceClass = nullptr;
    int64_t lowerBus = 0;
    int64_t upperBus = 0;
    /// What the source's computation reads besides its own state; never unknown here.
    ComputationReads reads;
};

/// One element of a group's doubly linked list. Owned by exactly one list at a time.
class PreparedNode {
public:
    /// Owner thread. A SynthesizerBase's node keeps the graph the synthesizer has built by now: the audio
    /// thread evaluates that graph for as long as the node is in a tree, whatever later builds do.
    explicit PreparedNode(std::shared_ptr<Synthesizer> synth);
    /// Releases the chain of nodes after it one by one, not by one nested release per node.
    ~PreparedNode();
    PreparedNode(const PreparedNode&) = delete;
    PreparedNode& operator=(const PreparedNode&) = delete;

    /// Computes the held synthesizer (its graph as of the node's making) for one segment.
    void evaluate(const SynthGraph& graph, int64_t count);

    std::shared_ptr<Synthesizer> synth;
    std::shared_ptr<PreparedNode> next;
    PreparedNode* prev = nullptr;
    /// True when synth is a Group or a ParallelGroup.
    bool isGroup = false;
    /// Set only when synth is exactly a Group: the searches and counts of the engine descend through it
    /// (never into a parallel group).
    Group* groupRef = nullptr;
    /// What evaluate() computes for a SynthesizerBase: its graph as built when the node was made.
    std::shared_ptr<BuiltSynthGraph> evaluatedGraph;
    /// The graph's sink and parameter table when it has exactly one sink (kept by evaluatedGraph): the
    /// common case evaluates it without walking the sink list.
    GeneratorBase* soleSink = nullptr;
    ParameterTable* soleSinkParameters = nullptr;
    VoiceShape voice;
};

/// Where an add puts its node.
struct NodePosition {
    enum class Kind { head, tail, before, after };

    static NodePosition head(std::shared_ptr<Group> group);
    static NodePosition tail(std::shared_ptr<Group> group);
    static NodePosition before(std::shared_ptr<Synthesizer> synth);
    static NodePosition after(std::shared_ptr<Synthesizer> synth);

    Kind kind = Kind::head;
    /// head and tail.
    std::shared_ptr<Group> group;
    /// before and after.
    std::shared_ptr<Synthesizer> synth;
};

class Group : public Synthesizer {
public:
    explicit Group(std::optional<std::string> label = std::nullopt);
    ~Group() override;

    /// Nodes in this group's own list (nested groups' children not included). Any thread.
    int64_t count() const noexcept { return count_.load(std::memory_order_acquire); }
    bool isEmpty() const noexcept { return head_ == nullptr; }
    const std::optional<std::string>& label() const noexcept { return label_; }
    /// True when a node of this group's own list holds `synth`.
    bool contains(const Synthesizer* synth) const noexcept;

    void build() override {}
    /// Every node's synthesizer, in list order, with the same graph.
    void evaluate(const SynthGraph& graph, int64_t count) override;

    /// Releases every child (a child without a gate is freed instead); the group itself is freed once it
    /// is empty: at once when it already is, else by a poll every 100 ms from 0.1 s on. A second release does
    /// nothing. The engine's root and main group are released but never freed. Owner thread.
    void release(SynthesisEngine& engine) override;
    /// Queues the freeing of this group with all its children at the engine's current time and takes it out
    /// of the mirror. Persistent groups are refused with a warning. Owner thread.
    void free(SynthesisEngine& engine) override;

    // List operations (audio thread while the engine runs).

    void addToHead(std::shared_ptr<PreparedNode> node) noexcept;
    void addToTail(std::shared_ptr<PreparedNode> node) noexcept;
    /// Depth-first search of the whole subtree for the node holding `synth`; the new node is linked in the
    /// list where it was found. False, and nothing changes, when no node holds it. The search does not
    /// enter `excluded` (the group being inserted, which must not end up below itself).
    bool insertBefore(std::shared_ptr<PreparedNode>& node, const Synthesizer* synth,
                      const Group* excluded = nullptr) noexcept;
    bool insertAfter(std::shared_ptr<PreparedNode>& node, const Synthesizer* synth,
                     const Group* excluded = nullptr) noexcept;
    /// Removes the node holding `synth` from this group's own list and returns it; null when not found.
    std::shared_ptr<PreparedNode> unlink(const Synthesizer* synth) noexcept;
    /// unlink() here, else in every nested group (by groupRef), recursively; the first hit.
    std::shared_ptr<PreparedNode> findAndUnlink(const Synthesizer* synth) noexcept;
    /// Removes `node`, which must be in this group's own list, and returns it (a walk of the list that
    /// takes nodes out as it goes, without searching for each).
    std::shared_ptr<PreparedNode> unlinkNode(PreparedNode& node) noexcept;
    /// Calls `visit` with isGroup of every node, descending into a node's groupRef right after the node.
    void forEachNode(FunctionRef<void(bool)> visit) const noexcept;
    /// Takes the whole list out (count 0); the caller disposes of the chain.
    std::shared_ptr<PreparedNode> takeAll() noexcept;

    PreparedNode* head() const noexcept { return head_.get(); }

    /// Evaluates the list from `head` on in order, computing consecutive voices together (see above);
    /// the engine's root list is walked the same way. Audio thread: no allocation, no lock.
    static void evaluateList(PreparedNode* head, const SynthGraph& graph, int64_t count) noexcept;
    PreparedNode* tail() const noexcept { return tail_; }

    /// Set on the engine's root and main group, which are never freed.
    bool _persistent = false;
    /// Audio thread: how many nodes of the engine's tree hold this group, where the tree reaches them from
    /// its root. Nodes linked into a group the tree does not reach are counted when the group joins the tree.
    int64_t _nodesInTree = 0;
    std::atomic<bool> _releaseStarted{false};

private:
    void linkBefore(std::shared_ptr<PreparedNode>& node, PreparedNode* existing) noexcept;
    void linkAfter(std::shared_ptr<PreparedNode>& node, PreparedNode* existing) noexcept;
    PreparedNode* findOwn(const Synthesizer* synth) const noexcept;
    bool insertNear(std::shared_ptr<PreparedNode>& node, const Synthesizer* synth, const Group* excluded,
                    bool after) noexcept;
    void queueGroupFree(SynthesisEngine& engine);
    void startDeferredFree(SynthesisEngine& engine);

    std::shared_ptr<PreparedNode> head_;
    PreparedNode* tail_ = nullptr;
    std::atomic<int64_t> count_{0};
    std::optional<std::string> label_;
};

} // namespace QuenmoorSynth
