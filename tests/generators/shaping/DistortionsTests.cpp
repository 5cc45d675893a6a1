/*
 * Checks two distortions, one that cuts out the region around zero and one that multiplies
 * randomly chosen samples. The crossover curve is tested first as a plain function, then through
 * the generators that apply it together with mul and add. The random choices are compared with a
 * model that draws from the same seeded state. Block boundaries, short inputs and allocations are
 * covered by rendering through the harness and the shared control test helpers.
 */
#include "QuenmoorSynth/generators/shaping/Distortions.hpp"

#include "QuenmoorSynth/services/QuenmoorRandom.hpp"
#include "tests/generators/triggers/ControlTestSupport.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorControlTest;

// Beyond the edge the expected values follow |x| - A - w / 2 with the sign of x, where w = smooth
// x A. A negative amp or smooth acts as 0, and smooth above 1 acts as 1: for x = 0.5, A = 0.2 and
// smooth 7, w is 0.2 and the result 0.5 - 0.2 - 0.1 = 0.2.
TEST(Distortions, CrossoverCurve) {
    struct Case {
        double x;
        double amp;
        double smooth;
        double y;
    };
    const std::vector<Case> cases = {
        {0.3, 0, 0, 0.3},  {-0.7, 0, 0.5, -0.7}, {0.1, 0.2, 0, 0},
        {0.2, 0.2, 0, 0},  {0.5, 0.2, 0, 0.3},   {-0.5, 0.2, 0, -0.3},
        {0.5, -1, 0, 0.5}, {0.5, 0.2, 7, 0.2},   {0.5, 0.2, -1, 0.3},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(crossoverCurve(c.x, c.amp, c.smooth), c.y) << c.x << " " << c.amp << " " << c.smooth;
    // The softened edge: a parabola meeting the straight part at |x| = A + w with value w / 2.
    EXPECT_NEAR(crossoverCurve(0.25, 0.2, 0.5), 0.0125, 1e-15);
    // Here w is 0.1, so 0.5 lies past the edge at 0.3 and gives 0.5 - 0.2 - 0.05.
    EXPECT_DOUBLE_EQ(crossoverCurve(0.5, 0.2, 0.5), 0.25);
    EXPECT_NEAR(crossoverCurve(0.3, 0.2, 0.5), 0.05, 1e-15);
    // The largest double below 0.3 falls on the parabola's side, so this and the line above show
    // that the two pieces join without a step.
    EXPECT_NEAR(crossoverCurve(std::nextafter(0.3, 0.0), 0.2, 0.5), 0.05, 1e-15);
}

TEST(Distortions, CrossoverAudioAndControl) {
    expectTable(
        [](const LeadIn& in) {
            // A threshold of 0.25 and mul 2: 0.125 is swallowed, 0.5 gives 2 x 0.25, and 1 gives 2
            // x 0.75.
            return make<CrossoverDistortion::Audio>(in({0.125, 0.5, -0.5, 1}), 0.25, 0.0, 2.0, 0.0);
        },
        {0, 0.5, -0.5, 1.5});
    QuenmoorTest::GeneratorHarness harness({.controlBlockSize = 64});
    auto control = make<CrossoverDistortion::Control>(0.5, 0.2, 0.0, 1.0, 1.0);
    const std::vector<double> ramp = harness.renderChannel(control, {64});
    // The control value is (0.5 - 0.2) x 1 + 1 = 1.3. The output climbs to it from 0 over the 64
    // samples of the control block and arrives on the last one.
    EXPECT_DOUBLE_EQ(ramp[0], 1.3 / 64);
    EXPECT_DOUBLE_EQ(ramp[63], 1.3);
}

TEST(Distortions, DisintegratorChoosesSamplesWithItsSeededState) {
    const std::vector<double> input = {0.5, -0.25, 1, 2, -3, 0.125, 4, -1};
    // Probability 0 passes, 1 multiplies every sample.
    expectSamples([&] { return make<Disintegrator::Audio>(sequence(input), 0.0, -1.0, 5, 1.0, 0.0); }, input);
    std::vector<double> inverted = input;
    for (double& x : inverted)
        x = -x;
    // A multiplier of -1 flips each altered sample, so a sample that was skipped would keep its
    // sign. The next check uses probability 5, which acts as 1.
    expectSamples([&] { return make<Disintegrator::Audio>(sequence(input), 1.0, -1.0, 5, 1.0, 0.0); },
                  inverted);
    expectSamples([&] { return make<Disintegrator::Audio>(sequence(input), 5.0, 0.0, 5, 1.0, 0.0); },
                  std::vector<double>(input.size(), 0.0));
    // NaN probability counts as 0.
    expectSamples(
        [&] {
            return make<Disintegrator::Audio>(sequence(input), std::numeric_limits<double>::quiet_NaN(), 0.0,
                                              5, 1.0, 0.0);
        },
        input);

    // Seed 0 uses 0xdeadbeefcafe1337, so it alters the same samples as that very seed; the model below
    // draws on its own copy of the state.
    std::vector<double> ones(4000, 1.0);
    // The input is all ones and the multiplier 0, so the output is a map of the choices: 0 where a
    // sample was altered, 1 where it was not. Segments of 37 make the random state carry over many
    // block boundaries.
    const auto choices = [&](uint64_t seed) {
        return renderInSegments(
            [&] { return make<Disintegrator::Audio>(sequence(ones), 0.3, 0.0, seed, 1.0, 0.0); }, 4000, 37);
    };
    const std::vector<double> zeroSeed = choices(0);
    EXPECT_EQ(zeroSeed, choices(0xdeadbeefcafe1337ULL));
    uint64_t state = 0xdeadbeefcafe1337ULL;
    int64_t chosen = 0;
    for (size_t i = 0; i < ones.size(); ++i) {
        // One draw per sample, in order; an extra or missing draw would shift all later choices.
        const double u = QuenmoorRandom::unit(state);
        // In exact arithmetic v equals u, but the detour through -1 to 1 can round the last bits,
        // and v is what gets compared with the probability.
        const double v = (2.0 * u - 1.0) * 0.5 + 0.5;
        ASSERT_EQ(zeroSeed[i], v < 0.3 ? 0.0 : 1.0) << i;
        chosen += v < 0.3;
    }
    // Allows between 1000 and 1400 altered samples out of 4000.
    EXPECT_NEAR(static_cast<double>(chosen) / 4000.0, 0.3, 0.05);
}

TEST(Distortions, DisintegratorProbabilityPastAShortBlockIsZero) {
    QuenmoorTest::GeneratorHarness harness;
    std::vector<double> probability(10, 1.0);
    // The Sequence delivers its ten values and then zeros: the samples after them are never altered.
    auto disintegrator = make<Disintegrator::Audio>(1.0, sequence(probability), 0.0, 3, 1.0, 0.0);
    // The multiplier is 0, so probability 1 turns the first ten samples to 0, and probability 0
    // leaves the rest at 1.
    const std::vector<double> out = harness.renderChannel(disintegrator, {32});
    for (size_t i = 0; i < 10; ++i)
        EXPECT_EQ(out[i], 0.0) << i;
    for (size_t i = 10; i < 32; ++i)
        EXPECT_EQ(out[i], 1.0) << i;
}

TEST(Distortions, NoAllocationOnTheAudioThread) {
    QuenmoorTest::GeneratorHarness harness;
    // Covers generator inputs as well as constants, in blocks of differing length.
    const auto counts = harness.allocationsWhilePulling(
        {make<CrossoverDistortion::Audio>(sequence({0.5}), sequence({0.2}), 0.1, 1.0, 0.0),
         make<CrossoverDistortion::Control>(0.5, 0.2, 0.1, 2.0, 0.0),
         make<Disintegrator::Audio>(sequence({0.5}), 0.5, noChannel(), 1, 1.0, 0.0)},
        {512, 37, 64});
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.frees, 0);
}
