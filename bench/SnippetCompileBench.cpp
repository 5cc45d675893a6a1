// From a snippet's text to its sound, with the system C++ compiler. All cases run in one process, each with
// a precompiled-header cache and a temporary folder of its own:
// - SnippetPrewarm: the warm-up that precompiles the snippet prelude (once per compiler, flags and headers).
// - SnippetCompileCold: a compile, link and load without a precompiled header.
// - SnippetEditToSound/<body>: after the warm-up, the session's run call (compile, link, load, the entry
//   adding the synthesizer) until the first block that carries the snippet's sound, with the engine
//   computing a block every 512 / 48000 s on a thread of its own, as a live driver would.

#include "QuenmoorLiveCompile/LiveCompiler.hpp"
#include "QuenmoorLiveCompile/LiveSession.hpp"
#include "QuenmoorLiveCompile/SnippetHarness.hpp"

#include "QuenmoorSynth/engine/AudioDriver.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/platform/ManualMainExecutor.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace QuenmoorLiveCompile;
using Clock = std::chrono::steady_clock;

namespace {

const char* const starterBody =
    "// The snippet body has `SnippetContext& context` in scope.\n"
    "context.play([] { return make<Pan2>(make<OscSin::Audio>(440, 0.0, TableInterpolation::linear, nullptr, "
    "0.15, 0.0), 0, 1, 0); });\n"
    "context.reportMessage(\"playing 440 Hz sine — stereo, centered\");\n";

/// Ten generator families in one graph.
const char* const tenFamiliesBody =
    "context.play([] {\n"
    "    auto sine = make<OscSin::Audio>(440, 0.0, TableInterpolation::linear, nullptr, 0.1, 0.0);\n"
    "    auto triangle = make<Lag::Audio>(make<OscTriangle::Audio>(220.0, 0.0, 0.1, 0.0), 0.01, 1.0, 0.0);\n"
    "    auto noise = make<WhiteNoise::Audio>(uint64_t{1}, 0.05, 0.0) + make<PinkNoise::Audio>(uint64_t{2}, "
    "0.05, 0.0) + make<Dust::Audio>(10.0, uint64_t{3}, 0.1, 0.0);\n"
    "    auto filtered = make<MoogLadder::Audio>(noise, 1200.0, 0.4, 1.0, 0.0);\n"
    "    auto echo = make<DelayLine>(filtered, 0.3, 0.25, 48000.0, DelayInterpolation::linear, 0.5, 0.0);\n"
    "    auto clicks = make<Decay::Audio>(make<Impulse::Audio>(4.0, 0.0, 0.2, 0.0), 0.2, 1.0, 0.0);\n"
    "    return make<Pan2>(sine + triangle + echo + clicks, make<LFTriangle::Audio>(0.5, 0.0, 0.5, 0.0), 1, "
    "0);\n"
    "});\n";

/// Points TMPDIR and XDG_CACHE_HOME at a new empty folder for its lifetime, then puts them back and deletes
/// the folder, so that the next case starts from the temporary folder the process was given.
class FreshCache {
public:
    FreshCache() {
        for (const char* name : {"TMPDIR", "XDG_CACHE_HOME"})
            if (const char* value = std::getenv(name))
                saved_.emplace_back(name, value);
            else
                saved_.emplace_back(name, std::nullopt);
        std::string pattern = (std::filesystem::temp_directory_path() / "quenmoor-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        folder_ = pattern;
        setenv("XDG_CACHE_HOME", pattern.c_str(), 1);
        setenv("TMPDIR", pattern.c_str(), 1);
    }
    ~FreshCache() {
        for (const auto& [name, value] : saved_)
            if (value)
                setenv(name, value->c_str(), 1);
            else
                unsetenv(name);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    FreshCache(const FreshCache&) = delete;
    FreshCache& operator=(const FreshCache&) = delete;

private:
    std::filesystem::path folder_;
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

std::vector<std::string> includeArguments() {
    return {"-I", QUENMOOR_SOURCE_DIR};
}

std::vector<std::string> arguments() {
    return {"-I",
            QUENMOOR_SOURCE_DIR,
            "-L",
            QUENMOOR_LIBRARY_DIR,
            "-lQuenmoorDynamic",
            "-lQuenmoorLiveCompileDynamic",
            "-Xlinker",
            "-rpath",
            "-Xlinker",
            QUENMOOR_LIBRARY_DIR};
}

void SnippetPrewarm(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        {
            FreshCache cache;
            state.ResumeTiming();
            LiveCompiler::prewarm(includeArguments());
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
}

void SnippetCompileCold(benchmark::State& state) {
    FreshCache cache;
    const std::string source = SnippetHarness::wrap(starterBody).source;
    for (auto _ : state)
        benchmark::DoNotOptimize(LiveCompiler::compile(source, arguments()).entry);
}

/// An engine whose blocks a thread of its own computes at the pace of a live driver, noting the time of the
/// first block whose output bus 0 is not silent.
class PacedEngine {
public:
    PacedEngine()
        : engine_(QuenmoorSynth::SynthesisEngine::make(512, std::nullopt, 48000, 2, 0, 16, 16, 1024, 256,
                                                       std::make_shared<QuenmoorSynth::OfflineDriver>())) {
        engine_->start();
        thread_ = std::thread([this] { run(); });
    }
    ~PacedEngine() {
        running_ = false;
        thread_.join();
        engine_->stop();
    }
    const std::shared_ptr<QuenmoorSynth::SynthesisEngine>& engine() const { return engine_; }
    /// Forgets the last sound: the next one is waited for.
    void listen() { firstSound_ = 0; }
    /// Waits for the first block with sound; its time.
    Clock::time_point firstSound() const {
        while (firstSound_ == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        return Clock::time_point(Clock::duration(firstSound_.load()));
    }

private:
    void run() {
        const auto period = std::chrono::microseconds(512 * 1'000'000 / 48'000);
        auto next = Clock::now();
        while (running_) {
            engine_->processBlock();
            const float* bus = engine_->audioBuses()[0];
            bool sounds = false;
            for (int frame = 0; frame < 512 && !sounds; ++frame)
                sounds = std::fabs(bus[frame]) > 1e-6f;
            if (sounds && firstSound_ == 0) firstSound_ = Clock::now().time_since_epoch().count();
            next += period;
            std::this_thread::sleep_until(next);
        }
    }

    std::shared_ptr<QuenmoorSynth::SynthesisEngine> engine_;
    std::atomic<bool> running_{true};
    std::atomic<Clock::rep> firstSound_{0};
    std::thread thread_;
};

void SnippetEditToSound(benchmark::State& state, const char* body) {
    // The benchmark's thread is the main thread, on which snippet entries run.
    QuenmoorSynth::setCurrentMainExecutor(std::make_shared<QuenmoorSynth::ManualMainExecutor>());
    FreshCache cache;
    PacedEngine paced;
    const auto session =
        LiveSession::make(paced.engine(), false, {QUENMOOR_SOURCE_DIR}, {QUENMOOR_LIBRARY_DIR},
                          {"QuenmoorDynamic", "QuenmoorLiveCompileDynamic"}, {QUENMOOR_LIBRARY_DIR});
    session->prewarm().wait();
    double runCallSeconds = 0;
    for (auto _ : state) {
        paced.listen();
        const auto start = Clock::now();
        session->compileAndRun(body, false);
        const auto returned = Clock::now();
        const auto sounding = paced.firstSound();
        runCallSeconds += std::chrono::duration<double>(returned - start).count();
        state.SetIterationTime(std::chrono::duration<double>(sounding - start).count());
        state.PauseTiming();
        session->clearTracked();
        // Until the removal has reached the engine and the bus is silent again.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        state.ResumeTiming();
    }
    // The run call alone (compile, link, load, the entry): the rest of the iteration's time is waiting for
    // the block that carries the sound.
    state.counters["run_call_s"] = benchmark::Counter(runCallSeconds, benchmark::Counter::kAvgIterations);
    QuenmoorSynth::setCurrentMainExecutor(nullptr);
}

} // namespace

BENCHMARK(SnippetPrewarm)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(SnippetCompileCold)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(SnippetEditToSound, starter, starterBody)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseManualTime();
BENCHMARK_CAPTURE(SnippetEditToSound, tenFamilies, tenFamiliesBody)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseManualTime();
