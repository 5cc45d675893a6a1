#pragma once

// Unary math: fourteen families that apply one fixed function to one signal.
//
//   Abs |x|             Ceil  ceil(x)        Cos   cos(x)         DbAmp 10^(x / 20) (control rate only)
//   Exp e^x             Floor floor(x)       Log   ln(x)          Reciprocal 1 / x
//   Round  x rounded to the nearest whole number, halves away from zero
//   Sign   1 for x > 0, -1 for x < 0, else 0 (so 0, -0 and NaN give 0)
//   Sin sin(x)          Sqrt  sqrt(x)        Tan   tan(x)         Tanh  tanh(x)
//
// Nothing is guarded: outside a function's domain the result is the infinity or NaN the function gives
// (log 0 = -inf, 1 / -0 = -inf, sqrt(-1) = NaN), neither clipped nor flushed.
//
// Audio rate: one function evaluation per sample of the input's first channel, then the multiply-add. Frames
// the input does not deliver (a block without channels, or a short one) read as the family's pad value:
// 1 for Log and Reciprocal (so they come out 0 and 1), 0 for every other family.
// Control rate: the input's floatValue once per control block, the function, the multiply-add on that one
// value, then a linear ramp from the previous control block's value (which starts at 0).
//
// Cost per sample: one compare or arithmetic operation for Abs, Reciprocal and Sign, which vectorise; one
// call of the C maths library for the others.

#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"
#include "QuenmoorSynth/graph/SampleBlock.hpp"

#include <cstdint>
#include <utility>

namespace QuenmoorSynth {

// The per-sample functions. `value(x)` is the function of one value (the control-rate operation);
// `samples(out, signal, count)` writes count frames of the function of the signal to out, reading the pad
// value past the signal's length. out must not overlap the signal.

struct AbsKernel {
    static constexpr double pad = 0.0;
    static double value(double x) noexcept;
    static void samples(double* out, ChannelView signal, int64_t count) noexcept;
};

struct CeilKernel {
    static constexpr double pad = 0.0;
    static double value(double x) noexcept;
    static void samples(double* out, ChannelView signal, int64_t count) noexcept;
};

struct CosKernel {
    static constexpr double pad = 0.0;
    static double value(double x) noexcept;
    static void samples(double* out, ChannelView signal, int64_t count) noexcept;
};

/// Decibels to a linear amplitude: 0 dB is 1, -20 dB is 0.1, -inf dB is 0. Control rate only, so it has no
/// block form.
struct DbAmpKernel {
    static double value(double x) noexcept;
};

struct ExpKernel {
    static constexpr double pad = 0.0;
    static double value(double x) noexcept;
    static void samples(double* out, ChannelView signal, int64_t count) noexcept;
};

struct FloorKernel {
    static constexpr double pad = 0.0;
    static double value(double x) noexcept;
    static void samples(double* out, ChannelView signal, int64_t count) noexcept;
};

struct LogKernel {
    static constexpr double pad = 1.0;
    static double value(double x) noexcept;
    static void samples(double* out, ChannelView signal, int64_t count) noexcept;
};

struct ReciprocalKernel {
    static constexpr double pad = 1.0;
    static double value(double x) noexcept;
    static void samples(double* out, ChannelView signal, int64_t count) noexcept;
};

/// Adds the largest double below one half, with the sign of x, and truncates: 0.49999999999999994 rounds to
/// 0, 0.5 to 1, 2.5 to 3, -2.5 to -3. Always to whole numbers.
struct RoundKernel {
    static constexpr double pad = 0.0;
    static double value(double x) noexcept;
    static void samples(double* out, ChannelView signal, int64_t count) noexcept;
};

struct SignKernel {
    static constexpr double pad = 0.0;
    static double value(double x) noexcept;
    static void samples(double* out, ChannelView signal, int64_t count) noexcept;
};

struct SinKernel {
    static constexpr double pad = 0.0;
    static double value(double x) noexcept;
    static void samples(double* out, ChannelView signal, int64_t count) noexcept;
};

struct SqrtKernel {
    static constexpr double pad = 0.0;
    static double value(double x) noexcept;
    static void samples(double* out, ChannelView signal, int64_t count) noexcept;
};

struct TanKernel {
    static constexpr double pad = 0.0;
    static double value(double x) noexcept;
    static void samples(double* out, ChannelView signal, int64_t count) noexcept;
};

struct TanhKernel {
    static constexpr double pad = 0.0;
    static double value(double x) noexcept;
    static void samples(double* out, ChannelView signal, int64_t count) noexcept;
};

/// What every unary math generator holds: the signal and the multiply-add stage; one output channel.
class UnaryMathBase : public GeneratorBase {
public:
    /// The signal, resolved.
    const ValidGeneratorInput inputSource;
    const MulAddSpec _mulAdd;

protected:
    UnaryMathBase(GeneratorConformance conformance, ValidGeneratorInput input, ValidGeneratorInput mul,
                  ValidGeneratorInput add);

    /// The audio-rate computation: the block form of the function over the signal's first channel, then the
    /// multiply-add.
    BlockView _audioSamples(const SynthGraph& graph, int64_t count,
                            void (*samples)(double*, ChannelView, int64_t) noexcept);
    /// The control-rate computation: the function of the signal's floatValue, scaled, ramped to from
    /// previousOutputValue.
    BlockView _controlSamples(const SynthGraph& graph, int64_t count, double (*value)(double) noexcept);
};

/// A unary math family: `Abs::Audio(input, mul, add)`, `Abs::Control(input, mul, add)`.
template <class Kernel>
struct UnaryMathFamily {
    class Base : public UnaryMathBase {
    protected:
        using UnaryMathBase::UnaryMathBase;
    };

    class Audio final : public Base {
    public:
        Audio(ValidGeneratorInput input, ValidGeneratorInput mul, ValidGeneratorInput add)
            : Base(GeneratorConformance::audioGenerator, std::move(input), std::move(mul), std::move(add)) {}

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override {
            return this->_audioSamples(graph, count, &Kernel::samples);
        }
    };

    class Control final : public Base {
    public:
        Control(ValidGeneratorInput input, ValidGeneratorInput mul, ValidGeneratorInput add)
            : Base(GeneratorConformance::controlGenerator, std::move(input), std::move(mul), std::move(add)) {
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

struct Abs : UnaryMathFamily<AbsKernel> {};
struct Ceil : UnaryMathFamily<CeilKernel> {};
struct Cos : UnaryMathFamily<CosKernel> {};
struct Exp : UnaryMathFamily<ExpKernel> {};
struct Floor : UnaryMathFamily<FloorKernel> {};
struct Log : UnaryMathFamily<LogKernel> {};
struct Reciprocal : UnaryMathFamily<ReciprocalKernel> {};
struct Round : UnaryMathFamily<RoundKernel> {};
struct Sign : UnaryMathFamily<SignKernel> {};
struct Sin : UnaryMathFamily<SinKernel> {};
struct Sqrt : UnaryMathFamily<SqrtKernel> {};
struct Tan : UnaryMathFamily<TanKernel> {};
struct Tanh : UnaryMathFamily<TanhKernel> {};

/// Decibels to amplitude, at control rate only: `DbAmp::Control(input, mul, add)`.
struct DbAmp {
    class Base : public UnaryMathBase {
    protected:
        using UnaryMathBase::UnaryMathBase;
    };

    class Control final : public Base {
    public:
        Control(ValidGeneratorInput input, ValidGeneratorInput mul, ValidGeneratorInput add)
            : Base(GeneratorConformance::controlGenerator, std::move(input), std::move(mul), std::move(add)) {
            _setupSubBlockBuffer(1);
        }

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override {
            return _controlSamples(graph, count, &DbAmpKernel::value);
        }
    };
};

// Instantiated once, in the library, so that code naming these families (compiled snippets among it)
// uses the library's compiled sample loops instead of compiling its own.
extern template struct UnaryMathFamily<AbsKernel>;
extern template struct UnaryMathFamily<CeilKernel>;
extern template struct UnaryMathFamily<CosKernel>;
extern template struct UnaryMathFamily<ExpKernel>;
extern template struct UnaryMathFamily<FloorKernel>;
extern template struct UnaryMathFamily<LogKernel>;
extern template struct UnaryMathFamily<ReciprocalKernel>;
extern template struct UnaryMathFamily<RoundKernel>;
extern template struct UnaryMathFamily<SignKernel>;
extern template struct UnaryMathFamily<SinKernel>;
extern template struct UnaryMathFamily<SqrtKernel>;
extern template struct UnaryMathFamily<TanKernel>;
extern template struct UnaryMathFamily<TanhKernel>;

} // namespace QuenmoorSynth
