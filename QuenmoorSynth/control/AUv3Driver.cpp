/*
 * Bridges a host that pulls any number of frames and an engine that makes fixed blocks. Setup
 * turns the bus map into engine offsets and sizes all the memory; render then pulls input,
 * processes a block and feeds the rings, over and over, until the asked ring is full enough to
 * read from. Each block goes to every ring, so a host that asks for two buses in turn gets both
 * from the same blocks. Before setup and after stop, render answers an error status.
 */
#include "QuenmoorSynth/control/AUv3Driver.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"

#include <algorithm>
#include <bit>

namespace QuenmoorSynth {

namespace {
// Counts {2, 1, 2} give offsets {0, 2, 3}: a bus starts where the one before it ends.
std::vector<int64_t> runningSums(const std::vector<int64_t>& counts) {
    std::vector<int64_t> offsets;
    int64_t sum = 0;
    for (int64_t count : counts) {
        offsets.push_back(sum);
        sum += count;
    }
    return offsets;
}
} // namespace

AUv3Driver::AUv3Driver(int64_t maxFramesToRender)
    : maxFramesToRender_(maxFramesToRender) {
    QM_PRECONDITION(maxFramesToRender >= 1, "a plug-in driver renders at least one frame per call");
}

AUv3Driver::~AUv3Driver() = default;

void AUv3Driver::setMaxFramesToRender(int64_t frames) {
    QM_PRECONDITION(frames >= 1, "a plug-in driver renders at least one frame per call");
    maxFramesToRender_ = frames;
}

void AUv3Driver::configureBusMap(std::vector<int64_t> outputBusChannelCounts,
                                 std::vector<int64_t> inputBusChannelCounts) {
    QM_PRECONDITION(!outputBusChannelCounts.empty(), "a plug-in has at least one output bus");
    // The sums are taken first because the moves below leave the argument lists without dependable
    // contents.
    outputBusOffsets_ = runningSums(outputBusChannelCounts);
    inputBusOffsets_ = runningSums(inputBusChannelCounts);
    outputBusChannelCounts_ = std::move(outputBusChannelCounts);
    inputBusChannelCounts_ = std::move(inputBusChannelCounts);
    outputMapGiven_ = true;
    inputMapGiven_ = true;
}

void AUv3Driver::setup(SynthesisEngine& engine) {
    engine_ = &engine;
    blockSize_ = engine.blockSize();
    numOutputChannels_ = engine.numOutputChannels();
    numInputChannels_ = engine.numInputChannels();

    if (outputMapGiven_) {
        activeOutputCounts_ = outputBusChannelCounts_;
        activeOutputOffsets_ = outputBusOffsets_;
    } else {
        activeOutputCounts_ = {numOutputChannels_};
        activeOutputOffsets_ = {0};
    }
    if (inputMapGiven_) {
        activeInputCounts_ = inputBusChannelCounts_;
        inputEngineOffsets_ = inputBusOffsets_;
    } else if (numInputChannels_ > 0) {
        activeInputCounts_ = {numInputChannels_};
        inputEngineOffsets_ = {0};
    } else {
        activeInputCounts_.clear();
        inputEngineOffsets_.clear();
    }
    // Input buses follow the hardware outputs among the engine's audio buses. The stored map stays relative.
    for (int64_t& offset : inputEngineOffsets_)
        offset += numOutputChannels_;

    // The render loop adds a block only while fewer than maxFramesToRender_ frames wait, so the
    // asked ring holds at most maxFramesToRender_ - 1 + blockSize_, which twice the larger of the
    // two covers. With 1024 and a block of 64 that makes 2048 slots.
    const int64_t capacity =
        std::max<int64_t>(2, static_cast<int64_t>(std::bit_ceil(static_cast<uint64_t>(
                                 auv3RingBufferHeadroomFactor * std::max(maxFramesToRender_, blockSize_)))));
    outputRings_.clear();
    // A bus of zero channels still gets a one-channel ring, which keeps the rings index-matched to
    // the buses and meets the ring's own minimum.
    for (int64_t channels : activeOutputCounts_)
        outputRings_.push_back(std::make_unique<AUv3RingBuffer>(std::max<int64_t>(channels, 1), capacity));

    inputStaging_.assign(static_cast<size_t>(numInputChannels_),
                         std::vector<float>(static_cast<size_t>(blockSize_), 0.0f));
    // These point into the staging vectors just made, so they must be collected again whenever
    // those are rebuilt.
    inputStagingPointers_.clear();
    for (const std::vector<float>& staging : inputStaging_)
        inputStagingPointers_.push_back(staging.data());

    hostInputBackings_.clear();
    hostInputBuffers_.clear();
    for (int64_t channels : activeInputCounts_) {
        hostInputBackings_.emplace_back(static_cast<size_t>(channels * blockSize_), 0.0f);
        hostInputBuffers_.emplace_back(static_cast<size_t>(channels), nullptr);
    }
}

void AUv3Driver::stop() {
    // Without an engine, render refuses at its first check; the rings stay allocated but lose the
    // frames rendered ahead.
    engine_ = nullptr;
    for (const std::unique_ptr<AUv3RingBuffer>& ring : outputRings_)
        ring->reset();
}

int32_t AUv3Driver::render(int64_t frameCount, int64_t outputBusNumber, std::span<float* const> outputData,
                           const PullInput* pullInput) noexcept {
    setOnAudioThread(true);
    if (engine_ == nullptr || outputRings_.empty()) return quenmoorAUErrUninitialized;
    if (frameCount > maxFramesToRender_) return quenmoorAUErrTooManyFramesToProcess;
    if (frameCount < 0 || outputBusNumber < 0 || outputBusNumber >= static_cast<int64_t>(outputRings_.size()))
        return quenmoorAUErrInvalidParameterValue;

    AUv3RingBuffer& ring = *outputRings_[static_cast<size_t>(outputBusNumber)];
    // With a block of 64, a request for 100 frames from an empty ring takes two passes and leaves
    // 28 for the next call. When a call for another bus has already rendered enough, the loop does
    // not run.
    while (ring.availableToRead() < frameCount) {
        if (numInputChannels_ == 0) {
            engine_->processBlock();
        } else {
            if (const int32_t status = pullHostInput(pullInput); status != quenmoorAUNoErr) return status;
            engine_->processBlock(inputStagingPointers_, blockSize_);
        }
        feedRings();
    }

    const int64_t channels = std::min(activeOutputCounts_[static_cast<size_t>(outputBusNumber)],
                                      static_cast<int64_t>(outputData.size()));
    // Checked before the read so that a refused call consumes no frames.
    for (int64_t channel = 0; channel < channels; ++channel)
        if (outputData[static_cast<size_t>(channel)] == nullptr) return quenmoorAUErrInvalidParameterValue;
    ring.read(outputData, channels, frameCount);
    return quenmoorAUNoErr;
}

int32_t AUv3Driver::pullHostInput(const PullInput* pullInput) noexcept {
    // Without a host callback the engine gets silence rather than the last block's input again.
    if (pullInput == nullptr) {
        for (std::vector<float>& staging : inputStaging_)
            std::fill(staging.begin(), staging.end(), 0.0f);
        return quenmoorAUNoErr;
    }
    // Staging is numbered across buses: with input buses of 2 and 1 channels, bus 1 channel 0
    // lands in slot 2. Channels beyond the engine's inputs are pulled but not copied.
    size_t stagingIndex = 0;
    for (size_t bus = 0; bus < hostInputBuffers_.size(); ++bus) {
        std::vector<float*>& buffers = hostInputBuffers_[bus];
        // Every pull starts from the driver's own memory, whatever the host did with the pointers last time.
        for (size_t channel = 0; channel < buffers.size(); ++channel)
            buffers[channel] = hostInputBackings_[bus].data() + channel * static_cast<size_t>(blockSize_);
        const int32_t status = (*pullInput)(blockSize_, static_cast<int64_t>(bus), buffers);
        if (status != quenmoorAUNoErr) return status;
        for (size_t channel = 0; channel < buffers.size() && stagingIndex < inputStaging_.size();
             ++channel, ++stagingIndex) {
            if (buffers[channel] == nullptr) continue;
            std::copy_n(buffers[channel], blockSize_, inputStaging_[stagingIndex].data());
        }
    }
    return quenmoorAUNoErr;
}

void AUv3Driver::feedRings() noexcept {
    const std::span<float* const> buses = engine_->audioBuses();
    const std::span<const float* const> sources(buses.data(), buses.size());
    for (size_t bus = 0; bus < outputRings_.size(); ++bus) {
        AUv3RingBuffer& ring = *outputRings_[bus];
        // The ring of a bus the host does not ask for fills up; emptying it drops its waiting
        // frames and makes room, where writing on would break the ring's precondition.
        if (ring.availableToWrite() < blockSize_) ring.reset();
        ring.write(sources, activeOutputOffsets_[bus], activeOutputCounts_[bus], blockSize_);
    }
}

} // namespace QuenmoorSynth
