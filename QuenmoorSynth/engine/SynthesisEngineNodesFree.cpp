// The engine's request that frees any number of nodes on one sample (owner thread) and its application in
// the block loop (audio thread). Ending hundreds of voices one request each would overrun the pending ring
// and the block's event list, which discard what lies beyond; one request for all of them cannot.

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"

#include "QuenmoorSynth/engine/NodeTreeMirror.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>

namespace QuenmoorSynth {

namespace {

bool lowerAddress(const std::shared_ptr<Synthesizer>& node, const Synthesizer* synth) {
    return std::less<const Synthesizer*>()(node.get(), synth);
}

} // namespace

NodeList::NodeList(std::vector<std::shared_ptr<Synthesizer>> synths)
    : synths(std::move(synths)) {
    std::sort(this->synths.begin(), this->synths.end(),
              [](const auto& a, const auto& b) { return lowerAddress(a, b.get()); });
    this->synths.erase(std::unique(this->synths.begin(), this->synths.end()), this->synths.end());
    reached.assign(this->synths.size(), 0);
}

ScheduledEvent ScheduledEvent::nodesFree(std::shared_ptr<NodeList> nodes, int64_t time) {
    ScheduledEvent event;
    event.kind = Kind::nodesFree;
    event.nodes = std::move(nodes);
    event.time = time;
    return event;
}

bool SynthesisEngine::_enqueueNodesFree(std::vector<std::shared_ptr<Synthesizer>> nodes, int64_t sampleTime) {
    std::erase_if(nodes, [](const std::shared_ptr<Synthesizer>& node) {
        const auto* group = dynamic_cast<const Group*>(node.get());
        if (!group || !group->_persistent) return !node;
        std::fputs("[Quenmoor] Warning: ignoring the freeing of a persistent Group\n", stdout);
        std::fflush(stdout);
        return true;
    });
    // The walk from the root reaches only the tree: a removed group, or what lies below one, goes by the
    // requests that look in the list of the group holding it.
    std::vector<std::shared_ptr<Synthesizer>> offTree;
    std::erase_if(nodes, [&](const std::shared_ptr<Synthesizer>& node) {
        using Where = NodeTreeMirror::Placement::Where;
        const Where where = nodeTreeMirror_->placement(*node).where;
        if (where != Where::removedGroup && where != Where::belowRemovedGroup) return false;
        offTree.push_back(node);
        return true;
    });
    for (std::shared_ptr<Synthesizer>& node : offTree) {
        auto group = std::dynamic_pointer_cast<Group>(node);
        if (group && typeid(*group) == typeid(Group)) {
            (void)_enqueueGroupFree(std::move(group), nullptr, sampleTime);
        } else if (queueRemoval(node, sampleTime)) {
            if (auto* base = dynamic_cast<SynthesizerBase*>(node.get())) unregisterAutoFree(*base);
        }
    }
    if (nodes.empty()) return true;
    // Whose bindings end: the nodes, and the members of the groups among them, while the mirror knows them.
    std::vector<std::shared_ptr<Synthesizer>> unbound = nodes;
    for (const std::shared_ptr<Synthesizer>& node : nodes) {
        if (typeid(*node) != typeid(Group)) continue;
        const std::vector<std::shared_ptr<Synthesizer>> members = nodeTreeMirror_->descendants(*node);
        unbound.insert(unbound.end(), members.begin(), members.end());
    }
    auto list = std::make_shared<NodeList>(std::move(nodes));
    const std::vector<std::shared_ptr<Synthesizer>> listed = list->synths;
    if (!pendingQueue_.enqueue(ScheduledEvent::nodesFree(std::move(list), sampleTime))) {
        droppedCount_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    for (const std::shared_ptr<Synthesizer>& node : listed)
        nodeTreeMirror_->removeNode(*node);
    for (const std::shared_ptr<Synthesizer>& node : unbound) {
        if (auto* base = dynamic_cast<SynthesizerBase*>(node.get())) {
            unregisterAutoFree(*base);
            base->_clearBinding(identitySerial());
        }
    }
    return true;
}

// Audio thread from here on: no allocation, no free, no lock, no wait, no throw.

void SynthesisEngine::applyNodesFree(ScheduledEvent& event) noexcept {
    NodeList& list = *event.nodes;
    auto left = static_cast<int64_t>(list.synths.size());
    freeListedNodes(*rootGroup_, list, left);
    if (left == 0) return;
    // Not in the tree: a node whose add is still waiting never starts; one inside a listed group went with
    // it.
    for (size_t i = 0; i < list.synths.size(); ++i)
        if (!list.reached[i]) cancelPendingAdd(list.synths[i].get(), event.sequence);
}

void SynthesisEngine::freeListedNodes(Group& group, NodeList& list, int64_t& left) noexcept {
    PreparedNode* node = group.head();
    while (node && left > 0) {
        PreparedNode* const next = node->next.get();
        const auto found =
            std::lower_bound(list.synths.begin(), list.synths.end(), node->synth.get(), lowerAddress);
        if (found == list.synths.end() || found->get() != node->synth.get()) {
            if (node->groupRef) freeListedNodes(*node->groupRef, list, left);
            node = next;
            continue;
        }
        list.reached[static_cast<size_t>(found - list.synths.begin())] = 1;
        --left;
        std::shared_ptr<PreparedNode> own = group.unlinkNode(*node);
        countSubtree(*own, -1);
        if (own->groupRef) releaseList(own->groupRef->takeAll());
        handToRelease(own);
        node = next;
    }
}

} // namespace QuenmoorSynth
