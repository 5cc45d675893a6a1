#include "QuenmoorSynth/generators/routing/RandomControls.hpp"

#include "QuenmoorSynth/services/QuenmoorRandom.hpp"
#include "tests/generators/triggers/ControlTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorControlTest;

TEST(RandomControls, SeedRuleWithTheClassConstants) {
    EXPECT_EQ(mixedSeedState(0, Jitter::seedConstant, Jitter::zeroSeedState), 0x94c4ca9baf8c595eULL);
    EXPECT_EQ(mixedSeedState(Jitter::seedConstant, Jitter::seedConstant, Jitter::zeroSeedState),
              Jitter::seedConstant);
    EXPECT_EQ(mixedSeedState(5, TriggeredRandom::seedConstant, TriggeredRandom::zeroSeedState),
              5 ^ 0x737372696752616eULL);
    EXPECT_EQ(make<TriggeredRandom::Control>(1.0, 0.0, 1.0, 0, 1.0, 0.0)->rngState, 0xaddecc86adac7259ULL);
    // Equal seeds give equal walks.
    const auto walk = [](uint64_t seed) {
        return renderInSegments([seed] { return make<Jitter::Control>(0.0, 50.0, 1.0, seed, 1.0, 0.0); },
                                2048, 64);
    };
    EXPECT_EQ(walk(42), walk(42));
    EXPECT_NE(walk(42), walk(43));
}

TEST(RandomControls, JitterFollowsItsRecurrenceAndStaysInTheBand) {
    QuenmoorTest::GeneratorHarness harness;
    auto jitter = make<Jitter::Control>(0.5, 10.0, 0.2, 7, 1.0, 0.0);
    // A model of the recurrence on its own copy of the state.
    uint64_t state = mixedSeedState(7, Jitter::seedConstant, Jitter::zeroSeedState);
    double smoothed = 0.0;
    for (int segment = 0; segment < 50; ++segment) {
        const std::vector<double> samples = harness.renderChannel(jitter, {64});
        const double e = std::exp(-2.0 * M_PI * 10.0 * 64 / 48000.0);
        const double r = 2.0 * QuenmoorRandom::unit(state) - 1.0;
        double t = ((r * 0.2) * (1.0 - e) + smoothed) * e + (1.0 - e) * 0.5;
        t = std::min(0.7, std::max(t, 0.3));
        smoothed = t;
        ASSERT_EQ(samples.back(), t) << segment;
        ASSERT_GE(samples.back(), 0.3 - 1e-12);
        ASSERT_LE(samples.back(), 0.7 + 1e-12);
    }
}

TEST(RandomControls, JitterEdgeCases) {
    QuenmoorTest::GeneratorHarness harness;
    // Amount 0: the band is the centre; the first segment ramps from 0 to it.
    auto still = make<Jitter::Control>(0.25, 3.0, 0.0, 1, 2.0, 0.0);
    const std::vector<double> first = harness.renderChannel(still, {64});
    EXPECT_DOUBLE_EQ(first[0], 0.25 * 2 / 64);
    EXPECT_EQ(first[63], 0.5);
    EXPECT_EQ(still->previousOutputValue, 0.5);
    EXPECT_EQ(harness.renderChannel(still, {64}), std::vector<double>(64, 0.5));
    // Speed 0: the value stays where it is, clamped into the band around the current centre.
    auto frozen = make<Jitter::Control>(0.0, 0.0, 1.0, 1, 1.0, 0.0);
    EXPECT_EQ(harness.renderChannel(frozen, {64}).back(), 0.0);
    EXPECT_EQ(harness.renderChannel(frozen, {64}).back(), 0.0);
    // A negative amount gives c + a, below the centre.
    auto negative = make<Jitter::Control>(1.0, 5.0, -0.5, 1, 1.0, 0.0);
    EXPECT_EQ(harness.renderChannel(negative, {64}).back(), 0.5);
    // A zero-length call still advances the state; a walk that is not finite starts again from 0.
    auto zero = make<Jitter::Control>(0.0, 1.0, 1.0, 3, 1.0, 0.0);
    const uint64_t before = zero->rngState;
    harness.renderChannel(zero, {0});
    EXPECT_NE(zero->rngState, before);
    auto infinite = make<Jitter::Control>(std::numeric_limits<double>::infinity(), 1.0, 1.0, 3, 1.0, 0.0);
    harness.renderChannel(infinite, {64});
    EXPECT_EQ(infinite->_smoothed, 0.0);
    EXPECT_EQ(infinite->_rampTarget, 0.0);
}

TEST(RandomControls, TriggeredRandomDrawsOncePerEdgeSegment) {
    QuenmoorTest::GeneratorHarness harness;
    auto random = make<TriggeredRandom::Control>(1.0, 2.0, 4.0, 9, 1.0, 0.0);
    uint64_t state = mixedSeedState(9, TriggeredRandom::seedConstant, TriggeredRandom::zeroSeedState);
    const double value = 2.0 + 2.0 * QuenmoorRandom::unit(state);
    const std::vector<double> first = harness.renderChannel(random, {64});
    EXPECT_EQ(first.back(), value);
    EXPECT_DOUBLE_EQ(first[0], value / 64);
    // A constant trigger has no further edge: the value holds.
    EXPECT_EQ(harness.renderChannel(random, {64}), std::vector<double>(64, value));
    EXPECT_EQ(random->rngState, state);

    // Several edges in one segment draw once; a trigger that stays positive into the next segment draws not.
    auto edges = make<TriggeredRandom::Control>(sequence({1, 0, 1, 0, 1, 1, 1, 1}), 0.0, 1.0, 9, 10.0, 1.0);
    const uint64_t start = edges->rngState;
    harness.renderChannel(edges, {5});
    uint64_t model = start;
    const double drawn = QuenmoorRandom::unit(model);
    EXPECT_EQ(edges->rngState, model);
    EXPECT_DOUBLE_EQ(edges->previousOutputValue, drawn * 10.0 + 1.0);
    harness.renderChannel(edges, {3});
    EXPECT_EQ(edges->rngState, model);
    // A zero-length call only copies the held value into the ramp target.
    harness.renderChannel(edges, {0});
    EXPECT_EQ(edges->_rampTarget, drawn);
}

TEST(RandomControls, NoAllocationOnTheAudioThread) {
    QuenmoorTest::GeneratorHarness harness;
    const auto counts = harness.allocationsWhilePulling(
        {make<Jitter::Control>(0.0, 5.0, 1.0, 1, 2.0, 1.0),
         make<TriggeredRandom::Control>(sequence({1, 0, 1}), 0.0, 1.0, 1, 1.0, 0.0)},
        {512, 37, 64, 0});
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.frees, 0);
}
