/*
 * Tests the two plucked-string generators, KarplusStrong and GatedKarplusStrong, as built from
 * graph text. Typed programs are rendered beside the same graphs made in C++, whose sources come
 * from small helpers that must match what the text spells out. A second test lists arguments that
 * must be refused with a given row, label and error kind, then checks values at or just inside the
 * limits that must still build.
 */
#include "graphdsl/DSLGraphBuilder.hpp"

#include "QuenmoorSynth/generators/oscillators/BandLimitedOscillators.hpp"
#include "QuenmoorSynth/generators/oscillators/Impulse.hpp"
#include "QuenmoorSynth/generators/physical/PluckedStrings.hpp"
#include "tests/graphdsl/DSLRowTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace QuenmoorLiveCompile;
using namespace QuenmoorSynth;
using QuenmoorDSLTest::failureOf;
using QuenmoorDSLTest::graphOf;

namespace {

// Fixes the render length for both sides, so a typed graph and its C++ twin can differ only in how
// they were made.
QuenmoorTest::Channels render(const ValidGeneratorInput& graph) {
    return QuenmoorDSLTest::render(graph, 3);
}

// Must stay equal to OscSawtooth(1234) in the programs below, defaults included. Each call makes a
// new generator, so no two graphs share a running phase.
ValidGeneratorInput saw() {
    return ValidGeneratorInput(make<OscSawtooth::Audio>(1234.0, 0.0, 1.0, 0.0));
}

// The counterpart of Impulse(20) in the programs, used as the trigger; change both together.
ValidGeneratorInput pulses() {
    return ValidGeneratorInput(make<Impulse::Audio>(20.0, 0.0, 1.0, 0.0));
}

} // namespace

TEST(DSLStringRows, TypedPatchesRenderTheSamplesOfTheSameGraphBuiltInCode) {
    struct SameGraph {
        std::string program;
        // A function and not a finished graph, so each generator is constructed only when its case
        // is reached.
        std::function<ValidGeneratorInput()> build;
    };
    const std::vector<SameGraph> cases = {
        {"KarplusStrong(OscSawtooth(1234), Impulse(20), sampleRate: 48000, maxDelayTime: 0.05)",
         [] {
             // Frequency, feedback and coefficient are absent from the text, so 440, 0.99 and 0.5
             // pin the row's defaults.
             return make<KarplusStrong::Audio>(saw(), pulses(), 440.0, 0.99, 0.5, 48000.0, 0.05, 1.0, 0.0);
         }},
        {"KarplusStrong(OscSawtooth(1234), Impulse(20), freq: OscSawtooth(2, mul: 100, add: 300), feedback: "
         "0.9, coef: -0.3, sampleRate: 44100, maxDelayTime: 0.02, mul: 0.5, add: 0.1)",
         [] {
             // The frequency is a generator moving between 200 and 400. At 200 one period lasts
             // 0.005 seconds, well within the 0.02 allowed as the longest delay.
             return make<KarplusStrong::Audio>(saw(), pulses(),
                                               make<OscSawtooth::Audio>(2.0, 0.0, 100.0, 300.0), 0.9, -0.3,
                                               44100.0, 0.02, 0.5, 0.1);
         }},
        {"GatedKarplusStrong(OscSawtooth(1234), OscSawtooth(5, add: 1), 220, 0.995, 0.2, 48000, 0.01)",
         [] {
             // Adding 1 lifts the sawtooth gate from -1 to 1 up to 0 to 2. The remaining arguments
             // are given by position, which pins their order.
             return make<GatedKarplusStrong::Audio>(saw(), make<OscSawtooth::Audio>(5.0, 0.0, 1.0, 1.0),
                                                    220.0, 0.995, 0.2, 48000.0, 0.01, 1.0, 0.0);
         }},
    };
    for (const SameGraph& c : cases) {
        SCOPED_TRACE(c.program);
        const auto typed = render(graphOf(c.program));
        const auto built = render(c.build());
        // Stops the test unless there is exactly one channel, because the peak loop reads channel
        // 0.
        ASSERT_EQ(built.size(), 1u);
        // Exact equality with no tolerance: both graphs should run the same arithmetic. A NaN on
        // both sides would fail too, since it never equals itself.
        EXPECT_EQ(typed, built);
        // Two silent renders would also compare equal, so the peak has to show that the string
        // really sounded.
        double peak = 0.0;
        for (double value : built[0])
            peak = std::max(peak, std::abs(value));
        EXPECT_GT(peak, 0.05);
    }
}

// Ring sizes from graph text are bounded: refused with the row and the label at fault, never a stop.
TEST(DSLStringRows, UnusableRingSizesAreBuildErrorsNamingRowAndLabel) {
    const auto outOfRange = DSLBuildError::Kind::numberOutOfRange;
    const auto missing = DSLBuildError::Kind::missingArgument;
    // Length is rate times time: 192000 with 61 seconds asks for 11,712,000 frames and is refused,
    // while 60 seconds, 11,520,000 frames, builds below. The product 1e300 * 1e300 overflows to
    // infinity and is blamed on the rate it was given for.
    const std::vector<QuenmoorDSLTest::Refusal> rows = {
        {"KarplusStrong(1, 1, sampleRate: 48000, maxDelayTime: 0)", "KarplusStrong", "maxDelayTime",
         outOfRange},
        {"KarplusStrong(1, 1, sampleRate: 48000, maxDelayTime: 1e9)", "KarplusStrong", "maxDelayTime",
         outOfRange},
        {"KarplusStrong(1, 1, sampleRate: 1e300 * 1e300, maxDelayTime: 0.05)", "KarplusStrong", "sampleRate",
         outOfRange},
        {"GatedKarplusStrong(1, 1, sampleRate: 192000, maxDelayTime: 61)", "GatedKarplusStrong",
         "maxDelayTime", outOfRange},
        {"GatedKarplusStrong(1, 1, sampleRate: 48000, maxDelayTime: -0.05)", "GatedKarplusStrong",
         "maxDelayTime", outOfRange},
        // A negative rate and time make a ring of usable length: the rate is named, as the siblings name it.
        {"KarplusStrong(1, 1, sampleRate: -48000, maxDelayTime: -0.05)", "KarplusStrong", "sampleRate",
         outOfRange},
        {"GatedKarplusStrong(1, 1, sampleRate: -48000, maxDelayTime: -0.05)", "GatedKarplusStrong",
         "sampleRate", outOfRange},
        {"KarplusStrong(1, 1, sampleRate: 0, maxDelayTime: 0.05)", "KarplusStrong", "sampleRate", outOfRange},
        // A loop that gains on every trip reaches infinity within seconds.
        {"KarplusStrong(1, 1, feedback: 1.01, sampleRate: 48000, maxDelayTime: 0.05)", "KarplusStrong",
         "feedback", outOfRange},
        {"GatedKarplusStrong(1, 1, feedback: -2, sampleRate: 48000, maxDelayTime: 0.05)",
         "GatedKarplusStrong", "feedback", outOfRange},
        {"KarplusStrong(1, 1, sampleRate: 48000)", "KarplusStrong", "maxDelayTime", missing},
        {"GatedKarplusStrong(1, sampleRate: 48000, maxDelayTime: 0.05)", "GatedKarplusStrong", "gate",
         missing},
    };
    QuenmoorDSLTest::expectRefusals(rows);
    // An empty result means the graph was built. This is the longest ring tried here.
    EXPECT_FALSE(failureOf("KarplusStrong(1, 1, sampleRate: 192000, maxDelayTime: 60)"));
    // The small end: a rate of 1 and 1.5 seconds give only one and a half frames, and that is
    // still accepted.
    EXPECT_FALSE(failureOf("GatedKarplusStrong(1, 1, sampleRate: 1, maxDelayTime: 1.5)"));
    // A feedback of exactly 1 in size is allowed with either sign, since the loop then does not
    // gain; 1.01 and -2 are refused above.
    EXPECT_FALSE(failureOf("KarplusStrong(1, 1, feedback: -1, sampleRate: 48000, maxDelayTime: 0.05)"));
    EXPECT_FALSE(failureOf("GatedKarplusStrong(1, 1, feedback: 1, sampleRate: 48000, maxDelayTime: 0.05)"));
}
