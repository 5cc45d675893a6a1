// The AVX2 form of the side-by-side section kernel (BiquadKernels.hpp). Only these functions are compiled for
// AVX2, so that nothing the rest of the library shares (inline functions, templates) is, and a processor
// without AVX2 never reaches an instruction it lacks. FMA stays off: it would round each product and sum once
// instead of twice.
//
// Four sections share a register, one to a lane. The inputs and outputs are moved four samples at a time:
// four loads of four consecutive samples, one from each section's input, turned by a 4×4 transpose into four
// registers of one sample from every section (and back for the outputs), instead of four single loads and
// four single stores per sample. Two registers (up to eight sections) run in one loop, so that each
// register's recursion, the latency of a multiply and two subtractions per sample, overlaps the other's.

#include "QuenmoorSynth/generators/filters/BiquadKernels.hpp"

#include <immintrin.h>

#define QUENMOOR_AVX2 __attribute__((target("avx2")))
#define QUENMOOR_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace QuenmoorSynth {

namespace {

/// Four sections, one per lane. Lanes beyond `lanes` run the silent set on the first section's input and
/// are neither stored nor kept.
struct SectionQuad {
    __m256d b0, b1, b2, a1, a2;
    __m256d x1, x2, y1, y2;
    const double* in[4];
    double* out[4];
    int lanes;
};

QUENMOOR_AVX2_INLINE void loadQuad(SectionQuad& q, int lanes, const BiquadCoeffs* const* coeffs,
                                   BiquadState* const* states, const double* const* inputs,
                                   double* const* outputs) noexcept {
    alignas(32) double v[9][4] = {};
    for (int j = 0; j < 4; ++j) {
        if (j < lanes) {
            const BiquadCoeffs& k = *coeffs[j];
            const BiquadState& s = *states[j];
            v[0][j] = k.nb0;
            v[1][j] = k.nb1;
            v[2][j] = k.nb2;
            v[3][j] = k.na1;
            v[4][j] = k.na2;
            v[5][j] = s.x1;
            v[6][j] = s.x2;
            v[7][j] = s.y1;
            v[8][j] = s.y2;
        }
        q.in[j] = inputs[j < lanes ? j : 0];
        q.out[j] = j < lanes ? outputs[j] : nullptr;
    }
    q.b0 = _mm256_load_pd(v[0]);
    q.b1 = _mm256_load_pd(v[1]);
    q.b2 = _mm256_load_pd(v[2]);
    q.a1 = _mm256_load_pd(v[3]);
    q.a2 = _mm256_load_pd(v[4]);
    q.x1 = _mm256_load_pd(v[5]);
    q.x2 = _mm256_load_pd(v[6]);
    q.y1 = _mm256_load_pd(v[7]);
    q.y2 = _mm256_load_pd(v[8]);
    q.lanes = lanes;
}

QUENMOOR_AVX2_INLINE void keepQuad(const SectionQuad& q, BiquadState* const* states) noexcept {
    alignas(32) double x1[4], x2[4], y1[4], y2[4];
    _mm256_store_pd(x1, q.x1);
    _mm256_store_pd(x2, q.x2);
    _mm256_store_pd(y1, q.y1);
    _mm256_store_pd(y2, q.y2);
    for (int j = 0; j < q.lanes; ++j)
        *states[j] = keptState(x1[j], x2[j], y1[j], y2[j]);
}

/// One sample of every lane: y = ((b1·x1 + b0·x) + b2·x2) − a1·y1 − a2·y2, as runBiquad orders it.
QUENMOOR_AVX2_INLINE __m256d stepQuad(SectionQuad& q, __m256d x) noexcept {
    const __m256d feedForward = _mm256_add_pd(
        _mm256_add_pd(_mm256_mul_pd(q.b1, q.x1), _mm256_mul_pd(q.b0, x)), _mm256_mul_pd(q.b2, q.x2));
    const __m256d y =
        _mm256_sub_pd(_mm256_sub_pd(feedForward, _mm256_mul_pd(q.a1, q.y1)), _mm256_mul_pd(q.a2, q.y2));
    q.x2 = q.x1;
    q.x1 = x;
    q.y2 = q.y1;
    q.y1 = y;
    return y;
}

/// r[j] holds four consecutive samples of lane j; afterwards r[k] holds sample k of every lane.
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

/// Four samples of every lane, from sample i.
QUENMOOR_AVX2_INLINE void stepFour(SectionQuad& q, int64_t i) noexcept {
    __m256d r[4] = {_mm256_loadu_pd(q.in[0] + i), _mm256_loadu_pd(q.in[1] + i), _mm256_loadu_pd(q.in[2] + i),
                    _mm256_loadu_pd(q.in[3] + i)};
    transpose(r);
    r[0] = stepQuad(q, r[0]);
    r[1] = stepQuad(q, r[1]);
    r[2] = stepQuad(q, r[2]);
    r[3] = stepQuad(q, r[3]);
    transpose(r);
    _mm256_storeu_pd(q.out[0] + i, r[0]);
    if (q.lanes > 1) _mm256_storeu_pd(q.out[1] + i, r[1]);
    if (q.lanes > 2) _mm256_storeu_pd(q.out[2] + i, r[2]);
    if (q.lanes > 3) _mm256_storeu_pd(q.out[3] + i, r[3]);
}

/// One sample of every lane, at sample i.
QUENMOOR_AVX2_INLINE void stepOne(SectionQuad& q, int64_t i) noexcept {
    const __m256d y = stepQuad(q, _mm256_set_pd(q.in[3][i], q.in[2][i], q.in[1][i], q.in[0][i]));
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, y);
    for (int j = 0; j < q.lanes; ++j)
        q.out[j][i] = lanes[j];
}

/// One register, or two (`two`) whose recursions overlap. Each register is a variable of its own, so that
/// the compiler keeps its coefficients and memories in registers.
template <bool two>
QUENMOOR_AVX2 void runQuads(int64_t sections, const BiquadCoeffs* const* coeffs, BiquadState* const* states,
                            const double* const* inputs, double* const* outputs, int64_t count) noexcept {
    SectionQuad first;
    SectionQuad second;
    loadQuad(first, static_cast<int>(two ? 4 : sections), coeffs, states, inputs, outputs);
    if constexpr (two)
        loadQuad(second, static_cast<int>(sections - 4), coeffs + 4, states + 4, inputs + 4, outputs + 4);
    int64_t i = 0;
    for (; i + 4 <= count; i += 4) {
        stepFour(first, i);
        if constexpr (two) stepFour(second, i);
    }
    for (; i < count; ++i) {
        stepOne(first, i);
        if constexpr (two) stepOne(second, i);
    }
    keepQuad(first, states);
    if constexpr (two) keepQuad(second, states + 4);
}

} // namespace

QUENMOOR_AVX2 void BiquadKernels::interleavedAvx2(int64_t sections, const BiquadCoeffs* const* coeffs,
                                                  BiquadState* const* states, const double* const* inputs,
                                                  double* const* outputs, int64_t count) noexcept {
    if (sections <= 0) return;
    if (sections <= 4)
        runQuads<false>(sections, coeffs, states, inputs, outputs, count);
    else
        runQuads<true>(sections, coeffs, states, inputs, outputs, count);
}

} // namespace QuenmoorSynth

#undef QUENMOOR_AVX2_INLINE
#undef QUENMOOR_AVX2
