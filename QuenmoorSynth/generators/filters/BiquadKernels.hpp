#pragma once

// The two forms of the kernel that runs several second-order sections side by side (runBiquadsInterleaved,
// Biquad.hpp), which chooses between them by what the processor can do. Declared here for the tests that
// compare them; nothing else calls them directly.
// Internal: Biquad.cpp's, and the filter tests'.
//
// Both give bit for bit what runBiquad gives each section alone: every lane computes the same products and
// sums in the same order, and neither fuses a multiply with an add (a fused multiply-add rounds once and
// would change the results).

#include "QuenmoorSynth/generators/filters/Biquad.hpp"

#include <cstdint>

namespace QuenmoorSynth::BiquadKernels {

/// Most sections one call runs side by side.
inline constexpr int64_t maxSections = 8;

/// Two sections to an SSE2 register, every register's recursion in one loop. Any processor.
void interleavedSse2(int64_t sections, const BiquadCoeffs* const* coeffs, BiquadState* const* states,
                     const double* const* inputs, double* const* outputs, int64_t count) noexcept;

/// Four sections to an AVX2 register (up to two registers in one loop), the inputs and outputs moved four
/// samples at a time. Only on a processor with AVX2 (processorHasAvx2()).
void interleavedAvx2(int64_t sections, const BiquadCoeffs* const* coeffs, BiquadState* const* states,
                     const double* const* inputs, double* const* outputs, int64_t count) noexcept;

} // namespace QuenmoorSynth::BiquadKernels
