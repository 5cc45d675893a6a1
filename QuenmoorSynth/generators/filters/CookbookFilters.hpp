#pragma once

// Cookbook filters: nine audio-rate second-order sections on the designs of Biquad.hpp.
//
//   RBJLowPass, RBJHighPass, RBJNotch, RBJAllPass     (input, freq, q, mul, add)
//   RBJBandPass        peak gain 1                    (input, freq, mode, bandwidth in octaves or Q, mul,
//   add) RBJBandPassSkirt   constant skirt gain, peak Q    (input, freq, mode, Q or bandwidth in octaves,
//   mul, add) RBJPeakingEQ                                      (input, freq, gain in dB, q, mul, add)
//   RBJLowShelf, RBJHighShelf                         (input, freq, gain in dB, slope, mul, add)
//
// Only the first channel of the signal is filtered; samples it does not deliver read as 0; one output
// channel. Parameters that are plain inputs are read once per call and the design is cached against them and
// the sample rate, so it runs again only when one of them changes. When any parameter is a generator, two
// designs are made per call, from the parameters' first samples and from their samples at count − 1 (a short
// block gives its last sample), and the five coefficients move in a straight line between them across the
// block: modulation costs two designs per block whatever its rate, and the parameter samples in between are
// not read. The state carries over from block to block for the life of the generator; the multiply-add
// scales the output, never the state.
//
// Cost per sample: five multiplications and four additions (plus five coefficient increments when ramping).
// The recursion makes one section wait for its previous outputs; in a sum of filters (`f1 + f2 + ...`) up to
// eight consecutive terms whose parameters and multiply-add are plain numbers run side by side in one loop
// (InterleavedGenerator), with the same results; their signals, when they are of one class that can run side
// by side too (a bank of oscillator voices, each into its own filter), are computed together first.

#include "QuenmoorSynth/generators/filters/Biquad.hpp"
#include "QuenmoorSynth/graph/AccumulatingGenerator.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/InterleavedGenerator.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <typeinfo>
#include <utility>

namespace QuenmoorSynth {

/// What every cookbook filter holds and the kernel they share; the members differ only in their design.
class CookbookFilterBase : public GeneratorBase, public InterleavedGenerator, public AccumulatingGenerator {
public:
    static constexpr int maxParameters = 3;

    /// The signal, resolved.
    const ValidGeneratorInput inputSource;
    /// The parameters in constructor order (frequency, then Q or width, or gain then Q or slope), resolved;
    /// unused entries are 0.
    const std::array<ValidGeneratorInput, maxParameters> parameterInputs;
    /// Whether each parameter is a generator, fixed at construction.
    const std::array<bool, maxParameters> parameterIsGenerator;
    const int parameterCount;
    const MulAddSpec _mulAdd;

    /// The design in use while every parameter is a plain input, and what it was made for.
    BiquadCoeffs cachedCoeffs;
    std::array<double, maxParameters> previousParameters;
    double prevSampleRate = -1.0;
    /// The filter memory.
    BiquadState state;

    /// Members whose signal is a number or a generator and whose parameters and multiply-add factors are
    /// numbers are computed together; the others are left to their pulls.
    void _computeInterleaved(const SynthGraph& graph, int64_t count, GeneratorBase* const* members,
                             int64_t memberCount) final;
    /// With plain parameters, what the signal reads: nothing for a number, the signal's own answer for a
    /// generator that computes side by side, the buses of an `In::Audio`; unknown for anything else.
    ComputationReads _computationReads() const noexcept final;

    /// Such filters, each held by one link of a sum only, add themselves into it: computed together as above
    /// into their own blocks, which are added while still in the first-level cache.
    bool _accumulates() const noexcept final;
    void _accumulateInto(const SynthGraph& graph, int64_t count, GeneratorBase* const* members,
                         int64_t memberCount, double* sum) final;

protected:
    /// `initialPrevious` is what the parameters' cache entries start at; the sample rate's starts at −1, so
    /// the first call always designs.
    CookbookFilterBase(ValidGeneratorInput input, std::array<ValidGeneratorInput, maxParameters> parameters,
                       int parameterCount, double initialPrevious, ValidGeneratorInput mul,
                       ValidGeneratorInput add);

    /// The coefficients for `parameters` (parameterCount values) at `sampleRate`.
    virtual BiquadCoeffs design(const double* parameters, double sampleRate) const noexcept = 0;

    BlockView _computeSamples(const SynthGraph& graph, int64_t count) final;

private:
    /// Computes `filters` (that can be computed together, distinct) into their blocks: their signals first
    /// when those can be computed together too, then every member's inputs, then the kernel. Members that
    /// another member's inputs computed keep that block. `adding`: the members are added into a sum, which
    /// has marked them computed already.
    void computeTogether(const SynthGraph& graph, int64_t count, CookbookFilterBase* const* filters,
                         int64_t n, bool adding);

    /// The design for plain parameter values, made again only when a value or the sample rate changed.
    const BiquadCoeffs& designFor(const double* values, double sampleRate) noexcept;

    /// Fixed at construction: whether this filter can be computed together with others.
    const bool interleavable_;
    /// The signal and its class when it is a generator that can be computed together with others.
    InterleavedGenerator* const signalInterleaved_;
    const std::type_info* const signalInterleaveType_;
};

/// A member designed from a frequency and a Q.
template <BiquadCoeffs (*Design)(double, double, double) noexcept>
class CookbookQFilter final : public CookbookFilterBase {
public:
    CookbookQFilter(ValidGeneratorInput input, ValidGeneratorInput freq, ValidGeneratorInput q,
                    ValidGeneratorInput mul, ValidGeneratorInput add)
        : CookbookFilterBase(std::move(input), {std::move(freq), std::move(q), 0.0}, 2, -1.0, std::move(mul),
                             std::move(add)) {}

protected:
    BiquadCoeffs design(const double* p, double sampleRate) const noexcept override {
        return Design(p[0], p[1], sampleRate);
    }
};

/// A member designed from a frequency, a gain in dB and a Q or slope.
template <BiquadCoeffs (*Design)(double, double, double, double) noexcept>
class CookbookGainFilter final : public CookbookFilterBase {
public:
    CookbookGainFilter(ValidGeneratorInput input, ValidGeneratorInput freq, ValidGeneratorInput gain,
                       ValidGeneratorInput qOrSlope, ValidGeneratorInput mul, ValidGeneratorInput add)
        : CookbookFilterBase(std::move(input), {std::move(freq), std::move(gain), std::move(qOrSlope)}, 3,
                             std::numeric_limits<double>::quiet_NaN(), std::move(mul), std::move(add)) {}

protected:
    BiquadCoeffs design(const double* p, double sampleRate) const noexcept override {
        return Design(p[0], p[1], p[2], sampleRate);
    }
};

struct RBJLowPass {
    using Audio = CookbookQFilter<&BiquadDesign::lowPass>;
};
struct RBJHighPass {
    using Audio = CookbookQFilter<&BiquadDesign::highPass>;
};
struct RBJNotch {
    using Audio = CookbookQFilter<&BiquadDesign::notch>;
};
struct RBJAllPass {
    using Audio = CookbookQFilter<&BiquadDesign::allPass>;
};

/// A band-pass designed from a frequency and a width that `WidthMode` reads as a bandwidth in octaves or a Q.
template <class WidthMode, BiquadCoeffs (*Design)(double, double, bool, double) noexcept>
class CookbookWidthFilter final : public CookbookFilterBase {
public:
    CookbookWidthFilter(ValidGeneratorInput input, ValidGeneratorInput freq, WidthMode widthMode,
                        ValidGeneratorInput width, ValidGeneratorInput mul, ValidGeneratorInput add)
        : CookbookFilterBase(std::move(input), {std::move(freq), std::move(width), 0.0}, 2, -1.0,
                             std::move(mul), std::move(add))
        , _widthMode(widthMode) {}

    const WidthMode _widthMode;

protected:
    BiquadCoeffs design(const double* p, double sampleRate) const noexcept override {
        return Design(p[0], p[1], _widthMode == WidthMode::bandwidth, sampleRate);
    }
};

/// Band-pass with a peak gain of 1 at the centre frequency.
struct RBJBandPass {
    /// What the width input means: a bandwidth in octaves or a Q.
    enum class WidthMode { bandwidth, q };
    using Audio = CookbookWidthFilter<WidthMode, &BiquadDesign::bandPass>;
};

/// Band-pass with constant skirt gain: the peak gain is Q.
struct RBJBandPassSkirt {
    enum class WidthMode { q, bandwidth };
    using Audio = CookbookWidthFilter<WidthMode, &BiquadDesign::bandPassSkirt>;
};

struct RBJPeakingEQ {
    using Audio = CookbookGainFilter<&BiquadDesign::peakingEQ>;
};
struct RBJLowShelf {
    using Audio = CookbookGainFilter<&BiquadDesign::lowShelf>;
};
struct RBJHighShelf {
    using Audio = CookbookGainFilter<&BiquadDesign::highShelf>;
};

} // namespace QuenmoorSynth
