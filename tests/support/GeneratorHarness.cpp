/*
 * Drives generators directly, without a running synthesizer, by handing them segments of an
 * offline engine's blocks. Pulling, rendering and allocation counting all go through beginSegment,
 * which tells the engine the length and keeps the position within the block. That position carries
 * over from call to call, so results can depend on what the same harness pulled before.
 */
#include "tests/support/GeneratorHarness.hpp"

#include "QuenmoorSynth/engine/AudioDriver.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"

namespace QuenmoorTest {

using namespace QuenmoorSynth;

GeneratorHarness::GeneratorHarness(HarnessSettings settings)
    : engine_(SynthesisEngine::make(settings.blockSize, settings.controlBlockSize, settings.sampleRate,
                                    settings.numOutputChannels, settings.numInputChannels,
                                    settings.numAudioBuses, settings.numControlBuses, 1024, 256,
                                    std::make_shared<OfflineDriver>())) {
    engine_->allocateBuses();
}

GeneratorHarness::~GeneratorHarness() = default;

AllocationCounts
GeneratorHarness::allocationsWhilePulling(const std::vector<std::shared_ptr<GeneratorBase>>& generators,
                                          const std::vector<int64_t>& segmentLengths) {
    // Resets the counters before the thread is marked; the inner scope then removes the mark
    // before they are read.
    AllocationTrapScope trap;
    {
        AudioThreadScope audioThread;
        for (const int64_t length : segmentLengths) {
            // Runs under the mark as well, so allocations made in starting a segment count. pull()
            // is not used here because the vectors it fills would be counted too.
            const SynthGraph graph = beginSegment(length);
            for (const auto& generator : generators)
                generator->calculatedSamples(graph, length);
        }
    }
    return trap.counts();
}

SynthGraph GeneratorHarness::beginSegment(int64_t count) {
    QM_PRECONDITION(count >= 0 && count <= engine_->blockSize(), "a harness segment must fit in one block");
    // A segment never straddles two blocks. With blocks of 64, pulls of 40 and 40 both start at 0;
    // a following 24 starts at 40, fills the block and returns the position to 0.
    if (positionInBlock_ + count > engine_->blockSize()) positionInBlock_ = 0;
    engine_->beginSegment(count);
    SynthGraph graph(*engine_, positionInBlock_);
    positionInBlock_ += count;
    if (positionInBlock_ == engine_->blockSize()) positionInBlock_ = 0;
    return graph;
}

Channels GeneratorHarness::pull(const ValidGeneratorInput& input, int64_t count) {
    const SynthGraph graph = beginSegment(count);
    const BlockView block = input.calculatedSamples(graph, count);
    // Copies the samples out, so the result does not depend on what later segments do to the
    // generator's block.
    Channels channels(static_cast<size_t>(block.channelCount));
    for (int64_t ch = 0; ch < block.channelCount; ++ch)
        channels[static_cast<size_t>(ch)].assign(block.channel(ch), block.channel(ch) + count);
    return channels;
}

Channels GeneratorHarness::render(const ValidGeneratorInput& input,
                                  const std::vector<int64_t>& segmentLengths) {
    Channels joined;
    for (int64_t length : segmentLengths) {
        Channels segment = pull(input, length);
        // The channel count may grow between segments; a channel gets samples only from the
        // segments that have it.
        if (joined.size() < segment.size()) joined.resize(segment.size());
        for (size_t ch = 0; ch < segment.size(); ++ch)
            joined[ch].insert(joined[ch].end(), segment[ch].begin(), segment[ch].end());
    }
    return joined;
}

std::vector<double> GeneratorHarness::renderChannel(const ValidGeneratorInput& input,
                                                    const std::vector<int64_t>& segmentLengths,
                                                    int64_t channel) {
    Channels channels = render(input, segmentLengths);
    // A channel the input does not have gives an empty vector, not a failure.
    if (channel < 0 || channel >= static_cast<int64_t>(channels.size())) return {};
    return std::move(channels[static_cast<size_t>(channel)]);
}

} // namespace QuenmoorTest
