/*
 * Turns a swap rule and a clock position into the beat on which the swap lands.
 */
#include "QuenmoorLiveCompile/SwapQuantize.hpp"

#include "QuenmoorSynth/sequencing/QuenmoorClock.hpp"

#include <cmath>

namespace QuenmoorLiveCompile {

std::optional<double> SwapQuantize::targetBeat(const QuenmoorSynth::QuenmoorClock& clock) const {
    if (kind_ == Kind::immediate) return std::nullopt;
    return targetBeat(clock.currentBeat());
}

std::optional<double> SwapQuantize::targetBeat(double currentBeat) const noexcept {
    switch (kind_) {
    case Kind::immediate:
        return std::nullopt;
    case Kind::nextBeat:
        return std::floor(currentBeat) + 1.0;
    case Kind::nextBar: {
        const double bar = beatsPerBar_ < 2 ? 1.0 : static_cast<double>(beatsPerBar_);
        // With 4-beat bars, beat 5.5 gives (floor(1.375) + 1) * 4 = 8, and beat 8.0, already on a
        // bar line, gives 12.
        return (std::floor(currentBeat / bar) + 1.0) * bar;
    }
    }
    return std::nullopt;
}

} // namespace QuenmoorLiveCompile
