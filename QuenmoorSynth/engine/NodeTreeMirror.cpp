/*
 * Keeps a second, lightweight tree that follows the groups and synthesizers of the engine, so that
 * its shape can be queried and published as plain snapshots. Nodes are found by object address
 * through nodes_, and a hit counts only while the weakly held object is still alive. An add makes
 * or reuses a node, links it at the requested position and then reports the change; removals
 * unlink first and report last. Groups taken out of the tree wait in removed_ with their members,
 * until they are added again, removed, or found to be destroyed. Reporting either publishes a new
 * snapshot at once or marks the current one stale, to be rebuilt on the next read.
 */
#include "QuenmoorSynth/engine/NodeTreeMirror.hpp"

#include "QuenmoorSynth/engine/Group.hpp"
#include "QuenmoorSynth/engine/ParallelGroup.hpp"

#include <algorithm>
#include <cstdlib>
#include <cxxabi.h>
#include <typeinfo>

namespace QuenmoorSynth {

// Ownership runs downwards only: a parent holds its children strongly, a child its parent weakly,
// so dropping a node frees its subtree without reference cycles.
class NodeTreeMirror::MutableNode {
public:
    // Address of the object as a Synthesizer, also the key in nodes_. It stays set after the
    // object dies, so it proves nothing without a check of `object`.
    uintptr_t id = 0;
    // Weak, so that being mirrored never prolongs the life of a synthesizer or group.
    std::weak_ptr<Synthesizer> object;
    NodeTreeSnapshot::Node::Kind kind;
    std::string displayName;
    // Empty for the root and for a detached group; inTree() and placement() rely on this to tell
    // the cases apart.
    std::weak_ptr<MutableNode> parent;
    std::vector<std::shared_ptr<MutableNode>> children;
};

namespace {
uintptr_t identity(const void* object) {
    return reinterpret_cast<uintptr_t>(object);
}

// A label of lead turns the word Group into Group ("lead"); without a label the word stands alone.
std::string labelled(const char* word, const std::optional<std::string>& label) {
    if (!label) return word;
    return std::string(word) + " (\"" + *label + "\")";
}

std::shared_ptr<NodeTreeMirror::MutableNode> groupNode(const std::shared_ptr<Group>& group,
                                                       const char* name) {
    auto node = std::make_shared<NodeTreeMirror::MutableNode>();
    // Goes through Synthesizer before the address is taken, because lookUp() and insert() compare
    // addresses of that base.
    node->id = identity(static_cast<const Synthesizer*>(group.get()));
    node->object = std::static_pointer_cast<Synthesizer>(group);
    node->kind = NodeTreeSnapshot::Node::Kind::group();
    node->displayName = name;
    return node;
}
} // namespace

// Works from the dynamic type. When demangling fails, the mangled name is used in its place.
std::string NodeTreeMirror::className(const Synthesizer& synth) {
    const char* mangled = typeid(synth).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : mangled;
    // __cxa_demangle allocates its result with malloc, so it is released with free; a null result
    // is harmless here.
    std::free(demangled);
    // Drop the namespaces and enclosing classes: the part after the last "::" outside template brackets.
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '<') ++depth;
        if (name[i] == '>') --depth;
        // For A::B<C::D> the first "::" sets start to 3, the one inside the brackets is skipped at
        // depth 1, and the result is B<C::D>.
        if (depth == 0 && name[i] == ':' && i + 1 < name.size() && name[i + 1] == ':') start = i + 2;
    }
    return name.substr(start);
}

NodeTreeMirror::NodeTreeMirror(const std::shared_ptr<Group>& rootGroup,
                               const std::shared_ptr<Group>& mainGroup) {
    setInitialShape(rootGroup, mainGroup);
    snapshot_ = NodeTreeSnapshot{buildSnapshot(*root_)};
}

NodeTreeMirror::~NodeTreeMirror() = default;

void NodeTreeMirror::setInitialShape(const std::shared_ptr<Group>& rootGroup,
                                     const std::shared_ptr<Group>& mainGroup) {
    // Earlier nodes must leave both containers before the new pair is registered, or lookups could
    // still reach the former tree.
    nodes_.clear();
    removed_.clear();
    root_ = groupNode(rootGroup, "rootGroup");
    auto main = groupNode(mainGroup, "mainGroup");
    main->parent = root_;
    root_->children.push_back(main);
    registerNode(root_);
    registerNode(main);
}

void NodeTreeMirror::reset(const std::shared_ptr<Group>& rootGroup, const std::shared_ptr<Group>& mainGroup) {
    setInitialShape(rootGroup, mainGroup);
    shapeChanged();
}

// Rebuilds only when a change was left unpublished. The reference is to the member, so its
// contents change with later rebuilds.
const NodeTreeSnapshot& NodeTreeMirror::snapshot() const {
    if (stale_) {
        snapshot_ = NodeTreeSnapshot{buildSnapshot(*root_)};
        stale_ = false;
    }
    return snapshot_;
}

// Without subscribers the copy of the tree is put off: a hundred adds in a row cost one rebuild,
// at the next snapshot().
void NodeTreeMirror::shapeChanged() {
    if (snapshotChanged_.subscriberCount() > 0)
        publish(NodeTreeSnapshot{buildSnapshot(*root_)});
    else
        stale_ = true;
}

// Overwrites an entry left under the same address by an object that has since died.
void NodeTreeMirror::registerNode(const std::shared_ptr<MutableNode>& node) {
    nodes_[node->id] = node;
}

std::shared_ptr<NodeTreeMirror::MutableNode> NodeTreeMirror::lookUp(const Synthesizer& synth) const {
    auto found = nodes_.find(identity(&synth));
    // A node whose object is gone names another object that may since live at the same address.
    if (found == nodes_.end() || found->second->object.lock().get() != &synth) return nullptr;
    return found->second;
}

std::shared_ptr<NodeTreeMirror::MutableNode>
NodeTreeMirror::makeNode(const std::shared_ptr<Synthesizer>& object) {
    const Synthesizer& synth = *object;
    // A synthesizer has at most one registered node, so an existing one is either reused or taken
    // out before a new one is made.
    if (std::shared_ptr<MutableNode> kept = lookUp(synth)) {
        const bool removedGroup = kept->kind == NodeTreeSnapshot::Node::Kind::group() &&
                                  std::find(removed_.begin(), removed_.end(), kept) != removed_.end();
        if (removedGroup) {
            // The group kept its list while it was out of the tree: its members come back with it.
            std::erase(removed_, kept);
            return kept;
        }
        unlinkNode(kept);
        unregisterSubtree(*kept);
    }
    auto node = std::make_shared<MutableNode>();
    node->id = identity(&synth);
    node->object = object;
    const std::type_info& type = typeid(synth);
    // Exact classes are compared, so an object of a class derived from either group type is shown
    // as a plain synthesizer under its own class name.
    if (type == typeid(ParallelGroup)) {
        const auto& parallel = static_cast<const ParallelGroup&>(synth);
        node->kind = NodeTreeSnapshot::Node::Kind::parallelGroup();
        node->displayName = labelled("ParallelGroup", parallel.label());
        // The members come from the parallel group's own list, and nested parallel groups are read
        // the same way through the recursion.
        for (PreparedNode* child = parallel.head(); child; child = child->next.get()) {
            auto made = makeNode(child->synth);
            made->parent = node;
            node->children.push_back(std::move(made));
        }
    } else if (type == typeid(Group)) {
        node->kind = NodeTreeSnapshot::Node::Kind::group();
        node->displayName = labelled("Group", static_cast<const Group&>(synth).label());
    } else {
        std::string name = className(synth);
        node->kind = NodeTreeSnapshot::Node::Kind::synth(name);
        node->displayName = std::move(name);
    }
    registerNode(node);
    return node;
}

// Takes the nodes whose target is null, unknown, dead or not reachable for a before/after
// insertion. They go to the front of the root's first child, which is the main group in the
// initial shape.
void NodeTreeMirror::insertAtFallback(const std::shared_ptr<MutableNode>& node) {
    const std::shared_ptr<MutableNode>& parent = root_->children.empty() ? root_ : root_->children.front();
    node->parent = parent;
    parent->children.insert(parent->children.begin(), node);
}

void NodeTreeMirror::insert(const std::shared_ptr<MutableNode>& node, const NodePosition& position) {
    const bool atGroup =
        position.kind == NodePosition::Kind::head || position.kind == NodePosition::Kind::tail;
    const void* target = atGroup
                             ? static_cast<const void*>(static_cast<const Synthesizer*>(position.group.get()))
                             : static_cast<const void*>(position.synth.get());
    auto found = nodes_.find(identity(target));
    if (target == nullptr || found == nodes_.end()) {
        insertAtFallback(node);
        return;
    }
    const std::shared_ptr<MutableNode>& anchor = found->second;
    if (anchor->object.lock().get() != target) {
        insertAtFallback(node);
        return;
    }
    // Head and tail need only a live group, not one in the tree, so members can also be added to a
    // detached group.
    if (atGroup) {
        node->parent = anchor;
        auto where =
            position.kind == NodePosition::Kind::head ? anchor->children.begin() : anchor->children.end();
        anchor->children.insert(where, node);
        return;
    }
    // The engine searches the tree from its root through plain groups only.
    bool throughParallelGroup = false;
    std::shared_ptr<MutableNode> parent = anchor->parent.lock();
    // An anchor without a parent is the root or a detached group, and neither has siblings to be
    // placed among.
    if (!parent || !inTree(*anchor, &throughParallelGroup) || throughParallelGroup) {
        insertAtFallback(node);
        return;
    }
    auto index = std::find(parent->children.begin(), parent->children.end(), anchor);
    if (index == parent->children.end()) {
        insertAtFallback(node);
        return;
    }
    // With children a, b and anchor a, "before" inserts at index 0 and gives n, a, b; "after"
    // inserts at index 1 and gives a, n, b.
    if (position.kind == NodePosition::Kind::after) ++index;
    node->parent = parent;
    parent->children.insert(index, node);
}

void NodeTreeMirror::unregisterSubtree(const MutableNode& node) {
    // Only this very node's entry: its identity may name a newer object by now.
    auto found = nodes_.find(node.id);
    if (found != nodes_.end() && found->second.get() == &node) nodes_.erase(found);
    for (const auto& child : node.children)
        unregisterSubtree(*child);
}

// The caller must hold its own shared pointer, not a reference to an element of children or
// removed_: the erasures below would invalidate that element while it is still in use.
void NodeTreeMirror::unlinkNode(const std::shared_ptr<MutableNode>& node) {
    if (std::shared_ptr<MutableNode> parent = node->parent.lock()) {
        auto index = std::find(parent->children.begin(), parent->children.end(), node);
        if (index != parent->children.end()) parent->children.erase(index);
    }
    node->parent.reset();
    std::erase(removed_, node);
}

// Forgets the whole subtree, unlike detach(): none of its nodes can be looked up afterwards.
void NodeTreeMirror::removeNode(const Synthesizer& synth) {
    std::shared_ptr<MutableNode> node = lookUp(synth);
    if (!node) return;
    unlinkNode(node);
    unregisterSubtree(*node);
    shapeChanged();
}

// The subtree stays registered, so its members can still be found and makeNode() can bring the
// group back with them.
void NodeTreeMirror::detach(const Synthesizer& group) {
    std::shared_ptr<MutableNode> node = lookUp(group);
    if (!node) return;
    unlinkNode(node);
    removed_.push_back(node);
    shapeChanged();
}

// Climbs the parent links until it meets the root; a missing parent on the way means the node lies
// outside the tree. The flag is only ever set to true, so the caller starts it at false, and it
// concerns the ancestors, not the node itself.
bool NodeTreeMirror::inTree(const MutableNode& node, bool* throughParallelGroup) const {
    const MutableNode* at = &node;
    while (at != root_.get()) {
        std::shared_ptr<MutableNode> parent = at->parent.lock();
        if (!parent) return false;
        if (throughParallelGroup && parent->kind == NodeTreeSnapshot::Node::Kind::parallelGroup())
            *throughParallelGroup = true;
        at = parent.get();
    }
    return true;
}

NodeTreeMirror::Placement NodeTreeMirror::placement(const Synthesizer& synth) const {
    Placement result;
    std::shared_ptr<MutableNode> node = lookUp(synth);
    if (!node) return result;
    std::shared_ptr<MutableNode> parent = node->parent.lock();
    if (inTree(*node))
        result.where = Placement::Where::inTree;
    else
        result.where = parent ? Placement::Where::belowRemovedGroup : Placement::Where::removedGroup;
    // Reached by the root, which is in the tree, and by a detached group, which is not; neither
    // gets a parent group.
    if (!parent) return result;
    if (parent->kind == NodeTreeSnapshot::Node::Kind::parallelGroup()) {
        result.inParallelGroup = true;
        return result;
    }
    result.parentGroup = std::static_pointer_cast<Group>(parent->object.lock());
    return result;
}

// Handles detached groups whose object has been destroyed. Returns those of their mirrored
// descendants that are still alive, as strong references, and drops the subtrees from the mirror.
std::vector<std::shared_ptr<Synthesizer>> NodeTreeMirror::forgetReleasedGroups() {
    std::vector<std::shared_ptr<Synthesizer>> orphans;
    // Collected first because erasing from removed_ would upset a loop over it; these pointers
    // also keep each subtree alive while it is walked.
    std::vector<std::shared_ptr<MutableNode>> gone;
    for (const auto& node : removed_)
        if (node->object.expired()) gone.push_back(node);
    for (const auto& node : gone) {
        std::erase(removed_, node);
        std::vector<const MutableNode*> pending{node.get()};
        while (!pending.empty()) {
            const MutableNode* next = pending.back();
            pending.pop_back();
            if (auto object = next->object.lock()) orphans.push_back(std::move(object));
            for (const auto& child : next->children)
                pending.push_back(child.get());
        }
        unregisterSubtree(*node);
    }
    return orphans;
}

std::vector<std::shared_ptr<Group>> NodeTreeMirror::removedGroups() const {
    std::vector<std::shared_ptr<Group>> groups;
    for (const auto& node : removed_)
        if (auto object = node->object.lock()) groups.push_back(std::static_pointer_cast<Group>(object));
    return groups;
}

// Copies values only, so a finished snapshot does not change with the mirror.
NodeTreeSnapshot::Node NodeTreeMirror::buildSnapshot(const MutableNode& from) const {
    NodeTreeSnapshot::Node node;
    node.id = from.id;
    node.kind = from.kind;
    node.displayName = from.displayName;
    node.children.reserve(from.children.size());
    for (const auto& child : from.children)
        node.children.push_back(buildSnapshot(*child));
    return node;
}

void NodeTreeMirror::publish(NodeTreeSnapshot snapshot) {
    const bool changed = !(snapshot == snapshot_);
    // Stored before the notification, so a subscriber that calls snapshot() already reads the new
    // shape. An equal shape is stored without notifying.
    snapshot_ = std::move(snapshot);
    stale_ = false;
    if (changed) snapshotChanged_.notify();
}

void NodeTreeMirror::addAndPublish(const std::shared_ptr<Synthesizer>& synth, const NodePosition& position) {
    // The node is made first, which unlinks any earlier place of the synthesizer, so the position
    // is resolved against the tree without it.
    insert(makeNode(synth), position);
    shapeChanged();
}

std::vector<std::shared_ptr<Synthesizer>> NodeTreeMirror::children(const Synthesizer& group) const {
    std::vector<std::shared_ptr<Synthesizer>> result;
    std::shared_ptr<MutableNode> found = lookUp(group);
    if (!found) return result;
    for (const auto& child : found->children)
        if (auto object = child->object.lock()) result.push_back(std::move(object));
    return result;
}

// False for a detached group and everything below it, although lookUp() still finds them.
bool NodeTreeMirror::holds(const Synthesizer& synth) const {
    std::shared_ptr<MutableNode> node = lookUp(synth);
    return node && inTree(*node);
}

std::vector<std::shared_ptr<Synthesizer>> NodeTreeMirror::descendants(const Synthesizer& node) const {
    std::vector<std::shared_ptr<Synthesizer>> result;
    std::shared_ptr<MutableNode> found = lookUp(node);
    if (!found) return result;
    std::vector<const MutableNode*> pending;
    // Pushed in reverse so that the stack yields list order, parents before children: for a with
    // members x, y, followed by b, the result is a, x, y, b.
    for (auto it = found->children.rbegin(); it != found->children.rend(); ++it)
        pending.push_back(it->get());
    while (!pending.empty()) {
        const MutableNode* next = pending.back();
        pending.pop_back();
        // A dead object is left out of the result, but its children are still visited.
        if (auto object = next->object.lock()) result.push_back(std::move(object));
        for (auto it = next->children.rbegin(); it != next->children.rend(); ++it)
            pending.push_back(it->get());
    }
    return result;
}

} // namespace QuenmoorSynth
