// The ladder filter: its coefficients, the settled level of a constant, the bounded slew of a step, and
// self-oscillation at the cutoff heard by aubiopitch.

#include "QuenmoorSynth/audiofiles/WavFile.hpp"
#include "QuenmoorSynth/generators/filters/LadderFilter.hpp"

#include "FilterTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"
#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <sstream>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorFilterTest;
using QuenmoorTest::GeneratorHarness;

// Checks one ladder filter from the bottom up: first the two free functions that map cutoff and
// resonance to its internal gains, then the generator built on them. A harness drives the
// generator block by block, and because a ladder keeps its stage states between renders, some
// tests reuse one instance and read y1 and y4 directly. The last test lets the filter oscillate
// alone and has an external pitch tracker judge the frequency.
TEST(MoogLadder, Coefficients) {
    EXPECT_EQ(moogLadderStageCoefficient(1000.0, 48000.0),
              1.0 - std::exp(-std::numbers::pi * 1000.0 / 48000.0));
    EXPECT_NEAR(moogLadderStageCoefficient(1000.0, 48000.0), 0.06335, 1e-5);
    for (double low : {0.0, -5.0, notANumber})
        EXPECT_EQ(moogLadderStageCoefficient(low, 48000.0), moogLadderStageCoefficient(1.0, 48000.0)) << low;
    EXPECT_NEAR(moogLadderStageCoefficient(1.0, 48000.0), 6.5448e-05, 1e-9);
    EXPECT_EQ(moogLadderStageCoefficient(480000.0, 48000.0), 0.999);
    EXPECT_EQ(moogLadderFeedback(2.0), 5.6);
    EXPECT_EQ(moogLadderFeedback(-1.0), 0.0);
    EXPECT_EQ(moogLadderFeedback(notANumber), 0.0);
    EXPECT_EQ(moogLadderFeedback(0.5), 2.0);
}

TEST(MoogLadder, ConstantInputSettlesAtItsWorkedLevel) {
    struct Row {
        double resonance, level;
    };
    // The levels follow from the feedback k = 4 * resonance as input * (1 + k / 2) / (1 + k). For
    // resonance 0.5, k is 2 and the level is 0.5 * 2 / 3 = 1/3; for 0.25, k is 1 and it is 0.5 *
    // 1.5 / 2 = 0.375.
    for (const Row& row : std::vector<Row>{{0.0, 0.5}, {0.5, 1.0 / 3.0}, {0.25, 0.5 * 1.5 / 2.0}}) {
        GeneratorHarness harness;
        const auto out = harness.renderChannel(make<MoogLadder::Audio>(0.5, 2000.0, row.resonance, 1.0, 0.0),
                                               std::vector<int64_t>(40, 512));
        EXPECT_NEAR(out.back(), row.level, 1e-9) << row.resonance;
    }
}

TEST(MoogLadder, StepIsFollowedAtABoundedRate) {
    GeneratorHarness harness;
    const auto ladder = make<MoogLadder::Audio>(10.0, 1000.0, 0.0, 1.0, 0.0);
    double previous = 0.0;
    const double g = moogLadderStageCoefficient(1000.0, 48000.0);
    for (int block = 0; block < 4; ++block) {
        // One-frame blocks on the same ladder expose its state after each sample. Here g is about
        // 0.0634, so the bound is about 0.253, while a linear stage would move by g * 10 = 0.63 in
        // its first step and fail.
        harness.renderChannel(ladder, {1});
        EXPECT_LT(std::fabs(ladder->y1 - previous), 4.0 * g); // two steps per sample, each below 2g
        previous = ladder->y1;
    }
}

TEST(MoogLadder, SilenceDecaysToExactZeroAndInputWithoutChannelsRingsOut) {
    GeneratorHarness harness;
    std::vector<double> burst(512, 0.0);
    for (size_t n = 0; n < 64; ++n)
        burst[n] = 0.5;
    const auto ladder = make<MoogLadder::Audio>(sequence(burst), 5000.0, 0.3, 1.0, 0.0);
    harness.renderChannel(ladder, {512});
    const auto silent = make<SequenceSource>(std::vector<double>{1.0}, true);
    std::vector<double> out;
    GeneratorHarness other;
    const auto ringing = make<MoogLadder::Audio>(silent, 5000.0, 0.3, 1.0, 0.0);
    out = other.renderChannel(ringing, {512});
    EXPECT_EQ(peakFrom(out, 0), 0.0);
    for (int block = 0; block < 400; ++block)
        harness.renderChannel(ladder, {512});
    // The comparison is exact on purpose: the tail has to leave the stored state itself, not
    // merely become inaudible.
    EXPECT_EQ(ladder->y4, 0.0);
    EXPECT_EQ(ladder->y1, 0.0);
}

// Above resonance 1 the loop sustains its own oscillation near the cutoff.
TEST(MoogLadderAgainstAubio, SelfOscillatesNearItsCutoff) {
    constexpr double cutoff = 1000.0;
    std::vector<double> kick(96000, 0.0);
    kick[0] = 0.5;
    GeneratorHarness harness;
    // The 187 blocks give 95744 frames, just inside the 96000 of the kick. Frame 80000 is over 1.6
    // s after the single nonzero input sample, so a level above 0.1 there must come from the loop.
    const auto out = harness.renderChannel(make<MoogLadder::Audio>(sequence(kick), cutoff, 1.3, 1.0, 0.0),
                                           std::vector<int64_t>(187, 512));
    EXPECT_GT(peakFrom(out, 80000), 0.1);
    QuenmoorTest::TemporaryFolder folder;
    {
        std::vector<float> narrow(out.begin(), out.end());
        WavFileWriter writer(folder / "ladder.wav", 1, 48000.0, WavEncoding::float32);
        writer.write(narrow, static_cast<int64_t>(narrow.size()));
        // The file has to be complete before the tool opens it, hence finalize here and the
        // writer's own scope.
        writer.finalize();
    }
    const auto pitch = QuenmoorTest::runTool({"aubiopitch", "-i", (folder / "ladder.wav").string()});
    ASSERT_EQ(pitch.exitCode, 0) << pitch.output;
    std::istringstream lines(pitch.output);
    std::vector<double> estimates;
    double time = 0.0, hertz = 0.0;
    while (lines >> time >> hertz)
        if (time > 0.5) estimates.push_back(hertz);
    ASSERT_GT(estimates.size(), 50u) << pitch.output;
    // The median ignores a minority of stray estimates that would pull a mean away. The count
    // check above keeps the index valid, and nth_element must run before the middle element is
    // read.
    std::nth_element(estimates.begin(), estimates.begin() + static_cast<long>(estimates.size() / 2),
                     estimates.end());
    const double median = estimates[estimates.size() / 2];
    EXPECT_NEAR(median, cutoff, 0.15 * cutoff) << pitch.output.substr(0, 400);
}
