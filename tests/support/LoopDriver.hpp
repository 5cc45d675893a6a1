#pragma once

// An engine that renders on its own thread, for tests of what other threads do while it plays: LoopDriver
// renders block after block, marked as the audio thread, until the engine stops it, and counts the blocks.

#include "QuenmoorSynth/engine/AudioDriver.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"
#include "tests/support/EngineTestSupport.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

namespace EngineTest {

/// Renders on its own thread, marked as the audio thread, until stopped: as fast as it can (yielding between
/// blocks), or with `pause` between blocks.
class LoopDriver final : public QuenmoorSynth::AudioDriver {
public:
    explicit LoopDriver(std::chrono::microseconds pause = std::chrono::microseconds(0))
        : pause_(pause) {}
    void setup(QuenmoorSynth::SynthesisEngine& engine) override { engine_ = &engine; }
    void start() override {
        running_ = true;
        thread_ = std::thread([this] {
            QuenmoorSynth::AudioThreadScope audio;
            while (running_.load(std::memory_order_acquire)) {
                engine_->processBlock();
                blocks.fetch_add(1, std::memory_order_relaxed);
                if (pause_.count() > 0)
                    std::this_thread::sleep_for(pause_);
                else
                    std::this_thread::yield();
            }
        });
    }
    void stop() override {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    /// Blocks rendered so far.
    std::atomic<int64_t> blocks{0};

private:
    const std::chrono::microseconds pause_;
    QuenmoorSynth::SynthesisEngine* engine_ = nullptr;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

/// An engine of `shape` played by `driver`; it renders once started.
inline std::shared_ptr<QuenmoorSynth::SynthesisEngine> makeLoopEngine(std::shared_ptr<LoopDriver> driver,
                                                                      const EngineShape& shape = {}) {
    return QuenmoorSynth::SynthesisEngine::make(
        shape.blockSize, std::nullopt, shape.sampleRate, shape.outputs, shape.inputs, shape.audioBuses,
        shape.controlBuses, shape.eventQueueCapacity, shape.maxEventsPerBlock, std::move(driver));
}

} // namespace EngineTest
