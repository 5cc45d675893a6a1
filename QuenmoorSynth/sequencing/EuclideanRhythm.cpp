#include "QuenmoorSynth/sequencing/EuclideanRhythm.hpp"

#include <algorithm>

namespace QuenmoorSynth {

std::vector<bool> euclideanSteps(int64_t pulses, int64_t steps, int64_t rotation) {
    if (steps <= 0) return {};
    const int64_t k = std::clamp<int64_t>(pulses, 0, steps);
    std::vector<bool> rhythm(static_cast<size_t>(steps));
    // (i x k) stays below steps^2; steps beyond 2^31 would overflow it, and no rhythm that long fits memory.
    for (int64_t i = 0; i < steps; ++i)
        rhythm[static_cast<size_t>(i)] = static_cast<__int128>(i) * k % steps < k;
    int64_t r = rotation % steps;
    if (r < 0) r += steps;
    std::rotate(rhythm.begin(), rhythm.begin() + r, rhythm.end());
    return rhythm;
}

Pattern<bool> euclideanRhythm(int64_t pulses, int64_t steps, int64_t rotation) {
    return Pattern<bool>::sequence(euclideanSteps(pulses, steps, rotation), -1, 0);
}

} // namespace QuenmoorSynth
