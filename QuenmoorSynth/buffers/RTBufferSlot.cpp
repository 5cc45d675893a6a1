#include "QuenmoorSynth/buffers/RTBufferSlot.hpp"

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/platform/LeakArena.hpp"

namespace QuenmoorSynth {

RTBufferSlot::RTBufferSlot(std::shared_ptr<QuenmoorBuffer> initial)
    : current_(std::move(initial))
    , pendingQueue_(pendingCapacity) {}

// Pending replacements are released with the ring, the current buffer with the slot.
RTBufferSlot::~RTBufferSlot() = default;

void RTBufferSlot::swap(std::shared_ptr<QuenmoorBuffer> buffer, BufferRetireSink& engine) {
    if (pendingQueue_.enqueue(std::move(buffer))) return;
    engine.noteRetireOverflow();
    // `buffer` still holds the refused replacement; it is released here, on the posting thread.
}

QuenmoorBuffer* RTBufferSlot::current(BufferRetireSink& engine) noexcept {
    while (auto pending = pendingQueue_.dequeue()) {
        if (current_ && !engine.retireBuffer(std::move(current_))) {
            LeakArena::forget(std::move(current_));
            engine.noteRetireOverflow();
        }
        // current_ is empty here, so the assignment releases nothing.
        current_ = std::move(*pending);
    }
    return current_.get();
}

} // namespace QuenmoorSynth
