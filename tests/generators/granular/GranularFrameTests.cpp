// The granular frame: the seed rule and draws, the scheduler's trigger samples and long-run rate, the pool's
// swap removal and saturation, the window lookup on power-of-two and other tables, the pan law and the grain
// length.

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/buffers/RTBufferSlot.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/granular/GranularBase.hpp"
#include "QuenmoorSynth/services/QuenmoorRandom.hpp"

#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>
#include <vector>

using namespace QuenmoorSynth;

namespace {

const double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

/// A grain generator with nothing but the frame's random state.
class DrawingGenerator final : public GranularBase {
public:
    explicit DrawingGenerator(std::optional<uint64_t> seed)
        : GranularBase(GeneratorConformance::audioGenerator, 2, seed) {}
    int64_t outputChannelCount() const override { return 2; }

protected:
    BlockView _computeSamples(const SynthGraph&, int64_t) override { return _result.view(); }
};

/// The samples at which the scheduler triggers over n samples at a fixed density.
std::vector<int64_t> triggerSamples(double sampleRate, double density, int64_t n) {
    GrainScheduler scheduler;
    std::vector<int64_t> triggers;
    for (int64_t i = 0; i < n; ++i) {
        if (scheduler.tick()) {
            triggers.push_back(i);
            scheduler.setNextHop(densityHopSamples(sampleRate, density));
        }
        scheduler.endSample();
    }
    return triggers;
}

} // namespace

TEST(GranularFrame, SeedRuleAndBipolarDraws) {
    EXPECT_EQ(granularSeedState(0), quenmoorGranularDefaultSeed);
    EXPECT_EQ(granularSeedState(12345), 12345u);
    EXPECT_NE(granularSeedState(std::nullopt), 0u);
    DrawingGenerator generator(12345);
    EXPECT_EQ(generator.outputChannelCount(), 2);
    uint64_t oracle = 12345;
    for (int k = 0; k < 1000; ++k) {
        oracle = QuenmoorRandom::step(oracle);
        const double u = static_cast<double>(oracle) * 0x1p-64;
        ASSERT_EQ(generator.bipolarDraw(), (u + u) - 1.0) << k;
        ASSERT_EQ(generator._rngState, oracle);
    }
    // The first draw of seed 1: one step gives 0x40822041, far below 2^63, so the draw is close to −1.
    DrawingGenerator one(1);
    EXPECT_EQ(one.bipolarDraw(), 2.0 * static_cast<double>(0x40822041u) * 0x1p-64 - 1.0);
}

TEST(GranularFrame, SchedulerTriggersAtTheFirstSampleThenEveryHop) {
    const std::vector<int64_t> ten = triggerSamples(48000.0, 10.0, 20000);
    EXPECT_EQ(ten, (std::vector<int64_t>{0, 4800, 9600, 14400, 19200}));
    // density 7: a hop of 6857.142857… whose fraction carries over: 7 per second in the long run.
    const std::vector<int64_t> seven = triggerSamples(48000.0, 7.0, 48000 * 60);
    EXPECT_EQ(seven.size(), 7u * 60u);
    EXPECT_EQ(seven[1], 6858); // the first sample whose count reaches the hop
    EXPECT_EQ(seven[7], 48000) << seven[6];
    for (size_t k = 1; k < seven.size(); ++k) {
        const int64_t gap = seven[k] - seven[k - 1];
        ASSERT_TRUE(gap == 6857 || gap == 6858) << k;
    }
    // A density below 0.001, zero, negative or NaN waits 1000 s.
    for (const double density : {0.0, -5.0, 0.0009, notANumber}) {
        EXPECT_EQ(densityHopSamples(48000.0, density), 48'000'000.0) << density;
        EXPECT_EQ(triggerSamples(48000.0, density, 100000), std::vector<int64_t>{0}) << density;
    }
    EXPECT_EQ(densityHopSamples(48000.0, 0.001), 48'000'000.0);
    // An infinite density triggers at every sample and no faster.
    EXPECT_EQ(triggerSamples(48000.0, inf, 5), (std::vector<int64_t>{0, 1, 2, 3, 4}));
}

TEST(GranularFrame, PoolRendersEveryActiveGrainOncePerPassAndSaturatesAt64) {
    GrainPool pool;
    for (int64_t slot = 0; slot < 64; ++slot) {
        EXPECT_EQ(pool._activeIndices[static_cast<size_t>(slot)], slot);
        EXPECT_FALSE(pool._grains[static_cast<size_t>(slot)].isActive);
    }
    // Grain k lives k + 1 passes; all 64 start at once and the pool is full.
    for (int64_t k = 0; k < 64; ++k) {
        ASSERT_FALSE(pool.isFull());
        GrainState& grain = pool.startGrain();
        EXPECT_TRUE(grain.isActive);
        grain.remaining = k + 1;
    }
    EXPECT_TRUE(pool.isFull());
    for (int64_t pass = 1; pass <= 64; ++pass) {
        std::multiset<const GrainState*> rendered;
        pool.renderActive([&](GrainState& grain) {
            rendered.insert(&grain);
            return --grain.remaining <= 0;
        });
        ASSERT_EQ(static_cast<int64_t>(rendered.size()), 64 - pass + 1) << pass;
        for (const GrainState* grain : rendered)
            ASSERT_EQ(rendered.count(grain), 1u) << pass;
        ASSERT_EQ(pool._activeCount, 64 - pass);
        // The slot list stays a permutation whose first entries are the active records.
        std::vector<int64_t> slots(pool._activeIndices.begin(), pool._activeIndices.end());
        std::sort(slots.begin(), slots.end());
        std::vector<int64_t> all(64);
        std::iota(all.begin(), all.end(), 0);
        ASSERT_EQ(slots, all);
        for (int64_t j = 0; j < 64; ++j)
            ASSERT_EQ(pool._grains[static_cast<size_t>(pool._activeIndices[static_cast<size_t>(j)])].isActive,
                      j < pool._activeCount);
    }
    // A freed slot is reused with the fields its last grain left.
    pool._grains[5].phase = 42.0;
    for (int k = 0; k < 64; ++k)
        pool.startGrain();
    EXPECT_EQ(pool._grains[5].phase, 42.0);
}

TEST(GranularFrame, WindowLookupMasksPowersOfTwoAndClampsOtherTables) {
    QuenmoorTest::GeneratorHarness harness;
    const SynthGraph graph = harness.beginSegment(64);
    RTBufferSlot empty(nullptr);
    const GrainWindow hann = takeUpGrainWindow(empty, graph);
    EXPECT_EQ(hann.n, 32768);
    EXPECT_TRUE(hann.nIsPowerOfTwo);
    EXPECT_EQ(hann.valueAt(0.0), 0.0);
    EXPECT_NEAR(hann.valueAt(16384.0), 1.0, 1e-15);
    EXPECT_NEAR(hann.valueAt(8192.0), 0.5, 1e-15);
    const double a = (*hann.table)[100], b = (*hann.table)[101];
    EXPECT_EQ(hann.valueAt(100.25), a + (b - a) * 0.25);
    EXPECT_EQ(hann.valueAt(32767.5), (*hann.table)[32767] * 0.5); // wraps to index 0, which is 0

    const auto thousand = std::make_shared<QuenmoorBuffer>(1000, 1);
    for (int64_t i = 0; i < 1000; ++i)
        thousand->setValue(static_cast<double>(i) + 1.0, i);
    RTBufferSlot held(thousand);
    const GrainWindow custom = takeUpGrainWindow(held, graph);
    EXPECT_EQ(custom.n, 1000);
    EXPECT_FALSE(custom.nIsPowerOfTwo);
    EXPECT_EQ(custom.valueAt(10.5), 11.5);
    EXPECT_EQ(custom.valueAt(999.5), 1000.0);               // the second index held at 999
    EXPECT_EQ(custom.valueAt(1000.25), 1.0 + 999.0 * 0.25); // the first wraps to 0, the second stays 999
    EXPECT_EQ(custom.valueAt(2003.0), 4.0);
    for (const double x : {notANumber, inf, -inf, 1e300})
        EXPECT_EQ(custom.valueAt(x), 0.0) << x;

    // A window buffer whose flag is cleared is not read: the Hann table serves instead.
    thousand->invalidate();
    EXPECT_EQ(takeUpGrainWindow(held, graph).n, 32768);
}

TEST(GranularFrame, EqualPowerPan) {
    struct Case {
        double p, left, right;
    };
    const double half = std::sqrt(0.5);
    const std::vector<Case> cases = {{-1.0, 1.0, 0.0},
                                     {-7.0, 1.0, 0.0},
                                     {0.0, half, half},
                                     {1.0, 0.0, 1.0},
                                     {3.0, 0.0, 1.0},
                                     {notANumber, 0.0, 1.0},
                                     {0.5, std::cos(0.375 * M_PI), std::sin(0.375 * M_PI)}};
    for (const Case& c : cases) {
        const PanGains gains = equalPowerPan(c.p);
        EXPECT_NEAR(gains.left, c.left, 1e-15) << c.p;
        EXPECT_NEAR(gains.right, c.right, 1e-15) << c.p;
        EXPECT_NEAR(gains.left * gains.left + gains.right * gains.right, 1.0, 1e-15) << c.p;
    }
}

TEST(GranularFrame, GrainLengthRoundsHalvesAwayFromZeroAndIsBounded) {
    EXPECT_EQ(grainLengthSamples(0.0105, 48000.0), 504);
    EXPECT_EQ(grainLengthSamples(0.01, 44100.0), 441);
    EXPECT_EQ(grainLengthSamples(0.001, 48000.0), 48);
    EXPECT_EQ(grainLengthSamples(2.5 / 48000.0, 48000.0), 3);
    EXPECT_EQ(grainLengthSamples(0.0, 48000.0), 1);
    EXPECT_EQ(grainLengthSamples(notANumber, 48000.0), 1);
    EXPECT_EQ(grainLengthSamples(inf, 48000.0), maxGrainLengthSamples);
    EXPECT_EQ(grainLengthSamples(1e300, 48000.0), maxGrainLengthSamples);
}
