/*
 * Checks that modulation effects written as graph text behave like the same effects built with
 * make<...>. One test hands pairs of text and builder lambda to the shared comparison, where each
 * lambda spells out the values the text leaves to the row's defaults. The other hands over texts
 * that must fail to build, with the row, label and error kind expected. The helpers return a new
 * source on each call, so no graph shares a running oscillator with another.
 */
#include "graphdsl/DSLGraphBuilder.hpp"

#include "QuenmoorSynth/generators/effects/FrequencyShifter.hpp"
#include "QuenmoorSynth/generators/effects/ModulationEffects.hpp"
#include "QuenmoorSynth/generators/oscillators/BandLimitedOscillators.hpp"
#include "tests/graphdsl/DSLRowTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace QuenmoorLiveCompile;
using namespace QuenmoorSynth;
using QuenmoorDSLTest::expectSameSamples;
using QuenmoorDSLTest::failureOf;
using QuenmoorDSLTest::SameGraph;

namespace {

// Written in text as OscSawtooth(220): phase 0, mul 1 and add 0 are spelled out here because the
// typed side takes them from the row's defaults.
ValidGeneratorInput saw() {
    return ValidGeneratorInput(make<OscSawtooth::Audio>(220.0, 0.0, 1.0, 0.0));
}

// Stands in for a parameter that moves while rendering. With a sawtooth swinging between -1 and 1,
// mul 2 and add 3 sweep it from 1 to 5, and mul 50 and add -20 from -70 to 30, which takes a
// frequency shift through zero to both signs.
ValidGeneratorInput slowSaw(double mul, double add) {
    return ValidGeneratorInput(make<OscSawtooth::Audio>(3.0, 0.0, mul, add));
}

} // namespace

TEST(DSLModulationRows, TypedPatchesRenderTheSamplesOfTheSameGraphBuiltInCode) {
    // The first text of a row gives as little as it can, so the lambda beside it pins the
    // defaults; changing a default in the row or here alone breaks the match. The closing number
    // is the expected channel count.
    const std::vector<SameGraph> cases = {
        {"Chorus(OscSawtooth(220))",
         [] { return make<Chorus::Audio>(saw(), 0.025, 0.002, 1.5, 0.5, 44100.0, 0.1, 1.0, 0.0); }, 2},
        {"Chorus(OscSawtooth(220), 0.01, 0.5, OscSawtooth(3, mul: 2, add: 3), 0.8, 48000, 0.05, mul: 0.5)",
         [] {
             // The text fills the slots by position up to 0.05 and then names mul, so add stays at
             // its default 0.0.
             return make<Chorus::Audio>(saw(), 0.01, 0.5, slowSaw(2.0, 3.0), 0.8, 48000.0, 0.05, 0.5, 0.0);
         },
         2},
        {"Flanger(OscSawtooth(220))",
         [] { return make<Flanger::Audio>(saw(), 0.005, 0.5, 0.5, 0.0, 0.5, 44100.0, 0.05, 1.0, 0.0); }, 1},
        {"Flanger(OscSawtooth(220), feedback: 0.7, rate: 2, sampleRate: 48000)",
         [] { return make<Flanger::Audio>(saw(), 0.005, 0.5, 2.0, 0.7, 0.5, 48000.0, 0.05, 1.0, 0.0); }, 1},
        {"Phaser(OscSawtooth(220))",
         [] { return make<Phaser::Audio>(saw(), 0.5, 1.0, 800.0, 0.0, 4, 0.5, 44100.0, 1.0, 0.0); }, 1},
        {"Phaser(OscSawtooth(220), 2, 0.5, OscSawtooth(3, mul: 300, add: 1000), 0.6, 8, 0.9, 48000, add: "
         "0.1)",
         [] {
             // Naming add skips mul, which must therefore stay 1.0. The 8 is the stage count, an
             // integer in C++ but an ordinary number in the text.
             return make<Phaser::Audio>(saw(), 2.0, 0.5, slowSaw(300.0, 1000.0), 0.6, 8, 0.9, 48000.0, 1.0,
                                        0.1);
         },
         1},
        {"FrequencyShifter(OscSawtooth(220), 100)",
         [] { return make<FrequencyShifter::Audio>(saw(), 100.0, 44100.0, 1.0, 0.0); }, 2},
        {"FrequencyShifter(OscSawtooth(220), OscSawtooth(3, mul: 50, add: -20), sampleRate: 48000, mul: 0.5)",
         [] { return make<FrequencyShifter::Audio>(saw(), slowSaw(50.0, -20.0), 48000.0, 0.5, 0.0); }, 2},
    };
    expectSameSamples(cases);
}

// Values the generators cannot take are refused with the row and the label at fault, never a stop.
TEST(DSLModulationRows, UnusableValuesAreBuildErrorsNamingRowAndLabel) {
    const auto outOfRange = DSLBuildError::Kind::numberOutOfRange;
    // Columns are the text, the row, the label at fault and the error kind. Limits show in
    // neighbouring values: 5 and 0 stages are refused while 4, the default rendered above, and 8
    // build. 1e300 * 1e300 overflows a double to infinity, so the range check has to see the
    // computed result, not the two factors.
    const std::vector<QuenmoorDSLTest::Refusal> rows = {
        {"Phaser(1, stages: 5)", "Phaser", "stages", outOfRange},
        {"Phaser(1, stages: 0)", "Phaser", "stages", outOfRange},
        {"Phaser(1, sampleRate: -48000)", "Phaser", "sampleRate", outOfRange},
        {"Phaser(1, sampleRate: 0)", "Phaser", "sampleRate", outOfRange},
        {"Chorus(1, maxDelayTime: 1e9)", "Chorus", "maxDelayTime", outOfRange},
        {"Chorus(1, maxDelayTime: -1)", "Chorus", "maxDelayTime", outOfRange},
        {"Flanger(1, maxDelayTime: 61, sampleRate: 192000)", "Flanger", "maxDelayTime", outOfRange},
        {"Flanger(1, sampleRate: 1e300 * 1e300)", "Flanger", "sampleRate", outOfRange},
        {"Chorus(delayTime: 0.01)", "Chorus", "input", DSLBuildError::Kind::missingArgument},
        {"FrequencyShifter(1, 100, sampleRate: 0)", "FrequencyShifter", "sampleRate", outOfRange},
        {"FrequencyShifter(1, 100, sampleRate: -48000)", "FrequencyShifter", "sampleRate", outOfRange},
        {"FrequencyShifter(Pan2(OscSawtooth(220)), 100)", "FrequencyShifter", "input",
         DSLBuildError::Kind::wrongChannelCount},
        {"FrequencyShifter(shiftHz: 100)", "FrequencyShifter", "input", DSLBuildError::Kind::missingArgument},
    };
    QuenmoorDSLTest::expectRefusals(rows);
    // An empty result means the text built. Zero is the edge of the accepted range here, since -1
    // is refused above.
    EXPECT_FALSE(failureOf("Chorus(1, maxDelayTime: 0)"));
    EXPECT_FALSE(failureOf("Phaser(1, stages: 8)"));
}
