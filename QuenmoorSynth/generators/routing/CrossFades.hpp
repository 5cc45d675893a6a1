#pragma once

// Crossfades between inA and inB under a position pan from -1 (inA alone) to +1 (inB alone).
//
//   CrossFade        equal power: theta = (max(p, -1) + 1) x pi/4, or pi/2 when p >= 1 or p is NaN;
//                    output cos(theta) A + sin(theta) B (p = 0: both at 0.70711).
//   LinearCrossFade  c = max(p, -1), or 1 when p >= 1 or p is NaN; output A (1 - c)/2 + B (1 + c)/2.
//
// The neutral position (pan 0) stands in for a pan sample that is missing (a pan generator without a
// channel, or past the end of a short block); a missing inA or inB sample reads 0. Only channel 0 of an
// input is read. Then the multiply-add.
//
// Audio: generator inputs are read per sample, constants once per block; a constant pan computes its gains
// once per block. Control: every input's single value once per control block; the output ramps from the
// previous control block's value to the law's value (scaled by mul and add first). Cost per sample: one
// sine-cosine pair with a moving pan, otherwise two multiplies and an add.

#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <cstdint>
#include <utility>

namespace QuenmoorSynth {

/// The gain pair (of A, of B) at a position.
struct CrossFadeGains {
    double a;
    double b;
};

struct EqualPowerCrossFadeLaw {
    static CrossFadeGains gains(double pan) noexcept;
};

struct LinearCrossFadeLaw {
    static CrossFadeGains gains(double pan) noexcept;
};

class CrossFadeBase : public GeneratorBase {
public:
    const ValidGeneratorInput _inA;
    const ValidGeneratorInput _inB;
    const ValidGeneratorInput _panInput;
    const bool _inAIsGenerator;
    const bool _inBIsGenerator;
    const bool _panIsGenerator;
    const MulAddSpec _mulAdd;

protected:
    CrossFadeBase(GeneratorConformance conformance, ValidGeneratorInput inA, ValidGeneratorInput inB,
                  ValidGeneratorInput pan, ValidGeneratorInput mul, ValidGeneratorInput add);
    BlockView _audioSamples(const SynthGraph& graph, int64_t count, CrossFadeGains (*law)(double) noexcept);
    BlockView _controlSamples(const SynthGraph& graph, int64_t count, CrossFadeGains (*law)(double) noexcept);
};

template <class Law>
struct CrossFadeFamily {
    using Base = CrossFadeBase;

    class Audio final : public CrossFadeBase {
    public:
        Audio(ValidGeneratorInput inA, ValidGeneratorInput inB, ValidGeneratorInput pan,
              ValidGeneratorInput mul, ValidGeneratorInput add)
            : CrossFadeBase(GeneratorConformance::audioGenerator, std::move(inA), std::move(inB),
                            std::move(pan), std::move(mul), std::move(add)) {}

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override {
            return _audioSamples(graph, count, &Law::gains);
        }
    };

    class Control final : public CrossFadeBase {
    public:
        Control(ValidGeneratorInput inA, ValidGeneratorInput inB, ValidGeneratorInput pan,
                ValidGeneratorInput mul, ValidGeneratorInput add)
            : CrossFadeBase(GeneratorConformance::controlGenerator, std::move(inA), std::move(inB),
                            std::move(pan), std::move(mul), std::move(add)) {
            _setupSubBlockBuffer(1);
        }

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override {
            return _controlSamples(graph, count, &Law::gains);
        }
    };

    using AudioType = Audio;
    using ControlType = Control;
};

/// `CrossFade::Audio(inA, inB, pan, mul, add)`, `CrossFade::Control(...)`.
struct CrossFade : CrossFadeFamily<EqualPowerCrossFadeLaw> {};
struct LinearCrossFade : CrossFadeFamily<LinearCrossFadeLaw> {};

// Instantiated once, in the library, so that code naming these families (compiled snippets among it)
// uses the library's compiled sample loops instead of compiling its own.
extern template struct CrossFadeFamily<EqualPowerCrossFadeLaw>;
extern template struct CrossFadeFamily<LinearCrossFadeLaw>;

} // namespace QuenmoorSynth
