#pragma once

// Where the audio thread puts an owner it can neither hand on (its ring is full) nor release (releasing
// may free memory). The object stays alive for the rest of the process; nothing is allocated or freed.

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

namespace QuenmoorSynth {

class LeakArena {
public:
    /// Takes `owner` over for good: it is moved into storage that is never destroyed, so whatever it owns
    /// stays alive. Allocation-free and lock-free; safe on the audio thread.
    template <class T>
    static void forget(T&& owner) noexcept {
        using Owner = std::remove_cvref_t<T>;
        alignas(Owner) unsigned char storage[sizeof(Owner)];
        ::new (static_cast<void*>(storage)) Owner(std::forward<T>(owner));
        noteLeak();
    }

    /// How many owners were given up so far, process-wide.
    static int64_t leakedCount() noexcept;

private:
    static void noteLeak() noexcept;
};

} // namespace QuenmoorSynth
