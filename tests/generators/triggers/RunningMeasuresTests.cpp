/*
 * Checks generators that keep a running measure of a signal: the largest or smallest value so far,
 * the slope between readings, and a frequency estimated from zero crossings. The support helpers
 * take a factory and render what it builds, while the block-by-block cases pull one instance
 * through a harness and rely on its state carrying over from one call to the next. Results are
 * compared with hand-computed tables, or with the peaks that the sox tool reports for the same
 * noise.
 */
#include "QuenmoorSynth/generators/triggers/RunningMeasures.hpp"

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "tests/generators/triggers/ControlTestSupport.hpp"
#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <regex>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorControlTest;

namespace {

const double notANumber = std::numeric_limits<double>::quiet_NaN();

/// A square wave of `period` samples, +1 for the first half, over `frames` samples.
std::vector<double> square(int64_t period, int64_t frames) {
    std::vector<double> values(static_cast<size_t>(frames));
    // Integer division sets the split: a period of 4 gives 1, 1, -1, -1, and an odd period would
    // put its extra sample in the low part.
    for (int64_t i = 0; i < frames; ++i)
        values[static_cast<size_t>(i)] = (i % period) < period / 2 ? 1.0 : -1.0;
    return values;
}

} // namespace

TEST(RunningMeasures, ExtremeEdgeTables) {
    // From construction: the first sample sets the extreme whatever the trigger does.
    expectSamples([] { return make<RunningMax::Audio>(sequence({1, 3, 2}), 0.0, 1.0, 0.0); }, {1, 3, 3});
    // The trigger rises at sample 1, so the maximum starts over there: 5 is dropped for 2, and 7
    // then exceeds it.
    expectSamples(
        [] {
            return make<RunningMax::Audio>(sequence({5, 2, 7}), sequence({0, 1, 1}), 1.0, 0.0);
        },
        {5, 2, 7});
    // The trigger is high from the start and never rises again, so nothing resets and 5 survives
    // sample 1.
    expectSamples(
        [] {
            return make<RunningMax::Audio>(sequence({5, 2, 7}), sequence({1, 1, 1}), 1.0, 0.0);
        },
        {5, 5, 7});
    // Across a boundary: a rise at the first sample of a block resets when the last one was <= 0.
    expectTable(
        [](const LeadIn& in) {
            return make<RunningMax::Audio>(in({4, 5, 2, 3}), in({0, 0, 1, 0}), 1.0, 0.0);
        },
        {4, 5, 2, 3});
    // A NaN input leaves the held minimum alone: -1 stays through the NaN and the 2 until -3
    // undercuts it.
    expectTable(
        [](const LeadIn& in) {
            return make<RunningMin::Audio>(in({-1, notANumber, 2, -3}), 0.0, 1.0, 0.0);
        },
        {-1, -1, -1, -3});
    // The rise at sample 1 restarts the minimum at 2. At sample 2 the trigger is merely still
    // high, so the NaN there is skipped rather than taken as a new start.
    expectTable(
        [](const LeadIn& in) {
            return make<RunningMin::Audio>(in({-1, 2, notANumber, 5}), in({0, 1, 1, 0}), 1.0, 0.0);
        },
        {-1, 2, 2, 2});
}

TEST(RunningMeasures, SlopeAudioAndControl) {
    // A ramp of 0.25 per sample at 48000 Hz climbs 0.25 * 48000 = 12000 per second. The first
    // sample has no predecessor, so its slope is 0.
    std::vector<double> ramp(100), expected(100, 12000.0);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = 0.25 * static_cast<double>(i);
    expected[0] = 0.0;
    expectSamples([&] { return make<Slope::Audio>(sequence(ramp), 1.0, 0.0); }, expected);

    // Control: one reading per block, the difference scaled by sampleRate / blockSize.
    QuenmoorTest::GeneratorHarness harness;
    // The index is divided as an integer before the cast, which makes a staircase: 0 for the first
    // 512 samples, 1 for the next 512. Between two blocks the reading grows by 1, and 1 * 48000 /
    // 512 = 93.75.
    std::vector<double> steps(2048);
    for (size_t i = 0; i < steps.size(); ++i)
        steps[i] = static_cast<double>(i / 512);
    auto slope = make<Slope::Control>(sequence(steps), 1.0, 0.0);
    EXPECT_EQ(harness.renderChannel(slope, {512}), std::vector<double>(512, 0.0));
    EXPECT_EQ(harness.renderChannel(slope, {512}), std::vector<double>(512, 93.75));
    // A constant input has slope 0, so the add of 1 is what remains: 0 * 2 + 1.
    auto constant = make<Slope::Control>(0.5, 2.0, 1.0);
    EXPECT_EQ(harness.renderChannel(constant, {512, 512}), std::vector<double>(1024, 1.0));
    EXPECT_EQ(constant->previousOutputValue, 1.0);
}

TEST(RunningMeasures, ZeroCrossingEstimates) {
    // The wave rises at samples 100, 200 and 300. The estimate is 0 until the first of these,
    // which gives 48000 / 101; from sample 200 on, the full spacing of 100 samples gives 480 Hz.
    std::vector<double> expected(400, 0.0);
    for (size_t i = 100; i < 200; ++i)
        expected[i] = 48000.0 / 101;
    for (size_t i = 200; i < 400; ++i)
        expected[i] = 480.0;
    expectSamples([] { return make<ZeroCrossing::Audio>(sequence(square(100, 400)), 1.0, 0.0); }, expected);
    // A period of 4 samples is measured over two: 6000 Hz.
    const std::vector<double> fast = renderInSegments(
        [] { return make<ZeroCrossing::Audio>(sequence(square(4, 200)), 1.0, 0.0); }, 200, 37);
    // Two periods span 8 samples and 48000 / 8 = 6000; a single period would have given 12000.
    EXPECT_EQ(fast.back(), 6000.0);
    // It holds the last estimate through silence.
    EXPECT_EQ(renderInSegments(
                  [] { return make<ZeroCrossing::Control>(sequence(square(100, 400)), 1.0, 0.0); }, 1024, 512)
                  .back(),
              480.0);
}

TEST(RunningMeasures, ControlHoldsTheEndOfTheBlockWithMulAdd) {
    QuenmoorTest::GeneratorHarness harness;
    auto max = make<RunningMax::Control>(sequence({1, 9, 2, 3}), 0.0, 2.0, 1.0);
    EXPECT_EQ(max->previousOutputValue, 0.0);
    // The block's maximum is 9, not its last sample 3, and 9 * 2 + 1 = 19 fills the whole block.
    EXPECT_EQ(harness.renderChannel(max, {4}), std::vector<double>(4, 19.0));
    EXPECT_EQ(max->previousOutputValue, 19.0);
}

TEST(RunningMeasuresAgainstSox, RunningExtremesOfNoiseEqualSoxPeaks) {
    if (QuenmoorTest::runTool({"sox", "--version"}).exitCode != 0) GTEST_SKIP() << "sox is not installed";
    QuenmoorTest::TemporaryFolder folder;
    const std::string path = (folder / "noise.wav").string();
    // The -R option makes sox's random numbers repeatable, so the noise is the same from run to
    // run.
    ASSERT_EQ(QuenmoorTest::runTool({"sox", "-R", "-n", "-r", "48000", "-c", "1", "-b", "32", "-e",
                                     "floating-point", path, "synth", "2", "whitenoise", "vol", "0.5"})
                  .exitCode,
              0);
    const QuenmoorTest::ToolResult stat = QuenmoorTest::runTool({"sox", path, "-n", "stat"});
    ASSERT_EQ(stat.exitCode, 0) << stat.output;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(stat.output, match, std::regex(R"(Maximum amplitude:\s+(\S+))")))
        << stat.output;
    // Convert this number before the next search, which overwrites `match`. The sub-matches point
    // into `stat.output`, so that string has to stay alive and unchanged as well.
    const double soxMax = std::strtod(match[1].str().c_str(), nullptr);
    ASSERT_TRUE(std::regex_search(stat.output, match, std::regex(R"(Minimum amplitude:\s+(\S+))")))
        << stat.output;
    const double soxMin = std::strtod(match[1].str().c_str(), nullptr);

    const auto buffer = QuenmoorBuffer::load(path, 0, false);
    std::vector<double> noise(static_cast<size_t>(buffer->count()));
    for (int64_t i = 0; i < buffer->count(); ++i)
        noise[static_cast<size_t>(i)] = (*buffer)[i];
    // Two seconds at 48000 Hz are 96000 samples; a different count would mean that sox and the
    // generators measured different material.
    ASSERT_EQ(noise.size(), 96000u);
    const auto frames = static_cast<int64_t>(noise.size());
    const double ourMax =
        renderInSegments([&] { return make<RunningMax::Audio>(sequence(noise), 0.0, 1.0, 0.0); }, frames, 512)
            .back();
    // The control-rate minimum must agree with the whole file's minimum, so it has to take in the
    // samples between its readings too.
    const double ourMin =
        renderInSegments([&] { return make<RunningMin::Control>(sequence(noise), 0.0, 1.0, 0.0); }, frames,
                         37)
            .back();
    // sox prints six significant digits.
    EXPECT_NEAR(ourMax, soxMax, 1e-5);
    EXPECT_NEAR(ourMin, soxMin, 1e-5);
    // The noise is scaled by 0.5, so its peaks lie close to 0.5 and -0.5. These bounds rule out a
    // silent file, on which both sides would agree at 0.
    EXPECT_GT(ourMax, 0.4);
    EXPECT_LT(ourMin, -0.4);
}

TEST(RunningMeasures, NoAllocationOnTheAudioThread) {
    // The generators are built as arguments, before the pulling begins, so their own construction
    // is not part of the count.
    QuenmoorTest::GeneratorHarness harness;
    const auto counts = harness.allocationsWhilePulling(
        {make<RunningMax::Audio>(sequence({1}), noChannel(), 1.0, 0.0),
         make<RunningMin::Control>(sequence({1}), 0.0, 2.0, 0.0), make<Slope::Audio>(sequence({1}), 1.0, 0.0),
         make<Slope::Control>(sequence({1}), 1.0, 0.0),
         make<ZeroCrossing::Audio>(sequence({1, -1}), 1.0, 0.0),
         make<ZeroCrossing::Control>(noChannel(), 1.0, 0.0)},
        {512, 37, 64});
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.frees, 0);
}
