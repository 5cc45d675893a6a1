#pragma once

// The timed trigger pulses: rising triggers (TriggerFrame.hpp) start pulses of a duration dur in seconds,
// measured anew every call as d = sampleRate x dur taken to the nearest integer (halves away from zero) and
// raised to 1. A product that is not a number counts as 1; one beyond the 64-bit range as the longest count.
//
//   Trig            on an edge, level = the trigger's value at the edge and remaining = d, also while a pulse
//                   runs (a retrigger restarts it); output level while remaining >= 1 (counting down), else
//                   0.
//   Trig1           the same with level 1.
//   TriggeredDelay  on an edge while idle, a single 1 comes out d samples later; edges while a pulse is
//                   pending, and one on the very sample where the pulse comes out, are ignored.
//
// Control: Trig and Trig1 hold the output of the segment's last sample (a pulse inside one segment leaves no
// trace); TriggeredDelay holds 1 when its pulse came out inside the segment. Cost: a compare and a counter
// per sample; the trigger is the only input read per sample.

#include "QuenmoorSynth/generators/triggers/TriggerFrame.hpp"

#include <cstdint>

namespace QuenmoorSynth {

/// d: sampleRate x seconds to the nearest integer, at least 1, at most the largest 64-bit integer.
int64_t pulseDurationSamples(double sampleRate, double seconds) noexcept;

class TimedPulseBase : public TriggerGeneratorBase {
public:
    const ValidGeneratorInput _input;
    const double _dur;
    double _prevTrig = 0.0;
    int64_t _remaining;
    double _level = 0.0;

protected:
    TimedPulseBase(GeneratorConformance conformance, ValidGeneratorInput input, double dur,
                   ValidGeneratorInput mul, ValidGeneratorInput add, int64_t idle);
};

class TrigBase : public TimedPulseBase {
protected:
    TrigBase(GeneratorConformance conformance, ValidGeneratorInput input, double dur, ValidGeneratorInput mul,
             ValidGeneratorInput add);
    void _runRule(const SynthGraph& graph, int64_t count, double* out, bool controlRate) noexcept override;
};

class Trig1Base : public TimedPulseBase {
protected:
    Trig1Base(GeneratorConformance conformance, ValidGeneratorInput input, double dur,
              ValidGeneratorInput mul, ValidGeneratorInput add);
    void _runRule(const SynthGraph& graph, int64_t count, double* out, bool controlRate) noexcept override;
};

class TriggeredDelayBase : public TimedPulseBase {
protected:
    /// `_remaining` starts at -1: idle.
    TriggeredDelayBase(GeneratorConformance conformance, ValidGeneratorInput input, double dur,
                       ValidGeneratorInput mul, ValidGeneratorInput add);
    void _runRule(const SynthGraph& graph, int64_t count, double* out, bool controlRate) noexcept override;
};

/// `Trig::Audio(input, dur, mul, add)`, `Trig::Control(...)`; dur in seconds.
struct Trig : TriggerFamily<TrigBase, TriggerControlOutput::lastHeld> {};
struct Trig1 : TriggerFamily<Trig1Base, TriggerControlOutput::lastHeld> {};
struct TriggeredDelay : TriggerFamily<TriggeredDelayBase, TriggerControlOutput::anyHeld> {};

// Instantiated once, in the library, so that code naming these families (compiled snippets among it)
// uses the library's compiled sample loops instead of compiling its own.
extern template struct TriggerFamily<TrigBase, TriggerControlOutput::lastHeld>;
extern template struct TriggerFamily<Trig1Base, TriggerControlOutput::lastHeld>;
extern template struct TriggerFamily<TriggeredDelayBase, TriggerControlOutput::anyHeld>;

} // namespace QuenmoorSynth
