#pragma once

// Reading a sample buffer at a fractional frame position, and BufferRead, which reads every channel of a
// buffer at a normalised position.
//
// The frame read (interpolatedSample): L = the buffer's loop length, t = floor(x). Frame k is read at
// k mod L taken into 0 ... L - 1 (loop) or at k clamped to 0 ... L - 1 (no loop); frames from L to count - 1
// are never read. none: s(t); linear: s(t) + (s(t + 1) - s(t)) f; cubic: Catmull-Rom over s(t - 1) ... s(t +
// 2), f = x - t (TableInterpolation.hpp). A position that is not finite reads 0; a position too large for a
// 64-bit frame index is brought into range first (modulo L with loop, to the nearer end without), so the
// storage is never read outside its frames.
//
// BufferRead maps a position p to a frame: p < 0 gives frame 0, 0 <= p < 1 gives p x (count - 1), p >= 1
// and NaN give count - 1 (of the whole buffer, not of its loop length), and reads every channel there
// without looping. Audio: positions per sample (a constant input's block too; a block without a channel
// reads 0). Control (once per segment): the position is read once and every channel ramps from the value it
// ended on last time (0 at first). The multiply-add follows; without a valid buffer the output is silence
// without it.
//
// The buffer is held in an RTBufferSlot: setBuffer queues a replacement (or none, for silence) from the
// owner thread, each computation adopts what was queued. A replacement with another channel count throws
// BufferChannelCountError; nine queued before a block leave the ninth unapplied and raise the engine's
// overflow flag. Cost per sample and channel: one to four sample reads with one index clamp each.

#include "QuenmoorSynth/buffers/RTBufferSlot.hpp"
#include "QuenmoorSynth/generators/math/TableInterpolation.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"
#include "QuenmoorSynth/platform/Error.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace QuenmoorSynth {

class QuenmoorBuffer;
class SynthesisEngine;

/// The sample of `channel` at frame position `position`, as the buffer players read it. Audio-thread safe.
double interpolatedSample(const QuenmoorBuffer& buffer, int64_t channel, double position,
                          TableInterpolation interpolation, bool loop) noexcept;

/// A replacement buffer whose channel count differs from the reader's.
class BufferChannelCountError : public Error {
public:
    BufferChannelCountError(int64_t expected, int64_t given);

    int64_t expected() const noexcept { return expected_; }
    int64_t given() const noexcept { return given_; }

private:
    int64_t expected_;
    int64_t given_;
};

/// What every reader of a replaceable buffer shares: the slot and the channel count it was built for.
class BufferSlotReader {
public:
    /// Owner thread. Queues `buffer` (or none) for the reader; throws BufferChannelCountError for a buffer
    /// with another channel count. When eight replacements already wait, this one is dropped and the
    /// engine's overflow flag raised.
    void setBuffer(std::shared_ptr<QuenmoorBuffer> buffer, SynthesisEngine& engine);

    RTBufferSlot _slot;
    /// The buffer's channel count at construction.
    const int64_t _channelCount;

protected:
    /// `buffer` must not be null.
    explicit BufferSlotReader(std::shared_ptr<QuenmoorBuffer> buffer);
    ~BufferSlotReader() = default;

    /// Audio thread: the buffer to read this computation, or null when there is none or it is not valid.
    QuenmoorBuffer* takeUpBuffer(const SynthGraph& graph) noexcept;
};

/// `BufferRead::Audio(buffer, position, interpolation, mul, add)`, `BufferRead::Control(...)`.
struct BufferRead {
    class Audio final : public GeneratorBase, public BufferSlotReader {
    public:
        Audio(std::shared_ptr<QuenmoorBuffer> buffer, ValidGeneratorInput position,
              TableInterpolation interpolation, ValidGeneratorInput mul, ValidGeneratorInput add);

        int64_t outputChannelCount() const override { return _channelCount; }

        const ValidGeneratorInput _position;
        const TableInterpolation _interpolation;
        const MulAddSpec _mulAdd;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    class Control final : public GeneratorBase, public BufferSlotReader {
    public:
        Control(std::shared_ptr<QuenmoorBuffer> buffer, ValidGeneratorInput position,
                TableInterpolation interpolation, ValidGeneratorInput mul, ValidGeneratorInput add);

        int64_t outputChannelCount() const override { return _channelCount; }

        const ValidGeneratorInput _position;
        const TableInterpolation _interpolation;
        const MulAddSpec _mulAdd;
        /// The value each channel's last segment ended on.
        std::vector<double> _rampTargets;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
    using ControlType = Control;
};

} // namespace QuenmoorSynth
