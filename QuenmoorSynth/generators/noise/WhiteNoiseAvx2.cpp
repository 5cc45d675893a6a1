// The AVX2 form of the side-by-side white-noise draw (WhiteNoiseKernels.hpp): four xorshift states to a
// register, two registers in one loop. Only these functions are compiled for AVX2, so that nothing the rest
// of the library shares is.
//
// AVX2 has no conversion of an unsigned 64-bit word to a double. Each word is split into its two 32-bit
// halves, each made exact as a double by placing it in the mantissa of a power of two (2^84 for the high
// half, 2^52 for the low one) and subtracting that power again; the two exact halves are then added in one
// rounding, which is the nearest double to the whole word, ties to even, as the scalar conversion gives it.

#include "QuenmoorSynth/generators/noise/WhiteNoiseKernels.hpp"

#include <immintrin.h>

#define QUENMOOR_AVX2 __attribute__((target("avx2")))
#define QUENMOOR_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace QuenmoorSynth {

namespace {

/// 2^84 + 2^52: the two powers the halves were placed on.
constexpr double bothPowers = 0x1.00000001p84;
/// 2^-63: twice the 2^-64 by which QuenmoorRandom::unit scales a word.
constexpr double twiceWordScale = 0x1p-63;

/// Four noises, one per lane. Lanes beyond `lanes` draw from a zero state and are neither stored nor kept.
struct NoiseQuad {
    __m256i state;
    double* out[4];
    int lanes;
};

QUENMOOR_AVX2_INLINE __m256d drawQuad(NoiseQuad& q) noexcept {
    __m256i x = q.state;
    x = _mm256_xor_si256(x, _mm256_slli_epi64(x, 13));
    x = _mm256_xor_si256(x, _mm256_srli_epi64(x, 7));
    x = _mm256_xor_si256(x, _mm256_slli_epi64(x, 17));
    q.state = x;
    const __m256i high = _mm256_or_si256(_mm256_srli_epi64(x, 32), _mm256_set1_epi64x(0x4530000000000000));
    // The low half under the upper 32 bits of 2^52, whose lower 32 bits are zero.
    const __m256i low = _mm256_blend_epi32(x, _mm256_set1_epi64x(0x4330000000000000), 0xAA);
    const __m256d word = _mm256_add_pd(_mm256_sub_pd(_mm256_castsi256_pd(high), _mm256_set1_pd(bothPowers)),
                                       _mm256_castsi256_pd(low));
    // u + u with u = word·2^-64 is word·2^-63 exactly: both scalings are by powers of two.
    return _mm256_sub_pd(_mm256_mul_pd(word, _mm256_set1_pd(twiceWordScale)), _mm256_set1_pd(1.0));
}

/// r[k] holds draw k of every lane; afterwards r[j] holds four consecutive draws of lane j.
QUENMOOR_AVX2_INLINE void transpose(__m256d r[4]) noexcept {
    const __m256d t0 = _mm256_unpacklo_pd(r[0], r[1]);
    const __m256d t1 = _mm256_unpackhi_pd(r[0], r[1]);
    const __m256d t2 = _mm256_unpacklo_pd(r[2], r[3]);
    const __m256d t3 = _mm256_unpackhi_pd(r[2], r[3]);
    r[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
    r[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
    r[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
    r[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

QUENMOOR_AVX2_INLINE void loadQuad(NoiseQuad& q, int lanes, double* const* out,
                                   uint64_t* const* states) noexcept {
    alignas(32) uint64_t words[4] = {};
    for (int j = 0; j < 4; ++j) {
        words[j] = j < lanes ? *states[j] : 0;
        q.out[j] = j < lanes ? out[j] : nullptr;
    }
    q.state = _mm256_load_si256(reinterpret_cast<const __m256i*>(words));
    q.lanes = lanes;
}

QUENMOOR_AVX2_INLINE void keepQuad(const NoiseQuad& q, uint64_t* const* states) noexcept {
    alignas(32) uint64_t words[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(words), q.state);
    for (int j = 0; j < q.lanes; ++j)
        *states[j] = words[j];
}

/// Four draws of every lane, stored from sample i.
QUENMOOR_AVX2_INLINE void drawFour(NoiseQuad& q, int64_t i) noexcept {
    __m256d r[4];
    r[0] = drawQuad(q);
    r[1] = drawQuad(q);
    r[2] = drawQuad(q);
    r[3] = drawQuad(q);
    transpose(r);
    _mm256_storeu_pd(q.out[0] + i, r[0]);
    if (q.lanes > 1) _mm256_storeu_pd(q.out[1] + i, r[1]);
    if (q.lanes > 2) _mm256_storeu_pd(q.out[2] + i, r[2]);
    if (q.lanes > 3) _mm256_storeu_pd(q.out[3] + i, r[3]);
}

QUENMOOR_AVX2_INLINE void drawOne(NoiseQuad& q, int64_t i) noexcept {
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, drawQuad(q));
    for (int j = 0; j < q.lanes; ++j)
        q.out[j][i] = lanes[j];
}

/// One register, or two (`two`) whose steps overlap; each a variable of its own, kept in registers.
template <bool two>
QUENMOOR_AVX2 void drawQuads(double* const* out, uint64_t* const* states, int64_t voices,
                             int64_t count) noexcept {
    NoiseQuad first;
    NoiseQuad second;
    loadQuad(first, static_cast<int>(two ? 4 : voices), out, states);
    if constexpr (two) loadQuad(second, static_cast<int>(voices - 4), out + 4, states + 4);
    int64_t i = 0;
    for (; i + 4 <= count; i += 4) {
        drawFour(first, i);
        if constexpr (two) drawFour(second, i);
    }
    for (; i < count; ++i) {
        drawOne(first, i);
        if constexpr (two) drawOne(second, i);
    }
    keepQuad(first, states);
    if constexpr (two) keepQuad(second, states + 4);
}

} // namespace

QUENMOOR_AVX2 void WhiteNoiseKernels::drawTogetherAvx2(double* const* out, uint64_t* const* states,
                                                       int64_t voices, int64_t count) noexcept {
    if (voices <= 0) return;
    if (voices <= 4)
        drawQuads<false>(out, states, voices, count);
    else
        drawQuads<true>(out, states, voices, count);
}

} // namespace QuenmoorSynth

#undef QUENMOOR_AVX2_INLINE
#undef QUENMOOR_AVX2
