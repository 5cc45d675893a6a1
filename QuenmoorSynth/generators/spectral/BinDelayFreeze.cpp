/*
 * Runs two per-hop stages that carry spectral state from one frame to the next: a ring of complex
 * frames with a delay and a feedback per bin, and a hold that keeps turning captured phases. The
 * constructors check the sizes and allocate the arrays; process() then rewrites the frame's
 * magnitudes and phases in place. The delay takes its settings from two buffer slots every hop,
 * and steps, fills and reads its ring in that order. The freeze picks tracking, capturing or
 * holding from two atomic flags, and the hold depends on phase steps left behind by earlier
 * tracking hops. The bin loops start at 1 because DC and Nyquist are held as separate values.
 */
#include "QuenmoorSynth/generators/spectral/BinDelayFreeze.hpp"

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/buffers/SpectralBuffer.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralErrors.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralMath.hpp"

#include <cmath>
#include <string>
#include <utility>

namespace QuenmoorSynth {

namespace {

constexpr const char* delayName = "SpectralBinDelay";

/// What a ring cell or a held value keeps: a value that stopped being finite (a NaN input or a feedback that
/// grew without bound) starts again from rest.
inline float finiteOrZero(float value) noexcept {
    return std::isfinite(value) ? value : 0.0f;
}

// Null is let through, which is how a setter empties a slot; requiredBinBuffer refuses it first
// for the constructor. Extra frames beyond halfSize are accepted and stay unread.
std::shared_ptr<QuenmoorBuffer> checkedBinBuffer(std::shared_ptr<QuenmoorBuffer> buffer, int64_t halfSize,
                                                 const char* which) {
    if (buffer != nullptr && (buffer->channelCount() != 1 || buffer->count() < halfSize))
        throw SpectralError::buffer(delayName, std::string("the ") + which +
                                                   " buffer must be one channel of at least " +
                                                   std::to_string(halfSize) + " frames, not " +
                                                   std::to_string(buffer->channelCount()) + " channels of " +
                                                   std::to_string(buffer->count()));
    return buffer;
}

std::shared_ptr<QuenmoorBuffer> requiredBinBuffer(std::shared_ptr<QuenmoorBuffer> buffer, int64_t halfSize,
                                                  const char* which) {
    if (buffer == nullptr)
        throw SpectralError::buffer(delayName, std::string("a ") + which + " buffer is needed");
    return checkedBinBuffer(std::move(buffer), halfSize, which);
}

/// F for the arguments, once they have been checked.
int64_t ringFrames(int64_t fftSize, int64_t hopSize, double maxDelaySeconds, double sampleRate) {
    // The constructor relies on these checks: _numFrames is initialised before the slots and the
    // vectors, so a bad fftSize throws before it sizes any of them, and a hop of 0 throws before
    // the division below.
    requireSpectralFFTSize(delayName, fftSize);
    requireHopBelowFFTSize(delayName, hopSize, fftSize);
    requirePositiveSampleRate(delayName, sampleRate);
    // The negated comparison also refuses NaN, which "<= 0" would let through.
    if (!(maxDelaySeconds > 0))
        throw SpectralError::parameter(delayName, "maxDelaySeconds", maxDelaySeconds, "above 0");
    // For example, 2 s at 48000 Hz with a hop of 512 is 187.5 hops, so f is 188 and the ring gets
    // 189 frames: delays 0 to 188 each need a frame of their own.
    const double f = std::ceil(maxDelaySeconds * (sampleRate / static_cast<double>(hopSize)));
    // The limit is tested while f is still a double, so an infinite, huge or NaN count is refused
    // before the integer cast, whose result would be undefined for it.
    if (!(f + 1 <= static_cast<double>(quenmoorSpectralBinDelayMaxFrames)))
        throw SpectralError::parameter(delayName, "maxDelaySeconds", maxDelaySeconds,
                                       "that needs at most " +
                                           std::to_string(quenmoorSpectralBinDelayMaxFrames - 1) +
                                           " hops of history");
    return std::max<int64_t>(static_cast<int64_t>(f) + 1, 2);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// SpectralBinDelay

SpectralBinDelay::SpectralBinDelay(int64_t fftSize, int64_t hopSize, double maxDelaySeconds,
                                   double sampleRate, std::shared_ptr<QuenmoorBuffer> delayTimes,
                                   std::shared_ptr<QuenmoorBuffer> feedbacks)
    : _halfSize(fftSize / 2)
    , _binCount(fftSize / 2 - 1)
    , _numFrames(ringFrames(fftSize, hopSize, maxDelaySeconds, sampleRate))
    , _delayTimesSlot(requiredBinBuffer(std::move(delayTimes), fftSize / 2, "delay-time"))
    , _feedbacksSlot(requiredBinBuffer(std::move(feedbacks), fftSize / 2, "feedback"))
    , _delayFrames(static_cast<size_t>(fftSize / 2), 0)
    , _feedback(static_cast<size_t>(fftSize / 2), 0.0f)
    , _framesPerSecond(sampleRate / static_cast<double>(hopSize))
    , _ringReal(static_cast<size_t>(_numFrames * (fftSize / 2)), 0.0f)
    , _ringImag(static_cast<size_t>(_numFrames * (fftSize / 2)), 0.0f) {}

// A buffer that fails the check throws before the swap, so the slot keeps what it had.
void SpectralBinDelay::setDelayTimes(std::shared_ptr<QuenmoorBuffer> buffer, SynthesisEngine& engine) {
    _delayTimesSlot.swap(checkedBinBuffer(std::move(buffer), _halfSize, "delay-time"), engine);
}

void SpectralBinDelay::setFeedbacks(std::shared_ptr<QuenmoorBuffer> buffer, SynthesisEngine& engine) {
    _feedbacksSlot.swap(checkedBinBuffer(std::move(buffer), _halfSize, "feedback"), engine);
}

void SpectralBinDelay::process(SpectralBuffer& spectral, SynthesisEngine& engine) {
    if (_binCount <= 0) return;
    const QuenmoorBuffer* delays = _delayTimesSlot.current(engine);
    if (delays == nullptr) return;
    const QuenmoorBuffer* feedbacks = _feedbacksSlot.current(engine);
    if (feedbacks == nullptr || !delays->isValid() || !feedbacks->isValid()) return;
    if (spectral.fftSize() != 2 * _halfSize) return;

    const double* delayTable = delays->_rawStorage();
    const double* feedbackTable = feedbacks->_rawStorage();
    // Both tables are read again every hop, so values rewritten inside a current buffer count
    // without a swap. At 93.75 hops per second a delay of 0.1 s is 9.375 and becomes 9 hops.
    // Without the limit of _numFrames - 1, the modulo below would turn an overlong delay into a
    // short one.
    for (int64_t k = 1; k < _halfSize; ++k) {
        _delayFrames[static_cast<size_t>(k)] =
            roundedIndex(delayTable[k] * _framesPerSecond, 0, _numFrames - 1, 0);
        _feedback[static_cast<size_t>(k)] = static_cast<float>(feedbackTable[k]);
    }

    // The head moves backwards, so the frame written D hops ago lies at head + D. Adding
    // _numFrames keeps the remainder from going negative: with 189 frames, head 0 steps to 188.
    _head = (_head - 1 + _numFrames) % _numFrames;
    float* mag = spectral.magnitudeData();
    float* phase = spectral.phaseData();
    float* headReal = _ringReal.data() + _head * _halfSize;
    float* headImag = _ringImag.data() + _head * _halfSize;
    // The input has to be in the ring before the reads, since a bin with D = 0 reads it back in
    // this same hop. It is stored as real and imaginary parts because feedback is a sum of complex
    // values, which magnitudes and phases cannot be added to give.
    for (int64_t k = 1; k < _halfSize; ++k) {
        headReal[k] = finiteOrZero(mag[k] * std::cos(phase[k]));
        headImag[k] = finiteOrZero(mag[k] * std::sin(phase[k]));
    }
    for (int64_t k = 1; k < _halfSize; ++k) {
        // With head 10 and D = 3 the bin reads frame 13 and feeds back into frame 10; three hops
        // later the head is 7 and 7 + 3 finds that frame again.
        const int64_t j = (_head + _delayFrames[static_cast<size_t>(k)]) % _numFrames;
        float& cellReal = _ringReal[static_cast<size_t>(j * _halfSize + k)];
        float& cellImag = _ringImag[static_cast<size_t>(j * _halfSize + k)];
        const float x = cellReal;
        const float y = cellImag;
        mag[k] = std::sqrt(x * x + y * y);
        phase[k] = std::atan2(y, x);
        const float g = _feedback[static_cast<size_t>(k)];
        // x and y were copied out first, so the output is the unscaled value. The cell is scaled
        // too: if D rises by one, the next hop reads this same cell again and finds it already
        // reduced by g.
        cellReal = finiteOrZero(x * g);
        cellImag = finiteOrZero(y * g);
        // With D = 0 the cell and the head entry are the same float, already set to x * g; adding
        // again would store 2 * x * g.
        if (j != _head) {
            headReal[k] = finiteOrZero(headReal[k] + x * g);
            headImag[k] = finiteOrZero(headImag[k] + y * g);
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// SpectralFreeze

SpectralFreeze::SpectralFreeze(int64_t fftSize)
    : _halfSize((requireSpectralFFTSize("SpectralFreeze", fftSize), fftSize / 2))
    , _prevPhase(static_cast<size_t>(fftSize / 2), 0.0f)
    , _phaseDelta(static_cast<size_t>(fftSize / 2), 0.0f)
    , _frozenMag(static_cast<size_t>(fftSize / 2), 0.0f)
    , _frozenPhase(static_cast<size_t>(fftSize / 2), 0.0f) {}

// Only a request is left here; process() does the capture, so isFrozen() stays false until a hop
// has served it.
void SpectralFreeze::freeze() noexcept {
    if (!_isFrozen.load(std::memory_order_relaxed)) _freezeRequested.store(true, std::memory_order_relaxed);
}

void SpectralFreeze::unfreeze() noexcept {
    // Clearing the request as well cancels a freeze() that no hop has served yet.
    _freezeRequested.store(false, std::memory_order_relaxed);
    _isFrozen.store(false, std::memory_order_relaxed);
}

void SpectralFreeze::process(SpectralBuffer& spectral, SynthesisEngine&) {
    // A frame turned away here leaves a pending request standing, so the capture waits for the
    // next usable frame.
    if (spectral.fftSize() != 2 * _halfSize || !spectral.isValid()) return;
    float* mag = spectral.magnitudeData();
    float* phase = spectral.phaseData();
    if (_isFrozen.load(std::memory_order_relaxed)) {
        spectral.dcValue() = _frozenDC;
        spectral.nyquistValue() = _frozenNyquist;
        for (int64_t k = 1; k < _halfSize; ++k) {
            const auto b = static_cast<size_t>(k);
            // The phase advances before it is output: captured at 1.0 with a step of 0.5, the
            // first held frame has 1.5 and the next 2.0.
            _frozenPhase[b] = finiteOrZero(wrapPhaseOnce(_frozenPhase[b] + _phaseDelta[b]));
            mag[k] = _frozenMag[b];
            phase[k] = _frozenPhase[b];
        }
    } else if (_freezeRequested.load(std::memory_order_relaxed)) {
        _frozenDC = finiteOrZero(spectral.dcValue());
        _frozenNyquist = finiteOrZero(spectral.nyquistValue());
        // _phaseDelta is deliberately not touched: the hold uses the step from the last tracking
        // hop. If no tracking hop has run, the steps are still 0 and the held phases stand still.
        for (int64_t k = 1; k < _halfSize; ++k) {
            const auto b = static_cast<size_t>(k);
            _frozenMag[b] = finiteOrZero(mag[k]);
            _frozenPhase[b] = finiteOrZero(phase[k]);
            _prevPhase[b] = _frozenPhase[b];
        }
        _freezeRequested.store(false, std::memory_order_relaxed);
        _isFrozen.store(true, std::memory_order_relaxed);
    } else {
        for (int64_t k = 1; k < _halfSize; ++k) {
            const auto b = static_cast<size_t>(k);
            // On the very first hop _prevPhase is all 0, so the result is the phase itself and not
            // yet a step between two frames.
            _phaseDelta[b] = finiteOrZero(wrapPhaseOnce(phase[k] - _prevPhase[b]));
            _prevPhase[b] = finiteOrZero(phase[k]);
        }
    }
}

} // namespace QuenmoorSynth
