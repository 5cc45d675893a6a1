#include "QuenmoorSynth/platform/LeakArena.hpp"

namespace QuenmoorSynth {

namespace {
std::atomic<int64_t> leaked{0};
}

int64_t LeakArena::leakedCount() noexcept {
    return leaked.load(std::memory_order_relaxed);
}
void LeakArena::noteLeak() noexcept {
    leaked.fetch_add(1, std::memory_order_relaxed);
}

} // namespace QuenmoorSynth
