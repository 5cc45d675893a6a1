#pragma once

// UHJ stereo: horizontal first-order B-format (W, X, Y; see AmbisonicEncoders.hpp) on an ordinary stereo
// pair and back. Every input channel a formula needs runs through a Hilbert transformer of its own, whose
// `real` output serves as the in-phase signal and `imag` as the one shifted by a quarter period, so every
// signal combined has passed through the same all-pass networks.
//
// Encoder, with S = 0.9397 Wr + 0.1856 Xr, Q = 0.342 Wi - 0.5099 Xi, T = 0.655 Yr:
//   left = ((S - Q) + T) / 2, right = ((S + Q) - T) / 2. Z takes no part.
// Decoder, per frame from the pair's transformers:
//   W = ((0.982 Rr + 0.982 Lr) + 0.164 Li - 0.164 Ri) / 2
//   X = (((0.419 Rr + 0.419 Lr) - 0.828 Li) + 0.828 Ri) / 2
//   Y = ((0.763 Lr - 0.763 Rr) + 0.385 Li + 0.385 Ri) / 2,   Z = 0.
// The only state is the transformers'; their all-pass networks start from zero, so the first frames carry
// their start-up transient. A source of the wrong width is refused when built (SpatialError); a transformer
// block of another shape at run time gives silence without the multiply-add.
//
// Cost per sample: encoder three transformers (24 all-pass sections), decoder two (16).

#include "QuenmoorSynth/generators/filters/Hilbert.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <cstdint>
#include <memory>

namespace QuenmoorSynth {

/// `AmbiEncoderUHJ(input, mul, add)`: a B-format source of 4 channels to channel 0 left, 1 right.
class AmbiEncoderUHJ final : public GeneratorBase {
public:
    AmbiEncoderUHJ(std::shared_ptr<GeneratorBase> input, ValidGeneratorInput mul, ValidGeneratorInput add);

    int64_t outputChannelCount() const override { return 2; }

    const std::shared_ptr<Hilbert::Audio> _hilbertW;
    const std::shared_ptr<Hilbert::Audio> _hilbertX;
    const std::shared_ptr<Hilbert::Audio> _hilbertY;
    const MulAddSpec _mulAdd;

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
};

/// `AmbiDecoderUHJ(input, mul, add)`: a UHJ pair of 2 channels to W, X, Y, Z.
class AmbiDecoderUHJ final : public GeneratorBase {
public:
    AmbiDecoderUHJ(std::shared_ptr<GeneratorBase> input, ValidGeneratorInput mul, ValidGeneratorInput add);

    int64_t outputChannelCount() const override { return 4; }

    const std::shared_ptr<Hilbert::Audio> _hilbertL;
    const std::shared_ptr<Hilbert::Audio> _hilbertR;
    const MulAddSpec _mulAdd;

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
};

} // namespace QuenmoorSynth
