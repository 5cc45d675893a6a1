#pragma once

// The rule of named-slot swaps: at once, on the next whole beat, or on the next bar of the session's swap
// clock. Bars are counted from beat 0 of the clock.

#include <cstdint>
#include <optional>

namespace QuenmoorSynth {
class QuenmoorClock;
}

namespace QuenmoorLiveCompile {

class SwapQuantize {
public:
    enum class Kind { immediate, nextBeat, nextBar };

    static SwapQuantize immediate() noexcept { return SwapQuantize(Kind::immediate, 0); }
    static SwapQuantize nextBeat() noexcept { return SwapQuantize(Kind::nextBeat, 0); }
    /// A bar of fewer than 2 beats is one beat long.
    static SwapQuantize nextBar(int64_t beatsPerBar) noexcept {
        return SwapQuantize(Kind::nextBar, beatsPerBar);
    }

    Kind kind() const noexcept { return kind_; }
    /// nextBar: the bar's length in beats as given.
    int64_t beatsPerBar() const noexcept { return beatsPerBar_; }

    /// The beat at which a swap made now happens, on `clock` (whose current beat is b): none for immediate;
    /// floor(b) + 1 for nextBeat; (floor(b / m) + 1) * m for nextBar, with m the bar length (1 below 2).
    /// Strictly after b: a swap at beat 4.0 exactly lands on 5.0 (or the bar after).
    std::optional<double> targetBeat(const QuenmoorSynth::QuenmoorClock& clock) const;
    /// The same from a given current beat.
    std::optional<double> targetBeat(double currentBeat) const noexcept;

    friend bool operator==(const SwapQuantize&, const SwapQuantize&) = default;

private:
    SwapQuantize(Kind kind, int64_t beatsPerBar) noexcept
        : kind_(kind)
        , beatsPerBar_(beatsPerBar) {}

    Kind kind_;
    int64_t beatsPerBar_;
};

} // namespace QuenmoorLiveCompile
