#pragma once

// Impulse: an impulse train, 1 on one sample in every period of its frequency and 0 on all others. It rides
// on OscillatorBase's frequency input and multiply-add but keeps its own phase rule: the phase starts at
// 1 - initPhase (not reduced into a range), an impulse fires on every sample at which the phase has reached
// 1, which then loses exactly 1, and otherwise the phase only grows by frequency / sample rate per sample.
// So initPhase 0 fires on the first sample, a negative initPhase fires on several samples at the start, and
// an increment of a whole cycle or more fires on every sample. A frequency that is not finite (a NaN or
// infinite one) leaves the train silent and its phase where it was (an impulse then due waits) until the
// frequency is finite again; a phase that still stops being finite after a block (one that overflows)
// starts again at 1 - initPhase. A NaN initPhase leaves the phase NaN, and the train silent.
//
// Audio rate: the test comes before the increment. A generator frequency is read per sample (0 past the end
// of its block, 0 throughout when it delivers no channel), a constant once per call. Control rate (one value
// per segment): e = frequency * count / sr + phase; a segment in which a cycle completes (e >= 1) keeps the
// fraction of e and ramps to 1, any other ramps to 0, so the control class makes steps rather than single
// impulses.
//
// Cost per sample: one comparison and one or two additions.

#include "QuenmoorSynth/generators/oscillators/OscillatorBase.hpp"

namespace QuenmoorSynth {

/// `Impulse::Audio(freq, initPhase, mul, add)`, `Impulse::Control(...)`.
struct Impulse {
    class Base : public OscillatorBase {
    protected:
        Base(GeneratorConformance conformance, ValidGeneratorInput freq, double initPhase,
             ValidGeneratorInput mul, ValidGeneratorInput add);

        /// 1 - initPhase: where the phase starts, and starts again when it stops being finite.
        double _startPhase = 0.0;
    };

    class Audio final : public Base {
    public:
        Audio(ValidGeneratorInput freq, double initPhase, ValidGeneratorInput mul, ValidGeneratorInput add);

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    class Control final : public Base {
    public:
        Control(ValidGeneratorInput freq, double initPhase, ValidGeneratorInput mul, ValidGeneratorInput add);

        /// The raw value (0 or 1) of the latest segment, where the next segment's ramp starts.
        double _rampTarget = 0.0;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
    using ControlType = Control;
};

} // namespace QuenmoorSynth
