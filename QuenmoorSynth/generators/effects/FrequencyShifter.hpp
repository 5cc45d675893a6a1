#pragma once

// FrequencyShifter: moves every frequency of its input by shiftHz (single-sideband modulation). A Hilbert
// pair (re, im) of the input, 90° apart, is multiplied by a quadrature oscillator of phase φ:
//     upper = re·cos φ + im·sin φ      (every component moved up by shiftHz)
//     lower = re·cos φ − im·sin φ      (moved down)
// The phase advances before it is used, φ ← remainder(φ + 2π·shift / sampleRate, 2π), so it stays in
// [−π, π] for any run length; a non-finite shift advances it by nothing. The sample rate is the one given to
// the constructor, not the engine's: built for 44100, a shift of 100 moves by 100 × 48000 / 44100 Hz on an
// engine at 48000. Shift 0 gives both outputs the Hilbert's `real` output.
//
// The shift is read per sample when it is a generator (0 past the end of its block), else once per block.
// Cost per sample: the Hilbert pair, one sine and one cosine.

#include "QuenmoorSynth/generators/filters/Hilbert.hpp"
#include "QuenmoorSynth/graph/ChannelSelect.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <cstdint>
#include <memory>

namespace QuenmoorSynth {

/// `FrequencyShifter::Audio(input, shiftHz, sampleRate, mul, add)`: two channels, `upper` and `lower`.
struct FrequencyShifter {
    class Audio final : public GeneratorBase {
    public:
        /// Throws ModulationError unless sampleRate is finite and above 0, and FilterError when the input is
        /// a generator of other than one channel.
        Audio(ValidGeneratorInput input, ValidGeneratorInput shiftHz, double sampleRate,
              ValidGeneratorInput mul, ValidGeneratorInput add);

        int64_t outputChannelCount() const override { return 2; }
        /// A new view of channel 0 (`upper`) or 1 (`lower`) on every call. Owner thread only.
        std::shared_ptr<ChannelSelect::Audio> upper();
        std::shared_ptr<ChannelSelect::Audio> lower();

        /// The quadrature pair over the input; it owns the input.
        const std::shared_ptr<Hilbert::Audio> _hilbert;
        const ValidGeneratorInput _shiftSource;
        const bool _shiftIsGenerator;
        const double _twoPiOverSampleRate;
        /// The oscillator's phase in radians, in [−π, π].
        double _phase = 0.0;
        const MulAddSpec _mulAdd;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
};

} // namespace QuenmoorSynth
