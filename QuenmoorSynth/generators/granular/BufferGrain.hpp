#pragma once

// BufferGrain: a stereo cloud of short windowed grains read from the first channel of a sample buffer.
//
// Per block: position (clamped to [0, 1], NaN 1), position spread, duration (at least 0.001 s, NaN 0.001),
// pitch ratio, pitch dispersion, amplitude and pan (clamped to [−1, 1], NaN 1) are read once through
// floatValue, and `rateSpread` and `panSpread` as values; L = max(1, duration × sr rounded half away from
// zero) with sr the engine's rate. Per sample, the scheduler of the granular frame; at a trigger with a free
// record, four bipolar draws r1 … r4 start a grain:
//   phase     = position × F + r1 × spread × F, limited to at most F − 1, then at least 0 (F = frame count)
//   phaseInc  = pitch ratio + r2 × dispersion + r3 × rateSpread (negative plays backwards; a value that is
//               not finite counts as 0, so the grain holds one frame)
//   remaining = L; amp; pan = pan + r4 × panSpread through the equal-power law; the window crosses its
//   table in L samples.
// Every active grain adds w × s × amp, panned, to both outputs, then advances. s is the source at the
// phase: linear reads frames ⌊phase⌋ and ⌊phase⌋ + 1 of the whole buffer (wrapped modulo F with loop,
// clamped to [0, F − 1] without); none and cubic use interpolatedSample with the buffer's loop length. A
// grain ends after L samples, or without loop once its phase leaves [0, F), or when its phase is no longer
// finite. Grains start sounding in the sample that started them.
//
// Without a valid source the block is silent (no multiply-add) and nothing moves: the grains and the
// scheduler resume where they stopped once a valid buffer is installed. setBuffer takes a buffer of any
// channel count (only channel 0 is read); setWindow as in GrainCloud. Cost per sample: one window and one
// source read per active grain (at most 64).

#include "QuenmoorSynth/buffers/RTBufferSlot.hpp"
#include "QuenmoorSynth/generators/granular/GrainCloud.hpp"
#include "QuenmoorSynth/generators/math/TableInterpolation.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace QuenmoorSynth {

class QuenmoorBuffer;
class SynthesisEngine;

/// `BufferGrain(buffer, position, positionSpread, duration, amp, pan, pitchRatio, pitchDispersion,
/// density, window, loop, interpolation, seed, mul, add)`: two channels.
class BufferGrain final : public GrainCloud {
public:
    /// A null `buffer` starts without a source (silent until setBuffer installs one).
    BufferGrain(std::shared_ptr<QuenmoorBuffer> buffer, ValidGeneratorInput position,
                ValidGeneratorInput positionSpread, ValidGeneratorInput duration, ValidGeneratorInput amp,
                ValidGeneratorInput pan, ValidGeneratorInput pitchRatio, ValidGeneratorInput pitchDispersion,
                std::optional<ValidGeneratorInput> density, std::shared_ptr<QuenmoorBuffer> window, bool loop,
                TableInterpolation interpolation, std::optional<uint64_t> seed, ValidGeneratorInput mul,
                ValidGeneratorInput add);

    double rateSpread() const { return _rateSpread->value(); }
    void setRateSpread(double value) { _rateSpread->setValue(value); }
    ParameterNode& rateSpreadNode() { return *_rateSpread; }

    /// Owner thread: queues a source buffer (none silences the generator) for a later block. When eight
    /// replacements already wait, this one is dropped and the engine's overflow flag raised.
    void setBuffer(std::shared_ptr<QuenmoorBuffer> buffer, SynthesisEngine& engine);

    const std::shared_ptr<ParameterNode> _rateSpread;
    const ValidGeneratorInput _positionInput;
    const ValidGeneratorInput _positionSpreadInput;
    const ValidGeneratorInput _durationInput;
    const ValidGeneratorInput _ampInput;
    const ValidGeneratorInput _panInput;
    const ValidGeneratorInput _pitchRatioInput;
    const ValidGeneratorInput _pitchDispersionInput;
    RTBufferSlot _sourceSlot;
    const bool _loop;
    const TableInterpolation _interpolation;

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
};

/// Linear read of channel 0 of `buffer` (F frames, C channels) at `phase`: frames ⌊phase⌋ and ⌊phase⌋ + 1
/// wrapped modulo F (loop) or clamped to [0, F − 1]. A finite phase beyond ±2^62 is first reduced modulo F
/// (loop) or taken to the nearer end; a phase that is not finite reads 0.
double grainLinearRead(const QuenmoorBuffer& buffer, double phase, bool loop) noexcept;

} // namespace QuenmoorSynth
