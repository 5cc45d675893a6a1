// Spatial distance: no delay at rest, the gain and corner by distance, the read head's lag sequences for
// the velocities that clamp its speed, what construction refuses, recovery from unusable distances, and the
// audio thread's allocations for both modulation effects.

#include "QuenmoorSynth/generators/effects/FrequencyShifter.hpp"
#include "QuenmoorSynth/generators/effects/ModulationErrors.hpp"
#include "QuenmoorSynth/generators/spatial/SpatialDistance.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"

#include "tests/generators/effects/EffectTestSupport.hpp"
#include "tests/support/AllocationTrap.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorEffectTest;
using QuenmoorTest::GeneratorHarness;

namespace {

const double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

std::shared_ptr<SpatialDistance::Audio> placed(ValidGeneratorInput input, ValidGeneratorInput distance,
                                               ValidGeneratorInput velocity, double maxDelayTime = 0.001) {
    return make<SpatialDistance::Audio>(std::move(input), std::move(distance), std::move(velocity), 1.0,
                                        16000.0, 343.0, 48000.0, maxDelayTime, 1.0, 0.0);
}

/// The read head's lag behind the newest sample's successor, modulo the ring.
double lagOf(const SpatialDistance::Audio& d) {
    const double n = static_cast<double>(d._delayLine.size());
    double lag = static_cast<double>(d._writePos) - d._readPos;
    return lag < 0.0 ? lag + n : lag;
}

} // namespace

// At rest the output follows the input sample by sample: an impulse comes out on its own sample through the
// low-pass of the reference corner.
TEST(SpatialDistance, AtRestThereIsNoDelay) {
    std::vector<double> impulse(64, 0.0);
    impulse[5] = 1.0;
    const auto d = placed(sequence(impulse), 0.5, 0.0);
    const auto out = GeneratorHarness().renderChannel(d, {3, 61});
    const double a = std::exp(-2.0 * std::numbers::pi * 16000.0 / 48000.0);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(out[static_cast<size_t>(i)], 0.0) << i;
    EXPECT_DOUBLE_EQ(out[5], 1.0 - a);
    EXPECT_DOUBLE_EQ(out[6], a * (1.0 - a));
    EXPECT_EQ(d->_lastCutoff, 16000.0);
}

// Gain 1 and the reference corner at and inside the reference distance; at twice it gain 0.5 and a quarter
// of the corner; far away the corner rests at 1 Hz; a negative distance counts as its magnitude. A constant
// input settles to the gain.
TEST(SpatialDistance, GainAndCornerFollowTheDistance) {
    struct Case {
        double distance, gain, corner;
    };
    for (const Case& c : std::vector<Case>{{0.2, 1.0, 16000.0},
                                           {1.0, 1.0, 16000.0},
                                           {2.0, 0.5, 4000.0},
                                           {1000.0, 0.001, 1.0},
                                           // A negative distance is as far as its magnitude: it played
                                           // at full level.
                                           {-2.0, 0.5, 4000.0},
                                           {-1000.0, 0.001, 1.0},
                                           {-0.2, 1.0, 16000.0}}) {
        const auto d = placed(1.0, c.distance, 0.0);
        const auto out = GeneratorHarness().renderChannel(d, blocksOf(96000));
        EXPECT_EQ(d->_lastCutoff, c.corner) << c.distance;
        // the 1 Hz corner has a time constant of 7640 samples: 12.6 of them leave 3.5e-6 of the step
        EXPECT_NEAR(out.back(), c.gain, c.gain * 1e-5) << c.distance;
    }
}

// With N = 52 (0.001 s at 48 kHz): r = 4 (velocity −3 × speedOfSound or less) makes the lag run 50, 47, …,
// 2 and wrap to 50; r = 0.25 (speedOfSound or more) grows it by 0.75 per sample to rest at 50; r = 1.5 keeps
// a lag of 1; r = 1 keeps it.
TEST(SpatialDistance, ReadHeadLagSequences) {
    struct Case {
        std::string name;
        double velocity;
        std::function<double(int)> lagAfter; // after sample k, counting from 0
    };
    const std::vector<Case> cases = {
        {"r 4", -3.0 * 343.0, [](int k) { return 50.0 - 3.0 * (k % 17); }},
        {"r 4, NaN", notANumber, [](int k) { return 50.0 - 3.0 * (k % 17); }},
        {"r 4, faster", -10.0 * 343.0, [](int k) { return 50.0 - 3.0 * (k % 17); }},
        {"r 0.25", 343.0, [](int k) { return std::min(50.0, 1.0 + 0.75 * (k + 1)); }},
        {"r 0.25, faster", 1000.0, [](int k) { return std::min(50.0, 1.0 + 0.75 * (k + 1)); }},
        {"r 1.5", -0.5 * 343.0, [](int) { return 1.0; }},
        {"r 1", 0.0, [](int) { return 1.0; }},
    };
    for (const Case& c : cases) {
        GeneratorHarness harness;
        const auto d = placed(0.0, 1.0, c.velocity);
        ASSERT_EQ(d->_delayLine.size(), 52u);
        for (int k = 0; k < 120; ++k) {
            harness.render(d, {1});
            ASSERT_DOUBLE_EQ(lagOf(*d), c.lagAfter(k)) << c.name << " sample " << k;
        }
    }
}

// Moving away at half the speed of sound reads at r = 0.5: once the lag rests at N − 2 the output is the
// input N − 2 samples late (less one for the read position's meaning), at the same rate again.
TEST(SpatialDistance, DelayRestsAtTheLongestLag) {
    std::vector<double> ramp(4096);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<double>(i);
    const auto d = make<SpatialDistance::Audio>(sequence(ramp), 1.0, 0.5 * 343.0, 1.0, 23000.0, 343.0,
                                                48000.0, 0.001, 1.0, 0.0);
    const auto out = GeneratorHarness().renderChannel(d, {512, 512});
    EXPECT_EQ(lagOf(*d), 50.0);
    // the low-pass at 23000 Hz lags a ramp by a/(1 − a) samples
    const double a = std::exp(-2.0 * std::numbers::pi * 23000.0 / 48000.0);
    EXPECT_NEAR(out[1000], 1000.0 - 50.0 + 1.0 - a / (1.0 - a), 1e-9);
}

TEST(SpatialDistance, UnusableConstructionValuesAreRefused) {
    struct Case {
        std::string name;
        double referenceDistance, cutoff, speedOfSound, sampleRate, maxDelayTime;
        ModulationError::Kind kind;
    };
    const auto parameter = ModulationError::Kind::parameter;
    const std::vector<Case> cases = {
        {"maxDelayTime 0.0009", 1, 16000, 343, 48000, 0.0009, parameter},
        {"maxDelayTime NaN", 1, 16000, 343, 48000, notANumber, parameter},
        {"speedOfSound 0", 1, 16000, 0, 48000, 1, parameter},
        {"referenceDistance 0", 0, 16000, 343, 48000, 1, parameter},
        {"referenceDistance inf", inf, 16000, 343, 48000, 1, parameter},
        {"cutoff 0", 1, 0, 343, 48000, 1, parameter},
        {"cutoff half the rate", 1, 24000, 343, 48000, 1, parameter},
        {"cutoff 16000 at 32000", 1, 16000, 343, 32000, 1, parameter},
        {"maxDelayTime 1e9", 1, 16000, 343, 48000, 1e9, ModulationError::Kind::delayLength},
        {"maxDelayTime inf", 1, 16000, 343, 48000, inf, ModulationError::Kind::delayLength},
        {"sampleRate inf", 1, 16000, 343, inf, 1, ModulationError::Kind::delayLength},
    };
    for (const Case& c : cases) {
        try {
            make<SpatialDistance::Audio>(0.0, 1.0, 0.0, c.referenceDistance, c.cutoff, c.speedOfSound,
                                         c.sampleRate, c.maxDelayTime, 1.0, 0.0);
            ADD_FAILURE() << "took " << c.name;
        } catch (const ModulationError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.name << ": " << error.what();
        }
    }
    EXPECT_EQ(placed(0.0, 1.0, 0.0, 0.001)->_delayLine.size(), 52u);
    EXPECT_EQ(make<SpatialDistance::Audio>(0.0, 1.0, 0.0, 1.0, 16000.0, 343.0, 192000.0, 60.0, 1.0, 0.0)
                  ->_delayLine.size(),
              11'520'004u);
}

// A NaN or infinite distance or input gives that sample's output as it comes; the low-pass state does not
// keep it, so the output is finite again once the values are.
TEST(SpatialDistance, UnusableDistanceOrInputDoesNotPoisonTheFilter) {
    std::vector<double> distances(1024, 2.0);
    distances[10] = notANumber;
    distances[11] = -inf;
    distances[12] = inf;
    std::vector<double> input(1024, 0.5);
    input[20] = notANumber;
    input[21] = inf;
    const auto d = placed(sequence(input), sequence(distances), 0.0);
    const auto out = GeneratorHarness().renderChannel(d, {512, 512});
    EXPECT_TRUE(std::isnan(out[10]));
    for (size_t i = 100; i < out.size(); ++i)
        ASSERT_TRUE(std::isfinite(out[i])) << i;
    EXPECT_NEAR(out.back(), 0.25, 1e-9);
}

TEST(ModulationEffects, RenderingAThousandBlocksAllocatesNothing) {
    GeneratorHarness harness;
    const auto signal = sequence(sine(4096, 440.0, 48000.0));
    const std::vector<std::shared_ptr<GeneratorBase>> generators = {
        make<FrequencyShifter::Audio>(signal, 100.0, 48000.0, 1.0, 0.0),
        make<FrequencyShifter::Audio>(signal, sequence({-300.0, 20.0, notANumber}), 44100.0, 0.5, 0.1),
        make<SpatialDistance::Audio>(signal, sequence({0.5, 2.0, 30.0}),
                                     sequence({-2000.0, 0.0, 50.0, 400.0}), 1.0, 16000.0, 343.0, 48000.0, 0.5,
                                     1.0, 0.0),
        make<SpatialDistance::Audio>(signal, 3.0, 0.0, 1.0, 16000.0, 343.0, 48000.0, 1.0, signal, 0.0),
    };
    const QuenmoorTest::AllocationCounts counts =
        harness.allocationsWhilePulling(generators, std::vector<int64_t>(1000, 512));
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.frees, 0);
}
