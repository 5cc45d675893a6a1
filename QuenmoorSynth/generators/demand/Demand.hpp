#pragma once

// Demand: steps through a demand source (DemandGenerator.hpp) on the rising edges of a trigger and holds
// each value on its output until the next edge; a rising edge of the reset input starts the source over and
// sets the output to 0.
//
//   edge     x > 0 while the previous sample of the same input was <= 0; a NaN sample is no edge, nor is
//            the sample after it. The previous sample of a block's first sample is the last one of the
//            block before (0 at first, so an input positive from the start gives an edge at once).
//   Audio    per sample: the reset first (source reset, held value 0), then the trigger (the source's next
//            value becomes the held value; nothing keeps it), then out[i] = held value. A reset and a
//            trigger on one sample therefore give the source's first value.
//   Control  one scan per segment that takes at most one trigger edge (a reset edge allows one more), then
//            a straight ramp from the held value the previous segment reached: out[j] = old + (j + 1) *
//            ((new - old) / count). A segment of 0 samples scans nothing and writes nothing.
//
// Both inputs are read sample by sample from their blocks (a number is a constant block; an input without a
// channel reads as zeros). One output channel, no multiply-add. isExhausted() is never consulted: once the
// source has ended the last value stays. Nothing is reset when the synthesizer starts; the source is used in
// whatever state it was handed over. Cost per sample: two comparisons and at most two virtual calls.

#include "QuenmoorSynth/generators/demand/DemandGenerator.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/SampleBlock.hpp"

#include <cstdint>
#include <memory>

namespace QuenmoorSynth {

/// `Demand::Audio(trig, reset, demand)`, `Demand::Control(trig, reset, demand)`. A null source throws
/// PatternError.
struct Demand {
    class Base : public GeneratorBase {
    public:
        const ValidGeneratorInput _trigInput;
        const ValidGeneratorInput _resetInput;
        const std::shared_ptr<DemandGenerator> _demand;
        /// The value on the output.
        double _heldValue = 0.0;
        /// The last trigger and reset samples of the previous computation.
        double _prevTrig = 0.0;
        double _prevReset = 0.0;

    protected:
        Base(GeneratorConformance conformance, ValidGeneratorInput trig, ValidGeneratorInput reset,
             std::shared_ptr<DemandGenerator> demand);

        struct InputBlocks {
            const double* trig;
            const double* reset;
        };
        /// Both inputs' first channels for this segment (read every time, also for 0 samples); zeros for an
        /// input without a channel.
        InputBlocks readInputs(const SynthGraph& graph, int64_t count);

        /// Read in place of an input that yields no channel.
        SampleBlock _zeroBlock;
    };

    class Audio final : public Base {
    public:
        Audio(ValidGeneratorInput trig, ValidGeneratorInput reset, std::shared_ptr<DemandGenerator> demand);

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    class Control final : public Base {
    public:
        Control(ValidGeneratorInput trig, ValidGeneratorInput reset, std::shared_ptr<DemandGenerator> demand);

        /// The held value the previous computation's ramp reached.
        double _rampTarget = 0.0;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
    using ControlType = Control;
};

} // namespace QuenmoorSynth
