#pragma once

// SendTrigger: the sink through which a synthesizer's graph reports events from the audio thread. On every
// rising edge of trig (TriggerFrame.hpp) it queues a TriggerEvent (its id, a value and the engine's
// currentTime, the sample time of the block's first frame, the same for every event of a block) into the
// engine's trigger ring, and the engine's TriggerListener calls the handlers registered for that id. Its
// own output is the trigger, passed through sample for sample; there is no multiply-add.
//
//   Audio    every edge queues an event whose value is the value input's sample at the edge.
//   Control  only the first edge of a segment queues an event, whose value is the value input's single
//            value (floatValue) read at that moment; later edges of the segment are lost.
//
// A full ring drops the event silently (nothing rung, nothing reported); it queues again once the listener
// has drained it. Senders inside the children of a parallel group stage their events per child; the group
// appends them to the ring after its join, in child order (SynthesisEngine::_sendTrigger).
//
// Being a sink, a sender made while a synthesizer builds its graph registers with it and runs every block.
// Cost: a compare per sample and one ring write per event; nothing is allocated.

#include "QuenmoorSynth/generators/triggers/TriggerFrame.hpp"

#include <cstdint>

namespace QuenmoorSynth {

class SendTriggerBase : public GeneratorBase {
public:
    const ValidGeneratorInput _trigInput;
    const ValidGeneratorInput _valueInput;
    const int32_t _id;
    double _prevTrig = 0.0;

    /// Registers the sender with the synthesizer being built, if any.
    void _didMake() override;

protected:
    SendTriggerBase(GeneratorConformance conformance, ValidGeneratorInput trig, int32_t id,
                    ValidGeneratorInput value);
    BlockView _sendSamples(const SynthGraph& graph, int64_t count, bool controlRate);
};

struct SendTrigger {
    using Base = SendTriggerBase;

    class Audio final : public SendTriggerBase {
    public:
        Audio(ValidGeneratorInput trig, int32_t id, ValidGeneratorInput value)
            : SendTriggerBase(GeneratorConformance::audioGenerator, std::move(trig), id, std::move(value)) {}

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override {
            return _sendSamples(graph, count, false);
        }
    };

    class Control final : public SendTriggerBase {
    public:
        Control(ValidGeneratorInput trig, int32_t id, ValidGeneratorInput value)
            : SendTriggerBase(GeneratorConformance::blockRateControlGenerator, std::move(trig), id,
                              std::move(value)) {}

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override {
            return _sendSamples(graph, count, true);
        }
    };

    using AudioType = Audio;
    using ControlType = Control;
};

} // namespace QuenmoorSynth
