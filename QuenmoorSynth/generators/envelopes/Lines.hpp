#pragma once

// Lines: control-rate ramps computed once per engine segment (block-rate).
//
//   Line             start + (end - start) x f
//   ExponentialLine  sign x e^(ln|start| + (ln|end| - ln|start|) x f), that is sign x |start|^(1-f) x |end|^f
//
// with f = min(1, elapsed / (dur x sampleRate)), elapsed counting every segment's samples (the duration in
// samples is taken at the first computation, not rounded). Each segment ramps linearly from the value the
// previous one ended on (start at first) to its own target; a duration of 0 reaches the end in the first
// segment. The segment in which f reaches 1 ends exactly on `end` and fires the done action: nothing and
// freeNode hold `end` (freeNode also asks for the synthesizer to be freed), loop starts again from `start`
// with the next segment. The multiply-add follows.
//
// RateRamp: an accumulator that grows by rate x count / sampleRate per segment (rate in units per second,
// read as a generator's last sample or a constant's value; no clamp, no wrap) and jumps back to the start
// input's current value when the trigger rises (a value above 0 after one at or below 0; at most one reset
// per segment, applying to the whole segment). Each segment ramps from the previous accumulator value. An
// accumulator that is no longer finite (a NaN or infinite rate) starts again from the start input's value
// with the next segment, as if new.
//
// Construction: dur must be 0 or more (not NaN), and an exponential line's ends non-zero and of one sign;
// the program stops otherwise. The graph language refuses such values first.

#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"
#include "QuenmoorSynth/services/DoneAction.hpp"

#include <atomic>
#include <cstdint>

namespace QuenmoorSynth {

/// What Line and ExponentialLine share: the time base, the ramp and the done action.
class LineBase : public GeneratorBase, public DoneActionWatchable {
public:
    DoneAction doneAction() const noexcept { return _doneAction; }
    bool needsFree() const override { return _needsFree.load(std::memory_order_acquire); }
    /// Registers as the free probe of the synthesizer being built, for done action freeNode.
    void _didMake() override;

    const double start;
    const double end;
    const double dur;
    const DoneAction _doneAction;
    const MulAddSpec _mulAdd;
    double _durSamples = 0.0;
    bool _durInitialized = false;
    int64_t _pos = 0;
    bool _isDone = false;
    /// The unscaled value the last segment ended on.
    double _rampTarget;
    std::atomic<bool> _needsFree{false};

protected:
    LineBase(double start, double end, double dur, DoneAction doneAction, ValidGeneratorInput mul,
             ValidGeneratorInput add);

    /// The segment's work around the curve: `valueAt(f)` gives the unscaled value at fraction f.
    template <class ValueAt>
    BlockView computeLine(const SynthGraph& graph, int64_t count, ValueAt valueAt);
};

struct Line {
    /// `Line::Control(start, end, dur, doneAction, mul, add)`.
    class Control final : public LineBase {
    public:
        Control(double start, double end, double dur, DoneAction doneAction, ValidGeneratorInput mul,
                ValidGeneratorInput add);

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using ControlType = Control;
};

struct ExponentialLine {
    /// `ExponentialLine::Control(start, end, dur, doneAction, mul, add)`.
    class Control final : public LineBase {
    public:
        Control(double start, double end, double dur, DoneAction doneAction, ValidGeneratorInput mul,
                ValidGeneratorInput add);

        /// 1 when start > 0, else -1.
        const double _sign;
        const double _logAbsStart;
        const double _logAbsEnd;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using ControlType = Control;
};

struct RateRamp {
    /// `RateRamp::Control(trigger, rate, start, mul, add)`.
    class Control final : public GeneratorBase {
    public:
        Control(ValidGeneratorInput trigger, ValidGeneratorInput rate, ValidGeneratorInput start,
                ValidGeneratorInput mul, ValidGeneratorInput add);

        const ValidGeneratorInput trigInput;
        const ValidGeneratorInput rateInput;
        const ValidGeneratorInput startInput;
        const bool _trigIsGenerator;
        const bool _rateIsGenerator;
        const MulAddSpec _mulAdd;
        double _acc = 0.0;
        double _prevTrig = 0.0;
        double _rampTarget = 0.0;
        bool _started = false;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using ControlType = Control;
};

} // namespace QuenmoorSynth
