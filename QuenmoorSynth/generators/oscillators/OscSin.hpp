#pragma once

// OscSin: the sine oscillator, a phase accumulator reading a one-channel wavetable. The phase counts table
// frames, advances by frequency * N / sample rate per sample and wraps at the table length N (a power of
// two, so every index is reduced with the mask N - 1). Without a table of its own the oscillator reads the
// process-wide default table, one period of a sine in 32768 points, made on first need and never freed.
//
// Reading at phase p (i = integer part, f = fraction, neighbours wrapped with the mask):
//   none     T[i]
//   linear   T[i] + (T[i+1] - T[i]) * f
//   cubic    0.5 * (2b + (c - a) f + (2a - 5b + 4c - d) f^2 + (3b - a - 3c + d) f^3),
//            a, b, c, d = T[i-1], T[i], T[i+1], T[i+2]   (Catmull-Rom)
//
// The start phase is `phase` cycles of the table: fmod(phase * N, N), plus N when negative. After every
// increment one subtraction serves ordinary frequencies and a remainder the rest (negative frequencies,
// increments of a table or more). A phase that stops being finite (a NaN or infinite frequency or start
// phase) goes back to 0: no integer index is ever formed from it, and the next finite frequency plays on.
//
// Audio rate: each sample is read before the phase advances; a generator frequency is read per sample (0
// past the end of its block, 0 throughout when it delivers no channel), any other once per call. Control
// rate (once per control block): the phase advances by the whole chunk first and the chunk ramps from the
// previous raw value to the table value at the new phase. A table whose owner invalidated it reads as
// silence: at audio rate zeros with the phase held and no multiply-add, at control rate the value 0 (ramped
// and multiplied-added) while the phase keeps moving.
//
// Cost per sample: one or four table reads, an addition and a comparison for the phase; the sample rate,
// the table's validity and a constant increment are read once per call.
//
// In a long sum (AccumulatingGenerator), oscillators whose frequency and multiply-add are not generators add
// their samples straight into the sum, up to four in one loop so that their independent phase recursions
// overlap; the samples are those of their own blocks, bit for bit. So do FM voices with a modulator of
// their own (below) when the AVX2 loop takes them whole; the others compute their blocks, which are added.
// Oscillators whose frequency and multiply-add are plain numbers also compute their own blocks up to four in
// one loop (InterleavedGenerator), when the engine computes one voice per synthesizer; again the blocks are
// those computed one by one. Oscillators with a frequency generator (FM voices) compute side by side too,
// reading each frequency block with the same increment and wrap as alone, two to an SSE2 register for linear
// reading; the frequency and multiply-add inputs that read only their own state (the modulators, the
// envelopes) are first computed together in their own classes' side-by-side forms, and an amplitude block
// without an offset is multiplied in the same loop (the stage's own product, sample by sample). Where the
// processor has AVX2 they run four to a register, and a voice's own modulator (a sine with plain-number
// inputs) runs in its carrier's loop, its block stored as its own computation stores it.

#include "QuenmoorSynth/generators/math/TableInterpolation.hpp"
#include "QuenmoorSynth/graph/AccumulatingGenerator.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/InterleavedGenerator.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <cstdint>
#include <memory>

namespace QuenmoorSynth {

class QuenmoorBuffer;

/// The sine table read by every OscSin given no table: quenmoorDefaultTableSize frames of sin(2 pi i / N),
/// made once (concurrent first callers wait for the one creation) and kept until the process ends. It is
/// independent of each engine's shared tables.
const std::shared_ptr<QuenmoorBuffer>& oscSinDefaultTable();

/// `OscSin::Audio(freq, phase, interpolation, table, mul, add)`, `OscSin::Control(...)`; a null table
/// reads the default one. A table must have one channel and a power-of-two length
/// (OscillatorTableError otherwise).
struct OscSin {
    class Base : public GeneratorBase {
    public:
        /// The frequency in Hz, resolved.
        const ValidGeneratorInput _freqInput;
        const bool _freqIsGenerator;
        /// Whether the frequency is a linearly reading audio-rate sine whose frequency and multiply-add are
        /// plain numbers (an FM voice's modulator; see Audio::modulatorInLoop). Beside the other flag, in
        /// what would be padding: a bank of a thousand sines reads these objects every block.
        const bool _freqIsPlainSine;
        const TableInterpolation _interpolation;
        /// The table read, held for the generator's life.
        const std::shared_ptr<QuenmoorBuffer> _sineTable;
        /// The read position in table frames, in [0, N].
        double _phase;
        const MulAddSpec _mulAdd;

    protected:
        Base(GeneratorConformance conformance, ValidGeneratorInput freq, double phase,
             TableInterpolation interpolation, std::shared_ptr<QuenmoorBuffer> table, ValidGeneratorInput mul,
             ValidGeneratorInput add);
    };

    class Audio final : public Base, public AccumulatingGenerator, public InterleavedGenerator {
    public:
        Audio(ValidGeneratorInput freq, double phase, TableInterpolation interpolation,
              std::shared_ptr<QuenmoorBuffer> table, ValidGeneratorInput mul, ValidGeneratorInput add);

        bool _accumulates() const noexcept override;
        void _accumulateInto(const SynthGraph& graph, int64_t count, GeneratorBase* const* members,
                             int64_t memberCount, double* sum) override;

        /// Those members whose frequency and multiply-add are plain numbers, whose table is valid, whose
        /// increment is at most half the table and that have not been computed in this segment; each gets
        /// the block its own computation would give. Members of another interpolation than the first such
        /// member are left to their pulls.
        void _computeInterleaved(const SynthGraph& graph, int64_t count, GeneratorBase* const* members,
                                 int64_t memberCount) override;
        /// What its frequency and multiply-add read (its own state and table alone when they are plain
        /// numbers or generators that read only their own state).
        ComputationReads _computationReads() const noexcept override;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;

    private:
        /// What its inputs read, decided when it is made.
        const ComputationReads _reads;
        /// The frequency, mul and add when they can be computed at any moment of the segment.
        const FreelyComputed _freeFreq;
        const FreelyComputed _freeMul;
        const FreelyComputed _freeAdd;
        /// The frequency generator when it is a plain sine (an FM voice's modulator), which the side-by-side
        /// form may compute in this oscillator's loop; null otherwise.
        Audio* modulatorInLoop() const noexcept {
            return _freqIsPlainSine ? static_cast<Audio*>(_freqInput.generator()) : nullptr;
        }

        /// The members whose frequency is a generator, side by side (see _computeInterleaved). With a `sum`,
        /// adds them into it instead when the wider loop takes them all, and says whether it did; otherwise
        /// computes nothing (the inputs it has pulled stay pulled).
        bool computeModulated(const SynthGraph& graph, int64_t count, GeneratorBase* const* members,
                              int64_t memberCount, double* sum = nullptr);
        /// _accumulateInto for a run of FM voices, and for a run of constant frequencies.
        void accumulateModulated(const SynthGraph& graph, int64_t count, GeneratorBase* const* members,
                                 int64_t memberCount, double* sum);
        void accumulateConstant(const SynthGraph& graph, int64_t count, GeneratorBase* const* members,
                                int64_t memberCount, double* sum);
    };

    class Control final : public Base {
    public:
        Control(ValidGeneratorInput freq, double phase, TableInterpolation interpolation,
                std::shared_ptr<QuenmoorBuffer> table, ValidGeneratorInput mul, ValidGeneratorInput add);

        /// The raw table value of the latest chunk, where the next chunk's ramp starts.
        double _rampTarget = 0.0;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
    using ControlType = Control;
};

} // namespace QuenmoorSynth
