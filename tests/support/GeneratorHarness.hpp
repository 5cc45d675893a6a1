#pragma once

// A small engine for generator tests: pulls a generator (or any input) over segments of chosen lengths the
// way the block loop does (the segment serial raised before every segment, segments laid end to end inside
// blocks) and returns copies of its samples, so a family's tests become short tables.
//
//     QuenmoorTest::GeneratorHarness harness({.controlBlockSize = 64});
//     auto abs = QuenmoorSynth::make<Abs::Control>(-3.0, 2.0, 1.0);
//     auto samples = harness.renderChannel(abs, {100, 412});   // 512 samples of channel 0

#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"
#include "tests/support/AllocationTrap.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace QuenmoorSynth {
class GeneratorBase;
class SynthesisEngine;
} // namespace QuenmoorSynth

namespace QuenmoorTest {

struct HarnessSettings {
    int64_t blockSize = 512;
    /// Empty: the engine's own choice with a no-op driver, which is the whole block.
    std::optional<int64_t> controlBlockSize = 64;
    double sampleRate = 48000.0;
    int64_t numOutputChannels = 2;
    int64_t numInputChannels = 0;
    int64_t numAudioBuses = 16;
    int64_t numControlBuses = 64;
};

/// One vector of samples per channel.
using Channels = std::vector<std::vector<double>>;

class GeneratorHarness {
public:
    /// Builds the engine (with a no-op driver) and allocates its buses.
    explicit GeneratorHarness(HarnessSettings settings = {});
    ~GeneratorHarness();

    QuenmoorSynth::SynthesisEngine& engine() { return *engine_; }
    const std::shared_ptr<QuenmoorSynth::SynthesisEngine>& enginePointer() const { return engine_; }

    /// Starts the next segment of `count` samples: raises the segment serial and returns the evaluation
    /// context at the segment's place in the current block (a new block begins when the segment would not
    /// fit in what is left of the current one). Pull anything you like with it before the next call.
    QuenmoorSynth::SynthGraph beginSegment(int64_t count);

    /// Pulls the input over one new segment of `count` samples; the first `count` samples of every channel.
    Channels pull(const QuenmoorSynth::ValidGeneratorInput& input, int64_t count);
    /// Pulls over consecutive segments of the given lengths and joins the segments channel by channel.
    Channels render(const QuenmoorSynth::ValidGeneratorInput& input,
                    const std::vector<int64_t>& segmentLengths);
    /// One channel of render(); a channel the input does not deliver reads as an empty vector.
    std::vector<double> renderChannel(const QuenmoorSynth::ValidGeneratorInput& input,
                                      const std::vector<int64_t>& segmentLengths, int64_t channel = 0);

    /// What was allocated and freed while every generator, in order, was pulled over consecutive segments of
    /// the given lengths on this thread marked as the audio thread: a real-time generator gives 0 and 0.
    AllocationCounts
    allocationsWhilePulling(const std::vector<std::shared_ptr<QuenmoorSynth::GeneratorBase>>& generators,
                            const std::vector<int64_t>& segmentLengths);

private:
    std::shared_ptr<QuenmoorSynth::SynthesisEngine> engine_;
    int64_t positionInBlock_ = 0;
};

} // namespace QuenmoorTest
