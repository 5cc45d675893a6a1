// Live output against the server's deadline. A JACK server of the benchmark's own (the dummy backend keeping
// time, at R Hz, a period of P: a client late for its period is reported late, as on a sound card) plays N
// voices of a sawtooth through a ladder filter and a reverb, rendered in engine blocks of B with the control
// block the driver advises for B: the block the driver advises for that period (256 at 256, 96 at 96, 128 at
// 128, 480 at 480, 500 at 1000), or 512 (a whole block's work in one period and none in the next ones, the
// block once advised for a period of 96 and kept by a program started before its server), or the largest
// power of two dividing the period (32 at 96 and 480, 8 at 1000: the blocks once advised). Each run listens
// for 20 s. Counters: "late_periods" (cycles in which the server reported the engine late), "reference_late"
// (the same for a client of the benchmark's own that does nothing: the machine's own share of lateness,
// whatever the clients do), "meter" and "meter_peak" (the engine's load meter, as a fraction of the block's
// time).
//
// Run it on a machine otherwise at rest, with no JACK server of the user's running at the same time (the
// server it starts has a name of its own, but shares the machine).

#include "QuenmoorSynth/drivers/JackAudioDriver.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"
#include "QuenmoorSynth/generators/filters/LadderFilter.hpp"
#include "QuenmoorSynth/generators/oscillators/OscillatorBase.hpp"
#include "QuenmoorSynth/generators/reverbs/FreeVerb.hpp"
#include "QuenmoorSynth/platform/ManualMainExecutor.hpp"

#include "tests/support/JackTestServer.hpp"

#include <benchmark/benchmark.h>

#include <jack/jack.h>

#include <algorithm>
#include <chrono>
#include <thread>

using namespace QuenmoorSynth;

namespace {

/// A client beside the engine's whose period costs nothing: when the server reports it late, the machine
/// did not give the clients their turn.
class ReferenceClient {
public:
    ReferenceClient() {
        jack_status_t status{};
        client_ = jack_client_open("quenmoor-reference", JackNoStartServer, &status);
        if (client_ == nullptr) return;
        name_ = jack_get_client_name(client_);
        jack_set_process_callback(
            client_, [](jack_nframes_t, void*) { return 0; }, nullptr);
        if (jack_activate(client_) != 0) {
            jack_client_close(client_);
            client_ = nullptr;
        }
    }
    ~ReferenceClient() {
        if (client_ == nullptr) return;
        jack_deactivate(client_);
        jack_client_close(client_);
    }
    ReferenceClient(const ReferenceClient&) = delete;
    ReferenceClient& operator=(const ReferenceClient&) = delete;

    bool active() const { return client_ != nullptr; }
    const std::string& name() const { return name_; }

private:
    jack_client_t* client_ = nullptr;
    std::string name_;
};

void BM_LateWhileLive(benchmark::State& state) {
    const int64_t blockSize = state.range(0);
    const int64_t voices = state.range(1);
    const auto period = static_cast<int>(state.range(2));
    const auto sampleRate = static_cast<int>(state.range(3));
    setCurrentMainExecutor(std::make_shared<ManualMainExecutor>());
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
        auto driver = std::make_shared<JackAudioDriver>();
        auto engine = SynthesisEngine::make(blockSize, JackAudioDriver::liveControlBlockSize(blockSize),
                                            sampleRate, 2, 0, 16, 16, 1024, 256, driver);
        for (int64_t voice = 0; voice < voices; ++voice)
            engine->add(std::make_shared<ClosureSynthesizer>(ValidBus(0), [sampleRate] {
                auto saw = make<LFSawtooth::Audio>(110.0, 0.0, 0.05, 0.0);
                auto ladder = make<MoogLadder::Audio>(saw, 800.0, 0.3, 1.0, 0.0);
                return ValidGeneratorInput(make<FreeVerb::Audio>(ladder, 0.8, 0.5, 0.4, freeVerbDefaultSpread,
                                                                 static_cast<double>(sampleRate), 1.0, 0.0));
            }));
        engine->start();
        ReferenceClient reference;
        const std::string ours = driver->clientName();
        std::this_thread::sleep_for(std::chrono::seconds(1));

        int64_t late = 0;
        int64_t referenceLate = 0;
        double meter = 0;
        double peak = 0;
        for (auto _ : state) {
            const int64_t lateBefore = server.xrunCount(ours);
            const int64_t referenceBefore = server.xrunCount(reference.name());
            engine->resetPeakCPU();
            constexpr int samples = 200;
            for (int sample = 0; sample < samples; ++sample) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                // The engine resets its peak every 5 s; sampled often, none is missed.
                peak = std::max(peak, engine->peakCPU());
                meter += engine->averageCPU() / samples;
            }
            late += server.xrunCount(ours) - lateBefore;
            referenceLate += server.xrunCount(reference.name()) - referenceBefore;
        }
        engine->stop();
        const double runs = static_cast<double>(state.iterations());
        state.counters["late_periods"] = static_cast<double>(late) / runs;
        state.counters["reference_late"] =
            reference.active() ? static_cast<double>(referenceLate) / runs : -1.0;
        state.counters["meter"] = meter / runs;
        state.counters["meter_peak"] = peak;
    }
    setCurrentMainExecutor(nullptr);
}
BENCHMARK(BM_LateWhileLive)
    ->ArgNames({"block", "voices", "period", "rate"})
    ->Args({256, 1, 256, 48000})
    ->Args({512, 1, 256, 48000})
    ->Args({256, 12, 256, 48000})
    ->Args({512, 12, 256, 48000})
    ->Args({256, 25, 256, 48000})
    ->Args({512, 25, 256, 48000})
    ->Args({32, 12, 96, 48000})
    ->Args({96, 12, 96, 48000})
    ->Args({512, 12, 96, 48000})
    ->Args({128, 20, 128, 48000})
    ->Args({512, 20, 128, 48000})
    ->Args({480, 16, 480, 96000})
    ->Args({32, 16, 480, 96000})
    ->Args({500, 16, 1000, 96000})
    ->Args({8, 16, 1000, 96000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

} // namespace
