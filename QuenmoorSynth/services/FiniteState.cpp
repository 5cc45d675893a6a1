#include "QuenmoorSynth/services/FiniteState.hpp"

namespace QuenmoorSynth {

bool allFinite(std::span<const double> memory) noexcept {
    // One pass without an early exit: the compiler vectorises it, and the memories checked per block are
    // small (a few dozen words).
    bool finite = true;
    for (const double word : memory)
        finite &= std::isfinite(word);
    return finite;
}

bool restartIfNotFinite(std::span<double> memory) noexcept {
    if (allFinite(std::span<const double>(memory))) return false;
    for (double& word : memory)
        word = 0.0;
    return true;
}

} // namespace QuenmoorSynth
