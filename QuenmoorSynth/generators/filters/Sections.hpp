#pragma once

// FirstOrderSection and SecondOrderSection: recursive filters whose coefficients are given directly, as
// numbers or as signals; nothing is derived, clamped or normalised.
//
//     FirstOrderSection   y[n] = (a1·x[n−1] + a0·x[n]) + b1·y[n−1]                          (b1 ADDED)
//     SecondOrderSection  y[n] = ((a2·x[n−2] + (a1·x[n−1] + a0·x[n])) − b1·y[n−1]) − b2·y[n−2]  (SUBTRACTED)
//
// The two differ in the sign of their feedback: b1 = 0.5 in the first and b1 = −0.5 in the second make the
// same decaying one-pole. A coefficient that is a generator delivering a channel is read per sample (0 past
// the end of its block); any other once per block. The signal is read per sample, 0 past the end of its block
// or everywhere when it delivers no channel. The output memories are flushed to 0 below 1e-30 once per block;
// unstable coefficients are not detected (the output then grows without bound).
//
// Cost per sample: three (five) multiplications and additions.

#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <cstdint>

namespace QuenmoorSynth {

/// `FirstOrderSection(input, a0, a1, b1, mul, add)`.
class FirstOrderSection final : public GeneratorBase {
public:
    FirstOrderSection(ValidGeneratorInput input, ValidGeneratorInput a0, ValidGeneratorInput a1,
                      ValidGeneratorInput b1, ValidGeneratorInput mul, ValidGeneratorInput add);

    const ValidGeneratorInput inputSource;
    const ValidGeneratorInput a0Input;
    const ValidGeneratorInput a1Input;
    const ValidGeneratorInput b1Input;
    const bool a0IsGenerator;
    const bool a1IsGenerator;
    const bool b1IsGenerator;
    double x1 = 0.0;
    double y1 = 0.0;
    const MulAddSpec _mulAdd;

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
};

/// `SecondOrderSection(input, a0, a1, a2, b1, b2, mul, add)`.
class SecondOrderSection final : public GeneratorBase {
public:
    SecondOrderSection(ValidGeneratorInput input, ValidGeneratorInput a0, ValidGeneratorInput a1,
                       ValidGeneratorInput a2, ValidGeneratorInput b1, ValidGeneratorInput b2,
                       ValidGeneratorInput mul, ValidGeneratorInput add);

    const ValidGeneratorInput inputSource;
    const ValidGeneratorInput a0Input;
    const ValidGeneratorInput a1Input;
    const ValidGeneratorInput a2Input;
    const ValidGeneratorInput b1Input;
    const ValidGeneratorInput b2Input;
    const bool a0IsGenerator;
    const bool a1IsGenerator;
    const bool a2IsGenerator;
    const bool b1IsGenerator;
    const bool b2IsGenerator;
    double x1 = 0.0;
    double x2 = 0.0;
    double y1 = 0.0;
    double y2 = 0.0;
    const MulAddSpec _mulAdd;

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
};

} // namespace QuenmoorSynth
