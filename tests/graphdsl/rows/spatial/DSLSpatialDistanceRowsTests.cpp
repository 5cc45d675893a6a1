// The spatial distance row: typed patches render the samples of the graph built in code, and values the
// generator cannot take are refused with the row and the label at fault, never a stop.

#include "graphdsl/DSLGraphBuilder.hpp"

#include "QuenmoorSynth/generators/oscillators/BandLimitedOscillators.hpp"
#include "QuenmoorSynth/generators/spatial/SpatialDistance.hpp"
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
using QuenmoorDSLTest::render;
using QuenmoorDSLTest::SameGraph;

namespace {

// Wrapped as an input so that it can go straight into the constructor calls, with a new oscillator
// made for each call.
ValidGeneratorInput saw() {
    return ValidGeneratorInput(make<OscSawtooth::Audio>(220.0, 0.0, 1.0, 0.0));
}

// Gives the slow signals that drive the second and third arguments; mul sets the swing and add the
// centre, so 2 and 3 swing by 2 around 3.
ValidGeneratorInput slowSaw(double mul, double add) {
    return ValidGeneratorInput(make<OscSawtooth::Audio>(3.0, 0.0, mul, add));
}

} // namespace

TEST(DSLSpatialDistanceRows, TypedPatchesRenderTheSamplesOfTheSameGraphBuiltInCode) {
    const std::vector<SameGraph> cases = {
        {"SpatialDistance(OscSawtooth(220))",
         [] {
             // Writes out the defaults that the one-argument program relies on, among them a
             // cutoff of 16000, a speed of 343 and a sample rate of 44100.
             return make<SpatialDistance::Audio>(saw(), 1.0, 0.0, 1.0, 16000.0, 343.0, 44100.0, 1.0, 1.0,
                                                 0.0);
         },
         1},
        {"SpatialDistance(OscSawtooth(220), OscSawtooth(3, mul: 2, add: 3), OscSawtooth(3, mul: 300), 2, "
         "9000, "
         "340, 48000, 0.01, add: 0.1)",
         [] {
             // The program skips mul and names add, so 1.0 has to appear before the final 0.1.
             return make<SpatialDistance::Audio>(saw(), slowSaw(2.0, 3.0), slowSaw(300.0, 0.0), 2.0, 9000.0,
                                                 340.0, 48000.0, 0.01, 1.0, 0.1);
         },
         1},
    };
    expectSameSamples(cases);
}

TEST(DSLSpatialDistanceRows, UnusableValuesAreBuildErrorsNamingRowAndLabel) {
    const auto outOfRange = DSLBuildError::Kind::numberOutOfRange;
    // The cutoff must lie below half the sample rate: at 32000 the half is 16000, and a cutoff
    // equal to it is already refused. The label blamed depends on what was typed: sampleRate when
    // the cutoff was left at its default, airAbsorptionCutoff when it was given. An oscillator for
    // maxDelayTime is a different kind of error, since that argument must be a number.
    const std::vector<QuenmoorDSLTest::Refusal> rows = {
        {"SpatialDistance(1, maxDelayTime: 0.0009)", "SpatialDistance", "maxDelayTime", outOfRange},
        {"SpatialDistance(1, maxDelayTime: 1e9)", "SpatialDistance", "maxDelayTime", outOfRange},
        {"SpatialDistance(1, speedOfSound: 0)", "SpatialDistance", "speedOfSound", outOfRange},
        {"SpatialDistance(1, referenceDistance: -1)", "SpatialDistance", "referenceDistance", outOfRange},
        // With the default cutoff, a rate too low for it is the rate's fault (see the engine-rate test).
        {"SpatialDistance(1, sampleRate: 32000)", "SpatialDistance", "sampleRate", outOfRange},
        {"SpatialDistance(1, airAbsorptionCutoff: 16000, sampleRate: 32000)", "SpatialDistance",
         "airAbsorptionCutoff", outOfRange},
        {"SpatialDistance(1, airAbsorptionCutoff: 0)", "SpatialDistance", "airAbsorptionCutoff", outOfRange},
        {"SpatialDistance(1, maxDelayTime: OscSawtooth(1))", "SpatialDistance", "maxDelayTime",
         DSLBuildError::Kind::expectedNumber},
    };
    QuenmoorDSLTest::expectRefusals(rows);
    // An empty optional means that the program builds. A delay of 60 is allowed, while 1e9 is
    // refused above.
    EXPECT_FALSE(failureOf("SpatialDistance(1, sampleRate: 192000, maxDelayTime: 60)"));
    // The lower bound itself is accepted; 0.0009, just under it, is refused above.
    EXPECT_FALSE(failureOf("SpatialDistance(1, maxDelayTime: 0.001)"));
}
