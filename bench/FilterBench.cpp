// Cookbook filters at the scale of a patch, against hand-written loops that do the same arithmetic (the
// floor): 200 band-limited sawtooth oscillators at different frequencies, each through its own resonant
// low-pass and summed into one block, and a bank of 256 band-passes on one input. The sawtooths are
// OscSawtooth voices on the generator side and the same PolyBLEP sawtooth and biquad recursion written inline
// on the floor's; the band-passes' input is a precomputed noise buffer handed out without copying, so both
// sides read the same memory. A bank of 256 one-pole smoothers and decays on the same noise measures the
// shared one-pole computation (no floor: the figure is compared from change to change).
//
// Counter "audio_s_per_cpu_s": seconds of audio rendered per second of CPU time on one core.

#include "QuenmoorSynth/engine/AudioDriver.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/filters/Biquad.hpp"
#include "QuenmoorSynth/generators/filters/CookbookFilters.hpp"
#include "QuenmoorSynth/generators/filters/Decay.hpp"
#include "QuenmoorSynth/generators/filters/LagSmoothers.hpp"
#include "QuenmoorSynth/generators/filters/LeakDC.hpp"
#include "QuenmoorSynth/generators/oscillators/BandLimitedOscillators.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

using namespace QuenmoorSynth;

namespace {

constexpr int64_t blockSize = 512;
constexpr double sampleRate = 48000.0;
/// Loop length of the precomputed noise: a multiple of the block, so every block is one contiguous view.
constexpr int64_t loopLength = 4096;
constexpr int voices = 200;
constexpr int bands = 256;

std::shared_ptr<SynthesisEngine> makeEngine() {
    return SynthesisEngine::make(blockSize, 64, sampleRate, 2, 0, 16, 16, 1024, 256,
                                 std::make_shared<OfflineDriver>());
}

std::vector<double> noise() {
    std::mt19937 random(1);
    std::uniform_real_distribution<double> uniform(-0.5, 0.5);
    std::vector<double> samples(loopLength);
    for (double& s : samples)
        s = uniform(random);
    return samples;
}

/// Plays a precomputed loop by handing out views of it.
class LoopSource final : public GeneratorBase {
public:
    explicit LoopSource(const std::vector<double>* loop)
        : GeneratorBase(GeneratorConformance::audioGenerator, 1)
        , loop_(loop) {}

protected:
    BlockView _computeSamples(const SynthGraph&, int64_t count) override {
        _checkCount(count);
        channel_ = loop_->data() + position_;
        position_ = (position_ + count) % loopLength;
        return {&channel_, 1, count};
    }

private:
    const std::vector<double>* loop_;
    const double* channel_ = nullptr;
    int64_t position_ = 0;
};

void countAudioSeconds(benchmark::State& state) {
    state.counters["audio_s_per_cpu_s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * blockSize / sampleRate, benchmark::Counter::kIsRate);
}

void renderGenerators(benchmark::State& state, SynthesisEngine& engine,
                      const std::vector<std::shared_ptr<GeneratorBase>>& pulled) {
    double sink = 0.0;
    for (auto _ : state) {
        engine.advanceSegmentSerial();
        const SynthGraph graph(engine, 0);
        for (const auto& generator : pulled)
            sink += generator->calculatedSamples(graph, blockSize).channel(0)[blockSize - 1];
    }
    benchmark::DoNotOptimize(sink);
    countAudioSeconds(state);
}

/// The floor's section: the same difference equation and summation order as the library's, written inline.
inline void biquadLoop(const BiquadCoeffs& k, BiquadState& s, const double* in, double* out, int64_t count) {
    double x1 = s.x1, x2 = s.x2, y1 = s.y1, y2 = s.y2;
    for (int64_t i = 0; i < count; ++i) {
        const double x = in[i];
        const double y = ((k.nb1 * x1 + k.nb0 * x) + k.nb2 * x2) - k.na1 * y1 - k.na2 * y2;
        out[i] = y;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
    }
    s = {x1, x2, y1, y2};
}

double voiceFrequency(int v) {
    return 93.75 + 11.71875 * v;
}

double voiceCutoff(int v) {
    return 400.0 + 15.0 * v;
}

constexpr double voiceQ = 4.0;

double bandCentre(int b) {
    return 40.0 * std::pow(2.0, b / 28.0);
}

void ResonantLowPassVoices_Generators(benchmark::State& state) {
    auto engine = makeEngine();
    std::vector<std::shared_ptr<GeneratorBase>> filters;
    for (int v = 0; v < voices; ++v)
        filters.push_back(make<RBJLowPass::Audio>(
            make<OscSawtooth::Audio>(voiceFrequency(v), static_cast<double>(v) / voices, 1.0, 0.0),
            voiceCutoff(v), voiceQ, 1.0, 0.0));
    std::vector<double> sum(blockSize);
    for (auto _ : state) {
        engine->advanceSegmentSerial();
        const SynthGraph graph(*engine, 0);
        std::fill(sum.begin(), sum.end(), 0.0);
        for (const auto& filter : filters) {
            const double* __restrict samples = filter->calculatedSamples(graph, blockSize).channel(0);
            double* __restrict out = sum.data();
            for (int64_t i = 0; i < blockSize; ++i)
                out[i] += samples[i];
        }
        benchmark::DoNotOptimize(sum.data());
        benchmark::ClobberMemory();
    }
    countAudioSeconds(state);
}

/// The floor: per voice one loop that makes the PolyBLEP sawtooth (the library's phase, wrap and step
/// residual), runs it through the section and adds the result straight into the sum.
void ResonantLowPassVoices_Floor(benchmark::State& state) {
    std::vector<double> phases(voices), increments(voices);
    std::vector<BiquadCoeffs> coeffs;
    for (int v = 0; v < voices; ++v) {
        phases[v] = static_cast<double>(v) / voices;
        increments[v] = voiceFrequency(v) / sampleRate;
        coeffs.push_back(BiquadDesign::lowPass(voiceCutoff(v), voiceQ, sampleRate));
    }
    std::vector<BiquadState> states(voices);
    std::vector<double> sum(blockSize);
    for (auto _ : state) {
        std::fill(sum.begin(), sum.end(), 0.0);
        for (int v = 0; v < voices; ++v) {
            const BiquadCoeffs& k = coeffs[v];
            const double dt = increments[v];
            double p = phases[v];
            double x1 = states[v].x1, x2 = states[v].x2, y1 = states[v].y1, y2 = states[v].y2;
            double* __restrict out = sum.data();
            for (int64_t i = 0; i < blockSize; ++i) {
                double x = (p + p) - 1.0;
                if (p < dt) {
                    const double r = p / dt;
                    x -= (r + r) - r * r + (-1.0);
                } else if (p > 1.0 - dt) {
                    const double r = (p - 1.0) / dt;
                    x -= r * r + r + r + 1.0;
                }
                p += dt;
                if (p >= 1.0) p -= 1.0;
                const double y = ((k.nb1 * x1 + k.nb0 * x) + k.nb2 * x2) - k.na1 * y1 - k.na2 * y2;
                out[i] += y;
                x2 = x1;
                x1 = x;
                y2 = y1;
                y1 = y;
            }
            phases[v] = p;
            states[v] = {x1, x2, y1, y2};
        }
        benchmark::DoNotOptimize(sum.data());
        benchmark::ClobberMemory();
    }
    countAudioSeconds(state);
}

void BandPassBank_Generators(benchmark::State& state) {
    auto engine = makeEngine();
    const auto input = noise();
    const auto source = make<LoopSource>(&input);
    std::vector<std::shared_ptr<GeneratorBase>> filters;
    for (int b = 0; b < bands; ++b)
        filters.push_back(
            make<RBJBandPass::Audio>(source, bandCentre(b), RBJBandPass::WidthMode::q, 10.0, 1.0, 0.0));
    renderGenerators(state, *engine, filters);
}

void BandPassBank_Floor(benchmark::State& state) {
    const auto input = noise();
    std::vector<BiquadCoeffs> coeffs;
    for (int b = 0; b < bands; ++b)
        coeffs.push_back(BiquadDesign::bandPass(bandCentre(b), 10.0, false, sampleRate));
    std::vector<BiquadState> states(bands);
    std::vector<std::vector<double>> outputs(bands, std::vector<double>(blockSize));
    int64_t position = 0;
    double sink = 0.0;
    for (auto _ : state) {
        for (int b = 0; b < bands; ++b) {
            biquadLoop(coeffs[b], states[b], input.data() + position, outputs[b].data(), blockSize);
            sink += outputs[b][blockSize - 1];
        }
        position = (position + blockSize) % loopLength;
    }
    benchmark::DoNotOptimize(sink);
    countAudioSeconds(state);
}

/// 64 each of Lag, Lag2UpDown, Decay2 and LeakDC with constant parameters, every one on the noise loop.
void OnePoleBank_Generators(benchmark::State& state) {
    auto engine = makeEngine();
    const auto input = noise();
    const auto source = make<LoopSource>(&input);
    std::vector<std::shared_ptr<GeneratorBase>> filters;
    for (int b = 0; b < bands / 4; ++b) {
        const double time = 0.001 * (b + 1);
        filters.push_back(make<Lag::Audio>(source, time, 1.0, 0.0));
        filters.push_back(make<Lag2UpDown::Audio>(source, time, 2.0 * time, 1.0, 0.0));
        filters.push_back(make<Decay2::Audio>(source, 0.1 * time, time, 1.0, 0.0));
        filters.push_back(make<LeakDC::Audio>(source, leakDCDefaultAudioCoef, 1.0, 0.0));
    }
    renderGenerators(state, *engine, filters);
}

} // namespace

BENCHMARK(ResonantLowPassVoices_Generators);
BENCHMARK(ResonantLowPassVoices_Floor);
BENCHMARK(BandPassBank_Generators);
BENCHMARK(BandPassBank_Floor);
BENCHMARK(OnePoleBank_Generators);
