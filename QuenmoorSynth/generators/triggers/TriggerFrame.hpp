#pragma once

// The frame the trigger families share (Gate, SampleAndHold, PulseCount, Stepper, Schmidt, SignalChanged,
// Trig, Trig1, TriggeredDelay, and the measuring families RunningMax, RunningMin, Slope and ZeroCrossing).
//
// Trigger convention: a trigger input has a rising edge at a sample when the previous trigger sample is <= 0
// and the current one is > 0, as ordered comparisons (a NaN on either side is no edge). Each trigger input
// keeps its last sample from call to call, starting at 0, so a trigger already positive at the first sample
// after construction rises there, and one that stays positive rises once. Only channel 0 of an input is
// read; an input that delivers no channel reads as 512 zeros.
//
// Both classes of a family run the family's per-sample rule over the whole segment (the Control class is
// block-rate: one computation per segment). Audio writes the rule's output per sample; Control writes one
// value for the segment: the last sample's output held, 1 held when any sample's output was non-zero, or a
// ramp from the value the previous ramp ended on to the last sample's output (Gate and SampleAndHold).
// Then the multiply-add, skipped when it is the identity; Control's previousOutputValue is the last output
// sample after it (the ramp's target itself under the identity).

#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"
#include "QuenmoorSynth/graph/SampleBlock.hpp"
#include "QuenmoorSynth/platform/Error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace QuenmoorSynth {

/// A rising edge from `previous` to `current`: previous <= 0 and current > 0 (false when either is NaN).
inline bool isRisingEdge(double previous, double current) noexcept {
    return previous <= 0.0 && current > 0.0;
}

/// Channel 0 of the input's block of `count` samples, or 512 shared zeros when the block has no channel.
/// A block shorter than `count` breaks the generator contract and stops the program.
const double* triggerInputSamples(const ValidGeneratorInput& input, const SynthGraph& graph, int64_t count);

/// What the trigger families refuse when they are built (on the owner thread, before anything is made).
class TriggerError : public Error {
public:
    enum class Kind {
        /// A Stepper whose max is below its min, or whose range max - min + 1 does not fit a 64-bit integer.
        stepperRange,
    };

    static TriggerError stepperRange(int64_t min, int64_t max);

    Kind kind() const noexcept { return kind_; }

private:
    TriggerError(Kind kind, std::string message)
        : Error(std::move(message))
        , kind_(kind) {}

    Kind kind_;
};

/// How a Control class turns the rule's per-sample output into its one value for the segment.
enum class TriggerControlOutput : uint8_t {
    /// The output of the segment's last sample, held.
    lastHeld,
    /// 1 when any sample's output was non-zero, else 0, held.
    anyHeld,
    /// A ramp from the previous ramp's target to the last sample's output.
    rampToLast,
};

class TriggerGeneratorBase : public GeneratorBase {
public:
    const MulAddSpec _mulAdd;
    /// Ramping Control classes: the value the last ramp ended on.
    double _rampTarget = 0.0;

protected:
    TriggerGeneratorBase(GeneratorConformance conformance, ValidGeneratorInput mul, ValidGeneratorInput add);

    /// Runs the per-sample rule over `count` samples from the stored state, writing one output per sample
    /// to `out`, and stores the state back. `controlRate`: the Control class's variant of the rule, where it
    /// has one.
    virtual void _runRule(const SynthGraph& graph, int64_t count, double* out, bool controlRate) noexcept = 0;
    /// Ramping Control classes: the value previousOutputValue takes from a call of 0 samples.
    virtual double _emptySegmentValue() const noexcept { return previousOutputValue; }

    BlockView _audioFrame(const SynthGraph& graph, int64_t count);
    BlockView _controlFrame(const SynthGraph& graph, int64_t count, TriggerControlOutput mode);
};

/// Declares a family's Audio and Control classes over its base. `FamilyBase` takes the conformance first,
/// then the family's constructor arguments.
template <class FamilyBase, TriggerControlOutput controlOutput>
struct TriggerFamily {
    using Base = FamilyBase;

    class Audio final : public FamilyBase {
    public:
        template <class... Arguments>
        explicit Audio(Arguments&&... arguments)
            : FamilyBase(GeneratorConformance::audioGenerator, std::forward<Arguments>(arguments)...) {}

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override {
            return this->_audioFrame(graph, count);
        }
    };

    class Control final : public FamilyBase {
    public:
        template <class... Arguments>
        explicit Control(Arguments&&... arguments)
            : FamilyBase(GeneratorConformance::blockRateControlGenerator,
                         std::forward<Arguments>(arguments)...) {}

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override {
            return this->_controlFrame(graph, count, controlOutput);
        }
    };

    using AudioType = Audio;
    using ControlType = Control;
};

} // namespace QuenmoorSynth
