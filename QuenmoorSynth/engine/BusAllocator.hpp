#pragma once

// First-fit allocation of private audio and control buses. Every operation takes the allocator's lock, so
// any thread but the audio thread may allocate and release (the main thread, routine threads). Hardware
// audio buses (outputs, then inputs) are marked taken and never handed out.

#include "QuenmoorSynth/engine/Bus.hpp"
#include "QuenmoorSynth/platform/Error.hpp"

#include <cstdint>
#include <mutex>
#include <vector>

namespace QuenmoorSynth {

class BusAllocatorError : public Error {
public:
    enum class Kind {
        /// No run of channelCount consecutive free buses exists.
        noFreeBus,
        /// The request asked for fewer than one bus.
        invalidChannelCount,
    };

    BusAllocatorError(Kind kind, int64_t channelCount);

    Kind kind() const noexcept { return kind_; }
    int64_t channelCount() const noexcept { return channelCount_; }
    bool operator==(const BusAllocatorError& other) const noexcept {
        return kind_ == other.kind_ && channelCount_ == other.channelCount_;
    }

private:
    Kind kind_;
    int64_t channelCount_;
};

class BusAllocator {
public:
    enum class List { audio, control };

    /// All buses free and no hardware reserved; the engine reserves its hardware buses next.
    BusAllocator(int64_t numAudioBuses, int64_t numControlBuses);

    BusAllocator(const BusAllocator&) = delete;
    BusAllocator& operator=(const BusAllocator&) = delete;

    AudioBus allocateAudioBus(int64_t channelCount);
    ControlBus allocateControlBus(int64_t channelCount);
    /// Marks the run free again. Hardware buses, indexes outside the list and negative counts are skipped;
    /// nothing checks that the run was allocated.
    void releaseAudioBus(AudioBus bus);
    void releaseControlBus(ControlBus bus);

    /// The shared first-fit body: the start of a run of channelCount free entries of the list, now taken.
    int64_t allocate(List list, int64_t channelCount);

    /// Frees every audio bus, then marks the first outputs + inputs taken. Changing the engine's channel
    /// counts therefore also returns every private audio bus that had been allocated.
    void reserveHardwareBuses(int64_t outputs, int64_t inputs);

    int64_t numAudioBuses() const noexcept { return numAudioBuses_; }
    int64_t numControlBuses() const noexcept { return numControlBuses_; }
    int64_t hardwareAudioEnd() const;
    bool isAudioBusFree(int64_t index) const;
    bool isControlBusFree(int64_t index) const;

private:
    void release(std::vector<bool>& freeList, int64_t index, int64_t channelCount, int64_t lowest);

    const int64_t numAudioBuses_;
    const int64_t numControlBuses_;
    std::vector<bool> audioFreeList_;
    std::vector<bool> controlFreeList_;
    int64_t hardwareAudioEnd_ = 0;
    mutable std::mutex lock_;
};

} // namespace QuenmoorSynth
