// The amplitude follower and the balance: instant and smoothed envelopes, the block-rate ramp, signals
// without channels, the gain the balance settles on in both domains, and what its construction refuses.

#include "QuenmoorSynth/generators/dynamics/AmplitudeFollower.hpp"
#include "QuenmoorSynth/generators/dynamics/CompressorExpander.hpp"
#include "QuenmoorSynth/generators/dynamics/DynamicsErrors.hpp"
#include "QuenmoorSynth/generators/dynamics/LookAheadLimiter.hpp"

#include "tests/generators/reverbs/DynamicsReverbTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorDynamicsTest;

TEST(AmplitudeFollower, InstantTimesFollowTheMagnitude) {
    const auto noise = whiteNoise(1000, 1.0);
    for (const double time : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
        const auto follower = make<AmplitudeFollower::Audio>(sequence(noise), time, time);
        const auto out = renderSamples(follower, 1000, 300);
        for (size_t i = 0; i < out.size(); ++i)
            ASSERT_EQ(out[i], std::abs(noise[i])) << time << " " << i;
    }
}

// A constant 1 with attack 0.01 s at 48 kHz: after 480 frames the envelope is 1 − e^−1; the release then
// governs the fall.
TEST(AmplitudeFollower, AttackAndReleaseTimeConstants) {
    std::vector<double> steady(48000, 1.0);
    const auto follower = make<AmplitudeFollower::Audio>(sequence(steady), 0.01, 0.1);
    const auto out = renderSamples(follower, 48000 + 4800);
    EXPECT_NEAR(out[479], 1.0 - std::exp(-1.0), 1e-3);
    EXPECT_NEAR(out[47999], 1.0, 1e-12);
    EXPECT_NEAR(out[47999 + 4800], std::exp(-1.0), 1e-3);
}

// Control: one step per block towards the block's peak, ramped from where the last block ended; without a
// channel the value holds.
TEST(AmplitudeFollower, ControlRampsOneStepPerBlock) {
    const auto control = make<AmplitudeFollower::Control>(sequence({0.0, -0.8, 0.3}), 0.0, 0.0);
    const auto out = renderSamples(control, 1024);
    EXPECT_DOUBLE_EQ(out[0], 0.8 / 512.0);
    EXPECT_DOUBLE_EQ(out[511], 0.8);
    EXPECT_DOUBLE_EQ(out[512], 0.8 - 0.8 / 512.0);
    EXPECT_EQ(out[1023], 0.0);
    EXPECT_EQ(control->previousOutputValue, 0.0);

    const auto audio = make<AmplitudeFollower::Audio>(withoutChannels(), 0.0, 0.0);
    audio->_prevAmp = 0.25;
    for (double value : renderSamples(audio, 600))
        ASSERT_EQ(value, 0.25);
    const auto held = make<AmplitudeFollower::Control>(withoutChannels(), 0.0, 0.0);
    held->_prevAmp = 0.5;
    const auto ramp = renderSamples(held, 1024);
    EXPECT_DOUBLE_EQ(ramp[255], 0.25);
    EXPECT_EQ(ramp[1023], 0.5);
    EXPECT_EQ(held->previousOutputValue, 0.5);
}

// test equal to in: the linear gain settles at exactly sqrt(ms / (ms + 1e-10)) of the running mean square.
TEST(Balance, SameSignalSettlesAtUnity) {
    const auto noise = looping(whiteNoise(4800, 0.5));
    const auto balance = make<Balance>(noise, noise, 10.0, 0.0, false, 1.0, 0.0);
    const auto out = renderSamples(balance, 48000);
    const double ms = balance->_msIn;
    EXPECT_EQ(balance->_gain, std::sqrt(ms / (ms + 1e-10)));
    EXPECT_NEAR(balance->_gain, 1.0, 1e-8);
}

// A quiet input against a louder test: both domains bring the output's level to the test's.
TEST(Balance, BothDomainsMatchTheTestLevel) {
    for (const bool logDomain : {false, true}) {
        const auto quiet = looping(whiteNoise(4800, 0.1, 1));
        const auto loud = looping(whiteNoise(4800, 0.4, 2));
        const auto balance = make<Balance>(quiet, loud, 5.0, 0.01, logDomain, 1.0, 0.0);
        const auto out = renderSamples(balance, 96000);
        double sum = 0.0;
        for (size_t i = 48000; i < out.size(); ++i)
            sum += out[i] * out[i];
        const double rms = std::sqrt(sum / 48000.0);
        EXPECT_NEAR(rms, 0.4 / std::sqrt(3.0), 0.02) << logDomain;
    }
}

// A silent test: the linear gain decays towards 0, the log-domain gain towards sqrt(1e-20 / ms_in).
TEST(Balance, SilentTestSignal) {
    const auto input = looping({1.0, -1.0});
    const auto linear = make<Balance>(input, 0.0, 10.0, 0.01, false, 1.0, 0.0);
    renderSamples(linear, 96000);
    EXPECT_LT(linear->_gain, 1e-20);
    const auto logarithmic = make<Balance>(looping({1.0, -1.0}), 0.0, 10.0, 0.01, true, 1.0, 0.0);
    const auto out = renderSamples(logarithmic, 96000);
    EXPECT_NEAR(std::abs(out.back()), 1e-10, 1e-12);
}

TEST(Balance, NegativeOrUndefinedSmoothingIsRefused) {
    for (const double smooth : {-0.001, std::numeric_limits<double>::quiet_NaN()}) {
        try {
            make<Balance>(0.0, 0.0, 10.0, smooth, false, 1.0, 0.0);
            ADD_FAILURE() << smooth;
        } catch (const DynamicsError& error) {
            EXPECT_EQ(error.kind(), DynamicsError::Kind::parameter);
        }
    }
}

TEST(Dynamics, RenderingAllocatesNothing) {
    QuenmoorTest::GeneratorHarness harness;
    const auto noise = looping(whiteNoise(4096, 1.0));
    const std::vector<std::shared_ptr<GeneratorBase>> generators = {
        make<Compressor::Audio>(noise, -20.0, 4.0, 0.01, 0.1, 6.0, 3.0),
        make<Compressor::Control>(noise, -20.0, 4.0, 0.01, 0.1, 6.0, 3.0),
        make<Expander::Audio>(noise, -20.0, 0.5, 0.01, 0.1, 6.0),
        make<Expander::Control>(noise, -20.0, 0.0, 0.01, 0.1, 6.0),
        make<LookAheadLimiter>(noise, 0.5, 0.005, 0.05, 48000.0),
        make<Normalizer>(noise, 1.0, 0.01, 48000.0),
        make<AmplitudeFollower::Audio>(noise, 0.01, 0.1),
        make<AmplitudeFollower::Control>(noise, 0.01, 0.1),
        make<Balance>(noise, 0.5, 10.0, 0.01, false, 1.0, 0.0),
        make<Balance>(noise, noise, 10.0, 0.01, true, 0.5, 0.0),
    };
    const auto counts = harness.allocationsWhilePulling(generators, {512, 300, 7, 1, 512, 512});
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.frees, 0);
}

// A NaN or infinite input (or level) makes the state non-finite for one block; the next block starts again
// from rest and is finite.
TEST(Dynamics, NonFiniteValuesDoNotStick) {
    const double notANumber = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    for (const double bad : {notANumber, infinity}) {
        std::vector<double> input = whiteNoise(2048, 0.5);
        input[10] = bad;
        std::vector<double> level(512, bad);
        level.resize(2048, 1.0);
        const std::vector<std::shared_ptr<GeneratorBase>> generators = {
            make<AmplitudeFollower::Audio>(sequence(input), 0.01, 0.1),
            make<AmplitudeFollower::Control>(sequence(input), 0.01, 0.1),
            make<Balance>(sequence(input), 0.3, 10.0, 0.01, false, 1.0, 0.0),
            make<Balance>(sequence(input), 0.3, 10.0, 0.01, true, 1.0, 0.0),
            make<Normalizer>(sequence(input), sequence(level), 0.0, 48000.0),
            make<Normalizer>(sequence(whiteNoise(2048, 0.5)), sequence(level), 0.001, 48000.0),
        };
        for (const auto& generator : generators) {
            const auto out = renderSamples(generator, 2048);
            double peak = 0.0;
            for (size_t i = 1024; i < out.size(); ++i) {
                ASSERT_TRUE(std::isfinite(out[i])) << bad << " frame " << i;
                peak = std::max(peak, std::abs(out[i]));
            }
            EXPECT_GT(peak, 1e-3) << bad;
        }
    }
}
