#pragma once

// The synthesis engine: the object every part of the system renders through, adds to and reads from.
//
// What is here: construction with its checks and the choice of the control block size, the sizes and bus
// storage that generator evaluation reads, the sample clock and the segment serial that every result
// cache compares against, the configuration setters, and the engine state with its listeners.
// The block loop, the node tree, the event queues and start/stop join this class; their members go in the
// marked sections below and their definitions in .cpp files of their own.

#include "QuenmoorSynth/buffers/RTBufferSlot.hpp"
#include "QuenmoorSynth/engine/BusAllocator.hpp"
#include "QuenmoorSynth/engine/ScheduledEvent.hpp"
#include "QuenmoorSynth/engine/SynthesisEngineConfig.hpp"
#include "QuenmoorSynth/engine/TriggerEvent.hpp"
#include "QuenmoorSynth/graph/RenderTiming.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"
#include "QuenmoorSynth/platform/EngineLifecycleCoordinator.hpp"
#include "QuenmoorSynth/platform/SPSCQueue.hpp"

#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace QuenmoorSynth {

class AudioDriver;
class DoneActionWatchable;
class Doorbell;
class NodeTreeMirror;
class QuenmoorBuffer;
class ScopeCapture;
class SerialQueue;
class SharedTables;
class SynthesizerBase;
class TriggerListener;
struct RetireStaging;

/// A time given in seconds that is not finite or does not fit the engine's 64-bit sample clock.
class EngineTimeError : public Error {
public:
    explicit EngineTimeError(std::string message);
};

class SynthesisEngine final : public EngineIdentity, public BufferRetireSink, public RenderTiming {
    struct ConstructionKey {
        explicit ConstructionKey() = default;
    };

public:
    /// Builds an engine and registers it with the live-engine registry. Programming errors stop the program:
    /// maxEventsPerBlock < 1, an eventQueueCapacity that is not a power of two, an explicit controlBlockSize
    /// that is neither blockSize nor a power of two up to it (or dividing it), negative bus counts or channel
    /// sums, no driver. A control block that does not divide the block leaves a shorter last chunk in each
    /// block. Without an explicit controlBlockSize the driver's suggestion is taken when it is a power-of-two
    /// divisor of blockSize; otherwise the whole block (with a printed warning for a suggestion that does not
    /// fit). A blockSize outside 0 ... 512 (hosts pass it at run time) and a sample rate that is not finite
    /// and > 0 throw SynthesisEngineConfigError::invalidValue.
    static std::shared_ptr<SynthesisEngine>
    make(int64_t blockSize, std::optional<int64_t> controlBlockSize, double sampleRate,
         int64_t numOutputChannels, int64_t numInputChannels, int64_t numAudioBuses, int64_t numControlBuses,
         int64_t eventQueueCapacity, int64_t maxEventsPerBlock, std::shared_ptr<AudioDriver> driver);
    static std::shared_ptr<SynthesisEngine> make(const SynthesisEngineConfig& config);

    /// Use make(): an engine is always held by std::shared_ptr and registered.
    SynthesisEngine(ConstructionKey, const SynthesisEngineConfig& config);
    ~SynthesisEngine() override;

    // Sizes. Fixed at construction except sampleRate and the channel counts, which the setters change while
    // the engine is stopped.

    // blockSize() and controlBlockSize() come from RenderTiming.
    double sampleRate() const noexcept { return sampleRate_; }
    /// Audio buses 0 .. numOutputChannels - 1 are the hardware outputs, the next numInputChannels the
    /// hardware inputs.
    int64_t numOutputChannels() const noexcept { return numOutputChannels_; }
    int64_t numInputChannels() const noexcept { return numInputChannels_; }
    int64_t numAudioBuses() const noexcept { return numAudioBuses_; }
    int64_t numControlBuses() const noexcept { return numControlBuses_; }
    int64_t eventQueueCapacity() const noexcept { return eventQueueCapacity_; }
    int64_t maxEventsPerBlock() const noexcept { return maxEventsPerBlock_; }
    /// For each input bus of the plug-in unit, the first engine audio bus that carries it.
    std::vector<int64_t>& auInputBusOffsets() noexcept { return auInputBusOffsets_; }
    /// The same for the plug-in unit's output buses.
    std::vector<int64_t>& auOutputBusOffsets() noexcept { return auOutputBusOffsets_; }
    BusAllocator& busAllocator() noexcept { return busAllocator_; }
    AudioDriver& driver() noexcept { return *driver_; }
    /// True from a successful start to stop. Other threads may read it as a hint only.
    bool isRunning() const noexcept { return isRunning_; }

    // The evaluation clock.

    /// While a block renders, the sample time of its first frame; between blocks, that of the next block.
    int64_t currentTime() const noexcept { return currentTime_.load(std::memory_order_acquire); }
    // segmentSerial() and advanceSegmentSerial() come from RenderTiming.

    // Buses. Empty until allocateBuses(); start() allocates them before the driver runs.

    /// Gives every audio bus blockSize zeros, the control buses numControlBuses zeros and the accumulate
    /// scratch blockSize zeros. Owner thread, engine stopped.
    void allocateBuses();
    /// One pointer per audio bus, each to blockSize floats of the current block.
    std::span<float* const> audioBuses() noexcept { return audioBusPointers_; }
    /// One float per control bus; kept from block to block.
    std::span<float> controlBuses() noexcept { return controlBuses_; }
    /// blockSize floats of scratch for the bus writers' conversions.
    std::span<float> _busAccumulateScratch() noexcept { return busAccumulateScratch_; }
    /// The empty table handed to the root of every segment's evaluation.
    ParameterTable& _emptyParameterTable() noexcept { return emptyParameterTable_; }
    /// The engine's read-only sine, Hann and triangle tables, built with the engine. Read them from any
    /// thread without locks; a holder keeps them beyond the engine's life.
    const std::shared_ptr<const SharedTables>& sharedTables() const noexcept { return sharedTables_; }

    // Configuration setters: only while the engine is stopped (SynthesisEngineConfigError::engineIsRunning
    // otherwise); invalid values throw SynthesisEngineConfigError::invalidValue. They do not resize the
    // buses: the next start does.

    void setSampleRate(double value);
    void setNumOutputChannels(int64_t value);
    void setNumInputChannels(int64_t value);
    /// A new block size (0 ... 512) and control block size, chosen as make() chooses them; an explicit
    /// controlBlockSize that make() would stop on, and a block longer than the scope
    /// tap's window, are refused here. For a live engine that starts on a server whose period differs from
    /// the one it was made for (JackAudioDriver::liveBlockSize).
    void setBlockSize(int64_t blockSize, std::optional<int64_t> controlBlockSize);

    // State and listeners. Owner thread only; listeners are held weakly and called synchronously.

    const SynthesisEngineState& currentState() const noexcept { return currentState_; }
    /// Registers a listener at most once; registering it again moves it to the end.
    void addSynthesisEngineListener(const std::shared_ptr<SynthesisEngineListener>& listener);
    void removeSynthesisEngineListener(const std::shared_ptr<SynthesisEngineListener>& listener);
    /// Stores the state and tells every live listener, in registration order. Used by start() and stop().
    void setState(SynthesisEngineState state);

    // Start and stop (owner thread).

    /// Allocates the buses, sets the driver up and starts it; rethrows the driver's error (the state goes
    /// starting, startFailed, idle), after stopping the driver so that it keeps nothing of the attempt (a
    /// live driver's client on the audio server). A driver that renders live needs an installed main
    /// executor: without one the start fails that way with MainExecutorMissingError. Nothing happens when
    /// the engine runs already.
    void start();
    /// Stops the driver, then discards queued events and empties the tree back to the root group holding
    /// the main group (everything in it is unbound), and releases what the audio thread retired. Must not
    /// be called from the engine's worker queues.
    ///
    /// A driver that stops on its own (the audio server went away) is noticed within milliseconds by the
    /// release worker, and the engine then stops itself through the main executor, as stop() does, with the
    /// driver's reason in its tearingDown and stopped states; a later start() starts afresh. An engine whose
    /// driver gave up a stuck render thread is left as it is.
    void stop();

    // Clock, load and counts (any thread).

    int64_t elapsedSamples() const noexcept { return currentTime() - _startSampleTime(); }
    double elapsedSeconds() const noexcept { return static_cast<double>(elapsedSamples()) / sampleRate_; }
    /// currentTime() at the last start().
    int64_t _startSampleTime() const noexcept { return startSampleTime_.load(std::memory_order_acquire); }
    /// seconds x sampleRate, truncated toward zero. Throws EngineTimeError when the product is not finite or
    /// does not fit in int64_t.
    int64_t seconds(double seconds) const;
    /// Block render time over block duration: an exponential average and the peak of the last <= 5 s.
    double averageCPU() const noexcept {
        return std::bit_cast<double>(averageCPUBits_.load(std::memory_order_relaxed));
    }
    double peakCPU() const noexcept {
        return std::bit_cast<double>(peakCPUBits_.load(std::memory_order_relaxed));
    }
    void resetPeakCPU() noexcept { peakCPUBits_.store(0, std::memory_order_relaxed); }
    /// Synthesizers and groups the tree holds, as reached from its root: removing a group takes everything
    /// below it out of the counts.
    int64_t synthesizerCount() const noexcept { return synthesizerCount_.load(std::memory_order_relaxed); }
    int64_t groupCount() const noexcept { return groupCount_.load(std::memory_order_relaxed); }
    /// Requests refused because the pending queue was full.
    uint64_t pendingQueueDroppedCount() const noexcept {
        return droppedCount_.load(std::memory_order_relaxed);
    }
    void resetPendingQueueDroppedCount() noexcept { droppedCount_.store(0, std::memory_order_relaxed); }
    /// Events the block loop discarded because a block's lists were full.
    uint64_t perBlockEventDropCount() const noexcept {
        return perBlockEventDroppedCount_.load(std::memory_order_relaxed);
    }
    void resetPerBlockEventDropCount() noexcept {
        perBlockEventDroppedCount_.store(0, std::memory_order_relaxed);
    }

    // Output settings (any thread).

    double masterGain() const noexcept {
        return std::bit_cast<double>(masterGainBits_.load(std::memory_order_relaxed));
    }
    /// A value that is not finite is ignored; any finite value, negative included, is stored. The next block
    /// ramps from the previous gain to this one.
    void setMasterGain(double gain) noexcept;
    bool isMuted() const noexcept { return muted_.load(std::memory_order_relaxed); }
    /// Ramps the outputs to silence over one block (and back when unmuted).
    void setMuted(bool muted) noexcept { muted_.store(muted, std::memory_order_relaxed); }

    // The node tree.

    const std::shared_ptr<Group>& rootGroup() const noexcept { return rootGroup_; }
    const std::shared_ptr<Group>& mainGroup() const noexcept { return mainGroup_; }
    /// The owner thread's view of the tree, as requested.
    NodeTreeMirror& nodeTreeMirror() noexcept { return *nodeTreeMirror_; }

    // Adds, schedules and removes: the engine's owner thread only (the main thread of a live engine).
    // A SynthesizerBase is bound to this engine and builds a new graph; anything else gets build(). The node
    // sounds from its sample time exactly. Adds throw EngineAddError (pendingQueueFull when the ring has no
    // room; the binding is undone then; positionWithoutGroup for a head or tail position without a group,
    // groupNotInEngine for one whose group the engine does not hold; doubleAdd for an object the engine holds
    // already, in its tree, in a parallel group or below a removed group); the engine's root and main group
    // cannot be added. A removed group keeps its members: adding it again moves it with them.

    void add(std::shared_ptr<Synthesizer> synth);
    void schedule(std::shared_ptr<Synthesizer> synth, int64_t sampleTime);
    /// At currentTime() + seconds(seconds); throws EngineTimeError for a time that cannot be represented.
    void scheduleAfter(std::shared_ptr<Synthesizer> synth, double seconds);
    void add(std::shared_ptr<Synthesizer> synth, NodePosition position);
    /// At `position`, from `sampleTime` on: a caller that spreads many adds over blocks puts them into a
    /// group of its own.
    void schedule(std::shared_ptr<Synthesizer> synth, int64_t sampleTime, NodePosition position);
    /// Removes the node holding the synthesizer at currentTime(), wherever the engine holds it (below a
    /// removed group too); true when the request was queued. The root and main group, and a parallel group's
    /// child, are refused with a warning.
    bool remove(std::shared_ptr<Synthesizer> synth);
    bool remove(std::shared_ptr<Synthesizer> synth, int64_t sampleTime);

    // The block loop (audio thread; never concurrently with itself). Renders blockSize frames into the
    // audio buses: hardware inputs are copied in, due events are applied at their sample offsets, the tree is
    // computed segment by segment, and the master gain is applied to the outputs. Allocates nothing.

    /// One array per hardware input channel.
    void processBlock(const std::vector<std::vector<float>>& inputSamples) noexcept;
    /// One pointer per hardware input channel, each to `frames` samples.
    void processBlock(std::span<const float* const> inputChannels, int64_t frames) noexcept;
    /// No input.
    void processBlock() noexcept;

    // Internal: rings, retirement and workers, for the generators and groups of the library.

    /// Audio thread or parallel-group worker: hands a replaced parameter source to "quenmoor.free" (staged
    /// until the join inside a parallel child); a full ring keeps it alive for good and raises the flag.
    void _retireParameterSource(std::shared_ptr<void>&& object) noexcept;
    /// The real-time buffer slot's retire sink: the same for a replaced buffer. False when there is no room.
    bool retireBuffer(std::shared_ptr<QuenmoorBuffer>&& buffer) noexcept override;
    void noteRetireOverflow() noexcept override;
    /// The audio thread, after a parallel group's join: moves a child's staged retirements into the rings.
    void _flushRetireStaging(RetireStaging& staging) noexcept;
    /// Set by whoever found a retire ring full; reported and cleared by the release worker.
    std::atomic<bool>& _killQueueOverflowed() noexcept { return killQueueOverflowed_; }
    /// Owner thread: queues the freeing of a group with all its children, takes it out of the mirror and
    /// unbinds its members. The root or the main group is emptied instead and stays (the main group in the
    /// root stays too): every node it holds then goes, also one whose removal is scheduled for later. False
    /// when the pending queue is full.
    bool _enqueueGroupFree(std::shared_ptr<Group> group, std::shared_ptr<Group> parentGroup,
                           int64_t sampleTime);
    /// Owner thread: queues the freeing of every node of `nodes` on one sample with one request, however
    /// many: each leaves the tree as _enqueueGroupFree() takes a group (with all its children) and remove()
    /// any other node (one the tree does not hold yet by then never starts). They leave the mirror and their
    /// bindings end. The root and main group are skipped with a warning. A removed group, or a node below
    /// one, goes by a request of its own (a group free or a removal), which finds it in its group's list.
    /// False, and nothing of the one request changes, when the pending queue is full; true for an empty list.
    bool _enqueueNodesFree(std::vector<std::shared_ptr<Synthesizer>> nodes, int64_t sampleTime);
    /// Owner thread: the pending ring, for producers that queue their own events (processes, event lists).
    SPSCQueue<ScheduledEvent>& pendingQueue() noexcept { return pendingQueue_; }
    /// Releases what the audio thread retired and reports overflows and dropped events. The release worker
    /// runs it every 5 ms; an owner that renders offline calls it between blocks. Safe on any thread while
    /// the engine runs: the retire rings have one reader, the release worker, so a call from another thread
    /// is handed to that worker and returns once it has drained.
    void drainFreeQueue();
    /// Prints the dropped-events warning once per episode.
    void reportDroppedEvents();
    /// Prints, once per episode, that removals waited for the release worker (and anything released on the
    /// audio thread instead).
    void reportReleaseBacklog();
    /// Owner thread: watch a synthesizer's free probe (done when an add succeeds).
    void registerAutoFree(const std::shared_ptr<SynthesizerBase>& synth);
    void unregisterAutoFree(const SynthesizerBase& synth);
    std::weak_ptr<SynthesisEngine> weakSelf();

    // Triggers and the scope tap.

    /// The ring through which trigger senders hand events from the audio thread to the trigger listener.
    SPSCQueue<TriggerEvent>& triggerQueue() noexcept { return triggerQueue_; }
    /// Audio thread or parallel-group worker: queues a trigger event and rings the listener's doorbell. On
    /// the audio thread the event goes straight into triggerQueue(); inside a parallel child it is staged and
    /// appended after the join (_flushRetireStaging), in child order. A full ring (or staging) drops the
    /// event without ringing. Never blocks or allocates.
    void _sendTrigger(const TriggerEvent& event) noexcept;
    /// Audio thread, after a successful push into triggerQueue(): rings the doorbell of the trigger listener
    /// that was started when the engine started; nothing otherwise. Never blocks or allocates.
    void _rtTriggerSignal() noexcept;
    /// Owner thread: the listener that drains triggerQueue(), held weakly; start() takes up its doorbell.
    void _setTriggerListener(std::weak_ptr<TriggerListener> listener);
    std::shared_ptr<TriggerListener> _triggerListener() const;
    /// The capture the block loop feeds at the end of every block, before the master gain. Owner thread; a
    /// change takes effect at the next start(), and the capture in use stays alive until stop(). A capture
    /// whose window is shorter than blockSize is refused (SynthesisEngineConfigError::invalidValue).
    const std::shared_ptr<ScopeCapture>& scopeTap() const noexcept { return scopeTap_; }
    void setScopeTap(std::shared_ptr<ScopeCapture> capture);

    // Auto-free for a driver that renders on the owner thread (offline): between begin and end the auto-free
    // worker leaves the watched synthesizers alone, and each apply removes the finished ones at once.

    void _beginAutoFreeInPlace();
    void _applyAutoFreeInPlace();
    void _endAutoFreeInPlace() noexcept;

private:
    void takeUpTapsForStart();
    void dropTapsAfterStop() noexcept;

    struct AutoFreeEntry {
        std::weak_ptr<SynthesizerBase> synth;
        std::weak_ptr<DoneActionWatchable> probe;
        const SynthesizerBase* identity;
    };

    void setUpNodeTree();
    void shutDown() noexcept;
    void tearDownNodeTree();
    void enqueueAdd(std::shared_ptr<Synthesizer> synth, std::optional<NodePosition> position, int64_t time);
    int64_t beginBlock() noexcept;
    void copyInput(int64_t channel, const float* samples, int64_t length) noexcept;
    void finishBlock(int64_t started) noexcept;
    void routeEvent(ScheduledEvent&& event, int64_t blockEnd) noexcept;
    void renderSegment(int64_t from, int64_t to) noexcept;
    void applyEvent(ScheduledEvent& event) noexcept;
    void applyGroupFree(ScheduledEvent& event) noexcept;
    void applyNodesFree(ScheduledEvent& event) noexcept;
    /// Frees the listed nodes found in the group's list and, below the others, in its nested groups, marking
    /// them reached; `left` counts the listed nodes not reached yet, and the walk stops when it is 0.
    void freeListedNodes(Group& group, NodeList& list, int64_t& left) noexcept;
    bool cancelPendingAdd(const Synthesizer* synth, uint64_t before) noexcept;
    void applyMasterGain(int64_t count, float from, float to) noexcept;
    void countNode(bool isGroup, int64_t delta) noexcept;
    /// countNode for the node and every node below it; moves the nested groups into or out of the tree.
    void countSubtree(const PreparedNode& node, int64_t delta) noexcept;
    /// Whether the tree reaches the group from its root (audio thread).
    bool inTree(const Group& group) const noexcept;
    /// Whether the node holds the group, or a node below it does (audio thread).
    static bool holdsBelow(const PreparedNode& node, const Group& group) noexcept;
    /// Hands a chain of nodes to the release ring, emptying every group it holds on the way (audio thread).
    void releaseList(std::shared_ptr<PreparedNode> chain) noexcept;
    /// Queues the removal of a node where the requests put it, updates the mirror and ends a
    /// SynthesizerBase's binding. False when the pending ring is full (counted).
    bool queueRemoval(std::shared_ptr<Synthesizer> synth, int64_t sampleTime);
    /// Owner thread: ends the bindings of the members of removed groups that were released meanwhile.
    void forgetReleasedGroups();
    template <class T>
    void handToRelease(std::shared_ptr<T>& object) noexcept;
    /// Audio thread, at the start of a block: moves what waits in the parked chain and the retry store into
    /// the release ring, as far as it has room.
    void retryRelease() noexcept;
    /// Owner thread, once the driver has stopped: releases what still waits there.
    void dropReleaseRetry() noexcept;
    void releaseEventOwners(ScheduledEvent& event) noexcept;
    void startFreeQueueTimer();
    void startPeakResetTimer();
    /// Release worker: when the driver has stopped on its own, hands the reason to the owner thread.
    void noticeDriverStop();
    /// Owner thread: stops the engine for the driver's reason, unless the run it came from has ended.
    void stopAfterDriverStopped(std::exception_ptr reason, uint64_t run);
    /// stop(), with the reason its states carry (null for a stop that was asked for).
    void stopWithReason(std::exception_ptr reason);
    /// drainFreeQueue's work, on the rings' one reader.
    void drainRetireRings();
    void drainParameterSourceKillQueue();
    void drainBufferSwapKillQueue();
    void ensureAutoFreeTimer();
    void removeDeadAutoFreeEntries(const std::vector<const SynthesizerBase*>& finished);
    void pollAutoFree();
    void removeFinished(const std::vector<std::shared_ptr<SynthesizerBase>>& finished);

    void removeDeadListenersAnd(const SynthesisEngineListener* also);

    // Configuration.
    double sampleRate_;
    int64_t numOutputChannels_;
    int64_t numInputChannels_;
    const int64_t numAudioBuses_;
    const int64_t numControlBuses_;
    const int64_t eventQueueCapacity_;
    const int64_t maxEventsPerBlock_;
    std::vector<int64_t> auInputBusOffsets_;
    std::vector<int64_t> auOutputBusOffsets_;
    BusAllocator busAllocator_;
    const std::shared_ptr<AudioDriver> driver_;
    bool isRunning_ = false;
    /// Counts the starts: a driver stop noticed in one run never stops a later one.
    std::atomic<uint64_t> runSerial_{0};
    /// blockSize / sampleRate in nanoseconds: the real time one block lasts, for the load meter.
    double blockDurationNs_;

    // Evaluation clock.
    std::atomic<int64_t> currentTime_{0};

    // Buses: one allocation each, so the audio thread indexes plain arrays.
    std::vector<float> audioBusStorage_;
    std::vector<float*> audioBusPointers_;
    std::vector<float> controlBuses_;
    std::vector<float> busAccumulateScratch_;
    ParameterTable emptyParameterTable_;
    const std::shared_ptr<const SharedTables> sharedTables_;

    // State.
    SynthesisEngineState currentState_ = SynthesisEngineState::idle();
    std::vector<std::weak_ptr<SynthesisEngineListener>> stateListeners_;

    // Block loop, node tree, event queues, start and stop.
    std::atomic<int64_t> startSampleTime_{0};
    std::shared_ptr<Group> rootGroup_ = std::make_shared<Group>();
    std::shared_ptr<Group> mainGroup_ = std::make_shared<Group>();
    std::unique_ptr<NodeTreeMirror> nodeTreeMirror_;
    SPSCQueue<ScheduledEvent> pendingQueue_{eventQueueCapacity_};
    SPSCQueue<std::shared_ptr<void>> freeQueue_{eventQueueCapacity_};
    /// Owners the audio thread could not hand to a full release ring (room reserved when the engine is made;
    /// the block loop's alone while the engine runs). Intake of new events stops before it can overflow.
    std::vector<std::shared_ptr<void>> releaseRetry_;
    /// Removed nodes waiting for room in the release ring, linked through their own `next`.
    std::shared_ptr<PreparedNode> parkedNodes_;
    /// Set when the block loop left events in the pending ring because the retry store had too little room.
    std::atomic<bool> releaseBacklogged_{false};
    /// Owners released on the audio thread because the retry store was full after all (not expected).
    std::atomic<uint64_t> releasedOnAudioThread_{0};
    SPSCQueue<std::shared_ptr<void>> parameterSourceKillQueue_{256};
    SPSCQueue<std::shared_ptr<void>> bufferSwapKillQueue_{256};
    std::atomic<bool> killQueueOverflowed_{false};
    std::atomic<uint64_t> droppedCount_{0};
    std::atomic<uint64_t> perBlockEventDroppedCount_{0};
    std::atomic<bool> perBlockEventDropped_{false};
    std::vector<ScheduledEvent> carryOverEvents_;
    std::vector<ScheduledEvent> thisBlockEvents_;
    std::vector<ScheduledEvent> nextCarryOver_;
    /// The sequence the block loop gives the next event it takes from the pending ring.
    uint64_t nextEventSequence_ = 1;
    double cpuEMA_ = 0.0;
    bool cpuEMAInitialized_ = false;
    std::atomic<uint64_t> averageCPUBits_{0};
    std::atomic<uint64_t> peakCPUBits_{0};
    std::atomic<int64_t> synthesizerCount_{0};
    std::atomic<int64_t> groupCount_{0};
    std::atomic<uint64_t> masterGainBits_{std::bit_cast<uint64_t>(1.0)};
    std::atomic<bool> muted_{false};
    /// The gain target of the last block, where the next block's ramp starts.
    float previousAppliedGain_ = 1.0f;
    std::unique_ptr<SerialQueue> freeWorker_;
    std::unique_ptr<SerialQueue> autoFreeWorker_;
    std::optional<uint64_t> freeQueueTimer_;
    /// Set while the release worker drains on its timer (start to stop): the worker is then the rings'
    /// reader.
    std::atomic<bool> freeWorkerDrains_{false};
    std::optional<uint64_t> peakResetTimer_;
    std::mutex autoFreeLock_;
    std::vector<AutoFreeEntry> autoFreeEntries_;
    std::optional<uint64_t> autoFreeTimer_;
    std::atomic<bool> autoFreeInPlace_{false};
    /// Set once the auto-free worker has said that it found no main executor.
    std::atomic<bool> autoFreeWithoutExecutorWarned_{false};

    // Triggers and the scope tap.
    SPSCQueue<TriggerEvent> triggerQueue_{1024};
    std::weak_ptr<TriggerListener> triggerListener_;
    /// The trigger listener's doorbell as start() found it; what _rtTriggerSignal() rings until stop().
    std::shared_ptr<Doorbell> rtTriggerDoorbell_;
    std::shared_ptr<ScopeCapture> scopeTap_;
    /// The capture the audio thread writes, from start() to stop().
    std::shared_ptr<ScopeCapture> rtScopeTap_;
};

} // namespace QuenmoorSynth
