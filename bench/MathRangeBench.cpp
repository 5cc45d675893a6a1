// Per-sample cost of the two-signal combiners, the range maps and the range mappers at audio rate, over
// 512-sample blocks. Each iteration starts a new segment and pulls the generator once; its inputs are fixed
// blocks that cost nothing to pull, and mul 1, add 0 skip the multiply-add, so the figure is the kernel's
// own. Items are samples; the "per_sample" counter is the time per sample.

#include "QuenmoorSynth/engine/AudioDriver.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/math/MinMaxRing.hpp"
#include "QuenmoorSynth/generators/math/RangeMapper.hpp"
#include "QuenmoorSynth/generators/math/RangeMaps.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/services/ParameterEnumerations.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

using namespace QuenmoorSynth;

namespace {

constexpr int64_t blockSize = 512;

/// 512 samples of sin(rate n), scaled and offset, written once and returned unchanged every segment.
class FixedSignal final : public GeneratorBase {
public:
    FixedSignal(double rate, double scale, double offset)
        : GeneratorBase(GeneratorConformance::audioGenerator, 1) {
        for (int64_t n = 0; n < blockSize; ++n)
            _result.channel(0)[n] = offset + scale * std::sin(rate * static_cast<double>(n));
    }

protected:
    BlockView _computeSamples(const SynthGraph&, int64_t) override { return _result.view(); }
};

std::shared_ptr<FixedSignal> bipolarSignal() {
    return make<FixedSignal>(0.05, 1.0, 0.0);
}

std::shared_ptr<FixedSignal> otherBipolarSignal() {
    return make<FixedSignal>(0.031, 0.8, 0.1);
}

/// Between 10 and 990, for the logarithmic input ranges.
std::shared_ptr<FixedSignal> positiveSignal() {
    return make<FixedSignal>(0.05, 490.0, 500.0);
}

std::shared_ptr<SynthesisEngine> makeEngine() {
    auto engine = SynthesisEngine::make(blockSize, 64, 48000.0, 2, 0, 16, 64, 1024, 256,
                                        std::make_shared<OfflineDriver>());
    engine->allocateBuses();
    return engine;
}

void run(benchmark::State& state, const std::shared_ptr<GeneratorBase>& generator) {
    auto engine = makeEngine();
    for (auto _ : state) {
        engine->advanceSegmentSerial();
        const SynthGraph graph(*engine, 0);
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
void Pair(benchmark::State& state) {
    run(state, make<G>(bipolarSignal(), otherBipolarSignal(), 1.0, 0.0));
}

void MaxAudio(benchmark::State& state) {
    Pair<Max::Audio>(state);
}
void MinAudio(benchmark::State& state) {
    Pair<Min::Audio>(state);
}
void Ring1Audio(benchmark::State& state) {
    Pair<Ring1::Audio>(state);
}
void Ring4Audio(benchmark::State& state) {
    Pair<Ring4::Audio>(state);
}

void LinLinAudio(benchmark::State& state) {
    run(state, make<LinLin::Audio>(bipolarSignal(), -1.0, 1.0, 200.0, 800.0, 1.0, 0.0));
}
void LinExpAudio(benchmark::State& state) {
    run(state, make<LinExp::Audio>(bipolarSignal(), -1.0, 1.0, 20.0, 20000.0, 1.0, 0.0));
}
void ExpLinAudio(benchmark::State& state) {
    run(state, make<ExpLin::Audio>(positiveSignal(), 10.0, 1000.0, 0.0, 1.0, 1.0, 0.0));
}
void ExpExpAudio(benchmark::State& state) {
    run(state, make<ExpExp::Audio>(positiveSignal(), 10.0, 1000.0, 20.0, 20000.0, 1.0, 0.0));
}

void RangeMapperAudio(benchmark::State& state, RangeCurve curve) {
    run(state, make<RangeMapper::Audio>(bipolarSignal(), 20.0, 20000.0, curve, 1.0, 0.0));
}

// With generator bounds, read at the end of their blocks once per call.
void RangeMapperAudioWithGeneratorBounds(benchmark::State& state) {
    run(state,
        make<RangeMapper::Audio>(bipolarSignal(), positiveSignal(), make<FixedSignal>(0.01, 100.0, 2000.0),
                                 RangeCurve::exponential(), 1.0, 0.0));
}

} // namespace

BENCHMARK(MaxAudio);
BENCHMARK(MinAudio);
BENCHMARK(Ring1Audio);
BENCHMARK(Ring4Audio);
BENCHMARK(LinLinAudio);
BENCHMARK(LinExpAudio);
BENCHMARK(ExpLinAudio);
BENCHMARK(ExpExpAudio);
BENCHMARK_CAPTURE(RangeMapperAudio, linear, RangeCurve::linear());
BENCHMARK_CAPTURE(RangeMapperAudio, exponential, RangeCurve::exponential());
BENCHMARK_CAPTURE(RangeMapperAudio, power, RangeCurve::power(2.5));
BENCHMARK_CAPTURE(RangeMapperAudio, curve, RangeCurve::curve(4.0));
BENCHMARK(RangeMapperAudioWithGeneratorBounds);
