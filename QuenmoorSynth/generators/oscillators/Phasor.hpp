#pragma once

// Phasor: a resettable linear ramp. The value advances by `rate` per sample (not per second) and wraps
// inside [start, end); a rising edge of the trigger (a sample > 0 after one <= 0; a NaN on either side is
// no edge) sets it to `resetPos`. Wrap rule: with range = end - start > 0, a value v >= end or < start
// becomes fmod(v - start, range) + start, plus range when that is still below start. An empty, inverted or
// NaN range wraps nothing, and the ramp grows or falls without bound. A value that is no longer finite after
// a block starts again from start (services/FiniteState.hpp states the rule).
//
// Audio rate: each frame outputs resetPos on an edge (unwrapped), otherwise the running value (start on
// the very first frame); the next value is the output plus rate, wrapped with this frame's start and end.
// So the ramp reads start, start + rate, ... The trigger is always read per sample; rate, start, end and
// resetPos per sample from generators, once per call otherwise. Frames beyond an input block's length, and
// a block with no channel, read 0. The previous trigger starts at 0, so a positive first trigger is an edge.
//
// Control rate (one value per segment): every input is read once; the ramp advances by rate * count (after
// a reset to resetPos when the segment's trigger holds an edge) and the segment ramps from the previous
// segment's end to the new value, so the control output runs one segment ahead of the audio output and a
// wrap shows as one sloped line.
//
// Cost per sample: one addition; fmod only when the value leaves the range. The addition waits for the
// previous one, so a ramp alone runs at the latency of its recursion: phasors whose inputs are all plain
// numbers (sample counters, envelope ramps) also compute side by side (InterleavedGenerator), each block the
// one it computes alone, bit for bit, with its multiply-add in the same loop. A ramp whose values are whole
// multiples of one power of two, small enough to be exact (a counter of samples), has no recursion to wait
// on: each stretch between wraps is start + j * rate for all its frames at once. The others run up to eight
// in one loop, two to an SSE2 register.

#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/InterleavedGenerator.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <cstdint>

namespace QuenmoorSynth {

/// `Phasor::Audio(trig, rate, start, end, resetPos, mul, add)`, `Phasor::Control(...)`.
struct Phasor {
    class Base : public GeneratorBase {
    public:
        /// All resolved.
        const ValidGeneratorInput _trig;
        const ValidGeneratorInput _rate;
        const ValidGeneratorInput _start;
        const ValidGeneratorInput _end;
        const ValidGeneratorInput _resetPos;
        const MulAddSpec _mulAdd;
        const bool _rateIsGenerator;
        const bool _startIsGenerator;
        const bool _endIsGenerator;
        const bool _resetPosIsGenerator;
        /// The ramp's current value.
        double _phase = 0.0;
        /// The last trigger sample seen.
        double _prevTrig = 0.0;
        /// Whether the ramp has been started.
        bool _initialized = false;

        /// v wrapped into [start, end) when end - start > 0; v itself otherwise.
        static double wrapped(double v, double start, double end) noexcept;
        /// A ramp value that is no longer finite (a NaN or infinite rate or reset position) starts again from
        /// rest after the block: not started, so the next frame reads start. True when it restarted.
        bool restartIfNotFinite() noexcept;

    protected:
        Base(GeneratorConformance conformance, ValidGeneratorInput trig, ValidGeneratorInput rate,
             ValidGeneratorInput start, ValidGeneratorInput end, ValidGeneratorInput resetPos,
             ValidGeneratorInput mul, ValidGeneratorInput add);
    };

    class Audio final : public Base, public InterleavedGenerator {
    public:
        Audio(ValidGeneratorInput trig, ValidGeneratorInput rate, ValidGeneratorInput start,
              ValidGeneratorInput end, ValidGeneratorInput resetPos, ValidGeneratorInput mul,
              ValidGeneratorInput add);

        /// Those members whose inputs are all plain numbers and that have not been computed in this
        /// segment; each gets the block its own computation would give. The others are left to their pulls.
        void _computeInterleaved(const SynthGraph& graph, int64_t count, GeneratorBase* const* members,
                                 int64_t memberCount) override;
        /// What its inputs read (its own state alone when they are plain numbers or generators that read
        /// only their own state).
        ComputationReads _computationReads() const noexcept override;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;

    private:
        /// What its inputs read, decided when it is made.
        const ComputationReads _reads;
        /// Whether every input is a plain number: the members the side-by-side form computes.
        const bool _plainNumbers;
    };

    class Control final : public Base {
    public:
        Control(ValidGeneratorInput trig, ValidGeneratorInput rate, ValidGeneratorInput start,
                ValidGeneratorInput end, ValidGeneratorInput resetPos, ValidGeneratorInput mul,
                ValidGeneratorInput add);

        /// The value the previous segment's ramp ended at.
        double _rampTarget = 0.0;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
    using ControlType = Control;
};

} // namespace QuenmoorSynth
