// Waveguide instruments and the plucked string: one instrument pulled over a 512-sample segment per iteration
// after a warm-up of 20 blocks, at 440 Hz held for the block and under a 5 Hz vibrato of ±6 Hz that changes
// the frequency every sample (the loops work out their filter's phase delay again each time the period has
// moved by 0.1%). The string is plucked four times a second.
//
// Counter "per_sample": time per output sample.

#include "QuenmoorSynth/generators/oscillators/OscSin.hpp"
#include "QuenmoorSynth/generators/physical/PluckedStrings.hpp"
#include "QuenmoorSynth/generators/physical/WaveguideInstruments.hpp"
#include "bench/SegmentPull.hpp"

#include <benchmark/benchmark.h>

#include <memory>

using namespace QuenmoorSynth;
using QuenmoorBench::pullSegments;

namespace {

ValidGeneratorInput frequency(bool vibrato) {
    if (!vibrato) return ValidGeneratorInput(440.0);
    return make<OscSin::Audio>(5.0, 0.0, TableInterpolation::linear, nullptr, 6.0, 440.0);
}

} // namespace

static void BowedStringPull(benchmark::State& state) {
    pullSegments(state, make<BowedString::Audio>(frequency(state.range(0) != 0), 0.5, 1.0, 0.127, 48000.0,
                                                 0.05, 1.0, 0.0));
}
BENCHMARK(BowedStringPull)->Arg(0)->Arg(1);

static void ClarinetPull(benchmark::State& state) {
    pullSegments(state, make<Clarinet::Audio>(frequency(state.range(0) != 0), 0.8, -0.44, 0.03, 48000.0, 0.05,
                                              1.0, 0.0));
}
BENCHMARK(ClarinetPull)->Arg(0)->Arg(1);

static void FlutePull(benchmark::State& state) {
    pullSegments(state, make<Flute::Audio>(frequency(state.range(0) != 0), 0.9, 0.03, 0.32, 0.7, 0.0, 48000.0,
                                           0.05, 1.0, 0.0));
}
BENCHMARK(FlutePull)->Arg(0)->Arg(1);

static void KarplusStrongPull(benchmark::State& state) {
    const auto oscillator = [](double freq) {
        return make<OscSin::Audio>(freq, 0.0, TableInterpolation::linear, nullptr, 1.0, 0.0);
    };
    pullSegments(state, make<KarplusStrong::Audio>(oscillator(3000.0), oscillator(4.0),
                                                   frequency(state.range(0) != 0), 0.99, 0.5, 48000.0, 0.05,
                                                   1.0, 0.0));
}
BENCHMARK(KarplusStrongPull)->Arg(0)->Arg(1);
