/*
 * Plays stored spectral frames back and records running ones. Both players output silence as
 * audio: their block computation only counts samples through advanceHops, and the real result is
 * the frame that frameStep leaves in _spectralBuffer, blended from two neighbouring stored frames.
 * One player advances a position of its own by a rate, the other takes its place from an input.
 * The recorder is a chain stage that writes each frame it accepts into a slot and then updates the
 * written count, which limits how far the players read.
 */
#include "QuenmoorSynth/generators/spectral/SpectralFramePlayers.hpp"

#include "QuenmoorSynth/engine/SynthesizerBase.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralErrors.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralMath.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

namespace QuenmoorSynth {

namespace {

/// The frame buffer, once the player's sizes have been checked against it.
std::shared_ptr<SpectralFrameBuffer> checkedFrameBuffer(const char* owner,
                                                        std::shared_ptr<SpectralFrameBuffer> frames,
                                                        int64_t fftSize, int64_t hopSize) {
    if (frames == nullptr) throw SpectralError::buffer(owner, "a frame buffer is needed");
    if (hopSize < 1)
        throw SpectralError::parameter(owner, "hopSize", static_cast<double>(hopSize), "of at least 1");
    if (fftSize != frames->fftSize())
        throw SpectralError::mismatch(owner, "an fftSize of " + std::to_string(fftSize) +
                                                 " cannot read frames of fftSize " +
                                                 std::to_string(frames->fftSize()));
    return frames;
}

double checkedFinite(const char* owner, const char* name, double value) {
    if (!std::isfinite(value)) throw SpectralError::parameter(owner, name, value, "that is finite");
    return value;
}

/// Positions a frame step can take: finite and well inside the 64-bit range.
constexpr double positionLimit = 9.2e18;

// Limits reading to frames that have been recorded: a buffer of 100 slots with 30 written plays as
// if it were 30 frames long.
int64_t availableFrames(const SpectralFrameBuffer& frames) noexcept {
    return std::min(frames.frameCount(), frames.framesWritten());
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// SpectralPlayBuffer

SpectralPlayBuffer::SpectralPlayBuffer(std::shared_ptr<SpectralFrameBuffer> frameBuffer, int64_t fftSize,
                                       int64_t hopSize, double rate, double startPos, bool loop,
                                       DoneAction doneAction)
    : GeneratorBase(GeneratorConformance::audioGenerator, 1)
    , _spectralBuffer(std::make_shared<SpectralBuffer>(
          checkedFrameBuffer("SpectralPlayBuffer", frameBuffer, fftSize, hopSize)->fftSize()))
    , _hopSize(hopSize)
    , _frameBuffer(std::move(frameBuffer))
    , _startPos(checkedFinite("SpectralPlayBuffer", "startPos", startPos))
    , _loop(loop)
    , _doneAction(doneAction)
    , _rate(checkedFinite("SpectralPlayBuffer", "rate", rate))
    , _playPos(startPos)
    , _halfSize(fftSize / 2)
    , _synthPhase(static_cast<size_t>(fftSize / 2), 0.0f)
    , _interpMag(static_cast<size_t>(fftSize / 2), 0.0f)
    , _phaseDelta(static_cast<size_t>(fftSize / 2), 0.0f) {}

// Registration waits until the object is made because shared_from_this needs an owning shared_ptr,
// which does not exist during construction. The pointer passed on shares that ownership while
// addressing the watchable base.
void SpectralPlayBuffer::_didMake() {
    SynthesizerBase::_autoRegisterFreeProbe(std::shared_ptr<DoneActionWatchable>(shared_from_this(), this),
                                            _doneAction);
}

void SpectralPlayBuffer::reset(double position) noexcept {
    // The target must be stored before the flag. The release store pairs with the acquire exchange
    // in frameStep, so a step that sees the request also sees its position. The jump happens at
    // the next frame step, not at once.
    _resetTarget.store(position, std::memory_order_relaxed);
    _resetRequested.store(true, std::memory_order_release);
}

BlockView SpectralPlayBuffer::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    std::fill_n(_result.channel(0), count, 0.0);
    advanceHops(graph, count);
    return _result.view(count);
}

void SpectralPlayBuffer::frameStep(const SynthGraph&) noexcept {
    SpectralBuffer& frame = *_spectralBuffer;
    // The exchange clears the request as it reads it, so one reset is served once, and several
    // resets between two steps merge into one. A finished player starts again here, and its frame
    // is marked valid only if this player had invalidated it.
    if (_resetRequested.exchange(false, std::memory_order_acquire)) {
        _playPos = _resetTarget.load(std::memory_order_relaxed);
        _isDone = false;
        if (_didInvalidate) frame.markValid();
        _didInvalidate = false;
    } else if (_isDone) {
        // The step that reaches the end still writes its frame; invalidation comes one step later,
        // so the last frame gets its own hop. Later steps leave the frame alone.
        if (!_didInvalidate) {
            frame.invalidate();
            _didInvalidate = true;
        }
        return;
    }

    const double rate = _rate.load(std::memory_order_relaxed);
    const int64_t available = availableFrames(*_frameBuffer);
    // No whole frame (a frame file cut short before its first frame): nothing to read.
    if (available < 1) return;
    // A position beyond what a frame index can take, or a rate that is not finite, freezes the player on its
    // frame until a reset and a finite rate.
    if (!(std::fabs(_playPos) < positionLimit) || !std::isfinite(rate)) return;
    const int64_t last = available - 1;
    const int64_t iA =
        std::max<int64_t>(std::min<int64_t>(static_cast<int64_t>(std::trunc(_playPos)), last), 0);
    // On the last frame iB equals iA, so the blend holds that frame and does not run into the
    // first one, even when looping. Position 2.25 gives iA 2, iB 3 and f 0.25; position 9.5 of 10
    // frames gives 9 for both.
    const int64_t iB = std::min<int64_t>(iA + 1, last);
    const auto f = static_cast<float>(_playPos - static_cast<double>(iA));

    const SpectralFrameBuffer& frames = *_frameBuffer;
    frames.interpolateMagnitudes(_interpMag.data(), iA, iB, f);
    frames.phaseDelta(iA, iB, _phaseDelta.data());
    const auto rateF = static_cast<float>(rate);
    for (int64_t k = 1; k < _halfSize; ++k) {
        const auto b = static_cast<size_t>(k);
        // Phases are accumulated, not read from the buffer: each step adds the change between the
        // two stored frames times the rate, so slower playback also turns the phases more slowly.
        // The remainder keeps the sum within half a turn of 0: 3.0 plus a change of 1.0 at rate
        // 0.5 is 3.5, stored as about -2.78. A reset moves the position but lets these sums run
        // on.
        const float advanced = std::remainder(_synthPhase[b] + _phaseDelta[b] * rateF, spectralTwoPi);
        _synthPhase[b] = std::isfinite(advanced) ? advanced : 0.0f; // NaN frames do not stick
    }
    frame.dcValue() = frames.dc(iA) + f * (frames.dc(iB) - frames.dc(iA));
    frame.nyquistValue() = frames.nyquist(iA) + f * (frames.nyquist(iB) - frames.nyquist(iA));
    std::copy(_interpMag.begin() + 1, _interpMag.end(), frame.magnitudeData() + 1);
    std::copy(_synthPhase.begin() + 1, _synthPhase.end(), frame.phaseData() + 1);

    _playPos += rate;
    if (_playPos >= static_cast<double>(available)) {
        if (_loop) {
            // Wrapping keeps the overshoot: with start 2 and 10 frames, position 10.5 becomes 2 +
            // fmod(8.5, 8) = 2.5. A start at or past the end leaves no span, and fmod by 0 would
            // give NaN, which would freeze the player at the position check above, so the position
            // returns to the start.
            const double span = static_cast<double>(available) - _startPos;
            _playPos = span > 0 ? _startPos + std::fmod(_playPos - _startPos, span) : _startPos;
        } else {
            // Nothing is freed here on the frame step; it only sets flags. The next step sees
            // _isDone and invalidates the frame.
            _isDone = true;
            if (_doneAction == DoneAction::freeNode) _needsFree.store(true, std::memory_order_release);
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// SpectralBufferRead

SpectralBufferRead::SpectralBufferRead(std::shared_ptr<SpectralFrameBuffer> frameBuffer, int64_t fftSize,
                                       int64_t hopSize, ValidGeneratorInput position)
    : GeneratorBase(GeneratorConformance::audioGenerator, 1)
    , _spectralBuffer(std::make_shared<SpectralBuffer>(
          checkedFrameBuffer("SpectralBufferRead", frameBuffer, fftSize, hopSize)->fftSize()))
    , _hopSize(hopSize)
    , _frameBuffer(std::move(frameBuffer))
    , _position(position._resolvedInput())
    , _interpMag(static_cast<size_t>(fftSize / 2), 0.0f)
    , _interpPhase(static_cast<size_t>(fftSize / 2), 0.0f) {}

BlockView SpectralBufferRead::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    std::fill_n(_result.channel(0), count, 0.0);
    advanceHops(graph, count);
    return _result.view(count);
}

void SpectralBufferRead::frameStep(const SynthGraph& graph) noexcept {
    const SpectralFrameBuffer& frames = *_frameBuffer;
    const int64_t available = availableFrames(frames);
    // With nothing recorded yet the frame keeps its present content.
    if (available <= 0) return;
    // The input is read once per frame step, so movement between two steps has no effect.
    const double read = _position.floatValue(graph);
    // NaN needs its own case because clamp would let it through; it selects the last frame.
    const double position = std::isnan(read) ? 1.0 : std::clamp(read, 0.0, 1.0);
    // Position 0 to 1 spans the first to the last available frame: with 5 frames, 0.6 gives e =
    // 2.4, so frames 2 and 3 are blended with f 0.4, and 1.0 gives frame 4 alone.
    const double e = static_cast<double>(available - 1) * position;
    const int64_t iA = truncatedIndex(e, 0, available - 1, 0);
    const int64_t iB = std::min(available - 1, iA + 1);
    const auto f = static_cast<float>(e - static_cast<double>(iA));
    frames.interpolateMagnitudes(_interpMag.data(), iA, iB, f);
    // Stored phases are blended directly with no running sum, so the result depends on the
    // position and the stored frames, not on earlier steps.
    frames.interpolatePhases(_interpPhase.data(), iA, iB, f);
    SpectralBuffer& frame = *_spectralBuffer;
    frame.dcValue() = frames.dc(iA) + f * (frames.dc(iB) - frames.dc(iA));
    frame.nyquistValue() = frames.nyquist(iA) + f * (frames.nyquist(iB) - frames.nyquist(iA));
    std::copy(_interpMag.begin() + 1, _interpMag.end(), frame.magnitudeData() + 1);
    std::copy(_interpPhase.begin() + 1, _interpPhase.end(), frame.phaseData() + 1);
}

// ---------------------------------------------------------------------------------------------------------
// SpectralRecordBuffer

SpectralRecordBuffer::SpectralRecordBuffer(std::shared_ptr<SpectralFrameBuffer> frameBuffer, bool loop)
    : _frameBuffer(frameBuffer != nullptr
                       ? std::move(frameBuffer)
                       : throw SpectralError::buffer("SpectralRecordBuffer", "a frame buffer is needed"))
    , _loop(loop) {}

void SpectralRecordBuffer::process(SpectralBuffer& spectral, SynthesisEngine&) {
    if (!_run.load(std::memory_order_relaxed)) return;
    SpectralFrameBuffer& frames = *_frameBuffer;
    // The frame buffer's rows hold frames of its own size only.
    if (spectral.fftSize() != frames.fftSize()) return;
    const int64_t capacity = frames.frameCount();
    // Started again after a pass that stopped at the end: record from the first slot.
    if (_writePos >= capacity) _writePos = 0;
    // The frame is written before the written count is raised below, so that count does not take
    // in a slot still to be filled.
    frames.writeFrame(spectral, _writePos);
    ++_writePos;
    ++_totalRecorded;
    // With 4 slots, the fourth frame brings _writePos to 4. A looping recorder goes back to slot 0
    // and overwrites the oldest frame next; otherwise recording switches itself off and the
    // position stays at 4 until it is started again.
    if (_writePos >= capacity) {
        _bufferFull = true;
        if (_loop)
            _writePos = 0;
        else
            _run.store(false, std::memory_order_relaxed);
        frames.setFramesWritten(capacity);
    } else {
        // After one full pass every slot holds a frame, older ones included, so the count stays at
        // capacity while later passes overwrite from the start.
        frames.setFramesWritten(_bufferFull ? capacity : _writePos);
    }
    // This total does not wrap with the slots, so it can exceed the capacity.
    _framesRecorded.store(_totalRecorded, std::memory_order_relaxed);
}

} // namespace QuenmoorSynth
