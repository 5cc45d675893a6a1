#pragma once

// Joins a host's period to an engine's block. A host (a JACK server) asks for periods of its own length;
// the engine renders whole blocks of its block size. The adapter renders a block whenever the frames of the
// last one are used up and carries what remains of it into the next period, so every rendered frame is
// delivered once, in order, and the engine's clock runs ahead of the frames delivered by less than one block.
//
// Input rides along with the output: the input frame that arrives with output frame k of a block is stored at
// position k of a staging block, and the full staging block is the input of the next block rendered. Input
// therefore reaches the engine exactly one block late, whatever the period, and no input frame is lost.
//
// All memory is sized by prepare(); process() allocates nothing, takes no lock and never throws.
//
// Internal: the JACK driver's.

#include <cstdint>
#include <span>
#include <vector>

namespace QuenmoorSynth {

class BlockSizeAdapter {
public:
    /// What the adapter renders from: an engine, or a stand-in in tests.
    class Source {
    public:
        /// Renders one block from one input block (one pointer per input channel, blockSize frames each).
        virtual void renderBlock(std::span<const float* const> inputs) noexcept = 0;
        /// The output channels of the block just rendered, blockSize frames each; valid until the next
        /// render.
        virtual std::span<float* const> blockOutputs() noexcept = 0;

    protected:
        ~Source() = default;
    };

    /// Owner thread: sizes the staging for blocks of blockSize frames and the given channel counts and
    /// forgets any block in progress. blockSize >= 1, channel counts >= 0.
    void prepare(int64_t blockSize, int64_t numInputChannels, int64_t numOutputChannels);
    /// Forgets the block in progress: the next process() renders a new block from silent input.
    void reset() noexcept;

    /// Audio thread: fills `frames` frames of every output (one pointer per host output, `frames` samples
    /// each) and consumes `frames` frames of every input. Host outputs beyond the source's channels are
    /// zeroed; missing host inputs count as silence.
    void process(Source& source, std::span<const float* const> inputs, std::span<float* const> outputs,
                 int64_t frames) noexcept;

    int64_t blockSize() const noexcept { return blockSize_; }
    /// Blocks rendered and frames delivered since prepare() or reset(). blocksRendered() x blockSize() minus
    /// framesDelivered() is the part of the last block not yet delivered: from 0 to blockSize() - 1 (0 also
    /// before the first block).
    int64_t blocksRendered() const noexcept { return blocksRendered_; }
    int64_t framesDelivered() const noexcept { return framesDelivered_; }

private:
    int64_t blockSize_ = 0;
    /// Position in the current block of the next frame to deliver; blockSize_ when the block is used up.
    int64_t position_ = 0;
    int64_t blocksRendered_ = 0;
    int64_t framesDelivered_ = 0;
    /// One staging block per input channel, in one allocation.
    std::vector<float> inputStorage_;
    std::vector<float*> inputStaging_;
    std::vector<const float*> inputStagingConst_;
};

} // namespace QuenmoorSynth
