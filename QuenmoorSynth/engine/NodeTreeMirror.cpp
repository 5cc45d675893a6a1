#include "QuenmoorSynth/engine/NodeTreeMirror.hpp"

#include "QuenmoorSynth/engine/Group.hpp"
#include "QuenmoorSynth/engine/ParallelGroup.hpp"

#include <algorithm>
#include <cstdlib>
#include <cxxabi.h>
#include <typeinfo>

namespace QuenmoorSynth {

class NodeTreeMirror::MutableNode {
public:
    uintptr_t id = 0;
    std::weak_ptr<Synthesizer> object;
    NodeTreeSnapshot::Node::Kind kind;
    std::string displayName;
    std::weak_ptr<MutableNode> parent;
    std::vector<std::shared_ptr<MutableNode>> children;
};

namespace {
uintptr_t identity(const void* object) {
    return reinterpret_cast<uintptr_t>(object);
}

std::string labelled(const char* word, const std::optional<std::string>& label) {
    if (!label) return word;
    return std::string(word) + " (\"" + *label + "\")";
}

std::shared_ptr<NodeTreeMirror::MutableNode> groupNode(const std::shared_ptr<Group>& group,
                                                       const char* name) {
    auto node = std::make_shared<NodeTreeMirror::MutableNode>();
    node->id = identity(static_cast<const Synthesizer*>(group.get()));
    node->object = std::static_pointer_cast<Synthesizer>(group);
    node->kind = NodeTreeSnapshot::Node::Kind::group();
    node->displayName = name;
    return node;
}
} // namespace

std::string NodeTreeMirror::className(const Synthesizer& synth) {
    const char* mangled = typeid(synth).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : mangled;
    std::free(demangled);
    // Drop the namespaces and enclosing classes: the part after the last "::" outside template brackets.
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '<') ++depth;
        if (name[i] == '>') --depth;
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
    nodes_.clear();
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

const NodeTreeSnapshot& NodeTreeMirror::snapshot() const {
    if (stale_) {
        snapshot_ = NodeTreeSnapshot{buildSnapshot(*root_)};
        stale_ = false;
    }
    return snapshot_;
}

void NodeTreeMirror::shapeChanged() {
    if (snapshotChanged_.subscriberCount() > 0)
        publish(NodeTreeSnapshot{buildSnapshot(*root_)});
    else
        stale_ = true;
}

void NodeTreeMirror::registerNode(const std::shared_ptr<MutableNode>& node) {
    nodes_[node->id] = node;
}

std::shared_ptr<NodeTreeMirror::MutableNode>
NodeTreeMirror::makeNode(const std::shared_ptr<Synthesizer>& object) {
    const Synthesizer& synth = *object;
    auto node = std::make_shared<MutableNode>();
    node->id = identity(&synth);
    node->object = object;
    const std::type_info& type = typeid(synth);
    if (type == typeid(ParallelGroup)) {
        const auto& parallel = static_cast<const ParallelGroup&>(synth);
        node->kind = NodeTreeSnapshot::Node::Kind::parallelGroup();
        node->displayName = labelled("ParallelGroup", parallel.label());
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
    if (atGroup) {
        node->parent = anchor;
        auto where =
            position.kind == NodePosition::Kind::head ? anchor->children.begin() : anchor->children.end();
        anchor->children.insert(where, node);
        return;
    }
    std::shared_ptr<MutableNode> parent = anchor->parent.lock();
    if (!parent) {
        insertAtFallback(node);
        return;
    }
    auto index = std::find(parent->children.begin(), parent->children.end(), anchor);
    if (index == parent->children.end()) {
        insertAtFallback(node);
        return;
    }
    if (position.kind == NodePosition::Kind::after) ++index;
    node->parent = parent;
    parent->children.insert(index, node);
}

void NodeTreeMirror::unregisterSubtree(const MutableNode& node) {
    nodes_.erase(node.id);
    for (const auto& child : node.children)
        unregisterSubtree(*child);
}

void NodeTreeMirror::removeNode(const Synthesizer& synth) {
    auto found = nodes_.find(identity(&synth));
    if (found == nodes_.end()) return;
    std::shared_ptr<MutableNode> node = found->second;
    if (std::shared_ptr<MutableNode> parent = node->parent.lock()) {
        auto index = std::find(parent->children.begin(), parent->children.end(), node);
        if (index != parent->children.end()) parent->children.erase(index);
    }
    node->parent.reset();
    unregisterSubtree(*node);
    shapeChanged();
}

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
    snapshot_ = std::move(snapshot);
    stale_ = false;
    if (changed) snapshotChanged_.notify();
}

void NodeTreeMirror::addAndPublish(const std::shared_ptr<Synthesizer>& synth, const NodePosition& position) {
    insert(makeNode(synth), position);
    shapeChanged();
}

std::vector<std::shared_ptr<Synthesizer>> NodeTreeMirror::children(const Synthesizer& group) const {
    std::vector<std::shared_ptr<Synthesizer>> result;
    auto found = nodes_.find(identity(&group));
    if (found == nodes_.end()) return result;
    for (const auto& child : found->second->children)
        if (auto object = child->object.lock()) result.push_back(std::move(object));
    return result;
}

bool NodeTreeMirror::holds(const Synthesizer& synth) const {
    auto found = nodes_.find(identity(&synth));
    // A node whose object is gone names another object that may since live at the same address.
    return found != nodes_.end() && found->second->object.lock().get() == &synth;
}

std::vector<std::shared_ptr<Synthesizer>> NodeTreeMirror::descendants(const Synthesizer& node) const {
    std::vector<std::shared_ptr<Synthesizer>> result;
    auto found = nodes_.find(identity(&node));
    if (found == nodes_.end()) return result;
    std::vector<const MutableNode*> pending;
    for (auto it = found->second->children.rbegin(); it != found->second->children.rend(); ++it)
        pending.push_back(it->get());
    while (!pending.empty()) {
        const MutableNode* next = pending.back();
        pending.pop_back();
        if (auto object = next->object.lock()) result.push_back(std::move(object));
        for (auto it = next->children.rbegin(); it != next->children.rend(); ++it)
            pending.push_back(it->get());
    }
    return result;
}

} // namespace QuenmoorSynth
