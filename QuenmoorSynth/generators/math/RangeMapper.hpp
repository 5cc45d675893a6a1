#pragma once

// RangeMapper and UnipolarRangeMapper: map a signal onto a parameter range [low, high] along a RangeCurve.
// RangeMapper takes a bipolar signal, u = (x + 1) * 0.5 (so -1 maps to low and 1 to high);
// UnipolarRangeMapper a unipolar one, u = x. Neither clamps u. With span = high - low:
//
//   power p       pow(u, p) * span + low
//   curve c       (1 - exp(u * c)) * span / (1 - exp(c)) + low; u * span + low when |c| < 1e-4
//   linear        u * span + low
//   exponential   exp(u * log(high / low)) * low
//
// u = 0 gives low and u = 1 gives high under every law. A positive curvature starts slowly and rises steeply
// towards high, a negative one rises steeply first. There is no guard: a negative u under a non-integer
// power, or bounds of different sign or a zero bound under exponential, give NaN or an infinity.
//
// The bounds are read once per call, low before high: a generator bound gives the last sample of its block
// (its value at the end of the block), a constant its value. Audio rate: the signal's block is pulled first
// and mapped per sample; frames it does not deliver sit at the centre of the range (RangeMapper) or at low
// (UnipolarRangeMapper). Control rate: the bounds and then the signal's single value once per control
// block; the law and the multiply-add give one value and the output ramps to it from the previous control
// block's value (which starts at 0).
//
// `range(generator, low, high, curve)` and `unipolarRange(...)` wrap any generator in the mapper of its own
// rate, with the identity multiply-add.
//
// Cost per sample: one law evaluation (a multiply and an add for linear, one pow or exp otherwise);
// exp(c) and log(high / low) are computed once per call.

#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"
#include "QuenmoorSynth/graph/SampleBlock.hpp"
#include "QuenmoorSynth/services/ParameterEnumerations.hpp"

#include <cstdint>
#include <memory>
#include <utility>

namespace QuenmoorSynth {

// The laws. `value(x, low, high, curve)` maps one value; `samples(out, signal, count, low, high, curve)`
// writes count frames of the mapped signal to out, mapping the stand-in position past the signal's length.
// out must not overlap the signal.

struct RangeMapperKernel {
    static double value(double x, double low, double high, RangeCurve curve) noexcept;
    static void samples(double* out, ChannelView signal, int64_t count, double low, double high,
                        RangeCurve curve) noexcept;
};

struct UnipolarRangeMapperKernel {
    static double value(double x, double low, double high, RangeCurve curve) noexcept;
    static void samples(double* out, ChannelView signal, int64_t count, double low, double high,
                        RangeCurve curve) noexcept;
};

/// What both mappers hold: the signal, the bounds with their generator flags, the curve and the multiply-add
/// stage; one output channel.
class RangeMapperBase : public GeneratorBase {
public:
    /// The signal and the bounds, resolved.
    const ValidGeneratorInput inputSource;
    const ValidGeneratorInput lowInput;
    const ValidGeneratorInput highInput;
    /// Whether each resolved bound is a generator, read at the end of its block.
    const bool lowIsGenerator;
    const bool highIsGenerator;
    const RangeCurve curve;
    const MulAddSpec _mulAdd;

protected:
    RangeMapperBase(GeneratorConformance conformance, ValidGeneratorInput input, ValidGeneratorInput low,
                    ValidGeneratorInput high, RangeCurve curve, ValidGeneratorInput mul,
                    ValidGeneratorInput add);

    /// Audio rate: the signal's block, then low and high, the law per sample, the multiply-add.
    BlockView _audioSamples(const SynthGraph& graph, int64_t count,
                            void (*samples)(double*, ChannelView, int64_t, double, double,
                                            RangeCurve) noexcept);
    /// Control rate: low and high, then the signal's floatValue, the law, the multiply-add, the ramp.
    BlockView _controlSamples(const SynthGraph& graph, int64_t count,
                              double (*value)(double, double, double, RangeCurve) noexcept);
};

/// A mapper family: `RangeMapper::Audio(input, low, high, curve, mul, add)` and the same for
/// `RangeMapper::Control`.
template <class Kernel>
struct RangeMapperFamily {
    class Base : public RangeMapperBase {
    protected:
        using RangeMapperBase::RangeMapperBase;
    };

    class Audio final : public Base {
    public:
        Audio(ValidGeneratorInput input, ValidGeneratorInput low, ValidGeneratorInput high, RangeCurve curve,
              ValidGeneratorInput mul, ValidGeneratorInput add)
            : Base(GeneratorConformance::audioGenerator, std::move(input), std::move(low), std::move(high),
                   curve, std::move(mul), std::move(add)) {}

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override {
            return this->_audioSamples(graph, count, &Kernel::samples);
        }
    };

    class Control final : public Base {
    public:
        Control(ValidGeneratorInput input, ValidGeneratorInput low, ValidGeneratorInput high,
                RangeCurve curve, ValidGeneratorInput mul, ValidGeneratorInput add)
            : Base(GeneratorConformance::controlGenerator, std::move(input), std::move(low), std::move(high),
                   curve, std::move(mul), std::move(add)) {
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

struct RangeMapper : RangeMapperFamily<RangeMapperKernel> {};
struct UnipolarRangeMapper : RangeMapperFamily<UnipolarRangeMapperKernel> {};

/// The generator's bipolar signal mapped onto [low, high]: a RangeMapper::Control for a control generator, a
/// RangeMapper::Audio for any other, with mul 1 and add 0. Builds a generator: owner thread only.
std::shared_ptr<GeneratorBase> range(const std::shared_ptr<GeneratorBase>& generator, ValidGeneratorInput low,
                                     ValidGeneratorInput high, RangeCurve curve);
/// The same for a unipolar signal, with UnipolarRangeMapper.
std::shared_ptr<GeneratorBase> unipolarRange(const std::shared_ptr<GeneratorBase>& generator,
                                             ValidGeneratorInput low, ValidGeneratorInput high,
                                             RangeCurve curve);

// Instantiated once, in the library, so that code naming these families (compiled snippets among it)
// uses the library's compiled sample loops instead of compiling its own.
extern template struct RangeMapperFamily<RangeMapperKernel>;
extern template struct RangeMapperFamily<UnipolarRangeMapperKernel>;

} // namespace QuenmoorSynth
