#pragma once

// What the algorithmic reverbs share: a delay line with one moving index, the limits on their sizes, and the
// rule that brings a reverb whose state stopped being finite back to rest.

#include "QuenmoorSynth/platform/Defaults.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace QuenmoorSynth {

/// The longest line a reverb makes, in samples: 10 s at 192 kHz. Lengths from arguments (pre-delays,
/// spreads) are refused beyond it before anything is allocated.
inline constexpr int64_t reverbMaxLineSamples = 1'920'000;

/// ln 0.001: the gain of a 60 dB decay.
inline constexpr double reverbLnOneThousandth = -6.907755278982137;

/// A line of `size` zeros with an index that advances by one and wraps at the end.
struct ReverbLine {
    std::vector<double> buffer;
    int64_t pos = 0;
    int64_t size = 1;

    ReverbLine() = default;
    explicit ReverbLine(int64_t length)
        : buffer(static_cast<size_t>(length), 0.0)
        , pos(0)
        , size(length) {}

    double& current() noexcept { return buffer[static_cast<size_t>(pos)]; }
    void advance() noexcept { pos = pos + 1 == size ? 0 : pos + 1; }
    /// The value `back` places behind the index (0 ≤ back < size).
    double behind(int64_t back) const noexcept {
        const int64_t at = pos - back;
        return buffer[static_cast<size_t>(at < 0 ? at + size : at)];
    }
    void clear() noexcept {
        std::fill(buffer.begin(), buffer.end(), 0.0);
        pos = 0;
    }
};

/// Watches the values written into recursive state during a block: a NaN or an infinity among them shows
/// afterwards (v − v is 0 for every finite v and NaN otherwise), at the cost of one addition per value.
struct FiniteWatch {
    double sum = 0.0;
    void see(double value) noexcept { sum += value - value; }
    bool sawNonFinite() const noexcept { return sum != sum; }
};

/// Stores v, flushed to 0 below 1e-30, and shows it to the watch.
inline double flushed(double value, FiniteWatch& watch) noexcept {
    watch.see(value);
    return denormalsToZero(value);
}

/// The sample rates the reverbs are sized for: above 0 and at most quenmoorMaxSupportedSampleRate.
inline bool isReverbSampleRate(double sampleRate) noexcept {
    return sampleRate > 0.0 && sampleRate <= quenmoorMaxSupportedSampleRate;
}

/// A value clamped to 0 … 1; NaN gives 1.
inline double unitOrOne(double value) noexcept {
    if (std::isnan(value) || value >= 1.0) return 1.0;
    return value > 0.0 ? value : 0.0;
}

} // namespace QuenmoorSynth
