// Live musical time against its beats. A JACK server of the benchmark's own (dummy backend keeping time, 48
// kHz, a period of P) plays an engine in blocks of B. A routine adds a probe voice at its start, then every
// beat (120 bpm, 24000 samples) starts a one-voice pattern; a mono pattern changes its voice's value every
// half beat. Probe voices note, on the audio thread, the engine sample at which they first sound and at which
// their value changes, so every figure is exact on the engine's timeline. Each run listens for 12 s.
// Counters, in samples after the beat (a negative figure would be early): "mono_earliest" and "mono_latest"
// (a mono pattern's value changes), "start_earliest" and "start_latest" (the onsets of patterns started by a
// routine after its waits), "late_voices" (voices the engine counted late).
//
// Run it on a machine otherwise at rest, with no JACK server of the user's running at the same time.

#include "QuenmoorSynth/drivers/JackAudioDriver.hpp"
#include "QuenmoorSynth/engine/ScheduleHorizon.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"
#include "QuenmoorSynth/platform/ManualMainExecutor.hpp"
#include "QuenmoorSynth/sequencing/EventPattern.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorRoutine.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorRoutineContext.hpp"

#include "tests/support/JackTestServer.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <limits>

using namespace QuenmoorSynth;

namespace {

constexpr double sampleRate = 48000.0;
constexpr int64_t beatSamples = 24000;

/// Engine samples noted on the audio thread, without allocating.
struct Notes {
    static constexpr size_t capacity = 256;
    std::array<std::atomic<int64_t>, capacity> samples{};
    std::atomic<size_t> count{0};
    void note(int64_t sample) {
        const size_t index = count.fetch_add(1);
        if (index < capacity) samples[index] = sample;
    }
    size_t size() const { return std::min(count.load(), capacity); }
};

/// Sounds its parameter's value, noting the engine sample of its first sound (onsets) and of every change of
/// the value after it (changes).
class Probe final : public ClosureSynthesizer {
public:
    Probe(std::shared_ptr<Notes> onsets, std::shared_ptr<Notes> changes)
        : ClosureSynthesizer(ValidBus(0), [this, onsets, changes] {
            auto last = std::make_shared<double>(std::numeric_limits<double>::quiet_NaN());
            return ValidGeneratorInput(
                Closure([level = level, onsets, changes, last](const SynthGraph& graph, int64_t index) {
                    const double value = level->value();
                    if (value != *last) {
                        const int64_t at = graph.engine->currentTime() + graph.busOffset + index;
                        if (std::isnan(*last))
                            onsets->note(at);
                        else if (changes)
                            changes->note(at);
                        *last = value;
                    }
                    return value * 0.0;
                }));
        }) {}
    std::shared_ptr<ParameterNode> level = std::make_shared<ParameterNode>(1.0);
};

void BM_LookAheadWhileLive(benchmark::State& state) {
    const int64_t blockSize = state.range(0);
    const auto period = static_cast<int>(state.range(1));
    auto executor = std::make_shared<ManualMainExecutor>();
    setCurrentMainExecutor(executor);
    {
        QuenmoorTest::JackTestServer server(sampleRate, period,
                                            QuenmoorTest::JackTestServer::Timing::keepsTime);
        if (!server.running()) {
            state.SkipWithError(("the JACK server did not start: " + server.failure()).c_str());
            for (auto _ : state) {
            }
            setCurrentMainExecutor(nullptr);
            return;
        }
        auto engine =
            SynthesisEngine::make(blockSize, JackAudioDriver::liveControlBlockSize(blockSize), sampleRate, 2,
                                  0, 16, 16, 1024, 256, std::make_shared<JackAudioDriver>());
        engine->start();
        // Held for the whole run: it counts the late voices.
        auto horizon = ScheduleHorizon::of(*engine);
        int64_t monoEarliest = std::numeric_limits<int64_t>::max(),
                monoLatest = std::numeric_limits<int64_t>::min();
        int64_t startEarliest = monoEarliest, startLatest = monoLatest;
        for (auto _ : state) {
            auto starts = std::make_shared<Notes>();
            auto origin = std::make_shared<Notes>();
            auto monoOnset = std::make_shared<Notes>();
            auto monoChanges = std::make_shared<Notes>();
            constexpr int64_t beats = 20;
            // A probe at the routine's start, then a pattern started after each beat's wait.
            QuenmoorRoutine routine([&](QuenmoorRoutineContext& ctx) {
                ctx.add(std::make_shared<Probe>(origin, nullptr));
                for (int64_t beat = 1; beat <= beats; ++beat) {
                    ctx.waitBeats(1.0);
                    auto pattern = std::make_shared<EventPattern<Probe>>(
                        [starts] { return std::make_shared<Probe>(starts, nullptr); });
                    pattern->dur(Pattern<double>::sequence({0.25}, 1, 0));
                    pattern->play(ctx.engine());
                }
            });
            auto mono = std::make_shared<MonoEventPattern<Probe>>(
                [monoOnset, monoChanges] { return std::make_shared<Probe>(monoOnset, monoChanges); });
            std::vector<double> values;
            for (int64_t step = 0; step < 2 * beats; ++step)
                values.push_back(static_cast<double>(step + 2));
            mono->bind([](Probe& voice, double value) { voice.level->setValue(value); },
                       Pattern<double>::sequence(values, 1, 0));
            mono->dur(Pattern<double>::sequence({0.5}, -1, 0));
            // Both start their time at the counter read here (a block may end in between: then one figure
            // is off by that block).
            const int64_t zero = engine->currentTime();
            routine.start(engine);
            auto playing = mono->play(engine);
            executor->runUntil([&] { return routine.state() == QuenmoorRoutine::State::stopped; },
                               std::chrono::seconds(60));
            playing->waitUntilComplete(0.5);
            {
                for (size_t n = 0; n < starts->size(); ++n) {
                    const int64_t after =
                        starts->samples[n] - (zero + static_cast<int64_t>(n + 1) * beatSamples);
                    startEarliest = std::min(startEarliest, after);
                    startLatest = std::max(startLatest, after);
                }
            }
            {
                for (size_t n = 0; n < monoChanges->size(); ++n) {
                    const int64_t after =
                        monoChanges->samples[n] - (zero + static_cast<int64_t>(n + 1) * beatSamples / 2);
                    monoEarliest = std::min(monoEarliest, after);
                    monoLatest = std::max(monoLatest, after);
                }
            }
        }
        state.counters["mono_earliest"] = static_cast<double>(monoEarliest);
        state.counters["mono_latest"] = static_cast<double>(monoLatest);
        state.counters["start_earliest"] = static_cast<double>(startEarliest);
        state.counters["start_latest"] = static_cast<double>(startLatest);
        state.counters["late_voices"] = static_cast<double>(horizon->lateVoiceCount());
        engine->stop();
    }
    setCurrentMainExecutor(nullptr);
}
BENCHMARK(BM_LookAheadWhileLive)
    ->ArgNames({"block", "period"})
    ->Args({64, 64})
    ->Args({256, 256})
    ->Args({512, 1024})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

} // namespace
