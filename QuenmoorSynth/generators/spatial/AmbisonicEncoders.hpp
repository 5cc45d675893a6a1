#pragma once

// First-order ambisonic encoders. B-format, shared by every ambisonic generator: four channels W, X, Y, Z;
// for a source at azimuth a and elevation e the gains are W 0.7071067811865475 (1 / sqrt(2) in doubles),
// X cos a cos e, Y sin a cos e, Z sin e. Angles in radians; azimuth 0 ahead and increasing to the LEFT
// (+pi/2 fully left), elevation increasing upward. This is the opposite sense to the four-channel panners.
//
// AmbiEncoder1 places a mono source; azimuth and elevation are read per sample when they are generators (0
// for a block without a channel) and once per block otherwise; cost two sines and two cosines per sample.
// An angle that is not finite (NaN or infinite) stands for the last finite one (0 before any), so the
// source stays where it was and no channel turns NaN.
// An input that delivers no channel gives four silent channels without the multiply-add.
//
// AmbiEncoderStereo places a pair at +spread (left) and -spread (right): W = 0.7071... (L + R),
// X = (L + R) cos s, Y = (L - R) sin s, Z = 0. A spread that is a plain number is fixed when built (its sine
// and cosine taken once); a spread generator is read per sample, and one that delivers no channel, or any
// other kind of spread, acts as spread 0; a spread that is not finite acts as the last finite one a generator
// gave (a number that is not finite as spread 0). No state between blocks besides those last angles.

#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"
#include "QuenmoorSynth/services/FiniteState.hpp"

#include <cstdint>

namespace QuenmoorSynth {

/// The W channel's weight: 1.0 / sqrt(2.0), one unit in the last place below sqrt(0.5).
inline constexpr double ambisonicWGain = 0.7071067811865475;

/// `AmbiEncoder1(input, azimuth, elevation, mul, add)`: four channels W, X, Y, Z.
class AmbiEncoder1 final : public GeneratorBase {
public:
    AmbiEncoder1(ValidGeneratorInput input, ValidGeneratorInput azimuth, ValidGeneratorInput elevation,
                 ValidGeneratorInput mul, ValidGeneratorInput add);

    int64_t outputChannelCount() const override { return 4; }

    const ValidGeneratorInput _input;
    const ValidGeneratorInput _azimuth;
    const ValidGeneratorInput _elevation;
    const bool _azimuthIsGenerator;
    const bool _elevationIsGenerator;
    const MulAddSpec _mulAdd;
    /// The last finite angles, which stand for angles that are not finite.
    HeldFinite _heldAzimuth;
    HeldFinite _heldElevation;

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
};

/// `AmbiEncoderStereo(left, right, spread, mul, add)`: four channels W, X, Y, Z (Z always 0).
class AmbiEncoderStereo final : public GeneratorBase {
public:
    AmbiEncoderStereo(ValidGeneratorInput left, ValidGeneratorInput right, ValidGeneratorInput spread,
                      ValidGeneratorInput mul, ValidGeneratorInput add);

    int64_t outputChannelCount() const override { return 4; }

    const ValidGeneratorInput _leftSource;
    const ValidGeneratorInput _rightSource;
    const ValidGeneratorInput _spread;
    const bool _leftIsGenerator;
    const bool _rightIsGenerator;
    const bool _spreadIsGenerator;
    const double _wCoeff = ambisonicWGain;
    /// cos and sin of the spread when built: a number's, else those of 0.
    const double _xCoeffScalar;
    const double _yCoeffScalar;
    const MulAddSpec _mulAdd;
    /// The last finite spread read from a generator, which stands for one that is not finite.
    HeldFinite _heldSpread;

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
};

} // namespace QuenmoorSynth
