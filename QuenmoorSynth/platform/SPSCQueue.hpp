#pragma once

// SPSCQueue: the one ring through which everything crosses between the audio thread and other threads.
// Exactly one producer thread and one consumer thread; fixed power-of-two capacity, allocated at
// construction; enqueue and dequeue never allocate, lock or wait. Every slot can hold an element: the
// indices count up without wrapping, so a full ring (write - read == capacity) is told from an empty one
// without sacrificing a slot.

#include "QuenmoorSynth/platform/LeakArena.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace QuenmoorSynth {

template <class T>
class SPSCQueue {
public:
    explicit SPSCQueue(int64_t capacity)
        : buffer_(checkedCapacity(capacity))
        , mask_(capacity - 1) {}

    SPSCQueue(const SPSCQueue&) = delete;
    SPSCQueue& operator=(const SPSCQueue&) = delete;

    int64_t capacity() const noexcept { return mask_ + 1; }

    /// Producer side. Stores the element and returns true, or returns false when the ring is full; then the
    /// element is left untouched with the caller (an rvalue is not moved from).
    bool enqueue(T&& value) {
        return emplaceIfRoom([&](std::optional<T>& slot) { slot.emplace(std::move(value)); });
    }
    bool enqueue(const T& value) {
        return emplaceIfRoom([&](std::optional<T>& slot) { slot.emplace(value); });
    }

    /// Consumer side. The oldest element, or nothing when the ring is empty.
    std::optional<T> dequeue() {
        const int64_t read = readIndex_.load(std::memory_order_relaxed);
        const int64_t write = writeIndex_.load(std::memory_order_acquire);
        if (read >= write) return std::nullopt;
        std::optional<T>& slot = buffer_[static_cast<size_t>(read & mask_)];
        if (!slot) return std::nullopt;
        std::optional<T> value(std::move(slot));
        slot.reset(); // the ring's hold on the element ends here
        readIndex_.store(read + 1, std::memory_order_release);
        return value;
    }

    /// Elements currently held; exact only on the producer or consumer thread.
    int64_t size() const noexcept {
        return writeIndex_.load(std::memory_order_acquire) - readIndex_.load(std::memory_order_acquire);
    }

private:
    static size_t checkedCapacity(int64_t capacity) {
        QM_PRECONDITION(capacity >= 1 && (capacity & (capacity - 1)) == 0,
                        "SPSCQueue capacity must be a power of two of at least 1");
        return static_cast<size_t>(capacity);
    }

    template <class Store>
    bool emplaceIfRoom(Store&& store) {
        const int64_t write = writeIndex_.load(std::memory_order_relaxed);
        const int64_t read = readIndex_.load(std::memory_order_acquire);
        if (write - read >= mask_ + 1) return false;
        store(buffer_[static_cast<size_t>(write & mask_)]);
        writeIndex_.store(write + 1, std::memory_order_release);
        return true;
    }

    std::vector<std::optional<T>> buffer_;
    const int64_t mask_;
    alignas(64) std::atomic<int64_t> writeIndex_{0};
    alignas(64) std::atomic<int64_t> readIndex_{0};
};

/// A ring of shared owners whose last release happens on the consumer's thread. The audio thread hands
/// over what it unlinked; a background queue drains and drops it.
template <class T>
class RetainQueue {
public:
    explicit RetainQueue(int64_t capacity)
        : queue_(capacity) {}

    int64_t capacity() const noexcept { return queue_.capacity(); }

    /// Takes one new reference and enqueues it. When the ring is full the reference is kept alive for the
    /// rest of the process rather than released here; the result is false.
    bool enqueue(const std::shared_ptr<T>& object) {
        std::shared_ptr<T> reference = object;
        return enqueueRetained(std::move(reference));
    }

    /// Enqueues a reference the caller gives up. When the ring is full it is kept alive for good.
    bool enqueueRetained(std::shared_ptr<T>&& reference) {
        if (queue_.enqueue(std::move(reference))) return true;
        LeakArena::forget(std::move(reference));
        return false;
    }

    /// Consumer side: the caller owns the reference and releases it.
    std::optional<std::shared_ptr<T>> dequeue() { return queue_.dequeue(); }

private:
    SPSCQueue<std::shared_ptr<T>> queue_;
};

} // namespace QuenmoorSynth
