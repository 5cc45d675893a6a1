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
using QuenmoorDSLTest::failureOf;
using QuenmoorDSLTest::graphOf;
using QuenmoorDSLTest::render;

namespace {

ValidGeneratorInput saw() {
    return ValidGeneratorInput(make<OscSawtooth::Audio>(220.0, 0.0, 1.0, 0.0));
}

ValidGeneratorInput slowSaw(double mul, double add) {
    return ValidGeneratorInput(make<OscSawtooth::Audio>(3.0, 0.0, mul, add));
}

} // namespace

TEST(DSLModulationRows, TypedPatchesRenderTheSamplesOfTheSameGraphBuiltInCode) {
    struct SameGraph {
        std::string program;
        size_t channels;
        std::function<ValidGeneratorInput()> build;
    };
    const std::vector<SameGraph> cases = {
        {"Chorus(OscSawtooth(220))", 2,
         [] { return make<Chorus::Audio>(saw(), 0.025, 0.002, 1.5, 0.5, 44100.0, 0.1, 1.0, 0.0); }},
        {"Chorus(OscSawtooth(220), 0.01, 0.5, OscSawtooth(3, mul: 2, add: 3), 0.8, 48000, 0.05, mul: 0.5)", 2,
         [] {
             return make<Chorus::Audio>(saw(), 0.01, 0.5, slowSaw(2.0, 3.0), 0.8, 48000.0, 0.05, 0.5, 0.0);
         }},
        {"Flanger(OscSawtooth(220))", 1,
         [] { return make<Flanger::Audio>(saw(), 0.005, 0.5, 0.5, 0.0, 0.5, 44100.0, 0.05, 1.0, 0.0); }},
        {"Flanger(OscSawtooth(220), feedback: 0.7, rate: 2, sampleRate: 48000)", 1,
         [] { return make<Flanger::Audio>(saw(), 0.005, 0.5, 2.0, 0.7, 0.5, 48000.0, 0.05, 1.0, 0.0); }},
        {"Phaser(OscSawtooth(220))", 1,
         [] { return make<Phaser::Audio>(saw(), 0.5, 1.0, 800.0, 0.0, 4, 0.5, 44100.0, 1.0, 0.0); }},
        {"Phaser(OscSawtooth(220), 2, 0.5, OscSawtooth(3, mul: 300, add: 1000), 0.6, 8, 0.9, 48000, add: "
         "0.1)",
         1,
         [] {
             return make<Phaser::Audio>(saw(), 2.0, 0.5, slowSaw(300.0, 1000.0), 0.6, 8, 0.9, 48000.0, 1.0,
                                        0.1);
         }},
        {"FrequencyShifter(OscSawtooth(220), 100)", 2,
         [] { return make<FrequencyShifter::Audio>(saw(), 100.0, 44100.0, 1.0, 0.0); }},
        {"FrequencyShifter(OscSawtooth(220), OscSawtooth(3, mul: 50, add: -20), sampleRate: 48000, mul: 0.5)",
         2, [] { return make<FrequencyShifter::Audio>(saw(), slowSaw(50.0, -20.0), 48000.0, 0.5, 0.0); }},
    };
    for (const SameGraph& c : cases) {
        SCOPED_TRACE(c.program);
        const auto typed = render(graphOf(c.program));
        const auto built = render(c.build());
        ASSERT_EQ(built.size(), c.channels);
        EXPECT_EQ(typed, built);
    }
}

// Values the generators cannot take are refused with the row and the label at fault, never a stop.
TEST(DSLModulationRows, UnusableValuesAreBuildErrorsNamingRowAndLabel) {
    struct Row {
        std::string program, builtin, label;
        DSLBuildError::Kind kind;
    };
    const auto outOfRange = DSLBuildError::Kind::numberOutOfRange;
    const std::vector<Row> rows = {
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
    for (const Row& row : rows) {
        const auto error = failureOf(row.program);
        ASSERT_TRUE(error) << row.program;
        EXPECT_EQ(error->kind(), row.kind) << row.program << ": " << error->description();
        EXPECT_EQ(error->builtin(), row.builtin) << row.program;
        EXPECT_EQ(error->label(), row.label) << row.program;
    }
    EXPECT_FALSE(failureOf("Chorus(1, maxDelayTime: 0)"));
    EXPECT_FALSE(failureOf("Phaser(1, stages: 8)"));
}
