#include "QuenmoorSynth/generators/envelopes/EnvelopeGen.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"

#include <cmath>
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

void EnvelopeGen::Base::_didMake() {
    SynthesizerBase::_autoRegisterFreeProbe(std::shared_ptr<DoneActionWatchable>(shared_from_this(), this),
                                            _doneAction);
}

bool EnvelopeGen::Base::setEnvelope(const Envelope& envelope) {
    return _envInQueue.enqueue(EnvelopePacket(envelope));
}

void EnvelopeGen::Base::_applyPendingEnvelope() noexcept {
    std::optional<EnvelopePacket> packet = _envInQueue.dequeue();
    if (!packet) return;
    _packet = *packet;
    if (currentSegment >= _packet.segmentCount) {
        currentSegment = _packet.segmentCount > 0 ? _packet.segmentCount - 1 : 0;
        samplePos = 0;
    }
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
    reading.timeScale = timeScale > 0.0 ? timeScale : 0.0;
    if (_packet.loopNode == -1 && _packet.releaseNode == -1) {
        reading.gate = 1.0;
    } else if (_released) {
        reading.gate = 0.0;
    } else {
        const double gate = gateInput.floatValue(graph);
        if (gate <= 0.0) {
            _released = true;
            reading.gate = 0.0;
        } else {
            reading.gate = gate;
        }
    }
    return reading;
}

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
            _segStep = std::exp(_segCurve._paramCurve / n);
            _segCurrentExp = _segStep;
        } else {
            _segStep = 1.0;
            _segCurrentExp = _segCurve.endExp;
        }
        break;
    case EnvelopeSegmentCurve::Kind::trueExponential:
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
}

bool EnvelopeGen::Base::_segmentValue(const Reading& reading, double& value) noexcept {
    if (currentSegment >= _packet.segmentCount) return false;
    if (currentSegment != _segCachedIndex || reading.sampleRate != _segCachedSampleRate)
        _beginSegment(reading.sampleRate, reading.timeScale);
    const double n = _segSamples;
    double p = 1.0;
    if (n > 0.0) {
        p = static_cast<double>(samplePos + 1) / n;
        if (p > 1.0) p = 1.0;
    }
    const bool atEnd = p >= 1.0;
    const double s = _segStartLevel;
    const double r = _segRange;
    double v = 0.0;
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
    if (!(n > 0.0) || static_cast<double>(samplePos) >= n) {
        if (_packet.loopNode != -1 && currentSegment == _packet.loopNode && reading.gate > 0.0) {
            samplePos = 0;
            _segCachedIndex = -1;
        } else if (_packet.releaseNode != -1 && currentSegment == _packet.releaseNode && reading.gate > 0.0) {
            _heldAtRelease = true;
            _heldRawLevel = _packet._levels[static_cast<size_t>(_packet.releaseNode + 1)];
        } else {
            currentSegment += 1;
            samplePos = 0;
        }
    }
    value = reading.levelBias + reading.levelScale * v;
    return true;
}

void EnvelopeGen::Base::leaveHold() noexcept {
    _heldAtRelease = false;
    currentSegment = _packet.releaseNode + 1;
    samplePos = 0;
    _segCachedIndex = -1;
}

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
    const double finalValue = finalLevel(reading);
    double* out = _result.channel(0);
    for (int64_t i = 0; i < count; ++i) {
        if (isDone) {
            out[i] = finalValue;
            continue;
        }
        if (_heldAtRelease) {
            if (reading.gate > 0.0) {
                out[i] = heldLevel(reading);
                continue;
            }
            leaveHold();
        }
        double value = finalValue;
        if (currentSegment < _packet.segmentCount) {
            _segmentValue(reading, value);
        } else {
            switch (_doneAction) {
            case DoneAction::nothing:
                isDone = true;
                break;
            case DoneAction::freeNode:
                isDone = true;
                _needsFree.store(true, std::memory_order_release);
                break;
            case DoneAction::loop:
                restart();
                _segmentValue(reading, value);
                break;
            }
        }
        out[i] = value;
    }
    return _result.view();
}

// Control

EnvelopeGen::Control::Control(const Envelope& envelope, ValidGeneratorInput levelScale,
                              ValidGeneratorInput levelBias, ValidGeneratorInput timeScale,
                              ValidGeneratorInput gate, DoneAction doneAction)
    : Base(GeneratorConformance::controlGenerator, envelope, std::move(levelScale), std::move(levelBias),
           std::move(timeScale), std::move(gate), doneAction) {
    _setupSubBlockBuffer(1);
}

BlockView EnvelopeGen::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const uint64_t serial = graph.timing->segmentSerial();
    if (serial != _swapSerial) {
        _swapSerial = serial;
        _applyPendingEnvelope();
    }
    const Reading reading = _readInputs(graph);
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
        _segmentValue(reading, target);
    }
    double from = _rampTarget;
    fillScalarRampedResult(_result, from, target, count);
    previousOutputValue = target;
    _rampTarget = target;
    return _result.view();
}

} // namespace QuenmoorSynth
