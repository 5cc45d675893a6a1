/*
 * Records an input into a buffer while passing that input through as its output. Each block takes
 * up a pending reset, evaluates the run, record-level and pre-level nodes, forms the output, and
 * then, if the buffer is valid and recording has not finished, mixes the input with the old
 * contents at the write position. The audio recorder does this for each sample and channel, the
 * control recorder for one value per block. The base class shares the write position, the end rule
 * and the free request between them, and each non-empty block ends by publishing the position as a
 * snapshot.
 */
#include "QuenmoorSynth/generators/sampling/RecordBuffer.hpp"

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"
#include "QuenmoorSynth/generators/sampling/BufferRead.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"

#include <atomic>
#include <utility>

namespace QuenmoorSynth {

namespace {

// Returns the pointer so that the check fits inside a constructor's argument list, ahead of the
// base class, which dereferences the buffer. The recorders pass the buffer on as a copy there,
// because the evaluation order of arguments is unspecified and a move could empty it before this
// check.
const std::shared_ptr<QuenmoorBuffer>& present(const std::shared_ptr<QuenmoorBuffer>& buffer) {
    QM_PRECONDITION(buffer != nullptr, "a recorder needs a buffer");
    return buffer;
}

/// The control recorder's single output channel, once the buffer is known to be there.
int64_t checkedOneChannel(const std::shared_ptr<QuenmoorBuffer>& buffer) {
    present(buffer);
    return 1;
}

/// The first channel of a node's block, or zeros when it has none.
const double* parameterSamples(ParameterNode& node, const SynthGraph& graph, int64_t count) {
    const ChannelView samples = node.calculatedSamples(graph, count).firstChannel();
    return samples ? samples.data : zeroSamples();
}

// The atomic store keeps a concurrent atomic reader from seeing half of a sample. Relaxed order
// promises nothing about the order in which different samples become visible.
inline void store(double* storage, int64_t index, double value) noexcept {
    std::atomic_ref<double>(storage[index]).store(value, std::memory_order_relaxed);
}

} // namespace

RecordBuffer::Base::Base(GeneratorConformance conformance, int64_t channels, ValidGeneratorInput input,
                         std::shared_ptr<QuenmoorBuffer> buffer, bool loop, DoneAction doneAction)
    : GeneratorBase(conformance, channels)
    , _run(make<ParameterNode>(1.0))
    , _recLevel(make<ParameterNode>(1.0))
    , _preLevel(make<ParameterNode>(0.0))
    , _buffer(std::move(buffer))
    , _doneAction(doneAction)
    , loop(loop)
    , channelCount(channels)
    , inputSource(input._resolvedInput())
    , inputIsGenerator(inputSource.isGenerator()) {
    const int64_t bufferChannels = _buffer->channelCount();
    // The audio recorder writes every input channel into the channel of the same index; the control
    // recorder, and any recorder of a constant, one channel.
    const int64_t needed = conformance == GeneratorConformance::audioGenerator && inputIsGenerator
                               ? inputSource.generator()->outputChannelCount()
                               : 1;
    // A two-channel generator recorded by the audio recorder into a one-channel buffer throws with
    // needed 2 and found 1. Past this check the audio recorder's channel count equals that of its
    // generator, or is 1 for a constant, which the index arithmetic relies on.
    if (bufferChannels != needed) throw BufferChannelCountError(needed, bufferChannels);
}

void RecordBuffer::Base::_didMake() {
    SynthesizerBase::_autoRegisterFreeProbe(std::shared_ptr<DoneActionWatchable>(shared_from_this(), this),
                                            _doneAction);
    // Registered as an output so that the recorder runs even when no other generator reads it.
    SynthesizerBase::_autoRegisterOutput(shared_from_this());
}

// The exchange consumes a request once, and one that arrives later waits for the next block.
// Position, done flag and free request are cleared together, so a finished recorder starts over
// from frame 0.
void RecordBuffer::Base::takeUpReset() noexcept {
    bool requested = true;
    if (_resetRequested.compare_exchange_strong(requested, false, std::memory_order_acq_rel)) {
        writePos = 0;
        _isDone = false;
        _needsFree.store(false, std::memory_order_release);
    }
}

// False tells the audio recorder to stop recording for the rest of the block. That includes
// DoneAction::loop, which continues from frame 0 in the next block, whereas the loop flag wraps
// and carries on within the same one.
bool RecordBuffer::Base::advanceWritePosition(int64_t length) noexcept {
    writePos += 1;
    if (writePos < length) return true;
    if (loop) {
        writePos = 0;
        return true;
    }
    _isDone = true;
    // Steps back onto the last frame, so the position stays a valid index: with length 100 it ends
    // at 99, not 100.
    writePos = length - 1;
    if (_doneAction == DoneAction::freeNode) {
        _needsFree.store(true, std::memory_order_release);
    } else if (_doneAction == DoneAction::loop) {
        _isDone = false;
        writePos = 0;
    }
    return false;
}

// Audio

RecordBuffer::Audio::Audio(ValidGeneratorInput input, std::shared_ptr<QuenmoorBuffer> buffer, bool loop,
                           DoneAction doneAction)
    : Base(GeneratorConformance::audioGenerator, present(buffer)->channelCount(), std::move(input), buffer,
           loop, doneAction) {}

BlockView RecordBuffer::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    if (count < 1) return _result.view();
    takeUpReset();
    const double* run = parameterSamples(*_run, graph, count);
    const double* rec = parameterSamples(*_recLevel, graph, count);
    const double* pre = parameterSamples(*_preLevel, graph, count);
    QuenmoorBuffer& buffer = *_buffer;
    const int64_t length = buffer.loopLength();
    // Evaluated after the reset has been taken up, so a reset recorder records again in this very
    // block.
    const bool active = buffer.isValid() && !_isDone;

    // The output is the input, channel by channel; a channel the input does not deliver reads zeros.
    if (inputIsGenerator) {
        // Computed whether or not recording is active, so the input still passes through when the
        // buffer is invalid or full.
        const BlockView block = inputSource.calculatedSamples(graph, count);
        for (int64_t c = 0; c < channelCount; ++c) {
            const double* in = c < block.channelCount ? block.channel(c) : zeroSamples();
            double* out = _result.channel(c);
            for (int64_t i = 0; i < count; ++i)
                out[i] = in[i];
        }
    } else {
        _result.fill(inputSource.floatValue(graph), count);
    }

    if (active) {
        const bool runWhole = run[0] > 0.0 && run[count - 1] > 0.0;
        // With preZero the old sample is left out of the sum altogether, so a NaN already in the
        // buffer is overwritten instead of surviving as 0 times NaN.
        const bool preZero = inputIsGenerator && pre[0] == 0.0 && pre[count - 1] == 0.0;
        const bool recOne = rec[0] == 1.0 && rec[count - 1] == 1.0;
        double* storage = buffer._rawStorageMutable();
        for (int64_t i = 0; i < count; ++i) {
            // The negated comparison skips a NaN as well. A skipped sample leaves the write
            // position alone, so recording resumes right behind the last frame written, with no
            // hole.
            if (!runWhole && !(run[i] > 0.0)) continue;
            // Storage is interleaved by frame: with 2 channels, frame 3 starts at index 6 and its
            // second channel is at 7.
            const int64_t base = writePos * channelCount;
            for (int64_t c = 0; c < channelCount; ++c) {
                // Reads the input back from the output block, which is why that block must be
                // filled before this loop. In the full mix, an old sample of 0.8 with pre 0.5, an
                // input of 0.2 and rec 1 store 0.6.
                const double x = _result.channel(c)[i];
                double value;
                if (preZero && recOne)
                    value = x;
                else if (preZero)
                    value = x * rec[i];
                else
                    value = pre[i] * buffer[base + c] + x * rec[i];
                store(storage, base + c, value);
            }
            if (!advanceWritePosition(length)) break;
        }
    }
    // Published on every non-empty block, even when nothing was recorded, so a reset to frame 0
    // becomes visible too.
    _writePosSnapshot.store(writePos, std::memory_order_release);
    return _result.view();
}

// Control

RecordBuffer::Control::Control(ValidGeneratorInput input, std::shared_ptr<QuenmoorBuffer> buffer, bool loop,
                               DoneAction doneAction)
    : Base(GeneratorConformance::blockRateControlGenerator, checkedOneChannel(buffer), std::move(input),
           buffer, loop, doneAction) {}

BlockView RecordBuffer::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    if (count < 1) return _result.view();
    takeUpReset();
    // The block yields a single value, so each parameter counts only with its last sample; this
    // index is why empty blocks return early.
    const double run = parameterSamples(*_run, graph, count)[count - 1];
    const double rec = parameterSamples(*_recLevel, graph, count)[count - 1];
    const double pre = parameterSamples(*_preLevel, graph, count)[count - 1];
    double x = 0.0;
    if (inputIsGenerator) {
        const ChannelView block = inputSource.calculatedSamples(graph, count).firstChannel();
        x = block ? block.data[count - 1] : 0.0;
    } else {
        x = inputSource.floatValue(graph);
    }
    QuenmoorBuffer& buffer = *_buffer;
    if (buffer.isValid() && !_isDone && run > 0.0) {
        // The constructor admits only one-channel buffers here, so the write position is itself
        // the sample index.
        store(buffer._rawStorageMutable(), writePos, pre * buffer[writePos] + rec * x);
        // The result can be ignored because at most one frame is written per block.
        advanceWritePosition(buffer.loopLength());
    }
    // The output follows the raw input, without run, rec or pre, and so continues when recording
    // is paused or done.
    fillScalarRampedResult(_result, previousOutputValue, x, count);
    _writePosSnapshot.store(writePos, std::memory_order_release);
    return _result.view();
}

} // namespace QuenmoorSynth
