#pragma once

// PlayBuffer: plays a buffer from a start frame at a variable rate (frames per output sample at audio rate,
// per segment at control rate; negative plays backwards), looping or once, restarted by a rising trigger.
//
// Each value reads the frame at the phase (interpolatedSample, with the player's interpolation and loop
// flag), then the phase advances by the rate: the first value is the frame at startPos. At the ends of the
// loop length L: with loop the phase wraps (fmod, keeping the fractional overshoot); without it playback
// finishes (silence from the next value), the phase stays at the end it ran off (L - 1 forwards, 0
// backwards) and the done action applies: freeNode asks for the synthesizer to be freed, loop starts again
// at once from frame 0 (forwards) or L - 1 (backwards) without a silent value. A trigger rising above 0 (from
// 0 or below; the first value counts against 0) restarts at frame 0, not at startPos, also after the end.
// A rate that is not a number or infinite, or that would carry the phase past the largest double, leaves the
// phase where it is: the next finite rate plays on from there.
//
// Audio: rate and trigger are read per sample from generators (a block without a channel reads 0), once per
// block from constants. Control: one value per segment from the last rate and trigger samples, ramped from
// the previous value on channel 0; the other channels stay 0. The multiply-add follows (on channel 0 at
// control rate); without a valid buffer the output is silence without it and the phase does not move.
//
// The buffer is replaced as BufferRead's is (setBuffer; another channel count throws). Construction needs
// 0 <= startPos < the buffer's frame count (the program stops otherwise). Cost per sample and channel: one
// interpolated read.

#include "QuenmoorSynth/generators/sampling/BufferRead.hpp"
#include "QuenmoorSynth/services/DoneAction.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

namespace QuenmoorSynth {

/// `PlayBuffer::Audio(buffer, loop, interpolation, doneAction, startPos, rate, trigger, mul, add)`, and the
/// same for `PlayBuffer::Control`.
struct PlayBuffer {
    class Base : public GeneratorBase, public BufferSlotReader, public DoneActionWatchable {
    public:
        int64_t outputChannelCount() const override { return _channelCount; }
        DoneAction doneAction() const noexcept { return _doneAction; }
        bool needsFree() const override { return _needsFree.load(std::memory_order_acquire); }
        /// Registers as the free probe of the synthesizer being built, for done action freeNode.
        void _didMake() override;

        const ValidGeneratorInput _rateInput;
        const bool _rateIsGenerator;
        const ValidGeneratorInput _triggerInput;
        const bool _triggerIsGenerator;
        const DoneAction _doneAction;
        const bool loop;
        const TableInterpolation interpolation;
        /// The playback position in frames.
        double _phase;
        double _prevTrigger = 0.0;
        bool _isDone = false;
        std::atomic<bool> _needsFree{false};
        const MulAddSpec _mulAdd;

    protected:
        Base(GeneratorConformance conformance, std::shared_ptr<QuenmoorBuffer> buffer, bool loop,
             TableInterpolation interpolation, DoneAction doneAction, double startPos,
             ValidGeneratorInput rate, ValidGeneratorInput trigger, ValidGeneratorInput mul,
             ValidGeneratorInput add);

        /// The trigger rule for one trigger value; true when playback restarted.
        bool applyTrigger(double trigger) noexcept;
        /// Moves the phase by `rate` and applies the end rule for loop length `length`.
        void advance(double rate, int64_t length) noexcept;
    };

    class Audio final : public Base {
    public:
        Audio(std::shared_ptr<QuenmoorBuffer> buffer, bool loop, TableInterpolation interpolation,
              DoneAction doneAction, double startPos, ValidGeneratorInput rate, ValidGeneratorInput trigger,
              ValidGeneratorInput mul, ValidGeneratorInput add);

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    class Control final : public Base {
    public:
        Control(std::shared_ptr<QuenmoorBuffer> buffer, bool loop, TableInterpolation interpolation,
                DoneAction doneAction, double startPos, ValidGeneratorInput rate, ValidGeneratorInput trigger,
                ValidGeneratorInput mul, ValidGeneratorInput add);

        double _rampTarget = 0.0;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
    using ControlType = Control;
};

} // namespace QuenmoorSynth
