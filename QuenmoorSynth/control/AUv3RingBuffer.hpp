#pragma once

// A multichannel ring of floats between the engine's whole blocks and a plug-in host's buffers of any length.
// The engine writes a block at a time; the host reads what it asked for, and frames rendered ahead stay for
// its next call. One thread touches a ring at a time (the host's render thread), so nothing is atomic.
//
// The capacity is a power of two so that a stream frame maps to its slot by a mask, and every write and read
// copies at most two contiguous spans per channel. Nothing here allocates after construction.

#include <cstdint>
#include <span>
#include <vector>

namespace QuenmoorSynth {

class AUv3RingBuffer {
public:
    /// Both at least 1; the capacity is rounded up to the next power of two. All samples start at 0.
    AUv3RingBuffer(int64_t channelCount, int64_t capacity);

    int64_t channelCount() const noexcept { return channelCount_; }
    int64_t capacity() const noexcept { return capacity_; }
    int64_t mask() const noexcept { return capacity_ - 1; }
    int64_t availableToRead() const noexcept { return writeIdx_ - readIdx_; }
    int64_t availableToWrite() const noexcept { return capacity_ - availableToRead(); }

    /// Writes `count` samples of buses sourceBusOffset, sourceBusOffset + 1, ... into channels 0, 1, ...;
    /// min(channelCount, the ring's) channels are written, yet the frames count as written for every channel.
    /// `count` may not exceed availableToWrite(), and every named bus must exist.
    void write(std::span<const float* const> audioBuses, int64_t sourceBusOffset, int64_t channelCount,
               int64_t count) noexcept;
    /// The same with one source per channel; min(sources, channelCount) channels are written.
    void write(std::span<const float* const> sources, int64_t count) noexcept;
    /// Copies the next `count` frames of min(channelCount, the ring's) channels into the destinations.
    /// `count` may not exceed availableToRead().
    void read(std::span<float* const> destinations, int64_t channelCount, int64_t count) noexcept;
    /// Both indices to 0 and every sample to 0.
    void reset() noexcept;

private:
    void writeChannel(int64_t channel, const float* source, int64_t count) noexcept;

    int64_t channelCount_;
    int64_t capacity_;
    std::vector<std::vector<float>> storage_;
    int64_t writeIdx_ = 0;
    int64_t readIdx_ = 0;
};

} // namespace QuenmoorSynth
