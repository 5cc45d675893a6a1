#include "QuenmoorSynth/generators/math/UnaryMath.hpp"

#include "QuenmoorSynth/generators/math/SampleLoops.hpp"

#include <cmath>
#include <utility>

namespace QuenmoorSynth {

namespace {

template <class Kernel>
void unarySamples(double* out, ChannelView signal, int64_t count) noexcept {
    MathLoops::mapSignal(out, signal, count, Kernel::pad, [](double x) { return Kernel::value(x); });
}

} // namespace

double AbsKernel::value(double x) noexcept {
    return std::fabs(x);
}
void AbsKernel::samples(double* out, ChannelView signal, int64_t count) noexcept {
    unarySamples<AbsKernel>(out, signal, count);
}

double CeilKernel::value(double x) noexcept {
    return std::ceil(x);
}
void CeilKernel::samples(double* out, ChannelView signal, int64_t count) noexcept {
    unarySamples<CeilKernel>(out, signal, count);
}

double CosKernel::value(double x) noexcept {
    return std::cos(x);
}
void CosKernel::samples(double* out, ChannelView signal, int64_t count) noexcept {
    unarySamples<CosKernel>(out, signal, count);
}

// glibc's exp10 misses by a step on round levels (-20 dB comes out just below 0.1); pow is correctly rounded
// there and agrees with it elsewhere.
double DbAmpKernel::value(double x) noexcept {
    return std::pow(10.0, x / 20.0);
}

double ExpKernel::value(double x) noexcept {
    return std::exp(x);
}
void ExpKernel::samples(double* out, ChannelView signal, int64_t count) noexcept {
    unarySamples<ExpKernel>(out, signal, count);
}

double FloorKernel::value(double x) noexcept {
    return std::floor(x);
}
void FloorKernel::samples(double* out, ChannelView signal, int64_t count) noexcept {
    unarySamples<FloorKernel>(out, signal, count);
}

double LogKernel::value(double x) noexcept {
    return std::log(x);
}
void LogKernel::samples(double* out, ChannelView signal, int64_t count) noexcept {
    unarySamples<LogKernel>(out, signal, count);
}

double ReciprocalKernel::value(double x) noexcept {
    return 1.0 / x;
}
void ReciprocalKernel::samples(double* out, ChannelView signal, int64_t count) noexcept {
    unarySamples<ReciprocalKernel>(out, signal, count);
}

double RoundKernel::value(double x) noexcept {
    return std::trunc(x + std::copysign(0.49999999999999994, x));
}
void RoundKernel::samples(double* out, ChannelView signal, int64_t count) noexcept {
    unarySamples<RoundKernel>(out, signal, count);
}

double SignKernel::value(double x) noexcept {
    if (x < 0.0) return -1.0;
    if (x > 0.0) return 1.0;
    return 0.0;
}
void SignKernel::samples(double* out, ChannelView signal, int64_t count) noexcept {
    unarySamples<SignKernel>(out, signal, count);
}

double SinKernel::value(double x) noexcept {
    return std::sin(x);
}
void SinKernel::samples(double* out, ChannelView signal, int64_t count) noexcept {
    unarySamples<SinKernel>(out, signal, count);
}

double SqrtKernel::value(double x) noexcept {
    return std::sqrt(x);
}
void SqrtKernel::samples(double* out, ChannelView signal, int64_t count) noexcept {
    unarySamples<SqrtKernel>(out, signal, count);
}

double TanKernel::value(double x) noexcept {
    return std::tan(x);
}
void TanKernel::samples(double* out, ChannelView signal, int64_t count) noexcept {
    unarySamples<TanKernel>(out, signal, count);
}

double TanhKernel::value(double x) noexcept {
    return std::tanh(x);
}
void TanhKernel::samples(double* out, ChannelView signal, int64_t count) noexcept {
    unarySamples<TanhKernel>(out, signal, count);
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
    samples(_result.channel(0), signal.firstChannel(), count);
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

BlockView UnaryMathBase::_controlSamples(const SynthGraph& graph, int64_t count,
                                         double (*value)(double) noexcept) {
    _checkCount(count);
    double target = value(inputSource.floatValue(graph));
    if (!_mulAdd.isIdentity) target = _mulAdd.applyScalar(target, graph);
    fillScalarRampedResult(_result, previousOutputValue, target, count);
    return _result.view();
}

} // namespace QuenmoorSynth
