#pragma once

// What the generator benchmarks share: one generator pulled over a 512-sample segment per iteration from an
// offline engine at 48 kHz, after a warm-up of 20 blocks, with the time per counted item as a counter.

#include "QuenmoorSynth/engine/AudioDriver.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"

#include <benchmark/benchmark.h>

#include <memory>

namespace QuenmoorBench {

inline constexpr int64_t segmentSize = 512;

/// Pulls `generator` for the benchmark's iterations; counter `counter` is the time per output sample divided
/// by `itemsPerSample` (grains sounding at once, for example).
inline void pullSegments(benchmark::State& state,
                         const std::shared_ptr<QuenmoorSynth::GeneratorBase>& generator,
                         const char* counter = "per_sample", double itemsPerSample = 1.0) {
    using namespace QuenmoorSynth;
    auto engine = SynthesisEngine::make(segmentSize, 64, 48000.0, 2, 0, 16, 16, 1024, 256,
                                        std::make_shared<OfflineDriver>());
    for (int block = 0; block < 20; ++block) {
        engine->advanceSegmentSerial();
        generator->calculatedSamples(SynthGraph(*engine, 0), segmentSize);
    }
    for (auto _ : state) {
        engine->advanceSegmentSerial();
        const SynthGraph graph(*engine, 0);
        benchmark::DoNotOptimize(generator->calculatedSamples(graph, segmentSize).channels);
    }
    state.counters[counter] =
        benchmark::Counter(static_cast<double>(state.iterations()) * segmentSize * itemsPerSample,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

} // namespace QuenmoorBench
