/*
 * Checks the maths rows of the DSL by evaluating short programs, rendering the resulting graphs
 * and comparing samples with values worked out by hand. Most inputs are constants, so an
 * audio-rate graph should give its value from the first sample on, while a control-rate graph
 * first ramps up to it over one control block. Programs that must be refused are compared by their
 * full error text, which makes the wording of those messages part of what is tested.
 */
#include "graphdsl/DSLGraphBuilder.hpp"

#include "QuenmoorSynth/generators/math/UnaryMath.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace QuenmoorLiveCompile;
using QuenmoorSynth::ValidGeneratorInput;

namespace {

// Gives one graph per output, in the order of the program's lines, which the tests rely on when
// they index the result. Moving out of the outputs is fine because the container they come from is
// a temporary of this loop.
std::vector<ValidGeneratorInput> graphsOf(const std::string& text) {
    std::vector<ValidGeneratorInput> graphs;
    for (DSLOutput& output : DSLInterpreter::evaluate(text, DSLEmptyResources(), 48000.0))
        graphs.push_back(std::move(output.graph));
    return graphs;
}

// An accepted program gives an empty string, so comparing with a message also fails when nothing
// was refused.
std::string failureOf(const std::string& text) {
    try {
        DSLInterpreter::evaluate(text, DSLEmptyResources());
    } catch (const DSLBuildError& error) {
        return error.description();
    }
    return {};
}

/// The first `count` samples of channel 0, rendered in one segment.
std::vector<double> render(const ValidGeneratorInput& graph, int64_t count) {
    // The block size of 64 sets the ramp length that the control-rate test expects, so the two
    // must change together. A new harness is made for each call.
    QuenmoorTest::GeneratorHarness harness({.controlBlockSize = 64});
    return harness.renderChannel(graph, {count});
}

} // namespace

TEST(DSLMathRows, AudioRowsRenderTheFunctionOfEverySample) {
    struct Case {
        std::string program;
        double value;
    };
    // Many cases sit on an edge. Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3.
    // With crossed limits Clip lets lo win: max(0.5, min(0.4, 0.2)) = 0.5. LinLin and RangeMapper
    // extrapolate beyond their input range: (3 + 1) / 2 * 100 + 100 = 300. Labels bind by name
    // whatever their order, as Ring3 shows with 2 * 2 * 3 = 12 against 3 * 3 * 2 = 18. The
    // trailing mul and add apply after the function: 150 * 2 + 1 = 301.
    const std::vector<Case> cases = {
        {"Round(0.5)", 1},
        {"Round(1.5)", 2},
        {"Round(2.5)", 3},
        {"Round(-0.5)", -1},
        {"Round(-2.5)", -3},
        {"Sign(0)", 0},
        {"Sign(-0.0)", 0},
        {"Sign(-7)", -1},
        {"Abs(-3)", 3},
        {"Ceil(1.25)", 2},
        {"Floor(-1.25)", -2},
        {"Sqrt(16)", 4},
        {"Exp(0)", 1},
        {"Log(1)", 0},
        {"Cos(0)", 1},
        {"Sin(0)", 0},
        {"Tan(0)", 0},
        {"Tanh(0)", 0},
        {"Reciprocal(4)", 0.25},
        {"Reciprocal(-0.0)", -INFINITY},
        {"Clip(1.5, 0, 1)", 1},
        {"Clip(0.2, lo: 0.5, hi: 0.4)", 0.5},
        {"Fold(1, 0, 1)", 1},
        {"Fold(2, 0, 1)", 0},
        {"Fold(hi: 1, lo: 1, signal: 5)", 5},
        {"Wrap(1.5, 1, 0)", 0.5},
        {"Wrap(0, 1, 0)", 1},
        {"SoftClip(1)", 1},
        {"SoftClip(-1, drive: 1)", -1},
        {"SoftClip(0.5, 0)", 0.5},
        {"Pow(-2, 3)", -8},
        {"Pow(0, exp: 0)", 1},
        {"Ring1(2, 3)", 9},
        {"Ring2(2, 3)", 11},
        {"Ring3(2, 3)", 12},
        {"Ring4(2, 3)", 6},
        {"Ring1(b: 2, a: 3)", 8},
        {"Ring3(b: 2, a: 3)", 18},
        {"Max(2, 3)", 3},
        {"Min(2, 3)", 2},
        {"LinLin(0.5, 0, 1, 100, 200)", 150},
        {"LinLin(2, inLo: 0, inHi: 1, outLo: 0, outHi: 10)", 20},
        {"LinLin(outHi: 0, outLo: 10, inHi: 1, inLo: 0, signal: 0.25)", 7.5},
        {"LinExp(0, 0, 1, 100, 10000)", 100},
        {"RangeMapper(-1, 100, 200)", 100},
        {"RangeMapper(0, low: 100, high: 200)", 150},
        {"RangeMapper(3, 100, 200)", 300},
        {"UnipolarRangeMapper(0.25, 0, 8)", 2},
        {"LinLin(0.5, 0, 1, 100, 200, mul: 2, add: 1)", 301},
        {"Abs(-3, 2, 1)", 7},
        {"Abs(signal: -3, add: 1, mul: 2)", 7},
        {"Round(2.5) * 2 + Abs(-1)", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        const auto graphs = graphsOf(c.program);
        ASSERT_EQ(graphs.size(), 1u);
        ASSERT_TRUE(graphs[0].isGenerator());
        const std::vector<double> samples = render(graphs[0], 64);
        ASSERT_EQ(samples.size(), 64u);
        // The comparison is exact, which also works for the infinite case. It treats 0 and -0 as
        // equal, so the sign of a zero result is not checked.
        for (double sample : samples)
            EXPECT_EQ(sample, c.value);
    }
}

TEST(DSLMathRows, ExponentialMapsFollowTheirLaws) {
    // Halfway along an exponential range is its geometric mean: 100 * (10000 / 100)^0.5 = 1000.
    // ExpLin goes the other way, log(100 / 10) / log(1000 / 10) = 0.5, and ExpExp joins both: 20 *
    // (20000 / 20)^0.5. The results pass through transcendental functions, hence the tolerances.
    const auto graphs = graphsOf("LinExp(0.5, 0, 1, 100, 10000)\nExpLin(100, 10, 1000, 0, 1)\n"
                                 "ExpExp(100, 10, 1000, 20, 20000)\nLinExp(1, 0, 1, 100, 10000)");
    EXPECT_NEAR(render(graphs[0], 8)[7], 1000, 1e-9);
    EXPECT_NEAR(render(graphs[3], 8)[7], 10000, 1e-9);
    EXPECT_NEAR(render(graphs[1], 8)[7], 0.5, 1e-15);
    EXPECT_NEAR(render(graphs[2], 8)[7], 20 * std::sqrt(1000.0), 1e-9);
}

TEST(DSLMathRows, SoftClipFollowsItsDrive) {
    const auto graphs = graphsOf("SoftClip(0.5, drive: 2)\nSoftClip(0.5)");
    // The expected curve is tanh(drive * x) / tanh(drive), here with 2 * 0.5 = 1 in the numerator.
    // Dividing by tanh(drive) keeps an input of 1 at 1. The second program shows that drive
    // defaults to 1.
    EXPECT_NEAR(render(graphs[0], 8)[7], std::tanh(1.0) / std::tanh(2.0), 1e-15);
    EXPECT_NEAR(render(graphs[1], 8)[7], std::tanh(0.5) / std::tanh(1.0), 1e-15);
}

TEST(DSLMathRows, ControlRowsRampToTheirValueOverTheFirstControlBlock) {
    const auto graphs = graphsOf("Sqrt.Control(4)\nDbAmp(-20)\nAbs.Control(-3, mul: 2, add: 1)");
    ASSERT_EQ(graphs.size(), 3u);
    // DbAmp is written without a rate and has no audio-rate variant, so the plain name must yield
    // the control-rate class.
    EXPECT_NE(std::dynamic_pointer_cast<QuenmoorSynth::DbAmp::Control>(graphs[1].generatorPointer()),
              nullptr);
    const std::vector<double> sqrt = render(graphs[0], 128);
    // The ramp starts from 0 and its first sample is already one step up: 2 / 64 = 0.03125 at i =
    // 0, reaching 2 at i = 63. From sample 64 on the value is held and must be exact.
    for (int i = 0; i < 64; ++i)
        EXPECT_DOUBLE_EQ(sqrt[static_cast<size_t>(i)], (i + 1) * (2.0 / 64)) << i;
    for (int i = 64; i < 128; ++i)
        EXPECT_EQ(sqrt[static_cast<size_t>(i)], 2.0) << i;
    const std::vector<double> dbamp = render(graphs[1], 128);
    // -20 dB is 10^(-20 / 20) = 0.1. Sample 127 lies in the second block, past the ramp.
    EXPECT_NEAR(dbamp[127], 0.1, 1e-15);
    const std::vector<double> abs = render(graphs[2], 128);
    EXPECT_EQ(abs[127], 7.0);
}

TEST(DSLMathRows, RowsAreOfferedAtTheirRates) {
    // The argument limits count the trailing mul and add, which makes 3 for Abs and 5 for Wrap. A
    // rate suffix is left out of the reported name, as Ceil.Control() shows.
    EXPECT_EQ(failureOf("DbAmp.Audio(1)"), "'DbAmp' has no audio-rate variant");
    EXPECT_EQ(failureOf("Abs()"), "'Abs' requires 'signal'");
    EXPECT_EQ(failureOf("Ceil.Control()"), "'Ceil' requires 'signal'");
    EXPECT_EQ(failureOf("Abs(1, 2, 3, 4)"), "'Abs' takes at most 3 argument(s)");
    EXPECT_EQ(failureOf("Abs(1, seed: 3)"), "'Abs' has no parameter 'seed'");
    EXPECT_EQ(failureOf("Clip(0.5, 0)"), "'Clip' requires 'hi'");
    EXPECT_EQ(failureOf("Pow(2)"), "'Pow' requires 'exp'");
    EXPECT_EQ(failureOf("Max(1)"), "'Max' requires 'b'");
    EXPECT_EQ(failureOf("LinExp(0.5, inLo: 0, inHi: 1, outLo: 1)"), "'LinExp' requires 'outHi'");
    EXPECT_EQ(failureOf("RangeMapper(1, 2, 3, curve: 1)"), "'RangeMapper' has no parameter 'curve'");
    EXPECT_EQ(failureOf("Wrap(1, 2, 3, 4, 5, 6)"), "'Wrap' takes at most 5 argument(s)");
    // The escapes are the UTF-8 bytes of an em dash and an ellipsis. A hex escape runs on through
    // any following hex digits, so the space and the bracket after them also serve to end them.
    EXPECT_EQ(failureOf("Abs"), "'Abs' is a generator \xE2\x80\x94 did you mean 'Abs(\xE2\x80\xA6)'?");
    EXPECT_NE(std::dynamic_pointer_cast<QuenmoorSynth::Abs::Audio>(graphsOf("Abs(1)")[0].generatorPointer()),
              nullptr);
    EXPECT_NE(
        std::dynamic_pointer_cast<QuenmoorSynth::DbAmp::Control>(graphsOf("DbAmp(1)")[0].generatorPointer()),
        nullptr);
}
