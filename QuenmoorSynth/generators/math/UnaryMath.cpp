/*
 * Applies one-argument math functions to a signal, a block at a time or as a single control value.
 * Each function is written once as a file-local inline, which the kernel's value member and, where
 * there is one, its samples loop both call, so the two forms share one definition. The shared base
 * class takes the chosen kernel function as a pointer: the audio path hands it a whole block, the
 * control path one number that becomes the target of a ramp. Both paths apply the multiply-add
 * after the function. The explicit instantiations at the end emit the generator classes for the
 * kernels they name.
 */
#include "QuenmoorSynth/generators/math/UnaryMath.hpp"

#include "QuenmoorSynth/generators/math/SampleLoops.hpp"

#include <cmath>
#include <utility>

namespace QuenmoorSynth {

// The functions themselves, internal so that they inline into the loops: the exported value() members may be
// interposed in a shared library, so calls to them are not inlined (Abs through value() cost 3.3 ns a sample,
// inlined and vectorised 0.23 ns; bench/MathBench).
namespace {

inline double absOf(double x) noexcept {
    return std::fabs(x);
}

inline double ceilOf(double x) noexcept {
    return std::ceil(x);
}

inline double cosOf(double x) noexcept {
    return std::cos(x);
}

// glibc's exp10 misses by a step on round levels (-20 dB comes out just below 0.1); pow is correctly rounded
// there and agrees with it elsewhere.
inline double dbAmpOf(double x) noexcept {
    // Twenty decibels are a factor of ten in amplitude: 0 gives 1, -20 gives 0.1, 6 gives about
    // 1.995, and minus infinity gives exactly 0.
    return std::pow(10.0, x / 20.0);
}

inline double expOf(double x) noexcept {
    return std::exp(x);
}

inline double floorOf(double x) noexcept {
    return std::floor(x);
}

inline double logOf(double x) noexcept {
    // Zero gives minus infinity and a negative input gives NaN; neither is caught here, so both
    // reach the multiply-add.
    return std::log(x);
}

inline double reciprocalOf(double x) noexcept {
    // Under IEEE arithmetic a zero input gives an infinity with the sign of that zero.
    return 1.0 / x;
}

inline double roundOf(double x) noexcept {
    // Rounds to the nearest integer with halves going away from zero: 2.5 gives 3 and -2.5 gives
    // -3, because the sum rounds up to the whole number before trunc. The constant is the largest
    // double below 0.5. Adding 0.5 itself would lift an input of 0.49999999999999994 to 1.0 and
    // return 1, where this sum stays below 1 and returns 0.
    return std::trunc(x + std::copysign(0.49999999999999994, x));
}

inline double signOf(double x) noexcept {
    if (x < 0.0) return -1.0;
    if (x > 0.0) return 1.0;
    // Reached by both zeros and also by NaN, which fails both comparisons, so a NaN input does not
    // propagate through this function.
    return 0.0;
}

inline double sinOf(double x) noexcept {
    return std::sin(x);
}

inline double sqrtOf(double x) noexcept {
    return std::sqrt(x);
}

inline double tanOf(double x) noexcept {
    // No double equals pi / 2 exactly, so inputs next to the pole give very large finite values,
    // with the sign depending on the side.
    return std::tan(x);
}

inline double tanhOf(double x) noexcept {
    return std::tanh(x);
}

} // namespace

double AbsKernel::value(double x) noexcept {
    return absOf(x);
}
void AbsKernel::samples(double* out, ChannelView signal, int64_t count) noexcept {
    // The lambda has a type of its own, so mapSignal is instantiated for this function and the
    // call can be inlined. Passing absOf directly would deduce a plain function pointer. The
    // frames past the signal's end receive the function of pad, not pad itself.
    MathLoops::mapSignal(out, signal, count, pad, [](double x) { return absOf(x); });
}

double CeilKernel::value(double x) noexcept {
    return ceilOf(x);
}
void CeilKernel::samples(double* out, ChannelView signal, int64_t count) noexcept {
    MathLoops::mapSignal(out, signal, count, pad, [](double x) { return ceilOf(x); });
}

double CosKernel::value(double x) noexcept {
    return cosOf(x);
}
void CosKernel::samples(double* out, ChannelView signal, int64_t count) noexcept {
    MathLoops::mapSignal(out, signal, count, pad, [](double x) { return cosOf(x); });
}

double DbAmpKernel::value(double x) noexcept {
    return dbAmpOf(x);
}

double ExpKernel::value(double x) noexcept {
    return expOf(x);
}
void ExpKernel::samples(double* out, ChannelView signal, int64_t count) noexcept {
    MathLoops::mapSignal(out, signal, count, pad, [](double x) { return expOf(x); });
}

double FloorKernel::value(double x) noexcept {
    return floorOf(x);
}
void FloorKernel::samples(double* out, ChannelView signal, int64_t count) noexcept {
    MathLoops::mapSignal(out, signal, count, pad, [](double x) { return floorOf(x); });
}

double LogKernel::value(double x) noexcept {
    return logOf(x);
}
void LogKernel::samples(double* out, ChannelView signal, int64_t count) noexcept {
    MathLoops::mapSignal(out, signal, count, pad, [](double x) { return logOf(x); });
}

double ReciprocalKernel::value(double x) noexcept {
    return reciprocalOf(x);
}
void ReciprocalKernel::samples(double* out, ChannelView signal, int64_t count) noexcept {
    MathLoops::mapSignal(out, signal, count, pad, [](double x) { return reciprocalOf(x); });
}

double RoundKernel::value(double x) noexcept {
    return roundOf(x);
}
void RoundKernel::samples(double* out, ChannelView signal, int64_t count) noexcept {
    MathLoops::mapSignal(out, signal, count, pad, [](double x) { return roundOf(x); });
}

double SignKernel::value(double x) noexcept {
    return signOf(x);
}
void SignKernel::samples(double* out, ChannelView signal, int64_t count) noexcept {
    MathLoops::mapSignal(out, signal, count, pad, [](double x) { return signOf(x); });
}

double SinKernel::value(double x) noexcept {
    return sinOf(x);
}
void SinKernel::samples(double* out, ChannelView signal, int64_t count) noexcept {
    MathLoops::mapSignal(out, signal, count, pad, [](double x) { return sinOf(x); });
}

double SqrtKernel::value(double x) noexcept {
    return sqrtOf(x);
}
void SqrtKernel::samples(double* out, ChannelView signal, int64_t count) noexcept {
    MathLoops::mapSignal(out, signal, count, pad, [](double x) { return sqrtOf(x); });
}

double TanKernel::value(double x) noexcept {
    return tanOf(x);
}
void TanKernel::samples(double* out, ChannelView signal, int64_t count) noexcept {
    MathLoops::mapSignal(out, signal, count, pad, [](double x) { return tanOf(x); });
}

double TanhKernel::value(double x) noexcept {
    return tanhOf(x);
}
void TanhKernel::samples(double* out, ChannelView signal, int64_t count) noexcept {
    MathLoops::mapSignal(out, signal, count, pad, [](double x) { return tanhOf(x); });
}

UnaryMathBase::UnaryMathBase(GeneratorConformance conformance, ValidGeneratorInput input,
                             ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(conformance, 1)
    , inputSource(input._resolvedInput())
    , _mulAdd(std::move(mul), std::move(add)) {}

BlockView UnaryMathBase::_audioSamples(const SynthGraph& graph, int64_t count,
                                       void (*samples)(double*, ChannelView, int64_t) noexcept) {
    _checkCount(count);
    const BlockView signal = inputSource.calculatedSamples(graph, count);
    // The kernel fills all count frames, padding included, so the multiply-add below scales the
    // padded frames as well. The loop's pointers are __restrict, which requires that the input's
    // view does not overlap _result.
    samples(_result.channel(0), signal.firstChannel(), count);
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

BlockView UnaryMathBase::_controlSamples(const SynthGraph& graph, int64_t count,
                                         double (*value)(double) noexcept) {
    _checkCount(count);
    // The function sees only this one input value per call; frames between the ramp's ends are
    // interpolated, not computed by the function.
    double target = value(inputSource.floatValue(graph));
    if (!_mulAdd.isIdentity) target = _mulAdd.applyScalar(target, graph);
    fillScalarRampedResult(_result, previousOutputValue, target, count);
    return _result.view();
}

// The instantiations the header declares extern.
template struct UnaryMathFamily<AbsKernel>;
// A family declared extern needs its line here, or code using it can fail to link.
template struct UnaryMathFamily<CeilKernel>;
template struct UnaryMathFamily<CosKernel>;
template struct UnaryMathFamily<ExpKernel>;
template struct UnaryMathFamily<FloorKernel>;
template struct UnaryMathFamily<LogKernel>;
template struct UnaryMathFamily<ReciprocalKernel>;
template struct UnaryMathFamily<RoundKernel>;
template struct UnaryMathFamily<SignKernel>;
template struct UnaryMathFamily<SinKernel>;
template struct UnaryMathFamily<SqrtKernel>;
template struct UnaryMathFamily<TanKernel>;
template struct UnaryMathFamily<TanhKernel>;

} // namespace QuenmoorSynth
