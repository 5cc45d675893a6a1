// The engine's add, schedule and remove requests (owner thread) and the block loop that applies them at
// their exact sample offsets (audio thread).

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"

#include "QuenmoorSynth/engine/NodeTreeMirror.hpp"
#include "QuenmoorSynth/engine/ParallelGroup.hpp"
#include "QuenmoorSynth/engine/ScopeCapture.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"
#include "QuenmoorSynth/platform/EngineAddError.hpp"
#include "QuenmoorSynth/platform/LeakArena.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"
#include "QuenmoorSynth/platform/TextFormatting.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <type_traits>
#include <typeinfo>

namespace QuenmoorSynth {

namespace {
int64_t monotonicNanoseconds() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void printLine(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

bool isPersistentGroup(const Synthesizer& synth) {
    return typeid(synth) == typeid(Group) && static_cast<const Group&>(synth)._persistent;
}
} // namespace

EngineTimeError::EngineTimeError(std::string message)
    : Error(std::move(message)) {}

int64_t SynthesisEngine::seconds(double seconds) const {
    const double product = seconds * sampleRate_;
    // 2^63 is exactly representable; every double below it and at or above -2^63 truncates into int64_t.
    constexpr double limit = 9223372036854775808.0;
    if (!std::isfinite(product) || !(product < limit) || !(product >= -limit))
        throw EngineTimeError(doubleDescription(seconds) + " seconds at " + doubleDescription(sampleRate_) +
                              " Hz is not a representable sample time");
    return static_cast<int64_t>(product);
}

void SynthesisEngine::add(std::shared_ptr<Synthesizer> synth) {
    schedule(std::move(synth), currentTime());
}

void SynthesisEngine::schedule(std::shared_ptr<Synthesizer> synth, int64_t sampleTime) {
    enqueueAdd(std::move(synth), std::nullopt, sampleTime);
}

void SynthesisEngine::scheduleAfter(std::shared_ptr<Synthesizer> synth, double seconds) {
    const int64_t delta = this->seconds(seconds);
    const int64_t now = currentTime();
    if ((delta > 0 && now > std::numeric_limits<int64_t>::max() - delta) ||
        (delta < 0 && now < std::numeric_limits<int64_t>::min() - delta))
        throw EngineTimeError(doubleDescription(seconds) + " seconds from sample time " +
                              std::to_string(now) + " is not a representable sample time");
    enqueueAdd(std::move(synth), std::nullopt, now + delta);
}

void SynthesisEngine::add(std::shared_ptr<Synthesizer> synth, NodePosition position) {
    enqueueAdd(std::move(synth), std::move(position), currentTime());
}

void SynthesisEngine::schedule(std::shared_ptr<Synthesizer> synth, int64_t sampleTime,
                               NodePosition position) {
    enqueueAdd(std::move(synth), std::move(position), sampleTime);
}

void SynthesisEngine::enqueueAdd(std::shared_ptr<Synthesizer> synth, std::optional<NodePosition> position,
                                 int64_t time) {
    QM_PRECONDITION(synth != nullptr, "add needs a synthesizer");
    QM_PRECONDITION(synth.get() != rootGroup_.get() && synth.get() != mainGroup_.get(),
                    "the engine's root and main group cannot be added");
    forgetReleasedGroups();
    // One node per object: a group in two places would sound twice, a removal would take only one of them,
    // and a group added below itself would make the tree a loop. A removed group comes back with its
    // members; what sits in the tree, below a removed group or in a parallel group is refused.
    const NodeTreeMirror::Placement placement = nodeTreeMirror_->placement(*synth);
    if (placement.where != NodeTreeMirror::Placement::Where::absent &&
        placement.where != NodeTreeMirror::Placement::Where::removedGroup)
        throw EngineAddError::doubleAdd(identifier());
    // The audio thread places the node into the named group without looking: refuse a missing one here, and
    // one the engine does not hold, where the node would be counted and never play.
    if (position &&
        (position->kind == NodePosition::Kind::head || position->kind == NodePosition::Kind::tail)) {
        if (!position->group) throw EngineAddError::positionWithoutGroup();
        if (!nodeTreeMirror_->holds(*position->group)) {
            const Group& group = *position->group;
            throw EngineAddError::groupNotInEngine(
                NodeTreeMirror::className(group) +
                    (group.label() ? " \"" + *group.label() + "\"" : " (unlabelled)"),
                identifier());
        }
    }
    auto* base = dynamic_cast<SynthesizerBase*>(synth.get());
    if (base) {
        base->_bind(*this);
        try {
            base->rebuildGraph();
        } catch (const std::exception& error) {
            base->_clearBinding(identitySerial());
            throw EngineAddError::rebuildFailed(error.what());
        }
    } else {
        // A parallel group still held by a node of the tree is being computed: building it again would
        // change its snapshot under the audio thread.
        auto* parallel = dynamic_cast<ParallelGroup*>(synth.get());
        if (parallel && parallel->_isInTree()) throw EngineAddError::doubleAdd(identifier());
        // A parallel group made for another engine gets scratch buses of this engine's shape.
        if (parallel) parallel->_fitTo(numAudioBuses_, blockSize_);
        synth->build();
    }
    // The node keeps the graph just built: the audio thread evaluates that one, whatever later builds do.
    auto node = std::make_shared<PreparedNode>(synth);
    const NodePosition mirrorPosition = position ? *position : NodePosition::head(mainGroup_);
    ScheduledEvent event = position ? ScheduledEvent::addNode(std::move(node), std::move(*position), time)
                                    : ScheduledEvent::add(std::move(node), time);
    if (!pendingQueue_.enqueue(std::move(event))) {
        if (base) base->_clearBinding(identitySerial());
        droppedCount_.fetch_add(1, std::memory_order_relaxed);
        throw EngineAddError::pendingQueueFull();
    }
    nodeTreeMirror_->addAndPublish(synth, mirrorPosition);
    if (base && base->_autoFreeProbe()) registerAutoFree(std::shared_ptr<SynthesizerBase>(synth, base));
}

bool SynthesisEngine::remove(std::shared_ptr<Synthesizer> synth) {
    return remove(std::move(synth), currentTime());
}

bool SynthesisEngine::remove(std::shared_ptr<Synthesizer> synth, int64_t sampleTime) {
    if (!synth) return false;
    if (isPersistentGroup(*synth)) {
        printLine("[Quenmoor] Warning: ignoring remove() of persistent Group");
        return false;
    }
    forgetReleasedGroups();
    if (nodeTreeMirror_->placement(*synth).inParallelGroup) {
        printLine(
            "[Quenmoor] Warning: ignoring remove() of a ParallelGroup's child; remove the ParallelGroup");
        return false;
    }
    Synthesizer* raw = synth.get();
    if (!queueRemoval(std::move(synth), sampleTime)) return false;
    if (auto* base = dynamic_cast<SynthesizerBase*>(raw)) unregisterAutoFree(*base);
    return true;
}

bool SynthesisEngine::queueRemoval(std::shared_ptr<Synthesizer> synth, int64_t sampleTime) {
    // Where the requests put it: the audio thread looks in that list first, so a member of a removed group
    // is reached too.
    std::shared_ptr<Group> parent = nodeTreeMirror_->placement(*synth).parentGroup;
    Synthesizer* raw = synth.get();
    if (!pendingQueue_.enqueue(ScheduledEvent::remove(std::move(synth), sampleTime, std::move(parent)))) {
        droppedCount_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    // A removed group keeps its list, and the engine keeps showing it as removed: added again, it brings
    // its members back.
    if (typeid(*raw) == typeid(Group))
        nodeTreeMirror_->detach(*raw);
    else
        nodeTreeMirror_->removeNode(*raw);
    if (auto* base = dynamic_cast<SynthesizerBase*>(raw)) base->_clearBinding(identitySerial());
    return true;
}

void SynthesisEngine::forgetReleasedGroups() {
    // A removed group that nobody holds any more was released with its list: its members have left the
    // engine and can be added again.
    for (const auto& member : nodeTreeMirror_->forgetReleasedGroups()) {
        if (auto* base = dynamic_cast<SynthesizerBase*>(member.get())) {
            unregisterAutoFree(*base);
            base->_clearBinding(identitySerial());
        }
    }
}

bool SynthesisEngine::_enqueueGroupFree(std::shared_ptr<Group> group, std::shared_ptr<Group> parentGroup,
                                        int64_t sampleTime) {
    if (!group) return false;
    forgetReleasedGroups();
    const NodeTreeMirror::Placement placement = nodeTreeMirror_->placement(*group);
    if (placement.inParallelGroup) {
        printLine("[Quenmoor] Warning: ignoring free() of a ParallelGroup's child; free the ParallelGroup");
        return false;
    }
    // The list that holds it as requested, which reaches it below a removed group too.
    if (!parentGroup) parentGroup = placement.parentGroup;
    const bool held = placement.where != NodeTreeMirror::Placement::Where::absent;
    // The members' bindings end with the group, so they can be added again once it is freed.
    std::vector<std::shared_ptr<Synthesizer>> members = nodeTreeMirror_->descendants(*group);
    // The root or the main group stays in the tree, emptied (the main group inside the root excepted).
    const bool persistent = group->_persistent;
    std::vector<std::shared_ptr<Synthesizer>> children;
    if (persistent) {
        children = nodeTreeMirror_->children(*group);
        std::erase_if(children, [](const auto& child) { return isPersistentGroup(*child); });
        members.clear();
        for (const auto& child : children) {
            members.push_back(child);
            const std::vector<std::shared_ptr<Synthesizer>> below = nodeTreeMirror_->descendants(*child);
            members.insert(members.end(), below.begin(), below.end());
        }
    }
    Group* raw = group.get();
    if (!pendingQueue_.enqueue(
            ScheduledEvent::groupFree(std::move(group), std::move(parentGroup), sampleTime, held))) {
        droppedCount_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    if (persistent)
        for (const auto& child : children)
            nodeTreeMirror_->removeNode(*child);
    else
        nodeTreeMirror_->removeNode(*raw);
    for (const auto& member : members) {
        if (auto* base = dynamic_cast<SynthesizerBase*>(member.get())) {
            unregisterAutoFree(*base);
            base->_clearBinding(identitySerial());
        }
    }
    return true;
}

// Audio thread from here on: no allocation, no free, no lock, no wait, no throw.

template <class T>
void SynthesisEngine::handToRelease(std::shared_ptr<T>& object) noexcept {
    if (!object) return;
    std::shared_ptr<void> reference(std::move(object));
    if (freeQueue_.enqueue(std::move(reference))) return;
    // The ring is full: the release worker is behind. A node waits on the parked chain, which links the
    // nodes themselves and so has no bound; any other owner waits in the retry store, which intake keeps
    // from filling (finishBlock). Both go to the ring at the start of a later block.
    if constexpr (std::is_same_v<T, PreparedNode>) {
        std::shared_ptr<PreparedNode> node = std::static_pointer_cast<PreparedNode>(std::move(reference));
        node->next = std::move(parkedNodes_);
        parkedNodes_ = std::move(node);
    } else {
        if (releaseRetry_.size() < releaseRetry_.capacity()) {
            releaseRetry_.push_back(std::move(reference));
            return;
        }
        // Only reached if intake let more owners in than the store holds: released here rather than kept
        // for good, and said by the release worker.
        releasedOnAudioThread_.fetch_add(1, std::memory_order_relaxed);
        reference.reset();
    }
}

void SynthesisEngine::retryRelease() noexcept {
    if (parkedNodes_) {
        std::shared_ptr<void> chain(std::move(parkedNodes_));
        // One slot takes the whole chain: a node releases the nodes linked after it one by one.
        if (!freeQueue_.enqueue(std::move(chain)))
            parkedNodes_ = std::static_pointer_cast<PreparedNode>(std::move(chain));
    }
    while (!releaseRetry_.empty() && freeQueue_.enqueue(std::move(releaseRetry_.back())))
        releaseRetry_.pop_back();
}

void SynthesisEngine::dropReleaseRetry() noexcept {
    releaseRetry_.clear();
    parkedNodes_.reset();
}

void SynthesisEngine::releaseEventOwners(ScheduledEvent& event) noexcept {
    handToRelease(event.node);
    handToRelease(event.synth);
    handToRelease(event.position.group);
    handToRelease(event.position.synth);
    handToRelease(event.group);
    handToRelease(event.parentGroup);
    handToRelease(event.nodes);
}

void SynthesisEngine::countNode(bool isGroup, int64_t delta) noexcept {
    (isGroup ? groupCount_ : synthesizerCount_).fetch_add(delta, std::memory_order_relaxed);
}

// The counts are what the tree holds, as reached from its root: a node linked into a group the tree reaches
// is counted with everything below it (a removed group added again brings its members back), a node linked
// into a group the tree does not reach yet is counted when that group joins, and a node unlinked from the
// tree takes everything below it out of the counts.
void SynthesisEngine::countSubtree(const PreparedNode& node, int64_t delta) noexcept {
    countNode(node.isGroup, delta);
    if (Group* group = node.groupRef) {
        group->_nodesInTree += delta;
        for (const PreparedNode* child = group->head(); child; child = child->next.get())
            countSubtree(*child, delta);
    } else if (node.isGroup) {
        // A parallel group's children sound as the ones it computes, which stay fixed while it is in a
        // tree.
        for (const PreparedNode* child : static_cast<const ParallelGroup&>(*node.synth)._computedChildren())
            countSubtree(*child, delta);
    }
}

bool SynthesisEngine::holdsBelow(const PreparedNode& node, const Group& group) noexcept {
    if (node.groupRef == &group) return true;
    if (Group* nested = node.groupRef) {
        for (const PreparedNode* child = nested->head(); child; child = child->next.get())
            if (holdsBelow(*child, group)) return true;
    } else if (node.isGroup) {
        for (const PreparedNode* child : static_cast<const ParallelGroup&>(*node.synth)._computedChildren())
            if (holdsBelow(*child, group)) return true;
    }
    return false;
}

void SynthesisEngine::releaseList(std::shared_ptr<PreparedNode> chain) noexcept {
    while (chain) {
        std::shared_ptr<PreparedNode> after = std::move(chain->next);
        if (after) after->prev = nullptr;
        chain->prev = nullptr;
        // A group freed with its parent is emptied too: added again on its own, it would bring back members
        // whose bindings ended with the free.
        if (chain->groupRef) releaseList(chain->groupRef->takeAll());
        handToRelease(chain);
        chain = std::move(after);
    }
}

bool SynthesisEngine::inTree(const Group& group) const noexcept {
    return &group == rootGroup_.get() || &group == mainGroup_.get() || group._nodesInTree > 0;
}

// A removal or free that finds no node of its synthesizer in the tree may have overtaken that synthesizer's
// add (a remove at the current time of a synthesizer scheduled later). The add that was queued last before
// it and is still waiting, in this block or a later one, is cancelled then: the synthesizer never sounds
// and its node goes to the release ring.
bool SynthesisEngine::cancelPendingAdd(const Synthesizer* synth, uint64_t before) noexcept {
    ScheduledEvent* latest = nullptr;
    for (std::vector<ScheduledEvent>* list : {&thisBlockEvents_, &carryOverEvents_}) {
        for (ScheduledEvent& pending : *list) {
            const bool isAdd =
                pending.kind == ScheduledEvent::Kind::add || pending.kind == ScheduledEvent::Kind::addNode;
            if (!isAdd || pending.cancelled || !pending.node || pending.node->synth.get() != synth) continue;
            if (pending.sequence < before && (!latest || pending.sequence > latest->sequence))
                latest = &pending;
        }
    }
    if (!latest) return false;
    latest->cancelled = true;
    releaseEventOwners(*latest);
    return true;
}

void SynthesisEngine::applyEvent(ScheduledEvent& event) noexcept {
    if (event.cancelled) return;
    switch (event.kind) {
    case ScheduledEvent::Kind::add: {
        countSubtree(*event.node, 1);
        mainGroup_->addToHead(std::move(event.node));
        break;
    }
    case ScheduledEvent::Kind::addNode: {
        const NodePosition& position = event.position;
        const bool intoGroup =
            position.kind == NodePosition::Kind::head || position.kind == NodePosition::Kind::tail;
        // The owner thread refuses an add that would put a group below itself; should requests timed apart
        // still lead there, the add is dropped rather than the tree made a loop.
        if (intoGroup && holdsBelow(*event.node, *position.group)) break;
        // Before and after search the tree itself (or fall back to the main group), which it reaches.
        if (!intoGroup || inTree(*position.group)) countSubtree(*event.node, 1);
        bool placed = true;
        const Group* excluded = event.node->groupRef;
        switch (position.kind) {
        case NodePosition::Kind::head:
            position.group->addToHead(std::move(event.node));
            break;
        case NodePosition::Kind::tail:
            position.group->addToTail(std::move(event.node));
            break;
        case NodePosition::Kind::before:
            placed = rootGroup_->insertBefore(event.node, position.synth.get(), excluded);
            break;
        case NodePosition::Kind::after:
            placed = rootGroup_->insertAfter(event.node, position.synth.get(), excluded);
            break;
        }
        if (!placed) mainGroup_->addToHead(std::move(event.node));
        break;
    }
    case ScheduledEvent::Kind::remove: {
        // The list that held it when the removal was asked for, then the tree: a member of a removed group
        // is reached in its group's list, where it would otherwise wait to sound again.
        const Synthesizer* synth = event.synth.get();
        std::shared_ptr<PreparedNode> node = event.parentGroup ? event.parentGroup->unlink(synth) : nullptr;
        const bool counted = !node || inTree(*event.parentGroup);
        if (!node) node = rootGroup_->findAndUnlink(synth);
        if (node) {
            if (counted) countSubtree(*node, -1);
            handToRelease(node);
        } else {
            cancelPendingAdd(synth, event.sequence);
        }
        break;
    }
    case ScheduledEvent::Kind::groupFree:
        applyGroupFree(event);
        break;
    case ScheduledEvent::Kind::nodesFree:
        applyNodesFree(event);
        break;
    }
    releaseEventOwners(event);
}

void SynthesisEngine::applyGroupFree(ScheduledEvent& event) noexcept {
    Group& group = *event.group;
    if (group._persistent) {
        // The root or the main group stays, and so does the main group inside the root; everything else in
        // it goes, whatever removals of its own are scheduled for later.
        std::shared_ptr<PreparedNode> chain = group.takeAll();
        while (chain) {
            std::shared_ptr<PreparedNode> after = std::move(chain->next);
            if (after) after->prev = nullptr;
            chain->prev = nullptr;
            if (chain->groupRef && chain->groupRef->_persistent) {
                group.addToTail(std::move(chain));
            } else {
                countSubtree(*chain, -1);
                releaseList(std::move(chain));
            }
            chain = std::move(after);
        }
        return;
    }
    std::shared_ptr<PreparedNode> own = event.parentGroup ? event.parentGroup->unlink(&group) : nullptr;
    // Unlinked from a group the tree does not reach, it was never counted.
    const bool counted = !own || inTree(*event.parentGroup);
    if (!own) own = rootGroup_->findAndUnlink(&group);
    if (own) {
        if (counted) countSubtree(*own, -1);
    } else {
        cancelPendingAdd(&group, event.sequence);
        // A removed group still holds its members: they go with it. A group the engine never held is left
        // alone: it may be another engine's.
        if (!event.heldByEngine) return;
    }
    releaseList(group.takeAll());
    handToRelease(own);
}

void SynthesisEngine::routeEvent(ScheduledEvent&& event, int64_t blockEnd) noexcept {
    std::vector<ScheduledEvent>& list = event.time < blockEnd ? thisBlockEvents_ : nextCarryOver_;
    if (static_cast<int64_t>(list.size()) < maxEventsPerBlock_) {
        list.push_back(std::move(event));
        return;
    }
    perBlockEventDroppedCount_.fetch_add(1, std::memory_order_relaxed);
    perBlockEventDropped_.store(true, std::memory_order_release);
    releaseEventOwners(event);
}

void SynthesisEngine::renderSegment(int64_t from, int64_t to) noexcept {
    beginSegment(to - from);
    const SynthGraph graph(*this, from);
    Group::evaluateList(rootGroup_->head(), graph, to - from);
}

void SynthesisEngine::processBlock() noexcept {
    processBlock(std::span<const float* const>{}, 0);
}

void SynthesisEngine::processBlock(const std::vector<std::vector<float>>& inputSamples) noexcept {
    const int64_t started = beginBlock();
    for (size_t i = 0; i < inputSamples.size(); ++i)
        copyInput(static_cast<int64_t>(i), inputSamples[i].data(),
                  static_cast<int64_t>(inputSamples[i].size()));
    finishBlock(started);
}

void SynthesisEngine::processBlock(std::span<const float* const> inputChannels, int64_t frames) noexcept {
    const int64_t started = beginBlock();
    for (size_t i = 0; i < inputChannels.size(); ++i)
        copyInput(static_cast<int64_t>(i), inputChannels[i], frames);
    finishBlock(started);
}

int64_t SynthesisEngine::beginBlock() noexcept {
    QM_PRECONDITION(static_cast<int64_t>(audioBusPointers_.size()) == numAudioBuses_,
                    "processBlock needs the buses that start() allocates");
    const int64_t started = monotonicNanoseconds();
    std::fill(audioBusStorage_.begin(), audioBusStorage_.end(), 0.0f);
    return started;
}

void SynthesisEngine::copyInput(int64_t channel, const float* samples, int64_t length) noexcept {
    const int64_t bus = numOutputChannels_ + channel;
    if (!samples || bus >= numAudioBuses_) return;
    std::copy_n(samples, std::min(blockSize_, length), audioBusPointers_[static_cast<size_t>(bus)]);
}

void SynthesisEngine::finishBlock(int64_t started) noexcept {
    const int64_t blockStart = currentTime();
    const int64_t blockEnd = blockStart + blockSize_;

    retryRelease();
    thisBlockEvents_.clear();
    nextCarryOver_.clear();
    for (ScheduledEvent& event : carryOverEvents_)
        routeEvent(std::move(event), blockEnd);
    // Every event this block applies or drops may hand up to ownersPerEvent owners to the retry store when
    // the release ring is full: take no more new events than the store has room for beside the carried ones
    // now due, so nothing removed is released here or kept. The new events wait in the pending ring
    // meanwhile; carried events still ahead hand over nothing this block.
    int64_t intake = static_cast<int64_t>(releaseRetry_.capacity() - releaseRetry_.size()) /
                         ScheduledEvent::ownersPerEvent -
                     static_cast<int64_t>(thisBlockEvents_.size());
    while (static_cast<int64_t>(thisBlockEvents_.size()) < maxEventsPerBlock_ ||
           static_cast<int64_t>(nextCarryOver_.size()) < maxEventsPerBlock_) {
        if (intake <= 0) {
            if (pendingQueue_.size() > 0) releaseBacklogged_.store(true, std::memory_order_release);
            break;
        }
        --intake;
        std::optional<ScheduledEvent> event = pendingQueue_.dequeue();
        if (!event) break;
        event->sequence = nextEventSequence_++;
        routeEvent(std::move(*event), blockEnd);
    }
    // Both lists keep the room reserved at start(); carryOverEvents_ holds only moved-from shells now.
    std::swap(carryOverEvents_, nextCarryOver_);

    // Stable insertion sort: equal times keep their queueing order.
    for (size_t i = 1; i < thisBlockEvents_.size(); ++i)
        for (size_t j = i; j > 0 && thisBlockEvents_[j - 1].time > thisBlockEvents_[j].time; --j)
            std::swap(thisBlockEvents_[j - 1], thisBlockEvents_[j]);

    int64_t cursor = 0;
    for (ScheduledEvent& event : thisBlockEvents_) {
        const int64_t offset = event.time - blockStart;
        if (offset > cursor) {
            renderSegment(cursor, offset);
            cursor = offset;
        }
        applyEvent(event);
    }
    if (cursor < blockSize_) renderSegment(cursor, blockSize_);
    currentTime_.store(blockEnd, std::memory_order_release);

    const double load = static_cast<double>(monotonicNanoseconds() - started) / blockDurationNs_;
    if (cpuEMAInitialized_) {
        cpuEMA_ = cpuEMA_ * 0.9 + 0.1 * load;
    } else {
        cpuEMA_ = load;
        cpuEMAInitialized_ = true;
    }
    averageCPUBits_.store(std::bit_cast<uint64_t>(cpuEMA_), std::memory_order_relaxed);
    if (load > peakCPU()) peakCPUBits_.store(std::bit_cast<uint64_t>(load), std::memory_order_relaxed);

    if (rtScopeTap_) rtScopeTap_->write(audioBusPointers_, blockSize_, blockSize_);

    const float target = isMuted() ? 0.0f : static_cast<float>(masterGain());
    applyMasterGain(blockSize_, previousAppliedGain_, target);
    previousAppliedGain_ = target;
}

void SynthesisEngine::applyMasterGain(int64_t count, float from, float to) noexcept {
    if (count <= 0 || numOutputChannels_ <= 0) return;
    const int64_t outputs =
        std::min<int64_t>(numOutputChannels_, static_cast<int64_t>(audioBusPointers_.size()));
    const int64_t frames = std::min(count, blockSize_);
    if (to != from || std::isnan(to) || std::isnan(from)) {
        const float step = (to - from) / static_cast<float>(count);
        for (int64_t bus = 0; bus < outputs; ++bus) {
            float* samples = audioBusPointers_[static_cast<size_t>(bus)];
            for (int64_t k = 0; k < frames; ++k)
                samples[k] *= from + static_cast<float>(k) * step;
        }
    } else if (from != 1.0f) {
        for (int64_t bus = 0; bus < outputs; ++bus) {
            float* samples = audioBusPointers_[static_cast<size_t>(bus)];
            for (int64_t k = 0; k < frames; ++k)
                samples[k] *= from;
        }
    }
}

// Retirement from the audio thread and from parallel-group workers.

bool SynthesisEngine::retireBuffer(std::shared_ptr<QuenmoorBuffer>&& buffer) noexcept {
    if (!buffer) return true;
    if (RetireStaging* staging = RetireStaging::current()) {
        if (staging->bufferSwapCount >= RetireStaging::capacity) return false;
        staging->bufferSwaps[static_cast<size_t>(staging->bufferSwapCount++)] = std::move(buffer);
        return true;
    }
    std::shared_ptr<void> object(std::move(buffer));
    if (bufferSwapKillQueue_.enqueue(std::move(object))) return true;
    buffer = std::static_pointer_cast<QuenmoorBuffer>(std::move(object));
    return false;
}

void SynthesisEngine::noteRetireOverflow() noexcept {
    killQueueOverflowed_.store(true, std::memory_order_release);
}

void SynthesisEngine::_retireParameterSource(std::shared_ptr<void>&& object) noexcept {
    if (!object) return;
    if (RetireStaging* staging = RetireStaging::current()) {
        if (staging->parameterSourceCount < RetireStaging::capacity) {
            staging->parameterSources[static_cast<size_t>(staging->parameterSourceCount++)] =
                std::move(object);
            return;
        }
    } else if (parameterSourceKillQueue_.enqueue(std::move(object))) {
        return;
    }
    LeakArena::forget(std::move(object));
    noteRetireOverflow();
}

void SynthesisEngine::_flushRetireStaging(RetireStaging& staging) noexcept {
    for (int64_t i = 0; i < staging.parameterSourceCount; ++i) {
        std::shared_ptr<void>& object = staging.parameterSources[static_cast<size_t>(i)];
        if (parameterSourceKillQueue_.enqueue(std::move(object))) continue;
        LeakArena::forget(std::move(object));
        noteRetireOverflow();
    }
    staging.parameterSourceCount = 0;
    for (int64_t i = 0; i < staging.bufferSwapCount; ++i) {
        std::shared_ptr<void>& object = staging.bufferSwaps[static_cast<size_t>(i)];
        if (bufferSwapKillQueue_.enqueue(std::move(object))) continue;
        LeakArena::forget(std::move(object));
        noteRetireOverflow();
    }
    staging.bufferSwapCount = 0;
    for (const TriggerEvent& event : staging.triggerEvents)
        if (triggerQueue_.enqueue(event)) _rtTriggerSignal();
    staging.triggerEvents.clear();
}

} // namespace QuenmoorSynth
