/*
 * Turns first-order B-format into loudspeaker, mono or stereo signals and builds the loudspeaker
 * layouts for it. A layout is a list of directions in radians whose order becomes the order of the
 * output channels. AmbiDecoder1 turns that list into four gains per loudspeaker when it is built,
 * so its blocks need only multiplications and additions; the mono decoder fixes its gains in the
 * same way, and the stereo one uses constants. When the source's block has the wrong shape, the
 * decoders write silence and skip the multiply-add.
 */
#include "QuenmoorSynth/generators/spatial/AmbisonicDecoders.hpp"

#include "QuenmoorSynth/generators/spatial/AmbisonicEncoders.hpp"
#include "QuenmoorSynth/generators/spatial/SpatialError.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

namespace QuenmoorSynth {

namespace {

constexpr double halfPi = 1.5707963267948966;
constexpr double pi = 3.141592653589793;
constexpr double threeHalvesPi = 4.71238898038469;
constexpr double quarterPi = 0.7853981633974483;
constexpr double twoPi = 6.283185307179586;
constexpr double sqrtTwo = 1.4142135623730951;

/// k * pi/3 for k = 0 ... 5, as doubles.
constexpr double hexagonAngles[6] = {0.0, 1.0471975511965976, 2.0943951023931953,
                                     pi,  4.1887902047863905, 5.235987755982988};

// Appends one ring at a single height. The angles are copied, so the array need only last for the
// call.
void addRing(std::vector<AmbiSpeaker>& speakers, const double* angles, int count, double elevation,
             double azimuthOffset) {
    for (int k = 0; k < count; ++k)
        speakers.push_back({angles[k] + azimuthOffset, elevation});
}

const double quadAngles[4] = {0.0, halfPi, pi, threeHalvesPi};

std::vector<double> octagonAngles() {
    std::vector<double> angles(8);
    for (int k = 0; k < 8; ++k)
        angles[static_cast<size_t>(k)] = static_cast<double>(k) * quarterPi;
    return angles;
}

// Builds one row per loudspeaker in the order W, X, Y, Z, which the decoder reads back by
// position. A loudspeaker at azimuth pi/2 and elevation 0 gets an X gain of about 0, a Y gain of 1
// and a Z gain of 0. The cosine of the elevation shrinks the horizontal gains as the loudspeaker
// moves up or down. There is no scaling by the number of loudspeakers.
std::vector<double> decodeMatrix(const std::vector<AmbiSpeaker>& speakers) {
    std::vector<double> matrix;
    matrix.reserve(speakers.size() * 4);
    for (const AmbiSpeaker& speaker : speakers) {
        const double cosE = std::cos(speaker.el);
        matrix.push_back(ambisonicWGain);
        matrix.push_back(std::cos(speaker.az) * cosE);
        matrix.push_back(std::sin(speaker.az) * cosE);
        matrix.push_back(std::sin(speaker.el));
    }
    return matrix;
}

// Returns its argument so that it can run inside the constructor's initializer list, before the
// channel count is passed to the base class.
const std::vector<AmbiSpeaker>& checkedSpeakers(const std::vector<AmbiSpeaker>& speakers) {
    if (speakers.empty()) throw SpatialError::invalidLayout("AmbiDecoder1 needs at least one loudspeaker");
    if (static_cast<int64_t>(speakers.size()) > ambiDecoderMaxSpeakers)
        throw SpatialError::invalidLayout("AmbiDecoder1 feeds at most " +
                                          std::to_string(ambiDecoderMaxSpeakers) + " loudspeakers, not " +
                                          std::to_string(speakers.size()));
    return speakers;
}

/// The B-format block of a decoder's source, or nothing when it does not have exactly 4 channels.
bool bformatBlock(GeneratorBase& source, const SynthGraph& graph, int64_t count, BlockView& block) {
    block = source.calculatedSamples(graph, count);
    // Too short a block is refused too, as the decoders read count samples from each channel.
    return block.channelCount == 4 && block.length >= count;
}

void silence(SampleBlock& result, int64_t channels, int64_t count) noexcept {
    for (int64_t c = 0; c < channels; ++c)
        std::fill_n(result.channel(c), count, 0.0);
}

} // namespace

const std::shared_ptr<GeneratorBase>&
checkedSpatialSource(const char* generator, const std::shared_ptr<GeneratorBase>& source, int64_t channels) {
    // A missing source counts as having 0 channels, so it ends in the same error as one of the
    // wrong width and is not dereferenced.
    const int64_t actual = source ? source->outputChannelCount() : 0;
    if (actual != channels) throw SpatialError::wrongSourceChannelCount(generator, channels, actual);
    return source;
}

std::vector<AmbiSpeaker> AmbiSpeakerLayout::quad(double azimuthOffset) {
    std::vector<AmbiSpeaker> speakers;
    addRing(speakers, quadAngles, 4, 0.0, azimuthOffset);
    return speakers;
}

std::vector<AmbiSpeaker> AmbiSpeakerLayout::hexagon(double azimuthOffset) {
    std::vector<AmbiSpeaker> speakers;
    addRing(speakers, hexagonAngles, 6, 0.0, azimuthOffset);
    return speakers;
}

std::vector<AmbiSpeaker> AmbiSpeakerLayout::octagon(double azimuthOffset) {
    std::vector<AmbiSpeaker> speakers;
    // The temporary vector lives until the end of this statement, which is long enough for addRing
    // to copy the angles.
    addRing(speakers, octagonAngles().data(), 8, 0.0, azimuthOffset);
    return speakers;
}

// The ring at the given elevation comes first, as channels 0 to 3, and its mirror image below
// takes channels 4 to 7.
std::vector<AmbiSpeaker> AmbiSpeakerLayout::cube(double elevation, double azimuthOffset) {
    std::vector<AmbiSpeaker> speakers;
    addRing(speakers, quadAngles, 4, elevation, azimuthOffset);
    addRing(speakers, quadAngles, 4, -elevation, azimuthOffset);
    return speakers;
}

std::vector<AmbiSpeaker> AmbiSpeakerLayout::doubleHexagon(double elevation, double azimuthOffset) {
    std::vector<AmbiSpeaker> speakers;
    addRing(speakers, hexagonAngles, 6, elevation, azimuthOffset);
    addRing(speakers, hexagonAngles, 6, -elevation, azimuthOffset);
    return speakers;
}

std::vector<AmbiSpeaker> AmbiSpeakerLayout::doubleOctagon(double elevation, double azimuthOffset) {
    // Kept in a named vector because both rings read from it.
    const std::vector<double> angles = octagonAngles();
    std::vector<AmbiSpeaker> speakers;
    addRing(speakers, angles.data(), 8, elevation, azimuthOffset);
    addRing(speakers, angles.data(), 8, -elevation, azimuthOffset);
    return speakers;
}

// Spreads the layers evenly from elevation down to -elevation and lists them in that order, each
// ring complete before the next. Layer r and vertex j therefore feed channel r * vertices + j.
std::vector<AmbiSpeaker> AmbiSpeakerLayout::stackedRings(int64_t vertices, int64_t layers, double elevation,
                                                         double azimuthOffset) {
    if (vertices < 3 || layers < 1)
        throw SpatialError::invalidLayout("a ring layout needs at least 3 vertices and 1 layer, not " +
                                          std::to_string(vertices) + " and " + std::to_string(layers));
    // Dividing the limit avoids the overflow that vertices * layers could cause with huge
    // arguments. It relies on the check above, which rules out 0 layers, and makes the product
    // below fit.
    if (vertices > ambiDecoderMaxSpeakers / layers)
        throw SpatialError::invalidLayout("a ring layout has at most " +
                                          std::to_string(ambiDecoderMaxSpeakers) + " loudspeakers");
    const double step = twoPi / static_cast<double>(vertices);
    std::vector<AmbiSpeaker> speakers;
    speakers.reserve(static_cast<size_t>(vertices * layers));
    for (int64_t r = 0; r < layers; ++r) {
        // Three layers with an elevation of 0.6 lie at 0.6, 0 and -0.6. A single layer is placed
        // at 0 whatever the elevation, which also avoids dividing by layers - 1 = 0.
        const double ringElevation = layers == 1 ? 0.0
                                                 : elevation - static_cast<double>(r) * (2.0 * elevation) /
                                                                   static_cast<double>(layers - 1);
        for (int64_t j = 0; j < vertices; ++j)
            speakers.push_back({static_cast<double>(j) * step + azimuthOffset, ringElevation});
    }
    return speakers;
}

// The loudspeaker list is checked first, in the call to the base class, and the source after it;
// the matrix is built only when both have passed. The list is not kept, so later changes to it
// have no effect on the decoder.
AmbiDecoder1::AmbiDecoder1(std::shared_ptr<GeneratorBase> input, const std::vector<AmbiSpeaker>& speakers,
                           ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::audioGenerator,
                    static_cast<int64_t>(checkedSpeakers(speakers).size()))
    , _input(checkedSpatialSource("AmbiDecoder1", input, 4))
    , _decodeMatrix(decodeMatrix(speakers))
    , _speakerCount(static_cast<int64_t>(speakers.size()))
    , _mulAdd(std::move(mul), std::move(add)) {}

BlockView AmbiDecoder1::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    BlockView block;
    if (!bformatBlock(*_input, graph, count, block)) {
        silence(_result, _speakerCount, count);
        return _result.view();
    }
    const double* __restrict w = block.channels[0];
    const double* __restrict x = block.channels[1];
    const double* __restrict y = block.channels[2];
    const double* __restrict z = block.channels[3];
    // Works through one loudspeaker at a time, so its four gains are loaded once and its output
    // channel is written in one run.
    for (int64_t k = 0; k < _speakerCount; ++k) {
        const double* row = &_decodeMatrix[static_cast<size_t>(k * 4)];
        const double gw = row[0], gx = row[1], gy = row[2], gz = row[3];
        double* __restrict out = _result.channel(k);
        // The dot product in matrix order: ((gw W + gx X) + gy Y) + gz Z.
        for (int64_t i = 0; i < count; ++i)
            out[i] = gw * w[i] + gx * x[i] + gy * y[i] + gz * z[i];
    }
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

// Aims a virtual microphone at the given direction, with pattern blending between shapes. At 0
// only W is heard, which is omnidirectional; at 1 the W gain is about 0.707 and the directional
// part 0.5, a cardioid; at 2 the W gain is 0, leaving a figure of eight. The square root of 2
// makes up for the 1/sqrt(2) with which W is traditionally recorded. Direction and pattern are
// fixed for the generator's lifetime.
AmbiDecoderMono::AmbiDecoderMono(std::shared_ptr<GeneratorBase> input, double azimuth, double elevation,
                                 double pattern, ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::audioGenerator, 1)
    , _input(checkedSpatialSource("AmbiDecoderMono", input, 4))
    , _wGain((1.0 - pattern * 0.5) * sqrtTwo)
    , _xGain((std::cos(azimuth) * (pattern * 0.5)) * std::cos(elevation))
    , _yGain((std::sin(azimuth) * (pattern * 0.5)) * std::cos(elevation))
    , _zGain(pattern * 0.5 * std::sin(elevation))
    , _mulAdd(std::move(mul), std::move(add)) {}

BlockView AmbiDecoderMono::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    BlockView block;
    if (!bformatBlock(*_input, graph, count, block)) {
        silence(_result, 1, count);
        return _result.view();
    }
    const double* __restrict w = block.channels[0];
    const double* __restrict x = block.channels[1];
    const double* __restrict y = block.channels[2];
    const double* __restrict z = block.channels[3];
    double* __restrict out = _result.channel(0);
    // The three direction gains project X, Y and Z onto the microphone's axis.
    for (int64_t i = 0; i < count; ++i)
        out[i] = _wGain * w[i] + _xGain * x[i] + _yGain * y[i] + _zGain * z[i];
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

AmbiDecoderStereo::AmbiDecoderStereo(std::shared_ptr<GeneratorBase> input, ValidGeneratorInput mul,
                                     ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::audioGenerator, 2)
    , _input(checkedSpatialSource("AmbiDecoderStereo", input, 4))
    , _mulAdd(std::move(mul), std::move(add)) {}

BlockView AmbiDecoderStereo::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    BlockView block;
    if (!bformatBlock(*_input, graph, count, block)) {
        silence(_result, 2, count);
        return _result.view();
    }
    const double* __restrict w = block.channels[0];
    const double* __restrict x = block.channels[1];
    const double* __restrict y = block.channels[2];
    double* __restrict left = _result.channel(0);
    double* __restrict right = _result.channel(1);
    for (int64_t i = 0; i < count; ++i) {
        const double mid = 0.35 * x[i] + w[i];
        const double side = 0.61 * y[i];
        left[i] = mid + side;
        right[i] = mid - side;
    }
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

} // namespace QuenmoorSynth
