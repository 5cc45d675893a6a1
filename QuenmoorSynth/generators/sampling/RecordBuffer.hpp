#pragma once

// RecordBuffer: writes its input into a buffer frame by frame, mixed with what the buffer holds:
// new = pre x old + rec x input. Its output is its input, unchanged.
//
// Recording runs where the live parameter run is above 0 and advances writePos by one frame per recorded
// sample; at the loop length L it wraps to frame 0 (loop) or finishes: writePos stays at L - 1, nothing more
// is written in that block, and the done action applies (freeNode asks for the synthesizer to be freed, loop
// starts again at frame 0 with the next block). requestReset() (any thread) starts again at frame 0 with the
// next block and clears a finish and needsFree. A buffer whose owner invalidated it is not written.
//
// Audio: run, rec and pre are read per sample from their parameter nodes, with block shortcuts: run counts as
// above 0 for the whole block when its first and last samples are, pre as 0 and rec as 1 likewise, so the
// common cases write the input without reading the old content. A constant input is read once per block.
// Control (one frame per segment): the last samples of the parameters and of the input are used, and the
// output ramps from the previous input value.
//
// The recorder is a sink: built while a synthesizer builds its graph, it joins the synthesizer's outputs and
// runs every block. Samples are written without a lock (relaxed atomic stores, as readers load them), so no
// other thread may write the buffer while it records. A generator input must have as many channels as the
// buffer; a constant input, and every control recorder, needs a one-channel buffer: another shape throws
// BufferChannelCountError.

#include "QuenmoorSynth/engine/ParameterNode.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/services/DoneAction.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

namespace QuenmoorSynth {

class QuenmoorBuffer;

/// `RecordBuffer::Audio(input, buffer, loop, doneAction)`, `RecordBuffer::Control(input, buffer, loop,
/// doneAction)`.
struct RecordBuffer {
    class Base : public GeneratorBase, public DoneActionWatchable {
    public:
        // Live parameters (any thread): the value, and the node through which a source can drive it.
        double run() const { return _run->value(); }
        void setRun(double value) { _run->setValue(value); }
        ParameterNode& runNode() { return *_run; }
        double recLevel() const { return _recLevel->value(); }
        void setRecLevel(double value) { _recLevel->setValue(value); }
        ParameterNode& recLevelNode() { return *_recLevel; }
        double preLevel() const { return _preLevel->value(); }
        void setPreLevel(double value) { _preLevel->setValue(value); }
        ParameterNode& preLevelNode() { return *_preLevel; }

        const std::shared_ptr<QuenmoorBuffer>& buffer() const noexcept { return _buffer; }
        /// writePos as it stood after the last computed block (any thread).
        int64_t recordedFrameCount() const noexcept {
            return _writePosSnapshot.load(std::memory_order_acquire);
        }
        /// Any thread: the next block records from frame 0 again.
        void requestReset() noexcept { _resetRequested.store(true, std::memory_order_release); }
        DoneAction doneAction() const noexcept { return _doneAction; }
        bool needsFree() const override { return _needsFree.load(std::memory_order_acquire); }
        int64_t outputChannelCount() const override { return channelCount; }
        /// Joins the outputs of the synthesizer being built, and for freeNode becomes its free probe.
        void _didMake() override;

        const std::shared_ptr<ParameterNode> _run;
        const std::shared_ptr<ParameterNode> _recLevel;
        const std::shared_ptr<ParameterNode> _preLevel;
        const std::shared_ptr<QuenmoorBuffer> _buffer;
        const DoneAction _doneAction;
        const bool loop;
        const int64_t channelCount;
        const ValidGeneratorInput inputSource;
        const bool inputIsGenerator;
        /// The next frame to write.
        int64_t writePos = 0;
        bool _isDone = false;
        std::atomic<bool> _needsFree{false};
        std::atomic<bool> _resetRequested{false};
        std::atomic<int64_t> _writePosSnapshot{0};

    protected:
        Base(GeneratorConformance conformance, int64_t channels, ValidGeneratorInput input,
             std::shared_ptr<QuenmoorBuffer> buffer, bool loop, DoneAction doneAction);

        /// The common start of a computation: takes up a reset request.
        void takeUpReset() noexcept;
        /// After a frame was written: advances writePos; false when recording stops for this computation.
        bool advanceWritePosition(int64_t length) noexcept;
    };

    class Audio final : public Base {
    public:
        Audio(ValidGeneratorInput input, std::shared_ptr<QuenmoorBuffer> buffer, bool loop,
              DoneAction doneAction);

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    class Control final : public Base {
    public:
        Control(ValidGeneratorInput input, std::shared_ptr<QuenmoorBuffer> buffer, bool loop,
                DoneAction doneAction);

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
    using ControlType = Control;
};

} // namespace QuenmoorSynth
