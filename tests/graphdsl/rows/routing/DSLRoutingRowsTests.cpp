/*
 * Checks typed routing patches by rendering them and comparing the samples with those of a graph
 * built through make. Each comparison case pairs a program text with a lambda that spells out all
 * the constructor arguments, so a default filled in by the builder is tested as well. Rows driven
 * by random values are checked by range instead, and refused programs by the error they give.
 */
#include "graphdsl/DSLGraphBuilder.hpp"

#include "QuenmoorSynth/generators/oscillators/BandLimitedOscillators.hpp"
#include "QuenmoorSynth/generators/oscillators/OscillatorBase.hpp"
#include "QuenmoorSynth/generators/routing/CrossFades.hpp"
#include "QuenmoorSynth/generators/routing/MouseInput.hpp"
#include "QuenmoorSynth/generators/routing/Selection.hpp"
#include "QuenmoorSynth/graph/GeneratorArray.hpp"

#include "tests/graphdsl/DSLRowTestSupport.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace QuenmoorLiveCompile;
using namespace QuenmoorSynth;
using QuenmoorDSLTest::failureOf;
using QuenmoorDSLTest::graphOf;
using QuenmoorDSLTest::render;

namespace {

// Builds a new generator on each call, so two graphs never share one oscillator's running state.
ValidGeneratorInput saw() {
    return make<LFSawtooth::Audio>(110.0, 0.0, 1.0, 0.0);
}
ValidGeneratorInput square() {
    return make<LFSquare::Audio>(300.0, 0.0, 1.0, 0.0);
}

} // namespace

TEST(DSLRoutingRows, RowsRenderTheSamplesOfTheSameGraphBuiltInCode) {
    const std::vector<QuenmoorDSLTest::SameGraph> cases = {
        {"CrossFade(LFSawtooth(110), LFSquare(300))",
         [] { return make<CrossFade::Audio>(saw(), square(), 0.0, 1.0, 0.0); }},
        {"CrossFade(LFSawtooth(110), LFSquare(300), pan: LFSawtooth(3))",
         [] {
             // The pan is itself a signal here, so the row must accept a generator where the other
             // cases give a number.
             return make<CrossFade::Audio>(saw(), square(), make<LFSawtooth::Audio>(3.0, 0.0, 1.0, 0.0), 1.0,
                                           0.0);
         }},
        {"CrossFade.Control(LFSawtooth(110), 0.5, -0.5, mul: 2)",
         [] { return make<CrossFade::Control>(saw(), 0.5, -0.5, 2.0, 0.0); }},
        {"LinearCrossFade(LFSawtooth(110), LFSquare(300), 0.5)",
         [] { return make<LinearCrossFade::Audio>(saw(), square(), 0.5, 1.0, 0.0); }},
        {"LinearCrossFade.Control(LFSawtooth(110), LFSquare(300))",
         [] { return make<LinearCrossFade::Control>(saw(), square(), 0.0, 1.0, 0.0); }},
        {"SumChannels(LFSawtooth(110), mul: 0.5)", [] { return make<SumChannels::Audio>(saw(), 0.5, 0.0); }},
        {"MouseX()", [] { return make<Mouse::X::Control>(); }},
        {"MouseY()", [] { return make<Mouse::Y::Control>(); }},
        {"MouseClick()", [] { return make<Mouse::Click::Control>(); }},
    };
    QuenmoorDSLTest::expectSameSamples(cases, DSLEmptyResources(), 2);
}

TEST(DSLRoutingRows, RandomControlRowsStayInTheirRanges) {
    // Seeded from the host clock: the rows cannot be compared sample for sample, only by range.
    const auto jitter = render(graphOf("Jitter(center: 2, amount: 0.5, speed: 20)"), 8);
    // Leaves out the first 600 samples; the render must be at least that long, or the iterator
    // pair would run backwards. Center 2 and amount 0.5 give the bounds 1.5 and 2.5.
    for (double value : std::vector<double>(jitter[0].begin() + 600, jitter[0].end())) {
        ASSERT_GE(value, 1.5);
        ASSERT_LE(value, 2.5);
    }
    // Looks at the last sample alone; lo 3 is allowed, hi 4 is not.
    const auto random = render(graphOf("TriggeredRandom(LFSquare(30), lo: 3, hi: 4)"), 8);
    EXPECT_GE(random[0].back(), 3.0);
    EXPECT_LT(random[0].back(), 4.0);
    EXPECT_EQ(failureOf("Jitter.Audio()"), DSLBuildError::rateUnavailable("Jitter", "audio"));
    // The single argument fills the first input, so the error names the second.
    EXPECT_EQ(failureOf("CrossFade(1)"), DSLBuildError::missingArgument("CrossFade", "inB"));
}
