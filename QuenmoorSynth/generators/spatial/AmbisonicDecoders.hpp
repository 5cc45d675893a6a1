#pragma once

// First-order ambisonic decoders: B-format (W, X, Y, Z, the conventions of AmbisonicEncoders.hpp) to
// loudspeaker or microphone signals.
//
// AmbiDecoder1 feeds a list of loudspeaker directions: loudspeaker k at (a, e) gets its own encoding gains,
// 0.7071... W + cos a cos e X + sin a cos e Y + sin e Z, without normalising by the number of loudspeakers;
// one matrix product (n x 4 by 4 x count) per block. AmbiSpeakerLayout gives the usual arrangements.
// AmbiDecoderMono is one virtual microphone: with h = pattern / 2, gains W (1 - h) sqrt 2, X h cos a cos e,
// Y h sin a cos e, Z h sin e (pattern 0 omni, 1 cardioid, 2 figure of eight). AmbiDecoderStereo is a fixed
// pair: mid = 0.35 X + W, side = 0.61 Y, left = mid + side, right = mid - side.
//
// A source without 4 output channels is refused when the decoder is built (SpatialError); a block that does
// not have exactly 4 channels at run time gives silence without the multiply-add. All gains are fixed when
// built; no state between blocks.

#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace QuenmoorSynth {

/// A loudspeaker direction in radians: azimuth (0 ahead, positive to the left) and elevation (positive up).
struct AmbiSpeaker {
    double az;
    double el;
    friend bool operator==(const AmbiSpeaker&, const AmbiSpeaker&) = default;
};

/// The usual loudspeaker arrangements, in output order; the azimuth offset is added to every azimuth.
struct AmbiSpeakerLayout {
    static std::vector<AmbiSpeaker> quad(double azimuthOffset);
    static std::vector<AmbiSpeaker> hexagon(double azimuthOffset);
    static std::vector<AmbiSpeaker> octagon(double azimuthOffset);
    /// An upper ring of 4 at +elevation, then a lower ring of 4 at -elevation.
    static std::vector<AmbiSpeaker> cube(double elevation, double azimuthOffset);
    static std::vector<AmbiSpeaker> doubleHexagon(double elevation, double azimuthOffset);
    static std::vector<AmbiSpeaker> doubleOctagon(double elevation, double azimuthOffset);
    /// `layers` rings of `vertices` loudspeakers from +elevation down to -elevation (one ring: elevation 0).
    /// Throws SpatialError::invalidLayout for fewer than 3 vertices or no layer, or more than 4096
    /// loudspeakers.
    static std::vector<AmbiSpeaker> stackedRings(int64_t vertices, int64_t layers, double elevation,
                                                 double azimuthOffset);
};

/// The most loudspeakers a decoder feeds: each is an output channel with a block of its own.
inline constexpr int64_t ambiDecoderMaxSpeakers = 4096;

/// `AmbiDecoder1(input, speakers, mul, add)`: one output channel per loudspeaker. Throws SpatialError for a
/// source without 4 channels or a speaker list that is empty or longer than ambiDecoderMaxSpeakers.
class AmbiDecoder1 final : public GeneratorBase {
public:
    AmbiDecoder1(std::shared_ptr<GeneratorBase> input, const std::vector<AmbiSpeaker>& speakers,
                 ValidGeneratorInput mul, ValidGeneratorInput add);

    int64_t outputChannelCount() const override { return _speakerCount; }

    const std::shared_ptr<GeneratorBase> _input;
    /// _speakerCount rows of (W, X, Y, Z) gains.
    const std::vector<double> _decodeMatrix;
    const int64_t _speakerCount;
    const MulAddSpec _mulAdd;

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
};

/// `AmbiDecoderMono(input, azimuth, elevation, pattern, mul, add)`: one virtual microphone.
class AmbiDecoderMono final : public GeneratorBase {
public:
    AmbiDecoderMono(std::shared_ptr<GeneratorBase> input, double azimuth, double elevation, double pattern,
                    ValidGeneratorInput mul, ValidGeneratorInput add);

    const std::shared_ptr<GeneratorBase> _input;
    const double _wGain;
    const double _xGain;
    const double _yGain;
    const double _zGain;
    const MulAddSpec _mulAdd;

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
};

/// `AmbiDecoderStereo(input, mul, add)`: channel 0 left, 1 right.
class AmbiDecoderStereo final : public GeneratorBase {
public:
    AmbiDecoderStereo(std::shared_ptr<GeneratorBase> input, ValidGeneratorInput mul, ValidGeneratorInput add);

    int64_t outputChannelCount() const override { return 2; }

    const std::shared_ptr<GeneratorBase> _input;
    const MulAddSpec _mulAdd;

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
};

/// Throws SpatialError::wrongSourceChannelCount unless `source` is a generator of `channels` outputs.
const std::shared_ptr<GeneratorBase>&
checkedSpatialSource(const char* generator, const std::shared_ptr<GeneratorBase>& source, int64_t channels);

} // namespace QuenmoorSynth
