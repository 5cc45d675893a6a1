#pragma once

// EnvelopeGen: plays a breakpoint Envelope as a signal, at audio rate (every sample) or at control rate (one
// value per control block, ramped).
//
// Segment i runs from level i to level i + 1 over N = timeScale x duration[i] x sampleRate samples (a
// double, not rounded; a segment lasts ceil(N) samples, at least one). Sample k of a segment is the curve at
// position p = min(1, (k + 1) / N) (p = 1 when N <= 0): the first sample is the value at 1/N and the last
// is exactly the end level. Every curve is prepared once per segment: a linear segment is
// start + (k + 1) x (range / N) (one multiply-add from the sample count, so its error does not grow with the
// segment's length), parametric and exponential curves are a multiplication per sample, sine and welch a
// rotation, squared and cubed their polynomial in p; the last sample takes the exact end value at p = 1.
// Every output is levelBias + levelScale x value.
//
// At audio rate a block is rendered in runs: the samples up to the next segment end, hold or finish go
// through one tight loop of the running segment's curve, and only those events are handled sample by
// sample. Envelopes of this class whose inputs are all plain numbers are computed side by side
// (InterleavedGenerator: the terms of a sum, the sources of consecutive one-voice synthesizers, the inputs
// of oscillators computed together); members in the same multiplicative curve share one loop, so their
// recurrences overlap. Each block is the one the envelope computes alone, bit for bit.
//
// Gate (read once per call): an envelope with neither loop nor release node ignores it (counts as 1). Else a
// gate <= 0 latches "released" for the generator's life: reopening neither retriggers nor holds. With the
// gate open the release segment holds its end level, and the loop segment repeats; once released the
// envelope plays on from the release node. When the last segment has played, the done action holds the
// final level (nothing), holds it and asks for the synthesizer to be freed (freeNode), or starts again at
// segment 0 in the same sample (loop).
//
// Replacing the envelope: setEnvelope packs it (EnvelopePacket; more than 33 levels throws) and hands it to
// the audio thread through a ring of 4; a fifth pending envelope is dropped. The audio kernel installs one
// packet per call, the control kernel at most one per engine segment. The new envelope plays on from the
// same segment index and sample position (its last segment when it has fewer), leaving a hold or a finish.
//
// Inputs: levelScale, levelBias and timeScale through floatValue once per call; a time scale <= 0 or not a
// number counts as 0, as does a segment length that is not a number (such segments last one sample). No
// allocation, lock or throw while rendering.

#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/InterleavedGenerator.hpp"
#include "QuenmoorSynth/platform/SPSCQueue.hpp"
#include "QuenmoorSynth/services/DoneAction.hpp"
#include "QuenmoorSynth/services/Envelope.hpp"
#include "QuenmoorSynth/services/EnvelopePacket.hpp"

#include <atomic>
#include <cstdint>
#include <limits>

namespace QuenmoorSynth {

/// `EnvelopeGen::Audio(envelope, levelScale, levelBias, timeScale, gate, doneAction)`, and the same for
/// `EnvelopeGen::Control`.
struct EnvelopeGen {
    class Base : public GeneratorBase, public DoneActionWatchable {
    public:
        /// Off the audio thread, one producer at a time. Packs the envelope (throws EnvelopePacketError for
        /// more than 33 levels) and queues it; false when four are already pending, and the envelope is
        /// dropped.
        bool setEnvelope(const Envelope& envelope);

        DoneAction doneAction() const noexcept { return _doneAction; }
        bool needsFree() const override { return _needsFree.load(std::memory_order_acquire); }
        /// Registers as the free probe of the synthesizer being built, for done action freeNode.
        void _didMake() override;

        EnvelopePacket _packet;
        const ValidGeneratorInput levelScaleInput;
        const ValidGeneratorInput levelBiasInput;
        const ValidGeneratorInput timeScaleInput;
        const ValidGeneratorInput gateInput;
        const DoneAction _doneAction;
        std::atomic<bool> _needsFree{false};
        SPSCQueue<EnvelopePacket> _envInQueue{4};
        /// The engine segment at which the control kernel last looked into the queue.
        uint64_t _swapSerial = std::numeric_limits<uint64_t>::max();
        int64_t currentSegment = 0;
        /// Samples already produced in the running segment.
        int64_t samplePos = 0;
        bool isDone = false;
        bool _heldAtRelease = false;
        double _heldRawLevel = 0.0;
        /// The gate has been seen closed; never cleared.
        bool _released = false;

        // The running segment, prepared by _beginSegment.
        int64_t _segCachedIndex = -1;
        double _segCachedSampleRate = -1.0;
        EnvelopeSegmentCurve _segCurve{EnvelopeCurve::lin()};
        double _segSamples = 0.0;
        double _segStep = 1.0;
        double _segCurrentExp = 1.0;
        double _segEndExp = 1.0;
        double _segDenom = 1.0;
        double _segOscCos = 0.0;
        double _segOscSin = 0.0;
        double _segOscCosStep = 1.0;
        double _segOscSinStep = 0.0;
        double _segRange = 0.0;
        double _segStartLevel = 0.0;
        /// range / N of a linear segment.
        double _segSlope = 0.0;

    protected:
        Base(GeneratorConformance conformance, const Envelope& envelope, ValidGeneratorInput levelScale,
             ValidGeneratorInput levelBias, ValidGeneratorInput timeScale, ValidGeneratorInput gate,
             DoneAction doneAction);

        /// The inputs of one call.
        struct Reading {
            double sampleRate;
            double levelScale;
            double levelBias;
            double timeScale;
            double gate;
        };
        Reading _readInputs(const SynthGraph& graph);

        /// Installs the oldest pending envelope, if any.
        void _applyPendingEnvelope() noexcept;
        void _beginSegment(double sampleRate, double timeScale) noexcept;
        /// The next output of the running segment, advancing it; false when no segment is left.
        bool _segmentValue(const Reading& reading, double& value) noexcept;
        /// Samples of the running segment left before its last one (0 when the next is the last).
        int64_t _interiorLeft() const noexcept;
        /// Writes up to `count` outputs of the running segment (its interior, then its last sample and the
        /// step past it when they fall in the run), advancing it; the number written, at least 1.
        int64_t _segmentRun(const Reading& reading, double* out, int64_t count) noexcept;
        /// The segment's value at its last sample, p = 1.
        double _segmentEndValue() const noexcept;
        /// Steps past the running segment once its last sample is out: repeats a loop segment, holds at the
        /// release node or moves to the next segment.
        void _endSegment(const Reading& reading) noexcept;
        /// Prepares the running segment unless it is prepared for this sample rate.
        void _ensureSegment(const Reading& reading) noexcept;
        double finalLevel(const Reading& reading) const noexcept {
            return reading.levelBias + reading.levelScale * _packet._levels[_packet.segmentCount];
        }
        double heldLevel(const Reading& reading) const noexcept {
            return reading.levelBias + reading.levelScale * _heldRawLevel;
        }
        /// Leaves the hold at the release node: the next segment starts.
        void leaveHold() noexcept;
        /// Back to segment 0 (done action loop).
        void restart() noexcept;
    };

    class Audio final : public Base, public InterleavedGenerator {
    public:
        Audio(const Envelope& envelope, ValidGeneratorInput levelScale, ValidGeneratorInput levelBias,
              ValidGeneratorInput timeScale, ValidGeneratorInput gate, DoneAction doneAction);

        /// Those members whose inputs are all plain numbers and that have not been computed in this
        /// segment, side by side; each gets the block its own computation would give.
        void _computeInterleaved(const SynthGraph& graph, int64_t count, GeneratorBase* const* members,
                                 int64_t memberCount) override;
        /// Its own state alone when every input is a plain number.
        ComputationReads _computationReads() const noexcept override;

    protected:
        /// The whole block loop: runs of the running segment, holds, finishes and done actions.
        void render(const Reading& reading, double* out, int64_t count) noexcept;
        /// Samples from now on that render computes without an event: the running segment's interior, or
        /// every sample while finished or holding with the gate open.
        int64_t steadyLeft(const Reading& reading) noexcept;

        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    class Control final : public Base {
    public:
        Control(const Envelope& envelope, ValidGeneratorInput levelScale, ValidGeneratorInput levelBias,
                ValidGeneratorInput timeScale, ValidGeneratorInput gate, DoneAction doneAction);

        /// The value the last control block ended on.
        double _rampTarget = 0.0;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
    using ControlType = Control;
};

} // namespace QuenmoorSynth
