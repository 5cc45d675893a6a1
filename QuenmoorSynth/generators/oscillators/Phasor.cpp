#include "QuenmoorSynth/generators/oscillators/Phasor.hpp"

#include "QuenmoorSynth/graph/ControlRamp.hpp"
#include "QuenmoorSynth/graph/RenderTiming.hpp"
#include "QuenmoorSynth/graph/SampleBlock.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace QuenmoorSynth {

namespace {

/// A rise from <= 0 to > 0; false when either side is NaN.
inline bool risingEdge(double previous, double current) noexcept {
    return previous <= 0.0 && current > 0.0;
}

/// An input read per frame from a generator's first channel (0 past its end or without a channel), or a
/// constant read once.
struct FrameReader {
    const double* samples = nullptr;
    int64_t length = 0;
    double value = 0.0;

    FrameReader(const ValidGeneratorInput& input, bool isGenerator, const SynthGraph& graph, int64_t count) {
        if (isGenerator) {
            const ChannelView channel = input.calculatedSamples(graph, count).firstChannel();
            if (channel) {
                samples = channel.data;
                length = channel.length;
            } else {
                length = 0;
                samples = &value;
            }
        } else {
            value = input.floatValue(graph);
        }
    }

    double at(int64_t i) const noexcept {
        if (samples == nullptr) return value;
        return i < length ? samples[i] : 0.0;
    }
};

/// One ramp of the side-by-side form from its second frame on, where no edge can come (its trigger is a
/// number, so each frame's trigger equals the previous one): its value and its inputs, read once.
struct RampVoice {
    /// The value the next frame outputs.
    double phase;
    double rate;
    double start;
    double end;
    /// The multiply-add stage as one product and one sum: a factor of 1 and an offset of -0 leave every
    /// value as it is, so the stage the block would get in a pass of its own is reproduced bit for bit.
    double mul;
    double add;
    double* out;
};

/// The exponent of the lowest set bit of a finite, nonzero x: x is a whole multiple of 2^lowestBit(x). Read
/// from the bits (the check runs per block and per voice, where a library call would cost more than a
/// stretch of the ramp).
int lowestBit(double x) noexcept {
    const auto bits = std::bit_cast<uint64_t>(x);
    const auto biased = static_cast<int>((bits >> 52) & 0x7ff);
    const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
    if (biased == 0) return -1074 + std::countr_zero(fraction);
    return biased - 1075 + std::countr_zero(fraction | (uint64_t{1} << 52));
}

/// floor(log2(x)) for a finite x > 0 that is not subnormal.
int binaryExponent(double x) noexcept {
    return static_cast<int>((std::bit_cast<uint64_t>(x) >> 52) & 0x7ff) - 1023;
}

/// Whether adding `rate` to `phase` frame after frame gives exactly phase + j * rate for every j <= frames
/// (and so does computing phase + j * rate): both finite and whole multiples of one power of two, with
/// every such value small enough to be a double on that grid (a factor of two to spare for the rounding of
/// the bound itself). Counters of whole samples are the common case.
bool staysExact(double phase, double rate, int64_t frames) noexcept {
    if (!std::isfinite(phase) || !std::isfinite(rate)) return false;
    if (rate == 0.0) return true;
    const int grid = phase == 0.0 ? lowestBit(rate) : std::min(lowestBit(phase), lowestBit(rate));
    const double largest = std::fabs(phase) + static_cast<double>(frames) * std::fabs(rate);
    // largest >= |rate| > 0; below the smallest normal number it is on the grid of every double.
    if (largest < std::numeric_limits<double>::min()) return true;
    return std::isfinite(largest) && binaryExponent(largest) < 52 + grid;
}

/// For a ramp that stays exact: the most frames n <= left such that phase + i * rate lies in [start, end)
/// for every i in 1 ... n (the values move one way, so the first that leaves ends the stretch).
int64_t framesInside(double phase, double rate, double start, double end, int64_t left) noexcept {
    const auto inside = [&](int64_t i) {
        const double v = phase + static_cast<double>(i) * rate;
        return v >= start && v < end;
    };
    if (left < 1 || !inside(1)) return 0;
    if (rate == 0.0 || inside(left)) return left;
    // The edge the ramp moves towards, estimated, then settled by the exact values.
    const double estimate = rate > 0.0 ? (end - phase) / rate : (start - phase) / rate;
    int64_t n = estimate >= 1.0 && estimate < static_cast<double>(left) ? static_cast<int64_t>(estimate) : 1;
    while (n > 1 && !inside(n))
        --n;
    while (n < left && inside(n + 1))
        ++n;
    return n;
}

/// Frames from ..< count of one ramp whose values stay exact; false, with nothing computed, when they do not
/// from its first frame on. Each stretch between wraps is phase + j * rate for all its frames at once, with
/// no recursion to wait on (the values adding the rate frame after frame gives); each wrap goes through
/// Phasor::Base::wrapped as alone, and a wrap onto a value off the grid sends the rest of the block frame by
/// frame.
bool rampExactly(RampVoice& v, int64_t from, int64_t count) noexcept {
    if (!staysExact(v.phase, v.rate, count - from + 1)) return false;
    // multiplier[j - 1] = j, read from a table so that the stretch's loop vectorises.
    const double* multiplier = rampMultipliers();
    const bool wraps = v.end - v.start > 0.0;
    int64_t k = from;
    while (k < count) {
        const double p = v.phase;
        const double rate = v.rate;
        const int64_t left = count - k;
        if (k > from && !staysExact(p, rate, left + 1)) {
            for (; k < count; ++k) {
                v.out[k] = v.phase * v.mul + v.add;
                v.phase = Phasor::Base::wrapped(v.phase + rate, v.start, v.end);
            }
            return true;
        }
        const int64_t inside = wraps ? framesInside(p, rate, v.start, v.end, left) : left;
        // The last frame of the stretch is the one whose successor wraps, unless the block ends first.
        const int64_t frames = inside == left ? left : inside + 1;
        double* __restrict out = v.out + k;
        const double mul = v.mul;
        const double add = v.add;
        out[0] = p * mul + add;
        for (int64_t j = 1; j < frames; ++j)
            out[j] = (p + multiplier[j - 1] * rate) * mul + add;
        const double last = frames == 1 ? p : p + multiplier[frames - 2] * rate;
        v.phase = inside == left ? last + rate : Phasor::Base::wrapped(last + rate, v.start, v.end);
        k += frames;
    }
    return true;
}

#if defined(__SSE2__)
/// Frames from ..< count of 2 * pairs ramps, two to a register: the same additions, products and sums as
/// alone, each lane's wrap left to Phasor::Base::wrapped whenever a value leaves [start, end) (a ramp that
/// wraps nothing compares against infinite limits, so only an infinite value takes that way).
template <int pairs>
void rampPairs(RampVoice* voice, int64_t from, int64_t count) noexcept {
    constexpr double infinity = std::numeric_limits<double>::infinity();
    __m128d p[pairs];
    __m128d rate[pairs];
    __m128d low[pairs];
    __m128d high[pairs];
    __m128d mul[pairs];
    __m128d add[pairs];
    double* out[2 * pairs];
    for (int q = 0; q < pairs; ++q) {
        const RampVoice& a = voice[2 * q];
        const RampVoice& b = voice[2 * q + 1];
        const bool aWraps = a.end - a.start > 0.0;
        const bool bWraps = b.end - b.start > 0.0;
        p[q] = _mm_set_pd(b.phase, a.phase);
        rate[q] = _mm_set_pd(b.rate, a.rate);
        low[q] = _mm_set_pd(bWraps ? b.start : -infinity, aWraps ? a.start : -infinity);
        high[q] = _mm_set_pd(bWraps ? b.end : infinity, aWraps ? a.end : infinity);
        mul[q] = _mm_set_pd(b.mul, a.mul);
        add[q] = _mm_set_pd(b.add, a.add);
        out[2 * q] = a.out;
        out[2 * q + 1] = b.out;
    }
    for (int64_t k = from; k < count; ++k) {
#pragma GCC unroll 4
        for (int q = 0; q < pairs; ++q) {
            const __m128d y = _mm_add_pd(_mm_mul_pd(p[q], mul[q]), add[q]);
            _mm_storel_pd(out[2 * q] + k, y);
            _mm_storeh_pd(out[2 * q + 1] + k, y);
            __m128d v = _mm_add_pd(p[q], rate[q]);
            const __m128d outside = _mm_or_pd(_mm_cmpge_pd(v, high[q]), _mm_cmplt_pd(v, low[q]));
            if (_mm_movemask_pd(outside) != 0) [[unlikely]] {
                const RampVoice& a = voice[2 * q];
                const RampVoice& b = voice[2 * q + 1];
                v = _mm_set_pd(Phasor::Base::wrapped(_mm_cvtsd_f64(_mm_unpackhi_pd(v, v)), b.start, b.end),
                               Phasor::Base::wrapped(_mm_cvtsd_f64(v), a.start, a.end));
            }
            p[q] = v;
        }
    }
    for (int q = 0; q < pairs; ++q) {
        _mm_storel_pd(&voice[2 * q].phase, p[q]);
        _mm_storeh_pd(&voice[2 * q + 1].phase, p[q]);
    }
}

#else
/// Frames from ..< count of 2 * pairs ramps, one frame of each in turn, so that their additions overlap.
template <int pairs>
void rampPairs(RampVoice* voice, int64_t from, int64_t count) noexcept {
    for (int64_t k = from; k < count; ++k) {
#pragma GCC unroll 8
        for (int j = 0; j < 2 * pairs; ++j) {
            RampVoice& v = voice[j];
            v.out[k] = v.phase * v.mul + v.add;
            v.phase = Phasor::Base::wrapped(v.phase + v.rate, v.start, v.end);
        }
    }
}
#endif

/// An even number of ramps, at most InterleavedGenerator::maxMembers.
void rampsTogether(RampVoice* voice, int64_t voices, int64_t from, int64_t count) noexcept {
    switch (voices / 2) {
    case 1:
        return rampPairs<1>(voice, from, count);
    case 2:
        return rampPairs<2>(voice, from, count);
    case 3:
        return rampPairs<3>(voice, from, count);
    default:
        return rampPairs<4>(voice, from, count);
    }
}

} // namespace

double Phasor::Base::wrapped(double v, double start, double end) noexcept {
    const double range = end - start;
    if (range > 0.0 && (v >= end || v < start)) {
        v = std::fmod(v - start, range) + start;
        if (v < start) v += range;
    }
    return v;
}

bool Phasor::Base::restartIfNotFinite() noexcept {
    if (std::isfinite(_phase)) return false;
    _phase = 0.0;
    _initialized = false;
    return true;
}

Phasor::Base::Base(GeneratorConformance conformance, ValidGeneratorInput trig, ValidGeneratorInput rate,
                   ValidGeneratorInput start, ValidGeneratorInput end, ValidGeneratorInput resetPos,
                   ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(conformance, 1)
    , _trig(trig._resolvedInput())
    , _rate(rate._resolvedInput())
    , _start(start._resolvedInput())
    , _end(end._resolvedInput())
    , _resetPos(resetPos._resolvedInput())
    , _mulAdd(std::move(mul), std::move(add))
    , _rateIsGenerator(_rate.isGenerator())
    , _startIsGenerator(_start.isGenerator())
    , _endIsGenerator(_end.isGenerator())
    , _resetPosIsGenerator(_resetPos.isGenerator()) {}

Phasor::Audio::Audio(ValidGeneratorInput trig, ValidGeneratorInput rate, ValidGeneratorInput start,
                     ValidGeneratorInput end, ValidGeneratorInput resetPos, ValidGeneratorInput mul,
                     ValidGeneratorInput add)
    : Base(GeneratorConformance::audioGenerator, std::move(trig), std::move(rate), std::move(start),
           std::move(end), std::move(resetPos), std::move(mul), std::move(add))
    , _reads(inputsReads(
          std::array{&_trig, &_rate, &_start, &_end, &_resetPos, &_mulAdd.mulInput, &_mulAdd.addInput}))
    , _plainNumbers(isPlainNumber(_trig) && isPlainNumber(_rate) && isPlainNumber(_start) &&
                    isPlainNumber(_end) && isPlainNumber(_resetPos) && isPlainNumber(_mulAdd.mulInput) &&
                    isPlainNumber(_mulAdd.addInput)) {}

ComputationReads Phasor::Audio::_computationReads() const noexcept {
    return _reads;
}

void Phasor::Audio::_computeInterleaved(const SynthGraph& graph, int64_t count, GeneratorBase* const* members,
                                        int64_t memberCount) {
    if (count < 1) return;
    const uint64_t serial = graph.timing->segmentSerial();
    Audio* together[InterleavedGenerator::maxMembers];
    RampVoice voices[InterleavedGenerator::maxMembers];
    int64_t n = 0;
    for (int64_t m = 0; m < memberCount && n < InterleavedGenerator::maxMembers; ++m) {
        auto* phasor = static_cast<Audio*>(members[m]);
        if (isAmong(together, n, phasor) || phasor->_segmentSerial == serial || !phasor->_plainNumbers)
            continue;
        phasor->_checkCount(count);
        // The first frame as _computeSamples computes it: the only one a number trigger can reset.
        const double trig = phasor->_trig.floatValue(graph);
        const double rate = phasor->_rate.floatValue(graph);
        const double start = phasor->_start.floatValue(graph);
        const double end = phasor->_end.floatValue(graph);
        const double resetPos = phasor->_resetPos.floatValue(graph);
        const double mul = phasor->_mulAdd.mulInput.floatValue(graph);
        const double add = phasor->_mulAdd.addInput.floatValue(graph);
        double* out = phasor->_result.channel(0);
        const double first =
            risingEdge(phasor->_prevTrig, trig) ? resetPos : (phasor->_initialized ? phasor->_phase : start);
        const double stageAdd = add == 0.0 ? -0.0 : add;
        out[0] = first * mul + stageAdd;
        phasor->_prevTrig = trig;
        phasor->_initialized = true;
        voices[n] = {wrapped(first + rate, start, end), rate, start, end, mul, stageAdd, out};
        together[n++] = phasor;
    }
    // Ramps that stay exact need no recursion; the others run side by side.
    RampVoice paired[InterleavedGenerator::maxMembers + 1];
    int64_t pairedMember[InterleavedGenerator::maxMembers];
    int64_t pairedCount = 0;
    for (int64_t i = 0; i < n; ++i) {
        if (!rampExactly(voices[i], 1, count)) {
            pairedMember[pairedCount] = i;
            paired[pairedCount++] = voices[i];
        }
    }
    if (pairedCount > 0) {
        // An odd member out is paired with a copy of itself, which writes the same values into the same
        // block (only the member's own phase is kept).
        if (pairedCount % 2 == 1) paired[pairedCount] = paired[pairedCount - 1];
        rampsTogether(paired, pairedCount + pairedCount % 2, 1, count);
        for (int64_t j = 0; j < pairedCount; ++j)
            voices[pairedMember[j]].phase = paired[j].phase;
    }
    for (int64_t i = 0; i < n; ++i) {
        Audio& phasor = *together[i];
        phasor._phase = voices[i].phase;
        phasor.restartIfNotFinite();
        phasor._segmentSerial = serial;
        phasor._cachedResult = phasor._result.view();
    }
}

BlockView Phasor::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    // The trigger is always a block; without a channel it reads as silence, with no block made for it.
    const ChannelView trig = _trig.calculatedSamples(graph, count).firstChannel();
    const FrameReader rate(_rate, _rateIsGenerator, graph, count);
    const FrameReader start(_start, _startIsGenerator, graph, count);
    const FrameReader end(_end, _endIsGenerator, graph, count);
    const FrameReader resetPos(_resetPos, _resetPosIsGenerator, graph, count);

    double* out = _result.channel(0);
    double phase = _phase;
    double previousTrig = _prevTrig;
    bool initialized = _initialized;
    for (int64_t i = 0; i < count; ++i) {
        const double t = trig && i < trig.length ? trig.data[i] : 0.0;
        const double s = start.at(i);
        double output;
        if (risingEdge(previousTrig, t))
            output = resetPos.at(i);
        else
            output = initialized ? phase : s;
        out[i] = output;
        phase = wrapped(output + rate.at(i), s, end.at(i));
        previousTrig = t;
        initialized = true;
    }
    _phase = phase;
    _prevTrig = previousTrig;
    _initialized = initialized;
    restartIfNotFinite();
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

Phasor::Control::Control(ValidGeneratorInput trig, ValidGeneratorInput rate, ValidGeneratorInput start,
                         ValidGeneratorInput end, ValidGeneratorInput resetPos, ValidGeneratorInput mul,
                         ValidGeneratorInput add)
    : Base(GeneratorConformance::blockRateControlGenerator, std::move(trig), std::move(rate),
           std::move(start), std::move(end), std::move(resetPos), std::move(mul), std::move(add)) {}

BlockView Phasor::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const double rate = _rate.floatValue(graph);
    const double start = _start.floatValue(graph);
    const double end = _end.floatValue(graph);
    const double resetPos = _resetPos.floatValue(graph);
    if (!_initialized) {
        _phase = start;
        _initialized = true;
    }

    const ChannelView trig = _trig.calculatedSamples(graph, count).firstChannel();
    bool edge = false;
    double previousTrig = _prevTrig;
    for (int64_t i = 0; i < count; ++i) {
        const double t = trig && i < trig.length ? trig.data[i] : 0.0;
        if (risingEdge(previousTrig, t)) edge = true;
        previousTrig = t;
    }
    _prevTrig = previousTrig;
    if (edge) _phase = resetPos;

    _phase = wrapped(_phase + rate * static_cast<double>(count), start, end);
    const double target = restartIfNotFinite() ? start : _phase;
    rampFromLastTarget(_result, _rampTarget, target, previousOutputValue, _mulAdd, graph, count);
    return _result.view();
}

} // namespace QuenmoorSynth
