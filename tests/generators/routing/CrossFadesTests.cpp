/*
 * Checks the equal-power and linear cross-fade laws first as plain gain functions, then through
 * the audio and control generators built on them. The generators take input A, input B, the pan, a
 * multiplier and an addend, in that order. Audio versions apply the pan sample by sample, while
 * control versions ramp from their previous output to one new value per control block. Most
 * expected values are small enough to work out by hand from the gains.
 */
#include "QuenmoorSynth/generators/routing/CrossFades.hpp"

#include "tests/generators/triggers/ControlTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorControlTest;

namespace {

/// Two channels of different constants: only the first may be heard.
class TwoChannels final : public GeneratorBase {
public:
    TwoChannels()
        : GeneratorBase(GeneratorConformance::audioGenerator, 2) {}
    int64_t outputChannelCount() const override { return 2; }

protected:
    BlockView _computeSamples(const SynthGraph&, int64_t count) override {
        // Channel 1 is overwritten after the fill, so it ends at 100 whatever the fill put there.
        // A sum or average of both channels would therefore differ clearly from 3.
        _result.fill(3.0, count);
        std::fill_n(_result.channel(1), count, 100.0);
        return _result.view(count);
    }
};

} // namespace

TEST(CrossFades, GainLawsAtTheirLandmarks) {
    const double notANumber = std::numeric_limits<double>::quiet_NaN();
    const double root = std::sqrt(0.5);
    struct Case {
        double pan;
        double a;
        double b;
    };
    // The gains are the cosine and sine of (pan + 1) * pi / 4, so pan 0 gives sqrt(0.5) for both.
    // Pans beyond -1 and 1 act like the nearer end, and NaN acts like 1. The tiny number is what
    // cos(pi / 2) yields in double arithmetic, where pi / 2 is itself rounded.
    for (const Case& c : std::vector<Case>{{-1, 1, 0},
                                           {-7, 1, 0},
                                           {0, root, root},
                                           {1, 6.123233995736766e-17, 1},
                                           {5, 6.123233995736766e-17, 1},
                                           {notANumber, 6.123233995736766e-17, 1}}) {
        const CrossFadeGains gains = EqualPowerCrossFadeLaw::gains(c.pan);
        EXPECT_NEAR(gains.a, c.a, 1e-15) << c.pan;
        EXPECT_NEAR(gains.b, c.b, 1e-15) << c.pan;
    }
    // At -1 the angle is exactly 0, so these gains must be exact and need no tolerance.
    EXPECT_EQ(EqualPowerCrossFadeLaw::gains(-1).a, 1.0);
    EXPECT_EQ(EqualPowerCrossFadeLaw::gains(-1).b, 0.0);
    // Here b = (pan + 1) / 2 and a = 1 - b: pan 0.5 gives 0.75 and 0.25. These values have exact
    // binary forms, so the checks use plain equality.
    for (const Case& c : std::vector<Case>{
             {-1, 1, 0}, {-3, 1, 0}, {0, 0.5, 0.5}, {0.5, 0.25, 0.75}, {1, 0, 1}, {notANumber, 0, 1}}) {
        const CrossFadeGains gains = LinearCrossFadeLaw::gains(c.pan);
        EXPECT_EQ(gains.a, c.a) << c.pan;
        EXPECT_EQ(gains.b, c.b) << c.pan;
    }
}

TEST(CrossFades, AudioFollowsAMovingPanAcrossBlockBoundaries) {
    // Each sample uses its own pan: at 0.5 the output is 0.25 * 2 + 0.75 * 4 = 3.5.
    expectTable(
        [](const LeadIn& in) {
            return make<LinearCrossFade::Audio>(in({2, 2, 2, 2}), in({4, 4, 4, 4}), in({-1, 0, 0.5, 1}), 1.0,
                                                0.0);
        },
        {2, 3, 3.5, 4});
    // Equal power keeps the power of two equal uncorrelated inputs: A = 1, B = 0 through a moving pan.
    const std::vector<double> got = renderInSegments(
        [] {
            std::vector<double> pan(200);
            for (size_t i = 0; i < pan.size(); ++i)
                pan[i] = -1.0 + 2.0 * static_cast<double>(i) / 199.0;
            // With A = 1 and B = 0 the output is the gain of A itself, so the cosine curve can be
            // read straight from the samples.
            return make<CrossFade::Audio>(1.0, 0.0, sequence(pan), 1.0, 0.0);
        },
        200, 37);
    EXPECT_EQ(got.front(), 1.0);
    EXPECT_NEAR(got.back(), 0.0, 1e-16);
    // Sample 100 lies just past the centre, at pan -1 + 200/199, so the expected gain is about
    // 0.7043, slightly below sqrt(0.5).
    EXPECT_NEAR(got[100], std::cos((-1.0 + 200.0 / 199.0 + 1.0) * M_PI / 4.0), 1e-12);
}

TEST(CrossFades, AMissingPanIsTheNeutralPositionAndOnlyChannelZeroIsHeard) {
    QuenmoorTest::GeneratorHarness harness;
    auto equal = make<CrossFade::Audio>(2.0, 2.0, noChannel(), 1.0, 0.0);
    // A pan without a channel counts as 0, so both inputs get sqrt(0.5): 2 * sqrt(0.5) * 2 = 2 *
    // sqrt(2).
    EXPECT_NEAR(harness.renderChannel(equal, {8})[0], 2.0 * std::sqrt(2.0), 1e-15);
    auto stereo = make<LinearCrossFade::Audio>(make<TwoChannels>(), 0.0, -1.0, 1.0, 0.0);
    EXPECT_EQ(stereo->outputChannelCount(), 1);
    EXPECT_EQ(harness.renderChannel(stereo, {8}), std::vector<double>(8, 3.0));
}

TEST(CrossFades, ControlRampsPerControlBlockWithMulAdd) {
    QuenmoorTest::GeneratorHarness harness({.controlBlockSize = 64});
    auto fade = make<CrossFade::Control>(1.0, 0.0, -1.0, 1.0, 0.0);
    const std::vector<double> samples = harness.renderChannel(fade, {128});
    // The ramp starts from 0 and climbs 1/64 per sample, reaching 1 at sample 63. The second
    // control block has the same target and stays flat.
    EXPECT_DOUBLE_EQ(samples[0], 1.0 / 64);
    EXPECT_EQ(samples[63], 1.0);
    EXPECT_EQ(samples[64], 1.0);
    EXPECT_EQ(samples[127], 1.0);
    // Pan 0 gives 0.5 * 1 + 0.5 * 3 = 2, and 2 * 2 + 1 = 5. The stored previous output is the
    // value after scaling, so the next ramp starts from what was last heard.
    auto scaled = make<LinearCrossFade::Control>(1.0, 3.0, 0.0, 2.0, 1.0);
    EXPECT_EQ(harness.renderChannel(scaled, {64}).back(), 5.0);
    EXPECT_EQ(scaled->previousOutputValue, 5.0);
    auto audio = make<LinearCrossFade::Audio>(1.0, 3.0, 0.0, 2.0, 1.0);
    EXPECT_EQ(harness.renderChannel(audio, {64}), std::vector<double>(64, 5.0));
}

TEST(CrossFades, NoAllocationOnTheAudioThread) {
    QuenmoorTest::GeneratorHarness harness;
    // The generators are arguments, so they are built before the call starts and their
    // construction cannot be counted.
    const auto counts = harness.allocationsWhilePulling(
        {make<CrossFade::Audio>(sequence({1}), 0.5, sequence({0.3}), 1.0, 0.0),
         make<CrossFade::Control>(sequence({1}), 0.5, sequence({0.3}), 2.0, 0.0),
         make<LinearCrossFade::Audio>(sequence({1}), noChannel(), 0.3, 1.0, 0.0),
         make<LinearCrossFade::Control>(1.0, 0.5, 0.3, 1.0, 0.0)},
        {512, 37, 64});
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.frees, 0);
}
