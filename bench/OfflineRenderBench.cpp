// Offline rendering speed: an engine with N constant synthesizers rendered by the offline file driver into
// a 2-channel float WAV file, one second of audio per iteration at 48 kHz in blocks of 512, file writing
// included. Counter: "audio_seconds_per_cpu_second", how many seconds of audio one second of CPU renders.

#include "QuenmoorSynth/drivers/NRTDriver.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <unistd.h>

using namespace QuenmoorSynth;

namespace {

constexpr double renderSeconds = 1.0;

void OfflineRenderConstants(benchmark::State& state) {
    const int64_t synthesizers = state.range(0);
    const std::filesystem::path output = std::filesystem::temp_directory_path() /
                                         ("quenmoor-offline-bench-" + std::to_string(getpid()) + ".wav");
    for (auto _ : state) {
        state.PauseTiming();
        auto driver = std::make_shared<NRTDriver>(output, renderSeconds, AudioFileFormat::wavFloat32,
                                                  std::nullopt, 0.0);
        auto engine = SynthesisEngine::make(512, std::nullopt, 48000.0, 2, 0, 128, 4096, 4096, 4096, driver);
        for (int64_t index = 0; index < synthesizers; ++index) {
            const double level = 1.0 / static_cast<double>(synthesizers);
            engine->add(std::make_shared<ClosureSynthesizer>(ValidBus(index % 2),
                                                             [level] { return ValidGeneratorInput(level); }));
        }
        state.ResumeTiming();
        engine->start(); // renders the whole file
        state.PauseTiming();
        engine->stop();
        state.ResumeTiming();
    }
    std::filesystem::remove(output);
    state.counters["audio_seconds_per_cpu_second"] = benchmark::Counter(
        renderSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(OfflineRenderConstants)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
