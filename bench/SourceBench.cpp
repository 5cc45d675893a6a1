// Source and noise generators: one generator pulled over a 512-sample segment per iteration. The envelope is
// set against the closed form it replaces (EnvelopeSegmentCurve::interpolate per sample, one exp, cos or sin
// each); the buffer player reads a stereo buffer at a rate that never lands on a frame.
//
// Counter "per_sample": time per output sample (per frame of all channels for the buffer generators).

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/engine/AudioDriver.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/envelopes/EnvelopeGen.hpp"
#include "QuenmoorSynth/generators/noise/WhiteNoise.hpp"
#include "QuenmoorSynth/generators/sampling/PlayBuffer.hpp"
#include "QuenmoorSynth/generators/sampling/RecordBuffer.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

using namespace QuenmoorSynth;

namespace {

constexpr int64_t blockSize = 512;

std::shared_ptr<SynthesisEngine> makeEngine() {
    return SynthesisEngine::make(blockSize, 64, 48000.0, 2, 0, 16, 16, 1024, 256,
                                 std::make_shared<OfflineDriver>());
}

void pull(benchmark::State& state, const std::shared_ptr<GeneratorBase>& generator) {
    auto engine = makeEngine();
    for (auto _ : state) {
        engine->advanceSegmentSerial();
        const SynthGraph graph(*engine, 0);
        benchmark::DoNotOptimize(generator->calculatedSamples(graph, blockSize).channels);
    }
    state.counters["per_sample"] =
        benchmark::Counter(static_cast<double>(state.iterations() * blockSize),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

/// One 100 s segment of the curve, so every block stays inside it.
Envelope longSegment(EnvelopeCurve curve) {
    return Envelope({0.001, 1.0}, {100.0}, std::vector<EnvelopeCurve>{curve}, std::nullopt, std::nullopt);
}

std::shared_ptr<QuenmoorBuffer> stereoTone() {
    auto buffer = std::make_shared<QuenmoorBuffer>(48000, 2);
    double* storage = buffer->_rawStorageMutable();
    for (int64_t i = 0; i < 96000; ++i)
        storage[i] = std::sin(0.01 * static_cast<double>(i));
    return buffer;
}

} // namespace

static void WhiteNoiseAudio(benchmark::State& state) {
    pull(state, make<WhiteNoise::Audio>(uint64_t{1}, 1.0, 0.0));
}
BENCHMARK(WhiteNoiseAudio);

static void EnvelopeRecurrence(benchmark::State& state) {
    const EnvelopeCurve curves[] = {EnvelopeCurve::custom(-4), EnvelopeCurve::exponential(),
                                    EnvelopeCurve::sine()};
    pull(state, make<EnvelopeGen::Audio>(longSegment(curves[state.range(0)]), 1.0, 0.0, 1.0, 1.0,
                                         DoneAction::nothing));
}
BENCHMARK(EnvelopeRecurrence)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"curve"});

/// The same segments evaluated in closed form, sample by sample.
static void EnvelopeClosedForm(benchmark::State& state) {
    const EnvelopeCurve curves[] = {EnvelopeCurve::custom(-4), EnvelopeCurve::exponential(),
                                    EnvelopeCurve::sine()};
    const EnvelopeSegmentCurve curve(curves[state.range(0)]);
    const double n = 100.0 * 48000.0;
    double out[blockSize];
    int64_t position = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < blockSize; ++i)
            out[i] = curve.interpolate(0.001, 0.999, static_cast<double>(position + i + 1) / n);
        position += blockSize;
        benchmark::DoNotOptimize(out);
    }
    state.counters["per_sample"] =
        benchmark::Counter(static_cast<double>(state.iterations() * blockSize),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(EnvelopeClosedForm)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"curve"});

static void PlayBufferStereo(benchmark::State& state) {
    const auto interpolation = static_cast<TableInterpolation>(state.range(0));
    pull(state, make<PlayBuffer::Audio>(stereoTone(), true, interpolation, DoneAction::nothing, 0.0, 0.7371,
                                        0.0, 1.0, 0.0));
}
BENCHMARK(PlayBufferStereo)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"interpolation"});

static void RecordBufferStereo(benchmark::State& state) {
    auto source = make<PlayBuffer::Audio>(stereoTone(), true, TableInterpolation::none, DoneAction::nothing,
                                          0.0, 1.0, 0.0, 1.0, 0.0);
    pull(state, make<RecordBuffer::Audio>(source, std::make_shared<QuenmoorBuffer>(48000, 2), true,
                                          DoneAction::nothing));
}
BENCHMARK(RecordBufferStereo);
