#pragma once

// Butterworth filters of order 1 to 8 (0 and below build order 1, above 8 order 8), audio rate, one output
// channel, on the section engine of ButterworthSectionEngine.hpp:
//
//   ButterworthLowPass, ButterworthHighPass        (input, freq, order, mul, add)          one engine
//   ButterworthBandPass                            (input, lowFreq, highFreq, order, mul, add)
//       a high-pass at lowFreq, then a low-pass at highFreq, in series
//   ButterworthBandReject                          (input, lowFreq, highFreq, order, mul, add)
//       a low-pass at lowFreq plus a high-pass at highFreq, in parallel
//
// Section designs, f the cutoff and sr the sample rate: the second-order sections are the cookbook low-pass
// or high-pass (Biquad.hpp) with the Butterworth Q of their place, silent outside 0 < f ≤ 0.4995·sr (NaN
// included); the first-order section of an odd order is the bilinear transform of the first-order
// Butterworth section with its cutoff prewarped, K = tan(π f′/sr) with f′ = f clamped to 1 Hz … 0.4995·sr
// (NaN is not clamped and reaches the output): low-pass b0 = b1 = K/(1+K), high-pass b0 = 1/(1+K),
// b1 = −1/(1+K), both na1 = (K − 1)/(1+K). Together these are exactly the prewarped bilinear Butterworth
// filter, so an order-2 or higher filter outputs 0 while its cutoff is out of range, and an order-1 filter
// never goes silent.
//
// Only the first channel of the signal is filtered (samples it does not deliver read as 0); a signal with no
// channel leaves the output block as it was and the filter untouched. A cutoff that is a generator is read
// at the block's first sample and at sample count − 1 (a short block gives its last sample; a block without
// samples gives floatValue for both) and the coefficients ramp between the two designs; any other cutoff is
// read once per block with floatValue and redesigned only when it or the sample rate changes. A request
// for 0 samples reads nothing and changes nothing. The multiply-add scales the output, never the memories.
//
// Each engine of order 2 or more runs a set-up thread named "qm.butter.LP" or "qm.butter.HP" (low-pass,
// high-pass), "qm.butter.BP-HP" and "qm.butter.BP-LP" (band-pass), "qm.butter.BR-LP" and "qm.butter.BR-HP"
// (band-reject); freeing the filter ends them. Cost: see the section engine.

#include "QuenmoorSynth/generators/filters/ButterworthSectionEngine.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <cstdint>
#include <vector>

namespace QuenmoorSynth {

namespace ButterworthDesign {

/// The first-order sections: K = tan(π f′/sr), f′ the cutoff clamped to 1 Hz … 0.4995·sr (NaN passes).
FirstOrderCoeffs lowPassFirstOrder(double freq, double sampleRate) noexcept;
FirstOrderCoeffs highPassFirstOrder(double freq, double sampleRate) noexcept;

} // namespace ButterworthDesign

/// The low-pass and high-pass filters: one engine, one cutoff.
class ButterworthCascadeBase : public GeneratorBase {
public:
    const ValidGeneratorInput inputSource;
    const ValidGeneratorInput freqInput;
    const bool freqIsGenerator;
    const MulAddSpec _mulAdd;
    ButterworthSectionEngine engine;

    /// The clamped order.
    int64_t order() const noexcept { return engine.order(); }
    const std::vector<double>& butterworthQs() const noexcept { return engine.qs(); }

protected:
    ButterworthCascadeBase(ValidGeneratorInput input, ValidGeneratorInput freq, int64_t order,
                           ValidGeneratorInput mul, ValidGeneratorInput add,
                           ButterworthSectionEngine::FirstOrderDesign foCoeffs,
                           ButterworthSectionEngine::SecondOrderDesign biquadCoeffsFunc,
                           const char* threadName);

    BlockView _computeSamples(const SynthGraph& graph, int64_t count) final;
};

struct ButterworthLowPass {
    class Audio final : public ButterworthCascadeBase {
    public:
        Audio(ValidGeneratorInput input, ValidGeneratorInput freq, int64_t order, ValidGeneratorInput mul,
              ValidGeneratorInput add);
    };
};

struct ButterworthHighPass {
    class Audio final : public ButterworthCascadeBase {
    public:
        Audio(ValidGeneratorInput input, ValidGeneratorInput freq, int64_t order, ValidGeneratorInput mul,
              ValidGeneratorInput add);
    };
};

/// A cutoff as one block reads it: its values at the block's first and last sample, and whether it is a
/// generator (the coefficients then ramp between the two designs).
struct ButterworthCutoffReading {
    double start;
    double end;
    bool modulated;
};

/// The band filters: a low-pass and a high-pass engine, a lower and an upper edge.
class ButterworthBandBase : public GeneratorBase {
public:
    const ValidGeneratorInput inputSource;
    const ValidGeneratorInput lowFreqInput;
    const ValidGeneratorInput highFreqInput;
    const bool lowFreqIsGenerator;
    const bool highFreqIsGenerator;
    /// The clamped order and its Q values.
    const int64_t order;
    const std::vector<double> butterworthQs;
    ButterworthSectionEngine lpEngine;
    ButterworthSectionEngine hpEngine;
    /// The block between the two engines (band-pass), or the low-pass engine's output (band-reject).
    SampleBlock _scratch;
    const MulAddSpec _mulAdd;

protected:
    ButterworthBandBase(ValidGeneratorInput input, ValidGeneratorInput lowFreq, ValidGeneratorInput highFreq,
                        int64_t order, ValidGeneratorInput mul, ValidGeneratorInput add,
                        const char* lowPassThreadName, const char* highPassThreadName);

    /// Reads the signal, then the lower and the upper edge, and has `_filter` write the output's first
    /// channel before the multiply-add.
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) final;
    /// Runs the two engines over `count` (at least 1) samples of the signal into `output`.
    virtual void _filter(ChannelView signal, int64_t count, double* output,
                         const ButterworthCutoffReading& low, const ButterworthCutoffReading& high,
                         double sampleRate) noexcept = 0;
};

struct ButterworthBandPass {
    /// High-pass at the lower edge, then low-pass at the upper edge.
    class Audio final : public ButterworthBandBase {
    public:
        Audio(ValidGeneratorInput input, ValidGeneratorInput lowFreq, ValidGeneratorInput highFreq,
              int64_t order, ValidGeneratorInput mul, ValidGeneratorInput add);

    protected:
        void _filter(ChannelView signal, int64_t count, double* output, const ButterworthCutoffReading& low,
                     const ButterworthCutoffReading& high, double sampleRate) noexcept override;
    };
};

struct ButterworthBandReject {
    /// Low-pass at the lower edge plus high-pass at the upper edge.
    class Audio final : public ButterworthBandBase {
    public:
        Audio(ValidGeneratorInput input, ValidGeneratorInput lowFreq, ValidGeneratorInput highFreq,
              int64_t order, ValidGeneratorInput mul, ValidGeneratorInput add);

    protected:
        void _filter(ChannelView signal, int64_t count, double* output, const ButterworthCutoffReading& low,
                     const ButterworthCutoffReading& high, double sampleRate) noexcept override;
    };
};

} // namespace QuenmoorSynth
