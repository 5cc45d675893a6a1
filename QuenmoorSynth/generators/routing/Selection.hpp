#pragma once

// Select passes on one of a list of inputs, chosen by `which`; SumChannels folds every channel of one input
// into a single channel by plain addition (no division: mul 0.5 averages two channels).
//
// Select's index: which truncated toward zero and clamped to 0 ... inputs - 1 (1.9 selects input 1, every
// negative value input 0, values at or beyond the last index the last input). The clamp happens in floating
// point before the conversion, so a selector that is not a number selects input 0 and infinities select an
// end, whatever the signal does. There is no wrapping and no smoothing.
//
// Select::Audio gathers every input's block each block, selected or not (an unselected oscillator keeps
// running), then picks per sample; a selector sample missing from a short block selects input 0.
// Select::Control reads every input's single value once per control block and ramps from the previous
// control block's value to the selected one (after mul and add). Only channel 0 of an input is read; an
// input without a channel reads as silence.

#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <cstdint>
#include <utility>
#include <vector>

namespace QuenmoorSynth {

/// The input index a selector value picks among `inputCount` inputs (see above).
int64_t selectedInputIndex(double which, int64_t inputCount) noexcept;

class SelectBase : public GeneratorBase {
public:
    const std::vector<ValidGeneratorInput> _inputs;
    const ValidGeneratorInput _whichInput;
    const bool _whichIsGenerator;
    const std::vector<bool> _inputIsGenerator;
    const int64_t _inputCount;
    const MulAddSpec _mulAdd;
    /// One block of 512 samples per input, where every input's current block is gathered.
    std::vector<std::vector<double>> _scratch;

protected:
    /// An empty input list is a programming error and stops the program.
    SelectBase(GeneratorConformance conformance, ValidGeneratorInput which,
               std::vector<ValidGeneratorInput> inputs, ValidGeneratorInput mul, ValidGeneratorInput add);
};

struct Select {
    using Base = SelectBase;

    class Audio final : public SelectBase {
    public:
        Audio(ValidGeneratorInput which, std::vector<ValidGeneratorInput> inputs, ValidGeneratorInput mul,
              ValidGeneratorInput add)
            : SelectBase(GeneratorConformance::audioGenerator, std::move(which), std::move(inputs),
                         std::move(mul), std::move(add)) {}

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    class Control final : public SelectBase {
    public:
        Control(ValidGeneratorInput which, std::vector<ValidGeneratorInput> inputs, ValidGeneratorInput mul,
                ValidGeneratorInput add)
            : SelectBase(GeneratorConformance::controlGenerator, std::move(which), std::move(inputs),
                         std::move(mul), std::move(add)) {
            _setupSubBlockBuffer(1);
        }

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
    using ControlType = Control;
};

struct SumChannels {
    class Audio final : public GeneratorBase {
    public:
        Audio(ValidGeneratorInput input, ValidGeneratorInput mul, ValidGeneratorInput add);

        const ValidGeneratorInput _source;
        const bool _sourceIsGenerator;
        const MulAddSpec _mulAdd;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };
};

} // namespace QuenmoorSynth
