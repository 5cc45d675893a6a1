// The AVX2 form of the side-by-side frequency-modulated sines (ModulatedSineKernels.hpp). Only these
// functions are compiled for AVX2, so that nothing the rest of the library shares is; FMA stays off.
//
// A linear reading needs T[i] and T[i + 1]: one 16-byte load brings both, and two unpacks sort the four
// lanes' pairs into a register of T[i] and one of T[i + 1]. Only at i = N - 1 does the neighbour wrap to
// T[0]; when a lane is there (a phase in the last frame of the table), the four lanes read their neighbours
// one by one.
//
// The wrap of a carrier's phase, lane by lane as the oscillator alone wraps it: one subtraction of N at N or
// above; a phase in (-N, 0) gets N added, which is what the remainder step gives there (fmod leaves it as it
// is); any other lane (beyond one table, exactly -N, not finite, or a tiny negative phase that rounds up to
// N) takes the remainder step itself. FM swings a carrier's frequency below zero for much of every cycle, so
// phases fall below 0 often and irregularly; only the other cases leave the loop.

#include "QuenmoorSynth/generators/oscillators/ModulatedSineKernels.hpp"

#include <immintrin.h>

#define QUENMOOR_AVX2 __attribute__((target("avx2")))
#define QUENMOOR_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace QuenmoorSynth::ModulatedSineKernels {

namespace {

/// The tables four lanes read and their masks.
struct LaneTables {
    const double* table[4];
    __m128i mask;
};

/// Each lane's T[i] and T[(i + 1) AND mask], read one by one: some lane is at the table's last frame.
[[gnu::noinline, gnu::cold]] QUENMOOR_AVX2 void readNeighboursApart(__m128i index, const LaneTables& lanes,
                                                                    __m256d* b, __m256d* c) noexcept {
    alignas(16) int32_t i[4];
    alignas(16) int32_t mask[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(i), index);
    _mm_store_si128(reinterpret_cast<__m128i*>(mask), lanes.mask);
    *b = _mm256_setr_pd(lanes.table[0][i[0]], lanes.table[1][i[1]], lanes.table[2][i[2]],
                        lanes.table[3][i[3]]);
    *c = _mm256_setr_pd(lanes.table[0][(i[0] + 1) & mask[0]], lanes.table[1][(i[1] + 1) & mask[1]],
                        lanes.table[2][(i[2] + 1) & mask[2]], lanes.table[3][(i[3] + 1) & mask[3]]);
}

/// T[i] + (T[i+1] - T[i]) * f at each lane's phase (finite, 0 <= p <= N <= 2^30).
QUENMOOR_AVX2_INLINE __m256d readLinear(__m256d p, const LaneTables& lanes) noexcept {
    const __m128i whole = _mm256_cvttpd_epi32(p);
    const __m256d fraction = _mm256_sub_pd(p, _mm256_cvtepi32_pd(whole));
    const __m128i i = _mm_and_si128(whole, lanes.mask);
    __m256d b;
    __m256d c;
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(i, lanes.mask)) == 0) [[likely]] {
        // Through memory: one store and four loads, where taking the indices out of the register one by one
        // costs two instructions each.
        alignas(32) int64_t at[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(at), _mm256_cvtepi32_epi64(i));
        const __m128d pair0 = _mm_loadu_pd(lanes.table[0] + at[0]);
        const __m128d pair1 = _mm_loadu_pd(lanes.table[1] + at[1]);
        const __m128d pair2 = _mm_loadu_pd(lanes.table[2] + at[2]);
        const __m128d pair3 = _mm_loadu_pd(lanes.table[3] + at[3]);
        const __m256d pairs02 = _mm256_insertf128_pd(_mm256_castpd128_pd256(pair0), pair2, 1);
        const __m256d pairs13 = _mm256_insertf128_pd(_mm256_castpd128_pd256(pair1), pair3, 1);
        b = _mm256_unpacklo_pd(pairs02, pairs13);
        c = _mm256_unpackhi_pd(pairs02, pairs13);
    } else {
        readNeighboursApart(i, lanes, &b, &c);
    }
    return _mm256_add_pd(b, _mm256_mul_pd(_mm256_sub_pd(c, b), fraction));
}

QUENMOOR_AVX2_INLINE __m256d loadLanes(const double* const* from, int64_t k) noexcept {
    const __m128d low = _mm_loadh_pd(_mm_load_sd(from[0] + k), from[1] + k);
    const __m128d high = _mm_loadh_pd(_mm_load_sd(from[2] + k), from[3] + k);
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(low), high, 1);
}

QUENMOOR_AVX2_INLINE void storeLanes(__m256d x, double* const* to, int64_t k) noexcept {
    const __m128d low = _mm256_castpd256_pd128(x);
    const __m128d high = _mm256_extractf128_pd(x, 1);
    _mm_storel_pd(to[0] + k, low);
    _mm_storeh_pd(to[1] + k, low);
    _mm_storel_pd(to[2] + k, high);
    _mm_storeh_pd(to[3] + k, high);
}

/// The lanes of `wrapped` outside [0, N) replaced by the remainder step of `subtracted` (the phase after the
/// subtraction of N, before anything was added).
[[gnu::noinline, gnu::cold]] QUENMOOR_AVX2 __m256d remainderLanes(__m256d wrapped, __m256d subtracted,
                                                                  __m256d n) noexcept {
    alignas(32) double lanes[4];
    alignas(32) double from[4];
    alignas(32) double length[4];
    _mm256_store_pd(lanes, wrapped);
    _mm256_store_pd(from, subtracted);
    _mm256_store_pd(length, n);
    for (int j = 0; j < 4; ++j)
        if (!(lanes[j] >= 0.0 && lanes[j] < length[j])) lanes[j] = phaseRemainder(from[j], length[j]);
    return _mm256_load_pd(lanes);
}

/// Four voices: the carriers' state, and their modulators' when they run in the loop.
struct Quad {
    LaneTables carriers;
    __m256d phase;
    __m256d n;
    double* out[4];
    const double* gain[4];
    const double* frequency[4];
    double* phaseOf[4];

    LaneTables modulators;
    __m256d modulatorPhase;
    __m256d modulatorIncrement;
    __m256d modulatorN;
    __m256d modulatorMul;
    __m256d modulatorAdd;
    double* modulatorOut[4];
    double* modulatorPhaseOf[4];
};

QUENMOOR_AVX2_INLINE __m128i maskLanes(const Voice* voice, bool ofModulators) noexcept {
    int32_t mask[4];
    for (int j = 0; j < 4; ++j)
        mask[j] = static_cast<int32_t>(ofModulators ? voice[j].modulator->mask : voice[j].mask);
    return _mm_setr_epi32(mask[0], mask[1], mask[2], mask[3]);
}

QUENMOOR_AVX2_INLINE void loadQuad(Quad& q, const Voice* voice, bool modulated) noexcept {
    for (int j = 0; j < 4; ++j) {
        q.carriers.table[j] = voice[j].table;
        q.out[j] = voice[j].out;
        q.gain[j] = voice[j].gain;
        q.frequency[j] = voice[j].frequency;
        q.phaseOf[j] = voice[j].phase;
    }
    q.carriers.mask = maskLanes(voice, false);
    q.phase = _mm256_setr_pd(*voice[0].phase, *voice[1].phase, *voice[2].phase, *voice[3].phase);
    q.n = _mm256_setr_pd(voice[0].n, voice[1].n, voice[2].n, voice[3].n);
    if (!modulated) return;
    const Modulator* m[4] = {voice[0].modulator, voice[1].modulator, voice[2].modulator, voice[3].modulator};
    for (int j = 0; j < 4; ++j) {
        q.modulators.table[j] = m[j]->table;
        q.modulatorOut[j] = m[j]->out;
        q.modulatorPhaseOf[j] = m[j]->phase;
    }
    q.modulators.mask = maskLanes(voice, true);
    q.modulatorPhase = _mm256_setr_pd(*m[0]->phase, *m[1]->phase, *m[2]->phase, *m[3]->phase);
    q.modulatorIncrement = _mm256_setr_pd(m[0]->increment, m[1]->increment, m[2]->increment, m[3]->increment);
    q.modulatorN = _mm256_setr_pd(m[0]->n, m[1]->n, m[2]->n, m[3]->n);
    q.modulatorMul = _mm256_setr_pd(m[0]->m, m[1]->m, m[2]->m, m[3]->m);
    q.modulatorAdd = _mm256_setr_pd(m[0]->a, m[1]->a, m[2]->a, m[3]->a);
}

QUENMOOR_AVX2_INLINE void storePhases(__m256d phase, double* const* to) noexcept {
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, phase);
    for (int j = 0; j < 4; ++j)
        *to[j] = lanes[j];
}

/// One sample of four voices: the carriers' samples, also stored in their blocks unless they go into a sum.
template <bool modulated, bool storeModulators, bool toSum>
QUENMOOR_AVX2_INLINE __m256d step(Quad& q, int64_t k, __m256d rate) noexcept {
    const __m256d zero = _mm256_setzero_pd();
    __m256d frequency;
    if constexpr (modulated) {
        const __m256d x = readLinear(q.modulatorPhase, q.modulators);
        frequency = _mm256_add_pd(_mm256_mul_pd(x, q.modulatorMul), q.modulatorAdd);
        if constexpr (storeModulators) storeLanes(frequency, q.modulatorOut, k);
        const __m256d advanced = _mm256_add_pd(q.modulatorPhase, q.modulatorIncrement);
        q.modulatorPhase = _mm256_sub_pd(
            advanced, _mm256_and_pd(_mm256_cmp_pd(advanced, q.modulatorN, _CMP_GE_OQ), q.modulatorN));
    } else {
        frequency = loadLanes(q.frequency, k);
    }
    const __m256d sample = _mm256_mul_pd(readLinear(q.phase, q.carriers), loadLanes(q.gain, k));
    if constexpr (!toSum) storeLanes(sample, q.out, k);

    // Both corrections are made from the advanced phase at once and one is chosen, so that the phase's
    // recursion waits for one addition, one comparison and one blend per sample. At N or above the
    // subtraction leaves the phase at 0 or above, where no addition applies.
    const __m256d n = q.n;
    const __m256d advanced = _mm256_add_pd(q.phase, _mm256_div_pd(_mm256_mul_pd(frequency, n), rate));
    const __m256d subtracted = _mm256_sub_pd(advanced, n);
    const __m256d added = _mm256_add_pd(advanced, n);
    const __m256d atTop = _mm256_cmp_pd(advanced, n, _CMP_GE_OQ);
    const __m256d below = _mm256_and_pd(_mm256_cmp_pd(advanced, zero, _CMP_LT_OQ),
                                        _mm256_cmp_pd(advanced, _mm256_sub_pd(zero, n), _CMP_GT_OQ));
    __m256d wrapped = _mm256_blendv_pd(_mm256_blendv_pd(advanced, added, below), subtracted, atTop);
    const __m256d inside =
        _mm256_and_pd(_mm256_cmp_pd(wrapped, zero, _CMP_GE_OQ), _mm256_cmp_pd(wrapped, n, _CMP_LT_OQ));
    if (_mm256_movemask_pd(inside) != 15) [[unlikely]]
        wrapped = remainderLanes(wrapped, _mm256_blendv_pd(advanced, subtracted, atTop), n);
    q.phase = wrapped;
    return sample;
}

/// `sum`, when not null, takes the first `summed` lanes' samples instead of their blocks: sum[k] = sum[k] +
/// x[k] for each lane in turn.
template <int quads, bool modulated, bool storeModulators, bool toSum>
QUENMOOR_AVX2 void runQuads(const Voice* voice, int64_t count, double sr, double* sum,
                            int64_t summed) noexcept {
    Quad q[quads];
    for (int i = 0; i < quads; ++i)
        loadQuad(q[i], voice + 4 * i, modulated);
    const __m256d rate = _mm256_set1_pd(sr);
    for (int64_t k = 0; k < count; ++k) {
        alignas(32) double samples[4 * quads];
#pragma GCC unroll 2
        for (int i = 0; i < quads; ++i) {
            const __m256d x = step<modulated, storeModulators, toSum>(q[i], k, rate);
            if constexpr (toSum) _mm256_store_pd(samples + 4 * i, x);
        }
        if constexpr (toSum) {
            double total = sum[k];
            for (int64_t j = 0; j < summed; ++j)
                total = total + samples[j];
            sum[k] = total;
        }
    }
    for (int i = 0; i < quads; ++i) {
        storePhases(q[i].phase, q[i].phaseOf);
        if constexpr (modulated) storePhases(q[i].modulatorPhase, q[i].modulatorPhaseOf);
    }
}

template <bool modulated, bool storeModulators, bool toSum>
QUENMOOR_AVX2 void runVoices(const Voice* voices, int64_t voiceCount, int64_t count, double sr, double* sum,
                             int64_t summed) noexcept {
    if (voiceCount == mostVoices)
        runQuads<2, modulated, storeModulators, toSum>(voices, count, sr, sum, summed);
    else
        runQuads<1, modulated, storeModulators, toSum>(voices, count, sr, sum, summed);
}

} // namespace

QUENMOOR_AVX2 void modulatedLinearAvx2(const Voice* voices, int64_t voiceCount, bool modulated,
                                       bool storeModulators, int64_t count, double sr) noexcept {
    if (!modulated)
        runVoices<false, false, false>(voices, voiceCount, count, sr, nullptr, 0);
    else if (storeModulators)
        runVoices<true, true, false>(voices, voiceCount, count, sr, nullptr, 0);
    else
        runVoices<true, false, false>(voices, voiceCount, count, sr, nullptr, 0);
}

QUENMOOR_AVX2 void modulatedLinearIntoSumAvx2(const Voice* voices, int64_t voiceCount, int64_t summed,
                                              bool storeModulators, int64_t count, double sr,
                                              double* sum) noexcept {
    if (storeModulators)
        runVoices<true, true, true>(voices, voiceCount, count, sr, sum, summed);
    else
        runVoices<true, false, true>(voices, voiceCount, count, sr, sum, summed);
}

} // namespace QuenmoorSynth::ModulatedSineKernels
