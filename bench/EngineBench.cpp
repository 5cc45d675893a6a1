// The engine's own cost per block: the block loop over N synthesizers of one constant each (N = 1, 100,
// 1000), each adding into a private bus; and a parallel group of four heavier children against the same
// children in a plain group, on the shared worker pool. Counters: ns per block ("ns_per_block") and, for
// the node sweep, ns per synthesizer and block ("ns_per_synth").

#include "QuenmoorSynth/engine/AudioDriver.hpp"
#include "QuenmoorSynth/engine/Group.hpp"
#include "QuenmoorSynth/engine/ParallelGroup.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"
#include "QuenmoorSynth/platform/RtWorkerPool.hpp"

#include <benchmark/benchmark.h>

#include <cmath>

using namespace QuenmoorSynth;

namespace {

constexpr int64_t blockSize = 512;

std::shared_ptr<SynthesisEngine> makeEngine() {
    return SynthesisEngine::make(blockSize, std::nullopt, 48000.0, 2, 0, 32, 16, 4096, 2048,
                                 std::make_shared<OfflineDriver>());
}

/// Renders blocks until every queued add has been applied.
void settle(SynthesisEngine& engine) {
    AudioThreadScope audio;
    for (int block = 0; block < 4; ++block)
        engine.processBlock();
}

void BM_BlockLoopConstants(benchmark::State& state) {
    const int64_t count = state.range(0);
    auto engine = makeEngine();
    engine->start();
    for (int64_t i = 0; i < count; ++i)
        engine->add(std::make_shared<ClosureSynthesizer>(ValidBus(2 + i % 16),
                                                         [] { return ValidGeneratorInput(0.001); }));
    settle(*engine);
    AudioThreadScope audio;
    for (auto _ : state)
        engine->processBlock();
    const double blocks = static_cast<double>(state.iterations());
    state.counters["ns_per_block"] =
        benchmark::Counter(blocks, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["ns_per_synth"] = benchmark::Counter(
        blocks * static_cast<double>(count), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    engine->stop();
}
BENCHMARK(BM_BlockLoopConstants)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

/// A child heavy enough to be worth a thread: 64 sines summed per sample into its own bus.
class Additive final : public SynthesizerBase {
public:
    explicit Additive(int64_t bus)
        : bus_(bus) {}
    void build() override { output(ValidBus(bus_), make<Partials>(static_cast<double>(bus_))); }

private:
    class Partials final : public GeneratorBase {
    public:
        explicit Partials(double seed)
            : GeneratorBase(GeneratorConformance::audioGenerator, 1)
            , seed_(seed) {}

    protected:
        BlockView _computeSamples(const SynthGraph&, int64_t count) override {
            double* out = _result.channel(0);
            for (int64_t i = 0; i < count; ++i) {
                double sum = 0.0;
                for (int partial = 1; partial <= 64; ++partial)
                    sum += std::sin(phase_ * partial) / partial;
                out[i] = sum;
                phase_ += 0.01 * seed_;
            }
            return _result.view(count);
        }

    private:
        double seed_;
        double phase_ = 0.0;
    };

    int64_t bus_;
};

void BM_FourChildren(benchmark::State& state) {
    const bool parallel = state.range(0) != 0;
    auto engine = makeEngine();
    engine->start();
    RtWorkerPool::shared();
    if (parallel) {
        auto group = std::make_shared<ParallelGroup>(*engine);
        for (int64_t i = 0; i < 4; ++i)
            group->add(std::make_shared<Additive>(2 + i));
        engine->add(group);
    } else {
        auto group = std::make_shared<Group>();
        engine->add(group);
        for (int64_t i = 0; i < 4; ++i)
            engine->add(std::make_shared<Additive>(2 + i), NodePosition::tail(group));
    }
    settle(*engine);
    AudioThreadScope audio;
    for (auto _ : state)
        engine->processBlock();
    state.counters["ns_per_block"] = benchmark::Counter(
        static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["pool_workers"] = static_cast<double>(RtWorkerPool::shared().workerCount());
    state.SetLabel(parallel ? "parallel group" : "plain group");
    engine->stop();
}
BENCHMARK(BM_FourChildren)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
