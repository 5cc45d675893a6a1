#pragma once

// Stored spectral frames (SpectralFrameBuffer) brought into and out of spectral chains.
//
// SpectralRecordBuffer, a stage: while `run` is set, each hop's frame is written into the next frame slot;
// at the end a looping recorder starts again at slot 0, another one stops (`run` falls). The frame buffer
// reports 1, 2, ... valid frames until it is full and its frameCount from then on. Setting `run` again
// after a full pass that stopped starts again at slot 0. A frame of another fftSize than the frame
// buffer's is not recorded.
//
// SpectralPlayBuffer and SpectralBufferRead, frame sources for a synthesis-only SpectralChain::Audio: once
// per hop (every hopSize samples across blocks, the first at their hopSize-th sample) they put a new frame
// into their own spectralBuffer (played through a chain, at the chain's hop: see SpectralBufferGenerator);
// their own audio output is one silent channel. Only the frames available,
// A = min(frameCount, framesWritten), are read; with none, no frame step happens.
//
// SpectralPlayBuffer plays forwards at `rate` frames per hop from startPos. Each step reads frames
// iA = ⌊pos⌋ (limited to 0 ... A - 1) and iB = min(iA + 1, A - 1), interpolates the magnitudes (and DC and
// Nyquist) with f = pos - iA, and advances a running phase per bin by rate × the wrapped phase step from iA
// to iB (kept in -π ... π with remainderf), so bins keep running at their frequency times the rate; then
// pos += rate. At pos >= A a looping player returns to startPos + fmod(pos - startPos, A - startPos) (to
// startPos when that span is not positive); another one is done: from the next hop its frame is marked
// invalid once and no longer changes, and with freeNode it asks for its synthesizer to be freed. A position
// below 0 extrapolates from frames 0 and 1 and never ends. reset(to:) jumps at the next hop and makes a
// finished player play (and its frame valid) again. A rate that is not finite holds the frame and the
// position until the rate is finite again; a position that is not finite or beyond the 64-bit range (a
// reset target that is not finite) holds the frame until a reset. A running phase that stops being finite
// (frames holding NaN) restarts at 0.
//
// SpectralBufferRead scrubs: each hop reads its position input once (clamped to 0 ... 1, NaN as 1) and
// interpolates magnitudes, phases (the short way round) and DC and Nyquist at (A - 1) × position. It keeps
// no phase state: a constant position gives the same frame every hop.
//
// Construction throws SpectralError for a hopSize below 1 or an fftSize other than the frame buffer's.
// Everything is allocated then; a frame step costs O(N) and allocates nothing. `rate`, reset and `run`
// are atomic cells that any thread may set; the audio thread reads them once per hop.

#include "QuenmoorSynth/buffers/SpectralBuffer.hpp"
#include "QuenmoorSynth/buffers/SpectralProcessor.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralChain.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/services/DoneAction.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace QuenmoorSynth {

/// `SpectralPlayBuffer(frameBuffer, fftSize, hopSize, rate, startPos, loop, doneAction)`.
class SpectralPlayBuffer final : public GeneratorBase,
                                 public SpectralBufferGenerator,
                                 public DoneActionWatchable {
public:
    SpectralPlayBuffer(std::shared_ptr<SpectralFrameBuffer> frameBuffer, int64_t fftSize, int64_t hopSize,
                       double rate, double startPos, bool loop, DoneAction doneAction);

    const std::shared_ptr<SpectralBuffer>& spectralBuffer() const override { return _spectralBuffer; }
    int64_t hopSize() const override { return _hopSize; }
    GeneratorBase& _sourceGenerator() override { return *this; }
    bool needsFree() const override { return _needsFree.load(std::memory_order_acquire); }
    DoneAction doneAction() const noexcept { return _doneAction; }

    /// Frames advanced per hop (`rate`: the generator's rate() is its processing rate); any thread, taken
    /// at the next hop.
    double playbackRate() const noexcept { return _rate.load(std::memory_order_relaxed); }
    void setPlaybackRate(double rate) noexcept { _rate.store(rate, std::memory_order_relaxed); }
    /// Jumps to `position` (in frames) at the next hop; any thread.
    void reset(double position) noexcept;

    /// Registers as the free probe of the synthesizer being built, for done action freeNode.
    void _didMake() override;

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    void frameStep(const SynthGraph& graph) noexcept override;

private:
    const std::shared_ptr<SpectralBuffer> _spectralBuffer;
    const int64_t _hopSize;
    const std::shared_ptr<SpectralFrameBuffer> _frameBuffer;
    const double _startPos;
    const bool _loop;
    const DoneAction _doneAction;
    std::atomic<double> _rate;
    std::atomic<bool> _resetRequested{false};
    std::atomic<double> _resetTarget{0.0};
    double _playPos;
    bool _isDone = false;
    bool _didInvalidate = false;
    std::atomic<bool> _needsFree{false};
    const int64_t _halfSize;
    std::vector<float> _synthPhase;
    std::vector<float> _interpMag;
    std::vector<float> _phaseDelta;
};

/// `SpectralBufferRead(frameBuffer, fftSize, hopSize, position)`.
class SpectralBufferRead final : public GeneratorBase, public SpectralBufferGenerator {
public:
    SpectralBufferRead(std::shared_ptr<SpectralFrameBuffer> frameBuffer, int64_t fftSize, int64_t hopSize,
                       ValidGeneratorInput position);

    const std::shared_ptr<SpectralBuffer>& spectralBuffer() const override { return _spectralBuffer; }
    int64_t hopSize() const override { return _hopSize; }
    GeneratorBase& _sourceGenerator() override { return *this; }

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    void frameStep(const SynthGraph& graph) noexcept override;

private:
    const std::shared_ptr<SpectralBuffer> _spectralBuffer;
    const int64_t _hopSize;
    const std::shared_ptr<SpectralFrameBuffer> _frameBuffer;
    const ValidGeneratorInput _position;
    std::vector<float> _interpMag;
    std::vector<float> _interpPhase;
};

/// `SpectralRecordBuffer(frameBuffer, loop)`: a stage.
class SpectralRecordBuffer final : public SpectralProcessor {
public:
    SpectralRecordBuffer(std::shared_ptr<SpectralFrameBuffer> frameBuffer, bool loop);

    const std::shared_ptr<SpectralFrameBuffer>& frameBuffer() const noexcept { return _frameBuffer; }
    /// Recording happens only while run is set; it starts unset. Any thread.
    bool run() const noexcept { return _run.load(std::memory_order_relaxed); }
    void setRun(bool run) noexcept { _run.store(run, std::memory_order_relaxed); }
    /// Frames written since creation, loops included. Any thread.
    int64_t framesRecorded() const noexcept { return _framesRecorded.load(std::memory_order_relaxed); }

    void process(SpectralBuffer& spectral, SynthesisEngine& engine) override;

private:
    const std::shared_ptr<SpectralFrameBuffer> _frameBuffer;
    std::atomic<bool> _run{false};
    std::atomic<int64_t> _framesRecorded{0};
    const bool _loop;
    int64_t _writePos = 0;
    int64_t _totalRecorded = 0;
    bool _bufferFull = false;
};

} // namespace QuenmoorSynth
