#pragma once

// Feeds values into one hash in a fixed order, so that the hash of a value follows its documented field
// order. Doubles hash with -0.0 taken as 0.0, so that values equal as numbers hash alike.
// Internal: the score values' hashes.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace QuenmoorSynth::detail {

inline void hashCombine(size_t& seed, size_t value) noexcept {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

inline void hashInteger(size_t& seed, int64_t value) noexcept {
    hashCombine(seed, std::hash<int64_t>{}(value));
}

inline void hashDouble(size_t& seed, double value) noexcept {
    hashCombine(seed, std::hash<uint64_t>{}(std::bit_cast<uint64_t>(value == 0.0 ? 0.0 : value)));
}

} // namespace QuenmoorSynth::detail
