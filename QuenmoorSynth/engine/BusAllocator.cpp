/*
 * Hands out runs of consecutive audio or control buses from two lists of flags, where true means
 * free. Allocation takes the lowest run that fits, and release marks a run free again. Reserving
 * the hardware buses rebuilds the audio list and sets the floor below which later audio releases
 * change nothing. One mutex guards both lists and that floor.
 */
#include "QuenmoorSynth/engine/BusAllocator.hpp"

#include "QuenmoorSynth/platform/Precondition.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace QuenmoorSynth {

namespace {
std::string describe(BusAllocatorError::Kind kind, int64_t channelCount) {
    switch (kind) {
    case BusAllocatorError::Kind::noFreeBus:
        return "noFreeBus(channelCount: " + std::to_string(channelCount) + ")";
    case BusAllocatorError::Kind::invalidChannelCount:
        return "a bus allocation needs at least one channel, got " + std::to_string(channelCount);
    }
    return {};
}
} // namespace

BusAllocatorError::BusAllocatorError(Kind kind, int64_t channelCount)
    : Error(describe(kind, channelCount))
    , kind_(kind)
    , channelCount_(channelCount) {}

BusAllocator::BusAllocator(int64_t numAudioBuses, int64_t numControlBuses)
    : numAudioBuses_(numAudioBuses)
    , numControlBuses_(numControlBuses) {
    // Checked before the casts below, which would turn a negative count into an enormous size.
    QM_PRECONDITION(numAudioBuses >= 0 && numControlBuses >= 0, "bus counts must not be negative");
    audioFreeList_.assign(static_cast<size_t>(numAudioBuses), true);
    controlFreeList_.assign(static_cast<size_t>(numControlBuses), true);
}

AudioBus BusAllocator::allocateAudioBus(int64_t channelCount) {
    return AudioBus(allocate(List::audio, channelCount), channelCount);
}

ControlBus BusAllocator::allocateControlBus(int64_t channelCount) {
    return ControlBus(allocate(List::control, channelCount), channelCount);
}

int64_t BusAllocator::allocate(List list, int64_t channelCount) {
    // A count below one comes from user code or graph text: refused, not fatal.
    if (channelCount < 1) throw BusAllocatorError(BusAllocatorError::Kind::invalidChannelCount, channelCount);
    std::lock_guard guard(lock_);
    std::vector<bool>& freeList = list == List::audio ? audioFreeList_ : controlFreeList_;
    const int64_t size = static_cast<int64_t>(freeList.size());
    int64_t start = 0;
    // Compared by subtraction because start + channelCount could overflow for a huge request. The
    // loop ends once the remaining tail is too short, including when start reaches size.
    while (channelCount <= size - start) {
        int64_t taken = -1;
        for (int64_t i = start; i < start + channelCount; ++i) {
            if (!freeList[static_cast<size_t>(i)]) {
                taken = i;
                break;
            }
        }
        if (taken < 0) {
            for (int64_t i = start; i < start + channelCount; ++i)
                freeList[static_cast<size_t>(i)] = false;
            return start;
        }
        // Any run starting at or before the taken bus would contain it, so the search resumes just
        // after it. With buses 0 and 2 taken out of 5, a request for 2 channels tries start 0, 1
        // and then 3, and returns 3.
        start = taken + 1;
    }
    throw BusAllocatorError(BusAllocatorError::Kind::noFreeBus, channelCount);
}

// The caller must hold lock_. Unusable ranges are ignored, and freeing a bus that is already free
// changes nothing.
void BusAllocator::release(std::vector<bool>& freeList, int64_t index, int64_t channelCount, int64_t lowest) {
    if (channelCount < 1 || index < 0) return;
    const int64_t size = static_cast<int64_t>(freeList.size());
    if (index >= size) return;
    // Clamp instead of computing index + count, which may overflow for a handle made from outside input.
    const int64_t end = channelCount > size - index ? size : index + channelCount;
    // Starting at lowest protects reserved buses even when a handle straddles the border: with
    // lowest 4, releasing index 2 with 4 channels frees only 4 and 5.
    for (int64_t i = std::max(index, lowest); i < end; ++i)
        freeList[static_cast<size_t>(i)] = true;
}

void BusAllocator::releaseAudioBus(AudioBus bus) {
    std::lock_guard guard(lock_);
    release(audioFreeList_, bus.index, bus.channelCount, hardwareAudioEnd_);
}

void BusAllocator::releaseControlBus(ControlBus bus) {
    std::lock_guard guard(lock_);
    // Control buses have no reserved range, so the floor is 0.
    release(controlFreeList_, bus.index, bus.channelCount, 0);
}

void BusAllocator::reserveHardwareBuses(int64_t outputs, int64_t inputs) {
    QM_PRECONDITION(outputs >= 0 && inputs >= 0 && outputs <= std::numeric_limits<int64_t>::max() - inputs,
                    "hardware channel counts must be non-negative and their sum must fit");
    std::lock_guard guard(lock_);
    // Earlier audio allocations are forgotten here, so handles given out before this call no
    // longer hold their buses. Control buses keep their state.
    std::fill(audioFreeList_.begin(), audioFreeList_.end(), true);
    hardwareAudioEnd_ = outputs + inputs;
    // Only the marking is clamped to the list; hardwareAudioEnd_ keeps the full sum. With 8 audio
    // buses, 6 outputs and 4 inputs, the end is 10 and all 8 buses are reserved.
    const int64_t reserved = std::min(numAudioBuses_, hardwareAudioEnd_);
    for (int64_t i = 0; i < reserved; ++i)
        audioFreeList_[static_cast<size_t>(i)] = false;
}

int64_t BusAllocator::hardwareAudioEnd() const {
    std::lock_guard guard(lock_);
    return hardwareAudioEnd_;
}

bool BusAllocator::isAudioBusFree(int64_t index) const {
    std::lock_guard guard(lock_);
    // The range tests come first so that an index outside the list answers false instead of being
    // looked up.
    return index >= 0 && index < numAudioBuses_ && audioFreeList_[static_cast<size_t>(index)];
}

bool BusAllocator::isControlBusFree(int64_t index) const {
    std::lock_guard guard(lock_);
    return index >= 0 && index < numControlBuses_ && controlFreeList_[static_cast<size_t>(index)];
}

} // namespace QuenmoorSynth
