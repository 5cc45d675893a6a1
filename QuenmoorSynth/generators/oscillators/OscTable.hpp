#pragma once

// OscTable: a one-channel wavetable of any length N played as a periodic waveform, with the table
// replaceable from the owner thread while it sounds. The phase counts table frames, advances by
// frequency * N / sample rate per sample and wraps at N; indices are reduced modulo N, so N need not be a
// power of two. Readings (i = integer part, f = fraction of the phase):
//   none     T[i]
//   linear   T[i] + (T[i+1] - T[i]) * f
//   cubic    Catmull-Rom over T[i-1], T[i], T[i+1], T[i+2], the same formula as OscSin's
// The start phase is `phase` cycles of the table (fmod(phase * N, N), plus N when negative).
//
// The table sits in an RTBufferSlot: setTable posts a replacement of the same shape (or none, for silence)
// and the next computation takes every posted table over in order, retiring each replaced one through the
// engine, so none is ever released on the audio thread. A replacement keeps the phase.
//
// A phase that is not finite (a NaN or infinite frequency or start phase) never becomes an index: that
// frame outputs 0 and the phase starts again from 0, so the oscillator plays on from the next finite
// frequency.
//
// Audio rate: each sample is read before the phase advances; a generator frequency is read per sample (0
// past the end of its block, 0 throughout when it delivers no channel), any other once per call. Without a
// valid table the block is silence passed through the multiply-add, with the phase held. Control rate (once
// per control block): the phase advances by the whole block first and the block ramps from the previous
// raw value to the table value at the new phase (0 without a valid table, the phase still moving).
//
// Cost per sample: one to four table reads with a conditional subtraction each; a take-over costs one read
// of the slot's queue indices when nothing is pending.

#include "QuenmoorSynth/buffers/RTBufferSlot.hpp"
#include "QuenmoorSynth/generators/math/TableInterpolation.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <cstdint>
#include <memory>

namespace QuenmoorSynth {

class QuenmoorBuffer;
class SynthesisEngine;

/// The reading of a periodic table of n >= 1 points at a finite phase 0 <= p <= n, indices modulo n.
double periodicTableValue(const double* table, int64_t n, double p,
                          TableInterpolation interpolation) noexcept;

/// `OscTable::Audio(table, freq, phase, interpolation, mul, add)`, `OscTable::Control(...)`. The table must
/// have one channel (OscillatorTableError otherwise).
struct OscTable {
    class Base : public GeneratorBase {
    public:
        /// Owner thread, one at a time: posts a replacement (none silences the oscillator). A table must
        /// have one channel and the construction table's length (OscillatorTableError otherwise). When eight
        /// replacements already wait, this one is dropped and the engine's overflow flag raised.
        void setTable(std::shared_ptr<QuenmoorBuffer> table, SynthesisEngine& engine);

        RTBufferSlot _slot;
        /// N, the length of every table this oscillator plays.
        const int64_t _tableSize;
        /// The frequency in Hz, resolved.
        const ValidGeneratorInput _freqInput;
        const bool _freqIsGenerator;
        /// The read position in table frames, in [0, N].
        double _phase;
        const TableInterpolation _interpolation;
        const MulAddSpec _mulAdd;

    protected:
        Base(GeneratorConformance conformance, std::shared_ptr<QuenmoorBuffer> table,
             ValidGeneratorInput freq, double phase, TableInterpolation interpolation,
             ValidGeneratorInput mul, ValidGeneratorInput add);

        /// Audio thread: takes the slot over and returns the table to read, null when none is valid.
        const double* takeUpTable(const SynthGraph& graph) noexcept;
    };

    class Audio final : public Base {
    public:
        Audio(std::shared_ptr<QuenmoorBuffer> table, ValidGeneratorInput freq, double phase,
              TableInterpolation interpolation, ValidGeneratorInput mul, ValidGeneratorInput add);

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    class Control final : public Base {
    public:
        Control(std::shared_ptr<QuenmoorBuffer> table, ValidGeneratorInput freq, double phase,
                TableInterpolation interpolation, ValidGeneratorInput mul, ValidGeneratorInput add);

        /// The raw table value of the latest control block, where the next one's ramp starts.
        double _rampTarget = 0.0;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
    using ControlType = Control;
};

} // namespace QuenmoorSynth
