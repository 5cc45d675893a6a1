#pragma once

// Waveshaper: bends a signal through a transfer curve stored in a one-channel buffer of M >= 2 samples; the
// first sample is the output for an input of -1, the last for +1, linear interpolation between:
//
//   q = 1 when x >= 1 or x is NaN, else max(x, -1) / 2 + 1/2;  pos = q (M - 1);  n = trunc(pos)
//   y = T[n] + (T[(n + 1) mod M] - T[n]) (pos - n)        (inputs beyond +-1 read the end samples)
//
// Standard curves come from QuenmoorBuffer::fillWaveshaper. The table sits in a real-time buffer slot:
// setTable (owner thread) posts a replacement of the same length, or none, which the next computation
// adopts; replaced tables are released off the audio thread. An empty slot or an invalidated table gives 0
// (before mul and add).
//
// Audio: a generator input per sample (a sample missing from a short block reads as 0, the table's middle),
// a number once per block; then the multiply-add. Control: the input's single value once per control block,
// scaled by mul and add, ramped from the previous control block's value. Cost: two reads and a multiply-add
// per sample.

#include "QuenmoorSynth/buffers/RTBufferSlot.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <cstdint>
#include <memory>

namespace QuenmoorSynth {

class QuenmoorBuffer;
class SynthesisEngine;

/// The lookup of x in `table` of `size` samples (see above).
double waveshaperLookup(const QuenmoorBuffer& table, int64_t size, double x) noexcept;

class WaveshaperBase : public GeneratorBase {
public:
    /// Owner thread: replaces the table from the next computation on; null silences the generator. Throws
    /// ShapingError::tableShape, changing nothing, for a table of another shape than the first one's.
    void setTable(std::shared_ptr<QuenmoorBuffer> table, SynthesisEngine& engine);

    RTBufferSlot _slot;
    const int64_t _tableSize;
    const ValidGeneratorInput _input;
    const bool _inputIsGenerator;
    const MulAddSpec _mulAdd;

protected:
    /// Throws ShapingError::tableShape unless the table has one channel and at least 2 samples.
    WaveshaperBase(GeneratorConformance conformance, std::shared_ptr<QuenmoorBuffer> table,
                   ValidGeneratorInput input, ValidGeneratorInput mul, ValidGeneratorInput add);
    /// The adopted table, or null when it is missing or invalid.
    const QuenmoorBuffer* _readableTable(const SynthGraph& graph) noexcept;
};

struct Waveshaper {
    using Base = WaveshaperBase;

    class Audio final : public WaveshaperBase {
    public:
        Audio(std::shared_ptr<QuenmoorBuffer> table, ValidGeneratorInput input, ValidGeneratorInput mul,
              ValidGeneratorInput add)
            : WaveshaperBase(GeneratorConformance::audioGenerator, std::move(table), std::move(input),
                             std::move(mul), std::move(add)) {}

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    class Control final : public WaveshaperBase {
    public:
        Control(std::shared_ptr<QuenmoorBuffer> table, ValidGeneratorInput input, ValidGeneratorInput mul,
                ValidGeneratorInput add)
            : WaveshaperBase(GeneratorConformance::controlGenerator, std::move(table), std::move(input),
                             std::move(mul), std::move(add)) {
            _setupSubBlockBuffer(1);
        }

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
    using ControlType = Control;
};

} // namespace QuenmoorSynth
