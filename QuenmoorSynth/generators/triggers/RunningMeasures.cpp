/*
 * Turns input blocks into running measurements: a held extreme, a rate of change or a frequency
 * estimate. Each _runRule pulls its input first and then derives its output from it, keeping the
 * previous reading and the running result in members, so a measurement continues across block
 * boundaries. An _initialized flag marks the very first reading, which has no predecessor to
 * compare with.
 */
#include "QuenmoorSynth/generators/triggers/RunningMeasures.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"

#include <utility>

namespace QuenmoorSynth {

RunningExtremeBase::RunningExtremeBase(GeneratorConformance conformance, ValidGeneratorInput input,
                                       ValidGeneratorInput trig, ValidGeneratorInput mul,
                                       ValidGeneratorInput add)
    : TriggerGeneratorBase(conformance, std::move(mul), std::move(add))
    , _input(input._resolvedInput())
    , _trigInput(trig._resolvedInput()) {}

template <class Replaces>
void RunningExtremeBase::runExtreme(const SynthGraph& graph, int64_t count, double* out,
                                    Replaces replaces) noexcept {
    // Both inputs are pulled once per call, before the loop, whether or not a trigger edge occurs.
    const double* x = triggerInputSamples(_input, graph, count);
    const double* t = triggerInputSamples(_trigInput, graph, count);
    double extreme = _extreme;
    double previous = _prevTrig;
    for (int64_t i = 0; i < count; ++i) {
        if (!_initialized) {
            extreme = x[i];
            // The trigger of this sample still becomes `previous` below, so a trigger that is
            // already high here is not taken for an edge at the next sample.
            _initialized = true;
        } else if (isRisingEdge(previous, t[i]) || replaces(extreme, x[i])) {
            extreme = x[i];
        }
        previous = t[i];
        out[i] = extreme;
    }
    _extreme = extreme;
    _prevTrig = previous;
}

void RunningMaxBase::_runRule(const SynthGraph& graph, int64_t count, double* out, bool) noexcept {
    // A comparison with NaN is false, so an extreme that was itself taken from a NaN stays until
    // the next rising edge.
    runExtreme(graph, count, out, [](double extreme, double x) { return extreme <= x; });
}

void RunningMinBase::_runRule(const SynthGraph& graph, int64_t count, double* out, bool) noexcept {
    runExtreme(graph, count, out, [](double extreme, double x) { return x < extreme; });
}

SlopeBase::SlopeBase(GeneratorConformance conformance, ValidGeneratorInput input, ValidGeneratorInput mul,
                     ValidGeneratorInput add)
    : TriggerGeneratorBase(conformance, std::move(mul), std::move(add))
    , _input(input._resolvedInput())
    , _inputIsGenerator(_input.isGenerator()) {}

void SlopeBase::_runRule(const SynthGraph& graph, int64_t count, double* out, bool controlRate) noexcept {
    const SynthesisEngine& engine = *graph.engine;
    const double sampleRate = engine.sampleRate();
    if (controlRate) {
        const double reading = lastGeneratorSampleOrFloat(_input, _inputIsGenerator, graph, count);
        double value = 0.0;
        // At a sampleRate of 48000 and a blockSize of 64 the factor is 750, so a rise of 0.1
        // between two readings gives 75 per second.
        if (_initialized)
            value = (reading - _prevSample) * (sampleRate / static_cast<double>(engine.blockSize()));
        _prevSample = reading;
        _initialized = true;
        // Only the segment's last slot is written; the guard keeps an empty segment from writing
        // before the buffer.
        if (count > 0) out[count - 1] = value;
        return;
    }
    const double* x = triggerInputSamples(_input, graph, count);
    for (int64_t i = 0; i < count; ++i) {
        out[i] = _initialized ? (x[i] - _prevSample) * sampleRate : 0.0;
        _prevSample = x[i];
        _initialized = true;
    }
}

ZeroCrossingBase::ZeroCrossingBase(GeneratorConformance conformance, ValidGeneratorInput input,
                                   ValidGeneratorInput mul, ValidGeneratorInput add)
    : TriggerGeneratorBase(conformance, std::move(mul), std::move(add))
    , _input(input._resolvedInput()) {}

void ZeroCrossingBase::_runRule(const SynthGraph& graph, int64_t count, double* out, bool) noexcept {
    const double sampleRate = graph.engine->sampleRate();
    const double* x = triggerInputSamples(_input, graph, count);
    for (int64_t i = 0; i < count; ++i) {
        const int64_t counted = _count + 1;
        // On the first sample x stands in for its own predecessor, so the crossing test cannot
        // succeed there.
        const double previous = _initialized ? _prevSample : x[i];
        _initialized = true;
        // The count includes the current sample. A crossing that comes too early does not restart
        // it: with crossings 3 samples apart, the one at count 3 is passed over and the next is
        // accepted at 6, so 48000 gives 8000. The first accepted count runs from the start of the
        // input, not from an earlier crossing.
        if (counted >= 5 && previous <= 0.0 && x[i] > 0.0) {
            _freq = sampleRate / static_cast<double>(counted);
            _count = 0;
        } else {
            _count = counted;
        }
        out[i] = _freq;
        _prevSample = x[i];
    }
}

// The instantiations the header declares extern.
template struct TriggerFamily<RunningMaxBase, TriggerControlOutput::lastHeld>;
template struct TriggerFamily<RunningMinBase, TriggerControlOutput::lastHeld>;
template struct TriggerFamily<SlopeBase, TriggerControlOutput::lastHeld>;
template struct TriggerFamily<ZeroCrossingBase, TriggerControlOutput::lastHeld>;

} // namespace QuenmoorSynth
