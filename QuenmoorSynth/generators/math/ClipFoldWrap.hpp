#pragma once

// Clip, Fold and Wrap: bound a signal to the range between a lower limit lo and an upper limit hi.
//
//   Clip  m = (x < hi ? x : hi); output m when lo <= m, else lo.
//   Fold  reflects at the edges. For hi > lo: r = hi - lo, t = r + r, d = x - lo,
//         m = d - floor(d / t) * t (m = d when t is 0); output (lo + t) - m when m > r, else lo + m.
//   Wrap  leaves at one edge and re-enters at the other. r = hi - lo; output x when r = 0, else
//         x - floor((x - lo) / r) * r.
//
// The comparisons are ordered as written, which fixes what equal values and NaN give. A degenerate range is
// handled differently by each: Clip with lo > hi outputs lo; Fold with hi <= lo (or a NaN limit) passes the
// signal through; Wrap passes it through only when hi = lo and otherwise wraps with the negative range, so
// lo = 1, hi = 0 gives outputs in (0, 1]. Clip sends a NaN sample to hi (lo <= hi) and any sample to lo when
// hi is NaN; a NaN lo makes Clip's and Wrap's every output NaN.
//
// The signal is followed per sample; lo and hi are read once per call (after the signal at audio rate), so a
// generator given as a limit changes it only at block boundaries. Frames the signal does not deliver read as
// 0 and are bounded like any other value. Control rate: lo, hi and then the signal are read once per control
// block, the rule and the multiply-add give one value, and the output ramps to it from the previous control
// block's value (which starts at 0).
//
// Cost per sample: two compares for Clip (vectorised); a division and a floor call for Fold and Wrap, whose
// range-derived constants are computed once per call. What costs more is often the signal: at audio rate,
// bounded signals whose inputs read only their own state have their inputs computed side by side first
// (InterleavedGenerator), so that, say, the ramps of many voices' envelopes overlap.

#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/InterleavedGenerator.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"
#include "QuenmoorSynth/graph/SampleBlock.hpp"

#include <cstdint>
#include <utility>

namespace QuenmoorSynth {

// The rules. `value(x, lo, hi)` bounds one value; `samples(out, signal, count, lo, hi)` writes count frames
// of the bounded signal to out, reading 0 past its length. out must not overlap the signal.

struct ClipKernel {
    static double value(double x, double lo, double hi) noexcept;
    static void samples(double* out, ChannelView signal, int64_t count, double lo, double hi) noexcept;
};

struct FoldKernel {
    static double value(double x, double lo, double hi) noexcept;
    static void samples(double* out, ChannelView signal, int64_t count, double lo, double hi) noexcept;
};

struct WrapKernel {
    static double value(double x, double lo, double hi) noexcept;
    static void samples(double* out, ChannelView signal, int64_t count, double lo, double hi) noexcept;
};

/// What Clip, Fold and Wrap hold: the signal, the two limits and the multiply-add stage; one output channel.
class BoundedSignalBase : public GeneratorBase {
public:
    /// The signal, lower and upper limit, resolved.
    const ValidGeneratorInput inputSource;
    const ValidGeneratorInput loInput;
    const ValidGeneratorInput hiInput;
    const MulAddSpec _mulAdd;

protected:
    BoundedSignalBase(GeneratorConformance conformance, ValidGeneratorInput input, ValidGeneratorInput lo,
                      ValidGeneratorInput hi, ValidGeneratorInput mul, ValidGeneratorInput add);

    /// Audio rate: the signal's block, then lo and hi once, the rule per sample, the multiply-add.
    BlockView _audioSamples(const SynthGraph& graph, int64_t count,
                            void (*samples)(double*, ChannelView, int64_t, double, double) noexcept);
    /// Control rate: lo, hi and the signal's floatValue, the rule, the multiply-add, the ramp.
    BlockView _controlSamples(const SynthGraph& graph, int64_t count,
                              double (*value)(double, double, double) noexcept);
};

/// A bounding family: `Clip::Audio(input, lo, hi, mul, add)`, `Clip::Control(input, lo, hi, mul, add)`.
template <class Kernel>
struct BoundedSignalFamily {
    class Base : public BoundedSignalBase {
    protected:
        using BoundedSignalBase::BoundedSignalBase;
    };

    /// Side by side, the signal, lo, hi, mul and add of the members are computed together first.
    class Audio final : public Base, public InputsComputedTogether<Audio, 5> {
    public:
        Audio(ValidGeneratorInput input, ValidGeneratorInput lo, ValidGeneratorInput hi,
              ValidGeneratorInput mul, ValidGeneratorInput add)
            : Base(GeneratorConformance::audioGenerator, std::move(input), std::move(lo), std::move(hi),
                   std::move(mul), std::move(add))
            , InputsComputedTogether<Audio, 5>({&this->inputSource, &this->loInput, &this->hiInput,
                                                &this->_mulAdd.mulInput, &this->_mulAdd.addInput}) {}

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override {
            return this->_audioSamples(graph, count, &Kernel::samples);
        }
    };

    class Control final : public Base {
    public:
        Control(ValidGeneratorInput input, ValidGeneratorInput lo, ValidGeneratorInput hi,
                ValidGeneratorInput mul, ValidGeneratorInput add)
            : Base(GeneratorConformance::controlGenerator, std::move(input), std::move(lo), std::move(hi),
                   std::move(mul), std::move(add)) {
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

struct Clip : BoundedSignalFamily<ClipKernel> {};
struct Fold : BoundedSignalFamily<FoldKernel> {};
struct Wrap : BoundedSignalFamily<WrapKernel> {};

// Instantiated once, in the library, so that code naming these families (compiled snippets among it)
// uses the library's compiled sample loops instead of compiling its own.
extern template struct BoundedSignalFamily<ClipKernel>;
extern template struct BoundedSignalFamily<FoldKernel>;
extern template struct BoundedSignalFamily<WrapKernel>;

} // namespace QuenmoorSynth
