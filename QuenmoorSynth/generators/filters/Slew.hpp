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

#include "QuenmoorSynth/generators/filters/FilterFamily.hpp"

#include <cstddef>
#include <cstdint>

namespace QuenmoorSynth {

/// Slew's parameters: up, dn. Its rates are read by its own rule (0 past a rate block, the input before the
/// rates at control rate), so it supplies the whole computation.
struct SlewKernel {
    static constexpr std::size_t parameterCount = 2;
    struct State {
        /// The last output before the multiply-add.
        double _state = 0.0;
        /// False until the first output, which jumps to the input.
        bool _initialized = false;
    };
    static BlockView audio(FilterFamilyBase<2>& generator, State& state, const SynthGraph& graph,
                           int64_t count);
    static BlockView control(FilterFamilyBase<2>& generator, State& state, const SynthGraph& graph,
                             int64_t count);
};

/// `Slew::Audio(input, up, dn, mul, add)`, `Slew::Control(input, up, dn, mul, add)`.
struct Slew : FilterFamily<SlewKernel> {};

// Instantiated once, in the library, so that code naming these families (compiled snippets among it)
// uses the library's compiled sample loops instead of compiling its own.
extern template struct FilterFamily<SlewKernel>;

} // namespace QuenmoorSynth
