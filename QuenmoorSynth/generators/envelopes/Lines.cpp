/*
 * Computes ramps one segment at a time: each call works out the value due at the segment's end,
 * and rampFromLastTarget fills the samples from the previous target. Both line types share
 * computeLine, which keeps the position, clamps the fraction and handles the end; they supply just
 * the curve as a lambda. RateRamp keeps an accumulator instead and has no end. _rampTarget links
 * one segment to the next, so a jump must set it along with the position or accumulator.
 */
#include "QuenmoorSynth/generators/envelopes/Lines.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"
#include "QuenmoorSynth/graph/ControlRamp.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"

#include <cmath>
#include <utility>

namespace QuenmoorSynth {

LineBase::LineBase(double start, double end, double dur, DoneAction doneAction, ValidGeneratorInput mul,
                   ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::blockRateControlGenerator, 1)
    , start(start)
    , end(end)
    , dur(dur)
    , _doneAction(doneAction)
    , _mulAdd(std::move(mul), std::move(add))
    , _rampTarget(start) {
    // Written as >= so that a NaN duration fails too.
    QM_PRECONDITION(dur >= 0.0, "a line's duration must be 0 or more");
    previousOutputValue = start;
}

// The pointer shares ownership with the generator while pointing at its DoneActionWatchable part.
// shared_from_this needs an existing owner, so this cannot move into the constructor.
void LineBase::_didMake() {
    SynthesizerBase::_autoRegisterFreeProbe(std::shared_ptr<DoneActionWatchable>(shared_from_this(), this),
                                            _doneAction);
}

template <class ValueAt>
BlockView LineBase::computeLine(const SynthGraph& graph, int64_t count, ValueAt valueAt) {
    _checkCount(count);
    if (!_durInitialized) {
        _durSamples = dur * graph.engine->sampleRate();
        _durInitialized = true;
    }
    double target = end;
    bool ended = false;
    // Once done, ended stays false, so the done action fires a single time.
    if (_isDone) {
        target = end;
    } else if (_durSamples <= 0.0) {
        ended = true;
    } else {
        _pos += count;
        // With a duration of 100 samples and segments of 64, f is 0.64, then 1.28 clamped to 1. A
        // looping line restarts from 0 there, so each pass takes 128 samples.
        double f = static_cast<double>(_pos) / _durSamples;
        if (f >= 1.0) {
            f = 1.0;
            ended = true;
        }
        target = valueAt(f);
    }
    rampFromLastTarget(_result, _rampTarget, target, previousOutputValue, _mulAdd, graph, count);
    // A segment without samples must not fire the done action, which a zero duration would
    // otherwise trigger here.
    if (count < 1) return _result.view();
    if (ended) {
        switch (_doneAction) {
        case DoneAction::nothing:
            _isDone = true;
            break;
        case DoneAction::freeNode:
            _isDone = true;
            _needsFree.store(true, std::memory_order_release);
            break;
        case DoneAction::loop:
            _pos = 0;
            _isDone = false;
            // Without this the next segment would ramp down from the old end instead of jumping to
            // start.
            _rampTarget = start;
            break;
        }
    }
    return _result.view();
}

Line::Control::Control(double start, double end, double dur, DoneAction doneAction, ValidGeneratorInput mul,
                       ValidGeneratorInput add)
    : LineBase(start, end, dur, doneAction, std::move(mul), std::move(add)) {}

BlockView Line::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    return computeLine(graph, count, [this](double f) { return start + (end - start) * f; });
}

namespace {

double checkedExponentialEnds(double start, double end) {
    QM_PRECONDITION(start != 0.0 && end != 0.0 && (start > 0.0) == (end > 0.0),
                    "an exponential line's ends must be non-zero and of one sign");
    return start > 0.0 ? 1.0 : -1.0;
}

} // namespace

// _sign is declared before the logarithms, so the ends are checked before std::log sees them.
ExponentialLine::Control::Control(double start, double end, double dur, DoneAction doneAction,
                                  ValidGeneratorInput mul, ValidGeneratorInput add)
    : LineBase(start, end, dur, doneAction, std::move(mul), std::move(add))
    , _sign(checkedExponentialEnds(start, end))
    , _logAbsStart(std::log(std::fabs(start)))
    , _logAbsEnd(std::log(std::fabs(end))) {}

BlockView ExponentialLine::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    // From -1 to -100, f = 0.5 gives -e^(4.605 x 0.5), about -10: equal steps in f multiply the
    // value by equal factors.
    return computeLine(graph, count, [this](double f) {
        return _sign * std::exp(_logAbsStart + (_logAbsEnd - _logAbsStart) * f);
    });
}

// RateRamp

RateRamp::Control::Control(ValidGeneratorInput trigger, ValidGeneratorInput rate, ValidGeneratorInput start,
                           ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::blockRateControlGenerator, 1)
    , trigInput(trigger._resolvedInput())
    , rateInput(rate._resolvedInput())
    , startInput(start._resolvedInput())
    , _trigIsGenerator(trigInput.isGenerator())
    , _rateIsGenerator(rateInput.isGenerator())
    , _mulAdd(std::move(mul), std::move(add)) {}

BlockView RateRamp::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    if (!_started) {
        _started = true;
        _acc = _rampTarget = startInput.floatValue(graph);
    }
    bool reset = false;
    if (_trigIsGenerator) {
        const ChannelView trigger = trigInput.calculatedSamples(graph, count).firstChannel();
        double previous = _prevTrig;
        for (int64_t i = 0; i < count; ++i) {
            const double x = trigger ? sampleOrZero(trigger.data, i, trigger.length) : 0.0;
            // The scan goes on after a rise because the last sample must reach _prevTrig, so that
            // a rise across a segment border is caught once.
            if (x > 0.0 && previous <= 0.0) reset = true;
            previous = x;
        }
        _prevTrig = previous;
    } else {
        const double x = trigInput.floatValue(graph);
        reset = x > 0.0 && _prevTrig <= 0.0;
        _prevTrig = x;
    }
    // Setting both makes the output jump; the growth added below then ramps on from start within
    // this same segment.
    if (reset) _acc = _rampTarget = startInput.floatValue(graph);
    const double rate = lastGeneratorSampleOrFloat(rateInput, _rateIsGenerator, graph, count);
    // A rate of 3 over 64 samples at 48000 Hz adds 0.004.
    _acc += rate * static_cast<double>(count) / graph.engine->sampleRate();
    rampFromLastTarget(_result, _rampTarget, _acc, previousOutputValue, _mulAdd, graph, count);
    // An accumulator that is no longer finite starts again from rest: the next segment reads start afresh.
    if (!std::isfinite(_acc)) _started = false;
    return _result.view();
}

} // namespace QuenmoorSynth
