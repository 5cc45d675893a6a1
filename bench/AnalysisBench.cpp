// Analysis generators: one generator pulled over a 512-sample segment per iteration at 48 kHz, after a
// warm-up. FreqTracker's cost is its analyses (about W(W - 1) multiply-adds each, W = fftSize / 2), so the
// hop is the argument; the additive resynthesiser costs one sine per partial per sample, so the partial count
// is. The spectral analysers are measured with their analyzeOnly chain of 1024 / 512 over noise, the beat
// tracker with the 2048 / 512 it needs.
//
// Counter "per_sample": time per output sample.

#include "QuenmoorSynth/engine/AudioDriver.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/analysis/AdditiveSynthesizer.hpp"
#include "QuenmoorSynth/generators/analysis/BeatTrack.hpp"
#include "QuenmoorSynth/generators/analysis/FreqTracker.hpp"
#include "QuenmoorSynth/generators/analysis/Loudness.hpp"
#include "QuenmoorSynth/generators/analysis/OnsetDetector.hpp"
#include "QuenmoorSynth/generators/noise/WhiteNoise.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

using namespace QuenmoorSynth;

namespace {

constexpr int64_t blockSize = 512;

std::shared_ptr<SynthesisEngine> makeEngine() {
    return SynthesisEngine::make(blockSize, 64, 48000.0, 2, 0, 16, 16, 1024, 256,
                                 std::make_shared<OfflineDriver>());
}

void pull(benchmark::State& state, SynthesisEngine& engine, const std::shared_ptr<GeneratorBase>& generator) {
    for (int block = 0; block < 20; ++block) {
        engine.advanceSegmentSerial();
        generator->calculatedSamples(SynthGraph(engine, 0), blockSize);
    }
    for (auto _ : state) {
        engine.advanceSegmentSerial();
        const SynthGraph graph(engine, 0);
        benchmark::DoNotOptimize(generator->calculatedSamples(graph, blockSize).channels);
    }
    state.counters["per_sample"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * blockSize,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

ValidGeneratorInput noise() {
    return make<WhiteNoise::Audio>(std::optional<uint64_t>(1), 0.5, 0.0);
}

std::shared_ptr<SpectralChain::Audio> analysingChain(std::vector<SpectralStage> stages = {},
                                                     int64_t fftSize = 1024) {
    return make<SpectralChain::Audio>(noise(), fftSize, 512, std::nullopt, std::nullopt, std::move(stages),
                                      nullptr, true, 1.0, 0.0);
}

} // namespace

static void PitchTracker(benchmark::State& state) {
    auto engine = makeEngine();
    pull(state, *engine, make<FreqTracker>(noise(), 512, state.range(0), 80.0, 2000.0, 1));
}
BENCHMARK(PitchTracker)->Arg(256)->Arg(64);

// At the defaults the decimation follows the rate (4 at 48 kHz) and the input is low-passed first: four
// second-order sections per input sample, and an analysis per hop of kept samples.
static void PitchTrackerDecimated(benchmark::State& state) {
    auto engine = makeEngine();
    pull(state, *engine, make<FreqTracker>(noise(), 512, state.range(0), 60.0, 3000.0, std::nullopt));
}
BENCHMARK(PitchTrackerDecimated)->Arg(256)->Arg(64);

static void Additive(benchmark::State& state) {
    auto engine = makeEngine();
    auto frames = std::make_shared<SpectralFrameBuffer>(1024, 256, 4, 48000.0);
    pull(state, *engine, make<AdditiveSynthesizer::Audio>(frames, 0.5, state.range(0), 1.0, 0.0));
}
BENCHMARK(Additive)->Arg(32)->Arg(511);

static void Onsets(benchmark::State& state) {
    auto engine = makeEngine();
    auto detector =
        std::make_shared<OnsetDetector>(1024, 512, OnsetDetectionMethod::complexDomain, 2.0, 11, 8);
    pull(state, *engine,
         make<OnsetDetector::Control>(detector, analysingChain({SpectralStage::mono(detector)})));
}
BENCHMARK(Onsets);

static void Beats(benchmark::State& state) {
    auto engine = makeEngine();
    // The beat tracker's chain is of 2048-point frames (BeatTrack.hpp).
    pull(state, *engine, make<BeatTrack::Control>(analysingChain({}, 2048), 60.0, 200.0, 120.0, 6.0));
}
BENCHMARK(Beats);

static void LoudnessISO532B(benchmark::State& state) {
    auto engine = makeEngine();
    pull(state, *engine,
         make<Loudness::Control>(LoudnessModel::iso532b(LoudnessField::free), analysingChain(), 48000.0, 90.0,
                                 1.0, 0.0));
}
BENCHMARK(LoudnessISO532B);
