#pragma once

// FreeVerb: per channel eight parallel combs with a one-pole low-pass in their feedback, then four series
// all-passes (the Schroeder–Moorer design), fed one mono signal scaled by 0.015.
//
//   comb k:      y = line[i]; s_k = y·(1 − damp) + s_k·damp; line[i] = s_k·feedback + g; sum += y
//   all-pass k:  b = line[i]; line[i] = b·0.5 + v; v = b − v
//   feedback = room·0.28 + 0.7, damp = damping·0.4, out = v·mix + x·(1 − mix)
//
// The comb and all-pass tunings (1116 … 1617 and 556 … 225 samples at 44100 Hz) are scaled once to the
// sample rate given (truncated, at least 1); the right channel's lines are `spread` samples longer (at least
// 1). Room size, damping and mix are read once per block (a generator's first frame) and clamped to 0 … 1
// (NaN: 1). The source is read per frame (0 past its end or when it has no channel). Line values and comb
// states below 1e-30 are stored as 0, so a tail ends in exact zeros; state that stops being finite starts
// again from silence after the block. Per frame: 24 line reads and writes, scalar.
//
// The sample rate must be above 0 and at most quenmoorMaxSupportedSampleRate and the spread at most
// freeVerbMaxSpread; anything else throws ReverbError before memory is allocated.

#include "QuenmoorSynth/generators/reverbs/ReverbLines.hpp"
#include "QuenmoorSynth/graph/ChannelSelect.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <array>
#include <cstdint>
#include <memory>

namespace QuenmoorSynth {

/// The rate at which the tunings are given.
inline constexpr double freeVerbReferenceSampleRate = 44100.0;
/// The spread offered to callers, in samples.
inline constexpr int64_t freeVerbDefaultSpread = 23;
/// The largest spread, in samples: 1 s at 192 kHz.
inline constexpr int64_t freeVerbMaxSpread = 192'000;
inline constexpr std::array<int64_t, 8> freeVerbCombTunings = {1116, 1188, 1277, 1356,
                                                               1422, 1491, 1557, 1617};
inline constexpr std::array<int64_t, 4> freeVerbAllpassTunings = {556, 441, 341, 225};

/// The bytes of the lines a FreeVerb of this spread and rate allocates; throws ReverbError as the
/// constructor does.
int64_t freeVerbMemoryBytes(int64_t spread, double sampleRate);

/// `FreeVerb::Audio(source, roomSize, damping, mix, spread, sampleRate, mul, add)`: `left` and `right`.
struct FreeVerb {
    class Audio final : public GeneratorBase {
    public:
        /// Throws ReverbError for a sample rate or spread it cannot take.
        Audio(ValidGeneratorInput source, ValidGeneratorInput roomSize, ValidGeneratorInput damping,
              ValidGeneratorInput mix, int64_t spread, double sampleRate, ValidGeneratorInput mul,
              ValidGeneratorInput add);

        int64_t outputChannelCount() const override { return 2; }
        /// A new view of channel 0 (`left`) or 1 (`right`) on every call. Owner thread only.
        std::shared_ptr<ChannelSelect::Audio> left();
        std::shared_ptr<ChannelSelect::Audio> right();

        const ValidGeneratorInput _source;
        const ValidGeneratorInput _roomSize;
        const ValidGeneratorInput _damping;
        const ValidGeneratorInput _mix;
        std::array<ReverbLine, 8> _combL;
        std::array<ReverbLine, 8> _combR;
        std::array<double, 8> _combStateL{};
        std::array<double, 8> _combStateR{};
        std::array<ReverbLine, 4> _apL;
        std::array<ReverbLine, 4> _apR;
        const MulAddSpec _mulAdd;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
};

} // namespace QuenmoorSynth
