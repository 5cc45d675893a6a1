#include "QuenmoorSynth/generators/oscillators/OscSin.hpp"

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/oscillators/ModulatedSineKernels.hpp"
#include "QuenmoorSynth/generators/oscillators/OscillatorTableError.hpp"
#include "QuenmoorSynth/graph/ControlRamp.hpp"
#include "QuenmoorSynth/graph/RenderTiming.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"
#include "QuenmoorSynth/platform/Defaults.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"
#include "QuenmoorSynth/platform/ProcessorFeatures.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace QuenmoorSynth {

const std::shared_ptr<QuenmoorBuffer>& oscSinDefaultTable() {
    // Never destroyed: generators released by other static destructors at exit may still hold it.
    static const std::shared_ptr<QuenmoorBuffer>* const table = [] {
        auto buffer = std::make_shared<QuenmoorBuffer>(quenmoorDefaultTableSize, 1);
        buffer->fillSine();
        return new std::shared_ptr<QuenmoorBuffer>(std::move(buffer));
    }();
    return *table;
}

[[gnu::noinline, gnu::cold]] double ModulatedSineKernels::phaseRemainder(double p, double n) noexcept {
    if (!std::isfinite(p)) return 0.0;
    double r = std::fmod(p, n);
    if (r < 0.0) r += n;
    return r;
}

namespace {

/// A number, or a generator (computed when pulled, never a closure or provider read per call).
bool isNumberOrGenerator(const ValidGeneratorInput& input) noexcept {
    return isPlainNumber(input) || input.isGenerator();
}

/// The remainder step of the wrap: fmod(p, n), plus n when negative; 0 for a phase that is not finite.
inline double remainderTable(double p, double n) noexcept {
    return ModulatedSineKernels::phaseRemainder(p, n);
}

/// p after one increment has been added to it.
inline double wrapTable(double p, double n) noexcept {
    if (p >= n) p -= n;
    if (p >= 0.0 && p < n) [[likely]]
        return p;
    return remainderTable(p, n);
}

std::shared_ptr<QuenmoorBuffer> checkedTable(std::shared_ptr<QuenmoorBuffer> table) {
    if (!table) table = oscSinDefaultTable();
    const int64_t n = table->count();
    if (n < 1 || (n & (n - 1)) != 0 || table->channelCount() != 1)
        throw OscillatorTableError::wrongShape("OscSin", TableRequirement::oneChannelPowerOfTwo,
                                               table->channelCount(), n);
    return table;
}

/// The table at a finite phase 0 <= p <= N.
template <TableInterpolation interpolation>
inline double readTable(const double* __restrict table, int64_t mask, double p) noexcept {
    const int64_t i = static_cast<int64_t>(p);
    if constexpr (interpolation == TableInterpolation::none) {
        return table[i & mask];
    } else if constexpr (interpolation == TableInterpolation::linear) {
        const double f = p - static_cast<double>(i);
        const double b = table[i & mask];
        return b + (table[(i + 1) & mask] - b) * f;
    } else {
        const double f = p - static_cast<double>(i);
        const double a = table[(i - 1) & mask];
        const double b = table[i & mask];
        const double c = table[(i + 1) & mask];
        const double d = table[(i + 2) & mask];
        const double f2 = f * f;
        const double f3 = f2 * f;
        return 0.5 * (((2.0 * b + (c - a) * f) + (((2.0 * a - 5.0 * b) + 4.0 * c) - d) * f2) +
                      (((3.0 * b - a) - 3.0 * c) + d) * f3);
    }
}

double readTableAt(TableInterpolation interpolation, const double* table, int64_t mask, double p) noexcept {
    switch (interpolation) {
    case TableInterpolation::none:
        return readTable<TableInterpolation::none>(table, mask, p);
    case TableInterpolation::linear:
        return readTable<TableInterpolation::linear>(table, mask, p);
    case TableInterpolation::cubic:
        return readTable<TableInterpolation::cubic>(table, mask, p);
    }
    return 0.0;
}

/// count samples read before each increment: per sample (F[k] * N / sr, 0 past the block) or constant.
template <TableInterpolation interpolation, bool incrementPerSample>
void oscillate(double* __restrict out, double& phase, int64_t count, const double* __restrict table,
               int64_t mask, double n, ChannelView frequency, double scale, double increment) noexcept {
    double p = phase;
    for (int64_t k = 0; k < count; ++k) {
        out[k] = readTable<interpolation>(table, mask, p);
        const double inc =
            incrementPerSample ? (k < frequency.length ? frequency.data[k] : 0.0) * n / scale : increment;
        p = wrapTable(p + inc, n);
    }
    phase = p;
}

/// A constant increment of at most half the table: after one subtraction the phase is always back in
/// [0, N) (p <= N and inc <= N/2 put p + inc below 1.5 N, and p + inc - N is exact), so the wrap's range
/// test and remainder can never act and are left out. The same phases as wrapTable, sample for sample.
template <TableInterpolation interpolation>
void oscillateSmallStep(double* __restrict out, double& phase, int64_t count, const double* __restrict table,
                        int64_t mask, double n, double increment) noexcept {
    double p = phase;
    for (int64_t k = 0; k < count; ++k) {
        out[k] = readTable<interpolation>(table, mask, p);
        p += increment;
        if (p >= n) p -= n;
    }
    phase = p;
}

template <TableInterpolation interpolation>
void oscillateWith(double* out, double& phase, int64_t count, const double* table, int64_t mask, double n,
                   ChannelView frequency, double sr, double increment) noexcept {
    if (frequency)
        oscillate<interpolation, true>(out, phase, count, table, mask, n, frequency, sr, increment);
    else if (increment >= 0.0 && increment <= 0.5 * n && phase >= 0.0 && phase <= n)
        oscillateSmallStep<interpolation>(out, phase, count, table, mask, n, increment);
    else
        oscillate<interpolation, false>(out, phase, count, table, mask, n, frequency, sr, increment);
}

} // namespace

OscSin::Base::Base(GeneratorConformance conformance, ValidGeneratorInput freq, double phase,
                   TableInterpolation interpolation, std::shared_ptr<QuenmoorBuffer> table,
                   ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(conformance, 1)
    , _freqInput(freq._resolvedInput())
    , _freqIsGenerator(_freqInput.isGenerator())
    , _freqIsPlainSine([&] {
        const auto* modulator =
            _freqIsGenerator ? dynamic_cast<const Audio*>(_freqInput.generator()) : nullptr;
        return modulator != nullptr && isPlainNumber(modulator->_freqInput) &&
               isPlainNumber(modulator->_mulAdd.mulInput) && isPlainNumber(modulator->_mulAdd.addInput) &&
               modulator->_interpolation == TableInterpolation::linear;
    }())
    , _interpolation(interpolation)
    , _sineTable(checkedTable(std::move(table)))
    , _phase([&] {
        const double n = static_cast<double>(_sineTable->count());
        double start = std::fmod(phase * n, n);
        if (start < 0.0) start += n;
        return std::isfinite(start) ? start : 0.0;
    }())
    , _mulAdd(std::move(mul), std::move(add)) {}

OscSin::Audio::Audio(ValidGeneratorInput freq, double phase, TableInterpolation interpolation,
                     std::shared_ptr<QuenmoorBuffer> table, ValidGeneratorInput mul, ValidGeneratorInput add)
    : Base(GeneratorConformance::audioGenerator, std::move(freq), phase, interpolation, std::move(table),
           std::move(mul), std::move(add))
    , _reads(combinedReads(inputReads(_freqInput),
                           combinedReads(inputReads(_mulAdd.mulInput), inputReads(_mulAdd.addInput))))
    , _freeFreq(freelyComputed(_freqInput))
    , _freeMul(freelyComputed(_mulAdd.mulInput))
    , _freeAdd(freelyComputed(_mulAdd.addInput)) {}

BlockView OscSin::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const double sr = graph.engine->sampleRate();
    const int64_t length = _sineTable->count();
    const double n = static_cast<double>(length);

    ChannelView frequency;
    double increment = 0.0;
    if (_freqIsGenerator)
        frequency = _freqInput.calculatedSamples(graph, count).firstChannel();
    else
        increment = _freqInput.floatValue(graph) * n / sr;

    double* out = _result.channel(0);
    if (!_sineTable->isValid()) {
        for (int64_t k = 0; k < count; ++k)
            out[k] = 0.0;
        return _result.view();
    }

    const double* table = _sineTable->_rawStorage();
    const int64_t mask = length - 1;
    switch (_interpolation) {
    case TableInterpolation::none:
        oscillateWith<TableInterpolation::none>(out, _phase, count, table, mask, n, frequency, sr, increment);
        break;
    case TableInterpolation::linear:
        oscillateWith<TableInterpolation::linear>(out, _phase, count, table, mask, n, frequency, sr,
                                                  increment);
        break;
    case TableInterpolation::cubic:
        oscillateWith<TableInterpolation::cubic>(out, _phase, count, table, mask, n, frequency, sr,
                                                 increment);
        break;
    }
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

bool OscSin::Audio::_accumulates() const noexcept {
    // An FM voice with a modulator its loop can compute (see computeModulated) adds in the wider kernel's
    // loop; whatever that loop cannot take computes its block, which is added.
    return (!_freqIsGenerator && !_mulAdd.mulIsGenerator && !_mulAdd.addIsGenerator) ||
           (_freqIsPlainSine && isNumberOrGenerator(_mulAdd.mulInput) && isPlainNumber(_mulAdd.addInput));
}

namespace {

/// One oscillator's share of an accumulation: its inputs, read as its own computation reads them.
struct AccumulatedVoice {
    const double* table;
    int64_t mask;
    double n;
    double increment;
    /// x * m + a gives every branch of the scalar multiply-add stage: a zero add is taken as -0, which
    /// leaves any sum unchanged (+0 included), and a factor of 1 leaves x as it is.
    double m;
    double a;
    bool scaled;
    bool valid;
    TableInterpolation interpolation;
    double* phase;

    /// Whether the small-step kernel would compute it (see oscillateSmallStep).
    bool smallStep() const noexcept {
        return valid && increment >= 0.0 && increment <= 0.5 * n && *phase >= 0.0 && *phase <= n;
    }
};

/// Several oscillators side by side, each sample added into the sum in the members' order; each oscillator's
/// phase recursion is that of oscillateSmallStep.
template <TableInterpolation interpolation, int voices, bool scaled>
void accumulateTogether(double* __restrict sum, int64_t count, const AccumulatedVoice* voice) noexcept {
    double p[voices];
    double inc[voices];
    double n[voices];
    double m[voices];
    double a[voices];
    const double* table[voices];
    int64_t mask[voices];
    for (int j = 0; j < voices; ++j) {
        p[j] = *voice[j].phase;
        inc[j] = voice[j].increment;
        n[j] = voice[j].n;
        m[j] = voice[j].scaled ? voice[j].m : 1.0;
        a[j] = voice[j].scaled ? voice[j].a : -0.0;
        table[j] = voice[j].table;
        mask[j] = voice[j].mask;
    }
    for (int64_t k = 0; k < count; ++k) {
        double total = sum[k];
#pragma GCC unroll 4
        for (int j = 0; j < voices; ++j) {
            double x = readTable<interpolation>(table[j], mask[j], p[j]);
            if constexpr (scaled) x = x * m[j] + a[j];
            total = total + x;
            p[j] += inc[j];
            if (p[j] >= n[j]) p[j] -= n[j];
        }
        sum[k] = total;
    }
    for (int j = 0; j < voices; ++j)
        *voice[j].phase = p[j];
}

#if defined(__SSE2__)
/// One sample of two oscillators, one to a lane: the linear reading of `table[0]` and `table[1]` at the
/// phases in `p`, which then advance by `inc` and wrap at `n`.
/// The linear reading of `table[0]` and `table[1]` at the phases in `p`, one to a lane.
inline __m128d linearPairRead(__m128d p, const double* const* table, const int32_t* mask) noexcept {
    const __m128i index = _mm_cvttpd_epi32(p);
    const __m128d fraction = _mm_sub_pd(p, _mm_cvtepi32_pd(index));
    const int32_t i0 = _mm_cvtsi128_si32(index);
    const int32_t i1 = _mm_cvtsi128_si32(_mm_shuffle_epi32(index, 1));
    const __m128d b = _mm_loadh_pd(_mm_load_sd(table[0] + (i0 & mask[0])), table[1] + (i1 & mask[1]));
    const __m128d c =
        _mm_loadh_pd(_mm_load_sd(table[0] + ((i0 + 1) & mask[0])), table[1] + ((i1 + 1) & mask[1]));
    return _mm_add_pd(b, _mm_mul_pd(_mm_sub_pd(c, b), fraction));
}

/// The phases advanced by `inc` and taken back by `n` once when they reach it, without a branch.
inline __m128d advancePair(__m128d p, __m128d inc, __m128d n) noexcept {
    p = _mm_add_pd(p, inc);
    return _mm_sub_pd(p, _mm_and_pd(_mm_cmpge_pd(p, n), n));
}

inline __m128d linearPairStep(__m128d& p, __m128d inc, __m128d n, const double* const* table,
                              const int32_t* mask) noexcept {
    const __m128d x = linearPairRead(p, table, mask);
    p = advancePair(p, inc, n);
    return x;
}

/// Linear reading of two or four oscillators, two to a register: the same operations as
/// accumulateTogether, each in both lanes, and the wrap without a branch (with several phases in one loop
/// the wraps are too irregular to predict; subtracting 0 leaves a phase as it is). Tables of at most 2^30
/// frames, so that the truncation to 32 bits is the one readTable makes.
template <int pairs, bool scaled>
void accumulateLinearPairs(double* __restrict sum, int64_t count, const AccumulatedVoice* voice) noexcept {
    constexpr int voices = 2 * pairs;
    __m128d p[pairs];
    __m128d inc[pairs];
    __m128d n[pairs];
    __m128d m[pairs];
    __m128d a[pairs];
    const double* table[voices];
    int32_t mask[voices];
    for (int q = 0; q < pairs; ++q) {
        const AccumulatedVoice& low = voice[2 * q];
        const AccumulatedVoice& high = voice[2 * q + 1];
        p[q] = _mm_set_pd(*high.phase, *low.phase);
        inc[q] = _mm_set_pd(high.increment, low.increment);
        n[q] = _mm_set_pd(high.n, low.n);
        m[q] = _mm_set_pd(high.scaled ? high.m : 1.0, low.scaled ? low.m : 1.0);
        a[q] = _mm_set_pd(high.scaled ? high.a : -0.0, low.scaled ? low.a : -0.0);
    }
    for (int j = 0; j < voices; ++j) {
        table[j] = voice[j].table;
        mask[j] = static_cast<int32_t>(voice[j].mask);
    }
    for (int64_t k = 0; k < count; ++k) {
        __m128d total = _mm_load_sd(sum + k);
#pragma GCC unroll 2
        for (int q = 0; q < pairs; ++q) {
            __m128d x = linearPairStep(p[q], inc[q], n[q], table + 2 * q, mask + 2 * q);
            if constexpr (scaled) x = _mm_add_pd(_mm_mul_pd(x, m[q]), a[q]);
            total = _mm_add_sd(total, x);
            total = _mm_add_sd(total, _mm_unpackhi_pd(x, x));
        }
        _mm_store_sd(sum + k, total);
    }
    for (int q = 0; q < pairs; ++q) {
        _mm_storel_pd(voice[2 * q].phase, p[q]);
        _mm_storeh_pd(voice[2 * q + 1].phase, p[q]);
    }
}
#endif

template <TableInterpolation interpolation, bool scaled>
void accumulateRun(double* sum, int64_t count, const AccumulatedVoice* voice, int64_t voices) noexcept {
#if defined(__SSE2__)
    if constexpr (interpolation == TableInterpolation::linear) {
        const auto fits = [](const AccumulatedVoice& v) { return v.n <= 1073741824.0; };
        if (voices >= 2 && std::all_of(voice, voice + voices, fits)) {
            // Each sample of the sum takes the members in order, so a pass over the first members and then
            // one over the rest add in the same order as one pass over all.
            if (voices == 2 || voices == 3)
                accumulateLinearPairs<1, scaled>(sum, count, voice);
            else
                accumulateLinearPairs<2, scaled>(sum, count, voice);
            if (voices == 3) accumulateTogether<interpolation, 1, scaled>(sum, count, voice + 2);
            return;
        }
    }
#endif
    switch (voices) {
    case 1:
        accumulateTogether<interpolation, 1, scaled>(sum, count, voice);
        break;
    case 2:
        accumulateTogether<interpolation, 2, scaled>(sum, count, voice);
        break;
    case 3:
        accumulateTogether<interpolation, 3, scaled>(sum, count, voice);
        break;
    default:
        accumulateTogether<interpolation, 4, scaled>(sum, count, voice);
        break;
    }
}

template <TableInterpolation interpolation>
void accumulateRun(double* sum, int64_t count, const AccumulatedVoice* voice, int64_t voices,
                   bool scaled) noexcept {
    if (scaled)
        accumulateRun<interpolation, true>(sum, count, voice, voices);
    else
        accumulateRun<interpolation, false>(sum, count, voice, voices);
}

} // namespace

void OscSin::Audio::_accumulateInto(const SynthGraph& graph, int64_t count, GeneratorBase* const* members,
                                    int64_t memberCount, double* sum) {
    QM_PRECONDITION(memberCount >= 1 && memberCount <= AccumulatingGenerator::maxMembers,
                    "an accumulation takes one to eight oscillators");
    // Runs of one kind in the chain's order: FM voices, and oscillators of constant frequency.
    for (int64_t j = 0; j < memberCount;) {
        const bool modulated = static_cast<Audio*>(members[j])->_freqIsGenerator;
        int64_t end = j + 1;
        while (end < memberCount && static_cast<Audio*>(members[end])->_freqIsGenerator == modulated)
            ++end;
        if (modulated)
            accumulateModulated(graph, count, members + j, end - j, sum);
        else
            accumulateConstant(graph, count, members + j, end - j, sum);
        j = end;
    }
}

void OscSin::Audio::accumulateModulated(const SynthGraph& graph, int64_t count, GeneratorBase* const* members,
                                        int64_t memberCount, double* sum) {
    // The sum has marked them computed for the segment; they are computed now.
    for (int64_t i = 0; i < memberCount; ++i)
        members[i]->_segmentSerial = 0;
    if (!computeModulated(graph, count, members, memberCount, sum)) {
        // Their blocks, together where they can be and alone where not, added in the chain's order.
        computeModulated(graph, count, members, memberCount, nullptr);
        for (int64_t i = 0; i < memberCount; ++i) {
            const BlockView block = members[i]->calculatedSamples(graph, count);
            const double* x = block.channel(0);
            for (int64_t k = 0; k < count; ++k)
                sum[k] = sum[k] + x[k];
        }
    }
    const uint64_t serial = graph.timing->segmentSerial();
    for (int64_t i = 0; i < memberCount; ++i) {
        members[i]->_segmentSerial = serial;
        members[i]->_cachedResult = BlockView{};
    }
}

void OscSin::Audio::accumulateConstant(const SynthGraph& graph, int64_t count, GeneratorBase* const* members,
                                       int64_t memberCount, double* sum) {
    const double sr = graph.engine->sampleRate();
    AccumulatedVoice voices[AccumulatingGenerator::maxMembers];
    // The inputs, member by member, as each member's own computation reads them: the frequency, then (with
    // a valid table) the multiply-add factors.
    for (int64_t j = 0; j < memberCount; ++j) {
        auto& oscillator = *static_cast<Audio*>(members[j]);
        oscillator._checkCount(count);
        const int64_t length = oscillator._sineTable->count();
        AccumulatedVoice& voice = voices[j];
        voice.n = static_cast<double>(length);
        voice.mask = length - 1;
        voice.increment = oscillator._freqInput.floatValue(graph) * voice.n / sr;
        voice.valid = oscillator._sineTable->isValid();
        voice.table = oscillator._sineTable->_rawStorage();
        voice.interpolation = oscillator._interpolation;
        voice.phase = &oscillator._phase;
        voice.scaled = voice.valid && !oscillator._mulAdd.isIdentity;
        voice.m = 1.0;
        voice.a = -0.0;
        if (voice.scaled) {
            voice.m = oscillator._mulAdd.mulInput.floatValue(graph);
            const double a = oscillator._mulAdd.addInput.floatValue(graph);
            voice.a = a == 0.0 ? -0.0 : a;
        }
    }
    // Runs of members that the small-step kernel computes, with one interpolation, go together; any other
    // member computes its own block, which is added. The sum takes the members in order either way.
    for (int64_t j = 0; j < memberCount;) {
        const AccumulatedVoice& first = voices[j];
        if (!first.smallStep()) {
            auto& oscillator = *static_cast<Audio*>(members[j]);
            double* out = oscillator._result.channel(0);
            if (!first.valid) {
                for (int64_t k = 0; k < count; ++k)
                    sum[k] = sum[k] + 0.0;
            } else {
                switch (first.interpolation) {
                case TableInterpolation::none:
                    oscillate<TableInterpolation::none, false>(out, *first.phase, count, first.table,
                                                               first.mask, first.n, {}, sr, first.increment);
                    break;
                case TableInterpolation::linear:
                    oscillate<TableInterpolation::linear, false>(
                        out, *first.phase, count, first.table, first.mask, first.n, {}, sr, first.increment);
                    break;
                case TableInterpolation::cubic:
                    oscillate<TableInterpolation::cubic, false>(out, *first.phase, count, first.table,
                                                                first.mask, first.n, {}, sr, first.increment);
                    break;
                }
                for (int64_t k = 0; k < count; ++k)
                    sum[k] = sum[k] + (first.scaled ? out[k] * first.m + first.a : out[k]);
            }
            ++j;
            continue;
        }
        int64_t end = j + 1;
        bool scaled = first.scaled;
        // accumulateRun takes runs of up to four.
        while (end < memberCount && end - j < 4 && voices[end].smallStep() &&
               voices[end].interpolation == first.interpolation) {
            scaled = scaled || voices[end].scaled;
            ++end;
        }
        switch (first.interpolation) {
        case TableInterpolation::none:
            accumulateRun<TableInterpolation::none>(sum, count, voices + j, end - j, scaled);
            break;
        case TableInterpolation::linear:
            accumulateRun<TableInterpolation::linear>(sum, count, voices + j, end - j, scaled);
            break;
        case TableInterpolation::cubic:
            accumulateRun<TableInterpolation::cubic>(sum, count, voices + j, end - j, scaled);
            break;
        }
        j = end;
    }
}

namespace {

/// Several oscillators side by side, each writing its own block; each phase recursion is that of
/// oscillateSmallStep, and each sample the one it reads alone.
template <TableInterpolation interpolation, int voices>
void oscillateTogether(double* const* out, int64_t count, const AccumulatedVoice* voice) noexcept {
    double p[voices];
    double inc[voices];
    double n[voices];
    const double* table[voices];
    int64_t mask[voices];
    double* to[voices];
    for (int j = 0; j < voices; ++j) {
        p[j] = *voice[j].phase;
        inc[j] = voice[j].increment;
        n[j] = voice[j].n;
        table[j] = voice[j].table;
        mask[j] = voice[j].mask;
        to[j] = out[j];
    }
    for (int64_t k = 0; k < count; ++k) {
#pragma GCC unroll 4
        for (int j = 0; j < voices; ++j) {
            to[j][k] = readTable<interpolation>(table[j], mask[j], p[j]);
            p[j] += inc[j];
            if (p[j] >= n[j]) p[j] -= n[j];
        }
    }
    for (int j = 0; j < voices; ++j)
        *voice[j].phase = p[j];
}

#if defined(__SSE2__)
/// Linear reading of two or four oscillators into their blocks, two to a register, as accumulateLinearPairs
/// reads them (the same operations in both lanes, the wrap without a branch, tables of at most 2^30 frames).
template <int pairs>
void oscillateLinearPairs(double* const* out, int64_t count, const AccumulatedVoice* voice) noexcept {
    constexpr int voices = 2 * pairs;
    __m128d p[pairs];
    __m128d inc[pairs];
    __m128d n[pairs];
    const double* table[voices];
    int32_t mask[voices];
    double* to[voices];
    for (int q = 0; q < pairs; ++q) {
        p[q] = _mm_set_pd(*voice[2 * q + 1].phase, *voice[2 * q].phase);
        inc[q] = _mm_set_pd(voice[2 * q + 1].increment, voice[2 * q].increment);
        n[q] = _mm_set_pd(voice[2 * q + 1].n, voice[2 * q].n);
    }
    for (int j = 0; j < voices; ++j) {
        table[j] = voice[j].table;
        mask[j] = static_cast<int32_t>(voice[j].mask);
        to[j] = out[j];
    }
    for (int64_t k = 0; k < count; ++k) {
#pragma GCC unroll 2
        for (int q = 0; q < pairs; ++q) {
            const __m128d x = linearPairStep(p[q], inc[q], n[q], table + 2 * q, mask + 2 * q);
            _mm_storel_pd(to[2 * q] + k, x);
            _mm_storeh_pd(to[2 * q + 1] + k, x);
        }
    }
    for (int q = 0; q < pairs; ++q) {
        _mm_storel_pd(voice[2 * q].phase, p[q]);
        _mm_storeh_pd(voice[2 * q + 1].phase, p[q]);
    }
}
#endif

template <TableInterpolation interpolation>
void oscillateRun(double* const* out, int64_t count, const AccumulatedVoice* voice, int64_t voices) noexcept {
#if defined(__SSE2__)
    if constexpr (interpolation == TableInterpolation::linear) {
        const auto fits = [](const AccumulatedVoice& v) { return v.n <= 1073741824.0; };
        if (voices >= 2 && std::all_of(voice, voice + voices, fits)) {
            if (voices == 2 || voices == 3)
                oscillateLinearPairs<1>(out, count, voice);
            else
                oscillateLinearPairs<2>(out, count, voice);
            if (voices == 3) oscillateTogether<interpolation, 1>(out + 2, count, voice + 2);
            return;
        }
    }
#endif
    switch (voices) {
    case 1:
        oscillateTogether<interpolation, 1>(out, count, voice);
        break;
    case 2:
        oscillateTogether<interpolation, 2>(out, count, voice);
        break;
    case 3:
        oscillateTogether<interpolation, 3>(out, count, voice);
        break;
    default:
        oscillateTogether<interpolation, 4>(out, count, voice);
        break;
    }
}

/// One frequency-modulated oscillator of a side-by-side computation: its frequency block (at least the
/// segment long) or the modulator computed in its loop, the amplitude block its multiply-add stage
/// multiplies by (x * gain[k], the stage's own operation, or a block of ones when the stage runs on its own
/// afterwards) and where its samples go.
using ModulatedVoice = ModulatedSineKernels::Voice;

/// x * 1 is x, bit for bit, NaNs and signed zeros included. Made at compile time: the audio thread must not
/// pass a guard for a static made on first use.
constexpr std::array<double, 512> ones = [] {
    std::array<double, 512> block{};
    for (double& one : block)
        one = 1.0;
    return block;
}();

const double* onesBlock() noexcept {
    return ones.data();
}

/// Several oscillators with a frequency block each, side by side; each phase recursion is that of
/// oscillate<interpolation, true>, and each sample the one it reads alone.
template <TableInterpolation interpolation, int voices>
void modulatedTogether(const ModulatedVoice* voice, int64_t count, double sr) noexcept {
    double p[voices];
    for (int j = 0; j < voices; ++j)
        p[j] = *voice[j].phase;
    for (int64_t k = 0; k < count; ++k) {
#pragma GCC unroll 4
        for (int j = 0; j < voices; ++j) {
            const ModulatedVoice& v = voice[j];
            v.out[k] = readTable<interpolation>(v.table, v.mask, p[j]) * v.gain[k];
            p[j] = wrapTable(p[j] + v.frequency[k] * v.n / sr, v.n);
        }
    }
    for (int j = 0; j < voices; ++j)
        *voice[j].phase = p[j];
}

#if defined(__SSE2__)
/// The remainder step of wrapTable for the lanes it applies to.
[[gnu::noinline, gnu::cold]] __m128d remainderPair(__m128d p, double nLow, double nHigh) noexcept {
    double lanes[2];
    _mm_storeu_pd(lanes, p);
    if (!(lanes[0] >= 0.0 && lanes[0] < nLow)) lanes[0] = remainderTable(lanes[0], nLow);
    if (!(lanes[1] >= 0.0 && lanes[1] < nHigh)) lanes[1] = remainderTable(lanes[1], nHigh);
    return _mm_loadu_pd(lanes);
}

/// Linear reading of two to eight frequency-modulated oscillators, two to a register: the increment
/// F[k] * N / sr and the wrap of wrapTable in both lanes, its first step without a branch; a lane that
/// leaves [0, N) all the same (a negative or huge increment, a phase that is not finite) takes the
/// remainder step alone. Tables of at most 2^30 frames.
template <int pairs>
void modulatedLinearPairs(const ModulatedVoice* voice, int64_t count, double sr) noexcept {
    constexpr int voices = 2 * pairs;
    __m128d p[pairs];
    __m128d n[pairs];
    const double* table[voices];
    int32_t mask[voices];
    const double* frequency[voices];
    const double* gain[voices];
    double* out[voices];
    const __m128d rate = _mm_set1_pd(sr);
    const __m128d zero = _mm_setzero_pd();
    for (int q = 0; q < pairs; ++q) {
        p[q] = _mm_set_pd(*voice[2 * q + 1].phase, *voice[2 * q].phase);
        n[q] = _mm_set_pd(voice[2 * q + 1].n, voice[2 * q].n);
    }
    for (int j = 0; j < voices; ++j) {
        table[j] = voice[j].table;
        mask[j] = static_cast<int32_t>(voice[j].mask);
        frequency[j] = voice[j].frequency;
        gain[j] = voice[j].gain;
        out[j] = voice[j].out;
    }
    for (int64_t k = 0; k < count; ++k) {
#pragma GCC unroll 4
        for (int q = 0; q < pairs; ++q) {
            const __m128d g = _mm_loadh_pd(_mm_load_sd(gain[2 * q] + k), gain[2 * q + 1] + k);
            const __m128d x = _mm_mul_pd(linearPairRead(p[q], table + 2 * q, mask + 2 * q), g);
            _mm_storel_pd(out[2 * q] + k, x);
            _mm_storeh_pd(out[2 * q + 1] + k, x);
            const __m128d f = _mm_loadh_pd(_mm_load_sd(frequency[2 * q] + k), frequency[2 * q + 1] + k);
            p[q] = advancePair(p[q], _mm_div_pd(_mm_mul_pd(f, n[q]), rate), n[q]);
            const __m128d inside = _mm_and_pd(_mm_cmpge_pd(p[q], zero), _mm_cmplt_pd(p[q], n[q]));
            if (_mm_movemask_pd(inside) != 3) [[unlikely]]
                p[q] = remainderPair(p[q], voice[2 * q].n, voice[2 * q + 1].n);
        }
    }
    for (int q = 0; q < pairs; ++q) {
        _mm_storel_pd(voice[2 * q].phase, p[q]);
        _mm_storeh_pd(voice[2 * q + 1].phase, p[q]);
    }
}
#endif

template <TableInterpolation interpolation>
void modulatedRun(const ModulatedVoice* voice, int64_t voices, int64_t count, double sr) noexcept {
#if defined(__SSE2__)
    if constexpr (interpolation == TableInterpolation::linear) {
        const auto fits = [](const ModulatedVoice& v) { return v.n <= 1073741824.0; };
        if (voices >= 2 && std::all_of(voice, voice + voices, fits)) {
            // As many pairs in one loop as there are: the table reads of eight phases overlap.
            const int64_t pairs = voices / 2;
            switch (pairs) {
            case 1:
                modulatedLinearPairs<1>(voice, count, sr);
                break;
            case 2:
                modulatedLinearPairs<2>(voice, count, sr);
                break;
            case 3:
                modulatedLinearPairs<3>(voice, count, sr);
                break;
            default:
                modulatedLinearPairs<4>(voice, count, sr);
                break;
            }
            if (voices % 2 == 1) modulatedTogether<interpolation, 1>(voice + voices - 1, count, sr);
            return;
        }
    }
#endif
    for (int64_t j = 0; j < voices; j += 4) {
        switch (std::min<int64_t>(4, voices - j)) {
        case 1:
            modulatedTogether<interpolation, 1>(voice + j, count, sr);
            break;
        case 2:
            modulatedTogether<interpolation, 2>(voice + j, count, sr);
            break;
        case 3:
            modulatedTogether<interpolation, 3>(voice + j, count, sr);
            break;
        default:
            modulatedTogether<interpolation, 4>(voice + j, count, sr);
            break;
        }
    }
}

} // namespace

void ModulatedSineKernels::modulatedLinearSse2(const Voice* voices, int64_t voiceCount, int64_t count,
                                               double sr) noexcept {
    modulatedRun<TableInterpolation::linear>(voices, voiceCount, count, sr);
}

namespace {} // namespace

/// The members with a frequency generator, side by side. Each member's inputs are pulled member by member
/// in the order offered, as their pulls would; those inputs that read only their own state are first
/// computed together (the modulators of a row of FM voices, their envelopes). A member that cannot be
/// taken ends the run: its pull must read its inputs before any later member's are read.
///
/// With the wider kernel, a member's own modulator (see modulatorInLoop) that nothing has computed in this
/// segment once every input has been pulled is computed in its carrier's loop instead, and left in its
/// cache as its own computation leaves it. It reads nothing but its own state and plain numbers, so when it
/// is computed changes nothing that anybody could see; a modulator two members share is computed first.
bool OscSin::Audio::computeModulated(const SynthGraph& graph, int64_t count, GeneratorBase* const* members,
                                     int64_t memberCount, double* sum) {
    const uint64_t serial = graph.timing->segmentSerial();
    const double sr = graph.engine->sampleRate();
    Audio* together[InterleavedGenerator::maxMembers];
    int64_t n = 0;
    for (int64_t m = 0; m < memberCount && n < InterleavedGenerator::maxMembers; ++m) {
        auto* oscillator = static_cast<Audio*>(members[m]);
        if (isAmong(together, n, oscillator) || oscillator->_segmentSerial == serial) continue;
        // Constant frequencies are the other form's (they read nothing but numbers).
        if (!oscillator->_freqIsGenerator && isPlainNumber(oscillator->_mulAdd.mulInput) &&
            isPlainNumber(oscillator->_mulAdd.addInput))
            continue;
        if (!oscillator->_freqIsGenerator || !isNumberOrGenerator(oscillator->_mulAdd.mulInput) ||
            !isNumberOrGenerator(oscillator->_mulAdd.addInput) || !oscillator->_sineTable->isValid() ||
            (n > 0 && oscillator->_interpolation != together[0]->_interpolation))
            break;
        together[n++] = oscillator;
    }
    if (n < 2) return false;

    static_assert(InterleavedGenerator::maxMembers <= ModulatedSineKernels::mostVoices);
    const bool wide = processorHasAvx2() && together[0]->_interpolation == TableInterpolation::linear;
    Audio* inLoop[InterleavedGenerator::maxMembers] = {};
    for (int64_t i = 0; i < n && wide; ++i)
        inLoop[i] = together[i]->modulatorInLoop();
    for (int64_t i = 0; i < n; ++i)
        for (int64_t j = i + 1; j < n; ++j)
            if (inLoop[i] != nullptr && inLoop[i] == inLoop[j]) inLoop[i] = inLoop[j] = nullptr;

    FreelyComputed inputs[InterleavedGenerator::maxMembers];
    for (int64_t i = 0; i < n; ++i)
        inputs[i] = inLoop[i] != nullptr ? FreelyComputed{} : together[i]->_freeFreq;
    computeTogether(graph, count, inputs, n);
    for (int64_t i = 0; i < n; ++i)
        inputs[i] = together[i]->_freeMul;
    computeTogether(graph, count, inputs, n);
    for (int64_t i = 0; i < n; ++i)
        inputs[i] = together[i]->_freeAdd;
    computeTogether(graph, count, inputs, n);

    ModulatedVoice voices[InterleavedGenerator::maxMembers];
    bool alone[InterleavedGenerator::maxMembers] = {};
    bool scaled[InterleavedGenerator::maxMembers] = {};
    ChannelView frequencies[InterleavedGenerator::maxMembers];
    for (int64_t i = 0; i < n; ++i) {
        Audio& oscillator = *together[i];
        oscillator._checkCount(count);
        if (inLoop[i] == nullptr)
            frequencies[i] = oscillator._freqInput.calculatedSamples(graph, count).firstChannel();
        const MulAddSpec& stage = oscillator._mulAdd;
        BlockView mul;
        if (stage.mulIsGenerator) mul = stage.mulInput.calculatedSamples(graph, count);
        if (stage.addIsGenerator) stage.addInput.calculatedSamples(graph, count);
        // An amplitude block and no offset (an enveloped voice): the stage is a product the kernel takes.
        scaled[i] = stage.mulIsGenerator && isPlainNumber(stage.addInput) &&
                    stage.addInput.numberValue() == 0.0 && mul.channelCount == 1 && mul.length >= count;
        const int64_t length = oscillator._sineTable->count();
        voices[i] = {oscillator._sineTable->_rawStorage(),
                     length - 1,
                     static_cast<double>(length),
                     &oscillator._phase,
                     frequencies[i].data,
                     nullptr,
                     scaled[i] ? mul.channel(0) : onesBlock(),
                     oscillator._result.channel(0)};
    }

    // The modulators left for the carriers' loops, now that every pull has been made.
    ModulatedSineKernels::Modulator modulators[InterleavedGenerator::maxMembers];
    for (int64_t i = 0; i < n; ++i) {
        if (inLoop[i] == nullptr) continue;
        Audio& modulator = *inLoop[i];
        const int64_t length = modulator._sineTable->count();
        ModulatedSineKernels::Modulator& m = modulators[i];
        m = {modulator._sineTable->_rawStorage(),
             length - 1,
             static_cast<double>(length),
             &modulator._phase,
             modulator._freqInput.floatValue(graph) * static_cast<double>(length) / sr,
             1.0,
             -0.0,
             modulator._result.channel(0)};
        // The small-step kernel, as the modulator's own computation chooses it.
        const bool smallStep = m.increment >= 0.0 && m.increment <= 0.5 * m.n && modulator._phase >= 0.0 &&
                               modulator._phase <= m.n;
        if (modulator._segmentSerial == serial || !modulator._sineTable->isValid() || !smallStep ||
            m.n > 1073741824.0 || voices[i].n > 1073741824.0) {
            inLoop[i] = nullptr;
            frequencies[i] = together[i]->_freqInput.calculatedSamples(graph, count).firstChannel();
            voices[i].frequency = frequencies[i].data;
            continue;
        }
        modulator._checkCount(count);
        if (!modulator._mulAdd.isIdentity) {
            const double a = modulator._mulAdd.addInput.floatValue(graph);
            m.m = modulator._mulAdd.mulInput.floatValue(graph);
            m.a = a == 0.0 ? -0.0 : a;
        }
        voices[i].modulator = &m;
    }
    // A modulator that only its carrier holds has no reader but the carrier, which reads it in the loop: it
    // keeps no block, and the segment's later pulls (there are none) would compute it afresh.
    bool modulatorsRead = false;
    for (int64_t i = 0; i < n; ++i)
        modulatorsRead = modulatorsRead ||
                         (inLoop[i] != nullptr && together[i]->_freqInput.generatorPointer().use_count() > 1);
    if (sum != nullptr) {
        // Into the sum only when the loop takes every member whole: its modulator and its whole multiply-add.
        bool whole = wide && n == memberCount;
        for (int64_t i = 0; i < n; ++i)
            whole = whole && inLoop[i] != nullptr && (scaled[i] || together[i]->_mulAdd.isIdentity);
        if (!whole) return false;
        ModulatedVoice lanes[ModulatedSineKernels::mostVoices];
        const int64_t filled = n <= ModulatedSineKernels::quadVoices ? ModulatedSineKernels::quadVoices
                                                                     : ModulatedSineKernels::mostVoices;
        for (int64_t j = 0; j < filled; ++j)
            lanes[j] = voices[j < n ? j : 0];
        ModulatedSineKernels::modulatedLinearIntoSumAvx2(lanes, filled, n, modulatorsRead, count, sr, sum);
        for (int64_t i = 0; i < n; ++i) {
            together[i]->_segmentSerial = serial;
            together[i]->_cachedResult = BlockView{};
            inLoop[i]->_segmentSerial = serial;
            inLoop[i]->_cachedResult = modulatorsRead ? inLoop[i]->_result.view() : BlockView{};
        }
        return true;
    }
    for (int64_t i = 0; i < n; ++i)
        // A short or missing frequency block reads 0 past its end: the oscillator's own loop does that.
        alone[i] = inLoop[i] == nullptr && (!frequencies[i] || frequencies[i].length < count);

    // The wider kernel takes fours and eights of one kind: modulators in the loop, or frequency blocks. A
    // kind of fewer members fills its last register with copies of its first member, which compute the
    // same samples and phases and store them where it stores them.
    const auto fits = [](const ModulatedVoice& v) { return v.n <= 1073741824.0; };
    bool wideDone[InterleavedGenerator::maxMembers] = {};
    if (wide) {
        for (const bool modulated : {true, false}) {
            ModulatedVoice lanes[ModulatedSineKernels::mostVoices];
            int64_t laneCount = 0;
            for (int64_t i = 0; i < n; ++i) {
                if (alone[i] || (inLoop[i] != nullptr) != modulated || !fits(voices[i])) continue;
                lanes[laneCount++] = voices[i];
                wideDone[i] = true;
            }
            if (laneCount == 0) continue;
            const int64_t filled = laneCount <= ModulatedSineKernels::quadVoices
                                       ? ModulatedSineKernels::quadVoices
                                       : ModulatedSineKernels::mostVoices;
            for (int64_t j = laneCount; j < filled; ++j)
                lanes[j] = lanes[0];
            ModulatedSineKernels::modulatedLinearAvx2(lanes, filled, modulated, modulatorsRead, count, sr);
        }
    }

    ModulatedVoice run[InterleavedGenerator::maxMembers];
    int64_t runLength = 0;
    const auto flush = [&] {
        // Linear reading takes up to eight in one loop, the others up to four.
        const int64_t most = together[0]->_interpolation == TableInterpolation::linear ? 8 : 4;
        for (int64_t j = 0; j < runLength; j += most) {
            const int64_t size = std::min<int64_t>(most, runLength - j);
            switch (together[0]->_interpolation) {
            case TableInterpolation::none:
                modulatedRun<TableInterpolation::none>(run + j, size, count, sr);
                break;
            case TableInterpolation::linear:
                modulatedRun<TableInterpolation::linear>(run + j, size, count, sr);
                break;
            case TableInterpolation::cubic:
                modulatedRun<TableInterpolation::cubic>(run + j, size, count, sr);
                break;
            }
        }
        runLength = 0;
    };
    for (int64_t i = 0; i < n; ++i) {
        if (wideDone[i]) continue;
        if (!alone[i]) {
            run[runLength++] = voices[i];
            continue;
        }
        const ModulatedVoice& v = voices[i];
        switch (together[i]->_interpolation) {
        case TableInterpolation::none:
            oscillate<TableInterpolation::none, true>(v.out, *v.phase, count, v.table, v.mask, v.n,
                                                      frequencies[i], sr, 0.0);
            break;
        case TableInterpolation::linear:
            oscillate<TableInterpolation::linear, true>(v.out, *v.phase, count, v.table, v.mask, v.n,
                                                        frequencies[i], sr, 0.0);
            break;
        case TableInterpolation::cubic:
            oscillate<TableInterpolation::cubic, true>(v.out, *v.phase, count, v.table, v.mask, v.n,
                                                       frequencies[i], sr, 0.0);
            break;
        }
    }
    flush();
    for (int64_t i = 0; i < n; ++i) {
        Audio& oscillator = *together[i];
        if (alone[i] || !scaled[i]) oscillator._mulAdd.applyIfNeeded(oscillator._result, graph, count);
        oscillator._segmentSerial = serial;
        oscillator._cachedResult = oscillator._result.view();
        if (inLoop[i] != nullptr) {
            inLoop[i]->_segmentSerial = serial;
            inLoop[i]->_cachedResult = modulatorsRead ? inLoop[i]->_result.view() : BlockView{};
        }
    }
    return false;
}

void OscSin::Audio::_computeInterleaved(const SynthGraph& graph, int64_t count, GeneratorBase* const* members,
                                        int64_t memberCount) {
    if (count < 1) return;
    // A bank of constant frequencies (a thousand voices, one per synthesizer) skips the FM form's frame.
    bool modulated = false;
    for (int64_t m = 0; m < memberCount && !modulated; ++m)
        modulated = static_cast<const Audio*>(members[m])->_freqIsGenerator;
    if (modulated) computeModulated(graph, count, members, memberCount);
    const uint64_t serial = graph.timing->segmentSerial();
    const double sr = graph.engine->sampleRate();
    // Only plain numbers are read, so reading them ahead of the other members' computations changes nothing
    // that anybody could see.
    Audio* together[InterleavedGenerator::maxMembers];
    AccumulatedVoice voices[InterleavedGenerator::maxMembers];
    double* outputs[InterleavedGenerator::maxMembers];
    int64_t n = 0;
    for (int64_t m = 0; m < memberCount && m < InterleavedGenerator::maxMembers; ++m) {
        auto* oscillator = static_cast<Audio*>(members[m]);
        if (isAmong(together, n, oscillator) || oscillator->_segmentSerial == serial ||
            !isPlainNumber(oscillator->_freqInput) || !isPlainNumber(oscillator->_mulAdd.mulInput) ||
            !isPlainNumber(oscillator->_mulAdd.addInput) || !oscillator->_sineTable->isValid())
            continue;
        AccumulatedVoice& voice = voices[n];
        const int64_t length = oscillator->_sineTable->count();
        voice.n = static_cast<double>(length);
        voice.mask = length - 1;
        voice.increment = oscillator->_freqInput.floatValue(graph) * voice.n / sr;
        voice.valid = true;
        voice.table = oscillator->_sineTable->_rawStorage();
        voice.interpolation = oscillator->_interpolation;
        voice.phase = &oscillator->_phase;
        // The small-step kernel, as _computeSamples chooses it, in one interpolation.
        if (!voice.smallStep() || (n > 0 && voice.interpolation != voices[0].interpolation)) continue;
        oscillator->_checkCount(count);
        together[n] = oscillator;
        outputs[n] = oscillator->_result.channel(0);
        ++n;
    }
    if (n < 2) return;

    // oscillateRun takes runs of up to four; a group may hold more.
    for (int64_t j = 0; j < n; j += 4) {
        const int64_t run = std::min<int64_t>(4, n - j);
        switch (voices[0].interpolation) {
        case TableInterpolation::none:
            oscillateRun<TableInterpolation::none>(outputs + j, count, voices + j, run);
            break;
        case TableInterpolation::linear:
            oscillateRun<TableInterpolation::linear>(outputs + j, count, voices + j, run);
            break;
        case TableInterpolation::cubic:
            oscillateRun<TableInterpolation::cubic>(outputs + j, count, voices + j, run);
            break;
        }
    }
    for (int64_t i = 0; i < n; ++i) {
        Audio& oscillator = *together[i];
        oscillator._mulAdd.applyIfNeeded(oscillator._result, graph, count);
        oscillator._segmentSerial = serial;
        oscillator._cachedResult = oscillator._result.view();
    }
}

ComputationReads OscSin::Audio::_computationReads() const noexcept {
    return _reads;
}

OscSin::Control::Control(ValidGeneratorInput freq, double phase, TableInterpolation interpolation,
                         std::shared_ptr<QuenmoorBuffer> table, ValidGeneratorInput mul,
                         ValidGeneratorInput add)
    : Base(GeneratorConformance::controlGenerator, std::move(freq), phase, interpolation, std::move(table),
           std::move(mul), std::move(add)) {
    _setupSubBlockBuffer(1);
}

BlockView OscSin::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const double sr = graph.engine->sampleRate();
    const double frequency = firstGeneratorSampleOrFloat(_freqInput, _freqIsGenerator, graph, count);
    const int64_t length = _sineTable->count();
    const double n = static_cast<double>(length);

    _phase = wrapTable(_phase + frequency * n * static_cast<double>(count) / sr, n);
    const double y = _sineTable->isValid()
                         ? readTableAt(_interpolation, _sineTable->_rawStorage(), length - 1, _phase)
                         : 0.0;

    rampFromLastTarget(_result, _rampTarget, y, previousOutputValue, _mulAdd, graph, count);
    return _result.view();
}

} // namespace QuenmoorSynth
