#pragma once

// LinLin, LinExp, ExpLin and ExpExp: rescale a signal x from an input range [inLo, inHi] to an output range
// [outLo, outHi], each side on a linear or an exponential scale.
//
//   LinLin  (x - inLo) / (inHi - inLo) * (outHi - outLo) + outLo
//   LinExp  outLo * exp((x - inLo) / (inHi - inLo) * log(outHi / outLo))
//   ExpLin  log(x / inLo) / log(inHi / inLo) * (outHi - outLo) + outLo
//   ExpExp  outLo * exp(log(x / inLo) / log(inHi / inLo) * log(outHi / outLo))
//
// log and exp are natural; each formula is evaluated left to right as written. Nothing is clamped: values
// outside the input range extrapolate along the same law, and degenerate ranges (inHi = inLo, a zero or
// negative bound or input under a logarithm) give infinities or NaN, never an error.
//
// Audio rate: the signal's block is pulled first, then the four bounds are read once per call (inLo, inHi,
// outLo, outHi, with floatValue), so a generator given as a bound changes it only at block boundaries; the
// signal is mapped per sample. Frames the signal does not deliver read as 0 for LinLin and LinExp and as inLo
// (which maps to outLo) for ExpLin and ExpExp. LinLin maps a full block as x * scale + offset with
// scale = (outHi - outLo) / (inHi - inLo) and offset = outLo - inLo * scale; a signal shorter than the
// request takes the formula above, which may differ from the full-block form in the last bits. Control rate:
// the four bounds and then the signal are read once per control block; the formula and the multiply-add give
// one value and the output ramps to it from the previous control block's value (which starts at 0).
//
// Cost per sample: a multiply and an add (LinLin), a division and one exp (LinExp), a division and one log
// (ExpLin), or a log and an exp (ExpExp). The logarithms of the bound ratios are computed once per call.

#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"
#include "QuenmoorSynth/graph/SampleBlock.hpp"

#include <cstdint>
#include <utility>

namespace QuenmoorSynth {

/// The two ranges of a map, as read for one block.
struct RangeMapBounds {
    double inLo;
    double inHi;
    double outLo;
    double outHi;
};

// The laws. `value(x, bounds)` maps one value with the formula; `samples(out, signal, count, bounds)` writes
// count frames of the mapped signal to out, reading the family's stand-in past the signal's length. out must
// not overlap the signal.

struct LinLinKernel {
    static double value(double x, const RangeMapBounds& bounds) noexcept;
    static void samples(double* out, ChannelView signal, int64_t count,
                        const RangeMapBounds& bounds) noexcept;
};

struct LinExpKernel {
    static double value(double x, const RangeMapBounds& bounds) noexcept;
    static void samples(double* out, ChannelView signal, int64_t count,
                        const RangeMapBounds& bounds) noexcept;
};

struct ExpLinKernel {
    static double value(double x, const RangeMapBounds& bounds) noexcept;
    static void samples(double* out, ChannelView signal, int64_t count,
                        const RangeMapBounds& bounds) noexcept;
};

struct ExpExpKernel {
    static double value(double x, const RangeMapBounds& bounds) noexcept;
    static void samples(double* out, ChannelView signal, int64_t count,
                        const RangeMapBounds& bounds) noexcept;
};

/// What the four range maps hold: the signal, the four bounds and the multiply-add stage; one output channel.
class RangeMapBase : public GeneratorBase {
public:
    /// The signal and the bounds, resolved.
    const ValidGeneratorInput inputSource;
    const ValidGeneratorInput inLoInput;
    const ValidGeneratorInput inHiInput;
    const ValidGeneratorInput outLoInput;
    const ValidGeneratorInput outHiInput;
    const MulAddSpec _mulAdd;

protected:
    RangeMapBase(GeneratorConformance conformance, ValidGeneratorInput input, ValidGeneratorInput inLo,
                 ValidGeneratorInput inHi, ValidGeneratorInput outLo, ValidGeneratorInput outHi,
                 ValidGeneratorInput mul, ValidGeneratorInput add);

    /// inLo, inHi, outLo, outHi, each read once with floatValue, in that order.
    RangeMapBounds _readBounds(const SynthGraph& graph) const;
    /// Audio rate: the signal's block, then the bounds, the law per sample, the multiply-add.
    BlockView _audioSamples(const SynthGraph& graph, int64_t count,
                            void (*samples)(double*, ChannelView, int64_t, const RangeMapBounds&) noexcept);
    /// Control rate: the bounds, then the signal's floatValue, the law, the multiply-add, the ramp.
    BlockView _controlSamples(const SynthGraph& graph, int64_t count,
                              double (*value)(double, const RangeMapBounds&) noexcept);
};

/// A range map family: `LinExp::Audio(input, inLo, inHi, outLo, outHi, mul, add)` and the same for
/// `LinExp::Control`.
template <class Kernel>
struct RangeMapFamily {
    class Base : public RangeMapBase {
    protected:
        using RangeMapBase::RangeMapBase;
    };

    class Audio final : public Base {
    public:
        Audio(ValidGeneratorInput input, ValidGeneratorInput inLo, ValidGeneratorInput inHi,
              ValidGeneratorInput outLo, ValidGeneratorInput outHi, ValidGeneratorInput mul,
              ValidGeneratorInput add)
            : Base(GeneratorConformance::audioGenerator, std::move(input), std::move(inLo), std::move(inHi),
                   std::move(outLo), std::move(outHi), std::move(mul), std::move(add)) {}

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override {
            return this->_audioSamples(graph, count, &Kernel::samples);
        }
    };

    class Control final : public Base {
    public:
        Control(ValidGeneratorInput input, ValidGeneratorInput inLo, ValidGeneratorInput inHi,
                ValidGeneratorInput outLo, ValidGeneratorInput outHi, ValidGeneratorInput mul,
                ValidGeneratorInput add)
            : Base(GeneratorConformance::controlGenerator, std::move(input), std::move(inLo), std::move(inHi),
                   std::move(outLo), std::move(outHi), std::move(mul), std::move(add)) {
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

struct LinLin : RangeMapFamily<LinLinKernel> {};
struct LinExp : RangeMapFamily<LinExpKernel> {};
struct ExpLin : RangeMapFamily<ExpLinKernel> {};
struct ExpExp : RangeMapFamily<ExpExpKernel> {};

// Instantiated once, in the library, so that code naming these families (compiled snippets among it)
// uses the library's compiled sample loops instead of compiling its own.
extern template struct RangeMapFamily<LinLinKernel>;
extern template struct RangeMapFamily<LinExpKernel>;
extern template struct RangeMapFamily<ExpLinKernel>;
extern template struct RangeMapFamily<ExpExpKernel>;

} // namespace QuenmoorSynth
