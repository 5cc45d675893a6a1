#pragma once

// Two memoryless distortions.
//
// CrossoverDistortion removes a dead zone of half-width A = max(amp, 0) around zero, the way a class-B
// output stage does where its transistors hand over, softening the zone's edges over w = clamp(smooth, 0, 1)
// A:
//
//   |x| <= A           0
//   d = |x| - A < w    sign(x) d^2 / (2w)          (meets the straight part with equal slope)
//   otherwise          sign(x) (d - w/2)
//
// Audio: generator inputs per sample (0 past a short block), numbers once per block; then the multiply-add.
// Control: every input's single value once per control block, scaled by mul and add, ramped from the
// previous control block's value.
//
// Disintegrator multiplies randomly chosen samples by `multiplier` (-1 flips them, 0 drops them): one
// xorshift step per sample whatever the probability, v = (2u - 1)/2 + 1/2, and the sample is chosen when
// v < clamp(probability, 0, 1) (NaN counts as 0). Seed rule: the seed (the host clock when absent), 0
// becoming 0xdeadbeefcafe1337, with no mixing constant. Audio rate only. Cost: a compare and a few
// multiplies per sample.

#include "QuenmoorSynth/generators/noise/NoiseBase.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <cstdint>
#include <optional>

namespace QuenmoorSynth {

/// The crossover curve of x (see above).
double crossoverCurve(double x, double amp, double smooth) noexcept;

class CrossoverDistortionBase : public GeneratorBase {
public:
    const ValidGeneratorInput _input;
    const ValidGeneratorInput _ampInput;
    const ValidGeneratorInput _smoothInput;
    const bool _inputIsGenerator;
    const bool _ampIsGenerator;
    const bool _smoothIsGenerator;
    const MulAddSpec _mulAdd;

protected:
    CrossoverDistortionBase(GeneratorConformance conformance, ValidGeneratorInput input,
                            ValidGeneratorInput amp, ValidGeneratorInput smooth, ValidGeneratorInput mul,
                            ValidGeneratorInput add);
};

struct CrossoverDistortion {
    using Base = CrossoverDistortionBase;

    class Audio final : public CrossoverDistortionBase {
    public:
        Audio(ValidGeneratorInput input, ValidGeneratorInput amp, ValidGeneratorInput smooth,
              ValidGeneratorInput mul, ValidGeneratorInput add)
            : CrossoverDistortionBase(GeneratorConformance::audioGenerator, std::move(input), std::move(amp),
                                      std::move(smooth), std::move(mul), std::move(add)) {}

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    class Control final : public CrossoverDistortionBase {
    public:
        Control(ValidGeneratorInput input, ValidGeneratorInput amp, ValidGeneratorInput smooth,
                ValidGeneratorInput mul, ValidGeneratorInput add)
            : CrossoverDistortionBase(GeneratorConformance::controlGenerator, std::move(input),
                                      std::move(amp), std::move(smooth), std::move(mul), std::move(add)) {
            _setupSubBlockBuffer(1);
        }

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
    using ControlType = Control;
};

struct Disintegrator {
    class Base : public NoiseBase {
    public:
        const ValidGeneratorInput _input;
        const ValidGeneratorInput _probabilityInput;
        const ValidGeneratorInput _multiplierInput;
        const bool _inputIsGenerator;
        const bool _probIsGenerator;
        const bool _multIsGenerator;

    protected:
        Base(ValidGeneratorInput input, ValidGeneratorInput probability, ValidGeneratorInput multiplier,
             std::optional<uint64_t> seed, ValidGeneratorInput mul, ValidGeneratorInput add);
    };

    class Audio final : public Base {
    public:
        Audio(ValidGeneratorInput input, ValidGeneratorInput probability, ValidGeneratorInput multiplier,
              std::optional<uint64_t> seed, ValidGeneratorInput mul, ValidGeneratorInput add)
            : Base(std::move(input), std::move(probability), std::move(multiplier), seed, std::move(mul),
                   std::move(add)) {}

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
};

} // namespace QuenmoorSynth
