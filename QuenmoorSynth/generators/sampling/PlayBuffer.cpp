/*
 * Plays frames of a buffer at a moving fractional phase, either one value per sample or one ramped
 * value per block. The shared base class holds the phase, the previous trigger and the done flag,
 * and both players go through the same steps: apply the trigger, read at the phase, then advance
 * it. The trigger has to come before the read so that a restart is heard in the same value, and
 * the advance has to come after it so that the start frame itself is played. Reaching an end may
 * raise a free request, which the synthesizer's probe reads through an atomic flag.
 */
#include "QuenmoorSynth/generators/sampling/PlayBuffer.hpp"

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"

#include <cmath>
#include <utility>

namespace QuenmoorSynth {

namespace {

// Runs while the first base class is being initialized, so a null buffer stops the program before
// checkedStart dereferences it.
int64_t channelsOf(const std::shared_ptr<QuenmoorBuffer>& buffer) {
    QM_PRECONDITION(buffer != nullptr, "a buffer player needs a buffer");
    return buffer->channelCount();
}

// NaN fails both comparisons and is refused too. With 100 frames, 99.5 is accepted and 100 is not.
double checkedStart(const std::shared_ptr<QuenmoorBuffer>& buffer, double startPos) {
    QM_PRECONDITION(startPos >= 0.0 && startPos < static_cast<double>(buffer->count()),
                    "a buffer player's start position must lie in 0 up to the buffer's frame count");
    return startPos;
}

} // namespace

// The buffer is handed to the slot reader without a move because checkedStart still needs it when
// _phase is initialized, after the base classes.
PlayBuffer::Base::Base(GeneratorConformance conformance, std::shared_ptr<QuenmoorBuffer> buffer, bool loop,
                       TableInterpolation interpolation, DoneAction doneAction, double startPos,
                       ValidGeneratorInput rate, ValidGeneratorInput trigger, ValidGeneratorInput mul,
                       ValidGeneratorInput add)
    : GeneratorBase(conformance, channelsOf(buffer))
    , BufferSlotReader(buffer)
    , _rateInput(rate._resolvedInput())
    , _rateIsGenerator(_rateInput.isGenerator())
    , _triggerInput(trigger._resolvedInput())
    , _triggerIsGenerator(_triggerInput.isGenerator())
    , _doneAction(doneAction)
    , loop(loop)
    , interpolation(interpolation)
    , _phase(checkedStart(buffer, startPos))
    , _mulAdd(std::move(mul), std::move(add)) {}

// Kept out of the constructor because shared_from_this() needs an owning shared_ptr to exist
// already. The aliasing pointer shares ownership with the generator while pointing at its
// DoneActionWatchable part.
void PlayBuffer::Base::_didMake() {
    SynthesizerBase::_autoRegisterFreeProbe(std::shared_ptr<DoneActionWatchable>(shared_from_this(), this),
                                            _doneAction);
}

bool PlayBuffer::Base::applyTrigger(double trigger) noexcept {
    // Only the crossing counts: 0 then 1 restarts, while 0.5 then 1 does not, so a held trigger
    // fires once.
    const bool restart = trigger > 0.0 && _prevTrigger <= 0.0;
    if (restart) {
        _phase = 0.0;
        _isDone = false;
    }
    _prevTrigger = trigger;
    return restart;
}

void PlayBuffer::Base::advance(double rate, int64_t length) noexcept {
    const double next = _phase + rate;
    // A NaN stored in the phase would survive every later addition and fail both end comparisons,
    // so playback could never recover.
    if (std::isfinite(next)) _phase = next;
    const auto end = static_cast<double>(length);
    if (_phase >= end) {
        if (loop) {
            // With length 100, phase 99.5 and rate 2, the sum 101.5 wraps to 1.5. The fmod also
            // handles rates that jump several lengths at once.
            _phase = std::fmod(_phase, end);
            return;
        }
        // Parks the phase on the last frame, a readable position; the done flag is what silences
        // the following values.
        _isDone = true;
        _phase = end - 1.0;
        if (_doneAction == DoneAction::freeNode) {
            _needsFree.store(true, std::memory_order_release);
        } else if (_doneAction == DoneAction::loop) {
            // Clearing the flag within the same call means the caller's next check already finds
            // the player running, now without the overshoot.
            _isDone = false;
            _phase = 0.0;
        }
    } else if (_phase < 0.0) {
        if (loop) {
            // fmod keeps the sign of its first argument, so one length is added afterwards. With
            // length 100, phase 0.5 and rate -2, the sum -1.5 becomes 98.5.
            _phase = std::fmod(_phase, end);
            if (_phase < 0.0) _phase += end;
            return;
        }
        _isDone = true;
        _phase = 0.0;
        if (_doneAction == DoneAction::freeNode) {
            _needsFree.store(true, std::memory_order_release);
        } else if (_doneAction == DoneAction::loop) {
            _isDone = false;
            _phase = end - 1.0;
        }
    }
}

// Audio

PlayBuffer::Audio::Audio(std::shared_ptr<QuenmoorBuffer> buffer, bool loop, TableInterpolation interpolation,
                         DoneAction doneAction, double startPos, ValidGeneratorInput rate,
                         ValidGeneratorInput trigger, ValidGeneratorInput mul, ValidGeneratorInput add)
    : Base(GeneratorConformance::audioGenerator, std::move(buffer), loop, interpolation, doneAction, startPos,
           std::move(rate), std::move(trigger), std::move(mul), std::move(add)) {}

// Both inputs are resolved before the buffer is taken up, so they are computed for the block even
// when there is nothing to play.
BlockView PlayBuffer::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const GeneratorOrScalar rate = resolveGeneratorOrScalar(_rateInput, _rateIsGenerator, graph, count);
    const GeneratorOrScalar trigger =
        resolveGeneratorOrScalar(_triggerInput, _triggerIsGenerator, graph, count);
    // A generator that delivers no channel reads 0 throughout.
    const double* rates = _rateIsGenerator ? (rate.samples ? rate.samples.data : zeroSamples()) : nullptr;
    const double* triggers =
        _triggerIsGenerator ? (trigger.samples ? trigger.samples.data : zeroSamples()) : nullptr;
    // Fetched once and used for the whole block, so the length and the samples read below belong
    // to the same buffer.
    QuenmoorBuffer* buffer = takeUpBuffer(graph);
    if (buffer == nullptr) {
        _result.fill(0.0, count);
        return _result.view();
    }
    const int64_t length = buffer->loopLength();
    for (int64_t i = 0; i < count; ++i) {
        // A constant trigger above 0 can restart only on the first sample it is seen: after that
        // the previous trigger equals it.
        const bool restarted = applyTrigger(triggers ? triggers[i] : trigger.scalar);
        if (restarted || !_isDone) {
            // All channels read at the same phase; advancing inside this loop would skew them
            // against each other.
            for (int64_t c = 0; c < _channelCount; ++c)
                _result.channel(c)[i] = interpolatedSample(*buffer, c, _phase, interpolation, loop);
            advance(rates ? rates[i] : rate.scalar, length);
        } else {
            for (int64_t c = 0; c < _channelCount; ++c)
                _result.channel(c)[i] = 0.0;
        }
    }
    // Also covers the silent samples after the end, so an add offset is still heard once playback
    // has finished.
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

// Control

PlayBuffer::Control::Control(std::shared_ptr<QuenmoorBuffer> buffer, bool loop,
                             TableInterpolation interpolation, DoneAction doneAction, double startPos,
                             ValidGeneratorInput rate, ValidGeneratorInput trigger, ValidGeneratorInput mul,
                             ValidGeneratorInput add)
    : Base(GeneratorConformance::blockRateControlGenerator, std::move(buffer), loop, interpolation,
           doneAction, startPos, std::move(rate), std::move(trigger), std::move(mul), std::move(add)) {}

BlockView PlayBuffer::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    // The last sample is addressed as count - 1 below, so an empty block must leave here, with the
    // state untouched.
    if (count <= 0) return _result.view();
    const double rate = lastGeneratorSampleOrFloat(_rateInput, _rateIsGenerator, graph, count);
    const double trigger = lastGeneratorSampleOrFloat(_triggerInput, _triggerIsGenerator, graph, count);
    applyTrigger(trigger);
    QuenmoorBuffer* buffer = takeUpBuffer(graph);
    double value = 0.0;
    if (buffer != nullptr && !_isDone) {
        value = interpolatedSample(*buffer, 0, _phase, interpolation, loop);
        advance(rate, buffer->loopLength());
    }
    // The ramp starts from the last value before the multiply-add. Starting from
    // previousOutputValue, which is taken after it, would apply mul and add to the start of the
    // ramp twice.
    double from = _rampTarget;
    fillScalarRampedResult(_result, from, value, count);
    _rampTarget = value;
    if (!_mulAdd.isIdentity) _mulAdd.apply(_result.channels(), 1, graph, count);
    previousOutputValue = _result.channel(0)[count - 1];
    return _result.view();
}

} // namespace QuenmoorSynth
