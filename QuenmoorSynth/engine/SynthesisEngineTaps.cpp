// What the engine offers to those that listen to it and to drivers that render on its owner thread: the
// trigger ring with its signal, the scope tap, and auto-free applied in place by an offline render.

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"

#include "QuenmoorSynth/engine/NodeTreeMirror.hpp"
#include "QuenmoorSynth/engine/ParallelGroup.hpp"
#include "QuenmoorSynth/engine/ScopeCapture.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"
#include "QuenmoorSynth/engine/TriggerListener.hpp"
#include "QuenmoorSynth/platform/Doorbell.hpp"
#include "QuenmoorSynth/platform/SerialQueue.hpp"
#include "QuenmoorSynth/services/DoneAction.hpp"

namespace QuenmoorSynth {

void SynthesisEngine::_sendTrigger(const TriggerEvent& event) noexcept {
    if (RetireStaging* staging = RetireStaging::current()) {
        if (static_cast<int64_t>(staging->triggerEvents.size()) < RetireStaging::triggerCapacity)
            staging->triggerEvents.push_back(event);
        return;
    }
    if (triggerQueue_.enqueue(event)) _rtTriggerSignal();
}

void SynthesisEngine::_rtTriggerSignal() noexcept {
    if (rtTriggerDoorbell_) rtTriggerDoorbell_->ring();
}

void SynthesisEngine::_setTriggerListener(std::weak_ptr<TriggerListener> listener) {
    triggerListener_ = std::move(listener);
}

std::shared_ptr<TriggerListener> SynthesisEngine::_triggerListener() const {
    return triggerListener_.lock();
}

void SynthesisEngine::setScopeTap(std::shared_ptr<ScopeCapture> capture) {
    // The block loop hands the tap one whole block at a time; a smaller window could not take it.
    if (capture && capture->bufferSize() < blockSize_)
        throw SynthesisEngineConfigError::invalidValue(
            "scopeTap bufferSize must be at least the engine's blockSize (" + std::to_string(blockSize_) +
            "), got " + std::to_string(capture->bufferSize()));
    scopeTap_ = std::move(capture);
}

void SynthesisEngine::takeUpTapsForStart() {
    rtScopeTap_ = scopeTap_;
    // A listener without a doorbell (not started) is never rung; without a listener nothing is rung.
    if (std::shared_ptr<TriggerListener> listener = triggerListener_.lock())
        rtTriggerDoorbell_ = listener->_doorbell();
}

void SynthesisEngine::dropTapsAfterStop() noexcept {
    rtScopeTap_.reset();
    rtTriggerDoorbell_.reset();
}

void SynthesisEngine::_beginAutoFreeInPlace() {
    autoFreeInPlace_.store(true, std::memory_order_release);
    // A poll that was under way has finished once this returns; later ones leave the entries alone.
    autoFreeWorker_->sync([] {});
}

void SynthesisEngine::_endAutoFreeInPlace() noexcept {
    autoFreeInPlace_.store(false, std::memory_order_release);
}

void SynthesisEngine::_applyAutoFreeInPlace() {
    std::vector<AutoFreeEntry> entries;
    {
        std::lock_guard guard(autoFreeLock_);
        if (autoFreeEntries_.empty()) return;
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
    {
        std::lock_guard guard(autoFreeLock_);
        removeDeadAutoFreeEntries(finishedIdentities);
    }
    // The calling thread owns the engine: the removals are queued from here, as the main thread queues them
    // for a live engine, and take effect at the next block.
    // One request for all of them, as a live engine's auto-free sends: however many finish together, none is
    // dropped by the queue's or the block's bound.
    (void)_enqueueNodesFree(std::vector<std::shared_ptr<Synthesizer>>(finished.begin(), finished.end()),
                            currentTime());
}

} // namespace QuenmoorSynth
