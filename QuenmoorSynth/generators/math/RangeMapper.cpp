/*
 * Maps a signal onto the span between two bounds along a selectable curve. A position functor
 * first turns a sample into a unit position, and that functor is the one difference between the
 * two mappers. A RangeLaw, built afresh from the bounds and the curve for each call, then selects
 * a formula and holds the terms that stay constant over the block. The base class reads the
 * inputs, calls the kernel through a function pointer and applies the multiply-add. The free
 * functions at the end choose the audio or control mapper from the rate and conformance of the
 * generator they wrap.
 */
#include "QuenmoorSynth/generators/math/RangeMapper.hpp"

#include "QuenmoorSynth/generators/math/SampleLoops.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"

#include <cmath>
#include <utility>

namespace QuenmoorSynth {

namespace {

/// Below this curvature magnitude the curve law is the straight line: 1 - exp(c) would lose most of its
/// digits to cancellation.
constexpr double linearCurvatureLimit = 1e-4;

// Takes -1, 0 and 1 to 0, 0.5 and 1. An input of 1.5 becomes 1.25 and so lands beyond high under
// the linear law.
struct BipolarPosition {
    double operator()(double x) const noexcept { return (x + 1.0) * 0.5; }
};

// The identity, given as a type so that mapRange can be instantiated with either position and
// inline it.
struct UnipolarPosition {
    double operator()(double x) const noexcept { return x; }
};

/// The law of one curve over the bounds of one block; `map(u)` gives y for the unit position u.
struct RangeLaw {
    // Kept apart from RangeCurve::Kind because the two do not match one to one: a curve kind with
    // a tiny curvature runs in the linear form.
    enum class Form : uint8_t { power, curve, linear, exponential };

    // Sets just the members its form uses; the others keep their zero defaults, so a law method
    // may be called only when it matches form.
    RangeLaw(double low, double high, RangeCurve curve) noexcept
        : low(low)
        , span(high - low) {
        switch (curve.kind()) {
        case RangeCurve::Kind::power:
            form = Form::power;
            exponent = curve.exponent();
            break;
        case RangeCurve::Kind::curve:
            // This also catches a curvature of exactly 0, for which the curve formula would be 0 /
            // 0.
            if (std::fabs(curve.curvature()) < linearCurvatureLimit) {
                form = Form::linear;
            } else {
                form = Form::curve;
                curvature = curve.curvature();
                // For a positive curvature this is negative, and so is the numerator in curved(),
                // so their quotient is positive for a positive u.
                curveDenominator = 1.0 - std::exp(curvature);
            }
            break;
        case RangeCurve::Kind::linear:
            form = Form::linear;
            break;
        case RangeCurve::Kind::exponential:
            form = Form::exponential;
            // Uses the ratio of the bounds and not their difference, so equal steps of u multiply
            // the output by equal factors.
            logRatio = std::log(high / low);
            break;
        }
    }

    // With low 100, span 200 and exponent 2, u = 0.5 gives 0.25 * 200 + 100 = 150.
    double power(double u) const noexcept { return std::pow(u, exponent) * span + low; }
    // With curvature 2, u = 0.5 gives (1 - 2.718) / (1 - 7.389) = 0.269 of the span, so a range of
    // 100 to 300 yields about 153.8.
    double curved(double u) const noexcept {
        return (1.0 - std::exp(u * curvature)) * span / curveDenominator + low;
    }
    double linear(double u) const noexcept { return u * span + low; }
    // From 100 to 1600 the ratio is 16, so u = 0.5 gives 100 * 4 = 400, the geometric mean of the
    // bounds.
    double exponential(double u) const noexcept { return std::exp(u * logRatio) * low; }

    // Serves single values. The block loops call the law methods directly, which keeps this switch
    // out of the per-sample work.
    double map(double u) const noexcept {
        switch (form) {
        case Form::power:
            return power(u);
        case Form::curve:
            return curved(u);
        case Form::linear:
            return linear(u);
        case Form::exponential:
            return exponential(u);
        }
        return linear(u);
    }

    // The default makes a curve kind that matches no case in the constructor fall back to the
    // straight line.
    Form form = Form::linear;
    double low;
    double span;
    double exponent = 0.0;
    double curvature = 0.0;
    double curveDenominator = 0.0;
    double logRatio = 0.0;
};

/// count frames of the law at position(x); frames the signal does not deliver read x = 0, which is the
/// centre of the range for the bipolar position and low for the unipolar one. The form is chosen once, so
/// each loop body is one inlined law.
template <class Position>
inline void mapRange(double* out, ChannelView signal, int64_t count, double low, double high,
                     RangeCurve curve, Position position) noexcept {
    const RangeLaw law(low, high, curve);
    switch (law.form) {
    case RangeLaw::Form::power:
        // The 0.0 stands in for x, before the position is applied. The bipolar position turns it
        // into u = 0.5, which under exponent 2 is a quarter of the way up the span, not half.
        MathLoops::mapSignal(out, signal, count, 0.0,
                             [&law, position](double x) { return law.power(position(x)); });
        return;
    case RangeLaw::Form::curve:
        MathLoops::mapSignal(out, signal, count, 0.0,
                             [&law, position](double x) { return law.curved(position(x)); });
        return;
    case RangeLaw::Form::linear:
        MathLoops::mapSignal(out, signal, count, 0.0,
                             [&law, position](double x) { return law.linear(position(x)); });
        return;
    case RangeLaw::Form::exponential:
        MathLoops::mapSignal(out, signal, count, 0.0,
                             [&law, position](double x) { return law.exponential(position(x)); });
        return;
    }
}

} // namespace

// Builds a whole law for one value, including its exp or log, which suits one call per control
// block but not a sample loop.
double RangeMapperKernel::value(double x, double low, double high, RangeCurve curve) noexcept {
    return RangeLaw(low, high, curve).map(BipolarPosition()(x));
}

void RangeMapperKernel::samples(double* out, ChannelView signal, int64_t count, double low, double high,
                                RangeCurve curve) noexcept {
    mapRange(out, signal, count, low, high, curve, BipolarPosition());
}

double UnipolarRangeMapperKernel::value(double x, double low, double high, RangeCurve curve) noexcept {
    return RangeLaw(low, high, curve).map(UnipolarPosition()(x));
}

void UnipolarRangeMapperKernel::samples(double* out, ChannelView signal, int64_t count, double low,
                                        double high, RangeCurve curve) noexcept {
    mapRange(out, signal, count, low, high, curve, UnipolarPosition());
}

// The two flags are read from the members lowInput and highInput, not from the parameters. This
// relies on the header declaring the inputs ahead of the flags, since members are initialised in
// declaration order.
RangeMapperBase::RangeMapperBase(GeneratorConformance conformance, ValidGeneratorInput input,
                                 ValidGeneratorInput low, ValidGeneratorInput high, RangeCurve curve,
                                 ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(conformance, 1)
    , inputSource(input._resolvedInput())
    , lowInput(low._resolvedInput())
    , highInput(high._resolvedInput())
    , lowIsGenerator(lowInput.isGenerator())
    , highIsGenerator(highInput.isGenerator())
    , curve(curve)
    , _mulAdd(std::move(mul), std::move(add)) {}

BlockView RangeMapperBase::_audioSamples(const SynthGraph& graph, int64_t count,
                                         void (*samples)(double*, ChannelView, int64_t, double, double,
                                                         RangeCurve) noexcept) {
    _checkCount(count);
    const BlockView signal = inputSource.calculatedSamples(graph, count);
    // Both bounds hold for the whole block, so a moving bound changes the mapping in steps at
    // block edges.
    const double low = lastGeneratorSampleOrFloat(lowInput, lowIsGenerator, graph, count);
    const double high = lastGeneratorSampleOrFloat(highInput, highIsGenerator, graph, count);
    samples(_result.channel(0), signal.firstChannel(), count, low, high, curve);
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

BlockView RangeMapperBase::_controlSamples(const SynthGraph& graph, int64_t count,
                                           double (*value)(double, double, double, RangeCurve) noexcept) {
    _checkCount(count);
    const double low = lastGeneratorSampleOrFloat(lowInput, lowIsGenerator, graph, count);
    const double high = lastGeneratorSampleOrFloat(highInput, highIsGenerator, graph, count);
    // For the bipolar mapper with a linear curve from 100 to 300, an input of 0.5 has u = 0.75 and
    // gives a target of 250.
    double target = value(inputSource.floatValue(graph), low, high, curve);
    if (!_mulAdd.isIdentity) target = _mulAdd.applyScalar(target, graph);
    fillScalarRampedResult(_result, previousOutputValue, target, count);
    return _result.view();
}

namespace {

// Both tests count: a generator running at control rate whose conformance is the general one still
// returns false and gets the audio mapper.
bool mapsAtControlRate(const GeneratorBase& generator) {
    // As for channel views: control generators keep their rate, everything else is followed per sample.
    return generator.rate() == ProcessingRate::control &&
           generator.conformance() != GeneratorConformance::generator;
}

} // namespace

std::shared_ptr<GeneratorBase> range(const std::shared_ptr<GeneratorBase>& generator, ValidGeneratorInput low,
                                     ValidGeneratorInput high, RangeCurve curve) {
    // Must come first, as the rate test below dereferences the pointer.
    QM_PRECONDITION(generator != nullptr, "range needs a generator");
    if (mapsAtControlRate(*generator))
        return make<RangeMapper::Control>(generator, std::move(low), std::move(high), curve, 1.0, 0.0);
    return make<RangeMapper::Audio>(generator, std::move(low), std::move(high), curve, 1.0, 0.0);
}

// Expects a signal from 0 to 1. A bipolar one would leave the range: with linear bounds 100 and
// 300, x = -1 gives -100.
std::shared_ptr<GeneratorBase> unipolarRange(const std::shared_ptr<GeneratorBase>& generator,
                                             ValidGeneratorInput low, ValidGeneratorInput high,
                                             RangeCurve curve) {
    QM_PRECONDITION(generator != nullptr, "unipolarRange needs a generator");
    if (mapsAtControlRate(*generator))
        return make<UnipolarRangeMapper::Control>(generator, std::move(low), std::move(high), curve, 1.0,
                                                  0.0);
    return make<UnipolarRangeMapper::Audio>(generator, std::move(low), std::move(high), curve, 1.0, 0.0);
}

// The instantiations the header declares extern.
template struct RangeMapperFamily<RangeMapperKernel>;
template struct RangeMapperFamily<UnipolarRangeMapperKernel>;

} // namespace QuenmoorSynth
