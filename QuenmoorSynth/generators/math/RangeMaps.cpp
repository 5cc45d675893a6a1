/*
 * Maps a signal from an input range to an output range, where each range is either linear or
 * exponential. Each law is a functor that derives its constants from the bounds, normalises x
 * within the input range and spreads that position over the output range. A kernel's single-value
 * and block calls build the same functor, except that the linear-to-linear block call has a
 * shorter formula for complete blocks. The base class reads the four bounds once per call, so they
 * are constant over a block, then runs the kernel and the multiply-add.
 */
#include "QuenmoorSynth/generators/math/RangeMaps.hpp"

#include "QuenmoorSynth/generators/math/SampleLoops.hpp"

#include <cmath>
#include <utility>

namespace QuenmoorSynth {

namespace {

// What each law derives from the bounds once per call. The derived differences and logarithms are the
// very values the formulas compute, so hoisting them changes no bit.

struct LinLinLaw {
    // Positions outside the input range extrapolate: from 0..10 to 100..200, x = 2.5 gives 125 and
    // x = 12 gives 220. Equal input bounds make inRange 0, and the division then yields an
    // infinity or NaN.
    explicit LinLinLaw(const RangeMapBounds& b) noexcept
        : inLo(b.inLo)
        , outLo(b.outLo)
        , inRange(b.inHi - b.inLo)
        , outRange(b.outHi - b.outLo) {}
    double operator()(double x) const noexcept { return (x - inLo) / inRange * outRange + outLo; }

    double inLo, outLo, inRange, outRange;
};

// The output bounds must be nonzero and share a sign, or the logarithm is not finite. From 0..4 to
// 20..320, x = 2 is halfway, so the result is 20 * sqrt(16) = 80.
struct LinExpLaw {
    explicit LinExpLaw(const RangeMapBounds& b) noexcept
        : inLo(b.inLo)
        , outLo(b.outLo)
        , inRange(b.inHi - b.inLo)
        , outLogRatio(std::log(b.outHi / b.outLo)) {}
    double operator()(double x) const noexcept {
        return outLo * std::exp((x - inLo) / inRange * outLogRatio);
    }

    double inLo, outLo, inRange, outLogRatio;
};

struct ExpLinLaw {
    explicit ExpLinLaw(const RangeMapBounds& b) noexcept
        : inLo(b.inLo)
        , outLo(b.outLo)
        , inLogRatio(std::log(b.inHi / b.inLo))
        , outRange(b.outHi - b.outLo) {}
    double operator()(double x) const noexcept { return std::log(x / inLo) / inLogRatio * outRange + outLo; }

    double inLo, outLo, inLogRatio, outRange;
};

// Both ranges need nonzero bounds of one sign. From 100..10000 to 1..16, x = 1000 sits at 0.5 of
// the input range and gives exp(0.5 * log(16)) = 4.
struct ExpExpLaw {
    explicit ExpExpLaw(const RangeMapBounds& b) noexcept
        : inLo(b.inLo)
        , outLo(b.outLo)
        , inLogRatio(std::log(b.inHi / b.inLo))
        , outLogRatio(std::log(b.outHi / b.outLo)) {}
    double operator()(double x) const noexcept {
        return outLo * std::exp(std::log(x / inLo) / inLogRatio * outLogRatio);
    }

    double inLo, outLo, inLogRatio, outLogRatio;
};

} // namespace

double LinLinKernel::value(double x, const RangeMapBounds& bounds) noexcept {
    return LinLinLaw(bounds)(x);
}

void LinLinKernel::samples(double* out, ChannelView signal, int64_t count,
                           const RangeMapBounds& bounds) noexcept {
    // The shortcut reads signal.data directly for count frames, so it needs a non-null block at
    // least that long.
    if (signal.data != nullptr && signal.length >= count) {
        // A whole block is one multiply-add per sample.
        const double scale = (bounds.outHi - bounds.outLo) / (bounds.inHi - bounds.inLo);
        // Folds the four bounds into one line: from -1..1 to 0..100, scale is 50 and offset is 50,
        // so x = 0.5 gives 75. The rounding differs from LinLinLaw, so the last bits may not match
        // value() or the path for short blocks.
        const double offset = bounds.outLo - bounds.inLo * scale;
        MathLoops::forEachSample(out, signal.data, count,
                                 [scale, offset](double x) { return x * scale + offset; });
        return;
    }
    const LinLinLaw law(bounds);
    // Missing frames are mapped from x = 0 and are not silent: from -1..1 to 0..100 they come out
    // as 50.
    MathLoops::mapSignal(out, signal, count, 0.0, [&law](double x) { return law(x); });
}

double LinExpKernel::value(double x, const RangeMapBounds& bounds) noexcept {
    return LinExpLaw(bounds)(x);
}

void LinExpKernel::samples(double* out, ChannelView signal, int64_t count,
                           const RangeMapBounds& bounds) noexcept {
    const LinExpLaw law(bounds);
    MathLoops::mapSignal(out, signal, count, 0.0, [&law](double x) { return law(x); });
}

double ExpLinKernel::value(double x, const RangeMapBounds& bounds) noexcept {
    return ExpLinLaw(bounds)(x);
}

void ExpLinKernel::samples(double* out, ChannelView signal, int64_t count,
                           const RangeMapBounds& bounds) noexcept {
    const ExpLinLaw law(bounds);
    MathLoops::mapSignal(out, signal, count, bounds.inLo, [&law](double x) { return law(x); });
}

double ExpExpKernel::value(double x, const RangeMapBounds& bounds) noexcept {
    return ExpExpLaw(bounds)(x);
}

void ExpExpKernel::samples(double* out, ChannelView signal, int64_t count,
                           const RangeMapBounds& bounds) noexcept {
    const ExpExpLaw law(bounds);
    // As in ExpLinKernel, inLo stands in for missing frames; its position is 0, so they come out
    // as outLo * exp(0) = outLo.
    MathLoops::mapSignal(out, signal, count, bounds.inLo, [&law](double x) { return law(x); });
}

// The signal and the four bounds are stored resolved, while mul and add are moved on to the
// multiply-add stage as they came.
RangeMapBase::RangeMapBase(GeneratorConformance conformance, ValidGeneratorInput input,
                           ValidGeneratorInput inLo, ValidGeneratorInput inHi, ValidGeneratorInput outLo,
                           ValidGeneratorInput outHi, ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(conformance, 1)
    , inputSource(input._resolvedInput())
    , inLoInput(inLo._resolvedInput())
    , inHiInput(inHi._resolvedInput())
    , outLoInput(outLo._resolvedInput())
    , outHiInput(outHi._resolvedInput())
    , _mulAdd(std::move(mul), std::move(add)) {}

// Separate statements fix the order of the reads; as arguments of one function call they could run
// in any order.
RangeMapBounds RangeMapBase::_readBounds(const SynthGraph& graph) const {
    RangeMapBounds bounds;
    bounds.inLo = inLoInput.floatValue(graph);
    bounds.inHi = inHiInput.floatValue(graph);
    bounds.outLo = outLoInput.floatValue(graph);
    bounds.outHi = outHiInput.floatValue(graph);
    return bounds;
}

BlockView RangeMapBase::_audioSamples(const SynthGraph& graph, int64_t count,
                                      void (*samples)(double*, ChannelView, int64_t,
                                                      const RangeMapBounds&) noexcept) {
    _checkCount(count);
    const BlockView signal = inputSource.calculatedSamples(graph, count);
    // Read after the signal's block has been pulled, the reverse of the control path, where the
    // bounds come first.
    const RangeMapBounds bounds = _readBounds(graph);
    samples(_result.channel(0), signal.firstChannel(), count, bounds);
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

BlockView RangeMapBase::_controlSamples(const SynthGraph& graph, int64_t count,
                                        double (*value)(double, const RangeMapBounds&) noexcept) {
    _checkCount(count);
    const RangeMapBounds bounds = _readBounds(graph);
    double target = value(inputSource.floatValue(graph), bounds);
    // The target is scaled before the ramp is written, so the ramp itself needs no multiply-add.
    if (!_mulAdd.isIdentity) target = _mulAdd.applyScalar(target, graph);
    fillScalarRampedResult(_result, previousOutputValue, target, count);
    return _result.view();
}

// The instantiations the header declares extern.
template struct RangeMapFamily<LinLinKernel>;
template struct RangeMapFamily<LinExpKernel>;
template struct RangeMapFamily<ExpLinKernel>;
template struct RangeMapFamily<ExpExpKernel>;

} // namespace QuenmoorSynth
