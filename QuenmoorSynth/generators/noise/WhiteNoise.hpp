#pragma once

// WhiteNoise: uniform noise in [-1, 1], one bipolar draw of the noise frame per value (NoiseBase.hpp).
//
//   Audio    out[i] = (u + u) - 1, one step per sample.
//   Control  one draw per segment; the segment ramps from the previous raw draw (0 at first) to it:
//            out[i] = (i + 1) * ((target - start) / count) + start. A segment of 0 samples still draws and
//            moves the ramp's start, writing nothing.
//
// Seed constants S: Audio 0xA11000015A5A3C3C, Control 0xA5A5A5A5A5A5A5A5 (seed 0 starts from
// 0x7FBDBEEE90A42F0B and 0x7B081B4A6F5BB692). The multiply-add follows unless it is the identity; the next
// ramp starts from the raw draw, not from the multiplied one. Cost per sample: one step, one conversion.
// Several audio-rate noises feeding the filters of a sum (one noise per band) run side by side
// (InterleavedGenerator), each drawing what it draws alone.

#include "QuenmoorSynth/generators/noise/NoiseBase.hpp"
#include "QuenmoorSynth/graph/InterleavedGenerator.hpp"

#include <cstdint>
#include <optional>

namespace QuenmoorSynth {

/// `WhiteNoise::Audio(seed, mul, add)`, `WhiteNoise::Control(seed, mul, add)`; an absent seed reads the
/// host's clock.
struct WhiteNoise {
    class Base : public NoiseBase {
    public:
        /// One state step; the bipolar draw.
        double nextSample() noexcept { return xorshift64Next(rngState); }

    protected:
        using NoiseBase::NoiseBase;
    };

    class Audio final : public Base, public InterleavedGenerator {
    public:
        static constexpr uint64_t seedConstant = 0xA11000015A5A3C3CULL;

        Audio(std::optional<uint64_t> seed, ValidGeneratorInput mul, ValidGeneratorInput add);

        /// Those members whose multiply-add is plain numbers and that have not drawn in this segment.
        void _computeInterleaved(const SynthGraph& graph, int64_t count, GeneratorBase* const* members,
                                 int64_t memberCount) override;
        /// Its own state alone when the multiply-add is plain numbers.
        ComputationReads _computationReads() const noexcept override;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    class Control final : public Base {
    public:
        static constexpr uint64_t seedConstant = 0xA5A5A5A5A5A5A5A5ULL;

        Control(std::optional<uint64_t> seed, ValidGeneratorInput mul, ValidGeneratorInput add);

        /// The raw draw the last segment ended on; 0 at first.
        double _rampTarget = 0.0;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
    using ControlType = Control;
};

} // namespace QuenmoorSynth
