#pragma once

// RTBufferSlot: how a generator reads a sample buffer that the main thread may replace while it runs.
//
// The main thread posts a replacement with `swap`; at the start of each computation the generator calls
// `current`, which adopts whatever was posted (in posting order) and hands every buffer it drops to the
// engine's retire sink, whose ring is drained and released on "quenmoor.free". The audio thread never
// releases a buffer: when the retire ring is full, the dropped buffer is kept alive for good in the leak
// arena and the engine's overflow flag is raised.
//
// Threads: exactly one thread posts (the engine's owner thread) and one adopts (the audio thread running
// the generator). The slot is destroyed off the audio thread, after its generator has left it, and releases
// what it still holds then.

#include "QuenmoorSynth/platform/SPSCQueue.hpp"

#include <cstdint>
#include <memory>

namespace QuenmoorSynth {

class QuenmoorBuffer;

/// Where a slot puts the buffers it drops; the engine provides it (its retired-buffer ring and its
/// retire-ring overflow flag).
class BufferRetireSink {
public:
    virtual ~BufferRetireSink() = default;
    /// Audio thread. Takes the reference over and returns true, or returns false when there is no room;
    /// then `buffer` is left untouched with the caller. Never allocates, frees, locks or waits.
    virtual bool retireBuffer(std::shared_ptr<QuenmoorBuffer>&& buffer) noexcept = 0;
    /// Any thread: a slot's ring overflowed and something was lost or kept alive for good. Lock-free.
    virtual void noteRetireOverflow() noexcept = 0;
};

class RTBufferSlot {
public:
    /// Replacements that may wait for adoption at once.
    static constexpr int64_t pendingCapacity = 8;

    /// The initial buffer (or none) becomes current at once.
    explicit RTBufferSlot(std::shared_ptr<QuenmoorBuffer> initial);
    ~RTBufferSlot();
    RTBufferSlot(const RTBufferSlot&) = delete;
    RTBufferSlot& operator=(const RTBufferSlot&) = delete;

    /// Owner thread: posts a replacement (none empties the slot at the next adoption). When eight
    /// replacements already wait, this one is dropped here, the current buffer stays, and the engine's
    /// overflow flag is raised.
    void swap(std::shared_ptr<QuenmoorBuffer> buffer, BufferRetireSink& engine);

    /// Audio thread, at the start of every computation before the buffer is touched: adopts every pending
    /// replacement in posting order, retiring each buffer it replaces, and returns the buffer to read, or
    /// nullptr when the slot is empty (readers then produce their silent fallback). The pointer stays good
    /// until a later adoption retires it. Allocation-free, lock-free.
    QuenmoorBuffer* current(BufferRetireSink& engine) noexcept;

private:
    std::shared_ptr<QuenmoorBuffer> current_;
    SPSCQueue<std::shared_ptr<QuenmoorBuffer>> pendingQueue_;
};

} // namespace QuenmoorSynth
