// The panner rows: typed patches render every channel of the graph built in code, PanN's channel count up
// to its bound, and refusals naming the row and the first failing label.

#include "graphdsl/DSLGraphBuilder.hpp"

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/generators/filters/CookbookFilters.hpp"
#include "QuenmoorSynth/generators/oscillators/BandLimitedOscillators.hpp"
#include "QuenmoorSynth/generators/oscillators/OscSin.hpp"
#include "QuenmoorSynth/generators/oscillators/OscillatorBase.hpp"
#include "QuenmoorSynth/generators/spatial/Panners.hpp"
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
using QuenmoorDSLTest::input;
using QuenmoorDSLTest::render;
using QuenmoorDSLTest::SameGraph;
using QuenmoorDSLTest::triangleTable;

namespace {

/// "tab" is a table, to offer where a signal is asked for.
const DSLBufferTable& resources() {
    // Made once and kept, so the triangle table outlives the graphs built from the programs.
    static const DSLBufferTable table({{"tab", triangleTable()}});
    return table;
}

ValidGeneratorInput graphOf(const std::string& text) {
    return QuenmoorDSLTest::graphOf(text, resources());
}

// An empty string would stand for a program that builds; the cases in this test group all expect a
// message.
std::string failureOf(const std::string& text) {
    return QuenmoorDSLTest::failureDescriptionOf(text, resources());
}

} // namespace

TEST(DSLPannerRows, TypedPannersRenderEveryChannelOfTheSameGraphBuiltInCode) {
    // The oscillators are lambdas so that each use makes a new generator, and no case starts from
    // a phase that another has moved on.
    const auto saw = [] { return input(make<OscSawtooth::Audio>(220.0, 0.0, 1.0, 0.0)); };
    const auto sine = [] {
        return input(make<OscSin::Audio>(440.0, 0.0, TableInterpolation::linear, nullptr, 1.0, 0.0));
    };
    // The last field of each case is the channel count to expect. PanN cuts a fractional count
    // down to a whole one: the typed 3.7 must render like the 3 passed in code, with three
    // channels.
    const std::vector<SameGraph> cases = {
        {"Pan2(OscSawtooth(220))", [saw] { return make<Pan2>(saw(), 0.0, 1.0, 0.0); }, 2},
        {"Pan2(OscSawtooth(220), -0.5, add: 0.25)", [saw] { return make<Pan2>(saw(), -0.5, 1.0, 0.25); }, 2},
        {"Pan2(OscSin(440), pan: LFTriangle(3), mul: 0.5)",
         [sine] { return make<Pan2>(sine(), input(make<LFTriangle::Audio>(3.0, 0.0, 1.0, 0.0)), 0.5, 0.0); },
         2},
        {"Pan2(RBJLowPass(OscSawtooth(220), 800, 0.7), OscSin.Control(1)) * 0.5",
         [saw] {
             // The multiplication wraps the panner in a further generator. The case still expects
             // 2 channels, so the factor must apply to both sides of the pan and not fold them
             // into one.
             return input(make<Pan2>(
                        input(make<RBJLowPass::Audio>(saw(), 800.0, 0.7, 1.0, 0.0)),
                        input(make<OscSin::Control>(1.0, 0.0, TableInterpolation::linear, nullptr, 1.0, 0.0)),
                        1.0, 0.0)) *
                    0.5;
         },
         2},
        {"PanN(OscSin(440), 4, position: LFSawtooth(1, mul: 2, add: 2))",
         [sine] {
             // With mul 2 and add 2, a sawtooth running from -1 to 1 becomes a position running
             // from 0 to 4, matching the four channels.
             return make<PanN>(sine(), 4, input(make<LFSawtooth::Audio>(1.0, 0.0, 2.0, 2.0)), 1.0, 0.0);
         },
         4},
        {"PanN(OscSin(440), channels: 3.7, position: 1.5)",
         [sine] { return make<PanN>(sine(), 3, 1.5, 1.0, 0.0); }, 3},
        {"PanN(OscSawtooth(220), 2, mul: 0.5)", [saw] { return make<PanN>(saw(), 2, 0.0, 0.5, 0.0); }, 2},
    };
    expectSameSamples(cases, resources());
}

// Inspects the generator itself instead of rendering, so the largest count is checked without
// producing samples for 4096 channels.
TEST(DSLPannerRows, PanNTakesChannelCountsUpToItsBound) {
    // The cast gives null if the program built some other generator, and the assertion after it
    // ends the test before the pointer is used.
    const auto panner = std::dynamic_pointer_cast<PanN>(graphOf("PanN(1, 4096)").generatorPointer());
    ASSERT_NE(panner, nullptr);
    // Ties the 4096 typed in the program to the constant; changing the constant means changing
    // this program and the 4097 case below.
    EXPECT_EQ(panner->outputChannelCount(), panNMaxChannels);
}

// Compares whole messages, so the row name, the label and the reason must all match.
TEST(DSLPannerRows, RefusalsNameTheRowAndTheFirstFailingLabel) {
    struct Case {
        std::string program;
        std::string message;
    };
    // The smallest count is 2: 1.9 is cut to 1 and refused, just as 1, 0 and -3 are. At the other
    // end 4097 is one past the bound, 1e300 is far beyond an integer's range and 1e999 beyond a
    // double's, and all three must end in the same error. PanN(1, 1, tab) has two bad arguments,
    // and channels is reported because it comes before position.
    const std::vector<Case> cases = {
        {"Pan2()", "'Pan2' requires 'input'"},
        {"Pan2(1, pan: tab)", "'Pan2' parameter 'pan' needs a signal, not a buffer"},
        {"Pan2.Control(1)", "'Pan2' has no control-rate variant"},
        {"PanN(1)", "'PanN' requires 'channels'"},
        {"PanN(1, OscSin(1))", "'PanN' parameter 'channels' needs a number literal"},
        {"PanN(tab, 1)", "'PanN' parameter 'input' needs a signal, not a buffer"},
        {"PanN(1, 1)", "'PanN' parameter 'channels' number is out of range"},
        {"PanN(1, 1.9)", "'PanN' parameter 'channels' number is out of range"},
        {"PanN(1, 0)", "'PanN' parameter 'channels' number is out of range"},
        {"PanN(1, -3)", "'PanN' parameter 'channels' number is out of range"},
        {"PanN(1, 4097)", "'PanN' parameter 'channels' number is out of range"},
        {"PanN(1, 1e300)", "'PanN' parameter 'channels' number is out of range"},
        {"PanN(1, 1e999)", "'PanN' parameter 'channels' number is out of range"},
        {"PanN(1, 1, tab)", "'PanN' parameter 'channels' number is out of range"},
        {"PanN(1, 4, position: tab)", "'PanN' parameter 'position' needs a signal, not a buffer"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failureOf(c.program), c.message) << c.program;
}
