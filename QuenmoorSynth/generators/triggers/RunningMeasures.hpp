#pragma once

// Measuring generators on the trigger frame (TriggerFrame.hpp): running extremes reset by a trigger, slope,
// and a frequency estimate from upward zero crossings. Control classes hold their value at the segment's end
// (no ramp).
//
//   RunningMax    the first sample ever sets the extreme (its trigger is not examined); then a rising edge of
//                 trig restarts it at x, otherwise it becomes x when extreme <= x. A NaN input leaves it
//                 unchanged, except where it is taken directly (first sample, reset).
//   RunningMin    the same with x < extreme.
//   Slope         Audio: (x - previous x) x sampleRate, 0 on the very first sample. Control: one reading per
//                 call (the block's last sample, or the input's single value), (reading - previous reading)
//                 x sampleRate / blockSize, taking one engine block between readings.
//   ZeroCrossing  counts samples; an upward crossing (previous <= 0 < x) after at least 5 samples sets the
//                 estimate to sampleRate / count and restarts the count; the estimate holds otherwise, 0
//                 before the first accepted crossing. So no estimate exceeds sampleRate / 5.
//
// Inputs are pulled as blocks and read per sample (Slope's Control reads one value). Cost: a compare and a
// select per sample.

#include "QuenmoorSynth/generators/triggers/TriggerFrame.hpp"

#include <cstdint>

namespace QuenmoorSynth {

class RunningExtremeBase : public TriggerGeneratorBase {
public:
    const ValidGeneratorInput _input;
    const ValidGeneratorInput _trigInput;
    double _extreme = 0.0;
    double _prevTrig = 0.0;
    bool _initialized = false;

protected:
    RunningExtremeBase(GeneratorConformance conformance, ValidGeneratorInput input, ValidGeneratorInput trig,
                       ValidGeneratorInput mul, ValidGeneratorInput add);
    /// `replaces(extreme, x)`: whether x becomes the extreme outside a reset.
    template <class Replaces>
    void runExtreme(const SynthGraph& graph, int64_t count, double* out, Replaces replaces) noexcept;
};

class RunningMaxBase : public RunningExtremeBase {
protected:
    using RunningExtremeBase::RunningExtremeBase;
    void _runRule(const SynthGraph& graph, int64_t count, double* out, bool controlRate) noexcept override;
};

class RunningMinBase : public RunningExtremeBase {
protected:
    using RunningExtremeBase::RunningExtremeBase;
    void _runRule(const SynthGraph& graph, int64_t count, double* out, bool controlRate) noexcept override;
};

class SlopeBase : public TriggerGeneratorBase {
public:
    const ValidGeneratorInput _input;
    const bool _inputIsGenerator;
    double _prevSample = 0.0;
    bool _initialized = false;

protected:
    SlopeBase(GeneratorConformance conformance, ValidGeneratorInput input, ValidGeneratorInput mul,
              ValidGeneratorInput add);
    void _runRule(const SynthGraph& graph, int64_t count, double* out, bool controlRate) noexcept override;
};

class ZeroCrossingBase : public TriggerGeneratorBase {
public:
    const ValidGeneratorInput _input;
    double _prevSample = 0.0;
    int64_t _count = 0;
    double _freq = 0.0;
    bool _initialized = false;

protected:
    ZeroCrossingBase(GeneratorConformance conformance, ValidGeneratorInput input, ValidGeneratorInput mul,
                     ValidGeneratorInput add);
    void _runRule(const SynthGraph& graph, int64_t count, double* out, bool controlRate) noexcept override;
};

/// `RunningMax::Audio(input, trig, mul, add)`, `RunningMax::Control(...)`.
struct RunningMax : TriggerFamily<RunningMaxBase, TriggerControlOutput::lastHeld> {};
struct RunningMin : TriggerFamily<RunningMinBase, TriggerControlOutput::lastHeld> {};
/// `Slope::Audio(input, mul, add)`.
struct Slope : TriggerFamily<SlopeBase, TriggerControlOutput::lastHeld> {};
/// `ZeroCrossing::Audio(input, mul, add)`.
struct ZeroCrossing : TriggerFamily<ZeroCrossingBase, TriggerControlOutput::lastHeld> {};

// Instantiated once, in the library, so that code naming these families (compiled snippets among it)
// uses the library's compiled sample loops instead of compiling its own.
extern template struct TriggerFamily<RunningMaxBase, TriggerControlOutput::lastHeld>;
extern template struct TriggerFamily<RunningMinBase, TriggerControlOutput::lastHeld>;
extern template struct TriggerFamily<SlopeBase, TriggerControlOutput::lastHeld>;
extern template struct TriggerFamily<ZeroCrossingBase, TriggerControlOutput::lastHeld>;

} // namespace QuenmoorSynth
