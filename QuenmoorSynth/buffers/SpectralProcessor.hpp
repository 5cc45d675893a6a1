#pragma once

// What a spectral chain runs on its frames: the one-frame stage (SpectralProcessor), the stage that also
// reads a second chain's frame (SpectralProcessor2) and the stage that writes one frame per output channel
// (SpectralFanOutProcessor). The chain calls them once per hop on the audio thread, in order, after the
// analysis and before the resynthesis; each changes its frame in place and sees what the stages before it
// left. Implementations allocate, lock and throw nothing in `process`; their settings that other threads
// change are atomic cells read once per hop.

#include <cstdint>

namespace QuenmoorSynth {

class SpectralBuffer;
class SynthesisEngine;

/// A one-frame stage.
class SpectralProcessor {
public:
    virtual ~SpectralProcessor() = default;
    /// Transforms `spectral` in place. The engine serves stages that retire replaced buffers.
    virtual void process(SpectralBuffer& spectral, SynthesisEngine& engine) = 0;
};

/// A two-frame stage: transforms the first frame using the second (a side chain's), which it only reads.
class SpectralProcessor2 {
public:
    virtual ~SpectralProcessor2() = default;
    virtual void process(SpectralBuffer& spectral, const SpectralBuffer& sideChain,
                         SynthesisEngine& engine) = 0;
};

/// Makes one frame per output channel of a chain from the chain's own frame.
class SpectralFanOutProcessor {
public:
    virtual ~SpectralFanOutProcessor() = default;
    /// The chain's output channel count, read once when the chain is built; at least 1.
    virtual int64_t outputChannelCount() const = 0;
    /// Writes the frame of output channel `channel` into `into`, reading `source`.
    virtual void process(const SpectralBuffer& source, SpectralBuffer& into, int64_t channel) = 0;
};

} // namespace QuenmoorSynth
