/*
 * Plays an envelope, a chain of segments between levels, as an audio signal or as a control value
 * ramped across each block. Base keeps the play position (currentSegment, samplePos) and a cache
 * of the current segment's constants and running products; _beginSegment fills the cache,
 * _segmentRun or _segmentValue moves through it, and _endSegment repeats the segment, holds or
 * goes on. The running products belong to one samplePos, so both must advance together. Audio
 * renders whole runs and can compute several envelopes side by side, while Control steps sample by
 * sample and keeps the last value. A queued envelope has to be installed before the inputs are
 * read, because its nodes decide whether the gate counts.
 */
#include "QuenmoorSynth/generators/envelopes/EnvelopeGen.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"

#include "QuenmoorSynth/graph/RenderTiming.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

namespace QuenmoorSynth {

EnvelopeGen::Base::Base(GeneratorConformance conformance, const Envelope& envelope,
                        ValidGeneratorInput levelScale, ValidGeneratorInput levelBias,
                        ValidGeneratorInput timeScale, ValidGeneratorInput gate, DoneAction doneAction)
    : GeneratorBase(conformance, 1)
    , _packet(envelope)
    , levelScaleInput(levelScale._resolvedInput())
    , levelBiasInput(levelBias._resolvedInput())
    , timeScaleInput(timeScale._resolvedInput())
    , gateInput(gate._resolvedInput())
    , _doneAction(doneAction) {}

// shared_from_this needs an owning shared_ptr, which does not exist yet inside the constructor.
// The aliasing pointer shares ownership of the whole generator while pointing at its
// DoneActionWatchable part.
void EnvelopeGen::Base::_didMake() {
    SynthesizerBase::_autoRegisterFreeProbe(std::shared_ptr<DoneActionWatchable>(shared_from_this(), this),
                                            _doneAction);
}

// The packet is built here, in the caller, and the result is the queue's answer.
// _applyPendingEnvelope takes one packet per call, so several queued envelopes are installed one
// after another, not merged.
bool EnvelopeGen::Base::setEnvelope(const Envelope& envelope) {
    return _envInQueue.enqueue(EnvelopePacket(envelope));
}

void EnvelopeGen::Base::_applyPendingEnvelope() noexcept {
    std::optional<EnvelopePacket> packet = _envInQueue.dequeue();
    if (!packet) return;
    _packet = *packet;
    // The position is kept where the new envelope has that segment. Otherwise play goes to the
    // start of the new last segment: at segment 5, an envelope of 3 segments continues at segment
    // 2.
    if (currentSegment >= _packet.segmentCount) {
        currentSegment = _packet.segmentCount > 0 ? _packet.segmentCount - 1 : 0;
        samplePos = 0;
    }
    // No segment has index -1, so the next use rebuilds the cache from the new levels and
    // durations. Clearing isDone lets a finished generator play again; the gate latch _released is
    // left as it is.
    _segCachedIndex = -1;
    isDone = false;
    _heldAtRelease = false;
}

EnvelopeGen::Base::Reading EnvelopeGen::Base::_readInputs(const SynthGraph& graph) {
    Reading reading{};
    reading.sampleRate = graph.engine->sampleRate();
    reading.levelScale = levelScaleInput.floatValue(graph);
    reading.levelBias = levelBiasInput.floatValue(graph);
    const double timeScale = timeScaleInput.floatValue(graph);
    // A negative or NaN scale fails the comparison and becomes 0, which makes segments one sample
    // long.
    reading.timeScale = timeScale > 0.0 ? timeScale : 0.0;
    // Without a loop or release node nothing waits for the gate, so it counts as open and its
    // input is not read.
    if (_packet.loopNode == -1 && _packet.releaseNode == -1) {
        reading.gate = 1.0;
    } else if (_released) {
        reading.gate = 0.0;
    } else {
        const double gate = gateInput.floatValue(graph);
        if (gate <= 0.0) {
            // The release is latched: once the gate has been read at or below 0, later calls
            // report 0 without reading the input, and reopening the gate does not restart the loop
            // or the hold.
            _released = true;
            reading.gate = 0.0;
        } else {
            reading.gate = gate;
        }
    }
    return reading;
}

// Fills the cache for currentSegment. The time scale goes into the length here, so a change in
// mid-segment takes effect at the next rebuild. A segment runs from level i to level i + 1, so
// there is one more level than segments. A duration of 0.01 s at time scale 2 and 48000 Hz gives
// 960 samples.
void EnvelopeGen::Base::_beginSegment(double sampleRate, double timeScale) noexcept {
    const int64_t i = currentSegment;
    if (i >= _packet.segmentCount) return;
    _segCachedIndex = i;
    _segCachedSampleRate = sampleRate;
    const double start = _packet._levels[static_cast<size_t>(i)];
    const double end = _packet._levels[static_cast<size_t>(i + 1)];
    _segStartLevel = start;
    _segRange = end - start;
    const double samples = timeScale * _packet._durations[static_cast<size_t>(i)] * sampleRate;
    // A length that is not a number would never end the segment: it lasts one sample, like a zero length.
    _segSamples = std::isnan(samples) ? 0.0 : samples;
    const double n = _segSamples;
    _segCurve = EnvelopeSegmentCurve(_packet.curve(i));
    switch (_segCurve.kind) {
    case EnvelopeSegmentCurve::Kind::parametric:
        _segDenom = _segCurve.denom;
        _segEndExp = _segCurve.endExp;
        if (n > 0.0) {
            // After k samples the product is exp(c·k / N), with c = _paramCurve. It starts at one
            // step, not at 1, because the first sample lies at position 1 / N: for c = 2 and N = 4
            // the samples before the last use exp(0.5), exp(1) and exp(1.5).
            _segStep = std::exp(_segCurve._paramCurve / n);
            _segCurrentExp = _segStep;
        } else {
            _segStep = 1.0;
            _segCurrentExp = _segCurve.endExp;
        }
        break;
    case EnvelopeSegmentCurve::Kind::trueExponential:
        // A constant ratio can't start from, reach or cross zero, so such a pair of levels, like
        // an empty length, falls back to a straight line. From 1 to 16 in 4 samples the step is 2,
        // giving 2, 4, 8 and then the end level 16.
        if (start != 0.0 && end != 0.0 && (start > 0.0) == (end > 0.0) && n > 0.0) {
            _segStep = std::pow(end / start, 1.0 / n);
            _segCurrentExp = start * _segStep;
            _segEndExp = end;
        } else {
            _segStep = 1.0;
            _segCurrentExp = start;
            _segEndExp = end;
            _segCurve = EnvelopeSegmentCurve(EnvelopeCurve::lin());
        }
        break;
    case EnvelopeSegmentCurve::Kind::sine:
    case EnvelopeSegmentCurve::Kind::welch:
        // The sine shape covers half a turn and welch a quarter: for N = 4 the angle per sample is
        // π/4 or π/8. A zero length needs no oscillator, because its one sample takes the end
        // value.
        if (n > 0.0) {
            const double w = _segCurve.kind == EnvelopeSegmentCurve::Kind::sine
                                 ? std::numbers::pi / n
                                 : std::numbers::pi / (2.0 * n);
            _segOscCosStep = _segOscCos = std::cos(w);
            _segOscSinStep = _segOscSin = std::sin(w);
        }
        break;
    default:
        break;
    }
    _segSlope = n > 0.0 ? _segRange / n : 0.0;
}

// Yields one sample and moves on by one; Control uses it. Past the last segment it returns false
// and leaves value untouched.
bool EnvelopeGen::Base::_segmentValue(const Reading& reading, double& value) noexcept {
    if (currentSegment >= _packet.segmentCount) return false;
    if (currentSegment != _segCachedIndex || reading.sampleRate != _segCachedSampleRate)
        _beginSegment(reading.sampleRate, reading.timeScale);
    const double n = _segSamples;
    double p = 1.0;
    if (n > 0.0) {
        // Positions count from 1, so the last sample lands on the end level: N = 4 gives 0.25,
        // 0.5, 0.75, 1. A fractional N = 2.5 gives 0.4, 0.8 and then 1.2, cut to 1.
        p = static_cast<double>(samplePos + 1) / n;
        if (p > 1.0) p = 1.0;
    }
    // The end sample uses the stored end value, not the running product, so rounding gathered over
    // a long segment does not shift the level reached.
    const bool atEnd = p >= 1.0;
    const double s = _segStartLevel;
    const double r = _segRange;
    double v = 0.0;
    // Advances the angle by one step with the angle-sum formulas, which spares a sin and cos per
    // sample. Both old values are copied first because each new one needs the two of them.
    const auto rotate = [&] {
        const double c = _segOscCos;
        const double sn = _segOscSin;
        _segOscCos = c * _segOscCosStep - sn * _segOscSinStep;
        _segOscSin = sn * _segOscCosStep + c * _segOscSinStep;
    };
    switch (_segCurve.kind) {
    case EnvelopeSegmentCurve::Kind::parametric: {
        const double x = atEnd ? _segEndExp : _segCurrentExp;
        v = s + (1.0 - x) * r / _segDenom;
        if (!atEnd) _segCurrentExp *= _segStep;
        break;
    }
    case EnvelopeSegmentCurve::Kind::trueExponential:
        v = atEnd ? _segEndExp : _segCurrentExp;
        if (!atEnd) _segCurrentExp *= _segStep;
        break;
    case EnvelopeSegmentCurve::Kind::sine: {
        const double c = atEnd ? -1.0 : _segOscCos;
        v = s + (1.0 - c) * r * 0.5;
        if (!atEnd) rotate();
        break;
    }
    case EnvelopeSegmentCurve::Kind::welch:
        // A falling segment mirrors a rising one in time: halfway, 0 to 1 and 1 to 0 both stand at
        // about 0.707.
        if (r >= 0.0)
            v = s + r * (atEnd ? 1.0 : _segOscSin);
        else
            v = s + r * (1.0 - (atEnd ? 0.0 : _segOscCos));
        if (!atEnd) rotate();
        break;
    default:
        v = _segCurve.interpolate(s, r, p);
        break;
    }

    samplePos += 1;
    // The negated test also catches a zero length, which ends after this one sample. samplePos has
    // to be raised first, since _endSegment may set it back to 0.
    if (!(n > 0.0) || static_cast<double>(samplePos) >= n) _endSegment(reading);
    value = reading.levelBias + reading.levelScale * v;
    return true;
}

// Decides what follows the last sample of a segment. With the gate open, the loop node replays its
// own segment, and the release node holds its end level. If both name the same segment, the loop
// wins because it is tested first.
void EnvelopeGen::Base::_endSegment(const Reading& reading) noexcept {
    if (_packet.loopNode != -1 && currentSegment == _packet.loopNode && reading.gate > 0.0) {
        samplePos = 0;
        // The index stays the same on a repeat, so the cache must be dropped by hand; otherwise
        // the running products would carry on from their end.
        _segCachedIndex = -1;
    } else if (_packet.releaseNode != -1 && currentSegment == _packet.releaseNode && reading.gate > 0.0) {
        _heldAtRelease = true;
        // Stored without scale and bias, so the hold still follows level inputs that change from
        // block to block. currentSegment stays on the release node until leaveHold.
        _heldRawLevel = _packet._levels[static_cast<size_t>(_packet.releaseNode + 1)];
    } else {
        // The new index differs from the cached one, which is enough to trigger a rebuild.
        currentSegment += 1;
        samplePos = 0;
    }
}

// Callers first check that currentSegment is below segmentCount; past the end _beginSegment
// returns early and the old cache would remain.
void EnvelopeGen::Base::_ensureSegment(const Reading& reading) noexcept {
    if (currentSegment != _segCachedIndex || reading.sampleRate != _segCachedSampleRate)
        _beginSegment(reading.sampleRate, reading.timeScale);
}

// Counts the samples from samplePos up to, but not including, the segment's last one. N = 4 at
// position 0 gives 3, and N = 2.5 gives 2. A result of 0 means the next sample is the end sample.
int64_t EnvelopeGen::Base::_interiorLeft() const noexcept {
    const double n = _segSamples;
    if (!(n > 0.0)) return 0;
    // Sample k is the last when (k + 1) / N reaches 1, that is when k + 1 >= N: k = ceil(N) - 1. Lengths
    // beyond any block count are cut short of overflowing the index.
    constexpr double longest = 4.0e18;
    const int64_t last = n < longest ? static_cast<int64_t>(std::ceil(n)) - 1 : static_cast<int64_t>(longest);
    return last > samplePos ? last - samplePos : 0;
}

// Uses the same expressions as the end branches of _segmentValue, with the cosine at -1 or 0 and
// the sine at 1 written in. Keep the two alike, so that audio and control output reach the same
// level.
double EnvelopeGen::Base::_segmentEndValue() const noexcept {
    const double s = _segStartLevel;
    const double r = _segRange;
    switch (_segCurve.kind) {
    case EnvelopeSegmentCurve::Kind::parametric:
        return s + (1.0 - _segEndExp) * r / _segDenom;
    case EnvelopeSegmentCurve::Kind::trueExponential:
        return _segEndExp;
    case EnvelopeSegmentCurve::Kind::sine:
        return s + (1.0 - -1.0) * r * 0.5;
    case EnvelopeSegmentCurve::Kind::welch:
        return r >= 0.0 ? s + r * 1.0 : s + r * (1.0 - 0.0);
    default:
        return _segCurve.interpolate(s, r, 1.0);
    }
}

namespace {

/// The sample count k + 1 of the run's sample i, exact (runs are at most a block long and positions below
/// 2^53), converted from 32 bits so that the loop vectorises.
inline double position(double first, int64_t i) noexcept {
    return first + static_cast<double>(static_cast<int32_t>(i));
}

} // namespace

// Writes samples of the current segment alone and returns how many, at least one when count is at
// least 1; render relies on that to get ahead. With N = 4 from the start and count 10 it writes 3
// interior samples and the end sample and returns 4.
int64_t EnvelopeGen::Base::_segmentRun(const Reading& reading, double* out, int64_t count) noexcept {
    _ensureSegment(reading);
    const int64_t interior = std::min(_interiorLeft(), count);
    const double scale = reading.levelScale;
    const double bias = reading.levelBias;
    const double s = _segStartLevel;
    const double r = _segRange;
    const double n = _segSamples;
    const double first = static_cast<double>(samplePos + 1);
    switch (_segCurve.kind) {
    case EnvelopeSegmentCurve::Kind::linear: {
        const double slope = _segSlope;
        for (int64_t i = 0; i < interior; ++i)
            out[i] = bias + scale * (s + slope * position(first, i));
        break;
    }
    case EnvelopeSegmentCurve::Kind::parametric: {
        // The product works in a local and is stored back after the loop, so the next call resumes
        // at the following sample.
        double x = _segCurrentExp;
        const double step = _segStep;
        const double denom = _segDenom;
        for (int64_t i = 0; i < interior; ++i) {
            out[i] = bias + scale * (s + (1.0 - x) * r / denom);
            x *= step;
        }
        _segCurrentExp = x;
        break;
    }
    case EnvelopeSegmentCurve::Kind::trueExponential: {
        double x = _segCurrentExp;
        const double step = _segStep;
        for (int64_t i = 0; i < interior; ++i) {
            out[i] = bias + scale * x;
            x *= step;
        }
        _segCurrentExp = x;
        break;
    }
    case EnvelopeSegmentCurve::Kind::sine:
    case EnvelopeSegmentCurve::Kind::welch: {
        double c = _segOscCos;
        double sn = _segOscSin;
        const double cs = _segOscCosStep;
        const double ss = _segOscSinStep;
        const bool sine = _segCurve.kind == EnvelopeSegmentCurve::Kind::sine;
        for (int64_t i = 0; i < interior; ++i) {
            const double v = sine ? s + (1.0 - c) * r * 0.5 : (r >= 0.0 ? s + r * sn : s + r * (1.0 - c));
            out[i] = bias + scale * v;
            // The new cosine waits in nc because the sine on the next line still needs the old
            // one.
            const double nc = c * cs - sn * ss;
            sn = sn * cs + c * ss;
            c = nc;
        }
        _segOscCos = c;
        _segOscSin = sn;
        break;
    }
    case EnvelopeSegmentCurve::Kind::squared:
        for (int64_t i = 0; i < interior; ++i) {
            const double p = position(first, i) / n;
            out[i] = bias + scale * (s + (r * p) * p);
        }
        break;
    case EnvelopeSegmentCurve::Kind::cubed:
        for (int64_t i = 0; i < interior; ++i) {
            const double p = position(first, i) / n;
            out[i] = bias + scale * (s + ((r * p) * p) * p);
        }
        break;
    case EnvelopeSegmentCurve::Kind::step:
    case EnvelopeSegmentCurve::Kind::hold: {
        // A step is at its end level from the first sample, while a hold stays on the start level
        // throughout the interior.
        const double v = bias + scale * (_segCurve.kind == EnvelopeSegmentCurve::Kind::step ? s + r : s);
        for (int64_t i = 0; i < interior; ++i)
            out[i] = v;
        break;
    }
    }
    samplePos += interior;
    // The end sample doesn't fit in this call. The next one finds no interior left and writes the
    // end sample first.
    if (interior == count) return count;
    out[interior] = bias + scale * _segmentEndValue();
    samplePos += 1;
    _endSegment(reading);
    return interior + 1;
}

// Goes on to the segment after the release node. That index may equal segmentCount, in which case
// the callers treat the envelope as finished.
void EnvelopeGen::Base::leaveHold() noexcept {
    _heldAtRelease = false;
    currentSegment = _packet.releaseNode + 1;
    samplePos = 0;
    _segCachedIndex = -1;
}

// Dropping the cache matters for an envelope of one segment, whose index would still match. The
// gate latch is not reset, so a released envelope replays with its gate closed.
void EnvelopeGen::Base::restart() noexcept {
    currentSegment = 0;
    samplePos = 0;
    _segCachedIndex = -1;
    _heldAtRelease = false;
}

// Audio

EnvelopeGen::Audio::Audio(const Envelope& envelope, ValidGeneratorInput levelScale,
                          ValidGeneratorInput levelBias, ValidGeneratorInput timeScale,
                          ValidGeneratorInput gate, DoneAction doneAction)
    : Base(GeneratorConformance::audioGenerator, envelope, std::move(levelScale), std::move(levelBias),
           std::move(timeScale), std::move(gate), doneAction) {}

BlockView EnvelopeGen::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    _applyPendingEnvelope();
    const Reading reading = _readInputs(graph);
    render(reading, _result.channel(0), count);
    return _result.view();
}

// Each pass either writes samples or changes state so that the next pass can. A closed gate
// therefore leaves the hold, and the following segment already sounds in the same sample.
void EnvelopeGen::Audio::render(const Reading& reading, double* out, int64_t count) noexcept {
    const double finalValue = finalLevel(reading);
    for (int64_t i = 0; i < count;) {
        if (isDone) {
            std::fill(out + i, out + count, finalValue);
            return;
        }
        if (_heldAtRelease) {
            // The gate is read once per call: open, the hold lasts the whole rest of the block.
            if (reading.gate > 0.0) {
                std::fill(out + i, out + count, heldLevel(reading));
                return;
            }
            leaveHold();
        }
        if (currentSegment < _packet.segmentCount) {
            i += _segmentRun(reading, out + i, count - i);
            continue;
        }
        switch (_doneAction) {
        case DoneAction::nothing:
            isDone = true;
            out[i++] = finalValue;
            break;
        case DoneAction::freeNode:
            isDone = true;
            // The release order makes the writes before this one visible to a thread that reads
            // the flag with acquire.
            _needsFree.store(true, std::memory_order_release);
            out[i++] = finalValue;
            break;
        case DoneAction::loop:
            // Segment 0 plays in this same sample; an envelope without segments holds its final level.
            restart();
            // This write also moves i on; without it an empty envelope would restart forever
            // inside the loop.
            if (_packet.segmentCount == 0) out[i++] = finalValue;
            break;
        }
    }
}

// Returns how many samples can pass before an event: a segment's end, leaving the hold or the done
// action. 0 means the event falls on the next sample. It also brings the segment cache up to date,
// which _computeInterleaved needs before it copies the running products.
int64_t EnvelopeGen::Audio::steadyLeft(const Reading& reading) noexcept {
    constexpr int64_t always = std::numeric_limits<int64_t>::max();
    if (isDone) return always;
    if (_heldAtRelease) return reading.gate > 0.0 ? always : 0;
    if (currentSegment >= _packet.segmentCount) return 0;
    _ensureSegment(reading);
    return _interiorLeft();
}

namespace {

/// One envelope's share of a run in a multiplicative curve, copied out of it and back.
struct MultiplicativeRun {
    // The running product for the next sample; the updated value is left here for the caller to
    // store back.
    double x;
    double step;
    double s;
    double r;
    double denom;
    double scale;
    double bias;
    double* out;
};

/// `count` interior samples of up to four envelopes in one multiplicative curve, side by side, so that
/// their multiplication chains overlap; each sample is the one _segmentRun gives.
template <bool parametric, int voices>
void multiplicativeTogether(MultiplicativeRun* run, int64_t count) noexcept {
    // The products run in a local array because writes through out could alias run[j].x, both
    // being double, and would force a reload at each step.
    double x[voices];
    for (int j = 0; j < voices; ++j)
        x[j] = run[j].x;
    for (int64_t i = 0; i < count; ++i) {
#pragma GCC unroll 4
        for (int j = 0; j < voices; ++j) {
            const MultiplicativeRun& e = run[j];
            const double v = parametric ? e.s + (1.0 - x[j]) * e.r / e.denom : x[j];
            e.out[i] = e.bias + e.scale * v;
            x[j] *= e.step;
        }
    }
    for (int j = 0; j < voices; ++j)
        run[j].x = x[j];
}

template <bool parametric>
void multiplicativeRun(MultiplicativeRun* run, int64_t voices, int64_t count) noexcept {
    // Works in groups of four with the rest as a smaller group: 7 voices run as 4 and 3. The group
    // size is a template argument, so the inner loop has a fixed length.
    for (int64_t j = 0; j < voices; j += 4) {
        switch (std::min<int64_t>(4, voices - j)) {
        case 1:
            multiplicativeTogether<parametric, 1>(run + j, count);
            break;
        case 2:
            multiplicativeTogether<parametric, 2>(run + j, count);
            break;
        case 3:
            multiplicativeTogether<parametric, 3>(run + j, count);
            break;
        default:
            multiplicativeTogether<parametric, 4>(run + j, count);
            break;
        }
    }
}

} // namespace

// Computes several envelopes in one pass with the same steps as _computeSamples for each. The cast
// below requires each member to be an Audio.
void EnvelopeGen::Audio::_computeInterleaved(const SynthGraph& graph, int64_t count,
                                             GeneratorBase* const* members, int64_t memberCount) {
    if (count < 1) return;
    const uint64_t serial = graph.timing->segmentSerial();
    Audio* together[InterleavedGenerator::maxMembers];
    Reading readings[InterleavedGenerator::maxMembers];
    int64_t n = 0;
    for (int64_t m = 0; m < memberCount && n < InterleavedGenerator::maxMembers; ++m) {
        auto* envelope = static_cast<Audio*>(members[m]);
        // A member listed twice would advance twice, and one already computed under this serial
        // would advance again. Members with inputs other than plain numbers are left out as well.
        if (isAmong(together, n, envelope) || envelope->_segmentSerial == serial ||
            envelope->_computationReads().kind != ComputationReads::Kind::ownStateOnly)
            continue;
        // From here on the member is computed: installing an envelope and latching the gate happen once.
        envelope->_checkCount(count);
        envelope->_applyPendingEnvelope();
        readings[n] = envelope->_readInputs(graph);
        together[n++] = envelope;
    }

    // In step: every member renders the samples up to the first event any of them meets, so members in one
    // multiplicative curve can share a loop over them; the events go sample by sample.
    for (int64_t i = 0; i < count;) {
        int64_t run = count - i;
        // With 64 samples left and members 100, 30 and endlessly steady, the run is 30 samples.
        for (int64_t j = 0; j < n; ++j)
            run = std::min(run, together[j]->steadyLeft(readings[j]));
        if (run == 0) {
            // At least one member has an event on this sample. All of them render just this one,
            // so they stay at the same i.
            for (int64_t j = 0; j < n; ++j)
                together[j]->render(readings[j], together[j]->_result.channel(0) + i, 1);
            ++i;
            continue;
        }
        const auto kind = together[0]->_segCurve.kind;
        const bool multiplicative = kind == EnvelopeSegmentCurve::Kind::parametric ||
                                    kind == EnvelopeSegmentCurve::Kind::trueExponential;
        bool shared = n >= 2 && multiplicative;
        for (int64_t j = 0; j < n && shared; ++j) {
            const Audio& e = *together[j];
            // A finished or held member still has the curve kind of its last segment in the cache,
            // so its state must be tested as well as its kind.
            shared = !e.isDone && !e._heldAtRelease && e._segCurve.kind == kind;
        }
        if (shared) {
            MultiplicativeRun runs[InterleavedGenerator::maxMembers];
            for (int64_t j = 0; j < n; ++j) {
                const Audio& e = *together[j];
                runs[j] = MultiplicativeRun{e._segCurrentExp,      e._segStep,
                                            e._segStartLevel,      e._segRange,
                                            e._segDenom,           readings[j].levelScale,
                                            readings[j].levelBias, together[j]->_result.channel(0) + i};
            }
            if (kind == EnvelopeSegmentCurve::Kind::parametric)
                multiplicativeRun<true>(runs, n, run);
            else
                multiplicativeRun<false>(runs, n, run);
            for (int64_t j = 0; j < n; ++j) {
                // The product and the position are stored back together. The run stops short of
                // each segment's end sample, so _endSegment isn't due here.
                together[j]->_segCurrentExp = runs[j].x;
                together[j]->samplePos += run;
            }
        } else {
            for (int64_t j = 0; j < n; ++j)
                together[j]->render(readings[j], together[j]->_result.channel(0) + i, run);
        }
        i += run;
    }
    for (int64_t j = 0; j < n; ++j) {
        // Marks the member as computed under this serial, which the selection above tests.
        together[j]->_segmentSerial = serial;
        together[j]->_cachedResult = together[j]->_result.view();
    }
}

ComputationReads EnvelopeGen::Audio::_computationReads() const noexcept {
    return isPlainNumber(levelScaleInput) && isPlainNumber(levelBiasInput) && isPlainNumber(timeScaleInput) &&
                   isPlainNumber(gateInput)
               ? ComputationReads::ownState()
               : ComputationReads::anything();
}

// Control

EnvelopeGen::Control::Control(const Envelope& envelope, ValidGeneratorInput levelScale,
                              ValidGeneratorInput levelBias, ValidGeneratorInput timeScale,
                              ValidGeneratorInput gate, DoneAction doneAction)
    : Base(GeneratorConformance::controlGenerator, envelope, std::move(levelScale), std::move(levelBias),
           std::move(timeScale), std::move(gate), doneAction) {
    _setupSubBlockBuffer(1);
}

// Advances the envelope by up to count samples but keeps the last value, then fills the block with
// a ramp from the previous target to that one. Its running time thus follows the sample count
// although it yields one new level per call.
BlockView EnvelopeGen::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const uint64_t serial = graph.timing->segmentSerial();
    // Several calls may share one serial; the check lets at most one queued envelope in during
    // that time.
    if (serial != _swapSerial) {
        _swapSerial = serial;
        _applyPendingEnvelope();
    }
    const Reading reading = _readInputs(graph);
    // Starts from the last target, so a call in which no step yields a value keeps the level.
    double target = _rampTarget;
    bool produced = false;
    if (_heldAtRelease) {
        if (reading.gate > 0.0) {
            target = heldLevel(reading);
            produced = true;
        } else {
            leaveHold();
        }
    }
    // Catching an envelope without segments here keeps the loop below from restarting with nothing
    // to play.
    if (!produced && (isDone || _packet.segmentCount == 0)) {
        target = finalLevel(reading);
        produced = true;
    }
    for (int64_t step = 0; !produced && step < count; ++step) {
        // Each step stops the advance or yields the latest value; the loop ends once one stops it.
        if (_heldAtRelease) {
            target = heldLevel(reading);
            break;
        }
        if (currentSegment >= _packet.segmentCount) {
            if (_doneAction == DoneAction::loop) {
                restart();
                continue;
            }
            isDone = true;
            if (_doneAction == DoneAction::freeNode) _needsFree.store(true, std::memory_order_release);
            target = finalLevel(reading);
            break;
        }
        // The bounds test above has passed, so this call yields a value. Each step overwrites
        // target, but none can be left out because the running products move one sample at a time.
        _segmentValue(reading, target);
    }
    double from = _rampTarget;
    fillScalarRampedResult(_result, from, target, count);
    previousOutputValue = target;
    // The next block's ramp starts here, which keeps the output continuous from block to block.
    _rampTarget = target;
    return _result.view();
}

} // namespace QuenmoorSynth
