// The rows of the lines and the rate ramp build what the same call builds in C++, and refuse values the
// generators cannot take.

#include "graphdsl/DSLGraphBuilder.hpp"

#include "QuenmoorSynth/generators/envelopes/Lines.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include "tests/graphdsl/DSLRowTestSupport.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace QuenmoorLiveCompile;
using namespace QuenmoorSynth;
using QuenmoorDSLTest::SameGraph;

namespace {

// Hands back the error as its full sentence, so the refusal test can compare whole strings, row
// and label included.
std::string failureOf(const std::string& text) {
    return QuenmoorDSLTest::failureDescriptionOf(text);
}

/// Three whole blocks after the awkward segments, so the slower shapes run past their ends.
void expectSameSamples(const std::vector<SameGraph>& cases) {
    // The texts here use no named buffers, so an empty resource table will do.
    QuenmoorDSLTest::expectSameSamples(cases, DSLEmptyResources(), 3);
}

} // namespace

TEST(DSLLineRows, LinesAndTheRateRampRenderAsInCpp) {
    // No text gives a done action, so each Line and ExponentialLine must get DoneAction::nothing.
    // In ExponentialLine.Control(-2, -0.5, 0.01, 2) the fourth number is therefore mul, not an
    // action. A duration of 0 is accepted, and an exponential line may run below zero as long as
    // both ends are negative.
    expectSameSamples({
        {"Line(0, 1, 0.03)",
         [] { return make<Line::Control>(0.0, 1.0, 0.03, DoneAction::nothing, 1.0, 0.0); }},
        {"Line(start: 2, end: -1, dur: 0, mul: 0.5, add: 1)",
         [] { return make<Line::Control>(2.0, -1.0, 0.0, DoneAction::nothing, 0.5, 1.0); }},
        {"ExponentialLine(1, 0.001, 0.02)",
         [] { return make<ExponentialLine::Control>(1.0, 0.001, 0.02, DoneAction::nothing, 1.0, 0.0); }},
        {"ExponentialLine.Control(-2, -0.5, 0.01, 2)",
         [] { return make<ExponentialLine::Control>(-2.0, -0.5, 0.01, DoneAction::nothing, 2.0, 0.0); }},
        {"RateRamp(0, 10)", [] { return make<RateRamp::Control>(0.0, 10.0, 0.0, 1.0, 0.0); }},
        {"RateRamp(Line(-1, 1, 0.02), 4, 0.5, 2, 1)",
         [] {
             // The input moves from -1 to 1 in 0.02 s, so the ramp has to follow a running
             // generator and not just a constant.
             return make<RateRamp::Control>(
                 make<Line::Control>(-1.0, 1.0, 0.02, DoneAction::nothing, 1.0, 0.0), 4.0, 0.5, 2.0, 1.0);
         }},
    });
}

TEST(DSLLineRows, ValuesTheLinesCannotTakeAreRefused) {
    struct Case {
        std::string program;
        std::string message;
    };
    // An exponential line needs a nonzero start and an end of the same sign: from -1 to 0 the end
    // is blamed, from 0 to 1 the start. 0 - 0.5 is worked out to -0.5 before the check, so sums of
    // constants count as numbers, while WhiteNoise() does not.
    const std::vector<Case> cases = {
        {"Line(0, 1, -1)", "'Line' parameter 'dur' number is out of range"},
        {"Line(0, 1)", "'Line' requires 'dur'"},
        {"Line(0, 1, 0 - 0.5)", "'Line' parameter 'dur' number is out of range"},
        {"ExponentialLine(0, 1, 1)", "'ExponentialLine' parameter 'start' number is out of range"},
        {"ExponentialLine(1, -1, 1)", "'ExponentialLine' parameter 'end' number is out of range"},
        {"ExponentialLine(-1, 0, 1)", "'ExponentialLine' parameter 'end' number is out of range"},
        {"ExponentialLine(1, 0.01, -2)", "'ExponentialLine' parameter 'dur' number is out of range"},
        {"Line.Audio(0, 1, 1)", "'Line' has no audio-rate variant"},
        {"RateRamp(1)", "'RateRamp' requires 'rate'"},
        {"Line(WhiteNoise(), 1, 1)", "'Line' parameter 'start' needs a number literal"},
    };
    // Appends the program to a failure, since the cases share one line.
    for (const Case& c : cases)
        EXPECT_EQ(failureOf(c.program), c.message) << c.program;
}
