/*
 * Keeps a group's nodes in a doubly linked list, evaluates them in order and ends the group once
 * its members are gone. A node owns its successor through a shared_ptr and points back with a raw
 * pointer; count_ follows each link and unlink. A node collects at construction what evaluation
 * needs, which lets evaluateList compute neighbouring voices of one class together. Release and
 * free leave the list alone: they queue work on the engine, and a timer polls the atomic count
 * until it reaches 0. Searches descend into plain groups but not into parallel ones.
 */
#include "QuenmoorSynth/engine/Group.hpp"

#include "QuenmoorSynth/engine/BusGenerators.hpp"
#include "QuenmoorSynth/engine/NodeTreeMirror.hpp"
#include "QuenmoorSynth/engine/ParallelGroup.hpp"
#include "QuenmoorSynth/engine/ScheduledEvent.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"
#include "QuenmoorSynth/platform/MainExecutor.hpp"
#include "QuenmoorSynth/platform/SerialQueue.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace QuenmoorSynth {

namespace {

/// The node's voice shape when its only sink is exactly an additive audio bus writer whose source can be
/// computed with others of its class and says what it reads; else an empty shape.
VoiceShape voiceShapeOf(GeneratorBase& sink) {
    // The type must match exactly, since a class derived from Out.Audio could override the writing
    // that is assumed here.
    if (typeid(sink) != typeid(Out::Audio)) return {};
    const auto& writer = static_cast<const Out::Audio&>(sink);
    GeneratorBase* source = writer.source().generator();
    auto* interleaved = dynamic_cast<InterleavedGenerator*>(source);
    if (interleaved == nullptr) return {};
    const ComputationReads reads = interleaved->_computationReads();
    // With unknown reads, evaluateList could not tell whether this voice listens to one before it.
    if (reads.kind == ComputationReads::Kind::unknown) return {};
    // The writer writes at most as many buses as its source has channels.
    const int64_t channels = source->outputChannelCount();
    // Arranged so that the sum below cannot overflow. The range is half-open: bus 8 with 2
    // channels gives 8 to 10, which covers buses 8 and 9.
    if (channels < 1 || writer.bus() > std::numeric_limits<int64_t>::max() - channels) return {};
    VoiceShape shape;
    shape.source = source;
    shape.interleaved = interleaved;
    shape.sourceClass = &typeid(*source);
    shape.lowerBus = writer.bus();
    shape.upperBus = writer.bus() + channels;
    shape.reads = reads;
    return shape;
}

// One type may have several type_info objects across shared libraries, so different addresses
// prove nothing; the pointer test is the quick path. Pointers that differ must both be non-null.
bool sameClass(const std::type_info* a, const std::type_info* b) noexcept {
    return a == b || *a == *b;
}

} // namespace

// Settles the type once so that evaluate needs no casts. A plain Group sets groupRef and isGroup;
// a parallel group sets isGroup alone, which is how the destructor recognises it.
PreparedNode::PreparedNode(std::shared_ptr<Synthesizer> synth)
    : synth(std::move(synth)) {
    // The parameter hides the member of the same name and has been moved from, hence this->synth.
    Synthesizer* held = this->synth.get();
    if (!held) return;
    if (typeid(*held) == typeid(Group)) {
        groupRef = static_cast<Group*>(held);
        isGroup = true;
    } else if (typeid(*held) == typeid(ParallelGroup)) {
        isGroup = true;
        // Balanced by the -1 in the destructor.
        static_cast<ParallelGroup*>(held)->_noteNode(1);
    } else if (auto* base = dynamic_cast<SynthesizerBase*>(held)) {
        evaluatedGraph = base->_currentGraph();
        if (evaluatedGraph && evaluatedGraph->outputGenerators.size() == 1) {
            // These pointers reach into evaluatedGraph and are valid only as long as that graph
            // lives.
            soleSink = evaluatedGraph->outputGenerators.front().get();
            soleSinkParameters = &evaluatedGraph->parameterTable;
            voice = voiceShapeOf(*soleSink);
        }
    }
}

PreparedNode::~PreparedNode() {
    if (isGroup && !groupRef) static_cast<ParallelGroup*>(synth.get())->_noteNode(-1);
    // Unchain iteratively so that a long list does not recurse once per node.
    std::shared_ptr<PreparedNode> chain = std::move(next);
    // The next pointer is moved out before the old node is dropped, so that node's own destructor
    // finds no successor. A use count above 1 means that someone else holds the rest, which then
    // stays linked.
    while (chain && chain.use_count() == 1) {
        std::shared_ptr<PreparedNode> after = std::move(chain->next);
        chain = std::move(after);
    }
}

void PreparedNode::evaluate(const SynthGraph& graph, int64_t count) {
    // A single sink is called directly, without the graph's own evaluate. The copy carries this
    // synthesizer's parameter table and leaves the caller's graph unchanged for the next node.
    if (soleSink != nullptr) {
        SynthGraph own = graph;
        own._parameterTable = soleSinkParameters;
        soleSink->calculatedSamples(own, count);
    } else if (evaluatedGraph)
        evaluatedGraph->evaluate(graph, count);
    else
        synth->evaluate(graph, count);
}

// head and tail fill group, before and after fill synth. The other field keeps its default, so
// kind must be read first.
NodePosition NodePosition::head(std::shared_ptr<Group> group) {
    NodePosition position;
    position.kind = Kind::head;
    position.group = std::move(group);
    return position;
}

NodePosition NodePosition::tail(std::shared_ptr<Group> group) {
    NodePosition position;
    position.kind = Kind::tail;
    position.group = std::move(group);
    return position;
}

NodePosition NodePosition::before(std::shared_ptr<Synthesizer> synth) {
    NodePosition position;
    position.kind = Kind::before;
    position.synth = std::move(synth);
    return position;
}

NodePosition NodePosition::after(std::shared_ptr<Synthesizer> synth) {
    NodePosition position;
    position.kind = Kind::after;
    position.synth = std::move(synth);
    return position;
}

Group::Group(std::optional<std::string> label)
    : label_(std::move(label)) {}

Group::~Group() = default;

namespace {
/// The process-wide utility queue on which released groups wait for their children to end.
SerialQueue& deferredFreeQueue() {
    static SerialQueue queue("quenmoor.groupfree", QualityOfService::utility);
    return queue;
}

} // namespace

// Releases the members, then ends the group: a persistent one stays, one that still has nodes
// waits on a timer, an empty one is queued for freeing at once.
void Group::release(SynthesisEngine& engine) {
    bool idle = false;
    // Lets one caller through; a second release returns here instead of starting another timer.
    if (!_releaseStarted.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) return;
    // The members as this thread requested them: the audio thread's list is not read here.
    const std::vector<std::shared_ptr<Synthesizer>> children = engine.nodeTreeMirror().children(*this);
    for (const auto& child : children) {
        try {
            child->release(engine);
        } catch (...) {
            // A member whose release throws is freed instead, and the loop goes on with the rest.
            child->free(engine);
        }
    }
    if (_persistent) {
        // Reopens the flag so that a persistent group can be released again. For other groups it
        // stays set.
        _releaseStarted.store(false, std::memory_order_release);
    } else if (count() != 0) {
        startDeferredFree(engine);
    } else {
        queueGroupFree(engine);
    }
}

void Group::free(SynthesisEngine& engine) {
    if (_persistent) {
        std::fputs("[Quenmoor] Warning: ignoring free() of persistent Group\n", stdout);
        std::fflush(stdout);
        return;
    }
    queueGroupFree(engine);
}

// shared_from_this requires that the group is owned by a shared_ptr.
void Group::queueGroupFree(SynthesisEngine& engine) {
    engine._enqueueGroupFree(std::static_pointer_cast<Group>(shared_from_this()), nullptr,
                             engine.currentTime());
}

// Checks every 100 ms whether the list is empty. Both references are weak, so the waiting timer
// keeps neither the group nor the engine alive.
void Group::startDeferredFree(SynthesisEngine& engine) {
    struct Poll {
        std::weak_ptr<Group> group;
        std::weak_ptr<SynthesisEngine> engine;
        std::atomic<SerialQueue::TimerID> timer{0};
        bool done = false;
        bool warned = false;
    };
    auto poll = std::make_shared<Poll>();
    poll->group = std::static_pointer_cast<Group>(shared_from_this());
    poll->engine = engine.weakSelf();
    SerialQueue& queue = deferredFreeQueue();
    // The timer's own handler reads `poll` on the queue's thread; the identifier is stored before the first
    // fire (0.1 s later), and only that thread touches `done`.
    poll->timer = queue.scheduleRepeatingTimer(
        SerialQueue::Clock::now() + std::chrono::milliseconds(100), std::chrono::milliseconds(100), [poll] {
            if (poll->done) return;
            std::shared_ptr<Group> group = poll->group.lock();
            std::shared_ptr<SynthesisEngine> engine = poll->engine.lock();
            // If the group or the engine is gone there is nothing left to free, and control runs
            // on to cancel the timer, even without an executor.
            if (group && engine && group->count() != 0) return;
            std::shared_ptr<MainExecutor> executor = currentMainExecutor();
            if (group && engine && !executor) {
                // Nothing can free it now: keep polling (a later poll finds an executor installed) and
                // say so once rather than leaving the group in the tree unnoticed.
                if (!poll->warned) {
                    std::fputs("[Quenmoor] Warning: a released group cannot be freed: no main executor is "
                               "installed (setCurrentMainExecutor); it stays until one is.\n",
                               stdout);
                    std::fflush(stdout);
                }
                poll->warned = true;
                return;
            }
            // Set before the cancel, so a fire that still arrives returns on its first line.
            poll->done = true;
            deferredFreeQueue().cancelTimer(poll->timer);
            if (!group || !engine) return;
            std::weak_ptr<SynthesisEngine> weakEngine = engine;
            // The task holds the group strongly, so it lives until the free is queued, and the
            // engine weakly, so a pending task does not prolong the engine's life.
            executor->post([group, weakEngine] {
                if (auto owner = weakEngine.lock()) group->queueGroupFree(*owner);
            });
        });
}

// Looks at direct members only; nested groups are not searched.
bool Group::contains(const Synthesizer* synth) const noexcept {
    return findOwn(synth) != nullptr;
}

void Group::evaluate(const SynthGraph& graph, int64_t count) {
    evaluateList(head_.get(), graph, count);
}

// Gathers runs of neighbouring voices with the same source class, computes their sources together,
// then evaluates the members one by one. An exception that escapes from a node terminates the
// program, as the function is noexcept.
void Group::evaluateList(PreparedNode* head, const SynthGraph& graph, int64_t count) noexcept {
    // Inside a parallel group's child, writers write scratch buses that readers do not see: one by one.
    if (graph._scratchBuses != nullptr) {
        for (PreparedNode* node = head; node; node = node->next.get())
            node->evaluate(graph, count);
        return;
    }
    constexpr int64_t most = InterleavedGenerator::maxMembers;
    PreparedNode* node = head;
    while (node) {
        const VoiceShape& first = node->voice;
        // A nested group has no voice shape, so it runs alone and also ends a run before it.
        if (first.source == nullptr) {
            node->evaluate(graph, count);
            node = node->next.get();
            continue;
        }
        PreparedNode* members[most] = {node};
        GeneratorBase* sources[most] = {first.source};
        int64_t memberCount = 1;
        PreparedNode* after = node->next.get();
        for (; after && memberCount < most; after = after->next.get()) {
            const VoiceShape& voice = after->voice;
            if (voice.source == nullptr || !sameClass(voice.sourceClass, first.sourceClass)) break;
            // Computed ahead of the members before it, it must not read what they write.
            bool hearsEarlier = false;
            // One direction is enough. The sources of a run are computed before its members write,
            // so an earlier member that reads a later one's bus finds it unwritten, just as in
            // one-by-one order.
            for (int64_t i = 0; i < memberCount; ++i)
                hearsEarlier = hearsEarlier ||
                               voice.reads.touches(members[i]->voice.lowerBus, members[i]->voice.upperBus);
            // Example: A and B write buses 0 and 1, and C reads bus 1. A and B form a run, and C
            // opens the next one, after both have written.
            if (hearsEarlier) break;
            members[memberCount] = after;
            sources[memberCount] = voice.source;
            ++memberCount;
        }
        if (memberCount > 1) {
            // The sources read plain numbers only, never their synthesizer's parameters.
            SynthGraph own = graph;
            own._parameterTable = node->soleSinkParameters;
            first.interleaved->_computeInterleaved(own, count, sources, memberCount);
        }
        // Members still write in list order, so the buses receive their additions in the same
        // order as without a run.
        for (int64_t i = 0; i < memberCount; ++i)
            members[i]->evaluate(graph, count);
        // This is the node that ended the run, or null at the end of the list.
        node = after;
    }
}

// The link functions count for themselves, so just the empty-list path counts here. tail_ takes
// the raw pointer before node is moved away.
void Group::addToHead(std::shared_ptr<PreparedNode> node) noexcept {
    if (head_) {
        linkBefore(node, head_.get());
        return;
    }
    tail_ = node.get();
    head_ = std::move(node);
    count_.fetch_add(1, std::memory_order_acq_rel);
}

void Group::addToTail(std::shared_ptr<PreparedNode> node) noexcept {
    if (tail_) {
        linkAfter(node, tail_);
        return;
    }
    tail_ = node.get();
    head_ = std::move(node);
    count_.fetch_add(1, std::memory_order_acq_rel);
}

// The owner of existing is its predecessor, or head_ for the first node. That pointer moves into
// the new node before its slot is refilled; the other order would drop existing. For B before C in
// A, C: B takes C from A, then A takes B.
void Group::linkBefore(std::shared_ptr<PreparedNode>& node, PreparedNode* existing) noexcept {
    PreparedNode* raw = node.get();
    raw->prev = existing->prev;
    if (existing->prev) {
        raw->next = std::move(existing->prev->next);
        existing->prev->next = std::move(node);
    } else {
        raw->next = std::move(head_);
        head_ = std::move(node);
    }
    existing->prev = raw;
    count_.fetch_add(1, std::memory_order_acq_rel);
}

// The old successor moves into the new node first. If there was none, the new node is last and
// tail_ follows.
void Group::linkAfter(std::shared_ptr<PreparedNode>& node, PreparedNode* existing) noexcept {
    PreparedNode* raw = node.get();
    raw->prev = existing;
    raw->next = std::move(existing->next);
    if (raw->next)
        raw->next->prev = raw;
    else
        tail_ = raw;
    existing->next = std::move(node);
    count_.fetch_add(1, std::memory_order_acq_rel);
}

PreparedNode* Group::findOwn(const Synthesizer* synth) const noexcept {
    for (PreparedNode* node = head_.get(); node; node = node->next.get())
        if (node->synth.get() == synth) return node;
    return nullptr;
}

bool Group::insertBefore(std::shared_ptr<PreparedNode>& node, const Synthesizer* synth,
                         const Group* excluded) noexcept {
    return insertNear(node, synth, excluded, false);
}

bool Group::insertAfter(std::shared_ptr<PreparedNode>& node, const Synthesizer* synth,
                        const Group* excluded) noexcept {
    return insertNear(node, synth, excluded, true);
}

// Searches depth-first and links beside the match. node is moved from only on success, so after
// false the caller still owns it. Skipping excluded and its subtree keeps a group from being
// placed inside itself, which would make an ownership cycle.
bool Group::insertNear(std::shared_ptr<PreparedNode>& node, const Synthesizer* synth, const Group* excluded,
                       bool after) noexcept {
    if (this == excluded) return false;
    for (PreparedNode* existing = head_.get(); existing; existing = existing->next.get()) {
        if (existing->synth.get() == synth) {
            if (after)
                linkAfter(node, existing);
            else
                linkBefore(node, existing);
            return true;
        }
        if (existing->groupRef && existing->groupRef->insertNear(node, synth, excluded, after)) return true;
    }
    return false;
}

std::shared_ptr<PreparedNode> Group::unlink(const Synthesizer* synth) noexcept {
    PreparedNode* found = findOwn(synth);
    return found ? unlinkNode(*found) : nullptr;
}

// The node must be in this group's list, since head_, tail_ and count_ are adjusted here. The
// returned pointer keeps it alive, so the caller decides where it is destroyed.
std::shared_ptr<PreparedNode> Group::unlinkNode(PreparedNode& node) noexcept {
    PreparedNode* found = &node;
    std::shared_ptr<PreparedNode> owned;
    PreparedNode* before = found->prev;
    if (before) {
        owned = std::move(before->next);
        before->next = std::move(found->next);
    } else {
        owned = std::move(head_);
        head_ = std::move(found->next);
    }
    // The slot now holds the old successor. If it is null, the last node was removed and tail_
    // steps back, to null when the list is empty.
    if (before ? before->next : head_)
        (before ? before->next : head_)->prev = before;
    else
        tail_ = before;
    found->prev = nullptr;
    count_.fetch_sub(1, std::memory_order_acq_rel);
    return owned;
}

// Direct members are tried before nested groups, which are then searched in list order.
std::shared_ptr<PreparedNode> Group::findAndUnlink(const Synthesizer* synth) noexcept {
    if (auto node = unlink(synth)) return node;
    for (PreparedNode* node = head_.get(); node; node = node->next.get()) {
        if (!node->groupRef) continue;
        if (auto found = node->groupRef->findAndUnlink(synth)) return found;
    }
    return nullptr;
}

// Reports a group before its members. A parallel group is reported as a group, but its members are
// not visited.
void Group::forEachNode(FunctionRef<void(bool)> visit) const noexcept {
    for (PreparedNode* node = head_.get(); node; node = node->next.get()) {
        visit(node->isGroup);
        if (node->groupRef) node->groupRef->forEachNode(visit);
    }
}

// Hands over the whole chain without walking it. The move leaves head_ null, so the group can be
// filled again.
std::shared_ptr<PreparedNode> Group::takeAll() noexcept {
    tail_ = nullptr;
    count_.store(0, std::memory_order_release);
    return std::move(head_);
}

// Like the factories below, this sets just the fields its kind uses; the others keep their
// defaults, so a handler must look at kind first.
ScheduledEvent ScheduledEvent::add(std::shared_ptr<PreparedNode> node, int64_t time) {
    ScheduledEvent event;
    event.kind = Kind::add;
    event.node = std::move(node);
    event.time = time;
    return event;
}

ScheduledEvent ScheduledEvent::remove(std::shared_ptr<Synthesizer> synth, int64_t time,
                                      std::shared_ptr<Group> parentGroup) {
    ScheduledEvent event;
    event.kind = Kind::remove;
    event.synth = std::move(synth);
    event.parentGroup = std::move(parentGroup);
    event.time = time;
    return event;
}

ScheduledEvent ScheduledEvent::addNode(std::shared_ptr<PreparedNode> node, NodePosition position,
                                       int64_t time) {
    ScheduledEvent event;
    event.kind = Kind::addNode;
    event.node = std::move(node);
    event.position = std::move(position);
    event.time = time;
    return event;
}

ScheduledEvent ScheduledEvent::groupFree(std::shared_ptr<Group> group, std::shared_ptr<Group> parentGroup,
                                         int64_t time, bool heldByEngine) {
    ScheduledEvent event;
    event.kind = Kind::groupFree;
    event.heldByEngine = heldByEngine;
    event.group = std::move(group);
    event.parentGroup = std::move(parentGroup);
    event.time = time;
    return event;
}

} // namespace QuenmoorSynth
