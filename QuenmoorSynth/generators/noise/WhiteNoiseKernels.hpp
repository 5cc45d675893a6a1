#pragma once

// Several white noises drawn side by side (WhiteNoise::Audio's computation together, InterleavedGenerator),
// in two forms: one noise to a 64-bit register, or four to an AVX2 register. WhiteNoise chooses by what the
// processor can do; the tests compare the two. Both draw, for each noise, exactly what xorshift64Next draws:
// the same steps, and each word converted to the nearest double as QuenmoorRandom::wordToDouble converts it.
// Internal: WhiteNoise.cpp's, and the noise tests'.

#include <cstdint>

namespace QuenmoorSynth::WhiteNoiseKernels {

/// Most noises one call draws.
inline constexpr int64_t maxVoices = 8;

/// `count` bipolar draws of each of `voices` noises (1 to maxVoices): out[j][i] from *states[j], which is
/// left at the last step taken.
void drawTogetherScalar(double* const* out, uint64_t* const* states, int64_t voices, int64_t count) noexcept;

/// As drawTogetherScalar, four noises to an AVX2 register. Only on a processor with AVX2.
void drawTogetherAvx2(double* const* out, uint64_t* const* states, int64_t voices, int64_t count) noexcept;

} // namespace QuenmoorSynth::WhiteNoiseKernels
