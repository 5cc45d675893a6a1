#pragma once

// Two-pole resonators: ResonatingFilter (a ring time), RingingFilter (a bandwidth) and Formlet (the
// difference of two ResonatingFilter resonators).
//
//     y[n] = ((x[n]·b0) − na1·y[n−1]) − y[n−2]·na2,   poles at radius R and angle ω = 2π·f/sr
//
// ResonatingFilter from a frequency f and a 60 dB decay time T: f' = max(f, 0.1) (NaN passes),
// T' = max(T, 1e-6); R = exp(ln 0.001 / (T'·sr)); b0 = 1 − R, na1 = −2R·cos ω, na2 = R². At 48 kHz a decay
// time of 1 s gives R = 0.9998560987864609.
// RingingFilter from f and a bandwidth B in Hz: f' = max(f, 0.1); R = 1 − π·max(B, 0.001)/sr clamped to
// [0, 0.9999] (NaN gives 0): a bandwidth past sr/π (about 15.3 kHz at 48 kHz) rings not at all, where R
// below 0 rang narrowly at sr/2 − f; b0 = sin ω·(1 − R²)/2, na1 = −2R·cos ω, na2 = R². Neither limits the
// frequency from above.
//
// With constant parameters the coefficients are cached and recomputed only when a parameter or the engine's
// rate changes. When a parameter is a generator, only the first and last values of its block count: the
// coefficients made from them are interpolated linearly across the block (frame 0 the first set, frame
// count − 1 the last). The output memories are flushed to 0 below 1e-30 once per block. A sample that
// comes out not finite (a frequency that is not, such as Exp(1000), or an infinite input sample) is output
// as 0 and the resonator starts again from rest at once, so a fault costs only the samples it lasts.
//
// Formlet: decay resonator minus attack resonator, both at one frequency, each
// y = ((2R·cos ω)·y1 + (1 − R)·x) − R²·y2; equal times give silence, an impulse into a fresh one gives
// R_attack − R_decay first. Audio: as above, without a cache (four exponentials and two cosines per block
// when ramped). Control: one step per segment at sr / blockSize steps per second from the parameters' and
// then the input's single values, held over the segment.
//
// Cost per sample: three multiplications and two additions per resonator.

#include "QuenmoorSynth/generators/filters/FilterFamily.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <array>
#include <cstdint>

namespace QuenmoorSynth {

/// Input gain and feedback of a two-pole resonator.
struct ResonatorCoeffs {
    double b0 = 0.0;
    double na1 = 0.0;
    double na2 = 0.0;
};

ResonatorCoeffs resonatingCoefficients(double freq, double decayTime, double sampleRate) noexcept;
ResonatorCoeffs ringingCoefficients(double freq, double bandwidth, double sampleRate) noexcept;

/// What ResonatingFilter and RingingFilter share: a frequency and a second parameter made into coefficients
/// by `design`.
class TwoPoleResonator : public GeneratorBase {
public:
    using Design = ResonatorCoeffs (*)(double, double, double) noexcept;

    const ValidGeneratorInput inputSource;
    const ValidGeneratorInput freqInput;
    /// The decay time of ResonatingFilter, the bandwidth of RingingFilter.
    const ValidGeneratorInput secondInput;
    const bool freqIsGenerator;
    const bool secondIsGenerator;
    double y1 = 0.0;
    double y2 = 0.0;
    double prevFreq = -1.0;
    double prevSecond = -1.0;
    double prevSampleRate = -1.0;
    ResonatorCoeffs cached;
    const MulAddSpec _mulAdd;

protected:
    TwoPoleResonator(Design design, ValidGeneratorInput input, ValidGeneratorInput freq,
                     ValidGeneratorInput second, ValidGeneratorInput mul, ValidGeneratorInput add);
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;

private:
    const Design design_;
};

/// `ResonatingFilter(input, freq, decayTime, mul, add)`.
class ResonatingFilter final : public TwoPoleResonator {
public:
    ResonatingFilter(ValidGeneratorInput input, ValidGeneratorInput freq, ValidGeneratorInput decayTime,
                     ValidGeneratorInput mul, ValidGeneratorInput add);
    const ValidGeneratorInput& decayTimeInput() const noexcept { return secondInput; }
};

/// `RingingFilter(input, freq, bandwidth, mul, add)`.
class RingingFilter final : public TwoPoleResonator {
public:
    RingingFilter(ValidGeneratorInput input, ValidGeneratorInput freq, ValidGeneratorInput bandwidth,
                  ValidGeneratorInput mul, ValidGeneratorInput add);
    const ValidGeneratorInput& bandwidthInput() const noexcept { return secondInput; }
};

/// Formlet's parameters: freq, attackTime, decayTime.
struct FormletKernel {
    static constexpr std::size_t parameterCount = 3;
    struct State {
        double yDecay1 = 0.0;
        double yDecay2 = 0.0;
        double yAttack1 = 0.0;
        double yAttack2 = 0.0;
        /// The attack resonator's block (audio rate).
        std::array<double, 512> scratch{};
    };
    static BlockView audio(FilterFamilyBase<3>& generator, State& state, const SynthGraph& graph,
                           int64_t count);
    static BlockView control(FilterFamilyBase<3>& generator, State& state, const SynthGraph& graph,
                             int64_t count);
};

/// `Formlet::Audio(input, freq, attackTime, decayTime, mul, add)`, `Formlet::Control(...)`.
struct Formlet : FilterFamily<FormletKernel> {};

// Instantiated once, in the library, so that code naming these families (compiled snippets among it)
// uses the library's compiled sample loops instead of compiling its own.
extern template struct FilterFamily<FormletKernel>;

} // namespace QuenmoorSynth
