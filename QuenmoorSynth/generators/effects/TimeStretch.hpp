#pragma once

// TimeStretch: plays a sample buffer with speed and pitch apart, by overlapping windowed grains. The caller
// moves a read position `pos` (a fraction of the buffer) through the buffer, say with a slow line, and every
// output channel keeps starting grains of about W samples (W = windowSize × sr rounded, at least 1, fixed at
// the first block) around that position, about every W / overlap samples, each reading its channel of the
// buffer at its own rate. Moving pos slowly stretches the sound while pitchRatio alone sets the pitch.
//
// Each channel has its own grain pool and scheduler; the channels run one after the other through a block,
// all drawing from the one random state. Per channel and sample: the scheduler counts; at a trigger it draws
// r1 and r2, the grain length is G = ⌊W·(1 + r2·J)⌋ (4 when that is 3 or less; J the duration jitter in
// [0, 1]) and the next hop max(W / overlap + r1·|timeDispersion|·sr, 1); when the pool has room a grain
// starts with two more draws r3 and r4:
//     phase = clamp(pos + r3·posDispersion, 0, 1) × (F − 1),  rate = pitchRatio + r4·pitchDispersion,
//     window index 0 rising by n / G over the window table of n values, amplitude `amp`.
// Every active grain then adds window × source × amp (source read linearly, or as the buffer players read,
// at its phase; with loop the frame wraps on the buffer's length) and moves on; a grain ends after G samples
// or, without loop, when its phase leaves [0, F). The grains are summed as they are, not normalised.
//
// The window is the window buffer when one is set (setWindow), else the engine's shared Hann table, read as
// the granular frame reads it. Inputs are read once per block: pos limited to [0, 1] (NaN as 1), the jitter
// to [0, 1] (NaN as 0), `amp` from its live parameter; a pitch ratio or dispersion that makes a rate that is
// not finite plays that grain at rate 0, and a time dispersion that is not finite jitters nothing. A block
// without a valid buffer is silent (without the multiply-add) and freezes every grain and scheduler.
//
// setBuffer replaces the source from the owner thread (a buffer of another channel count throws
// BufferChannelCountError; none silences the generator); setWindow replaces the window (none returns to the
// Hann table). windowSize below 1 ms counts as 1 ms (NaN too), overlap below 1 as 1.
//
// Cost per output sample: one window lookup and one source read per active grain (at most 64 per channel).
// Nothing is allocated after construction.

#include "QuenmoorSynth/buffers/RTBufferSlot.hpp"
#include "QuenmoorSynth/engine/ParameterNode.hpp"
#include "QuenmoorSynth/generators/granular/GranularBase.hpp"
#include "QuenmoorSynth/generators/math/TableInterpolation.hpp"
#include "QuenmoorSynth/generators/sampling/BufferRead.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace QuenmoorSynth {

class QuenmoorBuffer;
class SynthesisEngine;

/// `TimeStretch::Audio(buffer, pos, pitchRatio, windowSize, overlap, posDispersion, pitchDispersion,
/// timeDispersion, grainDurationJitter, window, loop, interpolation, seed, mul, add)`: one output channel per
/// buffer channel.
struct TimeStretch {
    class Audio final : public GranularBase, public BufferSlotReader {
    public:
        /// `buffer` must not be null; `window` may be.
        Audio(std::shared_ptr<QuenmoorBuffer> buffer, ValidGeneratorInput pos, ValidGeneratorInput pitchRatio,
              double windowSize, int64_t overlap, ValidGeneratorInput posDispersion,
              ValidGeneratorInput pitchDispersion, ValidGeneratorInput timeDispersion,
              ValidGeneratorInput grainDurationJitter, std::shared_ptr<QuenmoorBuffer> window, bool loop,
              TableInterpolation interpolation, std::optional<uint64_t> seed, ValidGeneratorInput mul,
              ValidGeneratorInput add);

        // Live amplitude (any thread): the value, and the node through which a source can drive it.
        double amp() const { return _amp->value(); }
        void setAmp(double value) { _amp->setValue(value); }
        ParameterNode& ampNode() { return *_amp; }

        /// Owner thread: the window table from a later block on; none selects the shared Hann table.
        void setWindow(std::shared_ptr<QuenmoorBuffer> window, SynthesisEngine& engine);

        int64_t outputChannelCount() const override { return _channelCount; }

        const std::shared_ptr<ParameterNode> _amp;
        const ValidGeneratorInput _posInput;
        const ValidGeneratorInput _pitchRatioInput;
        const ValidGeneratorInput _posDispersionInput;
        const ValidGeneratorInput _pitchDispersionInput;
        const ValidGeneratorInput _timeDispersionInput;
        const ValidGeneratorInput _grainDurationJitterInput;
        RTBufferSlot _windowSlot;
        /// At least 0.001 seconds.
        const double _windowSize;
        /// At least 1.
        const int64_t _overlap;
        const bool _loop;
        const TableInterpolation _interpolation;
        /// W, computed at the first block.
        int64_t _windowSizeSamples = 0;
        bool _schedulingReady = false;
        /// One pool and one scheduler per channel.
        std::vector<GrainPool> _pools;
        std::vector<GrainScheduler> _schedulers;
        const MulAddSpec _mulAdd;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
};

} // namespace QuenmoorSynth
