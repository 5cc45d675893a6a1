#pragma once

// VectorOscillator: four one-channel wavetables A, B, C and D of one length N read at one common phase and
// mixed bilinearly, like a joystick over four corner waves: ab = A + (B - A) x, cd = C + (D - C) x, output
// ab + (cd - ab) y, with x and y clamped to [0, 1] ((0, 0) is pure A, (1, 1) pure D). The running phase
// advances by frequency * N / sample rate per sample and wraps at N; the `phase` input is an offset in cycles
// added where the tables are read, never accumulated. Readings and indices as OscTable's (any N).
//
// Each table sits in its own RTBufferSlot: setBufferA ... setBufferD post replacements of the same shape
// (or none) from the owner thread. A computation takes the slots over in the order A, B, C, D and stops at
// the first one holding no valid table, leaving the later ones' replacements pending; the call is then
// silence through the multiply-add, the phase held at audio rate.
//
// A read position that is not finite (from a NaN or infinite frequency or offset) never becomes an index:
// that frame outputs 0 and the running phase starts again from 0.
//
// Audio rate: frequency, x, y and offset per sample from generators (0 past the end of a block), once per
// call otherwise. Control rate (once per control block): every input read once, the phase advanced by the
// whole block first, the block ramping from the previous raw value to the mix at the new position.

#include "QuenmoorSynth/buffers/RTBufferSlot.hpp"
#include "QuenmoorSynth/generators/math/TableInterpolation.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <array>
#include <cstdint>
#include <memory>

namespace QuenmoorSynth {

class QuenmoorBuffer;
class SynthesisEngine;

/// `VectorOscillator::Audio(bufferA, bufferB, bufferC, bufferD, freq, x, y, phase, interpolation, mul, add)`,
/// `VectorOscillator::Control(...)`. The four tables must be mono and of one length (OscillatorTableError
/// otherwise).
struct VectorOscillator {
    class Base : public GeneratorBase {
    public:
        /// Owner thread, one at a time per slot: post a replacement corner table (none silences the
        /// oscillator). It must be mono with N frames (OscillatorTableError otherwise). When eight
        /// replacements already wait, this one is dropped and the engine's overflow flag raised.
        void setBufferA(std::shared_ptr<QuenmoorBuffer> table, SynthesisEngine& engine);
        void setBufferB(std::shared_ptr<QuenmoorBuffer> table, SynthesisEngine& engine);
        void setBufferC(std::shared_ptr<QuenmoorBuffer> table, SynthesisEngine& engine);
        void setBufferD(std::shared_ptr<QuenmoorBuffer> table, SynthesisEngine& engine);

        RTBufferSlot _slotA, _slotB, _slotC, _slotD;
        const int64_t _tableSize;
        const double _tableSizeFloat;
        const ValidGeneratorInput _freqInput;
        const bool _freqIsGenerator;
        const ValidGeneratorInput _xInput;
        const bool _xIsGenerator;
        const ValidGeneratorInput _yInput;
        const bool _yIsGenerator;
        const ValidGeneratorInput _phaseInput;
        const bool _phaseIsGenerator;
        const TableInterpolation _interpolation;
        const MulAddSpec _mulAdd;
        /// The running phase in table frames, in [0, N].
        double _phase = 0.0;

    protected:
        Base(GeneratorConformance conformance, std::shared_ptr<QuenmoorBuffer> bufferA,
             std::shared_ptr<QuenmoorBuffer> bufferB, std::shared_ptr<QuenmoorBuffer> bufferC,
             std::shared_ptr<QuenmoorBuffer> bufferD, ValidGeneratorInput freq, ValidGeneratorInput x,
             ValidGeneratorInput y, ValidGeneratorInput phase, TableInterpolation interpolation,
             ValidGeneratorInput mul, ValidGeneratorInput add);

        /// Audio thread: takes the slots over in order; false (and the tables unset) at the first slot
        /// without a valid table.
        bool takeUpTables(const SynthGraph& graph, std::array<const double*, 4>& tables) noexcept;
        void post(RTBufferSlot& slot, std::shared_ptr<QuenmoorBuffer> table, SynthesisEngine& engine);
    };

    class Audio final : public Base {
    public:
        Audio(std::shared_ptr<QuenmoorBuffer> bufferA, std::shared_ptr<QuenmoorBuffer> bufferB,
              std::shared_ptr<QuenmoorBuffer> bufferC, std::shared_ptr<QuenmoorBuffer> bufferD,
              ValidGeneratorInput freq, ValidGeneratorInput x, ValidGeneratorInput y,
              ValidGeneratorInput phase, TableInterpolation interpolation, ValidGeneratorInput mul,
              ValidGeneratorInput add);

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    class Control final : public Base {
    public:
        Control(std::shared_ptr<QuenmoorBuffer> bufferA, std::shared_ptr<QuenmoorBuffer> bufferB,
                std::shared_ptr<QuenmoorBuffer> bufferC, std::shared_ptr<QuenmoorBuffer> bufferD,
                ValidGeneratorInput freq, ValidGeneratorInput x, ValidGeneratorInput y,
                ValidGeneratorInput phase, TableInterpolation interpolation, ValidGeneratorInput mul,
                ValidGeneratorInput add);

        /// The raw mix of the latest control block, where the next one's ramp starts.
        double _rampTarget = 0.0;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
    using ControlType = Control;
};

} // namespace QuenmoorSynth
