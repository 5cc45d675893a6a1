#pragma once

// Small helpers every spectral stage shares: the single-precision phase constants, the one-step phase wrap,
// conversions of frame values to bin and frame indices that stay defined for every value, and the checks
// of construction sizes.
//
// Phases are single precision and the constants are the Float values nearest 6.283185 and 3.1415925, each a
// little below the exact 2π and π. "Wrapping once" corrects a phase by one turn at most: a value a little
// over π by rounding is not brought back, a difference of exactly 3.1415925 stays as it is.

#include <cmath>
#include <cstdint>

namespace QuenmoorSynth {

inline constexpr float spectralTwoPi = 6.283185f;
inline constexpr float spectralPi = 3.1415925f;

/// One correction by a turn: above π loses 2π, below -π gains it; NaN stays NaN.
inline float wrapPhaseOnce(float phase) noexcept {
    if (phase > spectralPi) return phase - spectralTwoPi;
    if (phase < -spectralPi) return phase + spectralTwoPi;
    return phase;
}

inline bool isSpectralFFTSize(int64_t n) noexcept {
    return n >= 4 && (n & (n - 1)) == 0;
}

/// x rounded to the nearest integer, halves away from zero, limited to [low, high] in floating point before
/// the conversion, so NaN, infinities and huge values are defined: NaN gives `nanValue`.
inline int64_t roundedIndex(double x, int64_t low, int64_t high, int64_t nanValue) noexcept {
    if (std::isnan(x)) return nanValue;
    if (x <= static_cast<double>(low)) return low;
    if (x >= static_cast<double>(high)) return high;
    return static_cast<int64_t>(std::round(x));
}

/// x truncated toward zero, limited likewise; NaN gives `nanValue`.
inline int64_t truncatedIndex(double x, int64_t low, int64_t high, int64_t nanValue) noexcept {
    if (std::isnan(x)) return nanValue;
    if (x <= static_cast<double>(low)) return low;
    if (x >= static_cast<double>(high)) return high;
    return static_cast<int64_t>(std::trunc(x));
}

/// Throws SpectralError::parameter unless fftSize is a power of two of at least 4.
void requireSpectralFFTSize(const char* owner, int64_t fftSize);
/// Throws SpectralError::parameter unless 0 < hopSize < fftSize (fftSize already checked).
void requireHopBelowFFTSize(const char* owner, int64_t hopSize, int64_t fftSize);
/// Throws SpectralError::parameter unless sampleRate is finite and above 0.
void requirePositiveSampleRate(const char* owner, double sampleRate);

} // namespace QuenmoorSynth
