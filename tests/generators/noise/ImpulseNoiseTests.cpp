// Dust, Dust2 and Crackle: the worked impulses and recurrences, the densities that never or always fire, the
// control rate's one chance per segment, and no allocation on the audio thread.

#include "QuenmoorSynth/generators/noise/ImpulseNoises.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"

#include "tests/support/AllocationTrap.hpp"
#include "tests/support/GeneratorHarness.hpp"
#include "tests/support/SequenceSource.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace QuenmoorSynth;
using QuenmoorTest::GeneratorHarness;

namespace {

std::vector<double> render(const ValidGeneratorInput& generator, int64_t n) {
    std::vector<int64_t> segments(static_cast<size_t>(n / 512), 512);
    if (n % 512) segments.push_back(n % 512);
    GeneratorHarness harness;
    return harness.renderChannel(generator, segments);
}

struct Impulse {
    size_t at;
    double height;
};

std::vector<Impulse> impulses(const std::vector<double>& samples) {
    std::vector<Impulse> found;
    for (size_t i = 0; i < samples.size(); ++i)
        if (samples[i] != 0.0) found.push_back({i, samples[i]});
    return found;
}

} // namespace

TEST(ImpulseNoise, DustFiresAtTheWorkedSamples) {
    EXPECT_EQ(make<Dust::Audio>(10.0, uint64_t{0}, 1.0, 0.0)->rngState, 0x7FBDBEE990A42F0BULL);
    EXPECT_EQ(make<Dust::Control>(10.0, uint64_t{0}, 1.0, 0.0)->rngState, 0x3F4C5F0ED4E00D29ULL);
    EXPECT_EQ(make<Dust2::Audio>(10.0, uint64_t{0}, 1.0, 0.0)->rngState, 0x7FBDBEE890A42F0BULL);
    EXPECT_EQ(make<Dust2::Control>(10.0, uint64_t{0}, 1.0, 0.0)->rngState, 0x2E5D4E1FC5F11C38ULL);

    const auto dust = impulses(render(make<Dust::Audio>(10.0, uint64_t{0}, 1.0, 0.0), 48000));
    ASSERT_EQ(dust.size(), 7u);
    EXPECT_EQ(dust[0].at, 3320u);
    EXPECT_EQ(dust[1].at, 21830u);
    EXPECT_EQ(dust[2].at, 22952u);
    EXPECT_EQ(dust[0].height, 6.164261051965435e-06);
    EXPECT_EQ(dust[1].height, 0.000146974762765125);
    EXPECT_EQ(dust[2].height, 0.00012700029074333446);

    const auto dust2 = impulses(render(make<Dust2::Audio>(10.0, uint64_t{0}, 1.0, 0.0), 48000));
    ASSERT_EQ(dust2.size(), 12u);
    EXPECT_EQ(dust2[0].at, 1297u);
    EXPECT_EQ(dust2[1].at, 4846u);
    EXPECT_EQ(dust2[2].at, 11297u);
    EXPECT_EQ(dust2[0].height, -0.9997947808878028);
    EXPECT_EQ(dust2[1].height, -0.9999197566094233);
    EXPECT_EQ(dust2[2].height, -0.999884488391578);
}

TEST(ImpulseNoise, DensityOfTheSampleRateFiresEveryDraw) {
    EXPECT_EQ(render(make<Dust::Audio>(48000.0, uint64_t{0}, 1.0, 0.0), 3),
              (std::vector<double>{0.3211910266875498, 0.8907349597847746, 0.4541395711284525}));
    EXPECT_EQ(render(make<Dust2::Audio>(48000.0, uint64_t{0}, 1.0, 0.0), 3),
              (std::vector<double>{-0.8536463405939274, 0.5007062930052835, -0.10261776844717163}));
}

TEST(ImpulseNoise, DensitiesThatNeverFire) {
    for (double density : {0.0, -5.0, std::nan("")}) {
        SCOPED_TRACE(density);
        for (double x : render(make<Dust::Audio>(density, uint64_t{1}, 1.0, 0.5), 2048))
            ASSERT_EQ(x, 0.5);
        for (double x : render(make<Dust2::Control>(density, uint64_t{1}, 1.0, 0.0), 2048))
            ASSERT_EQ(x, 0.0);
    }
}

TEST(ImpulseNoise, ControlRateHasOneChancePerSegment) {
    // Density of the sample rate fires on every segment's single draw; the ramp reaches it at the end.
    auto dust = make<Dust::Control>(48000.0, uint64_t{4}, 1.0, 0.0);
    uint64_t state = dust->rngState;
    GeneratorHarness harness;
    for (int block = 0; block < 3; ++block) {
        const double u = QuenmoorRandom::unit(state);
        const auto samples = harness.pull(dust, 512);
        EXPECT_NEAR(samples[0][511], u, 1e-15);
        EXPECT_EQ(dust->_rampTarget, u);
    }
    // A generator density is read from its first sample of the segment: at least the sample rate here.
    auto followed =
        make<Dust2::Control>(make<Dust::Audio>(48000.0, uint64_t{1}, 1e6, 48000.0), uint64_t{4}, 1.0, 0.0);
    EXPECT_TRUE(followed->densityIsGenerator);
    EXPECT_NE(render(followed, 512).back(), 0.0);
}

TEST(ImpulseNoise, CrackleFollowsItsRecurrence) {
    EXPECT_EQ(render(make<Crackle::Audio>(1.5, 1.0, 0.0), 4),
              (std::vector<double>{-0.20000000000000007, -0.5, -0.8500000000000001, -0.6249999999999999}));
    EXPECT_EQ(render(make<Crackle::Audio>(1.0, 1.0, 0.0), 6),
              (std::vector<double>{-0.5, -0.8, -0.6, -0.8999999999999999, -0.6, -0.8}));
    for (double x : render(make<Crackle::Audio>(1.5, 1.0, 0.0), 48000))
        ASSERT_TRUE(x >= -1.0 && x <= 1.0);
}

TEST(ImpulseNoise, CrackleAtTwoPointOneOverflowsThenStartsAgainFromItsFirstValues) {
    const auto samples = render(make<Crackle::Audio>(2.1, 1.0, 0.0), 4096);
    // Ordinals 2255 to 2257 (counted from 1) are infinite, the rest of that block is not a number.
    for (size_t i = 0; i < 2254; ++i)
        ASSERT_TRUE(std::isfinite(samples[i])) << i;
    for (size_t i = 2254; i < 2257; ++i)
        EXPECT_TRUE(std::isinf(samples[i])) << i;
    for (size_t i = 2257; i < 2560; ++i)
        ASSERT_TRUE(std::isnan(samples[i])) << i;
    // After that block the recurrence starts again from y1 = 0.3, y2 = 0: the same values as from the start.
    for (size_t i = 2560; i < samples.size(); ++i)
        ASSERT_EQ(samples[i], samples[i - 2560]) << i;
}

TEST(ImpulseNoise, CrackleControlStepsOncePerSegment) {
    auto crackle = make<Crackle::Control>(1.0, 1.0, 0.0);
    GeneratorHarness harness;
    const double expected[] = {-0.5, -0.8, -0.6};
    for (double value : expected) {
        const auto samples = harness.pull(crackle, 100);
        EXPECT_NEAR(samples[0][99], value, 1e-15);
        EXPECT_EQ(crackle->_rampTarget, value);
    }
}

// A moment's chaos spike (0.1 s of a value far past the musical range) leaves the control-rate recurrence,
// which steps once a segment, large; its linear part neither grows nor shrinks, so it only walked back by
// 0.05 a step and the output stayed off its range for 16 to 24 s. It starts again from its first values
// instead: from a second after the spike on, every output lies in [-1, 1] again and still moves.
TEST(ImpulseNoise, CrackleControlComesBackToItsRangeAfterAChaosSpike) {
    for (const double spike : {2.5, 4.0, 1e6, -3.0}) {
        std::vector<double> chaos(48000 * 4, 1.5);
        std::fill(chaos.begin() + 48000, chaos.begin() + 52800, spike);
        auto crackle = make<Crackle::Control>(make<QuenmoorTest::SequenceSource>(chaos), 1.0, 0.0);
        const auto out = render(crackle, static_cast<int64_t>(chaos.size()));
        double lowest = 1.0, highest = -1.0;
        for (size_t i = 48000 * 2; i < out.size(); ++i) {
            ASSERT_TRUE(out[i] >= -1.0 && out[i] <= 1.0) << spike << " sample " << i;
            lowest = std::min(lowest, out[i]);
            highest = std::max(highest, out[i]);
        }
        EXPECT_GT(highest - lowest, 0.1) << spike;
    }
}

TEST(ImpulseNoise, RenderingAThousandBlocksAllocatesNothing) {
    GeneratorHarness harness;
    const std::vector<std::shared_ptr<GeneratorBase>> generators = {
        make<Dust::Audio>(100.0, uint64_t{1}, 1.0, 0.0),
        make<Dust::Control>(make<Dust2::Audio>(5.0, uint64_t{1}, 1.0, 0.0), uint64_t{1}, 1.0, 0.0),
        make<Dust2::Control>(100.0, uint64_t{1}, 2.0, 0.0),
        make<Crackle::Audio>(1.9, 1.0, 0.0),
        make<Crackle::Control>(1.5, 0.5, 0.0),
    };
    const QuenmoorTest::AllocationCounts counts =
        harness.allocationsWhilePulling(generators, std::vector<int64_t>(1000, 512));
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.frees, 0);
}
