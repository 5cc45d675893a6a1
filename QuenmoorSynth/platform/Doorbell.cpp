#include "QuenmoorSynth/platform/Doorbell.hpp"

#include "QuenmoorSynth/platform/Futex.hpp"

#include <climits>

namespace QuenmoorSynth {

// The ringer adds, then looks for sleepers; a consumer announces itself as a sleeper, then looks for rings
// (both sequentially consistent). Whichever comes second sees the other, so a ring is never missed: either
// the consumer sees the count, or the ringer sees the sleeper and wakes it (and a futex wait on a changed
// count returns at once).

void Doorbell::ring() noexcept {
    uint32_t previous = rings_.fetch_add(1);
    // A count that wrapped to 0 would read as "no ring": keep it positive.
    if (previous == UINT32_MAX) rings_.fetch_add(1);
    if (sleepers_.load() > 0) detail::futexWake(rings_, INT_MAX);
}

uint32_t Doorbell::take() noexcept {
    return rings_.exchange(0);
}

uint32_t Doorbell::wait() noexcept {
    if (uint32_t taken = take()) return taken;
    sleepers_.fetch_add(1);
    uint32_t taken = 0;
    while ((taken = take()) == 0)
        detail::futexWait(rings_, 0, nullptr);
    sleepers_.fetch_sub(1);
    return taken;
}

uint32_t Doorbell::waitFor(std::chrono::nanoseconds timeout) noexcept {
    if (uint32_t taken = take()) return taken;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    sleepers_.fetch_add(1);
    uint32_t taken = 0;
    while ((taken = take()) == 0) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero()) break;
        const auto leftNanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec relative{static_cast<time_t>(leftNanoseconds / 1'000'000'000),
                                static_cast<long>(leftNanoseconds % 1'000'000'000)};
        detail::futexWait(rings_, 0, &relative);
    }
    sleepers_.fetch_sub(1);
    return taken;
}

} // namespace QuenmoorSynth
