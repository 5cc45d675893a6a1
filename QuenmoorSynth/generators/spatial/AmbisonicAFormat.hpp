#pragma once

// A-format conversion: the four capsule signals of a tetrahedral microphone to first-order B-format and
// back. Both directions apply half of the same +-1 matrix, which is its own inverse up to that factor:
//   W = (((a0 + a1) + a2) + a3) / 2      a0 = (((W + X) + Y) + Z) / 2
//   X = ((a0 + a1) - a2 - a3) / 2        a1 = ((W + X) - Y - Z) / 2
//   Y = ((a0 - a1) + a2 - a3) / 2        a2 = ((W - X) + Y - Z) / 2
//   Z = ((a0 - a1) - a2 + a3) / 2        a3 = ((W - X) - Y + Z) / 2
// with the capsules in AmbiAFormatCapsule order. A source without 4 output channels is refused when built
// (SpatialError); a block without exactly 4 channels at run time gives silence without the multiply-add.

#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace QuenmoorSynth {

/// The capsules of a tetrahedral microphone; the raw value is the capsule's A-format channel.
enum class AmbiAFormatCapsule : int64_t {
    leftFrontUp = 0,
    rightFrontDown = 1,
    leftBackDown = 2,
    rightBackUp = 3,
};

/// The capsule of channel 0 ... 3; nothing for any other value.
std::optional<AmbiAFormatCapsule> ambiAFormatCapsule(int64_t rawValue) noexcept;

/// `AmbiAToB(input, mul, add)`: A-format capsules to W, X, Y, Z.
class AmbiAToB final : public GeneratorBase {
public:
    AmbiAToB(std::shared_ptr<GeneratorBase> input, ValidGeneratorInput mul, ValidGeneratorInput add);

    int64_t outputChannelCount() const override { return 4; }

    const std::shared_ptr<GeneratorBase> _input;
    const MulAddSpec _mulAdd;

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
};

/// `AmbiBToA(input, mul, add)`: W, X, Y, Z to the four capsules.
class AmbiBToA final : public GeneratorBase {
public:
    AmbiBToA(std::shared_ptr<GeneratorBase> input, ValidGeneratorInput mul, ValidGeneratorInput add);

    int64_t outputChannelCount() const override { return 4; }

    const std::shared_ptr<GeneratorBase> _input;
    const MulAddSpec _mulAdd;

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
};

} // namespace QuenmoorSynth
