#pragma once

// WavetableMorph: an ordered set of M >= 2 one-channel wavetables of one length N, read at one common phase
// and crossfaded between neighbours by a position in tables. The position q is held to [0, M - 1]; tables
// t0 = floor(q) and t1 = t0 + 1 (t0 itself at q = M - 1) are read at the same point and mixed as
// r0 + (r1 - r0) * (q - t0), so a sweep of the position morphs the wave through the whole set. The running
// phase advances by frequency * N / sample rate per sample and wraps at N; the `phase` input is an offset in
// cycles added where the tables are read, never accumulated. Readings and indices as OscTable's (any N).
//
// The set is fixed when the oscillator is built (a WavetableSet's buffers() fit); the oscillator shares the
// tables and reads them without a lock. When any of them is invalidated the oscillator is silent (zeros
// through the multiply-add, the phase held at audio rate) until it is valid again.
//
// A read position or a morph position that is not finite (from a NaN or infinite frequency, offset or
// position) never becomes an index: that frame outputs 0, a running phase that is no longer finite starts
// again from 0, and the next finite values play on.
//
// Audio rate: frequency, position and offset per sample from generators (a generator without a channel reads
// 0), once per call otherwise. Control rate (once per control block): every input read once (a generator's
// first sample), the phase advanced by the whole block first, the block ramping from the previous raw value
// to the morph at the new position.
//
// Cost per sample: two table reads whatever M is; the validity test once per call over the M tables.

#include "QuenmoorSynth/generators/math/TableInterpolation.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace QuenmoorSynth {

class QuenmoorBuffer;

/// `WavetableMorph::Audio(tables, freq, position, phase, interpolation, mul, add)`,
/// `WavetableMorph::Control(...)`. At least two tables, all mono and of one length (OscillatorTableError
/// otherwise).
struct WavetableMorph {
    class Base : public GeneratorBase {
    public:
        /// The M tables in morph order, shared for the generator's life.
        const std::vector<std::shared_ptr<QuenmoorBuffer>> _tables;
        const int64_t _tableCount;
        const int64_t _tableSize;
        const double _tableSizeFloat;
        /// M - 1, the largest position.
        const double _maxPositionFloat;
        const ValidGeneratorInput _freqInput;
        const bool _freqIsGenerator;
        const ValidGeneratorInput _positionInput;
        const bool _positionIsGenerator;
        const ValidGeneratorInput _phaseInput;
        const bool _phaseIsGenerator;
        const TableInterpolation _interpolation;
        const MulAddSpec _mulAdd;
        /// The running phase in table frames, in [0, N].
        double _phase = 0.0;

        /// The morph of the tables at position q (held to [0, M - 1]) and finite read position 0 <= p <= N.
        /// Reads the tables' storage directly; the caller checks that q is finite.
        double morph(double q, double p) const noexcept;

    protected:
        Base(GeneratorConformance conformance, std::vector<std::shared_ptr<QuenmoorBuffer>> tables,
             ValidGeneratorInput freq, ValidGeneratorInput position, ValidGeneratorInput phase,
             TableInterpolation interpolation, ValidGeneratorInput mul, ValidGeneratorInput add);

        /// True when every table is valid.
        bool tablesValid() const noexcept;

    private:
        /// The tables' sample storage, in morph order.
        std::vector<const double*> storage_;
    };

    class Audio final : public Base {
    public:
        Audio(std::vector<std::shared_ptr<QuenmoorBuffer>> tables, ValidGeneratorInput freq,
              ValidGeneratorInput position, ValidGeneratorInput phase, TableInterpolation interpolation,
              ValidGeneratorInput mul, ValidGeneratorInput add);

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    class Control final : public Base {
    public:
        Control(std::vector<std::shared_ptr<QuenmoorBuffer>> tables, ValidGeneratorInput freq,
                ValidGeneratorInput position, ValidGeneratorInput phase, TableInterpolation interpolation,
                ValidGeneratorInput mul, ValidGeneratorInput add);

        /// The raw morph of the latest control block, where the next one's ramp starts.
        double _rampTarget = 0.0;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
    using ControlType = Control;
};

} // namespace QuenmoorSynth
