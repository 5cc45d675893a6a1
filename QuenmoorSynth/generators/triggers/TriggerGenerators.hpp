#pragma once

// The trigger generators: six families that turn a trigger or gate signal into held values, counts, steps,
// switch states and change flags (frame and trigger convention: TriggerFrame.hpp).
//
//   Gate           held = x while t > 0; output held (0 until the gate first opens). NaN never opens it.
//   SampleAndHold  held = x on an edge of t; output held.
//   PulseCount     an edge of reset sets the count to 0, then an edge of trig adds 1; output the count.
//   Stepper        an edge of reset sets resetval, then an edge of trig sets
//                  min + ((value + step - min) mod span) in 0 ..< span, span = max - min + 1 (signed 64-bit
//                  integers; the modulo is taken in 128 bits, so no step overflows); output the value.
//   Schmidt        state 0 -> 1 when x > hi, 1 -> 0 when x < lo (strict; NaN never switches); output the
//   state. SignalChanged  1 when threshold < |x - previous x| (the first sample is compared with 0), else 0.
//
// Control (one value per segment): Gate ramps to the value held at the segment's end; SampleAndHold ramps to
// the input taken at the segment's first edge (later edges of the segment take nothing); SignalChanged holds
// 1 when any sample changed; the others hold their final state.
//
// Inputs: every signal input is pulled as a block and read per sample, except Schmidt's lo and hi and
// SignalChanged's threshold, which a number gives once per call. Cost: a compare and a select per sample.

#include "QuenmoorSynth/generators/triggers/TriggerFrame.hpp"

#include <cstdint>

namespace QuenmoorSynth {

class GateBase : public TriggerGeneratorBase {
public:
    const ValidGeneratorInput _input;
    const ValidGeneratorInput _trigInput;
    double _heldValue = 0.0;

protected:
    GateBase(GeneratorConformance conformance, ValidGeneratorInput input, ValidGeneratorInput trig,
             ValidGeneratorInput mul, ValidGeneratorInput add);
    void _runRule(const SynthGraph& graph, int64_t count, double* out, bool controlRate) noexcept override;
    double _emptySegmentValue() const noexcept override { return _heldValue; }
};

class SampleAndHoldBase : public TriggerGeneratorBase {
public:
    const ValidGeneratorInput _input;
    const ValidGeneratorInput _trigInput;
    double _heldValue = 0.0;
    double _prevTrig = 0.0;

protected:
    SampleAndHoldBase(GeneratorConformance conformance, ValidGeneratorInput input, ValidGeneratorInput trig,
                      ValidGeneratorInput mul, ValidGeneratorInput add);
    void _runRule(const SynthGraph& graph, int64_t count, double* out, bool controlRate) noexcept override;
    double _emptySegmentValue() const noexcept override { return _heldValue; }
};

class PulseCountBase : public TriggerGeneratorBase {
public:
    const ValidGeneratorInput _trigInput;
    const ValidGeneratorInput _resetInput;
    double _count = 0.0;
    double _prevTrig = 0.0;
    double _prevReset = 0.0;

protected:
    PulseCountBase(GeneratorConformance conformance, ValidGeneratorInput trig, ValidGeneratorInput reset,
                   ValidGeneratorInput mul, ValidGeneratorInput add);
    void _runRule(const SynthGraph& graph, int64_t count, double* out, bool controlRate) noexcept override;
};

class StepperBase : public TriggerGeneratorBase {
public:
    const ValidGeneratorInput _trigInput;
    const ValidGeneratorInput _resetInput;
    const int64_t _min;
    /// max - min + 1, at least 1.
    const int64_t _span;
    const int64_t _step;
    /// resetval clamped into [min, max].
    const int64_t _resetval;
    int64_t _value;
    double _prevTrig = 0.0;
    double _prevReset = 0.0;

protected:
    /// Throws TriggerError::stepperRange when max < min or max - min + 1 does not fit 64 bits.
    StepperBase(GeneratorConformance conformance, ValidGeneratorInput trig, ValidGeneratorInput reset,
                int64_t min, int64_t max, int64_t step, int64_t resetval, ValidGeneratorInput mul,
                ValidGeneratorInput add);
    void _runRule(const SynthGraph& graph, int64_t count, double* out, bool controlRate) noexcept override;
};

class SchmidtBase : public TriggerGeneratorBase {
public:
    const ValidGeneratorInput _input;
    const ValidGeneratorInput _loInput;
    const ValidGeneratorInput _hiInput;
    const bool _loIsGenerator;
    const bool _hiIsGenerator;
    double _state = 0.0;

protected:
    SchmidtBase(GeneratorConformance conformance, ValidGeneratorInput input, ValidGeneratorInput lo,
                ValidGeneratorInput hi, ValidGeneratorInput mul, ValidGeneratorInput add);
    void _runRule(const SynthGraph& graph, int64_t count, double* out, bool controlRate) noexcept override;
};

class SignalChangedBase : public TriggerGeneratorBase {
public:
    const ValidGeneratorInput _input;
    const ValidGeneratorInput _thresholdInput;
    const bool _thresholdIsGenerator;
    double _prevSample = 0.0;

protected:
    SignalChangedBase(GeneratorConformance conformance, ValidGeneratorInput input,
                      ValidGeneratorInput threshold, ValidGeneratorInput mul, ValidGeneratorInput add);
    void _runRule(const SynthGraph& graph, int64_t count, double* out, bool controlRate) noexcept override;
};

/// `Gate::Audio(input, trig, mul, add)`, `Gate::Control(...)`.
struct Gate : TriggerFamily<GateBase, TriggerControlOutput::rampToLast> {};
/// `SampleAndHold::Audio(input, trig, mul, add)`.
struct SampleAndHold : TriggerFamily<SampleAndHoldBase, TriggerControlOutput::rampToLast> {};
/// `PulseCount::Audio(trig, reset, mul, add)`.
struct PulseCount : TriggerFamily<PulseCountBase, TriggerControlOutput::lastHeld> {};
/// `Stepper::Audio(trig, reset, min, max, step, resetval, mul, add)`; min, max, step, resetval are int64_t.
struct Stepper : TriggerFamily<StepperBase, TriggerControlOutput::lastHeld> {};
/// `Schmidt::Audio(input, lo, hi, mul, add)`.
struct Schmidt : TriggerFamily<SchmidtBase, TriggerControlOutput::lastHeld> {};
/// `SignalChanged::Audio(input, threshold, mul, add)`.
struct SignalChanged : TriggerFamily<SignalChangedBase, TriggerControlOutput::anyHeld> {};

// Instantiated once, in the library, so that code naming these families (compiled snippets among it)
// uses the library's compiled sample loops instead of compiling its own.
extern template struct TriggerFamily<GateBase, TriggerControlOutput::rampToLast>;
extern template struct TriggerFamily<SampleAndHoldBase, TriggerControlOutput::rampToLast>;
extern template struct TriggerFamily<PulseCountBase, TriggerControlOutput::lastHeld>;
extern template struct TriggerFamily<StepperBase, TriggerControlOutput::lastHeld>;
extern template struct TriggerFamily<SchmidtBase, TriggerControlOutput::lastHeld>;
extern template struct TriggerFamily<SignalChangedBase, TriggerControlOutput::anyHeld>;

} // namespace QuenmoorSynth
