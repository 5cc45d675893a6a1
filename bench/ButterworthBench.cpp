// Butterworth filters: an order-8 low-pass on noise with a constant cutoff once its set-up has arrived (all
// four sections in one fused pass), the same filter with a cutoff generator holding the same value (four
// stage-by-stage ramped passes through the scratch block), and the life of an order-4 band-pass: building it
// (two set-up threads start) and freeing it (both stop and are joined), the time that decides how soon the
// threads are gone after the engine releases a filter.
//
// Counter "audio_s_per_cpu_s": seconds of audio rendered per second of CPU time on one core.

#include "QuenmoorSynth/engine/AudioDriver.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/filters/ButterworthFilters.hpp"
#include "QuenmoorSynth/graph/ConstantGeneratorInput.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <thread>
#include <vector>

using namespace QuenmoorSynth;

namespace {

constexpr int64_t blockSize = 512;
constexpr double sampleRate = 48000.0;

/// Plays a block of noise, the same every block, without copying.
class NoiseSource final : public GeneratorBase {
public:
    NoiseSource()
        : GeneratorBase(GeneratorConformance::audioGenerator, 1) {
        std::mt19937 random(1);
        std::uniform_real_distribution<double> uniform(-0.5, 0.5);
        for (int64_t i = 0; i < blockSize; ++i)
            _result.channel(0)[i] = uniform(random);
    }

protected:
    BlockView _computeSamples(const SynthGraph&, int64_t count) override { return _result.view(count); }
};

void render(benchmark::State& state, const ValidGeneratorInput& cutoff) {
    auto engine = SynthesisEngine::make(blockSize, 64, sampleRate, 2, 0, 16, 16, 1024, 256,
                                        std::make_shared<OfflineDriver>());
    auto filter = make<ButterworthLowPass::Audio>(make<NoiseSource>(), cutoff, 8, 1.0, 0.0);
    const auto pull = [&] {
        engine->advanceSegmentSerial();
        const SynthGraph graph(*engine, 0);
        return filter->calculatedSamples(graph, blockSize).channel(0)[blockSize - 1];
    };
    // Let the set-up arrive before measuring (a constant cutoff).
    pull();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!cutoff.isGenerator() && filter->engine.setUpsWaiting() == 0 &&
           filter->engine.currentSetUp() == nullptr && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    double sink = 0.0;
    for (auto _ : state)
        sink += pull();
    benchmark::DoNotOptimize(sink);
    state.counters["audio_s_per_cpu_s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * blockSize / sampleRate, benchmark::Counter::kIsRate);
}

void LowPassOrder8_ConstantCutoffOnSetUp(benchmark::State& state) {
    render(state, 1000.0);
}

void LowPassOrder8_CutoffGeneratorHoldingStill(benchmark::State& state) {
    render(state, make<ConstantGeneratorInput>(1000.0));
}

void BandPassOrder4_BuildAndFree(benchmark::State& state) {
    for (auto _ : state) {
        auto filter = make<ButterworthBandPass::Audio>(0.0, 200.0, 2000.0, 4, 1.0, 0.0);
        benchmark::DoNotOptimize(filter.get());
    }
}

} // namespace

BENCHMARK(LowPassOrder8_ConstantCutoffOnSetUp);
BENCHMARK(LowPassOrder8_CutoffGeneratorHoldingStill);
BENCHMARK(BandPassOrder4_BuildAndFree)->Unit(benchmark::kMicrosecond);
