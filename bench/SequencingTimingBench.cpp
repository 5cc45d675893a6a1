// Live timing of an event pattern against voices scheduled from a QuenmoorClock. An engine is rendered on a
// thread of its own in step with the wall clock, as a live driver renders it, and that clock may run fast or
// slow against the machine's by some parts per million, as a sound card's does. The pattern (every default:
// one voice per beat at 120 bpm) and the clock's voices start on the same sample; the benchmark thread is
// the main thread and schedules the clock's voices half a second ahead. Each run plays for a minute and
// notes every onset of both on the rendering thread. Counters: "onsets" (pattern onsets heard),
// "exact_onsets" (those on the sample of the clock's voice of the same beat), "max_error_samples" (the
// largest distance between the two), "drift_samples" (the last onset's error less the first's).
//
// Arguments: the engine's block size, the clock's skew in parts per million.

#include "QuenmoorSynth/engine/AudioDriver.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"
#include "QuenmoorSynth/platform/ManualMainExecutor.hpp"
#include "QuenmoorSynth/sequencing/EventPattern.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorClock.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace QuenmoorSynth;

namespace {

constexpr double sampleRate = 48000.0;
constexpr double playSeconds = 60.0;

std::shared_ptr<ClosureSynthesizer> voiceOn(int64_t bus) {
    return std::make_shared<ClosureSynthesizer>(ValidBus(bus), [] { return ValidGeneratorInput(1.0); });
}

/// Renders the engine in step with the wall clock scaled by (1 + skew), noting the onsets of buses 0 and 1.
class SkewedRenderer {
public:
    SkewedRenderer(std::shared_ptr<SynthesisEngine> engine, double skew)
        : engine_(std::move(engine))
        , skew_(skew) {
        for (auto& onsets : onsets_)
            onsets.reserve(1000);
        thread_ = std::thread([this] { run(); });
    }
    ~SkewedRenderer() { stop(); }

    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    /// Read after stop().
    const std::vector<int64_t>& onsets(size_t bus) const { return onsets_[bus]; }

private:
    void run() {
        AudioThreadScope audio;
        const auto start = std::chrono::steady_clock::now();
        const int64_t first = engine_->currentTime();
        const int64_t block = engine_->blockSize();
        while (!stopping_) {
            const double elapsed =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const auto target = first + static_cast<int64_t>(elapsed * sampleRate * (1.0 + skew_));
            while (engine_->currentTime() + block <= target) {
                const int64_t blockStart = engine_->currentTime();
                engine_->processBlock();
                auto buses = engine_->audioBuses();
                for (size_t bus = 0; bus < 2; ++bus)
                    for (int64_t frame = 0; frame < block; ++frame) {
                        const bool sounding = buses[bus][frame] != 0.0f;
                        if (sounding && !sounding_[bus]) onsets_[bus].push_back(blockStart + frame);
                        sounding_[bus] = sounding;
                    }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::shared_ptr<SynthesisEngine> engine_;
    const double skew_;
    std::atomic<bool> stopping_{false};
    std::vector<int64_t> onsets_[2];
    bool sounding_[2] = {false, false};
    std::thread thread_;
};

void BM_PatternAgainstClock(benchmark::State& state) {
    const int64_t blockSize = state.range(0);
    const double skew = static_cast<double>(state.range(1)) * 1e-6;
    auto executor = std::make_shared<ManualMainExecutor>();
    setCurrentMainExecutor(executor);
    for (auto _ : state) {
        auto engine = SynthesisEngine::make(blockSize, std::nullopt, sampleRate, 2, 0, 16, 16, 4096, 256,
                                            std::make_shared<OfflineDriver>());
        engine->start();
        SkewedRenderer renderer(engine, skew);
        QuenmoorClock clock(engine, 120.0);
        auto pattern = std::make_shared<EventPattern<ClosureSynthesizer>>([] { return voiceOn(0); });
        EventPlayOptions options;
        options.startSample = clock.epoch();
        auto handle = pattern->playWith(engine, options);
        int64_t scheduledBeats = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(playSeconds);
        while (std::chrono::steady_clock::now() < until) {
            // The clock's voices half a second ahead of the engine, each sounding 0.45 s.
            while (static_cast<double>(scheduledBeats) < clock.currentBeat() + 1.0) {
                auto voice = voiceOn(1);
                const auto beat = static_cast<double>(scheduledBeats++);
                engine->schedule(voice, clock.sampleTime(beat));
                engine->remove(voice, clock.sampleTime(beat + 0.9));
            }
            executor->runUntil([] { return false; }, std::chrono::milliseconds(20));
        }
        handle->stop();
        handle->waitUntilComplete();
        renderer.stop();
        const auto& heard = renderer.onsets(0);
        const auto& reference = renderer.onsets(1);
        const size_t pairs = std::min(heard.size(), reference.size());
        int64_t exact = 0, maxError = 0;
        for (size_t n = 0; n < pairs; ++n) {
            const int64_t error = heard[n] - reference[n];
            if (error == 0) ++exact;
            maxError = std::max(maxError, std::abs(error));
        }
        state.counters["onsets"] = static_cast<double>(heard.size());
        state.counters["exact_onsets"] = static_cast<double>(exact);
        state.counters["max_error_samples"] = static_cast<double>(maxError);
        state.counters["drift_samples"] =
            pairs > 0
                ? static_cast<double>((heard[pairs - 1] - reference[pairs - 1]) - (heard[0] - reference[0]))
                : 0.0;
        engine->stop();
    }
    setCurrentMainExecutor(nullptr);
}

} // namespace

BENCHMARK(BM_PatternAgainstClock)
    ->ArgsProduct({{64, 512}, {0, 181}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
