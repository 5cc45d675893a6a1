/*
 * Checks a rhythm generator that spreads a number of onsets over a cycle of steps, both as one
 * finished cycle and as an endless pattern drawn step by step. Cycles are turned into text so that
 * a failure shows the whole rhythm.
 */
#include "QuenmoorSynth/sequencing/EuclideanRhythm.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace QuenmoorSynth;

namespace {
/// "x" for an onset, "." for a rest.
std::string text(const std::vector<bool>& rhythm) {
    std::string result;
    for (bool onset : rhythm)
        result += onset ? 'x' : '.';
    return result;
}
} // namespace

TEST(EuclideanRhythm, SpreadsOnsetsEvenlyAndRotates) {
    struct Case {
        int64_t pulses, steps, rotation;
        const char* expected;
    };
    // A positive rotation moves the start later into the cycle, so 1 turns "x..x..x." into
    // "..x..x.x". Rotations wrap, making -9 equal to -1 over 8 steps, and pulses are limited to 0
    // through the step count.
    const std::vector<Case> cases = {
        {3, 8, 0, "x..x..x."},      {3, 8, 1, "..x..x.x"},  {3, 8, -1, ".x..x..x"}, {5, 8, 0, "x.x.xx.x"},
        {0, 8, 0, "........"},      {-2, 8, 0, "........"}, {8, 8, 0, "xxxxxxxx"},  {12, 8, 3, "xxxxxxxx"},
        {3, 8, 8, "x..x..x."},      {3, 8, 16, "x..x..x."}, {3, 8, -9, ".x..x..x"}, {1, 1, 0, "x"},
        {4, 12, 0, "x..x..x..x.."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text(euclideanSteps(c.pulses, c.steps, c.rotation)), c.expected)
            << c.pulses << "/" << c.steps << " rotated " << c.rotation;
}

TEST(EuclideanRhythm, PatternRepeatsWithoutEnd) {
    auto pattern = euclideanRhythm(3, 8, 1);
    std::vector<bool> drawn;
    // Twenty draws cover two cycles of 8 and half of a third.
    for (int step = 0; step < 20; ++step) {
        auto value = pattern.next();
        ASSERT_TRUE(value.has_value());
        drawn.push_back(*value);
    }
    EXPECT_EQ(text(drawn), "..x..x.x..x..x.x..x.");
    EXPECT_FALSE(pattern.isExhausted());
    pattern.reset();
    EXPECT_EQ(pattern.next(), std::optional<bool>(false));
}

TEST(EuclideanRhythm, NoStepsYieldNothing) {
    for (int64_t steps : {0, -3}) {
        auto pattern = euclideanRhythm(3, steps, 1);
        EXPECT_EQ(pattern.next(), std::nullopt) << steps;
    }
}
