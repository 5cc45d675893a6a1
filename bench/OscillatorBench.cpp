// Sine oscillators at the scale of a patch, against a hand-written loop that does the same arithmetic (the
// floor): 1000 OscSin voices at different frequencies, linear table reading, summed into one block, at
// engine blocks of 64 and 512 samples. The floor keeps 1000 phases and reads the same default table with
// the same phase accumulator, wrap and interpolation, adding straight into the sum.
// Counter "audio_s_per_cpu_s": seconds of audio rendered per second of CPU time on one core.

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/engine/AudioDriver.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/oscillators/OscSin.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

using namespace QuenmoorSynth;

namespace {

constexpr double sampleRate = 48000.0;
constexpr int voices = 1000;

double voiceFrequency(int v) {
    return 55.0 * std::pow(2.0, v / 120.0);
}

void countAudioSeconds(benchmark::State& state, int64_t blockSize) {
    state.counters["audio_s_per_cpu_s"] = benchmark::Counter(static_cast<double>(state.iterations()) *
                                                                 static_cast<double>(blockSize) / sampleRate,
                                                             benchmark::Counter::kIsRate);
}

void SineVoices(benchmark::State& state) {
    const int64_t blockSize = state.range(0);
    auto engine = SynthesisEngine::make(blockSize, 64, sampleRate, 2, 0, 16, 16, 1024, 256,
                                        std::make_shared<OfflineDriver>());
    std::vector<std::shared_ptr<OscSin::Audio>> oscillators;
    for (int v = 0; v < voices; ++v)
        oscillators.push_back(make<OscSin::Audio>(voiceFrequency(v), v / 1000.0, TableInterpolation::linear,
                                                  nullptr, 1.0, 0.0));
    std::vector<double> sum(static_cast<size_t>(blockSize));
    for (auto _ : state) {
        engine->advanceSegmentSerial();
        const SynthGraph graph(*engine, 0);
        std::fill(sum.begin(), sum.end(), 0.0);
        for (const auto& oscillator : oscillators) {
            const double* __restrict samples = oscillator->calculatedSamples(graph, blockSize).channel(0);
            double* __restrict out = sum.data();
            for (int64_t i = 0; i < blockSize; ++i)
                out[i] += samples[i];
        }
        benchmark::DoNotOptimize(sum.data());
        benchmark::ClobberMemory();
    }
    countAudioSeconds(state, blockSize);
}

/// The floor: the same phase accumulator, wrap and linear reading, written inline.
void SineVoicesFloor(benchmark::State& state) {
    const int64_t blockSize = state.range(0);
    const auto& table = oscSinDefaultTable();
    const double* points = table->_rawStorage();
    const int64_t mask = table->count() - 1;
    const double n = static_cast<double>(table->count());
    std::vector<double> phases(voices), increments(voices);
    for (int v = 0; v < voices; ++v) {
        phases[v] = v / 1000.0 * n;
        increments[v] = voiceFrequency(v) * n / sampleRate;
    }
    std::vector<double> sum(static_cast<size_t>(blockSize));
    for (auto _ : state) {
        std::fill(sum.begin(), sum.end(), 0.0);
        for (int v = 0; v < voices; ++v) {
            double p = phases[v];
            const double inc = increments[v];
            double* __restrict out = sum.data();
            for (int64_t i = 0; i < blockSize; ++i) {
                const int64_t k = static_cast<int64_t>(p);
                const double f = p - static_cast<double>(k);
                const double a = points[k & mask];
                out[i] += a + (points[(k + 1) & mask] - a) * f;
                p += inc;
                if (p >= n) p -= n;
            }
            phases[v] = p;
        }
        benchmark::DoNotOptimize(sum.data());
        benchmark::ClobberMemory();
    }
    countAudioSeconds(state, blockSize);
}

} // namespace

BENCHMARK(SineVoices)->Arg(64)->Arg(512);
BENCHMARK(SineVoicesFloor)->Arg(64)->Arg(512);
