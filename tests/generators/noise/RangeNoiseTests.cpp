// The range noises: their worked values, unordered and equal bounds, the exponential noise's bounds at or
// below 0 with and without flush-to-zero, and generator bounds read once per block.

#include "QuenmoorSynth/generators/noise/DistributionNoises.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"
#include "QuenmoorSynth/platform/Defaults.hpp"

#include "tests/support/AllocationTrap.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

using namespace QuenmoorSynth;
using QuenmoorTest::GeneratorHarness;

namespace {

// Checks random generators that draw between two bounds, first against fixed numbers and then with
// equal, reversed, zero and negative bounds. Fixed seeds make two generators built alike produce
// the same draws, which lets one test compare a normal thread with one that flushes subnormal
// numbers to zero. The last test pulls audio and control forms together and counts heap use.
// render gives each call its own harness and joins the listed segments into one channel.
std::vector<double> render(const ValidGeneratorInput& generator, const std::vector<int64_t>& segments) {
    GeneratorHarness harness;
    return harness.renderChannel(generator, segments);
}

} // namespace

TEST(RangeNoise, WorkedValues) {
    // Seed 0 leads to a different starting state in each class, and the audio and control forms of
    // one noise differ too.
    EXPECT_EQ(make<ExpRandNoise::Audio>(100.0, 1000.0, uint64_t{0}, 1.0, 0.0)->rngState,
              0x9AE9EBBAAC986440ULL);
    EXPECT_EQ(make<ExpRandNoise::Control>(1.0, 2.0, uint64_t{0}, 1.0, 0.0)->rngState, 0x562527766054A88CULL);
    EXPECT_EQ(make<HpRandNoise::Control>(1.0, 2.0, uint64_t{0}, 1.0, 0.0)->rngState, 0xDCEB3421D9A988E8ULL);
    EXPECT_EQ(make<LpRandNoise::Control>(1.0, 2.0, uint64_t{0}, 1.0, 0.0)->rngState, 0x20710477BCAA2127ULL);
    EXPECT_EQ(make<MeanRandNoise::Control>(1.0, 2.0, uint64_t{0}, 1.0, 0.0)->rngState, 0x1D6E82D36F5B496DULL);
    // The exponential values are allowed a few units in the last place; the other noises are
    // compared exactly. The size check comes first because the loop indexes both vectors.
    const auto near = [](const std::vector<double>& got, const std::vector<double>& want) {
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_DOUBLE_EQ(got[i], want[i]) << i;
    };
    near(render(make<ExpRandNoise::Audio>(100.0, 1000.0, uint64_t{0}, 1.0, 0.0), {3}),
         {423.5138812406545, 262.5116847796268, 323.4878175762957});
    // Reversed bounds are not sorted: the draw runs from the first bound to the second in equal
    // ratios. The same draw gives 100 * 10^0.627 = 423.5 above and 1000 * 0.1^0.627 = 236.1 here,
    // so each pair multiplies to 100 * 1000.
    near(render(make<ExpRandNoise::Audio>(1000.0, 100.0, uint64_t{0}, 1.0, 0.0), {3}),
         {236.1197694560966, 380.935424203871, 309.13065211927085});
    EXPECT_EQ(render(make<HpRandNoise::Audio>(0.0, 1.0, uint64_t{0}, 1.0, 0.0), {3}),
              (std::vector<double>{0.6386212339682883, 0.7092750482038648, 0.9960369970671012}));
    EXPECT_EQ(render(make<LpRandNoise::Audio>(0.0, 1.0, uint64_t{0}, 1.0, 0.0), {3}),
              (std::vector<double>{0.7322342853494228, 0.48680204228220797, 0.08118360007878622}));
    EXPECT_EQ(render(make<MeanRandNoise::Audio>(0.0, 1.0, uint64_t{0}, 1.0, 0.0), {3}),
              (std::vector<double>{0.05756798575970429, 0.4346068584566817, 0.5967444759204509}));
}

TEST(RangeNoise, EqualAndUnorderedBounds) {
    const std::vector<int64_t> blocks = {512, 512};
    // Equal bounds leave no room for the draw to matter, though the exponential form may still
    // round.
    for (double x : render(make<ExpRandNoise::Audio>(3.0, 3.0, uint64_t{1}, 1.0, 0.0), blocks))
        ASSERT_DOUBLE_EQ(x, 3.0);
    for (double x : render(make<LpRandNoise::Audio>(-2.0, -2.0, uint64_t{1}, 1.0, 0.0), blocks))
        ASSERT_EQ(x, -2.0);
    // With the higher bound first, results must still lie between the two.
    for (double x : render(make<HpRandNoise::Audio>(5.0, -5.0, uint64_t{1}, 1.0, 0.0), blocks))
        ASSERT_TRUE(x >= -5.0 && x <= 5.0);
    for (double x : render(make<MeanRandNoise::Audio>(5.0, -5.0, uint64_t{1}, 1.0, 0.0), blocks))
        ASSERT_TRUE(x >= -5.0 && x <= 5.0);
}

TEST(RangeNoise, ExponentialBoundsAtOrBelowZeroAgreeUnderFlushToZero) {
    const auto renders = [] {
        std::vector<std::vector<double>> out;
        // The results fit a bound at or below 0 counting as denorm_min, 2^-1074. The ratio 1 /
        // 2^-1074 is then 2^1074, beyond the largest double, so every sample is infinite.
        out.push_back(render(make<ExpRandNoise::Audio>(0.0, 1.0, uint64_t{1}, 1.0, 0.0), {512}));
        // Here the ratio is 2^-51 / 2^-1074 = 2^1023, the largest power of two a double holds, so
        // the results stay finite.
        out.push_back(
            render(make<ExpRandNoise::Audio>(0.0, std::ldexp(1.0, -51), uint64_t{1}, 1.0, 0.0), {512}));
        // Both bounds count as denorm_min, so nothing else can come out.
        out.push_back(render(make<ExpRandNoise::Audio>(-1.0, -2.0, uint64_t{1}, 1.0, 0.0), {512}));
        return out;
    };
    const auto plain = renders();
    for (double x : plain[0])
        ASSERT_EQ(x, std::numeric_limits<double>::infinity());
    for (double x : plain[1])
        ASSERT_TRUE(std::isfinite(x) && x > 0.0 && x <= std::ldexp(1.0, -51));
    for (double x : plain[2])
        ASSERT_EQ(x, std::numeric_limits<double>::denorm_min());
    std::vector<std::vector<double>> flushed;
    // Flush-to-zero is a setting of the thread, so a separate worker keeps it away from the later
    // tests. The comparisons also wait until after the join, because this thread still tells
    // subnormal numbers from 0.
    std::thread worker([&] {
        ASSERT_EQ(quenmoor_enable_flush_to_zero(), 0);
        flushed = renders();
    });
    worker.join();
    // A failed assertion in the worker only leaves its lambda, with flushed still empty; this
    // stops the test before it is indexed.
    ASSERT_EQ(flushed.size(), 3u);
    EXPECT_EQ(flushed[0], plain[0]);
    for (size_t i = 0; i < flushed[1].size(); ++i) {
        ASSERT_FALSE(std::isnan(flushed[1][i]));
        // Results below the smallest normal double are flushed; normal ones are the same.
        if (plain[1][i] >= std::numeric_limits<double>::min()) {
            EXPECT_EQ(flushed[1][i], plain[1][i]);
        }
    }
    // The expected denorm_min is itself subnormal and may become 0 here, so only finiteness is
    // required.
    for (double x : flushed[2])
        ASSERT_TRUE(std::isfinite(x));
}

TEST(RangeNoise, RenderingAThousandBlocksAllocatesNothing) {
    GeneratorHarness harness;
    // Built before counting starts, as construction allocates. One lower bound is itself a
    // generator, between -1 and 0, so reading a moving bound is covered too.
    const std::vector<std::shared_ptr<GeneratorBase>> generators = {
        make<ExpRandNoise::Audio>(0.01, 1.0, uint64_t{1}, 1.0, 0.0),
        make<ExpRandNoise::Control>(0.01, 1.0, uint64_t{1}, 1.0, 0.0),
        make<HpRandNoise::Audio>(-1.0, 1.0, uint64_t{1}, 1.0, 0.0),
        make<HpRandNoise::Control>(-1.0, 1.0, uint64_t{1}, 1.0, 0.0),
        make<LpRandNoise::Audio>(make<HpRandNoise::Control>(-1.0, 0.0, uint64_t{2}, 1.0, 0.0), 1.0,
                                 uint64_t{1}, 1.0, 0.0),
        make<LpRandNoise::Control>(-1.0, 1.0, uint64_t{1}, 1.0, 0.0),
        make<MeanRandNoise::Audio>(-1.0, 1.0, uint64_t{1}, 1.0, 0.0),
        make<MeanRandNoise::Control>(-1.0, 1.0, uint64_t{1}, 1.0, 0.0),
    };
    const QuenmoorTest::AllocationCounts counts =
        harness.allocationsWhilePulling(generators, std::vector<int64_t>(1000, 512));
    EXPECT_EQ(counts.allocations, 0);
    // Releasing memory can block the audio thread just as allocating can, so both counts must be
    // 0.
    EXPECT_EQ(counts.frees, 0);
}
