/*
 * Checks how WavetableSet builds equal-length mono tables from given buffers, by interpolation, by
 * phase rotation and from a partial matrix, and which arguments it refuses. Inputs come from
 * literal sample lists through table(), and results go back through samplesOf() into vectors,
 * whose equality is exact: a rounding difference in one sample fails the test. Where the expected
 * samples are not literals, they are computed with the same arithmetic or by filling a separate
 * QuenmoorBuffer. Each test builds its own data, so no order between tests is needed.
 */
#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/buffers/WavetableSet.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace QuenmoorSynth;

namespace {

std::shared_ptr<QuenmoorBuffer> table(const std::vector<double>& samples, int64_t channels = 1) {
    // The sample count must be a multiple of channels, because the frame count is an integer
    // division: 4 samples in 2 channels make 2 frames.
    auto buffer = std::make_shared<QuenmoorBuffer>(static_cast<int64_t>(samples.size()) / channels, channels);
    buffer->setRangeValues(samples, 0);
    return buffer;
}

std::vector<double> samplesOf(const QuenmoorBuffer& buffer) {
    return std::vector<double>(buffer._rawStorage(), buffer._rawStorage() + buffer.totalSampleCount());
}

} // namespace

TEST(WavetableSet, SharesTheBuffersItIsGiven) {
    auto a = table({1, 2, 3});
    auto b = table({4, 5, 6});
    WavetableSet set({a, b});
    EXPECT_EQ(set.count(), 2);
    EXPECT_EQ(set.tableSize(), 3);
    // Comparing the shared pointers, not the samples, shows that the set holds the same buffer
    // objects and no copies.
    EXPECT_EQ(set.buffers()[0], a);
    EXPECT_EQ(set.buffers()[1], b);
}

TEST(WavetableSet, InterpolatingEndsOnItsSourcesAndAveragesBetween) {
    // The exact comparisons below require the end tables to reproduce values such as -0.3 without
    // rounding drift. The opposite 1e300 values must cancel to exactly 0 halfway.
    auto a = table({1.0, -0.3, 0.7, 1e300});
    auto b = table({0.0, 0.9, -0.1, -1e300});
    const auto two = WavetableSet::interpolating(*a, *b, 2);
    ASSERT_EQ(two.count(), 2);
    EXPECT_EQ(samplesOf(*two.buffers()[0]), samplesOf(*a));
    EXPECT_EQ(samplesOf(*two.buffers()[1]), samplesOf(*b));
    EXPECT_NE(two.buffers()[0], a); // new tables, not the sources

    const auto three = WavetableSet::interpolating(*a, *b, 3);
    std::vector<double> average;
    for (int64_t j = 0; j < 4; ++j)
        average.push_back((*b)[j] * 0.5 + (*a)[j] * 0.5);
    EXPECT_EQ(samplesOf(*three.buffers()[1]), average);
    EXPECT_EQ(average[3], 0.0);
    EXPECT_EQ(three.tableSize(), 4);
    EXPECT_FALSE(three.buffers()[1]->sampleRate().has_value());
}

TEST(WavetableSet, RotatingPhasesShiftsByWholeFramesOfAPeriod) {
    auto source = table({0, 1, 2, 3});
    // Table i starts i * 4 / 4 = i frames into the period and wraps, so table 1 reads 1, 2, 3 and
    // then 0.
    const auto four = WavetableSet::rotatingPhases(*source, 4);
    const std::vector<std::vector<double>> expected{{0, 1, 2, 3}, {1, 2, 3, 0}, {2, 3, 0, 1}, {3, 0, 1, 2}};
    ASSERT_EQ(four.count(), 4);
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(samplesOf(*four.buffers()[i]), expected[i]) << i;

    const auto three = WavetableSet::rotatingPhases(*source, 3); // shifts 0, 1 (4/3) and 2 (8/3)
    EXPECT_EQ(samplesOf(*three.buffers()[1]), (std::vector<double>{1, 2, 3, 0}));
    EXPECT_EQ(samplesOf(*three.buffers()[2]), (std::vector<double>{2, 3, 0, 1}));
    EXPECT_EQ(WavetableSet::rotatingPhases(*source, 1).count(), 1);
}

TEST(WavetableSet, PartialMatrixGivesOneNormalisedTablePerRow) {
    // A row of zeros has no peak to normalise by, so its table must come out as eight zeros and
    // not as NaN.
    const auto set = WavetableSet::fromPartialMatrix({{1}, {0}}, 8);
    ASSERT_EQ(set.count(), 2);
    EXPECT_EQ(set.tableSize(), 8);
    QuenmoorBuffer sine(8, 1);
    sine.fillPartialCount(1);
    EXPECT_EQ(samplesOf(*set.buffers()[0]), samplesOf(sine));
    EXPECT_EQ(samplesOf(*set.buffers()[1]), std::vector<double>(8, 0.0));

    const auto rich = WavetableSet::fromPartialMatrix({{0.5, 0.25}, {0, 2}}, 16);
    QuenmoorBuffer expected(16, 1);
    // Column k of a matrix row is the amplitude of partial k + 1, so the row {0.5, 0.25}
    // corresponds to partials 1 and 2.
    expected.fill({1, 2}, {0.5, 0.25});
    EXPECT_EQ(samplesOf(*rich.buffers()[0]), samplesOf(expected));
}

TEST(WavetableSet, InvalidTablesAndArgumentsAreRefused) {
    auto four = table({0, 1, 2, 3});
    auto three = table({0, 1, 2});
    auto stereo = table({0, 1, 2, 3}, 2);
    // Each call is wrapped in a function so that it throws inside EXPECT_THROW below, not while
    // this list is being built.
    const std::pair<std::string, std::function<void()>> bad[] = {
        {"empty list", [] { WavetableSet({}); }},
        {"missing table",
         [&] {
             WavetableSet({four, nullptr});
         }},
        {"stereo table", [&] { WavetableSet({stereo}); }},
        {"unequal lengths",
         [&] {
             WavetableSet({four, three});
         }},
        {"1 step", [&] { WavetableSet::interpolating(*four, *four, 1); }},
        {"sources of different lengths", [&] { WavetableSet::interpolating(*four, *three, 3); }},
        {"stereo source", [&] { WavetableSet::interpolating(*stereo, *stereo, 3); }},
        {"0 rotations", [&] { WavetableSet::rotatingPhases(*four, 0); }},
        {"stereo rotation", [&] { WavetableSet::rotatingPhases(*stereo, 2); }},
        {"empty matrix", [] { WavetableSet::fromPartialMatrix({}, 8); }},
        {"empty row", [] { WavetableSet::fromPartialMatrix({{}}, 8); }},
        {"ragged rows",
         [] {
             WavetableSet::fromPartialMatrix({{1, 2}, {1}}, 8);
         }},
        {"table size 0", [] { WavetableSet::fromPartialMatrix({{1}}, 0); }},
    };
    for (const auto& [what, action] : bad)
        EXPECT_THROW(action(), WavetableSetError) << what;
}
