#pragma once

// The element of the engine's pending-event ring and of the block loop's working lists: a change of the
// node tree and the sample time at which it applies. Events own what they carry; the audio thread hands
// every owner of an applied or discarded event to the release ring, so nothing is freed there.

#include "QuenmoorSynth/engine/Group.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace QuenmoorSynth {

/// The nodes of a nodesFree event, made on the owner thread: ordered by address and without repeats, so that
/// the block loop finds them all in one walk of the tree, and with a mark for each that the block loop sets
/// where it finds it (room made here, so that it writes without allocating).
struct NodeList {
    explicit NodeList(std::vector<std::shared_ptr<Synthesizer>> synths);

    std::vector<std::shared_ptr<Synthesizer>> synths;
    std::vector<uint8_t> reached;
};

struct ScheduledEvent {
    enum class Kind : uint8_t {
        /// `node` goes to the head of the main group.
        add,
        /// The node holding `synth` leaves the tree; `synth` is the reference the event keeps meanwhile.
        /// `parentGroup`, when set, is the group whose list held it when the removal was requested, searched
        /// first: a removed group's members are reached there.
        remove,
        /// `node` goes to `position`.
        addNode,
        /// `group` leaves the tree with all its children; `parentGroup` directly holds it (null: search).
        /// With `heldByEngine`, the group's list is emptied even where the tree no longer reaches it.
        groupFree,
        /// Every node of `nodes` leaves the tree, a group with all its children: one request for any number.
        nodesFree,
    };

    static ScheduledEvent add(std::shared_ptr<PreparedNode> node, int64_t time);
    static ScheduledEvent remove(std::shared_ptr<Synthesizer> synth, int64_t time,
                                 std::shared_ptr<Group> parentGroup = nullptr);
    static ScheduledEvent addNode(std::shared_ptr<PreparedNode> node, NodePosition position, int64_t time);
    static ScheduledEvent groupFree(std::shared_ptr<Group> group, std::shared_ptr<Group> parentGroup,
                                    int64_t time, bool heldByEngine = false);
    static ScheduledEvent nodesFree(std::shared_ptr<NodeList> nodes, int64_t time);

    /// The owners besides `node` that releasing an event may hand on: synth, the position's two, group,
    /// parentGroup and nodes.
    static constexpr int64_t ownersPerEvent = 6;

    Kind kind = Kind::add;
    std::shared_ptr<PreparedNode> node;
    std::shared_ptr<Synthesizer> synth;
    NodePosition position;
    std::shared_ptr<Group> group;
    std::shared_ptr<Group> parentGroup;
    std::shared_ptr<NodeList> nodes;
    /// On the engine's currentTime scale.
    int64_t time = 0;
    /// The order in which the block loop took the event from the pending ring (set there).
    uint64_t sequence = 0;
    /// An add that a removal or free of its synthesizer cancelled before it applied: its owners are handed
    /// to the release ring already, and applying it does nothing.
    bool cancelled = false;
    /// groupFree: the engine holds the group, in its tree or removed from it with its members kept.
    bool heldByEngine = false;
};

} // namespace QuenmoorSynth
