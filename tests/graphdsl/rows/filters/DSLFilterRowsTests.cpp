/*
 * Compares filters written as graph text with the same filters built in C++, by samples where the
 * difference can be heard and by the generator's own fields where it can't. The typed side goes
 * through the rows, which fill in defaults and choose the rate; the C++ side states each value, so
 * a changed default shows as a mismatch. A last table feeds in texts that must not build and
 * compares the complete error sentence.
 */
#include "graphdsl/DSLGraphBuilder.hpp"

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/generators/filters/ButterworthFilters.hpp"
#include "QuenmoorSynth/generators/filters/CookbookFilters.hpp"
#include "QuenmoorSynth/generators/filters/Decay.hpp"
#include "QuenmoorSynth/generators/filters/LagSmoothers.hpp"
#include "QuenmoorSynth/generators/filters/LeakDC.hpp"
#include "QuenmoorSynth/generators/filters/Slew.hpp"
#include "QuenmoorSynth/graph/BinaryOpGenerator.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include "tests/graphdsl/DSLRowTestSupport.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace QuenmoorLiveCompile;
using namespace QuenmoorSynth;
using QuenmoorDSLTest::expectSameSamples;
using QuenmoorDSLTest::graphOf;
using QuenmoorDSLTest::SameGraph;

namespace {

// An empty string means the text built, and since no expected message is empty, a program accepted
// by mistake fails its case. Other exception types are not caught here and fail the test by
// themselves.
std::string failureOf(const std::string& text) {
    const auto buffer = std::make_shared<QuenmoorBuffer>(8, 1);
    // The table holds one small buffer named buf, so that a text can put a buffer where a signal
    // belongs. Without the name, the refusal would be about an unknown word instead of the wrong
    // kind of argument.
    const DSLBufferTable resources({{"buf", buffer}});
    try {
        // The graph is thrown away; what counts is whether building it raises an error.
        DSLInterpreter::evaluate(text, resources);
    } catch (const DSLBuildError& error) {
        return error.description();
    }
    return {};
}

} // namespace

TEST(DSLFilterRows, TypedPatchesRenderTheSamplesOfTheSameGraphBuiltInCode) {
    // A step and a step softened by a lag, as inputs that move.
    const auto step = [] { return make<Lag::Audio>(1.0, 0.002, 1.0, 0.0); };
    // Where a filter has both rates, a bare name must give the audio one and .Control the other,
    // and their defaults need not agree: LeakDC uses 0.995 at audio rate and 0.9 at control rate.
    // Labels may come in any order, as in Lag2UpDown(lagDown: 0.02, input: -1, lagUp: 0.005),
    // whose C++ twin still takes -1, 0.005, 0.02.
    const std::vector<SameGraph> cases = {
        {"Lag(1, 0.01)", [] { return make<Lag::Audio>(1.0, 0.01, 1.0, 0.0); }},
        {"Lag.Control(1, time: 0.01, mul: 2, add: -1)",
         [] { return make<Lag::Control>(1.0, 0.01, 2.0, -1.0); }},
        {"Lag2(0.5, 0.003)", [] { return make<Lag2::Audio>(0.5, 0.003, 1.0, 0.0); }},
        {"Lag2.Control(0.5, 0.003)", [] { return make<Lag2::Control>(0.5, 0.003, 1.0, 0.0); }},
        {"LagUpDown(1, lagUp: 0.001, lagDown: 0.1)",
         [] { return make<LagUpDown::Audio>(1.0, 0.001, 0.1, 1.0, 0.0); }},
        {"LagUpDown.Control(-1, 0.001, 0.1)",
         [] { return make<LagUpDown::Control>(-1.0, 0.001, 0.1, 1.0, 0.0); }},
        {"Lag2UpDown(lagDown: 0.02, input: -1, lagUp: 0.005)",
         [] { return make<Lag2UpDown::Audio>(-1.0, 0.005, 0.02, 1.0, 0.0); }},
        {"Lag2UpDown.Control(1, 0.005, 0.02)",
         [] { return make<Lag2UpDown::Control>(1.0, 0.005, 0.02, 1.0, 0.0); }},
        {"Slew(1)", [] { return make<Slew::Audio>(1.0, 1.0, 1.0, 1.0, 0.0); }},
        {"Slew(1, up: 100, dn: 5, mul: 0.5)", [] { return make<Slew::Audio>(1.0, 100.0, 5.0, 0.5, 0.0); }},
        {"Slew.Control(-1, 50)", [] { return make<Slew::Control>(-1.0, 50.0, 1.0, 1.0, 0.0); }},
        {"Decay(Lag(1, 0.002) - Lag(1, 0.001), 0.05)",
         [] {
             // The minus sign in the text has to produce the same subtraction node as operator- in
             // C++. The operands are wrapped in ValidGeneratorInput because that is the type the
             // operator works on.
             return make<Decay::Audio>(ValidGeneratorInput(make<Lag::Audio>(1.0, 0.002, 1.0, 0.0)) -
                                           ValidGeneratorInput(make<Lag::Audio>(1.0, 0.001, 1.0, 0.0)),
                                       0.05, 1.0, 0.0);
         }},
        {"Decay.Control(1, 0.2)", [] { return make<Decay::Control>(1.0, 0.2, 1.0, 0.0); }},
        {"Decay2(1, 0.001, 0.01)", [] { return make<Decay2::Audio>(1.0, 0.001, 0.01, 1.0, 0.0); }},
        {"Decay2.Control(1, 0.01, 0.1)", [] { return make<Decay2::Control>(1.0, 0.01, 0.1, 1.0, 0.0); }},
        {"LeakDC(1)", [] { return make<LeakDC::Audio>(1.0, 0.995, 1.0, 0.0); }},
        {"LeakDC.Control(1)", [] { return make<LeakDC::Control>(1.0, 0.9, 1.0, 0.0); }},
        {"LeakDC(1, coef: 0.5, add: 3)", [] { return make<LeakDC::Audio>(1.0, 0.5, 1.0, 3.0); }},
        {"RBJLowPass(Lag(1, 0.002), 1000, 0.7071)",
         [step] { return make<RBJLowPass::Audio>(step(), 1000.0, 0.7071, 1.0, 0.0); }},
        {"RBJLowPass(Lag(1, 0.002), Lag(4000, 0.01), q: 2)",
         [step] {
             // A cutoff that glides towards 4000 makes the filter work with changing coefficients,
             // which the constant cases do not ask of it.
             return make<RBJLowPass::Audio>(step(), make<Lag::Audio>(4000.0, 0.01, 1.0, 0.0), 2.0, 1.0, 0.0);
         }},
        {"RBJHighPass(Lag(1, 0.002), 200, 0.5)",
         [step] { return make<RBJHighPass::Audio>(step(), 200.0, 0.5, 1.0, 0.0); }},
        {"RBJNotch(Lag(1, 0.002), 300, 4)",
         [step] { return make<RBJNotch::Audio>(step(), 300.0, 4.0, 1.0, 0.0); }},
        {"RBJAllPass(Lag(1, 0.002), 300, 1, mul: -1)",
         [step] { return make<RBJAllPass::Audio>(step(), 300.0, 1.0, -1.0, 0.0); }},
        {"RBJBandPass(Lag(1, 0.002), 500, 2)",
         [step] {
             // In C++ the width mode comes before the width, but the text has just the number 2.
             // The row supplies the mode, here bandwidth, so the same 2 means something else than
             // in the skirt filter below.
             return make<RBJBandPass::Audio>(step(), 500.0, RBJBandPass::WidthMode::bandwidth, 2.0, 1.0, 0.0);
         }},
        {"RBJBandPassSkirt(Lag(1, 0.002), 500, 2)",
         [step] {
             // The skirt variant reads its 2 as q, the opposite choice to the row above.
             return make<RBJBandPassSkirt::Audio>(step(), 500.0, RBJBandPassSkirt::WidthMode::q, 2.0, 1.0,
                                                  0.0);
         }},
        {"RBJPeakingEQ(Lag(1, 0.002), 800, 6, 1.5)",
         [step] { return make<RBJPeakingEQ::Audio>(step(), 800.0, 6.0, 1.5, 1.0, 0.0); }},
        {"RBJLowShelf(Lag(1, 0.002), 800, gain: -6, slope: 1)",
         [step] { return make<RBJLowShelf::Audio>(step(), 800.0, -6.0, 1.0, 1.0, 0.0); }},
        {"RBJHighShelf(Lag(1, 0.002), 800, 12, 0.5, add: 0.25)",
         [step] { return make<RBJHighShelf::Audio>(step(), 800.0, 12.0, 0.5, 1.0, 0.25); }},
        {"ButterworthBandPass(Lag(1, 0.002), 200, 3000, 4)",
         [step] { return make<ButterworthBandPass::Audio>(step(), 200.0, 3000.0, 4, 1.0, 0.0); }},
        {"ButterworthBandPass(Lag(1, 0.002), Lag(500, 0.01), highFreq: 2000, order: 3, mul: 2)",
         [step] {
             // The lower edge moves while the upper one stays at 2000. Order is a plain integer in
             // the constructor, so it cannot be a moving signal like the two edges.
             return make<ButterworthBandPass::Audio>(step(), make<Lag::Audio>(500.0, 0.01, 1.0, 0.0), 2000.0,
                                                     3, 2.0, 0.0);
         }},
        {"ButterworthBandReject(Lag(1, 0.002), 300, 1200, 5, add: -0.5)",
         [step] { return make<ButterworthBandReject::Audio>(step(), 300.0, 1200.0, 5, 1.0, -0.5); }},
        {"ButterworthBandReject(Lag(1, 0.002), 300, Lag(6000, 0.005), 1)",
         [step] {
             // Here the upper edge moves instead, at order 1, so the two Butterworth cases with a
             // Lag inside cover one edge each.
             return make<ButterworthBandReject::Audio>(
                 step(), 300.0, make<Lag::Audio>(6000.0, 0.005, 1.0, 0.0), 1, 1.0, 0.0);
         }},
    };
    expectSameSamples(cases);
}

TEST(DSLFilterRows, BandPassesReadTheirWidthAsBandwidthAndAsQ) {
    // Both width readings give a sound, so only the generator tells which one the row chose.
    const auto bandPass =
        std::dynamic_pointer_cast<RBJBandPass::Audio>(graphOf("RBJBandPass(1, 500, 2)").generatorPointer());
    // The cast yields null for any other type or rate, and the field read below needs a real
    // object.
    ASSERT_NE(bandPass, nullptr);
    EXPECT_EQ(bandPass->_widthMode, RBJBandPass::WidthMode::bandwidth);
    // Unlike a raw pointer, the shared one keeps the generator alive after the temporary graph it
    // came from is destroyed at the end of this statement.
    const auto skirt = std::dynamic_pointer_cast<RBJBandPassSkirt::Audio>(
        graphOf("RBJBandPassSkirt(1, 500, 2)").generatorPointer());
    ASSERT_NE(skirt, nullptr);
    EXPECT_EQ(skirt->_widthMode, RBJBandPassSkirt::WidthMode::q);
}

TEST(DSLFilterRows, ButterworthOrdersAreTruncatedThenClampedByTheFilter) {
    struct Case {
        std::string program;
        int64_t order;
    };
    for (const Case& c : std::vector<Case>{{"ButterworthBandPass(1, 100, 1000, 2.7)", 2},
                                           {"ButterworthBandPass(1, 100, 1000, order: 20)", 8},
                                           {"ButterworthBandReject(1, 100, 1000, -3)", 1},
                                           {"ButterworthBandReject(1, 100, 1000, 6)", 6}}) {
        // Must stay alive through the loop body, since the filter pointer below is raw and
        // borrowed from it.
        const ValidGeneratorInput graph = graphOf(c.program);
        const GeneratorBase* filter = graph.generator();
        // No case expects -1, so a graph that is neither of the two filters fails the comparison
        // instead of passing by accident.
        int64_t order = -1;
        // The cases mix two unrelated types, so both casts are tried; at most one of them matches
        // and sets the order.
        if (const auto* bandPass = dynamic_cast<const ButterworthBandPass::Audio*>(filter))
            order = bandPass->order;
        if (const auto* bandReject = dynamic_cast<const ButterworthBandReject::Audio*>(filter))
            order = bandReject->order;
        EXPECT_EQ(order, c.order) << c.program;
    }
}

// Compares the sentence as a whole, so a change of wording in the error text needs the same change
// here.
TEST(DSLFilterRows, RefusalsNameTheRowAndTheFirstFailingLabel) {
    struct Case {
        std::string program;
        std::string message;
    };
    // When several things are wrong, the earliest parameter wins. Lag() lacks both its input and
    // its time but names input, and RBJLowPass(buf) complains about the buffer although freq and q
    // are absent too. RBJBandPass and its skirt twin each refuse the other's width label, which
    // keeps a width from being read in the wrong unit. RBJLowShelf has six slots counting mul and
    // add, so a seventh argument is refused before its value matters.
    const std::vector<Case> cases = {
        {"Lag(1)", "'Lag' requires 'time'"},
        {"Lag()", "'Lag' requires 'input'"},
        {"Lag2.Control(time: 1)", "'Lag2' requires 'input'"},
        {"LagUpDown(1, 0.1)", "'LagUpDown' requires 'lagDown'"},
        {"Lag2UpDown.Control(1, lagDown: 0.1)", "'Lag2UpDown' requires 'lagUp'"},
        {"Decay2(1, 0.01)", "'Decay2' requires 'decayTime'"},
        {"Decay(buf, 1)", "'Decay' parameter 'input' needs a signal, not a buffer"},
        {"Slew()", "'Slew' requires 'input'"},
        {"Slew(1, dn: buf)", "'Slew' parameter 'dn' needs a signal, not a buffer"},
        {"LeakDC.Control()", "'LeakDC' requires 'input'"},
        {"LeakDC(1, mul: buf)", "'LeakDC' parameter 'mul' needs a signal, not a buffer"},
        {"RBJLowPass(buf)", "'RBJLowPass' parameter 'input' needs a signal, not a buffer"},
        {"RBJLowPass(1, 1000)", "'RBJLowPass' requires 'q'"},
        {"RBJBandPass(1, 1000, q: 2)", "'RBJBandPass' has no parameter 'q'"},
        {"RBJBandPassSkirt(1, 1000, bandwidth: 2)", "'RBJBandPassSkirt' has no parameter 'bandwidth'"},
        {"RBJPeakingEQ(1, 1000, 6)", "'RBJPeakingEQ' requires 'q'"},
        {"RBJHighShelf(1, 1000, slope: 1)", "'RBJHighShelf' requires 'gain'"},
        {"RBJLowShelf(1, 2, 3, 4, 5, 6, 7)", "'RBJLowShelf' takes at most 6 argument(s)"},
        {"RBJLowPass.Control(1, 1000, 1)", "'RBJLowPass' has no control-rate variant"},
        {"RBJNotch(1, 1000, 1, seed: 2)", "'RBJNotch' has no parameter 'seed'"},
        {"ButterworthBandPass(1, 100, 1000)", "'ButterworthBandPass' requires 'order'"},
        {"ButterworthBandReject(1, highFreq: 1000, order: 2)", "'ButterworthBandReject' requires 'lowFreq'"},
        {"ButterworthBandPass(1, 100, 1000, Lag(2, 0.1))",
         "'ButterworthBandPass' parameter 'order' needs a number literal"},
        {"ButterworthBandReject(1, 100, 1000, 1e300)",
         "'ButterworthBandReject' parameter 'order' number is out of range"},
        {"ButterworthBandPass.Control(1, 100, 1000, 2)", "'ButterworthBandPass' has no control-rate variant"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failureOf(c.program), c.message) << c.program;
}
