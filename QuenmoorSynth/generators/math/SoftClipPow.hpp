#pragma once

// SoftClip and Pow: shape a signal with one parameter.
//
//   SoftClip  n = tanh(drive); output x when n = 0 (drive 0 switches the curve off), else tanh(x * drive) /
//   n.
//             Full scale stays at full scale (1 gives exactly 1 for every drive that is a number) and large
//             inputs flatten towards +-1 / tanh(drive): about 1.3130 with drive 1, 1.0373 with drive 2. A
//             negative drive gives the curve of its magnitude.
//   Pow       pow(x, e), with pow's own rules: a negative base with a non-integer exponent is NaN, exponent 0
//             gives 1 even for NaN, 0 to a negative power is +inf.
//
// NaN and infinities pass through tanh and pow unchanged in kind; nothing is clamped afterwards.
//
// The signal is followed per sample; the parameter is read once per call (after the signal at audio rate), so
// a generator given as drive or exponent changes it only at block boundaries. Frames the signal does not
// deliver read as 0. Control rate: SoftClip reads drive and then the signal, Pow the signal and then the
// exponent, once per control block; the multiply-add scales that one value and the output ramps to it from
// the previous control block's value (which starts at 0).
//
// Cost per sample: one tanh (SoftClip) or one pow (Pow) call; tanh(drive) is computed once per call.

#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"
#include "QuenmoorSynth/graph/SampleBlock.hpp"

#include <cstdint>

namespace QuenmoorSynth {

// `value` shapes one value; `samples(out, signal, count, parameter)` writes count frames of the shaped signal
// to out, reading 0 past its length. out must not overlap the signal.

struct SoftClipKernel {
    static double value(double x, double drive) noexcept;
    static void samples(double* out, ChannelView signal, int64_t count, double drive) noexcept;
};

struct PowKernel {
    static double value(double x, double exponent) noexcept;
    static void samples(double* out, ChannelView signal, int64_t count, double exponent) noexcept;
};

/// `SoftClip::Audio(input, drive, mul, add)`, `SoftClip::Control(input, drive, mul, add)`; one output
/// channel.
struct SoftClip {
    class Base : public GeneratorBase {
    public:
        /// The signal and the drive, resolved.
        const ValidGeneratorInput inputSource;
        const ValidGeneratorInput driveInput;
        const MulAddSpec _mulAdd;

    protected:
        Base(GeneratorConformance conformance, ValidGeneratorInput input, ValidGeneratorInput drive,
             ValidGeneratorInput mul, ValidGeneratorInput add);
    };

    class Audio final : public Base {
    public:
        Audio(ValidGeneratorInput input, ValidGeneratorInput drive, ValidGeneratorInput mul,
              ValidGeneratorInput add);

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    class Control final : public Base {
    public:
        Control(ValidGeneratorInput input, ValidGeneratorInput drive, ValidGeneratorInput mul,
                ValidGeneratorInput add);

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
    using ControlType = Control;
};

/// `Pow::Audio(input, exp, mul, add)`, `Pow::Control(input, exp, mul, add)`; one output channel.
struct Pow {
    class Base : public GeneratorBase {
    public:
        /// The signal and the exponent, resolved.
        const ValidGeneratorInput inputSource;
        const ValidGeneratorInput expInput;
        const MulAddSpec _mulAdd;

    protected:
        Base(GeneratorConformance conformance, ValidGeneratorInput input, ValidGeneratorInput exp,
             ValidGeneratorInput mul, ValidGeneratorInput add);
    };

    class Audio final : public Base {
    public:
        Audio(ValidGeneratorInput input, ValidGeneratorInput exp, ValidGeneratorInput mul,
              ValidGeneratorInput add);

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    class Control final : public Base {
    public:
        Control(ValidGeneratorInput input, ValidGeneratorInput exp, ValidGeneratorInput mul,
                ValidGeneratorInput add);

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
    using ControlType = Control;
};

} // namespace QuenmoorSynth
