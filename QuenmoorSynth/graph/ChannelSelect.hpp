#pragma once

// Channel views: one channel of any input made to look like a single-channel generator. A view pulls its
// source through the source's cache, so any number of views on one source compute it once per segment.
// Named outputs of multi-output generators (left, right, ...) are views on the generator itself.
//
// Audio: copies the selected channel (one block copy per segment); a channel the source does not deliver
// is silent. Control (once per segment): ramps over the segment from the previous value to the selected
// channel's first sample of the segment; a missing channel reads 0. No multiply-add.

#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"

namespace QuenmoorSynth {

struct ChannelSelect {
    class Base : public GeneratorBase {
    public:
        const ValidGeneratorInput& _source() const noexcept { return source_; }
        int64_t _channel() const noexcept { return channel_; }

    protected:
        /// A negative channel stops the program.
        Base(GeneratorConformance conformance, ValidGeneratorInput source, int64_t channel);

        const ValidGeneratorInput source_;
        const int64_t channel_;
    };

    class Audio final : public Base {
    public:
        Audio(ValidGeneratorInput source, int64_t channel);

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };

    class Control final : public Base {
    public:
        Control(ValidGeneratorInput source, int64_t channel);
        /// The selected channel's first sample of the segment, read through the source's cache for the
        /// segment's length; 0 when the source has no such channel or it holds no sample.
        double floatValue(const SynthGraph& graph) override;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
    };
};

} // namespace QuenmoorSynth
