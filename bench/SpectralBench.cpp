// Spectral chains: one chain pulled over a 512-sample segment per iteration, after a warm-up that fills its
// rings. The identity chain measures the framework itself (one forward and one inverse FFT per hop, the
// polar conversions and the overlap-add); the others add one stage each.
//
// Counter "per_sample": time per output sample.

#include "QuenmoorSynth/generators/noise/WhiteNoise.hpp"
#include "QuenmoorSynth/generators/spectral/FormantShift.hpp"
#include "QuenmoorSynth/generators/spectral/PitchStages.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralChain.hpp"
#include "bench/SegmentPull.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

using namespace QuenmoorSynth;

namespace {

void pull(benchmark::State& state, std::vector<SpectralStage> stages) {
    const int64_t fftSize = state.range(0);
    const int64_t hopSize = fftSize / 4;
    auto chain = make<SpectralChain::Audio>(make<WhiteNoise::Audio>(std::optional<uint64_t>(1), 0.5, 0.0),
                                            fftSize, hopSize, std::nullopt, std::nullopt, std::move(stages),
                                            nullptr, false, 1.0, 0.0);
    QuenmoorBench::pullSegments(state, chain);
}

} // namespace

static void IdentityChain(benchmark::State& state) {
    pull(state, {});
}
BENCHMARK(IdentityChain)->Arg(512)->Arg(2048);

static void PitchShiftChain(benchmark::State& state) {
    pull(state, {SpectralStage::mono(
                    std::make_shared<SpectralPitchShift>(state.range(0), state.range(0) / 4, 1.5))});
}
BENCHMARK(PitchShiftChain)->Arg(512)->Arg(2048);

static void CepstralFormantChain(benchmark::State& state) {
    pull(state, {SpectralStage::mono(std::make_shared<SpectralFormantShift>(
                    state.range(0), 1.3, FormantShiftMethod::cepstral()))});
}
BENCHMARK(CepstralFormantChain)->Arg(512)->Arg(2048);
