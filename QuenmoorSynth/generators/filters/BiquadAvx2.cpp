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

#include <cstddef>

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

// A section's coefficients and memory are read and written as rows of four doubles, turned into one lane of
// each register by the same transpose.
static_assert(sizeof(BiquadState) == 4 * sizeof(double) && offsetof(BiquadState, x1) == 0 &&
              offsetof(BiquadState, x2) == 8 && offsetof(BiquadState, y1) == 16 &&
              offsetof(BiquadState, y2) == 24);
static_assert(offsetof(BiquadCoeffs, nb0) == 0 && offsetof(BiquadCoeffs, nb1) == 8 &&
              offsetof(BiquadCoeffs, nb2) == 16 && offsetof(BiquadCoeffs, na1) == 24);

/// What the lanes a partly filled register leaves empty run: the silent set from rest.
const BiquadCoeffs silentSet{};
const BiquadState rest{};

QUENMOOR_AVX2_INLINE void loadQuad(SectionQuad& q, int lanes, const BiquadCoeffs* const* coeffs,
                                   BiquadState* const* states, const double* const* inputs,
                                   double* const* outputs) noexcept {
    const BiquadCoeffs* k[4];
    const BiquadState* s[4];
    for (int j = 0; j < 4; ++j) {
        k[j] = j < lanes ? coeffs[j] : &silentSet;
        s[j] = j < lanes ? states[j] : &rest;
        q.in[j] = inputs[j < lanes ? j : 0];
        q.out[j] = j < lanes ? outputs[j] : nullptr;
    }
    __m256d r[4] = {_mm256_loadu_pd(&k[0]->nb0), _mm256_loadu_pd(&k[1]->nb0), _mm256_loadu_pd(&k[2]->nb0),
                    _mm256_loadu_pd(&k[3]->nb0)};
    transpose(r);
    q.b0 = r[0];
    q.b1 = r[1];
    q.b2 = r[2];
    q.a1 = r[3];
    q.a2 = _mm256_set_pd(k[3]->na2, k[2]->na2, k[1]->na2, k[0]->na2);
    __m256d m[4] = {_mm256_loadu_pd(&s[0]->x1), _mm256_loadu_pd(&s[1]->x1), _mm256_loadu_pd(&s[2]->x1),
                    _mm256_loadu_pd(&s[3]->x1)};
    transpose(m);
    q.x1 = m[0];
    q.x2 = m[1];
    q.y1 = m[2];
    q.y2 = m[3];
    q.lanes = lanes;
}

/// keptState for every lane: a memory that is not finite starts again from rest, outputs below 1e-30 become
/// 0.
QUENMOOR_AVX2_INLINE void keepQuad(const SectionQuad& q, BiquadState* const* states) noexcept {
    __m256d m[4] = {q.x1, q.x2, q.y1, q.y2};
    transpose(m);
    const __m256d zero = _mm256_setzero_pd();
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFF));
    // Only the outputs (the upper two doubles of a row) are flushed.
    const __m256d flushFloor = _mm256_set_pd(1e-30, 1e-30, 0.0, 0.0);
    for (int j = 0; j < q.lanes; ++j) {
        // v − v is 0 for a finite v and NaN for an infinite one or a NaN.
        const bool finite =
            _mm256_movemask_pd(_mm256_cmp_pd(_mm256_sub_pd(m[j], m[j]), zero, _CMP_EQ_OQ)) == 0xF;
        const __m256d tiny = _mm256_cmp_pd(_mm256_and_pd(m[j], magnitude), flushFloor, _CMP_LT_OQ);
        _mm256_storeu_pd(&states[j]->x1, finite ? _mm256_andnot_pd(tiny, m[j]) : zero);
    }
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
