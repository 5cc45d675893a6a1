#pragma once

// Second-order sections: the coefficient records every biquad-based filter shares, the cookbook designs, and
// the per-block kernel.
//
// A section computes, in direct form I,
//     y = ((nb1·x1 + nb0·x) + nb2·x2) − na1·y1 − na2·y2
// with coefficients already divided by a0 (the cookbook's a1 and a2 keep their sign and are subtracted). The
// summation order is fixed so that results are the same on every build. Only the output memories y1 and y2
// are flushed to 0 below 1e-30, once at the end of a block; the input memories keep the signal as it was.
//
// Designs follow the audio EQ cookbook: ω0 = f·2π/sr, s = sin ω0, c = cos ω0, α from the width. A frequency
// at or below 0, above 0.4995·sr, or NaN gives the silent set (all zeros), as does any design that does not
// come out finite (a NaN width or gain, a gain so large that the coefficients overflow): a section running
// the silent set outputs 0 and its output memories become 0, so it resumes cleanly once the parameters are
// usable again. Q and bandwidth are floored at 1e-6.

#include "QuenmoorSynth/graph/SampleBlock.hpp"

#include <cstdint>

namespace QuenmoorSynth {

/// Feed-forward nb0..nb2 and feedback na1, na2, each divided by a0. All zeros is the silent set.
struct BiquadCoeffs {
    double nb0 = 0.0;
    double nb1 = 0.0;
    double nb2 = 0.0;
    double na1 = 0.0;
    double na2 = 0.0;

    bool operator==(const BiquadCoeffs&) const = default;
};

/// The memory of a second-order section: the last two inputs and the last two outputs (before any
/// multiply-add).
struct BiquadState {
    double x1 = 0.0;
    double x2 = 0.0;
    double y1 = 0.0;
    double y2 = 0.0;
};

/// The memory of a first-order section.
struct FirstOrderState {
    double x1 = 0.0;
    double y1 = 0.0;
};

/// The memory a section keeps after a block: denormal outputs flushed to 0, and a memory that is no longer
/// finite (a NaN or infinite input or design went through) started again from rest, so the section recovers
/// on the next block instead of carrying the NaN for good.
BiquadState keptState(double x1, double x2, double y1, double y2) noexcept;
FirstOrderState keptState(double x1, double y1) noexcept;

namespace BiquadDesign {

/// Low-pass, high-pass, notch and all-pass with a Q: α = s / (2·max(Q, 1e-6)).
BiquadCoeffs lowPass(double freq, double q, double sampleRate) noexcept;
BiquadCoeffs highPass(double freq, double q, double sampleRate) noexcept;
BiquadCoeffs notch(double freq, double q, double sampleRate) noexcept;
BiquadCoeffs allPass(double freq, double q, double sampleRate) noexcept;

/// Band-pass with a peak gain of 1. `width` is a bandwidth in octaves when `widthIsBandwidth`, else a Q.
/// With s' = max(|s|, 1e-10) and W = max(width, 1e-6): α = s'·sinh(ω0·W·ln2/2 / s') or α = s' / (2W).
BiquadCoeffs bandPass(double freq, double width, bool widthIsBandwidth, double sampleRate) noexcept;
/// Band-pass with constant skirt gain (the peak gain is Q): numerator ±s/2; α = s / (2W) in Q mode.
BiquadCoeffs bandPassSkirt(double freq, double width, bool widthIsBandwidth, double sampleRate) noexcept;

/// Peaking equaliser: A = 10^(gain/40), α = s / (2·max(Q, 1e-6)); magnitude A² at the centre.
BiquadCoeffs peakingEQ(double freq, double gainDB, double q, double sampleRate) noexcept;

/// The smallest R = (A + 1/A)(1/S − 1) + 2 a shelf is designed with. A slope too steep for its gain makes R
/// zero or negative, which would leave the section without damping (both poles on the unit circle, ringing
/// for ever); the floor keeps the poles inside, as a resonance of Q 1/√R = 100 at the corner.
inline constexpr double shelfMinimumR = 1e-4;

/// Shelves with the cookbook's slope S (1 is the steepest without overshoot; S must be above 0, values below
/// 1e-6 are raised to it): magnitude A² below (low shelf) or above (high shelf) the corner, 1 on the other
/// side.
BiquadCoeffs lowShelf(double freq, double gainDB, double slope, double sampleRate) noexcept;
BiquadCoeffs highShelf(double freq, double gainDB, double slope, double sampleRate) noexcept;

} // namespace BiquadDesign

/// Runs the section over `count` samples of `input` (samples it does not deliver read as 0) into `out`, then
/// flushes the output memories. `out` must not overlap the input.
void runBiquad(const BiquadCoeffs& coeffs, BiquadState& state, ChannelView input, double* out,
               int64_t count) noexcept;

/// runBiquad for `sections` sections at once, each on its own input of at least `count` samples, up to eight
/// side by side in one loop: the recursions overlap instead of waiting for one another. Four to an AVX2
/// register where the processor has AVX2, two to an SSE2 register where it has not (BiquadKernels.hpp). Bit
/// for bit the results of running them one after the other. No output may overlap any input.
void runBiquadsInterleaved(int64_t sections, const BiquadCoeffs* const* coeffs, BiquadState* const* states,
                           const double* const* inputs, double* const* outputs, int64_t count) noexcept;

/// As runBiquad, with every coefficient moving in a straight line from `start` (sample 0) to `end` (sample
/// count − 1): each sample adds (end − start)/(count − 1) to the coefficients it used.
void runBiquadRamped(const BiquadCoeffs& start, const BiquadCoeffs& end, BiquadState& state,
                     ChannelView input, double* out, int64_t count) noexcept;

} // namespace QuenmoorSynth
