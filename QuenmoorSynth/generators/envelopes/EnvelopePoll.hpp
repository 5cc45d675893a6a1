#pragma once

// EnvelopePoll: reads a breakpoint Envelope at a time (seconds) given by an input, so an envelope can be
// scrubbed or driven by any signal.
//
// Lookup at t: the first level for t <= 0 (and for an envelope without segments), the last for t at or after
// the total duration; otherwise the segment that contains t (the last one when rounding leaves t past its
// end), read with EnvelopeSegmentCurve::interpolate at p = min(1, (t - start) / duration), p = 1 for a
// zero-length segment. Output: levelBias + levelScale x value.
//
// Audio: an audio-rate time input is read per sample (a block without a channel reads time 0); any other
// time once per call, held over the block. Control (one value per control block): the block ramps from the
// previous value (0 at first) to the new one. levelScale and levelBias are read once per call.
//
// The envelope is replaced as EnvelopeGen's is: setEnvelope packs it (more than 33 levels throws) into a
// ring of 4 (a fifth pending one is dropped) and every call installs the oldest pending one. Cost per
// sample: a walk over the segments and one curve evaluation.

#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/platform/SPSCQueue.hpp"
#include "QuenmoorSynth/services/Envelope.hpp"
#include "QuenmoorSynth/services/EnvelopePacket.hpp"

#include <cstdint>

namespace QuenmoorSynth {

/// `EnvelopePoll::Audio(envelope, time, levelScale, levelBias)`, and the same for `EnvelopePoll::Control`.
struct EnvelopePoll {
    class Base : public GeneratorBase {
    public:
        /// Off the audio thread, one producer at a time; false when four are pending (the envelope is
        /// dropped). Throws EnvelopePacketError for more than 33 levels.
        bool setEnvelope(const Envelope& envelope);

        /// The packet's value at `seconds`, unscaled.
        double _valueAtTime(double seconds) const noexcept;

        EnvelopePacket _packet;
        const ValidGeneratorInput timeInput;
        const ValidGeneratorInput levelScaleInput;
        const ValidGeneratorInput levelBiasInput;
        /// The time input when it is an audio-rate generator.
        GeneratorBase* const _audioTimeInput;
        SPSCQueue<EnvelopePacket> _envInQueue{4};

    protected:
        Base(GeneratorConformance conformance, const Envelope& envelope, ValidGeneratorInput time,
             ValidGeneratorInput levelScale, ValidGeneratorInput levelBias);

        void _applyPendingEnvelope() noexcept;
    };

    class Audio final : public Base {
    public:
        Audio(const Envelope& envelope, ValidGeneratorInput time, ValidGeneratorInput levelScale,
              ValidGeneratorInput levelBias);

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    class Control final : public Base {
    public:
        Control(const Envelope& envelope, ValidGeneratorInput time, ValidGeneratorInput levelScale,
                ValidGeneratorInput levelBias);

        double _rampTarget = 0.0;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    using AudioType = Audio;
    using ControlType = Control;
};

} // namespace QuenmoorSynth
