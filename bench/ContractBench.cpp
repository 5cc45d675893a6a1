// The generator contract's own cost: chains of 100 generators pulled through their result caches over
// 512-sample blocks, one segment per block. Counters: ns per sample of the block ("per_sample") and per
// sample of one generator ("per_generator_sample").

#include "QuenmoorSynth/engine/AudioDriver.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/graph/BinaryOpGenerator.hpp"
#include "QuenmoorSynth/graph/ConstantGeneratorInput.hpp"
#include "QuenmoorSynth/graph/GeneratorArray.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

using namespace QuenmoorSynth;

namespace {

constexpr int64_t blockSize = 512;
constexpr int chainLength = 100;

std::shared_ptr<SynthesisEngine> makeEngine(int64_t controlBlockSize) {
    return SynthesisEngine::make(blockSize, controlBlockSize, 48000.0, 2, 0, 16, 16, 1024, 256,
                                 std::make_shared<OfflineDriver>());
}

// A control-rate generator shaped like a family's Control class: one input read per control block, the
// multiply-add applied to the value, a ramp from the previous value.
class ScaleControl final : public GeneratorBase {
public:
    ScaleControl(ValidGeneratorInput input, ValidGeneratorInput mul, ValidGeneratorInput add)
        : GeneratorBase(GeneratorConformance::controlGenerator, 1)
        , input_(input._resolvedInput())
        , mulAdd_(std::move(mul), std::move(add)) {
        _setupSubBlockBuffer(1);
    }

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override {
        _checkCount(count);
        const double target = mulAdd_.applyScalar(input_.floatValue(graph), graph);
        fillScalarRampedResult(_result, previousOutputValue, target, count);
        return _result.view();
    }

private:
    const ValidGeneratorInput input_;
    const MulAddSpec mulAdd_;
};

// Pulls every given generator once per block, in order, as a synthesizer pulls its sinks.
void render(benchmark::State& state, SynthesisEngine& engine,
            const std::vector<std::shared_ptr<GeneratorBase>>& pulled) {
    double sink = 0.0;
    for (auto _ : state) {
        engine.advanceSegmentSerial();
        const SynthGraph graph(engine, 0);
        for (const auto& generator : pulled)
            sink += generator->calculatedSamples(graph, blockSize).channel(0)[blockSize - 1];
    }
    benchmark::DoNotOptimize(sink);
    const double samples = static_cast<double>(state.iterations()) * blockSize;
    state.counters["per_sample"] =
        benchmark::Counter(samples, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["per_generator_sample"] =
        benchmark::Counter(samples * chainLength, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Alternating binary operations (multiply and add by a literal, and a block-by-block sum with a shared
// constant) and one-member arrays with a scalar multiply-add stage.
void AudioRateChain(benchmark::State& state) {
    auto engine = makeEngine(64);
    auto constant = make<ConstantGeneratorInput>(0.001);
    std::shared_ptr<GeneratorBase> node =
        make<BinaryOpGenerator>(Closure([](const SynthGraph&, int64_t i) { return std::sin(0.01 * i); }), 1.0,
                                BinaryOpKind::multiply);
    for (int i = 1; i < chainLength; ++i) {
        switch (i % 4) {
        case 0:
            node = node * 0.999;
            break;
        case 1:
            node = node + constant;
            break;
        case 2:
            node = make<GeneratorArray>(GeneratorArray::Members{node}, 0.5, 0.25);
            break;
        default:
            node = 0.5 - node;
            break;
        }
    }
    render(state, *engine, {node});
}

// 100 control-rate generators in control blocks of the given size, each reading the previous one's value
// once per control block. A control generator's single value does not pull it, so every generator is
// pulled, head first.
void ControlRateChain(benchmark::State& state) {
    auto engine = makeEngine(state.range(0));
    std::vector<std::shared_ptr<GeneratorBase>> chain{make<ScaleControl>(0.5, 1.0, 0.0)};
    for (int i = 1; i < chainLength; ++i)
        chain.push_back(make<ScaleControl>(chain.back(), 0.999, 0.001));
    render(state, *engine, chain);
}

} // namespace

BENCHMARK(AudioRateChain);
BENCHMARK(ControlRateChain)->Arg(64)->Arg(512)->Arg(1);
