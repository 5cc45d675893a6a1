/*
 * Moves samples in and out of per-channel arrays using two stream positions that only grow between
 * resets. Their difference is the fill level, and masking a position gives its slot. All channels
 * share the one pair of positions, so a write or read copies its channels first and then advances
 * its position once.
 */
#include "QuenmoorSynth/control/AUv3RingBuffer.hpp"

#include "QuenmoorSynth/platform/Precondition.hpp"

#include <algorithm>
#include <bit>

namespace QuenmoorSynth {

namespace {
// 1000 becomes 1024, and 1024 stays as it is; the upper bound keeps the rounded value well inside
// int64_t.
int64_t powerOfTwoAtLeast(int64_t count) {
    QM_PRECONDITION(count > 0 && count <= (int64_t{1} << 40), "ring capacity must be between 1 and 2^40");
    return static_cast<int64_t>(std::bit_ceil(static_cast<uint64_t>(count)));
}
} // namespace

AUv3RingBuffer::AUv3RingBuffer(int64_t channelCount, int64_t capacity)
    : channelCount_(channelCount)
    , capacity_(powerOfTwoAtLeast(capacity)) {
    QM_PRECONDITION(channelCount > 0, "a ring needs at least one channel");
    storage_.assign(static_cast<size_t>(channelCount_),
                    std::vector<float>(static_cast<size_t>(capacity_), 0.0f));
}

void AUv3RingBuffer::writeChannel(int64_t channel, const float* source, int64_t count) noexcept {
    float* slots = storage_[static_cast<size_t>(channel)].data();
    // With 8 slots, position 14 and 4 samples, start is 14 & 7 = 6: two samples fill slots 6 and
    // 7, and the other two wrap to slots 0 and 1. When nothing wraps, the second copy has length
    // zero.
    const int64_t start = writeIdx_ & mask();
    const int64_t first = std::min(count, capacity_ - start);
    std::copy_n(source, first, slots + start);
    std::copy_n(source + first, count - first, slots);
}

void AUv3RingBuffer::write(std::span<const float* const> audioBuses, int64_t sourceBusOffset,
                           int64_t channelCount, int64_t count) noexcept {
    QM_PRECONDITION(count >= 0 && count <= availableToWrite(), "ring write beyond the free frames");
    const int64_t channels = std::min(channelCount, channelCount_);
    QM_PRECONDITION(sourceBusOffset >= 0 &&
                        sourceBusOffset + channels <= static_cast<int64_t>(audioBuses.size()),
                    "ring write from a bus that does not exist");
    for (int64_t channel = 0; channel < channels; ++channel)
        writeChannel(channel, audioBuses[static_cast<size_t>(sourceBusOffset + channel)], count);
    // Advanced after the loop, since writeChannel takes its start from this index; moving it
    // earlier would put the samples in the wrong slots.
    writeIdx_ += count;
}

void AUv3RingBuffer::write(std::span<const float* const> sources, int64_t count) noexcept {
    write(sources, 0, static_cast<int64_t>(sources.size()), count);
}

void AUv3RingBuffer::read(std::span<float* const> destinations, int64_t channelCount,
                          int64_t count) noexcept {
    QM_PRECONDITION(count >= 0 && count <= availableToRead(), "ring read beyond the written frames");
    const int64_t channels =
        std::min({channelCount, channelCount_, static_cast<int64_t>(destinations.size())});
    const int64_t start = readIdx_ & mask();
    const int64_t first = std::min(count, capacity_ - start);
    for (int64_t channel = 0; channel < channels; ++channel) {
        const float* slots = storage_[static_cast<size_t>(channel)].data();
        float* destination = destinations[static_cast<size_t>(channel)];
        std::copy_n(slots + start, first, destination);
        std::copy_n(slots, count - first, destination + first);
    }
    // Advances for the whole ring: channels not copied out here skip these frames too.
    readIdx_ += count;
}

void AUv3RingBuffer::reset() noexcept {
    writeIdx_ = 0;
    readIdx_ = 0;
    for (std::vector<float>& channel : storage_)
        std::fill(channel.begin(), channel.end(), 0.0f);
}

} // namespace QuenmoorSynth
