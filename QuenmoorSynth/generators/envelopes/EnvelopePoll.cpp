/*
 * Looks envelope levels up by time and keeps no playing position, so the time input may jump or
 * run backwards. Each call first installs at most one queued packet, then reads its inputs and
 * maps time through _valueAtTime, so a whole block comes from a single envelope. The audio form
 * looks up each sample or fills the block with one value; the control form ramps to its new value
 * from the stored last one.
 */
#include "QuenmoorSynth/generators/envelopes/EnvelopePoll.hpp"

#include <utility>

namespace QuenmoorSynth {

namespace {

GeneratorBase* audioRateGenerator(const ValidGeneratorInput& input) {
    GeneratorBase* generator = input.generator();
    return generator != nullptr && generator->rate() == ProcessingRate::audio ? generator : nullptr;
}

} // namespace

// _audioTimeInput is taken from the member timeInput, so timeInput must stay declared ahead of it
// in the class.
EnvelopePoll::Base::Base(GeneratorConformance conformance, const Envelope& envelope, ValidGeneratorInput time,
                         ValidGeneratorInput levelScale, ValidGeneratorInput levelBias)
    : GeneratorBase(conformance, 1)
    , _packet(envelope)
    , timeInput(time._resolvedInput())
    , levelScaleInput(levelScale._resolvedInput())
    , levelBiasInput(levelBias._resolvedInput())
    , _audioTimeInput(audioRateGenerator(timeInput)) {}

bool EnvelopePoll::Base::setEnvelope(const Envelope& envelope) {
    // The packet is built before the enqueue, so an envelope that fails to pack leaves the queue
    // as it was.
    return _envInQueue.enqueue(EnvelopePacket(envelope));
}

void EnvelopePoll::Base::_applyPendingEnvelope() noexcept {
    if (std::optional<EnvelopePacket> packet = _envInQueue.dequeue()) _packet = *packet;
}

// With levels 0, 1, 0 and linear segments of 1 s and 2 s, t = 2 passes the first segment, giving
// start = 1 and p = (2 - 1) / 2 = 0.5, so the value is 0.5.
double EnvelopePoll::Base::_valueAtTime(double t) const noexcept {
    const int64_t segments = _packet.segmentCount;
    if (segments <= 0 || t <= 0.0) return _packet._levels[0];
    if (t >= _packet.totalDuration) return _packet._levels[static_cast<size_t>(segments)];
    double start = 0.0;
    int64_t i = 0;
    // Stopping at segments - 1 keeps i on a real segment even when rounding lets t pass every end.
    // A time exactly on a boundary belongs to the later segment, at p = 0.
    for (; i < segments - 1; ++i) {
        const double duration = _packet._durations[static_cast<size_t>(i)];
        if (t < start + duration) break;
        start += duration;
    }
    const double duration = _packet._durations[static_cast<size_t>(i)];
    double p = 1.0;
    if (duration > 0.0) {
        p = (t - start) / duration;
        if (p > 1.0) p = 1.0;
    }
    const double from = _packet._levels[static_cast<size_t>(i)];
    const double to = _packet._levels[static_cast<size_t>(i + 1)];
    return EnvelopeSegmentCurve(_packet.curve(i)).interpolate(from, to - from, p);
}

EnvelopePoll::Audio::Audio(const Envelope& envelope, ValidGeneratorInput time, ValidGeneratorInput levelScale,
                           ValidGeneratorInput levelBias)
    : Base(GeneratorConformance::audioGenerator, envelope, std::move(time), std::move(levelScale),
           std::move(levelBias)) {}

BlockView EnvelopePoll::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    _applyPendingEnvelope();
    const double scale = levelScaleInput.floatValue(graph);
    const double bias = levelBiasInput.floatValue(graph);
    double* out = _result.channel(0);
    if (_audioTimeInput != nullptr) {
        // A time block without a channel, or shorter than the segment, reads time 0 where it has no samples.
        const ChannelView time = _audioTimeInput->calculatedSamples(graph, count).firstChannel();
        for (int64_t i = 0; i < count; ++i)
            out[i] = bias + scale * _valueAtTime(time ? sampleOrZero(time.data, i, time.length) : 0.0);
    } else {
        const double value = bias + scale * _valueAtTime(timeInput.floatValue(graph));
        for (int64_t i = 0; i < count; ++i)
            out[i] = value;
    }
    return _result.view();
}

EnvelopePoll::Control::Control(const Envelope& envelope, ValidGeneratorInput time,
                               ValidGeneratorInput levelScale, ValidGeneratorInput levelBias)
    : Base(GeneratorConformance::controlGenerator, envelope, std::move(time), std::move(levelScale),
           std::move(levelBias)) {
    _setupSubBlockBuffer(1);
}

BlockView EnvelopePoll::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    _applyPendingEnvelope();
    const double time = timeInput.floatValue(graph);
    const double scale = levelScaleInput.floatValue(graph);
    const double bias = levelBiasInput.floatValue(graph);
    const double target = bias + scale * _valueAtTime(time);
    // The stored target already includes scale and bias, so a change in either is ramped as well.
    double from = _rampTarget;
    fillScalarRampedResult(_result, from, target, count);
    previousOutputValue = target;
    _rampTarget = target;
    return _result.view();
}

} // namespace QuenmoorSynth
