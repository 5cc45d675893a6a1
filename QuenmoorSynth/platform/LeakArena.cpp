#include "QuenmoorSynth/platform/LeakArena.hpp"

namespace QuenmoorSynth {

namespace {
std::atomic<int64_t> leaked{0};

// Zero-initialised static storage: no page is touched before a slot is used, and a leak checker scans it
// like every other global, so the owners placed here keep what they own reachable.
struct alignas(LeakArena::slotAlignment) Slot {
    unsigned char bytes[LeakArena::slotSize];
};
Slot slots[LeakArena::capacity];
} // namespace

int64_t LeakArena::leakedCount() noexcept {
    return leaked.load(std::memory_order_relaxed);
}

void* LeakArena::claimSlot() noexcept {
    const int64_t index = leaked.fetch_add(1, std::memory_order_relaxed);
    return index < capacity ? static_cast<void*>(slots[index].bytes) : nullptr;
}

} // namespace QuenmoorSynth
