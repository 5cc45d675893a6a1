#pragma once

// Where the audio thread puts an owner it can neither hand on (its ring is full) nor release (releasing
// may free memory). The object stays alive for the rest of the process; nothing is allocated or freed.
//
// The owners are kept in a preallocated, process-wide arena, so that what they own stays reachable: a leak
// checker sees those objects as kept on purpose and still reports every real leak.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace QuenmoorSynth {

class LeakArena {
public:
    /// Room for one owner: a shared pointer and the like.
    static constexpr size_t slotSize = 32;
    static constexpr size_t slotAlignment = alignof(std::max_align_t);
    /// Owners the arena keeps reachable; later ones stay alive all the same, only unreachable.
    static constexpr int64_t capacity = 65536;

    /// Takes `owner` over for good: it is moved into storage that is never destroyed, so whatever it owns
    /// stays alive. Allocation-free and lock-free; safe on the audio thread.
    template <class T>
    static void forget(T&& owner) noexcept {
        using Owner = std::remove_cvref_t<T>;
        static_assert(sizeof(Owner) <= slotSize && alignof(Owner) <= slotAlignment,
                      "a leak arena slot holds an owner of at most slotSize bytes");
        void* slot = claimSlot();
        if (slot) {
            ::new (slot) Owner(std::forward<T>(owner));
            return;
        }
        // The arena is full: the owner still never runs its destructor.
        alignas(Owner) unsigned char storage[sizeof(Owner)];
        ::new (static_cast<void*>(storage)) Owner(std::forward<T>(owner));
    }

    /// How many owners were given up so far, process-wide.
    static int64_t leakedCount() noexcept;

private:
    /// Counts the leak and returns the next free slot, or null when the arena is full.
    static void* claimSlot() noexcept;
};

} // namespace QuenmoorSynth
