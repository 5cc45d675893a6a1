/*
 * Tests the delay rows: a plain delay line, one with feedback, a comb and an allpass. The first
 * test compares typed programs sample for sample with graphs built by make, and the second feeds
 * in lengths and rates that cannot be turned into a usable delay memory. The programs and the C++
 * calls have to be edited together, since the helpers below repeat the oscillators written in the
 * text.
 */
#include "graphdsl/DSLGraphBuilder.hpp"

#include "QuenmoorSynth/generators/delays/CombFilters.hpp"
#include "QuenmoorSynth/generators/delays/DelayLines.hpp"
#include "QuenmoorSynth/generators/oscillators/BandLimitedOscillators.hpp"
#include "tests/graphdsl/DSLRowTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace QuenmoorLiveCompile;
using namespace QuenmoorSynth;
using QuenmoorDSLTest::expectSameSamples;
using QuenmoorDSLTest::failureOf;
using QuenmoorDSLTest::SameGraph;

namespace {

// Builds a new oscillator per call, so no two graphs advance the same one.
ValidGeneratorInput saw() {
    return ValidGeneratorInput(make<OscSawtooth::Audio>(220.0, 0.0, 1.0, 0.0));
}

// Must match OscSawtooth(3, mul: 0.001, add: 0.002) in the programs: a delay time moving around 2
// ms, well below the maximum delays used with it.
ValidGeneratorInput slowSaw() {
    return ValidGeneratorInput(make<OscSawtooth::Audio>(3.0, 0.0, 0.001, 0.002));
}

} // namespace

TEST(DSLDelayRows, TypedPatchesRenderTheSamplesOfTheSameGraphBuiltInCode) {
    // Where the text is silent, the C++ side shows the defaults: 44100 Hz, linear interpolation,
    // mul 1 and add 0.
    const std::vector<SameGraph> cases = {
        {"DelayLine(OscSawtooth(220), 0.01, 0.0021)",
         [] { return make<DelayLine>(saw(), 0.01, 0.0021, 44100.0, DelayInterpolation::linear, 1.0, 0.0); }},
        {"DelayLine(OscSawtooth(220), 0.01, OscSawtooth(3, mul: 0.001, add: 0.002), sampleRate: 96000, mul: "
         "0.5)",
         [] {
             return make<DelayLine>(saw(), 0.01, slowSaw(), 96000.0, DelayInterpolation::linear, 0.5, 0.0);
         }},
        {"DelayLineFeedback(OscSawtooth(220), 0.01, 0.003, 0.5, 0.001)",
         [] {
             return make<DelayLineFeedback>(saw(), 0.01, 0.003, 0.5, 0.001, 44100.0,
                                            DelayInterpolation::linear, 1.0, 0.0);
         }},
        {"CombFilter(OscSawtooth(220), 0.02, 0.0037, -0.4)",
         [] {
             // A negative decay time is accepted and passed on, unlike a negative maximum delay.
             return make<CombFilter>(saw(), 0.02, 0.0037, -0.4, 44100.0, DelayInterpolation::linear, 1.0,
                                     0.0);
         }},
        {"AllpassFilter(OscSawtooth(220), 0.02, OscSawtooth(3, mul: 0.001, add: 0.002), 0.3, add: 0.1)",
         [] {
             return make<AllpassFilter>(saw(), 0.02, slowSaw(), 0.3, 44100.0, DelayInterpolation::linear, 1.0,
                                        0.1);
         }},
    };
    expectSameSamples(cases);
}

// Memory sizes from graph text are bounded: refused with the row and the label at fault, never a stop.
TEST(DSLDelayRows, UnusableMemorySizesAreBuildErrorsNamingRowAndLabel) {
    const auto outOfRange = DSLBuildError::Kind::numberOutOfRange;
    // The limit depends on seconds times rate, not on seconds alone: one second at 1e308 is
    // refused, and the blame falls on maxDelay. A negative rate is blamed on sampleRate itself.
    const std::vector<QuenmoorDSLTest::Refusal> rows = {
        {"DelayLine(1, 1e9, 0.1)", "DelayLine", "maxDelay", outOfRange},
        {"DelayLine(1, -1, 0.1)", "DelayLine", "maxDelay", outOfRange},
        {"DelayLine(1, 1, 0.1, sampleRate: -44100)", "DelayLine", "sampleRate", outOfRange},
        {"DelayLine(1, 1, 0.1, sampleRate: 1e308)", "DelayLine", "maxDelay", outOfRange},
        {"DelayLineFeedback(1, 61, 0.1, 1, 0.001, sampleRate: 192000)", "DelayLineFeedback", "maxDelay",
         outOfRange},
        {"CombFilter(1, 1e300 * 1e300, 0.1, 1)", "CombFilter", "maxDelay", outOfRange},
        {"AllpassFilter(1, 100000, 0.1, 1)", "AllpassFilter", "maxDelay", outOfRange},
        {"AllpassFilter(1, OscSawtooth(1), 0.1, 1)", "AllpassFilter", "maxDelay",
         DSLBuildError::Kind::expectedNumber},
        {"CombFilter(1, 0.1, 0.1)", "CombFilter", "decayTime", DSLBuildError::Kind::missingArgument},
    };
    QuenmoorDSLTest::expectRefusals(rows);
    // 60 s at 192000 Hz is 11,520,000 samples and still builds, while the 61 s refused above would
    // need 11,712,000.
    EXPECT_FALSE(failureOf("DelayLine(1, 60, 0.1, sampleRate: 192000)"));
}
