/*
 * Watches a trigger block for rising edges, hands an event to the engine for those it reports, and
 * copies the trigger to the output. The last trigger sample is kept between calls, so an edge
 * falling on a block boundary is found once.
 */
#include "QuenmoorSynth/generators/triggers/SendTrigger.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"

#include <utility>

namespace QuenmoorSynth {

SendTriggerBase::SendTriggerBase(GeneratorConformance conformance, ValidGeneratorInput trig, int32_t id,
                                 ValidGeneratorInput value)
    : GeneratorBase(conformance, 1)
    , _trigInput(trig._resolvedInput())
    , _valueInput(value._resolvedInput())
    , _id(id) {}

void SendTriggerBase::_didMake() {
    // Done here and not in the constructor, because shared_from_this needs a shared_ptr that
    // already owns the object.
    SynthesizerBase::_autoRegisterOutput(shared_from_this());
}

BlockView SendTriggerBase::_sendSamples(const SynthGraph& graph, int64_t count, bool controlRate) {
    _checkCount(count);
    const double* t = triggerInputSamples(_trigInput, graph, count);
    // Pulled every call at audio rate, so a generator feeding the value runs every block.
    const double* values = controlRate ? nullptr : triggerInputSamples(_valueInput, graph, count);
    SynthesisEngine& engine = *graph.engine;
    const int64_t stamp = engine.currentTime();
    double* out = _result.channel(0);
    bool attempted = false;
    for (int64_t i = 0; i < count; ++i) {
        if (isRisingEdge(_prevTrig, t[i]) && !attempted) {
            const double value = controlRate ? _valueInput.floatValue(graph) : values[i];
            engine._sendTrigger(TriggerEvent(_id, value, stamp));
            // Stays false at audio rate, so later edges still send. _prevTrig keeps following the
            // trigger after a control-rate send.
            attempted = controlRate;
        }
        _prevTrig = t[i];
        out[i] = t[i];
    }
    if (controlRate && count > 0) previousOutputValue = out[count - 1];
    return _result.channelBlock(0, count);
}

} // namespace QuenmoorSynth
