/*
 * Bounds signals by clipping, reflecting or wrapping them, for single values and for whole blocks.
 * Each kernel's two entry points share one inline rule, so audio and control rate agree on the
 * same input. The base class does the surrounding work: it reads the signal and limits, calls the
 * kernel function its subclass passes in, and then applies the multiply-add.
 */
#include "QuenmoorSynth/generators/math/ClipFoldWrap.hpp"

#include "QuenmoorSynth/generators/math/SampleLoops.hpp"

#include <cmath>
#include <utility>

namespace QuenmoorSynth {

namespace {

inline double clip(double x, double lo, double hi) noexcept {
    // With limits 0 and 1, x = 5 becomes 1 here and stays 1; x = −2 passes this line and is raised
    // to 0 by the next.
    const double m = x < hi ? x : hi;
    return lo <= m ? m : lo;
}

/// What Fold derives from its limits once per call.
struct FoldRange {
    FoldRange(double lo, double hi) noexcept
        : lo(lo)
        , folds(hi > lo)
        , range(hi - lo)
        , twiceRange(range + range)
        , loPlusTwiceRange(lo + twiceRange) {}

    double operator()(double x) const noexcept {
        if (!folds) return x;
        const double d = x - lo;
        // Floor also handles values below lo: with limits 0 and 1, x = −0.3 gives m = 1.7,
        // reflected to 0.3, and x = 1.3 gives 0.7. The zero test avoids a division by 0, possible
        // where tiny differences are flushed to zero.
        const double m = twiceRange == 0.0 ? d : d - std::floor(d / twiceRange) * twiceRange;
        return m > range ? loPlusTwiceRange - m : lo + m;
    }

    // Members are initialised in this order, and the later ones are computed from the earlier, so
    // the order must stay.
    double lo;
    bool folds; // false for hi <= lo and for a NaN limit
    double range;
    double twiceRange;
    double loPlusTwiceRange;
};

inline double wrap(double x, double lo, double range) noexcept {
    if (range == 0.0) return x;
    // With lo = 0 and range 1, −0.25 becomes 0.75, and the upper limit 1 itself becomes 0.
    return x - std::floor((x - lo) / range) * range;
}

} // namespace

double ClipKernel::value(double x, double lo, double hi) noexcept {
    return clip(x, lo, hi);
}

void ClipKernel::samples(double* out, ChannelView signal, int64_t count, double lo, double hi) noexcept {
    MathLoops::mapSignal(out, signal, count, 0.0, [lo, hi](double x) { return clip(x, lo, hi); });
}

double FoldKernel::value(double x, double lo, double hi) noexcept {
    return FoldRange(lo, hi)(x);
}

void FoldKernel::samples(double* out, ChannelView signal, int64_t count, double lo, double hi) noexcept {
    const FoldRange fold(lo, hi);
    MathLoops::mapSignal(out, signal, count, 0.0, [&fold](double x) { return fold(x); });
}

double WrapKernel::value(double x, double lo, double hi) noexcept {
    return wrap(x, lo, hi - lo);
}

void WrapKernel::samples(double* out, ChannelView signal, int64_t count, double lo, double hi) noexcept {
    const double range = hi - lo;
    MathLoops::mapSignal(out, signal, count, 0.0, [lo, range](double x) { return wrap(x, lo, range); });
}

BoundedSignalBase::BoundedSignalBase(GeneratorConformance conformance, ValidGeneratorInput input,
                                     ValidGeneratorInput lo, ValidGeneratorInput hi, ValidGeneratorInput mul,
                                     ValidGeneratorInput add)
    : GeneratorBase(conformance, 1)
    , inputSource(input._resolvedInput())
    , loInput(lo._resolvedInput())
    , hiInput(hi._resolvedInput())
    , _mulAdd(std::move(mul), std::move(add)) {}

BlockView BoundedSignalBase::_audioSamples(const SynthGraph& graph, int64_t count,
                                           void (*samples)(double*, ChannelView, int64_t, double,
                                                           double) noexcept) {
    _checkCount(count);
    const BlockView signal = inputSource.calculatedSamples(graph, count);
    const double lo = loInput.floatValue(graph);
    const double hi = hiInput.floatValue(graph);
    samples(_result.channel(0), signal.firstChannel(), count, lo, hi);
    // Applied after the bounding, so mul and add can move the output outside lo to hi.
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

BlockView BoundedSignalBase::_controlSamples(const SynthGraph& graph, int64_t count,
                                             double (*value)(double, double, double) noexcept) {
    _checkCount(count);
    const double lo = loInput.floatValue(graph);
    const double hi = hiInput.floatValue(graph);
    double target = value(inputSource.floatValue(graph), lo, hi);
    if (!_mulAdd.isIdentity) target = _mulAdd.applyScalar(target, graph);
    // Only the target obeys the rule; the ramp runs straight to it. A wrap from 0.9 to 0.1
    // therefore passes through the values between them instead of jumping.
    fillScalarRampedResult(_result, previousOutputValue, target, count);
    return _result.view();
}

// The instantiations the header declares extern.
template struct BoundedSignalFamily<ClipKernel>;
// The header's extern declarations keep other code from instantiating these families, so dropping
// one of these lines would leave its users with unresolved symbols.
template struct BoundedSignalFamily<FoldKernel>;
template struct BoundedSignalFamily<WrapKernel>;

} // namespace QuenmoorSynth
