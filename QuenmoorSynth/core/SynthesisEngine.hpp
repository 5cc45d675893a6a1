#pragma once

// The synthesis engine: the object every part of the system renders through, adds to and reads from.
//
// What is here: construction with its checks and the choice of the control block size, the sizes and bus
// storage that generator evaluation reads, the sample clock and the segment serial that every result
// cache compares against, the configuration setters, and the engine state with its listeners.
// The block loop, the node tree, the event queues and start/stop join this class; their members go in the
// marked sections below and their definitions in .cpp files of their own.

#include "QuenmoorSynth/core/BusAllocator.hpp"
#include "QuenmoorSynth/core/EngineLifecycleCoordinator.hpp"
#include "QuenmoorSynth/core/SynthGraph.hpp"
#include "QuenmoorSynth/core/SynthesisEngineConfig.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace QuenmoorSynth {

class AudioDriver;

class SynthesisEngine final : public EngineIdentity {
    struct ConstructionKey {
        explicit ConstructionKey() = default;
    };

public:
    /// Builds an engine and registers it with the live-engine registry. Programming errors stop the program:
    /// maxEventsPerBlock < 1, blockSize > 512, an eventQueueCapacity that is not a power of two, an explicit
    /// controlBlockSize that is not a power of two dividing blockSize, negative bus counts or channel sums,
    /// no driver. Without an explicit controlBlockSize the driver's suggestion is taken when it is a
    /// power-of-two divisor of blockSize; otherwise the whole block (with a printed warning for a suggestion
    /// that does not fit).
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

    /// Frames per block, at most 512.
    int64_t blockSize() const noexcept { return blockSize_; }
    /// Frames per control block of control-rate generators: at least 1, a power of two dividing blockSize
    /// (the whole block when blockSize itself is not a power of two).
    int64_t controlBlockSize() const noexcept { return controlBlockSize_; }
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
    /// The serial of the segment being rendered. Starts at 1 and is raised by one before every segment, so
    /// a generator (whose cached serial starts at 0) computes on its first pull and at most once per segment.
    uint64_t segmentSerial() const noexcept { return segmentSerial_.load(std::memory_order_acquire); }
    void advanceSegmentSerial() noexcept { segmentSerial_.fetch_add(1, std::memory_order_acq_rel); }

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

    // Configuration setters: only while the engine is stopped (SynthesisEngineConfigError::engineIsRunning
    // otherwise); invalid values throw SynthesisEngineConfigError::invalidValue. They neither resize the
    // buses (the next start does) nor change blockSize.

    void setSampleRate(double value);
    void setNumOutputChannels(int64_t value);
    void setNumInputChannels(int64_t value);

    // State and listeners. Owner thread only; listeners are held weakly and called synchronously.

    const SynthesisEngineState& currentState() const noexcept { return currentState_; }
    /// Registers a listener at most once; registering it again moves it to the end.
    void addSynthesisEngineListener(const std::shared_ptr<SynthesisEngineListener>& listener);
    void removeSynthesisEngineListener(const std::shared_ptr<SynthesisEngineListener>& listener);
    /// Stores the state and tells every live listener, in registration order. Used by start() and stop().
    void setState(SynthesisEngineState state);

private:
    void removeDeadListenersAnd(const SynthesisEngineListener* also);

    // Configuration.
    const int64_t blockSize_;
    const int64_t controlBlockSize_;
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
    /// blockSize / sampleRate in nanoseconds: the real time one block lasts, for the load meter.
    double blockDurationNs_;

    // Evaluation clock.
    std::atomic<int64_t> currentTime_{0};
    std::atomic<uint64_t> segmentSerial_{1};

    // Buses: one allocation each, so the audio thread indexes plain arrays.
    std::vector<float> audioBusStorage_;
    std::vector<float*> audioBusPointers_;
    std::vector<float> controlBuses_;
    std::vector<float> busAccumulateScratch_;
    ParameterTable emptyParameterTable_;

    // State.
    SynthesisEngineState currentState_ = SynthesisEngineState::idle();
    std::vector<std::weak_ptr<SynthesisEngineListener>> stateListeners_;

    // Block loop, node tree, event queues, start and stop: their members follow here.
};

} // namespace QuenmoorSynth
