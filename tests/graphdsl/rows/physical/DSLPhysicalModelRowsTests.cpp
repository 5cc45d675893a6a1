#include "graphdsl/DSLGraphBuilder.hpp"

#include "QuenmoorSynth/generators/oscillators/BandLimitedOscillators.hpp"
#include "QuenmoorSynth/generators/physical/ScannedSynthesizer.hpp"
#include "QuenmoorSynth/generators/physical/WaveguideInstruments.hpp"
#include "tests/graphdsl/DSLRowTestSupport.hpp"
#include "tests/support/SignalLevels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

using namespace QuenmoorLiveCompile;
using namespace QuenmoorSynth;
using QuenmoorDSLTest::failureOf;

// The clarinet and the flute seed their breath noise from the clock: compared here without noise.
TEST(DSLPhysicalModelRows, TypedPatchesRenderTheSamplesOfTheSameGraphBuiltInCode) {
    const std::vector<QuenmoorDSLTest::SameGraph> cases = {
        {"BowedString(sampleRate: 48000, maxDelayTime: 0.05)",
         [] {
             return make<BowedString::Audio>(220.0, bowedStringDefaultBowVelocity, bowedStringDefaultBowForce,
                                             bowedStringDefaultBowPosition, 48000.0, 0.05, 1.0, 0.0);
         }},
        {"BowedString(OscSawtooth(2, mul: 20, add: 330), 0.4, 2, 0.2, 44100, 0.1, mul: 0.5)",
         [] {
             return make<BowedString::Audio>(make<OscSawtooth::Audio>(2.0, 0.0, 20.0, 330.0), 0.4, 2.0, 0.2,
                                             44100.0, 0.1, 0.5, 0.0);
         }},
        {"Clarinet(noiseGain: 0, sampleRate: 48000, maxDelayTime: 0.05)",
         [] { return make<Clarinet::Audio>(220.0, 0.8, -0.44, 0.0, 48000.0, 0.05, 1.0, 0.0); }},
        {"Flute(noiseGain: 0, sampleRate: 48000, maxDelayTime: 0.05)",
         [] { return make<Flute::Audio>(440.0, 0.9, 0.0, 0.32, 0.7, 0.0, 48000.0, 0.05, 1.0, 0.0); }},
        {"ScannedSynthesizer(0, sampleRate: 48000, blockSize: 64)",
         [] {
             return make<ScannedSynthesizer::Audio>(0.0, 220.0, 64, 200.0, 0.05, 1.0, 0,
                                                    TableInterpolation::linear,
                                                    ScannedSynthesizerShape::gaussian, 48000.0, 64, 1.0, 0.0);
         }},
        {"ScannedSynthesizer(OscSawtooth(5), 330, 128, 100, 0.1, 2, 7, 44100, 512, add: 0.1)",
         [] {
             return make<ScannedSynthesizer::Audio>(
                 make<OscSawtooth::Audio>(5.0, 0.0, 1.0, 0.0), 330.0, 128, 100.0, 0.1, 2.0, 7,
                 TableInterpolation::linear, ScannedSynthesizerShape::gaussian, 44100.0, 512, 1.0, 0.1);
         }},
    };
    QuenmoorDSLTest::expectSameSamples(cases, DSLEmptyResources(), 3);
}

TEST(DSLPhysicalModelRows, ValuesTheGeneratorsCannotTakeAreBuildErrors) {
    const auto outOfRange = DSLBuildError::Kind::numberOutOfRange;
    const auto missing = DSLBuildError::Kind::missingArgument;
    const std::vector<QuenmoorDSLTest::Refusal> rows = {
        {"BowedString(sampleRate: 48000, maxDelayTime: 1e9)", "BowedString", "maxDelayTime", outOfRange},
        {"Clarinet(sampleRate: 48000, maxDelayTime: 0)", "Clarinet", "maxDelayTime", outOfRange},
        {"Flute(sampleRate: -48000, maxDelayTime: -0.05)", "Flute", "sampleRate", outOfRange},
        {"Clarinet()", "Clarinet", "maxDelayTime", missing},
        {"Flute(440)", "Flute", "maxDelayTime", missing},
        {"BowedString(sampleRate: 48000)", "BowedString", "maxDelayTime", missing},
        {"ScannedSynthesizer(0, massCount: 48, sampleRate: 48000, blockSize: 64)", "ScannedSynthesizer",
         "massCount", outOfRange},
        {"ScannedSynthesizer(0, massCount: 2048, sampleRate: 48000, blockSize: 64)", "ScannedSynthesizer",
         "massCount", outOfRange},
        {"ScannedSynthesizer(0, excitationIndex: 64, sampleRate: 48000, blockSize: 64)", "ScannedSynthesizer",
         "excitationIndex", outOfRange},
        {"ScannedSynthesizer(0)", "ScannedSynthesizer", "blockSize", missing},
        {"ScannedSynthesizer(0, sampleRate: 48000)", "ScannedSynthesizer", "blockSize", missing},
        // Rates and time steps that turn the ring into NaN from its first block.
        {"ScannedSynthesizer(OscSin(1), sampleRate: 0, blockSize: 512)", "ScannedSynthesizer", "sampleRate",
         outOfRange},
        {"ScannedSynthesizer(OscSin(1), sampleRate: 1e300, blockSize: 512)", "ScannedSynthesizer",
         "sampleRate", outOfRange},
        // Below a rate of 1 no block size is left: the rate is named.
        {"ScannedSynthesizer(OscSin(1), sampleRate: 1e-300, blockSize: 512)", "ScannedSynthesizer",
         "sampleRate", outOfRange},
        {"ScannedSynthesizer(OscSin(1), sampleRate: 0.5, blockSize: 1)", "ScannedSynthesizer", "sampleRate",
         outOfRange},
        // Steps the forces make unstable: at the defaults, 3389 frames or more at 48 kHz (4096 once reached
        // peaks of 1e99, 48000 non-finite samples).
        {"ScannedSynthesizer(OscSin(1), sampleRate: 48000, blockSize: 4096)", "ScannedSynthesizer",
         "blockSize", outOfRange},
        {"ScannedSynthesizer(OscSin(1), sampleRate: 48000, blockSize: 48000)", "ScannedSynthesizer",
         "blockSize", outOfRange},
        {"ScannedSynthesizer(OscSin(1), stiffness: 1e6, sampleRate: 48000, blockSize: 512)",
         "ScannedSynthesizer", "blockSize", outOfRange},
        {"ScannedSynthesizer(OscSin(1), sampleRate: 48000, blockSize: 4e18)", "ScannedSynthesizer",
         "blockSize", outOfRange},
        {"ScannedSynthesizer(OscSin(1), sampleRate: 48000, blockSize: 0)", "ScannedSynthesizer", "blockSize",
         outOfRange},
        // Springs that push the ring apart grow it at every step (stiffness -1e6 gave 23 225 non-finite
        // samples a second); forces that are not finite have no ring to move.
        {"ScannedSynthesizer(OscSin(3), stiffness: -1e6, sampleRate: 48000, blockSize: 64)",
         "ScannedSynthesizer", "stiffness", outOfRange},
        {"ScannedSynthesizer(OscSin(3), centeringForce: -1, sampleRate: 48000, blockSize: 64)",
         "ScannedSynthesizer", "centeringForce", outOfRange},
        {"ScannedSynthesizer(OscSin(3), stiffness: 1e300 * 1e300, sampleRate: 48000, blockSize: 64)",
         "ScannedSynthesizer", "stiffness", outOfRange},
        {"ScannedSynthesizer(OscSin(3), damping: 1e300 * 1e300, sampleRate: 48000, blockSize: 64)",
         "ScannedSynthesizer", "damping", outOfRange},
    };
    QuenmoorDSLTest::expectRefusals(rows);
    EXPECT_FALSE(failureOf("Flute(sampleRate: 48000, maxDelayTime: 0.05)"));
    EXPECT_FALSE(failureOf("ScannedSynthesizer(0, massCount: 1024, excitationIndex: 1023, sampleRate: 48000, "
                           "blockSize: 64)"));
    EXPECT_FALSE(failureOf("ScannedSynthesizer(OscSin(1), sampleRate: 48000, blockSize: 3388)"));
    EXPECT_FALSE(failureOf("ScannedSynthesizer(OscSin(1), stiffness: 0, damping: -1, centeringForce: 0, "
                           "sampleRate: 48000, blockSize: 64)"));
    EXPECT_FALSE(failureOf("ScannedSynthesizer(OscSin(1), sampleRate: 1, blockSize: 1, stiffness: 0.5, "
                           "damping: 0.05, centeringForce: 0.1)"));
}

// The scanned ring's runaways as a musician types them: a stiffness of Log(-1) (NaN on every sample once),
// and stiffness swept around its default or across 100 ... 900 (parametric resonance: 4.4e21 within 20 s,
// then infinity). Every sample is finite and within the ring's bound.
TEST(DSLPhysicalModelRows, ScannedRingsStayFiniteAndBoundedWhateverTheirForces) {
    for (const std::string program :
         {"ScannedSynthesizer(OscSin(3), stiffness: Log(-1), sampleRate: 48000, blockSize: 64)",
          "ScannedSynthesizer(OscSin(3), stiffness: OscSin(5, mul: 150, add: 200), sampleRate: 48000, "
          "blockSize: 512)",
          "ScannedSynthesizer(OscSin(3), stiffness: OscSin(10, mul: 400, add: 500), sampleRate: 48000, "
          "blockSize: 512)"}) {
        const QuenmoorTest::Channels out = QuenmoorDSLTest::render(QuenmoorDSLTest::graphOf(program), 1875);
        ASSERT_EQ(out.size(), 1u) << program;
        for (const double y : out[0]) {
            ASSERT_TRUE(std::isfinite(y)) << program;
            ASSERT_LE(std::abs(y), scannedSynthesizerMaxDisplacement) << program;
        }
    }
}

// Each instrument row given only what it requires sounds once settled (its defaults once left the clarinet
// and the flute sitting on a constant offset), breath noise included.
TEST(DSLPhysicalModelRows, InstrumentsSoundAtTheirDefaults) {
    const std::vector<std::string> programs = {"BowedString(sampleRate: 48000, maxDelayTime: 0.05)",
                                               "Clarinet(sampleRate: 48000, maxDelayTime: 0.05)",
                                               "Flute(sampleRate: 48000, maxDelayTime: 0.05)"};
    for (const std::string& program : programs) {
        const QuenmoorTest::Channels out = QuenmoorDSLTest::render(QuenmoorDSLTest::graphOf(program), 100);
        ASSERT_EQ(out.size(), 1u) << program;
        EXPECT_GT(QuenmoorTest::rmsAboutMean(out[0], out[0].size() / 2), 0.01) << program;
    }
}
