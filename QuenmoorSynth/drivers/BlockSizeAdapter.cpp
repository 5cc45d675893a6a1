/*
 * Copies between host buffers and whole engine blocks in runs that end at a block edge or at the
 * end of the host's period, whichever comes first. One position serves both directions: it reads
 * the rendered block and writes the staging block. prepare() must come before process(), which
 * otherwise only writes silence.
 */
#include "QuenmoorSynth/drivers/BlockSizeAdapter.hpp"

#include "QuenmoorSynth/platform/Precondition.hpp"

#include <algorithm>
#include <cstring>

namespace QuenmoorSynth {

void BlockSizeAdapter::prepare(int64_t blockSize, int64_t numInputChannels, int64_t numOutputChannels) {
    QM_PRECONDITION(blockSize >= 1, "a block-size adapter needs a block size of at least 1");
    QM_PRECONDITION(numInputChannels >= 0 && numOutputChannels >= 0,
                    "a block-size adapter needs non-negative channel counts");
    blockSize_ = blockSize;
    inputStorage_.assign(static_cast<size_t>(numInputChannels * blockSize), 0.0f);
    inputStaging_.resize(static_cast<size_t>(numInputChannels));
    inputStagingConst_.resize(static_cast<size_t>(numInputChannels));
    // The pointers are taken after assign(), which may move the storage. Channel c starts at c *
    // blockSize: with blocks of 64, channel 2 starts at sample 128.
    for (int64_t c = 0; c < numInputChannels; ++c) {
        inputStaging_[static_cast<size_t>(c)] = inputStorage_.data() + c * blockSize;
        inputStagingConst_[static_cast<size_t>(c)] = inputStaging_[static_cast<size_t>(c)];
    }
    reset();
}

void BlockSizeAdapter::reset() noexcept {
    // Marks the block as used up, so the next process() call renders before it copies.
    position_ = blockSize_;
    blocksRendered_ = 0;
    framesDelivered_ = 0;
    std::fill(inputStorage_.begin(), inputStorage_.end(), 0.0f);
}

void BlockSizeAdapter::process(Source& source, std::span<const float* const> inputs,
                               std::span<float* const> outputs, int64_t frames) noexcept {
    if (frames <= 0) return;
    if (blockSize_ < 1) {
        // Never prepared: there is no block to render from, so the host hears silence.
        for (float* output : outputs)
            if (output != nullptr) std::memset(output, 0, static_cast<size_t>(frames) * sizeof(float));
        return;
    }
    const size_t stagedInputs = inputStaging_.size();
    int64_t done = 0;
    while (done < frames) {
        // Rendering comes before this pass stages input, because the source must read the full
        // staging block before new frames overwrite it.
        if (position_ == blockSize_) {
            source.renderBlock(inputStagingConst_);
            position_ = 0;
            ++blocksRendered_;
        }
        // With blocks of 64 and a period of 100, the first call copies 64 and then 36 frames; the
        // next call starts with the 28 left over.
        const int64_t count = std::min(blockSize_ - position_, frames - done);
        const size_t bytes = static_cast<size_t>(count) * sizeof(float);

        // The input frames that arrive with these output frames become the next block's input.
        for (size_t c = 0; c < stagedInputs; ++c) {
            // Input is staged before output is written, so a host may pass the same buffer for
            // both.
            float* staging = inputStaging_[c] + position_;
            if (c < inputs.size() && inputs[c] != nullptr)
                std::memcpy(staging, inputs[c] + done, bytes);
            else
                std::memset(staging, 0, bytes);
        }

        const std::span<float* const> rendered = source.blockOutputs();
        for (size_t c = 0; c < outputs.size(); ++c) {
            if (outputs[c] == nullptr) continue;
            float* output = outputs[c] + done;
            if (c < rendered.size() && rendered[c] != nullptr)
                std::memcpy(output, rendered[c] + position_, bytes);
            else
                std::memset(output, 0, bytes);
        }
        position_ += count;
        done += count;
    }
    framesDelivered_ += frames;
}

} // namespace QuenmoorSynth
