#pragma once

// Thin wrappers over the Linux futex: a wait that sleeps while a 32-bit atomic word holds an expected value,
// and a wake. Waking takes no lock and allocates nothing, so the audio thread may wake a sleeper; the
// ordering between threads is always carried by the atomic word itself, never by the futex.
//
// Internal: the platform's own waits (Doorbell, RtWorkerPool).

#include <atomic>
#include <cstdint>
#include <ctime>

namespace QuenmoorSynth::detail {

/// Sleeps while `word` holds `expected`, at most `timeout` (nullptr: no limit). Returns spuriously at times;
/// callers re-check their condition. Returns false when the time-out passed.
bool futexWait(std::atomic<uint32_t>& word, uint32_t expected, const timespec* timeout) noexcept;

/// Wakes at most `count` threads sleeping on `word`.
void futexWake(std::atomic<uint32_t>& word, int count) noexcept;

} // namespace QuenmoorSynth::detail
