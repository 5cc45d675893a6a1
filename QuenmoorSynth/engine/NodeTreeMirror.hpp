#pragma once

// The node tree as user interfaces see it. The engine's tree lives on the audio thread and may not be read
// elsewhere; the mirror follows the engine's own add, remove and group-free requests at the moment they
// are queued (requests, not their application) and publishes the shape as an immutable snapshot. Owner
// thread only; no lock.

#include "QuenmoorSynth/platform/ChangeNotifier.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace QuenmoorSynth {

class Group;
class Synthesizer;
struct NodePosition;

struct NodeTreeSnapshot {
    struct Node {
        struct Kind {
            enum class Case { synth, group, parallelGroup };
            Case kind = Case::group;
            /// The synthesizer's unqualified class name, for Case::synth.
            std::string className;

            static Kind synth(std::string className) { return Kind{Case::synth, std::move(className)}; }
            static Kind group() { return Kind{Case::group, {}}; }
            static Kind parallelGroup() { return Kind{Case::parallelGroup, {}}; }
            bool operator==(const Kind&) const = default;
        };

        /// The identity of the node's synthesizer or group.
        uintptr_t id = 0;
        Kind kind;
        std::string displayName;
        std::vector<Node> children;

        bool operator==(const Node&) const = default;
    };

    Node root;
    bool operator==(const NodeTreeSnapshot&) const = default;
};

class NodeTreeMirror {
public:
    class MutableNode;

    /// The root group holding the main group; the first snapshot is set without notification.
    NodeTreeMirror(const std::shared_ptr<Group>& rootGroup, const std::shared_ptr<Group>& mainGroup);
    ~NodeTreeMirror();
    NodeTreeMirror(const NodeTreeMirror&) = delete;
    NodeTreeMirror& operator=(const NodeTreeMirror&) = delete;

    /// The current snapshot; a value, consistent however the mirror changes later. Made when asked for
    /// after changes that nobody was subscribed to hear.
    const NodeTreeSnapshot& snapshot() const;
    /// Notified (on the owner thread) each time the visible tree changed.
    ChangeNotifier& snapshotChanged() noexcept { return snapshotChanged_; }

    /// Back to the root group holding the main group; publishes.
    void reset(const std::shared_ptr<Group>& rootGroup, const std::shared_ptr<Group>& mainGroup);
    /// Makes and registers the node of a synthesizer or group being added. A parallel group's children are
    /// made at once; a group's members are mirrored as they are added. A removed group added again gets its
    /// node back with the members it kept.
    std::shared_ptr<MutableNode> makeNode(const std::shared_ptr<Synthesizer>& synth);
    /// Links a new node at a position; a position that cannot be resolved puts it at the head of the main
    /// group. Before and after resolve only where the engine's own search finds the synthesizer: in the
    /// tree, outside parallel groups.
    void insert(const std::shared_ptr<MutableNode>& node, const NodePosition& position);
    /// Removes the synthesizer's node with its subtree and publishes; nothing when it is not mirrored.
    void removeNode(const Synthesizer& synth);
    /// Takes a removed group out of the tree and keeps it with its subtree: the engine's group keeps its
    /// list, and adding the group again brings its members back. Publishes; nothing when not mirrored.
    void detach(const Synthesizer& group);
    /// The immutable copy of a subtree.
    NodeTreeSnapshot::Node buildSnapshot(const MutableNode& from) const;
    /// Replaces the published snapshot; observers hear of it only when it differs from the current one.
    void publish(NodeTreeSnapshot snapshot);
    /// makeNode, insert and publish of the whole tree: what the engine does after queueing an add.
    void addAndPublish(const std::shared_ptr<Synthesizer>& synth, const NodePosition& position);
    /// The mirrored children of a group (as requested, in order) that still exist, also of a removed group;
    /// empty when the group is not mirrored. What the owner thread knows of a group's members without reading
    /// the audio thread's tree.
    std::vector<std::shared_ptr<Synthesizer>> children(const Synthesizer& group) const;
    /// True when the object is in the mirrored tree, that is, when the engine's tree holds it as far as its
    /// requests go. A removed group and its members are not.
    bool holds(const Synthesizer& synth) const;

    /// Where the requests put an object.
    struct Placement {
        enum class Where {
            /// Not mirrored: never added, removed, or freed.
            absent,
            /// In the tree.
            inTree,
            /// A removed group, kept with its members.
            removedGroup,
            /// Below a removed group.
            belowRemovedGroup,
        };
        Where where = Where::absent;
        /// The group whose list holds it; null for a removed group, a parallel group's child and the root.
        std::shared_ptr<Group> parentGroup;
        /// A child of a parallel group: the engine cannot take it out of the group.
        bool inParallelGroup = false;
    };
    Placement placement(const Synthesizer& synth) const;
    /// Forgets the removed groups that no longer exist (the engine released them with their members) and
    /// returns their members that still do, which the engine no longer holds.
    std::vector<std::shared_ptr<Synthesizer>> forgetReleasedGroups();
    /// The removed groups kept with their members, that still exist.
    std::vector<std::shared_ptr<Group>> removedGroups() const;
    /// The mirrored descendants of a node, depth first, that still exist.
    std::vector<std::shared_ptr<Synthesizer>> descendants(const Synthesizer& node) const;

    /// The unqualified name of an object's dynamic class, "ClosureSynthesizer" for
    /// QuenmoorSynth::ClosureSynthesizer.
    static std::string className(const Synthesizer& synth);

private:
    void setInitialShape(const std::shared_ptr<Group>& rootGroup, const std::shared_ptr<Group>& mainGroup);
    void registerNode(const std::shared_ptr<MutableNode>& node);
    void unregisterSubtree(const MutableNode& node);
    void insertAtFallback(const std::shared_ptr<MutableNode>& node);
    /// The node registered for this very object, null when none (or when its identity names an object that
    /// is gone).
    std::shared_ptr<MutableNode> lookUp(const Synthesizer& synth) const;
    /// Unlinks a node from its parent, or from the removed groups.
    void unlinkNode(const std::shared_ptr<MutableNode>& node);
    /// Whether the node hangs from the root, and whether every group on the way is a plain group.
    bool inTree(const MutableNode& node, bool* throughParallelGroup = nullptr) const;
    /// Publishes the shape after a change: at once when somebody listens, else when next asked for.
    void shapeChanged();

    // Adding a thousand synthesizers one at a time would otherwise copy the whole tree after each add.
    mutable NodeTreeSnapshot snapshot_;
    /// The shape changed since snapshot_ was made, and nobody was listening.
    mutable bool stale_ = false;
    ChangeNotifier snapshotChanged_;
    std::shared_ptr<MutableNode> root_;
    std::unordered_map<uintptr_t, std::shared_ptr<MutableNode>> nodes_;
    /// Removed groups with their subtrees, registered in nodes_ as well.
    std::vector<std::shared_ptr<MutableNode>> removed_;
};

} // namespace QuenmoorSynth
