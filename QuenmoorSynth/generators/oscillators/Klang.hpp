#pragma once

// Klang: an additive bank of sine partials. A partials buffer of three channels holds one partial per
// frame: its frequency in Hz (channel klangFreqChannel), amplitude (klangAmpChannel) and start phase in
// cycles (klangPhaseChannel). Every partial reads one shared power-of-two sine table as OscSin does, at
// (frequency * freqscale + freqoffset) * N / sample rate table frames per sample, and the output is the
// plain sum of amplitude * reading over the partials, with no normalisation.
//
// The partials buffer sits in an RTBufferSlot: setBuffer posts a replacement of the same shape (or none, for
// silence) from the owner thread and the next computation takes it over, retiring the replaced one through
// the engine. A replacement changes frequencies and amplitudes only: every partial keeps its running phase,
// and the replacement's phase channel is never read.
//
// freqscale and freqoffset act once per call with the last sample of a generator's block (the last one it
// holds when the block is shorter than the call; floatValue when it has no channel or the call is empty).
// Without a valid partials buffer or table the call is silence passed through the multiply-add, and no phase
// moves. A partial whose phase stops being finite (a NaN or infinite frequency, scale, offset or start
// phase) adds nothing for that frame and starts again from phase 0 at the next finite increment.
//
// Cost per sample and partial: one table read, a multiply and an add; per call and partial, one increment.

#include "QuenmoorSynth/buffers/RTBufferSlot.hpp"
#include "QuenmoorSynth/generators/math/TableInterpolation.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace QuenmoorSynth {

class QuenmoorBuffer;
class SynthesisEngine;

inline constexpr int64_t klangSpecChannelCount = 3;
inline constexpr int64_t klangFreqChannel = 0;
inline constexpr int64_t klangAmpChannel = 1;
inline constexpr int64_t klangPhaseChannel = 2;

/// The sine table of every Klang given no table: quenmoorDefaultTableSize frames of sin(2 pi i / N), made
/// once (concurrent first callers wait for the one creation) and never freed. A buffer of its own, apart
/// from OscSin's.
const std::shared_ptr<QuenmoorBuffer>& klangDefaultTable();

/// `Klang::Audio(buffer, freqscale, freqoffset, interpolation, table, mul, add)`; a null table reads the
/// default one. The partials buffer must have three channels and at least one frame, the table one channel
/// and a power-of-two length (OscillatorTableError otherwise).
struct Klang {
    class Audio final : public GeneratorBase {
    public:
        Audio(std::shared_ptr<QuenmoorBuffer> buffer, ValidGeneratorInput freqscale,
              ValidGeneratorInput freqoffset, TableInterpolation interpolation,
              std::shared_ptr<QuenmoorBuffer> table, ValidGeneratorInput mul, ValidGeneratorInput add);

        /// Owner thread, one at a time: posts a replacement partials buffer (none silences the bank). It must
        /// have three channels and the construction buffer's frame count (OscillatorTableError otherwise).
        /// When eight replacements already wait, this one is dropped and the engine's overflow flag raised.
        void setBuffer(std::shared_ptr<QuenmoorBuffer> buffer, SynthesisEngine& engine);

        RTBufferSlot _slot;
        /// Multiplier of every partial's frequency, and the offset in Hz added after it; resolved.
        const ValidGeneratorInput _freqScaleInput;
        const bool _freqScaleIsGenerator;
        const ValidGeneratorInput _freqOffsetInput;
        const bool _freqOffsetIsGenerator;
        /// The table every partial reads, held for the bank's life.
        const std::shared_ptr<QuenmoorBuffer> _sineTable;
        const TableInterpolation _interpolation;
        /// B, the number of partials.
        const int64_t _bankSize;
        /// Each partial's read position in table frames, in [0, N].
        std::vector<double> _phase;
        const MulAddSpec _mulAdd;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };
};

} // namespace QuenmoorSynth
