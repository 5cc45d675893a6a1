/*
 * Tests the rows for the chaotic map generators. Each program is rendered next to the same
 * generator built with make, where the C++ call spells out the full argument list, so a wrong
 * default, a swapped parameter or a wrong rate shows up as differing samples. A second test
 * separates the parameters that accept a signal from the start values, which must be plain
 * numbers.
 */
#include "graphdsl/DSLGraphBuilder.hpp"

#include "QuenmoorSynth/generators/chaos/ChaoticMaps.hpp"
#include "QuenmoorSynth/generators/oscillators/BandLimitedOscillators.hpp"
#include "tests/graphdsl/DSLRowTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace QuenmoorLiveCompile;
using namespace QuenmoorSynth;
using QuenmoorDSLTest::failureOf;
using QuenmoorDSLTest::graphOf;

namespace {

// Gives both sides of a comparison the same render length, without which the sample vectors could
// not be equal.
QuenmoorTest::Channels render(const ValidGeneratorInput& graph) {
    return QuenmoorDSLTest::render(graph, 2);
}

// Passed to the stepped maps; LorenzLinear takes linear interpolation instead.
constexpr auto none = TableInterpolation::none;

} // namespace

TEST(DSLChaoticMapRows, TypedMapsRenderTheSamplesOfTheSameGraphBuiltInCode) {
    struct SameGraph {
        std::string program;
        std::function<ValidGeneratorInput()> build;
    };
    // Bare programs pin down the defaults, and the others change a few values by position or label
    // while the rest keep theirs. For example, LinCongStepped.Control(m: 0.5) replaces just the
    // third coefficient, leaving 22050, 1.1 and 0.13 before it.
    const std::vector<SameGraph> cases = {
        {"CuspStepped()", [] { return make<CuspStepped::Audio>(22050.0, 1.0, 1.9, 0.0, none, 1.0, 0.0); }},
        {"CuspStepped.Control(3000, 0.9, 1.7, 0.2, mul: 0.5)",
         [] { return make<CuspStepped::Control>(3000.0, 0.9, 1.7, 0.2, none, 0.5, 0.0); }},
        {"FBSineStepped()",
         [] { return make<FBSineStepped::Audio>(22050.0, 1.0, 0.1, 1.1, 0.5, 0.1, 0.1, none, 1.0, 0.0); }},
        {"FBSineStepped(im: OscSawtooth(3, add: 1), yi: 0.3)",
         [] {
             // im becomes a sawtooth while yi: 0.3 fills the last start value; the 0.1 before it
             // is the untouched default of xi.
             return make<FBSineStepped::Audio>(22050.0, make<OscSawtooth::Audio>(3.0, 0.0, 1.0, 1.0), 0.1,
                                               1.1, 0.5, 0.1, 0.3, none, 1.0, 0.0);
         }},
        {"GbmanStepped()", [] { return make<GbmanStepped::Audio>(22050.0, 1.2, 2.1, none, 1.0, 0.0); }},
        {"GbmanStepped.Control(freq: 900, add: 1)",
         [] { return make<GbmanStepped::Control>(900.0, 1.2, 2.1, none, 1.0, 1.0); }},
        {"HenonStepped()",
         [] { return make<HenonStepped::Audio>(22050.0, 1.4, 0.3, 0.0, 0.0, none, 1.0, 0.0); }},
        {"HenonStepped(a: 1.3, x1: 0.1)",
         [] { return make<HenonStepped::Audio>(22050.0, 1.3, 0.3, 0.0, 0.1, none, 1.0, 0.0); }},
        {"LatoocarfianStepped()",
         [] {
             return make<LatoocarfianStepped::Audio>(22050.0, 1.0, 3.0, 0.5, 0.5, 0.5, 0.5, none, 1.0, 0.0);
         }},
        {"LinCongStepped()",
         [] { return make<LinCongStepped::Audio>(22050.0, 1.1, 0.13, 1.0, 0.0, none, 1.0, 0.0); }},
        {"LinCongStepped.Control(m: 0.5)",
         [] { return make<LinCongStepped::Control>(22050.0, 1.1, 0.13, 0.5, 0.0, none, 1.0, 0.0); }},
        {"LorenzLinear()",
         [] {
             return make<LorenzLinear::Audio>(22050.0, 10.0, 28.0, 2.667, 0.02, 0.1, 0.0, 0.0,
                                              TableInterpolation::linear, 1.0, 0.0);
         }},
        {"LorenzLinear.Control(500, h: 0.01, zi: 1)",
         [] {
             // 500 goes to the frequency by position, h replaces the default 0.02 with 0.01, and
             // zi sets the last of the three start values, after 0.1 and 0.0.
             return make<LorenzLinear::Control>(500.0, 10.0, 28.0, 2.667, 0.01, 0.1, 0.0, 1.0,
                                                TableInterpolation::linear, 1.0, 0.0);
         }},
        {"QuadStepped()",
         [] { return make<QuadStepped::Audio>(22050.0, 1.0, -1.0, -0.75, 0.0, none, 1.0, 0.0); }},
        {"StandardStepped()",
         [] { return make<StandardStepped::Audio>(22050.0, 1.0, 0.5, 0.0, none, 1.0, 0.0); }},
        {"StandardStepped.Control(k: 2, mul: 0.1)",
         [] { return make<StandardStepped::Control>(22050.0, 2.0, 0.5, 0.0, none, 0.1, 0.0); }},
    };
    for (const SameGraph& c : cases) {
        SCOPED_TRACE(c.program);
        const auto typed = render(graphOf(c.program));
        const auto built = render(c.build());
        // Guards the indexing of channel 0 below.
        ASSERT_EQ(built.size(), 1u);
        // The comparison has no tolerance, so a constant such as 2.667 must be the same double in
        // the row as it is here.
        EXPECT_EQ(typed, built);
        EXPECT_NE(built[0].front(), built[0].back()); // the map moves
    }
}

TEST(DSLChaoticMapRows, StartValuesAreNumbers) {
    struct Row {
        std::string program, builtin, label;
    };
    // An oscillator is a valid signal, so these programs fail for its place and not for its own
    // arguments. QuadStepped.Control is reported as QuadStepped, without the rate suffix.
    const std::vector<Row> rows = {
        {"FBSineStepped(xi: OscSawtooth(2))", "FBSineStepped", "xi"},
        {"HenonStepped(x0: OscSawtooth(2))", "HenonStepped", "x0"},
        {"QuadStepped.Control(xi: OscSawtooth(2))", "QuadStepped", "xi"},
        {"StandardStepped(yi: OscSawtooth(2))", "StandardStepped", "yi"},
        {"LorenzLinear(zi: OscSawtooth(2))", "LorenzLinear", "zi"},
    };
    for (const Row& row : rows) {
        const auto error = failureOf(row.program);
        // A program that builds without error must end the test before the dereference.
        ASSERT_TRUE(error) << row.program;
        EXPECT_EQ(error->kind(), DSLBuildError::Kind::expectedNumber) << row.program;
        EXPECT_EQ(error->builtin(), row.builtin) << row.program;
        EXPECT_EQ(error->label(), row.label) << row.program;
    }
    // Every other parameter is a signal.
    EXPECT_FALSE(failureOf("HenonStepped(a: OscSawtooth(2, add: 1.2), b: OscSawtooth(3, mul: 0.1))"));
    // The frequency takes a signal at control rate too, even from an audio-rate oscillator.
    EXPECT_FALSE(failureOf("GbmanStepped.Control(freq: OscSawtooth(2, mul: 100, add: 200))"));
}
