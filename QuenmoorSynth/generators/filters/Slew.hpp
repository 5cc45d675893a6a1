#pragma once

// Slew: follows its input with the output's rise limited to `up` and its fall to `dn` units per second, so a
// step becomes a straight ramp. With s the previous output, the bounds are hi = s + up/R and lo = s − dn/R;
// the output is hi when x > hi, else lo when lo > x, else x. The first output is the input itself, whatever
// the rates. R is the sample rate at audio rate and sampleRate / blockSize at control rate. A negative rate
// moves its bound past the state (u < 0 pulls a rising output down by |u|/R per step); nothing limits it.
// Tiny values are not flushed: the limiter has no feedback that could decay into denormals.
//
// Audio: every sample. A rate that is a generator is read per sample; a rate block shorter than the segment,
// or one without a channel, gives rate 0 where it has no sample, so the output stops moving there. Frames the
// input does not deliver read as 0. Control: one step per segment from the input's and the rates' single
// values, held over the segment.
//
// Cost per sample: two additions, two divisions and two comparisons.

#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <cstdint>

namespace QuenmoorSynth {

/// `Slew::Audio(input, up, dn, mul, add)`, `Slew::Control(input, up, dn, mul, add)`.
struct Slew {
    class Base : public GeneratorBase {
    public:
        const ValidGeneratorInput _input;
        const ValidGeneratorInput _up;
        const ValidGeneratorInput _dn;
        const MulAddSpec _mulAdd;
        const bool _upIsGenerator;
        const bool _dnIsGenerator;
        /// The last output before the multiply-add.
        double _state = 0.0;
        /// False until the first output, which jumps to the input.
        bool _initialized = false;

    protected:
        Base(GeneratorConformance conformance, ValidGeneratorInput input, ValidGeneratorInput up,
             ValidGeneratorInput dn, ValidGeneratorInput mul, ValidGeneratorInput add);
    };

    class Audio final : public Base {
    public:
        Audio(ValidGeneratorInput input, ValidGeneratorInput up, ValidGeneratorInput dn,
              ValidGeneratorInput mul, ValidGeneratorInput add);

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    class Control final : public Base {
    public:
        Control(ValidGeneratorInput input, ValidGeneratorInput up, ValidGeneratorInput dn,
                ValidGeneratorInput mul, ValidGeneratorInput add);

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
    using ControlType = Control;
};

} // namespace QuenmoorSynth
