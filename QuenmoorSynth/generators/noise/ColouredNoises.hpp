#pragma once

// The coloured noises: four families of the noise frame (NoiseBase.hpp) that keep a state of their own beside
// the random state. w is the bipolar draw of one step.
//
//   BrownNoise  a walk: prev <- clamp(w * 0.125 + prev, -1, 1); it sticks to a bound until a draw leads back.
//   PinkNoise   w through six one-pole sections b0..b5 plus a direct term d = 0.115926 w that enters now and,
//               as b6, once more on the next sample; the output is the sum times 0.11. Section states below
//               1e-30 in magnitude are set to 0 once per block.
//   GrayNoise   a 32-bit counter of which the bit named by the state's lowest 5 bits flips per sample; the
//               output is counter / 2147483647, limited to [-1, 1].
//   ClipNoise   -1 when w < 0, else +1.
//
// Audio computes one value per sample; Control takes one value per segment and ramps to it from the previous
// one, as WhiteNoise::Control does (the walk, the sections and the counter advance once per segment).
//
// Seed constants S: BrownNoise 0xA11000055A5A3C3C / 0xB4B4B4B44B4B4B4B, PinkNoise 0xA11000025A5A3C3C /
// 0x9696969669696969, GrayNoise 0xA11000035A5A3C3C / 0xC3C3C3C33C3C3C3C, ClipNoise 0xA11000045A5A3C3C /
// 0xD2D2D2D22D2D2D2D (audio / control).

#include "QuenmoorSynth/generators/noise/NoiseBase.hpp"
#include "QuenmoorSynth/graph/ControlRamp.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

namespace QuenmoorSynth {

/// The state each coloured noise keeps and its step: `double step(uint64_t& rngState)` for one value and
/// `void endBlock()` after every computed block (before the ramp at control rate).
namespace ColouredKernels {

struct Brown {
    static constexpr uint64_t audioSeed = 0xA11000055A5A3C3CULL, controlSeed = 0xB4B4B4B44B4B4B4BULL;
    /// The walk's current value, within [-1, 1].
    double prev = 0.0;
    double step(uint64_t& state) noexcept {
        double x = xorshift64Next(state) * 0.125 + prev;
        if (x > 1.0) x = 1.0;
        if (x < -1.0) x = -1.0;
        prev = x;
        return x;
    }
    void endBlock() noexcept {}
};

struct Pink {
    static constexpr uint64_t audioSeed = 0xA11000025A5A3C3CULL, controlSeed = 0x9696969669696969ULL;
    /// The sections' states; b6 holds the previous sample's direct term.
    double b0 = 0.0, b1 = 0.0, b2 = 0.0, b3 = 0.0, b4 = 0.0, b5 = 0.0, b6 = 0.0;
    double step(uint64_t& state) noexcept {
        const double w = xorshift64Next(state);
        b0 = 0.99886 * b0 + 0.0555179 * w;
        b1 = 0.99332 * b1 + 0.0750759 * w;
        b2 = 0.969 * b2 + 0.153852 * w;
        b3 = 0.8665 * b3 + 0.3104856 * w;
        b4 = 0.55 * b4 + 0.5329522 * w;
        b5 = -0.7616 * b5 - 0.016898 * w;
        const double d = w * 0.115926;
        const double sum = b0 + b1 + b2 + b3 + b4 + b5 + b6 + d;
        b6 = d;
        return sum * 0.11;
    }
    void endBlock() noexcept {
        for (double* b : {&b0, &b1, &b2, &b3, &b4, &b5, &b6})
            if (std::fabs(*b) < 1e-30) *b = 0.0;
    }
};

struct Gray {
    static constexpr uint64_t audioSeed = 0xA11000035A5A3C3CULL, controlSeed = 0xC3C3C3C33C3C3C3CULL;
    /// The bit pattern whose bits flip.
    int32_t counter = 0;
    double step(uint64_t& state) noexcept {
        const uint64_t k = xorshift64NextRaw(state) & 31;
        counter = static_cast<int32_t>(static_cast<uint32_t>(counter) ^ (uint32_t{1} << k));
        const double x = static_cast<double>(counter) * 4.656612875245797e-10;
        return x > 1.0 ? 1.0 : (x < -1.0 ? -1.0 : x);
    }
    void endBlock() noexcept {}
};

struct Clip {
    static constexpr uint64_t audioSeed = 0xA11000045A5A3C3CULL, controlSeed = 0xD2D2D2D22D2D2D2DULL;
    double step(uint64_t& state) noexcept { return xorshift64Next(state) < 0.0 ? -1.0 : 1.0; }
    void endBlock() noexcept {}
};

} // namespace ColouredKernels

/// A coloured noise family over `Kernel`: `X::Audio(seed, mul, add)`, `X::Control(seed, mul, add)`.
template <class Kernel>
struct ColouredNoise {
    class Base : public NoiseBase, public Kernel {
    public:
        /// One value: advances the random state and the family's own state.
        double nextSample() noexcept { return Kernel::step(rngState); }

    protected:
        Base(GeneratorConformance conformance, uint64_t classConstant, std::optional<uint64_t> seed,
             ValidGeneratorInput mul, ValidGeneratorInput add)
            : NoiseBase(conformance, noiseSeedState(seed, classConstant), std::move(mul), std::move(add)) {}
    };

    class Audio final : public Base {
    public:
        static constexpr uint64_t seedConstant = Kernel::audioSeed;

        Audio(std::optional<uint64_t> seed, ValidGeneratorInput mul, ValidGeneratorInput add)
            : Base(GeneratorConformance::audioGenerator, seedConstant, seed, std::move(mul), std::move(add)) {
        }

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override {
            this->_checkCount(count);
            double* __restrict out = this->_result.channel(0);
            Kernel& kernel = *this;
            uint64_t state = this->rngState;
            for (int64_t i = 0; i < count; ++i)
                out[i] = kernel.step(state);
            this->rngState = state;
            kernel.endBlock();
            this->_mulAdd.applyIfNeeded(this->_result, graph, count);
            return this->_result.view();
        }
    };

    class Control final : public Base {
    public:
        static constexpr uint64_t seedConstant = Kernel::controlSeed;

        Control(std::optional<uint64_t> seed, ValidGeneratorInput mul, ValidGeneratorInput add)
            : Base(GeneratorConformance::blockRateControlGenerator, seedConstant, seed, std::move(mul),
                   std::move(add)) {}

        /// The raw value the last segment ended on; 0 at first.
        double _rampTarget = 0.0;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override {
            this->_checkCount(count);
            const double target = this->nextSample();
            this->endBlock();
            rampFromLastTarget(this->_result, _rampTarget, target, this->previousOutputValue, this->_mulAdd,
                               graph, count);
            return this->_result.view();
        }
    };

    using AudioType = Audio;
    using ControlType = Control;
};

struct BrownNoise : ColouredNoise<ColouredKernels::Brown> {};
struct PinkNoise : ColouredNoise<ColouredKernels::Pink> {};
struct GrayNoise : ColouredNoise<ColouredKernels::Gray> {};
struct ClipNoise : ColouredNoise<ColouredKernels::Clip> {};

// Instantiated once, in the library, so that code naming these families (compiled snippets among it)
// uses the library's compiled sample loops instead of compiling its own.
extern template struct ColouredNoise<ColouredKernels::Brown>;
extern template struct ColouredNoise<ColouredKernels::Pink>;
extern template struct ColouredNoise<ColouredKernels::Gray>;
extern template struct ColouredNoise<ColouredKernels::Clip>;

} // namespace QuenmoorSynth
