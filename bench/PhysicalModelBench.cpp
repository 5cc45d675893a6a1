// Waveguide instruments: one instrument pulled over a 512-sample segment per iteration after a warm-up of 20
// blocks, at 440 Hz held for the block and under a vibrato that changes the frequency every sample (each loop
// then works out its filter's phase delay again for every sample).
//
// Counter "per_sample": time per output sample.

#include "QuenmoorSynth/engine/AudioDriver.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/oscillators/OscSin.hpp"
#include "QuenmoorSynth/generators/physical/WaveguideInstruments.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"

#include <benchmark/benchmark.h>

#include <memory>

using namespace QuenmoorSynth;

namespace {

constexpr int64_t blockSize = 512;

void pull(benchmark::State& state, const std::shared_ptr<GeneratorBase>& generator) {
    auto engine = SynthesisEngine::make(blockSize, 64, 48000.0, 2, 0, 16, 16, 1024, 256,
                                        std::make_shared<OfflineDriver>());
    for (int block = 0; block < 20; ++block) {
        engine->advanceSegmentSerial();
        generator->calculatedSamples(SynthGraph(*engine, 0), blockSize);
    }
    for (auto _ : state) {
        engine->advanceSegmentSerial();
        const SynthGraph graph(*engine, 0);
        benchmark::DoNotOptimize(generator->calculatedSamples(graph, blockSize).channels);
    }
    state.counters["per_sample"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * blockSize,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

ValidGeneratorInput frequency(bool vibrato) {
    if (!vibrato) return ValidGeneratorInput(440.0);
    return make<OscSin::Audio>(5.0, 0.0, TableInterpolation::linear, nullptr, 6.0, 440.0);
}

} // namespace

static void BowedStringPull(benchmark::State& state) {
    pull(state,
         make<BowedString::Audio>(frequency(state.range(0) != 0), 0.5, 1.0, 0.127, 48000.0, 0.05, 1.0, 0.0));
}
BENCHMARK(BowedStringPull)->Arg(0)->Arg(1);

static void ClarinetPull(benchmark::State& state) {
    pull(state,
         make<Clarinet::Audio>(frequency(state.range(0) != 0), 0.8, -0.44, 0.03, 48000.0, 0.05, 1.0, 0.0));
}
BENCHMARK(ClarinetPull)->Arg(0)->Arg(1);

static void FlutePull(benchmark::State& state) {
    pull(state, make<Flute::Audio>(frequency(state.range(0) != 0), 0.9, 0.03, 0.32, 0.7, 0.0, 48000.0, 0.05,
                                   1.0, 0.0));
}
BENCHMARK(FlutePull)->Arg(0)->Arg(1);
