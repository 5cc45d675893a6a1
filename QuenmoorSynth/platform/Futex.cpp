/*
 * Sleeps and wakes threads through the raw futex system call, with the address of the atomic word
 * as their meeting point.
 */
#include "QuenmoorSynth/platform/Futex.hpp"

#include <cerrno>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace QuenmoorSynth::detail {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the futex needs a plain 32-bit word");

namespace {
uint32_t* address(std::atomic<uint32_t>& word) noexcept {
    return reinterpret_cast<uint32_t*>(&word);
}
} // namespace

bool futexWait(std::atomic<uint32_t>& word, uint32_t expected, const timespec* timeout) noexcept {
    // A relative time-out: FUTEX_WAIT measures it on the monotonic clock.
    const long result = syscall(SYS_futex, address(word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
    // A wake, a word that already differed and a signal all give true, so true does not prove that
    // the word changed.
    return !(result == -1 && errno == ETIMEDOUT);
}

void futexWake(std::atomic<uint32_t>& word, int count) noexcept {
    // Wait and wake both use the private form, which matches threads of this process only.
    syscall(SYS_futex, address(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

} // namespace QuenmoorSynth::detail
