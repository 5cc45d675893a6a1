// Grain generators: one cloud pulled over a 512-sample segment per iteration, its pool saturated (64 grains
// sounding in every sample: density 1000 with 100 ms grains) after a warm-up of 20 blocks, so the figures are
// the worst case of a cloud. FormantGrain runs at 100 Hz with a 100 Hz bandwidth: about three grains.
//
// Counter "per_grain_sample": time per grain and output sample (per output sample for FormantGrain).

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/generators/granular/BufferGrain.hpp"
#include "QuenmoorSynth/generators/granular/FormantGrain.hpp"
#include "QuenmoorSynth/generators/granular/InputGrain.hpp"
#include "QuenmoorSynth/generators/granular/OscillatorGrains.hpp"
#include "QuenmoorSynth/generators/noise/WhiteNoise.hpp"
#include "bench/SegmentPull.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

using namespace QuenmoorSynth;

namespace {

void pull(benchmark::State& state, const std::shared_ptr<GeneratorBase>& generator, double grains) {
    QuenmoorBench::pullSegments(state, generator, "per_grain_sample", grains);
}

std::shared_ptr<QuenmoorBuffer> toneBuffer() {
    auto buffer = std::make_shared<QuenmoorBuffer>(480000, 1);
    double* storage = buffer->_rawStorageMutable();
    for (int64_t i = 0; i < buffer->count(); ++i)
        storage[i] = std::sin(0.01 * static_cast<double>(i));
    return buffer;
}

std::shared_ptr<BufferGrain> bufferCloud(TableInterpolation interpolation) {
    return make<BufferGrain>(toneBuffer(), 0.5, 0.3, 0.1, 0.1, 0.0, 1.0, 0.1, ValidGeneratorInput(1000.0),
                             nullptr, true, interpolation, 1, 1.0, 0.0);
}

} // namespace

static void BufferGrainLinear(benchmark::State& state) {
    pull(state, bufferCloud(TableInterpolation::linear), 64);
}
BENCHMARK(BufferGrainLinear);

static void BufferGrainCubic(benchmark::State& state) {
    pull(state, bufferCloud(TableInterpolation::cubic), 64);
}
BENCHMARK(BufferGrainCubic);

static void SineGrainCloud(benchmark::State& state) {
    pull(state, make<SineGrain>(440.0, 0.1, 0.1, 0.0, ValidGeneratorInput(1000.0), nullptr, 1, 1.0, 0.0), 64);
}
BENCHMARK(SineGrainCloud);

static void FMGrainCloud(benchmark::State& state) {
    pull(state,
         make<FMGrain>(440.0, 110.0, 3.0, 0.1, 0.1, 0.0, ValidGeneratorInput(1000.0), nullptr, 1, 1.0, 0.0),
         64);
}
BENCHMARK(FMGrainCloud);

static void InputGrainCloud(benchmark::State& state) {
    pull(state,
         make<InputGrain>(make<WhiteNoise::Audio>(uint64_t{1}, 1.0, 0.0), 0.5, 0.3, 0.1, 0.1, 0.0, 1.0, 0.1,
                          ValidGeneratorInput(1000.0), nullptr, quenmoorInputGrainSize,
                          TableInterpolation::linear, 1, 1.0, 0.0),
         64);
}
BENCHMARK(InputGrainCloud);

static void FormantGrainVoice(benchmark::State& state) {
    pull(state, make<FormantGrain::Audio>(100.0, 1000.0, 100.0, 0.0, 0.5, 1.0, 0.0), 1);
}
BENCHMARK(FormantGrainVoice);
