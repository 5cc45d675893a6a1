/*
 * Tests the FreqTracker row from graph text to rendered samples. One test renders a typed program
 * and its C++ counterpart and wants identical output, the next collects programs that must be
 * refused and checks kind, row and label, and the last measures pitch accuracy at four engine
 * rates. The output has two channels: the tracked frequency in Hz, and a second value that stays
 * above 0.9 for a clean sine.
 */
#include "graphdsl/DSLGraphBuilder.hpp"

#include "QuenmoorSynth/generators/analysis/FreqTracker.hpp"
#include "tests/graphdsl/DSLRowTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace QuenmoorLiveCompile;
using namespace QuenmoorSynth;
using QuenmoorDSLTest::failureOf;
using QuenmoorDSLTest::graphOf;
using QuenmoorDSLTest::render;

TEST(DSLPitchTrackerRows, TypedTrackersRenderTheSamplesOfTheSameGraphBuiltInCode) {
    // A lambda rather than a shared graph, so each tracker gets its own oscillator with its own
    // running state.
    const auto sine = [] { return graphOf("OscSin(440)"); };
    struct SameGraph {
        std::string program;
        std::function<ValidGeneratorInput()> build;
    };
    // The first case leaves all but the hop to the defaults: window 512, range 60 to 3000 Hz and
    // no fixed decimation. The second gives fractions for integer parameters, so 64.9 must arrive
    // as 64 and 2.7 as 2.
    const std::vector<SameGraph> cases = {
        {"FreqTracker(OscSin(440), hopSize: 256)",
         [&] { return make<FreqTracker>(sine(), 512, 256, 60.0, 3000.0, std::nullopt); }},
        {"FreqTracker(OscSin(440), 256, 64.9, 100, 1000, 2.7)",
         [&] { return make<FreqTracker>(sine(), 256, 64, 100.0, 1000.0, 2); }},
    };
    for (const SameGraph& c : cases) {
        SCOPED_TRACE(c.program);
        const auto typed = render(graphOf(c.program), 20);
        const auto built = render(c.build(), 20);
        ASSERT_EQ(built.size(), 2u);
        EXPECT_EQ(typed, built);
        // Equality alone would also hold for two silent outputs, so the last reading must lie near
        // the sine's frequency.
        EXPECT_NEAR(typed[0].back(), 440.0, 1.0);
    }
}

// Values the tracker cannot analyse are refused with the row and the label at fault, never a stop.
TEST(DSLPitchTrackerRows, RequiredLabelsAndUnusableValuesAreBuildErrors) {
    struct Row {
        std::string program, label;
        DSLBuildError::Kind kind;
    };
    const auto outOfRange = DSLBuildError::Kind::numberOutOfRange;
    // Several rows sit next to a limit: a hop of 513 is one more than its window of 512, and a hop
    // of 0 would not advance. 1e300 * 1e300 overflows to infinity, and 1e30 does not fit the
    // integer reader.
    const std::vector<Row> rows = {
        {"FreqTracker(OscSin(440))", "hopSize", DSLBuildError::Kind::missingArgument},
        {"FreqTracker(hopSize: 256)", "in", DSLBuildError::Kind::missingArgument},
        {"FreqTracker(1, hopSize: 256, mul: 2)", "mul", DSLBuildError::Kind::unknownArgument},
        {"FreqTracker(1, 1024, 256)", "fftSize", outOfRange},
        {"FreqTracker(1, 500, 250)", "fftSize", outOfRange},
        {"FreqTracker(1, 512, 0)", "hopSize", outOfRange},
        {"FreqTracker(1, 512, 513)", "hopSize", outOfRange},
        {"FreqTracker(1, hopSize: 256, minFreq: 0)", "minFreq", outOfRange},
        {"FreqTracker(1, hopSize: 256, minFreq: 500, maxFreq: 400)", "maxFreq", outOfRange},
        {"FreqTracker(1, hopSize: 256, maxFreq: 1e300 * 1e300)", "maxFreq", outOfRange},
        {"FreqTracker(1, hopSize: 256, decimation: 0)", "decimation", outOfRange},
        {"FreqTracker(1, hopSize: 1e30)", "hopSize", outOfRange},
        {"FreqTracker(1, hopSize: OscSin(1))", "hopSize", DSLBuildError::Kind::expectedNumber},
    };
    for (const Row& row : rows) {
        const auto error = failureOf(row.program);
        // Stops the test here, because the optional is dereferenced below.
        ASSERT_TRUE(error) << row.program;
        EXPECT_EQ(error->kind(), row.kind) << row.program << ": " << error->description();
        EXPECT_EQ(error->builtin(), "FreqTracker") << row.program;
        EXPECT_EQ(error->label(), row.label) << row.program;
    }
    // The accepted ends of the hop range: 1, and a hop as long as the window.
    EXPECT_FALSE(failureOf("FreqTracker(1, 64, 1)"));
    EXPECT_FALSE(failureOf("FreqTracker(1, 512, 512)"));
}

// At the row's defaults the minimum of 60 Hz is reachable at every rate: undecimated, the window's longest
// lag held nothing below 188 Hz at 48 kHz (a 100 Hz sine read 188.24 Hz, a voice at 100 Hz 513 Hz). Sines
// at 100 and 65 Hz read within 10 cents at 44.1, 48, 96 and 192 kHz.
TEST(DSLPitchTrackerRows, TheDefaultsReachTheDefaultMinimumAtEveryRate) {
    for (const double sampleRate : {44100.0, 48000.0, 96000.0, 192000.0})
        for (const double frequency : {100.0, 65.0}) {
            SCOPED_TRACE(std::to_string(sampleRate) + " Hz, " + std::to_string(frequency));
            const auto tracker =
                graphOf("FreqTracker(OscSin(" + std::to_string(frequency) + "), hopSize: 256)");
            QuenmoorTest::GeneratorHarness harness({.sampleRate = sampleRate});
            // Whole blocks in about one second: 44100 / 512 gives 86 blocks, or 44032 samples.
            const auto blocks = static_cast<size_t>(sampleRate / 512);
            const QuenmoorTest::Channels out = harness.render(tracker, std::vector<int64_t>(blocks, 512));
            ASSERT_EQ(out.size(), 2u);
            // Every held value of the second half second.
            for (size_t i = out[0].size() / 2; i < out[0].size(); i += 256) {
                // Must come before the logarithm, which has no finite value at zero.
                ASSERT_GT(out[0][i], 0.0) << i;
                // 1200 * log2 of the ratio is the error in cents; 10 cents at 100 Hz is about 0.58
                // Hz. The step of 256 equals the hop, so each held value is sampled once.
                ASSERT_NEAR(1200.0 * std::log2(out[0][i] / frequency), 0.0, 10.0) << i;
                EXPECT_GT(out[1][i], 0.9) << i;
            }
        }
}
