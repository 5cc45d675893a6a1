#pragma once

// Two control-rate sources of random values, block-rate (one computation per segment), each ramping from
// the value its previous computation ended on (before mul and add) to its new value, so the output has no
// steps. Each keeps its own xorshift64 state (u = state x 2^-64 after one step).
//
//   Jitter           a smoothed random walk around center within +-amount at a speed in hertz: with
//                    e = exp(-2 pi speed count / sampleRate) (1 when speed <= 0) and r = 2u - 1 per call,
//                    t = ((r a)(1 - e) + s) e + (1 - e) c, then limited to [c - a, c + a] (the lower bound
//                    first, so a negative amount gives c + a). The walk restarts from rest when it stops
//                    being finite.
//   TriggeredRandom  a value lo + (hi - lo) u drawn when the trigger rises (one draw however many edges a
//                    segment holds), held until the next one; 0 before the first.
//
// Seeding: s = the seed (the host clock when absent); the state is C0 when s = 0, K when s = K, s XOR K
// otherwise, with the constants (K, C0) of each class. Inputs other than the trigger are read as one value
// per call; the trigger is pulled as a block. Cost: one exponential and one draw per segment.

#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <cstdint>
#include <optional>

namespace QuenmoorSynth {

/// The state from a seed by the (K, C0) rule above.
uint64_t mixedSeedState(std::optional<uint64_t> seed, uint64_t k, uint64_t c0) noexcept;

struct Jitter {
    static constexpr uint64_t seedConstant = 0x4a69747465724a69ULL;
    static constexpr uint64_t zeroSeedState = 0x94c4ca9baf8c595eULL;

    class Base : public GeneratorBase {
    public:
        const ValidGeneratorInput centerInput;
        const ValidGeneratorInput speedInput;
        const ValidGeneratorInput amountInput;
        uint64_t rngState;
        double _smoothed = 0.0;
        const MulAddSpec _mulAdd;

    protected:
        Base(ValidGeneratorInput center, ValidGeneratorInput speed, ValidGeneratorInput amount,
             std::optional<uint64_t> seed, ValidGeneratorInput mul, ValidGeneratorInput add);
    };

    class Control final : public Base {
    public:
        Control(ValidGeneratorInput center, ValidGeneratorInput speed, ValidGeneratorInput amount,
                std::optional<uint64_t> seed, ValidGeneratorInput mul, ValidGeneratorInput add)
            : Base(std::move(center), std::move(speed), std::move(amount), seed, std::move(mul),
                   std::move(add)) {}

        double _rampTarget = 0.0;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using ControlType = Control;
};

struct TriggeredRandom {
    static constexpr uint64_t seedConstant = 0x737372696752616eULL;
    static constexpr uint64_t zeroSeedState = 0xaddecc86adac7259ULL;

    class Base : public GeneratorBase {
    public:
        const ValidGeneratorInput trigInput;
        const ValidGeneratorInput loInput;
        const ValidGeneratorInput hiInput;
        uint64_t rngState;
        const MulAddSpec _mulAdd;

    protected:
        Base(ValidGeneratorInput trigger, ValidGeneratorInput lo, ValidGeneratorInput hi,
             std::optional<uint64_t> seed, ValidGeneratorInput mul, ValidGeneratorInput add);
    };

    class Control final : public Base {
    public:
        Control(ValidGeneratorInput trigger, ValidGeneratorInput lo, ValidGeneratorInput hi,
                std::optional<uint64_t> seed, ValidGeneratorInput mul, ValidGeneratorInput add)
            : Base(std::move(trigger), std::move(lo), std::move(hi), seed, std::move(mul), std::move(add)) {}

        double _rampTarget = 0.0;
        double _prevTrig = 0.0;
        double _heldValue = 0.0;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using ControlType = Control;
};

} // namespace QuenmoorSynth
