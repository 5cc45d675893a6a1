// The audio-rate envelope generator: 64 envelopes pulled over blocks of 64 samples, one segment per block,
// each on its own or side by side (groups of eight, as a sum's terms or consecutive one-voice synthesizers
// are computed). Arguments: the curve (0 a linear segment, 1 an exponential one, 2 W3's voice envelope: a
// 2 ms linear rise, a 398 ms linear fall and 100 ms at rest, over and over) and whether side by side.
// Counter: "per_envelope_sample", the time per sample of one envelope.

#include "QuenmoorSynth/engine/AudioDriver.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/envelopes/EnvelopeGen.hpp"

#include <benchmark/benchmark.h>

#include <vector>

using namespace QuenmoorSynth;

namespace {

constexpr int64_t blockSize = 64;
constexpr int envelopeCount = 64;

Envelope envelopeFor(int curve, int i) {
    const double start = 1.0 + 0.001 * i;
    switch (curve) {
    case 0:
        // 1000 s: the benchmark never leaves the segment.
        return Envelope({start, 0.001}, {1000.0}, std::vector<EnvelopeCurve>{}, std::nullopt, std::nullopt);
    case 1:
        return Envelope({start, 0.001}, {1000.0}, {EnvelopeCurve::exponential()}, std::nullopt, std::nullopt);
    default:
        return Envelope({0, 1, 0, 0}, {0.002, 0.398, 0.1}, std::vector<EnvelopeCurve>{}, std::nullopt,
                        std::nullopt);
    }
}

void Envelopes(benchmark::State& state) {
    const int curve = static_cast<int>(state.range(0));
    const bool together = state.range(1) != 0;
    auto engine = SynthesisEngine::make(blockSize, std::nullopt, 48000.0, 2, 0, 16, 16, 1024, 256,
                                        std::make_shared<OfflineDriver>());
    std::vector<std::shared_ptr<EnvelopeGen::Audio>> envelopes;
    std::vector<GeneratorBase*> members;
    for (int i = 0; i < envelopeCount; ++i) {
        envelopes.push_back(
            make<EnvelopeGen::Audio>(envelopeFor(curve, i), 1.0, 0.0, 1.0, 1.0, DoneAction::loop));
        members.push_back(envelopes.back().get());
    }
    double sink = 0.0;
    for (auto _ : state) {
        engine->advanceSegmentSerial();
        const SynthGraph graph(*engine, 0);
        if (together)
            for (int i = 0; i < envelopeCount; i += InterleavedGenerator::maxMembers)
                envelopes.front()->_computeInterleaved(graph, blockSize, members.data() + i,
                                                       InterleavedGenerator::maxMembers);
        for (const auto& envelope : envelopes)
            sink += envelope->calculatedSamples(graph, blockSize).channel(0)[blockSize - 1];
    }
    benchmark::DoNotOptimize(sink);
    const double samples = static_cast<double>(state.iterations()) * blockSize * envelopeCount;
    state.counters["per_envelope_sample"] =
        benchmark::Counter(samples, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK(Envelopes)->ArgNames({"curve", "together"})->ArgsProduct({{0, 1, 2}, {0, 1}});
