#include "QuenmoorSynth/generators/oscillators/Phasor.hpp"

#include "QuenmoorSynth/graph/ControlRamp.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"

#include <cmath>
#include <utility>

namespace QuenmoorSynth {

namespace {

/// A rise from <= 0 to > 0; false when either side is NaN.
inline bool risingEdge(double previous, double current) noexcept {
    return previous <= 0.0 && current > 0.0;
}

/// An input read per frame from a generator's first channel (0 past its end or without a channel), or a
/// constant read once.
struct FrameReader {
    const double* samples = nullptr;
    int64_t length = 0;
    double value = 0.0;

    FrameReader(const ValidGeneratorInput& input, bool isGenerator, const SynthGraph& graph, int64_t count) {
        if (isGenerator) {
            const ChannelView channel = input.calculatedSamples(graph, count).firstChannel();
            if (channel) {
                samples = channel.data;
                length = channel.length;
            } else {
                length = 0;
                samples = &value;
            }
        } else {
            value = input.floatValue(graph);
        }
    }

    double at(int64_t i) const noexcept {
        if (samples == nullptr) return value;
        return i < length ? samples[i] : 0.0;
    }
};

} // namespace

double Phasor::Base::wrapped(double v, double start, double end) noexcept {
    const double range = end - start;
    if (range > 0.0 && (v >= end || v < start)) {
        v = std::fmod(v - start, range) + start;
        if (v < start) v += range;
    }
    return v;
}

bool Phasor::Base::restartIfNotFinite() noexcept {
    if (std::isfinite(_phase)) return false;
    _phase = 0.0;
    _initialized = false;
    return true;
}

Phasor::Base::Base(GeneratorConformance conformance, ValidGeneratorInput trig, ValidGeneratorInput rate,
                   ValidGeneratorInput start, ValidGeneratorInput end, ValidGeneratorInput resetPos,
                   ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(conformance, 1)
    , _trig(trig._resolvedInput())
    , _rate(rate._resolvedInput())
    , _start(start._resolvedInput())
    , _end(end._resolvedInput())
    , _resetPos(resetPos._resolvedInput())
    , _mulAdd(std::move(mul), std::move(add))
    , _rateIsGenerator(_rate.isGenerator())
    , _startIsGenerator(_start.isGenerator())
    , _endIsGenerator(_end.isGenerator())
    , _resetPosIsGenerator(_resetPos.isGenerator()) {}

Phasor::Audio::Audio(ValidGeneratorInput trig, ValidGeneratorInput rate, ValidGeneratorInput start,
                     ValidGeneratorInput end, ValidGeneratorInput resetPos, ValidGeneratorInput mul,
                     ValidGeneratorInput add)
    : Base(GeneratorConformance::audioGenerator, std::move(trig), std::move(rate), std::move(start),
           std::move(end), std::move(resetPos), std::move(mul), std::move(add)) {}

BlockView Phasor::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    // The trigger is always a block; without a channel it reads as silence, with no block made for it.
    const ChannelView trig = _trig.calculatedSamples(graph, count).firstChannel();
    const FrameReader rate(_rate, _rateIsGenerator, graph, count);
    const FrameReader start(_start, _startIsGenerator, graph, count);
    const FrameReader end(_end, _endIsGenerator, graph, count);
    const FrameReader resetPos(_resetPos, _resetPosIsGenerator, graph, count);

    double* out = _result.channel(0);
    double phase = _phase;
    double previousTrig = _prevTrig;
    bool initialized = _initialized;
    for (int64_t i = 0; i < count; ++i) {
        const double t = trig && i < trig.length ? trig.data[i] : 0.0;
        const double s = start.at(i);
        double output;
        if (risingEdge(previousTrig, t))
            output = resetPos.at(i);
        else
            output = initialized ? phase : s;
        out[i] = output;
        phase = wrapped(output + rate.at(i), s, end.at(i));
        previousTrig = t;
        initialized = true;
    }
    _phase = phase;
    _prevTrig = previousTrig;
    _initialized = initialized;
    restartIfNotFinite();
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

Phasor::Control::Control(ValidGeneratorInput trig, ValidGeneratorInput rate, ValidGeneratorInput start,
                         ValidGeneratorInput end, ValidGeneratorInput resetPos, ValidGeneratorInput mul,
                         ValidGeneratorInput add)
    : Base(GeneratorConformance::blockRateControlGenerator, std::move(trig), std::move(rate),
           std::move(start), std::move(end), std::move(resetPos), std::move(mul), std::move(add)) {}

BlockView Phasor::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const double rate = _rate.floatValue(graph);
    const double start = _start.floatValue(graph);
    const double end = _end.floatValue(graph);
    const double resetPos = _resetPos.floatValue(graph);
    if (!_initialized) {
        _phase = start;
        _initialized = true;
    }

    const ChannelView trig = _trig.calculatedSamples(graph, count).firstChannel();
    bool edge = false;
    double previousTrig = _prevTrig;
    for (int64_t i = 0; i < count; ++i) {
        const double t = trig && i < trig.length ? trig.data[i] : 0.0;
        if (risingEdge(previousTrig, t)) edge = true;
        previousTrig = t;
    }
    _prevTrig = previousTrig;
    if (edge) _phase = resetPos;

    _phase = wrapped(_phase + rate * static_cast<double>(count), start, end);
    const double target = restartIfNotFinite() ? start : _phase;
    rampFromLastTarget(_result, _rampTarget, target, previousOutputValue, _mulAdd, graph, count);
    return _result.view();
}

} // namespace QuenmoorSynth
