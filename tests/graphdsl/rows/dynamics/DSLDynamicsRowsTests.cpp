/*
 * Tests the rows for level control: compressor, expander, limiter, normalizer, amplitude follower
 * and balance. Typed programs are first rendered against the same generators built by make, at
 * audio and control rate where both appear. After that come programs the rows must refuse, each
 * with the row, label and kind of error expected, and finally a label and a rate that do not exist
 * for the row named.
 */
#include "graphdsl/DSLGraphBuilder.hpp"

#include "QuenmoorSynth/generators/dynamics/AmplitudeFollower.hpp"
#include "QuenmoorSynth/generators/dynamics/CompressorExpander.hpp"
#include "QuenmoorSynth/generators/dynamics/LookAheadLimiter.hpp"
#include "QuenmoorSynth/generators/oscillators/BandLimitedOscillators.hpp"
#include "tests/graphdsl/DSLRowTestSupport.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace QuenmoorLiveCompile;
using namespace QuenmoorSynth;
using QuenmoorDSLTest::failureOf;

namespace {

// Returns a separate oscillator each time, so the graphs under comparison share no running state.
ValidGeneratorInput saw() {
    return ValidGeneratorInput(make<OscSawtooth::Audio>(220.0, 0.0, 1.0, 0.0));
}

// Repeats OscSawtooth(3, mul: 0.5, add: 0.5) from the programs; a change to one needs the same
// change in the other.
ValidGeneratorInput slowSaw() {
    return ValidGeneratorInput(make<OscSawtooth::Audio>(3.0, 0.0, 0.5, 0.5));
}

} // namespace

TEST(DSLDynamicsRows, TypedPatchesRenderTheSamplesOfTheSameGraphBuiltInCode) {
    // Arguments the text omits appear as literals in the C++ call. Balance sets just smooth and
    // mul, so the 10.0 before smooth and the false after it are the row's defaults. The limiter
    // and normalizer programs name their sample rate, which keeps those cases independent of a
    // default rate.
    const std::vector<QuenmoorDSLTest::SameGraph> cases = {
        {"Compressor(OscSawtooth(220))",
         [] { return make<Compressor::Audio>(saw(), -6.0, 4.0, 0.01, 0.1, 0.0, 0.0); }},
        {"Compressor.Control(OscSawtooth(220), -20, 8, 0.001, 0.05, 6, 3)",
         [] { return make<Compressor::Control>(saw(), -20.0, 8.0, 0.001, 0.05, 6.0, 3.0); }},
        {"Expander(OscSawtooth(220), threshold: OscSawtooth(3, mul: 0.5, add: 0.5))",
         [] { return make<Expander::Audio>(saw(), slowSaw(), 0.5, 0.01, 0.1, 0.0); }},
        {"Expander.Control(OscSawtooth(220))",
         [] { return make<Expander::Control>(saw(), -40.0, 0.5, 0.01, 0.1, 0.0); }},
        {"LookAheadLimiter(OscSawtooth(220), 0.3, sampleRate: 48000)",
         [] { return make<LookAheadLimiter>(saw(), 0.3, 0.005, 0.05, 48000.0); }},
        {"Normalizer(OscSawtooth(220), level: 0.5, dur: 0.002, sampleRate: 44100)",
         [] { return make<Normalizer>(saw(), 0.5, 0.002, 44100.0); }},
        {"AmplitudeFollower(OscSawtooth(220))",
         [] { return make<AmplitudeFollower::Audio>(saw(), 0.01, 0.1); }},
        {"AmplitudeFollower.Control(OscSawtooth(220), 0.001, 0.2)",
         [] { return make<AmplitudeFollower::Control>(saw(), 0.001, 0.2); }},
        {"Balance(OscSawtooth(220), OscSawtooth(3, mul: 0.5, add: 0.5), smooth: 0.01, mul: 0.5)",
         [] { return make<Balance>(saw(), slowSaw(), 10.0, 0.01, false, 0.5, 0.0); }},
    };
    QuenmoorDSLTest::expectSameSamples(cases, DSLEmptyResources(), 3);
}

TEST(DSLDynamicsRows, ValuesTheGeneratorsCannotTakeAreBuildErrors) {
    const auto outOfRange = DSLBuildError::Kind::numberOutOfRange;
    const auto missing = DSLBuildError::Kind::missingArgument;
    // 1e300 * 1e300 is how graph text reaches infinity. The normalizer's 1e12 is a finite,
    // positive rate, yet it is refused and blamed on sampleRate, since dur was left at its
    // default.
    const std::vector<QuenmoorDSLTest::Refusal> rows = {
        {"LookAheadLimiter(1, lookAheadTime: -0.1, sampleRate: 48000)", "LookAheadLimiter", "lookAheadTime",
         outOfRange},
        {"LookAheadLimiter(1, lookAheadTime: 1e9, sampleRate: 48000)", "LookAheadLimiter", "lookAheadTime",
         outOfRange},
        {"LookAheadLimiter(1, sampleRate: 0)", "LookAheadLimiter", "sampleRate", outOfRange},
        {"Normalizer(1, dur: 1e300 * 1e300, sampleRate: 48000)", "Normalizer", "dur", outOfRange},
        {"Normalizer(1, sampleRate: 1e12)", "Normalizer", "sampleRate", outOfRange},
        // A level of +inf put out inf.
        {"Normalizer(1, level: 1e300 * 1e300, sampleRate: 48000)", "Normalizer", "level", outOfRange},
        {"Balance(1, 1, smooth: -1)", "Balance", "smooth", outOfRange},
        {"Balance(1)", "Balance", "test", missing},
        {"Compressor()", "Compressor", "in", missing},
    };
    QuenmoorDSLTest::expectRefusals(rows);
    // A long but usable window: 10 s at 192000 Hz is 1,920,000 samples.
    EXPECT_FALSE(failureOf("Normalizer(1, dur: 10, sampleRate: 192000)"));
    // The compressor has no mul parameter, so the label is reported as unknown instead of being
    // ignored.
    const auto noMul = failureOf("Compressor(1, mul: 2)");
    ASSERT_TRUE(noMul);
    EXPECT_EQ(noMul->kind(), DSLBuildError::Kind::unknownArgument);
    // The arguments are valid here; the .Control suffix alone causes the error, because this row
    // has no control-rate form.
    const auto controlLimiter = failureOf("LookAheadLimiter.Control(1, sampleRate: 48000)");
    ASSERT_TRUE(controlLimiter);
    EXPECT_EQ(controlLimiter->kind(), DSLBuildError::Kind::rateUnavailable);
}
