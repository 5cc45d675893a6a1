// Per-sample cost of representative math generators at audio rate, over 512-sample blocks. Each iteration
// starts a new segment and pulls the generator once; its input is a fixed block that costs nothing to pull,
// and mul 1, add 0 skip the multiply-add, so the figure is the kernel's own. Items are samples; the
// "per_sample" counter is the time per sample.

#include "QuenmoorSynth/engine/AudioDriver.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/math/ClipFoldWrap.hpp"
#include "QuenmoorSynth/generators/math/SoftClipPow.hpp"
#include "QuenmoorSynth/generators/math/UnaryMath.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

using namespace QuenmoorSynth;

namespace {

constexpr int64_t blockSize = 512;

/// 512 samples of 2.5 sin(0.05 n) (or their magnitudes plus 0.01, for the functions of positive values),
/// written once and returned unchanged every segment.
class FixedSignal final : public GeneratorBase {
public:
    explicit FixedSignal(bool positive)
        : GeneratorBase(GeneratorConformance::audioGenerator, 1) {
        for (int64_t n = 0; n < blockSize; ++n) {
            const double x = 2.5 * std::sin(0.05 * static_cast<double>(n));
            _result.channel(0)[n] = positive ? std::fabs(x) + 0.01 : x;
        }
    }

protected:
    BlockView _computeSamples(const SynthGraph&, int64_t) override { return _result.view(); }
};

std::shared_ptr<SynthesisEngine> makeEngine() {
    auto engine = SynthesisEngine::make(blockSize, 64, 48000.0, 2, 0, 16, 64, 1024, 256,
                                        std::make_shared<OfflineDriver>());
    engine->allocateBuses();
    return engine;
}

void run(benchmark::State& state, const std::shared_ptr<GeneratorBase>& generator, SynthesisEngine& engine) {
    for (auto _ : state) {
        engine.advanceSegmentSerial();
        const SynthGraph graph(engine, 0);
        const BlockView block = generator->calculatedSamples(graph, blockSize);
        benchmark::DoNotOptimize(block.channels[0]);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * blockSize);
    state.counters["per_sample"] =
        benchmark::Counter(static_cast<double>(blockSize),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

template <class G>
void Unary(benchmark::State& state, bool positive) {
    auto engine = makeEngine();
    run(state, make<G>(make<FixedSignal>(positive), 1.0, 0.0), *engine);
}

template <class G>
void Bounded(benchmark::State& state) {
    auto engine = makeEngine();
    run(state, make<G>(make<FixedSignal>(false), -0.75, 1.25, 1.0, 0.0), *engine);
}

template <class G>
void Shaped(benchmark::State& state, double parameter) {
    auto engine = makeEngine();
    run(state, make<G>(make<FixedSignal>(false), parameter, 1.0, 0.0), *engine);
}

void AbsAudio(benchmark::State& state) {
    Unary<Abs::Audio>(state, false);
}
void RoundAudio(benchmark::State& state) {
    Unary<Round::Audio>(state, false);
}
void SinAudio(benchmark::State& state) {
    Unary<Sin::Audio>(state, false);
}
void LogAudio(benchmark::State& state) {
    Unary<Log::Audio>(state, true);
}
void TanhAudio(benchmark::State& state) {
    Unary<Tanh::Audio>(state, false);
}
void ClipAudio(benchmark::State& state) {
    Bounded<Clip::Audio>(state);
}
void FoldAudio(benchmark::State& state) {
    Bounded<Fold::Audio>(state);
}
void WrapAudio(benchmark::State& state) {
    Bounded<Wrap::Audio>(state);
}
void SoftClipAudio(benchmark::State& state) {
    Shaped<SoftClip::Audio>(state, 2.0);
}
void PowAudio(benchmark::State& state) {
    Shaped<Pow::Audio>(state, 1.5);
}

// With a multiply-add by a generator, to show what the scaling stage adds.
void ClipAudioScaledByGenerator(benchmark::State& state) {
    auto engine = makeEngine();
    run(state, make<Clip::Audio>(make<FixedSignal>(false), -0.75, 1.25, make<FixedSignal>(true), 0.5),
        *engine);
}

} // namespace

BENCHMARK(AbsAudio);
BENCHMARK(RoundAudio);
BENCHMARK(SinAudio);
BENCHMARK(LogAudio);
BENCHMARK(TanhAudio);
BENCHMARK(ClipAudio);
BENCHMARK(FoldAudio);
BENCHMARK(WrapAudio);
BENCHMARK(SoftClipAudio);
BENCHMARK(PowAudio);
BENCHMARK(ClipAudioScaledByGenerator);
