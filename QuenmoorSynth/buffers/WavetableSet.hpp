#pragma once

// WavetableSet: the ordered single-cycle tables a morphing wavetable oscillator crossfades between. All
// tables are one-channel buffers of the same length; the set shares them, it does not copy them. Sets are
// built on the caller's thread before the oscillator is made.

#include "QuenmoorSynth/platform/Error.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace QuenmoorSynth {

class QuenmoorBuffer;

/// A set, or a builder's arguments, that break the set's invariant; tables and matrices come from user
/// code and graph text, so they are refused rather than trusted.
class WavetableSetError : public Error {
public:
    using Error::Error;
};

class WavetableSet {
public:
    /// Throws WavetableSetError unless there is at least one buffer and every buffer is present, has one
    /// channel and the frame count of the first.
    explicit WavetableSet(std::vector<std::shared_ptr<QuenmoorBuffer>> buffers);

    const std::vector<std::shared_ptr<QuenmoorBuffer>>& buffers() const noexcept { return buffers_; }
    int64_t count() const noexcept { return static_cast<int64_t>(buffers_.size()); }
    /// Frames of each table.
    int64_t tableSize() const noexcept;

    /// `steps` tables fading linearly from a to b (steps > 1; one-channel sources of equal length): table i
    /// is a * (1 - t) + b * t with t = i / (steps - 1), so the first equals a and the last equals b.
    static WavetableSet interpolating(const QuenmoorBuffer& from, const QuenmoorBuffer& to, int64_t steps);
    /// `steps` copies of a one-channel table, copy b starting b / steps of a period later (truncated to a
    /// whole frame).
    static WavetableSet rotatingPhases(const QuenmoorBuffer& buffer, int64_t steps);
    /// One table per row: harmonics 1, 2, ... with the row's amplitudes, each table peak-normalised on its
    /// own (an all-zero row gives a silent table). Rows must be non-empty and of equal length.
    static WavetableSet fromPartialMatrix(const std::vector<std::vector<double>>& partials,
                                          int64_t tableSize);

private:
    std::vector<std::shared_ptr<QuenmoorBuffer>> buffers_;
};

} // namespace QuenmoorSynth
