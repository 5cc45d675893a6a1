#pragma once

// Resonator banks: one input through N parallel two-pole resonators (ResonatingFilter's, each with its
// amplitude folded into its input gain), the output the sum of their outputs. A three-channel spec buffer
// holds one resonator per frame:
//   Klank          frequency (klankFreqChannel), amplitude (klankAmpChannel), 60 dB decay time
//   (klankDecayChannel) ResonatorBank  frequency, decay time, amplitude (the last two in the opposite
//   channels)
// Klank scales and offsets every frequency (f = F * freqscale + freqoffset) and scales every decay time
// (T = D * decayscale); ResonatorBank uses the spec as stored.
//
// Every block and resonator: f' = max(0.1, f), T' = max(1e-6, T) (NaN passes), R = exp((ln 0.001 / sr) / T'),
// b0 = A (1 - R), na1 = -2R cos(2 pi f' / sr), na2 = R^2; then per frame y = ((b0 x) - na1 y1) - na2 y2, the
// sum taken before the memories are flushed to 0 below 1e-30. A resonator whose coefficients are not all
// finite (a frequency, decay or amplitude that is not) is silent and at rest; a frame whose sum is not finite
// (an infinite input sample) outputs 0, and every resonator starts again from rest at once.
//
// Klank's three controls act once per block with the last sample of a generator's block (the last one it
// holds when the block is shorter than the block asked for; floatValue when it has no channel or the block
// is empty). The spec sits in an RTBufferSlot: setBuffer posts a replacement with as many frames (or none,
// for silence) from the owner thread and the next block takes it over, retiring the replaced one through
// the engine. Without a valid spec the block is silence through the multiply-add and the resonators keep
// their memories.
//
// Cost per sample: three multiplications and two additions per resonator; per block one exponential and one
// cosine per resonator.

#include "QuenmoorSynth/buffers/RTBufferSlot.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace QuenmoorSynth {

class QuenmoorBuffer;
class SynthesisEngine;

inline constexpr int64_t klankSpecChannelCount = 3;
inline constexpr int64_t klankFreqChannel = 0;
inline constexpr int64_t klankAmpChannel = 1;
inline constexpr int64_t klankDecayChannel = 2;

inline constexpr int64_t resonatorBankChannelCount = 3;
inline constexpr int64_t resonatorBankFreqChannel = 0;
inline constexpr int64_t resonatorBankDecayChannel = 1;
inline constexpr int64_t resonatorBankAmpChannel = 2;

/// What both banks share: the excitation, the spec slot and the resonators' coefficients and memories.
class ResonatorBankBase : public GeneratorBase {
public:
    /// Owner thread, one at a time: posts a replacement spec (none silences the bank). It must have three
    /// channels and the construction buffer's frame count (FilterError otherwise, nothing posted). When eight
    /// replacements already wait, this one is dropped and the engine's overflow flag raised.
    void setBuffer(std::shared_ptr<QuenmoorBuffer> buffer, SynthesisEngine& engine);

    /// The excitation, resolved.
    const ValidGeneratorInput _inputSource;
    RTBufferSlot _slot;
    /// N, the number of resonators.
    const int64_t _bankSize;
    std::vector<double> _b0, _na1, _na2;
    /// Each resonator's outputs one and two frames back.
    std::vector<double> _y1, _y2;
    const MulAddSpec _mulAdd;

protected:
    ResonatorBankBase(ValidGeneratorInput input, std::shared_ptr<QuenmoorBuffer> buffer,
                      ValidGeneratorInput mul, ValidGeneratorInput add);

    /// One block: the spec's channels, then the frequency scale and offset and the decay scale.
    BlockView _bankSamples(const SynthGraph& graph, int64_t count, int64_t ampChannel, int64_t decayChannel,
                           double freqScale, double freqOffset, double decayScale);
};

/// `Klank::Audio(input, buffer, freqscale, freqoffset, decayscale, mul, add)`.
struct Klank {
    class Audio final : public ResonatorBankBase {
    public:
        Audio(ValidGeneratorInput input, std::shared_ptr<QuenmoorBuffer> buffer,
              ValidGeneratorInput freqscale, ValidGeneratorInput freqoffset, ValidGeneratorInput decayscale,
              ValidGeneratorInput mul, ValidGeneratorInput add);

        const ValidGeneratorInput _freqScaleInput;
        const bool _freqScaleIsGenerator;
        const ValidGeneratorInput _freqOffsetInput;
        const bool _freqOffsetIsGenerator;
        const ValidGeneratorInput _decayScaleInput;
        const bool _decayScaleIsGenerator;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };
};

/// `ResonatorBank::Audio(input, buffer, mul, add)`.
struct ResonatorBank {
    class Audio final : public ResonatorBankBase {
    public:
        Audio(ValidGeneratorInput input, std::shared_ptr<QuenmoorBuffer> buffer, ValidGeneratorInput mul,
              ValidGeneratorInput add);

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };
};

} // namespace QuenmoorSynth
