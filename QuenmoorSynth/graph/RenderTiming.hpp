#pragma once

// What a generator needs to know of the engine that renders it: the block shape and the serial of the
// segment being rendered, which keys every generator's per-segment result cache. The engine is one; the
// generator contract sees only this part of it, so the contract does not depend on the engine.

#include <atomic>
#include <cstdint>

namespace QuenmoorSynth {

class RenderTiming {
public:
    RenderTiming(const RenderTiming&) = delete;
    RenderTiming& operator=(const RenderTiming&) = delete;

    /// Frames per block, at most 512.
    int64_t blockSize() const noexcept { return blockSize_; }
    /// Frames per control block of control-rate generators: at least 1, a power of two dividing blockSize
    /// (the whole block when blockSize itself is not a power of two).
    int64_t controlBlockSize() const noexcept { return controlBlockSize_; }
    /// The serial of the segment being rendered. Starts at 1 and is raised by one before every segment, so
    /// a generator (whose cached serial starts at 0) computes on its first pull and at most once per segment.
    uint64_t segmentSerial() const noexcept { return segmentSerial_.load(std::memory_order_acquire); }
    void advanceSegmentSerial() noexcept { segmentSerial_.fetch_add(1, std::memory_order_acq_rel); }
    /// Frames in the segment being rendered (blockSize before the first segment).
    int64_t segmentLength() const noexcept { return segmentLength_.load(std::memory_order_relaxed); }
    /// Starts a segment of `length` frames: stores its length and raises the serial.
    void beginSegment(int64_t length) noexcept {
        segmentLength_.store(length, std::memory_order_relaxed);
        advanceSegmentSerial();
    }

protected:
    RenderTiming(int64_t blockSize, int64_t controlBlockSize) noexcept
        : blockSize_(blockSize)
        , controlBlockSize_(controlBlockSize)
        , segmentLength_(blockSize) {}
    ~RenderTiming() = default;

    /// Owner thread, while nothing renders (the engine's setBlockSize).
    void setBlockShape(int64_t blockSize, int64_t controlBlockSize) noexcept {
        blockSize_ = blockSize;
        controlBlockSize_ = controlBlockSize;
        segmentLength_.store(blockSize, std::memory_order_relaxed);
    }

    int64_t blockSize_;
    int64_t controlBlockSize_;

private:
    std::atomic<uint64_t> segmentSerial_{1};
    std::atomic<int64_t> segmentLength_;
};

} // namespace QuenmoorSynth
