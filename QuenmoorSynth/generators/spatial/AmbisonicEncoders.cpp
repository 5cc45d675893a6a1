/*
 * Turns mono or paired signals into the four B-format channels, one block at a time. A block first
 * pulls its source and angle inputs, then a single loop multiplies each sample by its direction
 * gains, and the multiply-add runs last over the finished channels. Small readers hide whether an
 * input varies per sample or holds for the block. The held angles are the only state here that
 * passes from one block to the next.
 */
#include "QuenmoorSynth/generators/spatial/AmbisonicEncoders.hpp"

#include "QuenmoorSynth/services/FiniteState.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace QuenmoorSynth {

namespace {

/// The spread fixed when the encoder is built: a plain number's value when it is finite, 0 for anything else.
double constructionSpread(const ValidGeneratorInput& spread) {
    // Both numeric kinds go through numberValue. A NaN or infinite number becomes 0, so the cosine
    // and sine taken from it at construction are 1 and 0.
    switch (spread.kind()) {
    case ValidGeneratorInput::Kind::number:
    case ValidGeneratorInput::Kind::integer:
        return finiteOrZero(spread.numberValue());
    default:
        return 0.0;
    }
}

/// Per sample from a generator's first channel (0 past its end; 0 for a block without a channel), or one
/// value for the block.
struct AngleReader {
    ChannelView samples;
    double scalar = 0.0;

    // Must be built once per block, before the sample loop, because this is where the input is
    // evaluated. A generator without a channel leaves both fields at their defaults, so reads give
    // 0.
    AngleReader(const ValidGeneratorInput& input, bool isGenerator, const SynthGraph& graph, int64_t count) {
        if (isGenerator)
            samples = input.calculatedSamples(graph, count).firstChannel();
        else
            scalar = input.floatValue(graph);
    }

    // An empty view selects the block value. The length test covers a generator block shorter than
    // count, whose missing samples read as 0.
    double operator[](int64_t i) const noexcept {
        if (!samples) return scalar;
        return i < samples.length ? samples.data[i] : 0.0;
    }
};

} // namespace

// The generator flags are taken from the resolved members, not from the arguments, so _azimuth and
// _elevation must stay declared before them.
AmbiEncoder1::AmbiEncoder1(ValidGeneratorInput input, ValidGeneratorInput azimuth,
                           ValidGeneratorInput elevation, ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::audioGenerator, 4)
    , _input(input._resolvedInput())
    , _azimuth(azimuth._resolvedInput())
    , _elevation(elevation._resolvedInput())
    , _azimuthIsGenerator(_azimuth.isGenerator())
    , _elevationIsGenerator(_elevation.isGenerator())
    , _mulAdd(std::move(mul), std::move(add)) {}

BlockView AmbiEncoder1::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const ChannelView signal = _input.calculatedSamples(graph, count).firstChannel();
    // This return comes before the angles are read, so in such a block their inputs are not
    // evaluated and the held angles stay as they were.
    if (!signal) {
        for (int64_t c = 0; c < 4; ++c)
            std::fill_n(_result.channel(c), count, 0.0);
        return _result.view();
    }
    const AngleReader azimuth(_azimuth, _azimuthIsGenerator, graph, count);
    const AngleReader elevation(_elevation, _elevationIsGenerator, graph, count);
    double* __restrict w = _result.channel(0);
    double* __restrict x = _result.channel(1);
    double* __restrict y = _result.channel(2);
    double* __restrict z = _result.channel(3);
    for (int64_t i = 0; i < count; ++i) {
        const double s = i < signal.length ? signal.data[i] : 0.0;
        // An angle that is not finite would make every channel NaN: the source stays where it was.
        const double a = _heldAzimuth(azimuth[i]);
        // Both held values advance on every sample. A 0 read past the end of a short angle block
        // is finite, so it also becomes the value held from then on.
        const double e = _heldElevation(elevation[i]);
        const double cosE = std::cos(e);
        // With s = 1, azimuth pi/2 and elevation 0, this gives W 0.7071, X about 0, Y 1 and Z 0: a
        // source fully to the left.
        w[i] = ambisonicWGain * s;
        x[i] = std::cos(a) * cosE * s;
        y[i] = std::sin(a) * cosE * s;
        z[i] = std::sin(e) * s;
    }
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

// The two coefficients are computed from _spread, which must therefore be declared before them. A
// generator spread yields cos 1 and sin 0 here.
AmbiEncoderStereo::AmbiEncoderStereo(ValidGeneratorInput left, ValidGeneratorInput right,
                                     ValidGeneratorInput spread, ValidGeneratorInput mul,
                                     ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::audioGenerator, 4)
    , _leftSource(left._resolvedInput())
    , _rightSource(right._resolvedInput())
    , _spread(spread._resolvedInput())
    , _leftIsGenerator(_leftSource.isGenerator())
    , _rightIsGenerator(_rightSource.isGenerator())
    , _spreadIsGenerator(_spread.isGenerator())
    , _xCoeffScalar(std::cos(constructionSpread(_spread)))
    , _yCoeffScalar(std::sin(constructionSpread(_spread)))
    , _mulAdd(std::move(mul), std::move(add)) {}

BlockView AmbiEncoderStereo::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const AngleReader left(_leftSource, _leftIsGenerator, graph, count);
    const AngleReader right(_rightSource, _rightIsGenerator, graph, count);
    ChannelView spread;
    if (_spreadIsGenerator) spread = _spread.calculatedSamples(graph, count).firstChannel();
    double* __restrict w = _result.channel(0);
    double* __restrict x = _result.channel(1);
    double* __restrict y = _result.channel(2);
    double* __restrict z = _result.channel(3);
    for (int64_t i = 0; i < count; ++i) {
        const double l = left[i];
        const double r = right[i];
        double cosS = _xCoeffScalar;
        double sinS = _yCoeffScalar;
        // Without a spread channel the coefficients from construction serve for the whole block
        // and no sine or cosine is computed in the loop.
        if (spread) {
            const double s = _heldSpread(i < spread.length ? spread.data[i] : 0.0);
            cosS = std::cos(s);
            sinS = std::sin(s);
        }
        // This is the sum of two sources at +s and -s: cosine is even, so X takes L + R, and sine
        // is odd, so Y takes L - R. With l = 1, r = 0 and s = pi/2, W is 0.7071, X about 0 and Y
        // 1, as AmbiEncoder1 gives at azimuth pi/2.
        w[i] = _wCoeff * (l + r);
        x[i] = (l + r) * cosS;
        y[i] = (l - r) * sinS;
        z[i] = 0.0;
    }
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

} // namespace QuenmoorSynth
