#pragma once

// Sample blocks: the memory generators compute into, and the read-only views they hand to consumers.
//
// A SampleBlock owns channels x 512 doubles (quenmoorDefaultResultBufferSize), 64-byte aligned, zeroed, and
// allocated once when its generator is built on the owner thread. A BlockView is a read-only window on
// some producer's block (channel pointers, channel count, valid length); it stays valid until that producer
// computes again, so a consumer reads it within the same segment and never keeps it.

#include <cstdint>

namespace QuenmoorSynth {

/// One channel of samples: `length` doubles from `data`. A default (absent) channel has no data.
struct ChannelView {
    const double* data = nullptr;
    int64_t length = 0;

    explicit operator bool() const noexcept { return data != nullptr; }
    double operator[](int64_t index) const noexcept { return data[index]; }
};

/// A read-only block: `channelCount` channels, each holding at least `length` meaningful samples.
struct BlockView {
    const double* const* channels = nullptr;
    int64_t channelCount = 0;
    int64_t length = 0;

    bool hasChannel() const noexcept { return channelCount > 0; }
    const double* channel(int64_t index) const noexcept { return channels[index]; }
    ChannelView channelView(int64_t index) const noexcept { return {channels[index], length}; }
    /// The first channel, or an absent one when the block has no channel.
    ChannelView firstChannel() const noexcept {
        return channelCount > 0 ? ChannelView{channels[0], length} : ChannelView{};
    }
};

/// Owned, aligned storage of channels x capacity doubles, zeroed at construction. Built on the owner thread;
/// kernels write it in place and never resize it.
class SampleBlock {
public:
    /// Frames per channel of every block made without an explicit capacity.
    static constexpr int64_t defaultCapacity = 512;

    SampleBlock() noexcept = default;
    explicit SampleBlock(int64_t channels, int64_t capacity = defaultCapacity);
    ~SampleBlock();
    SampleBlock(SampleBlock&& other) noexcept;
    SampleBlock& operator=(SampleBlock&& other) noexcept;
    SampleBlock(const SampleBlock&) = delete;
    SampleBlock& operator=(const SampleBlock&) = delete;

    int64_t channelCount() const noexcept { return channelCount_; }
    int64_t capacity() const noexcept { return capacity_; }
    /// Computed from the first channel and the stride kept in the block itself: a kernel finds where to write
    /// without first loading the pointer table (a cache miss of its own when many generators run a block).
    double* channel(int64_t index) noexcept { return data_ + index * stride_; }
    const double* channel(int64_t index) const noexcept { return data_ + index * stride_; }
    double* const* channels() noexcept { return pointers_; }

    /// The whole block: every channel with its full capacity.
    BlockView view() const noexcept { return {pointers_, channelCount_, capacity_}; }
    /// Every channel, `length` samples meaningful.
    BlockView view(int64_t length) const noexcept { return {pointers_, channelCount_, length}; }
    /// One channel as a one-channel block of `length` samples.
    BlockView channelBlock(int64_t index, int64_t length) const noexcept {
        return {pointers_ + index, 1, length};
    }

    /// Fills the first `count` samples of every channel with `value`.
    void fill(double value, int64_t count) noexcept;

private:
    void release() noexcept;

    double** pointers_ = nullptr;
    /// pointers_[c] == data_ + c * stride_.
    double* data_ = nullptr;
    int64_t stride_ = 0;
    int64_t channelCount_ = 0;
    int64_t capacity_ = 0;
};

/// 1.0, 2.0, ..., 512.0: the ramp multipliers (i + 1) of control ramps, read from a table so the ramp loop
/// vectorises (SSE2 has no packed int64-to-double conversion). The values are exact.
const double* rampMultipliers() noexcept;

/// 512 zeros that live for the whole process: what kernels read in place of an input that delivered no
/// channel or too few samples.
const double* zeroSamples() noexcept;

} // namespace QuenmoorSynth
