// Cookbook filters at the scale of a patch, against hand-written loops that do the same arithmetic (the
// floor): 200 band-limited sawtooth voices each through a resonant low-pass, and a bank of 256 band-passes on
// one input. Inputs are precomputed buffers handed out without copying, so both sides read the same memory.
// Counter "audio_s_per_cpu_s": seconds of audio rendered per second of CPU time on one core.

#include "QuenmoorSynth/core/AudioDriver.hpp"
#include "QuenmoorSynth/core/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/filters/Biquad.hpp"
#include "QuenmoorSynth/generators/filters/CookbookFilters.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

using namespace QuenmoorSynth;

namespace {

constexpr int64_t blockSize = 512;
constexpr double sampleRate = 48000.0;
/// Loop length of the precomputed inputs: a multiple of the block, so every block is one contiguous view.
constexpr int64_t loopLength = 4096;
constexpr int voices = 200;
constexpr int bands = 256;

std::shared_ptr<SynthesisEngine> makeEngine() {
    return SynthesisEngine::make(blockSize, 64, sampleRate, 2, 0, 16, 16, 1024, 256,
                                 std::make_shared<OfflineDriver>());
}

/// A sawtooth summed from its harmonics below 20 kHz, with a whole number of periods in the loop.
std::vector<double> bandLimitedSawtooth(int periodsPerLoop) {
    std::vector<double> samples(loopLength, 0.0);
    const double frequency = periodsPerLoop * sampleRate / loopLength;
    for (int h = 1; h * frequency < 20000.0; ++h)
        for (int64_t n = 0; n < loopLength; ++n)
            samples[n] += std::sin(6.283185307179586 * h * periodsPerLoop * n / loopLength) / h * 0.5;
    return samples;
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

double voiceCutoff(int v) {
    return 400.0 + 15.0 * v;
}

double bandCentre(int b) {
    return 40.0 * std::pow(2.0, b / 28.0);
}

std::vector<std::vector<double>> sawtoothLoops() {
    std::vector<std::vector<double>> loops;
    for (int v = 0; v < voices; ++v)
        loops.push_back(bandLimitedSawtooth(8 + v));
    return loops;
}

void ResonantLowPassVoices_Generators(benchmark::State& state) {
    auto engine = makeEngine();
    const auto loops = sawtoothLoops();
    std::vector<std::shared_ptr<GeneratorBase>> filters;
    for (int v = 0; v < voices; ++v)
        filters.push_back(
            make<RBJLowPass::Audio>(make<LoopSource>(&loops[v]), voiceCutoff(v), 6.0, 1.0, 0.0));
    renderGenerators(state, *engine, filters);
}

void ResonantLowPassVoices_Floor(benchmark::State& state) {
    const auto loops = sawtoothLoops();
    std::vector<BiquadCoeffs> coeffs;
    for (int v = 0; v < voices; ++v)
        coeffs.push_back(BiquadDesign::lowPass(voiceCutoff(v), 6.0, sampleRate));
    std::vector<BiquadState> states(voices);
    std::vector<std::vector<double>> outputs(voices, std::vector<double>(blockSize));
    int64_t position = 0;
    double sink = 0.0;
    for (auto _ : state) {
        for (int v = 0; v < voices; ++v) {
            biquadLoop(coeffs[v], states[v], loops[v].data() + position, outputs[v].data(), blockSize);
            sink += outputs[v][blockSize - 1];
        }
        position = (position + blockSize) % loopLength;
    }
    benchmark::DoNotOptimize(sink);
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

} // namespace

BENCHMARK(ResonantLowPassVoices_Generators);
BENCHMARK(ResonantLowPassVoices_Floor);
BENCHMARK(BandPassBank_Generators);
BENCHMARK(BandPassBank_Floor);
