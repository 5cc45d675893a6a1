// Builtin row of the pitch tracker, audio rate only, without mul and add; two outputs, `freq` and
// `confidence`.
//
//   FreqTracker  in (required), fftSize (integer) = 512, hopSize (integer, required), minFreq (number) = 60,
//                maxFreq (number) = 3000, decimation (integer) = follows the sample rate
//
// Without a decimation the tracker takes the smallest that lets it reach minFreq at the engine's rate (at the
// defaults 3 at 44.1 kHz, 4 at 48 kHz, 7 at 96 kHz, 13 at 192 kHz), so the default minimum of 60 Hz is
// reachable at every rate from 44.1 to 192 kHz; undecimated, nothing below 188 Hz could be found at 48 kHz.
// A decimation given is kept. A decimating tracker low-passes its input first (at 0.3 of the analysis
// rate), so bright tones read right: unfiltered, their folded partials read a 1 kHz sawtooth at 334 Hz.
//
// The language requires hopSize although the generator would take none. Values the tracker cannot analyse
// are refused as out of range, each as soon as it is read: an fftSize other than a power of two from 64 to
// 512, a hopSize outside 1 ... fftSize, a minFreq that is not finite and above 0, a maxFreq not finite and
// above minFreq, a decimation below 1. A hop of 1 is taken: it analyses every sample, which a live block
// cannot afford at fftSize 512, so the sound drops out.

#include "QuenmoorSynth/generators/analysis/FreqTracker.hpp"
#include "graphdsl/DSLBuiltinRegistry.hpp"

namespace QuenmoorLiveCompile {

namespace {

using QuenmoorSynth::FreqTracker;
using QuenmoorSynth::make;
using QuenmoorSynth::ValidGeneratorInput;

ValidGeneratorInput makeFreqTracker(DSLRowArguments& arguments) {
    ValidGeneratorInput in = arguments.input("in");
    const int64_t fftSize = arguments.integer("fftSize");
    if (!FreqTracker::acceptsFFTSize(fftSize)) throw arguments.outOfRange("fftSize");
    const int64_t hopSize = arguments.integer("hopSize");
    if (!FreqTracker::acceptsHopSize(hopSize, fftSize)) throw arguments.outOfRange("hopSize");
    const double minFreq = arguments.number("minFreq");
    if (!FreqTracker::acceptsMinFreq(minFreq)) throw arguments.outOfRange("minFreq");
    const double maxFreq = arguments.number("maxFreq");
    if (!FreqTracker::acceptsMaxFreq(maxFreq, minFreq)) throw arguments.outOfRange("maxFreq");
    const std::optional<int64_t> decimation = arguments.optionalInteger("decimation");
    if (decimation && !FreqTracker::acceptsDecimation(*decimation)) throw arguments.outOfRange("decimation");
    return make<FreqTracker>(std::move(in), fftSize, hopSize, minFreq, maxFreq, decimation);
}

std::vector<DSLBuiltin> pitchTrackerRows() {
    return {
        {"FreqTracker",
         DSLRate::audio,
         {DSLParameter::signal("in"), DSLParameter::integer("fftSize", 512), DSLParameter::integer("hopSize"),
          DSLParameter::number("minFreq", 60), DSLParameter::number("maxFreq", 3000),
          DSLParameter::optionalInteger("decimation")},
         makeFreqTracker},
    };
}

const DSLRowSource pitchTrackerRowSource(pitchTrackerRows);

} // namespace

} // namespace QuenmoorLiveCompile
