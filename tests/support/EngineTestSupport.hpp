#pragma once

// Engines for tests: an OfflineDriver engine whose blocks the test renders itself, on the calling thread
// marked as the audio thread.

#include "QuenmoorSynth/engine/AudioDriver.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"

#include <memory>
#include <vector>

namespace EngineTest {

struct EngineShape {
    int64_t blockSize = 64;
    int64_t outputs = 2;
    int64_t inputs = 0;
    int64_t audioBuses = 16;
    int64_t controlBuses = 16;
    int64_t eventQueueCapacity = 1024;
    int64_t maxEventsPerBlock = 256;
    double sampleRate = 48000.0;
};

inline std::shared_ptr<QuenmoorSynth::SynthesisEngine> makeEngine(const EngineShape& shape = {}) {
    return QuenmoorSynth::SynthesisEngine::make(
        shape.blockSize, std::nullopt, shape.sampleRate, shape.outputs, shape.inputs, shape.audioBuses,
        shape.controlBuses, shape.eventQueueCapacity, shape.maxEventsPerBlock,
        std::make_shared<QuenmoorSynth::OfflineDriver>());
}

/// A driver that says it renders on a thread of its own, as live output does, but never renders: an audio
/// thread that has stopped.
class StalledLiveDriver final : public QuenmoorSynth::AudioDriver {
public:
    void setup(QuenmoorSynth::SynthesisEngine&) override {}
    void start() override {}
    void stop() override {}
    bool rendersLive() const noexcept override { return true; }
};

/// Renders `blocks` blocks on this thread, marked as the audio thread.
inline void render(QuenmoorSynth::SynthesisEngine& engine, int blocks = 1) {
    QuenmoorSynth::AudioThreadScope audio;
    for (int block = 0; block < blocks; ++block)
        engine.processBlock();
}

/// A synthesizer adding a constant into one bus.
inline std::shared_ptr<QuenmoorSynth::ClosureSynthesizer> constant(double value, int64_t bus = 0) {
    return std::make_shared<QuenmoorSynth::ClosureSynthesizer>(
        QuenmoorSynth::ValidBus(bus), [value] { return QuenmoorSynth::ValidGeneratorInput(value); });
}

inline std::vector<float> busSamples(QuenmoorSynth::SynthesisEngine& engine, int64_t bus) {
    const float* samples = engine.audioBuses()[static_cast<size_t>(bus)];
    return std::vector<float>(samples, samples + engine.blockSize());
}

} // namespace EngineTest
