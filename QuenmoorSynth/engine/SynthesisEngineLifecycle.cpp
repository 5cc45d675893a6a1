// Start and stop of the engine, the teardown of its tree, the release worker ("quenmoor.free") and the
// auto-free worker ("quenmoor.autofree").

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"

#include "QuenmoorSynth/engine/AudioDriver.hpp"
#include "QuenmoorSynth/engine/NodeTreeMirror.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"
#include "QuenmoorSynth/platform/MainExecutor.hpp"
#include "QuenmoorSynth/platform/RtWorkerPool.hpp"
#include "QuenmoorSynth/platform/SerialQueue.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <string>

namespace QuenmoorSynth {

namespace {
void printLine(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void unbindNodeTree(PreparedNode& node, uint64_t engineSerial) {
    if (auto* base = dynamic_cast<SynthesizerBase*>(node.synth.get())) base->_clearBinding(engineSerial);
    if (!node.groupRef) return;
    node.groupRef->_nodesInTree = 0; // the tree is gone
    // Emptied as well: a group added again after the next start would otherwise bring back members that
    // are bound nowhere and shown nowhere.
    std::shared_ptr<PreparedNode> members = node.groupRef->takeAll();
    for (PreparedNode* child = members.get(); child; child = child->next.get())
        unbindNodeTree(*child, engineSerial);
}

void unbindEvent(const ScheduledEvent& event, uint64_t engineSerial) {
    // A discarded add leaves nothing bound: the synthesizer can be added again after the next start.
    if (event.node) unbindNodeTree(*event.node, engineSerial);
}
} // namespace

void SynthesisEngine::setUpNodeTree() {
    rootGroup_->_persistent = true;
    mainGroup_->_persistent = true;
    rootGroup_->addToTail(std::make_shared<PreparedNode>(mainGroup_));
    nodeTreeMirror_ = std::make_unique<NodeTreeMirror>(rootGroup_, mainGroup_);
    // Room for the owners of a block's worth of carried events and a pending ring's worth of new ones, so
    // that while the release worker keeps up at all the intake limit is never the events' own; the block loop
    // never grows it.
    releaseRetry_.reserve(static_cast<size_t>(ScheduledEvent::ownersPerEvent) *
                          static_cast<size_t>(maxEventsPerBlock_ + eventQueueCapacity_));
    freeWorker_ = std::make_unique<SerialQueue>("quenmoor.free", QualityOfService::background);
    autoFreeWorker_ = std::make_unique<SerialQueue>("quenmoor.autofree", QualityOfService::utility);
}

void SynthesisEngine::shutDown() noexcept {
    // A running engine is stopped first, so its driver no longer calls into a dying object.
    if (isRunning_) stop();
}

std::weak_ptr<SynthesisEngine> SynthesisEngine::weakSelf() {
    return std::static_pointer_cast<SynthesisEngine>(shared_from_this());
}

void SynthesisEngine::start() {
    if (isRunning_) return;
    runSerial_.fetch_add(1, std::memory_order_acq_rel);
    setState(SynthesisEngineState::starting());
    startSampleTime_.store(currentTime(), std::memory_order_release);
    cpuEMAInitialized_ = false;
    averageCPUBits_.store(0, std::memory_order_relaxed);
    peakCPUBits_.store(0, std::memory_order_relaxed);
    allocateBuses();
    previousAppliedGain_ = isMuted() ? 0.0f : static_cast<float>(masterGain());
    carryOverEvents_.reserve(static_cast<size_t>(maxEventsPerBlock_));
    thisBlockEvents_.reserve(static_cast<size_t>(maxEventsPerBlock_));
    nextCarryOver_.reserve(static_cast<size_t>(maxEventsPerBlock_));
    // The pool spawns its threads on first use: here, never on the audio thread.
    RtWorkerPool::shared();
    takeUpTapsForStart();
    try {
        // Finished synthesizers and released groups are freed through the main executor: a live engine
        // without one would let them play on.
        if (driver_->rendersLive() && !currentMainExecutor())
            throw MainExecutorMissingError("starting an engine with a live driver");
        driver_->setup(*this);
        driver_->start();
    } catch (...) {
        // What the driver acquired before it failed (a client on the audio server, which would keep the
        // name the next client asks for) goes now, not at the next start.
        try {
            driver_->stop();
        } catch (...) {
        }
        setState(SynthesisEngineState::startFailed(std::current_exception()));
        setState(SynthesisEngineState::idle());
        throw;
    }
    isRunning_ = true;
    startFreeQueueTimer();
    startPeakResetTimer();
    setState(SynthesisEngineState::started());
}

void SynthesisEngine::stop() {
    stopWithReason(nullptr);
}

void SynthesisEngine::stopAfterDriverStopped(std::exception_ptr reason, uint64_t run) {
    // A stuck render thread still uses what the stop would free: such an engine is never stopped.
    if (!isRunning_ || run != runSerial_.load(std::memory_order_acquire) ||
        driver_->isRenderThreadAbandoned())
        return;
    stopWithReason(std::move(reason));
}

void SynthesisEngine::stopWithReason(std::exception_ptr reason) {
    if (!isRunning_) return;
    setState(SynthesisEngineState::tearingDown(reason));
    driver_->stop();
    isRunning_ = false;
    dropTapsAfterStop();
    if (freeQueueTimer_) freeWorker_->cancelTimer(*freeQueueTimer_);
    if (peakResetTimer_) freeWorker_->cancelTimer(*peakResetTimer_);
    freeQueueTimer_.reset();
    peakResetTimer_.reset();
    {
        std::lock_guard guard(autoFreeLock_);
        if (autoFreeTimer_) autoFreeWorker_->cancelTimer(*autoFreeTimer_);
        autoFreeTimer_.reset();
        autoFreeEntries_.clear();
    }
    // A poll that was under way has finished once this returns.
    autoFreeWorker_->sync([] {});
    // A driver may give up a render thread that did not come back from its block while it stopped: the
    // tree stays as that thread may still use it.
    if (!driver_->isRenderThreadAbandoned()) {
        tearDownNodeTree();
        dropReleaseRetry();
        freeWorker_->sync([this] { drainRetireRings(); });
    }
    freeWorkerDrains_.store(false, std::memory_order_release);
    setState(SynthesisEngineState::stopped(std::move(reason)));
}

void SynthesisEngine::tearDownNodeTree() {
    const uint64_t self = identitySerial();
    // The driver has stopped: this thread is now the only one touching the rings and the tree.
    while (std::optional<ScheduledEvent> event = pendingQueue_.dequeue())
        unbindEvent(*event, self);
    for (const ScheduledEvent& event : carryOverEvents_)
        unbindEvent(event, self);
    carryOverEvents_.clear();
    thisBlockEvents_.clear();
    nextCarryOver_.clear();

    // Groups removed from the tree and kept with their members: the members leave the engine with it.
    forgetReleasedGroups();
    for (const std::shared_ptr<Group>& removed : nodeTreeMirror_->removedGroups()) {
        PreparedNode holder(removed);
        unbindNodeTree(holder, self);
    }

    std::shared_ptr<PreparedNode> members = mainGroup_->takeAll();
    for (PreparedNode* node = members.get(); node; node = node->next.get())
        unbindNodeTree(*node, self);
    members.reset();

    std::shared_ptr<PreparedNode> rootMembers = rootGroup_->takeAll();
    std::shared_ptr<PreparedNode> mainNode;
    for (std::shared_ptr<PreparedNode> node = std::move(rootMembers); node;) {
        std::shared_ptr<PreparedNode> after = std::move(node->next);
        node->prev = nullptr;
        if (node->synth.get() == mainGroup_.get())
            mainNode = std::move(node);
        else
            unbindNodeTree(*node, self);
        node = std::move(after);
    }
    rootGroup_->addToTail(mainNode ? std::move(mainNode) : std::make_shared<PreparedNode>(mainGroup_));

    synthesizerCount_.store(0, std::memory_order_relaxed);
    groupCount_.store(0, std::memory_order_relaxed);
    nodeTreeMirror_->reset(rootGroup_, mainGroup_);
}

// Release worker.

void SynthesisEngine::startFreeQueueTimer() {
    std::weak_ptr<SynthesisEngine> weak = weakSelf();
    freeWorkerDrains_.store(true, std::memory_order_release);
    freeQueueTimer_ =
        freeWorker_->scheduleRepeatingTimer(SerialQueue::Clock::now(), std::chrono::milliseconds(5), [weak] {
            if (auto engine = weak.lock()) {
                engine->drainFreeQueue();
                engine->noticeDriverStop();
            }
        });
}

void SynthesisEngine::noticeDriverStop() {
    std::exception_ptr reason = driver_->takeStopReason();
    if (!reason) return;
    // The run this worker serves: stop() waits for the worker before a new start() can count another.
    const uint64_t run = runSerial_.load(std::memory_order_acquire);
    std::shared_ptr<MainExecutor> executor = currentMainExecutor();
    if (!executor) {
        printLine("[Quenmoor] Warning: the engine's driver stopped on its own, and with no main executor "
                  "installed (setCurrentMainExecutor) the engine cannot stop itself: call stop().");
        return;
    }
    std::weak_ptr<SynthesisEngine> weak = weakSelf();
    executor->post([weak, reason = std::move(reason), run] {
        if (auto engine = weak.lock()) engine->stopAfterDriverStopped(reason, run);
    });
}

void SynthesisEngine::startPeakResetTimer() {
    std::weak_ptr<SynthesisEngine> weak = weakSelf();
    peakResetTimer_ = freeWorker_->scheduleRepeatingTimer(SerialQueue::Clock::now() + std::chrono::seconds(5),
                                                          std::chrono::seconds(5), [weak] {
                                                              if (auto engine = weak.lock())
                                                                  engine->resetPeakCPU();
                                                          });
}

void SynthesisEngine::drainFreeQueue() {
    if (freeWorkerDrains_.load(std::memory_order_acquire) && !freeWorker_->isCurrent()) {
        freeWorker_->sync([this] { drainRetireRings(); });
        return;
    }
    drainRetireRings();
}

void SynthesisEngine::drainRetireRings() {
    while (freeQueue_.dequeue()) {
    }
    drainParameterSourceKillQueue();
    drainBufferSwapKillQueue();
    reportDroppedEvents();
    reportReleaseBacklog();
}

void SynthesisEngine::reportReleaseBacklog() {
    bool backlogged = true;
    if (releaseBacklogged_.compare_exchange_strong(backlogged, false, std::memory_order_acq_rel))
        printLine("[Quenmoor] Warning: the release worker fell behind the block loop — new events waited in "
                  "the pending queue (adds and removes may have been refused as full) until it caught up.");
    if (const uint64_t released = releasedOnAudioThread_.exchange(0, std::memory_order_acq_rel))
        printLine("[Quenmoor] Warning: " + std::to_string(released) +
                  " removed object(s) did not fit the release ring or its retry store and were released on "
                  "the audio thread, which may have cost their block its deadline.");
}

void SynthesisEngine::drainParameterSourceKillQueue() {
    while (parameterSourceKillQueue_.dequeue()) {
    }
    bool overflowed = true;
    if (killQueueOverflowed_.compare_exchange_strong(overflowed, false, std::memory_order_acq_rel))
        printLine(
            "[Quenmoor] Warning: a retire ring of the engine overflowed — the replaced parameter sources or "
            "buffers that did not fit were kept alive instead of released.");
}

void SynthesisEngine::drainBufferSwapKillQueue() {
    while (bufferSwapKillQueue_.dequeue()) {
    }
}

void SynthesisEngine::reportDroppedEvents() {
    bool dropped = true;
    if (!perBlockEventDropped_.compare_exchange_strong(dropped, false, std::memory_order_acq_rel)) return;
    printLine(
        "[Quenmoor] Warning: scheduling events dropped — a block exceeded maxEventsPerBlock (" +
        std::to_string(maxEventsPerBlock_) + "); " +
        std::to_string(perBlockEventDroppedCount_.load(std::memory_order_relaxed)) +
        " event(s) dropped so far. Raise maxEventsPerBlock at engine init, or throttle/spread scheduling.");
}

// Auto-free.

void SynthesisEngine::registerAutoFree(const std::shared_ptr<SynthesizerBase>& synth) {
    std::shared_ptr<DoneActionWatchable> probe = synth->_autoFreeProbe();
    if (!probe) return;
    std::lock_guard guard(autoFreeLock_);
    for (const AutoFreeEntry& entry : autoFreeEntries_)
        if (entry.identity == synth.get()) return;
    autoFreeEntries_.push_back(AutoFreeEntry{synth, probe, synth.get()});
    ensureAutoFreeTimer();
}

void SynthesisEngine::ensureAutoFreeTimer() {
    if (autoFreeTimer_) return;
    std::weak_ptr<SynthesisEngine> weak = weakSelf();
    autoFreeTimer_ = autoFreeWorker_->scheduleRepeatingTimer(
        SerialQueue::Clock::now() + std::chrono::milliseconds(10), std::chrono::milliseconds(10), [weak] {
            if (auto engine = weak.lock()) engine->pollAutoFree();
        });
}

void SynthesisEngine::removeDeadAutoFreeEntries(const std::vector<const SynthesizerBase*>& finished) {
    std::erase_if(autoFreeEntries_, [&](const AutoFreeEntry& entry) {
        if (entry.synth.expired() || entry.probe.expired()) return true;
        return std::find(finished.begin(), finished.end(), entry.identity) != finished.end();
    });
    if (autoFreeEntries_.empty() && autoFreeTimer_) {
        autoFreeWorker_->cancelTimer(*autoFreeTimer_);
        autoFreeTimer_.reset();
    }
}

void SynthesisEngine::unregisterAutoFree(const SynthesizerBase& synth) {
    std::lock_guard guard(autoFreeLock_);
    removeDeadAutoFreeEntries({&synth});
}

void SynthesisEngine::pollAutoFree() {
    if (autoFreeInPlace_.load(std::memory_order_acquire)) return;
    std::vector<AutoFreeEntry> entries;
    {
        std::lock_guard guard(autoFreeLock_);
        entries = autoFreeEntries_;
    }
    std::vector<std::shared_ptr<SynthesizerBase>> finished;
    std::vector<const SynthesizerBase*> finishedIdentities;
    bool sawDead = false;
    for (const AutoFreeEntry& entry : entries) {
        auto synth = entry.synth.lock();
        auto probe = entry.probe.lock();
        if (!synth || !probe) {
            sawDead = true;
            continue;
        }
        if (probe->needsFree()) {
            finishedIdentities.push_back(synth.get());
            finished.push_back(std::move(synth));
        }
    }
    if (!sawDead && finished.empty()) return;
    std::shared_ptr<MainExecutor> executor = currentMainExecutor();
    if (!finished.empty() && !executor) {
        // Nothing can remove them now: keep watching them (a later poll finds an executor installed) and
        // say so once rather than letting them play on unnoticed.
        bool warned = false;
        if (autoFreeWithoutExecutorWarned_.compare_exchange_strong(warned, true, std::memory_order_acq_rel))
            printLine("[Quenmoor] Warning: finished synthesizers cannot be freed: no main executor is "
                      "installed (setCurrentMainExecutor); they keep playing until one is.");
        finished.clear();
        finishedIdentities.clear();
    }
    {
        std::lock_guard guard(autoFreeLock_);
        removeDeadAutoFreeEntries(finishedIdentities);
    }
    if (finished.empty()) return;
    std::weak_ptr<SynthesisEngine> weak = weakSelf();
    executor->post([weak, finished = std::move(finished)] {
        if (auto engine = weak.lock()) engine->removeFinished(finished);
    });
}

void SynthesisEngine::removeFinished(const std::vector<std::shared_ptr<SynthesizerBase>>& finished) {
    if (!isRunning_) return;
    // One request for all of them: however many voices finish together, the pending ring takes them.
    (void)_enqueueNodesFree(std::vector<std::shared_ptr<Synthesizer>>(finished.begin(), finished.end()),
                            currentTime());
}

} // namespace QuenmoorSynth
