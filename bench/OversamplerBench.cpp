// Cost of oversampling around a kernel: one base-rate sample up and straight back down, by two and by four.
// Items are base-rate samples.

#include "QuenmoorSynth/services/HalfbandOversamplers.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

using namespace QuenmoorSynth;

namespace {

constexpr int64_t blockSize = 512;

// At 0.05 radians per sample a cycle takes about 126 samples, so the block holds roughly four.
std::vector<double> testSignal() {
    std::vector<double> signal(blockSize);
    for (int64_t n = 0; n < blockSize; ++n)
        signal[static_cast<size_t>(n)] = std::sin(0.05 * static_cast<double>(n));
    return signal;
}

void UpDown2x(benchmark::State& state) {
    const std::vector<double> input = testSignal();
    std::vector<double> output(blockSize);
    // Built once outside the loop, so any state the pair keeps runs on from one iteration to the
    // next, and construction is not timed.
    HalfbandUpsampler2x up;
    HalfbandDownsampler2x down;
    for (auto _ : state) {
        for (int64_t n = 0; n < blockSize; ++n) {
            // The two outputs go back down in the order they were produced, giving one output per
            // input.
            const auto [a, b] = up.process(input[static_cast<size_t>(n)]);
            output[static_cast<size_t>(n)] = down.process(a, b);
        }
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    // Counts 512 items per iteration, not the 1024 intermediate samples.
    state.SetItemsProcessed(state.iterations() * blockSize);
}

void UpDown4x(benchmark::State& state) {
    const std::vector<double> input = testSignal();
    std::vector<double> output(blockSize);
    HalfbandUpsampler4x up;
    HalfbandDownsampler4x down;
    for (auto _ : state) {
        for (int64_t n = 0; n < blockSize; ++n) {
            // Each input becomes four samples, so 2048 pass between the stages per iteration,
            // while the item count stays at 512 and remains comparable with the by-two figure.
            const auto [a, b, c, d] = up.process(input[static_cast<size_t>(n)]);
            output[static_cast<size_t>(n)] = down.process(a, b, c, d);
        }
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * blockSize);
}

} // namespace

BENCHMARK(UpDown2x);
BENCHMARK(UpDown4x);
