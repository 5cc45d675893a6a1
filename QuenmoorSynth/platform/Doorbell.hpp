#pragma once

// A coalescing wake-up. A producer (the audio thread, typically) rings after it pushed into a ring; the
// consumer waits, then drains the ring. Rings made while nobody waits are remembered, and many rings before
// the consumer wakes coalesce into one wake-up.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace QuenmoorSynth {

class Doorbell {
public:
    /// Safe on the audio thread: one atomic add, and a futex wake only when a consumer sleeps; it takes no
    /// lock and allocates nothing.
    void ring() noexcept;

    /// Waits until the bell has rung since the last take and returns how many rings it takes (at least 1).
    uint32_t wait() noexcept;

    /// As wait(), but gives up after `timeout` and returns 0 then.
    uint32_t waitFor(std::chrono::nanoseconds timeout) noexcept;

    /// Takes the rings made since the last take without waiting; 0 when there were none.
    uint32_t take() noexcept;

private:
    std::atomic<uint32_t> rings_{0};
    std::atomic<uint32_t> sleepers_{0};
};

} // namespace QuenmoorSynth
