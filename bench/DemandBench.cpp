// Per-sample cost of the demand generator at audio rate, over 512-sample blocks. The trigger is a fixed block
// that costs nothing to pull, with a rising edge every `Arg` samples (1: none after the first, since a
// constant positive trigger rises once; 2: every second sample), so the figure shows the scan alone and the
// cost of one source call per edge. Items are samples; the "per_sample" counter is the time per sample.

#include "QuenmoorSynth/engine/AudioDriver.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/demand/Demand.hpp"
#include "QuenmoorSynth/generators/demand/DemandSources.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

using namespace QuenmoorSynth;

namespace {

constexpr int64_t blockSize = 512;

/// 512 samples with a 1 every `period` samples and 0 elsewhere, returned unchanged every segment.
class PulseBlock final : public GeneratorBase {
public:
    explicit PulseBlock(int64_t period)
        : GeneratorBase(GeneratorConformance::audioGenerator, 1) {
        for (int64_t n = 0; n < blockSize; ++n)
            _result.channel(0)[n] = period <= 1 || n % period == 0 ? 1.0 : 0.0;
    }

protected:
    BlockView _computeSamples(const SynthGraph&, int64_t) override { return _result.view(); }
};

void run(benchmark::State& state, const std::shared_ptr<DemandGenerator>& source) {
    auto engine = SynthesisEngine::make(blockSize, 64, 48000.0, 2, 0, 16, 64, 1024, 256,
                                        std::make_shared<OfflineDriver>());
    engine->allocateBuses();
    auto demand = make<Demand::Audio>(make<PulseBlock>(state.range(0)), 0.0, source);
    for (auto _ : state) {
        engine->advanceSegmentSerial();
        const SynthGraph graph(*engine, 0);
        const BlockView block = demand->calculatedSamples(graph, blockSize);
        benchmark::DoNotOptimize(block.channels[0]);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * blockSize);
    state.counters["per_sample"] =
        benchmark::Counter(static_cast<double>(blockSize),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void DemandSequenceAudio(benchmark::State& state) {
    run(state, std::make_shared<DemandSequence>(std::vector<double>{1, 2, 3, 4, 5}, -1));
}

void DemandUniformRandomAudio(benchmark::State& state) {
    run(state, std::make_shared<DemandUniformRandom>(-1.0, 1.0, -1, 1));
}

void DemandSwitchAudio(benchmark::State& state) {
    run(state,
        std::make_shared<DemandSwitch>(
            std::vector<std::shared_ptr<DemandGenerator>>{std::make_shared<DemandSeries>(0.0, 1.0, -1),
                                                          std::make_shared<DemandGeometric>(1.0, 1.0, -1)},
            std::make_shared<DemandRandom>(std::vector<double>{0, 1}, -1, 2)));
}

} // namespace

BENCHMARK(DemandSequenceAudio)->Arg(1)->Arg(2)->Arg(64);
BENCHMARK(DemandUniformRandomAudio)->Arg(2);
BENCHMARK(DemandSwitchAudio)->Arg(2);
