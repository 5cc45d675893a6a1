#pragma once

// Max, Min and Ring1 to Ring4: combine two signals a and b frame by frame.
//
//   Max    b when a <= b, else a
//   Min    b when b < a, else a
//   Ring1  (a + 1) * b                  = ab + b
//   Ring2  ((a + 1) * b) + a            = ab + a + b
//   Ring3  (a * a) * b                  = a^2 b
//   Ring4  ((a * a) * b) - (a * b)      = a^2 b - ab
//
// Each rule is evaluated in exactly the order written, which fixes the floating-point result. The order of a
// and b matters: Max and Min return b for equal values (so Max(-0, +0) is +0 and Max(+0, -0) is -0) and a
// whenever either is NaN. Nothing is clamped: NaN and infinities give ordinary floating-point results.
//
// Audio rate: both signals are followed per sample (a's block is pulled before b's); each reads 0 past its
// own length, independently of the other. Control rate: a's and then b's single value once per control
// block; the multiply-add scales the one combined value and the output ramps to it from the previous control
// block's value (which starts at 0).
//
// Cost per sample: a compare and a select, or two to four multiplies and adds; vectorised, no library calls.
// At audio rate, pairs whose inputs read only their own state have their inputs computed side by side first
// (InterleavedGenerator), since the two signals usually cost more than the rule.

#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/InterleavedGenerator.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"
#include "QuenmoorSynth/graph/SampleBlock.hpp"

#include <cstdint>
#include <utility>

namespace QuenmoorSynth {

// The rules. `value(a, b)` combines one pair; `samples(out, a, b, count)` writes count frames combined from
// the two signals to out, each signal reading 0 past its length. out must not overlap either signal.

struct MaxKernel {
    static double value(double a, double b) noexcept;
    static void samples(double* out, ChannelView a, ChannelView b, int64_t count) noexcept;
};

struct MinKernel {
    static double value(double a, double b) noexcept;
    static void samples(double* out, ChannelView a, ChannelView b, int64_t count) noexcept;
};

struct Ring1Kernel {
    static double value(double a, double b) noexcept;
    static void samples(double* out, ChannelView a, ChannelView b, int64_t count) noexcept;
};

struct Ring2Kernel {
    static double value(double a, double b) noexcept;
    static void samples(double* out, ChannelView a, ChannelView b, int64_t count) noexcept;
};

struct Ring3Kernel {
    static double value(double a, double b) noexcept;
    static void samples(double* out, ChannelView a, ChannelView b, int64_t count) noexcept;
};

struct Ring4Kernel {
    static double value(double a, double b) noexcept;
    static void samples(double* out, ChannelView a, ChannelView b, int64_t count) noexcept;
};

/// What the two-signal families hold: a, b and the multiply-add stage; one output channel.
class SignalPairBase : public GeneratorBase {
public:
    /// The first and the second signal, resolved.
    const ValidGeneratorInput inputA;
    const ValidGeneratorInput inputB;
    const MulAddSpec _mulAdd;

protected:
    SignalPairBase(GeneratorConformance conformance, ValidGeneratorInput a, ValidGeneratorInput b,
                   ValidGeneratorInput mul, ValidGeneratorInput add);

    /// Audio rate: a's block, then b's, the rule per sample, the multiply-add.
    BlockView _audioSamples(const SynthGraph& graph, int64_t count,
                            void (*samples)(double*, ChannelView, ChannelView, int64_t) noexcept);
    /// Control rate: a's and then b's floatValue, the rule, the multiply-add, the ramp.
    BlockView _controlSamples(const SynthGraph& graph, int64_t count,
                              double (*value)(double, double) noexcept);
};

/// A two-signal family: `Max::Audio(a, b, mul, add)`, `Max::Control(a, b, mul, add)`.
template <class Kernel>
struct SignalPairFamily {
    class Base : public SignalPairBase {
    protected:
        using SignalPairBase::SignalPairBase;
    };

    /// Side by side, a, b, mul and add of the members are computed together first.
    class Audio final : public Base, public InputsComputedTogether<Audio, 4> {
    public:
        Audio(ValidGeneratorInput a, ValidGeneratorInput b, ValidGeneratorInput mul, ValidGeneratorInput add)
            : Base(GeneratorConformance::audioGenerator, std::move(a), std::move(b), std::move(mul),
                   std::move(add))
            , InputsComputedTogether<Audio, 4>(
                  {&this->inputA, &this->inputB, &this->_mulAdd.mulInput, &this->_mulAdd.addInput}) {}

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override {
            return this->_audioSamples(graph, count, &Kernel::samples);
        }
    };

    class Control final : public Base {
    public:
        Control(ValidGeneratorInput a, ValidGeneratorInput b, ValidGeneratorInput mul,
                ValidGeneratorInput add)
            : Base(GeneratorConformance::controlGenerator, std::move(a), std::move(b), std::move(mul),
                   std::move(add)) {
            this->_setupSubBlockBuffer(1);
        }

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override {
            return this->_controlSamples(graph, count, &Kernel::value);
        }
    };

    using AudioType = Audio;
    using ControlType = Control;
};

struct Max : SignalPairFamily<MaxKernel> {};
struct Min : SignalPairFamily<MinKernel> {};
struct Ring1 : SignalPairFamily<Ring1Kernel> {};
struct Ring2 : SignalPairFamily<Ring2Kernel> {};
struct Ring3 : SignalPairFamily<Ring3Kernel> {};
struct Ring4 : SignalPairFamily<Ring4Kernel> {};

// Instantiated once, in the library, so that code naming these families (compiled snippets among it)
// uses the library's compiled sample loops instead of compiling its own.
extern template struct SignalPairFamily<MaxKernel>;
extern template struct SignalPairFamily<MinKernel>;
extern template struct SignalPairFamily<Ring1Kernel>;
extern template struct SignalPairFamily<Ring2Kernel>;
extern template struct SignalPairFamily<Ring3Kernel>;
extern template struct SignalPairFamily<Ring4Kernel>;

} // namespace QuenmoorSynth
