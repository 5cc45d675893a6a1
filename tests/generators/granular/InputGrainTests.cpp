// InputGrain: grains read back from the capture ring of a counting input, so that every output sample shows
// how far behind the input a grain reads; the draws taken at every trigger; constant and channel-less
// inputs; the capture-size bounds; and the audio thread's allocations.

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/generators/granular/GranularErrors.hpp"
#include "QuenmoorSynth/generators/granular/InputGrain.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"
#include "QuenmoorSynth/services/QuenmoorRandom.hpp"

#include "GranularTestSupport.hpp"
#include "tests/support/AllocationTrap.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorGranularTest;
using QuenmoorTest::Channels;
using QuenmoorTest::GeneratorHarness;

namespace {

const double notANumber = std::numeric_limits<double>::quiet_NaN();

std::shared_ptr<QuenmoorBuffer> flatWindow() {
    auto window = std::make_shared<QuenmoorBuffer>(4, 1);
    window->fill(1.0);
    return window;
}

struct Capture {
    ValidGeneratorInput input = sequence(counting(300000));
    ValidGeneratorInput position = 0.0;
    ValidGeneratorInput positionSpread = 0.0;
    ValidGeneratorInput duration = 0.1;
    ValidGeneratorInput amp = 1.0;
    /// All to the left: gains exactly 1 and 0.
    ValidGeneratorInput pan = -1.0;
    ValidGeneratorInput pitchRatio = 1.0;
    ValidGeneratorInput pitchDispersion = 0.0;
    std::optional<ValidGeneratorInput> density = ValidGeneratorInput(0.1);
    std::shared_ptr<QuenmoorBuffer> window = flatWindow();
    int64_t captureSize = 1000;
    TableInterpolation interpolation = TableInterpolation::linear;
    std::optional<uint64_t> seed = 3;

    std::shared_ptr<InputGrain> make() const {
        return QuenmoorSynth::make<InputGrain>(input, position, positionSpread, duration, amp, pan,
                                               pitchRatio, pitchDispersion, density, window, captureSize,
                                               interpolation, seed, 1.0, 0.0);
    }
};

} // namespace

// Position 0 reads the input sample written in the same sample: the input in time. Position 1 reads
// captureSize − 2 samples behind it; the ring starts silent.
TEST(InputGrain, PositionIsTheDistanceBehindTheInput) {
    const auto inTime = GeneratorHarness().renderChannel(Capture{}.make(), {1, 7, 63, 64, 65, 511, 512});
    for (size_t i = 0; i < inTime.size(); ++i)
        ASSERT_EQ(inTime[i], static_cast<double>(i)) << i;

    const auto late = GeneratorHarness().renderChannel(Capture{.position = 1.0}.make(), blocksOf(2048));
    for (size_t i = 0; i < late.size(); ++i)
        ASSERT_EQ(late[i], i < 998 ? 0.0 : static_cast<double>(i - 998)) << i;

    // Half way: q × (captureSize − 1) = 499.5 samples back, read between two input samples.
    const auto half = GeneratorHarness().renderChannel(Capture{.position = 0.5}.make(), blocksOf(1024));
    EXPECT_EQ(half[498], 0.0);
    EXPECT_EQ(half[499], 0.5);
    EXPECT_EQ(half[600], 101.5);

    // The published capture size, 131072 frames: position 1 plays the input 131070 samples late.
    const auto published = GeneratorHarness().renderChannel(
        Capture{.position = 1.0, .duration = 3.0, .captureSize = quenmoorInputGrainSize}.make(),
        blocksOf(131072 + 512));
    EXPECT_EQ(published[131069], 0.0);
    EXPECT_EQ(published[131070], 0.0);
    EXPECT_EQ(published[131071], 1.0);
    EXPECT_EQ(published[131500], 430.0);
}

TEST(InputGrain, RatesAndInterpolation) {
    const auto slow = GeneratorHarness().renderChannel(Capture{.pitchRatio = 0.5}.make(), {512});
    for (size_t i = 0; i < 512; ++i)
        ASSERT_EQ(slow[i], 0.5 * static_cast<double>(i)) << i;
    // Twice as fast from 200 samples back: at sample i the grain reads input sample 2i − 199 (silence before
    // the input began), reaches the current sample at 199, then runs ahead of the head into what the ring
    // held a lap earlier (silence during the first lap).
    const auto fast = GeneratorHarness().renderChannel(
        Capture{.position = 200.0 / 999.0, .pitchRatio = 2.0}.make(), blocksOf(1536));
    EXPECT_NEAR(fast[0], 0.0, 1e-6);
    EXPECT_NEAR(fast[150], 101.0, 1e-6);
    EXPECT_NEAR(fast[199], 199.0, 1e-6);
    EXPECT_NEAR(fast[300], 0.0, 1e-6);
    EXPECT_NEAR(fast[1000], 801.0, 1e-6);
    const auto linear = GeneratorHarness().renderChannel(Capture{.position = 0.3}.make(), blocksOf(2048));
    const auto cubic = GeneratorHarness().renderChannel(
        Capture{.position = 0.3, .interpolation = TableInterpolation::cubic}.make(), blocksOf(2048));
    const auto none = GeneratorHarness().renderChannel(
        Capture{.position = 0.3, .interpolation = TableInterpolation::none}.make(), blocksOf(2048));
    // q × 999 = 299.7 samples behind the head, which is one past the current sample: input sample i − 298.7.
    EXPECT_NEAR(linear[1000], 701.3, 1e-9);
    EXPECT_EQ(none[1000], 701.0);
    EXPECT_NEAR(cubic[1000], 701.3, 1e-9); // Catmull-Rom is exact on a ramp
}

// Three draws at every trigger, a fourth only for a grain that starts: 86 triggers in 4096 samples at a hop
// of 48, of which 64 start grains.
TEST(InputGrain, DrawsThreeTimesAtEveryTriggerEvenWithAFullPool) {
    const auto grain = Capture{.positionSpread = 0.2, .density = ValidGeneratorInput(1000.0)}.make();
    GeneratorHarness().render(grain, blocksOf(4096));
    EXPECT_EQ(grain->_pool._activeCount, 64);
    uint64_t state = 3;
    for (int k = 0; k < 86 * 3 + 64; ++k)
        state = QuenmoorRandom::step(state);
    EXPECT_EQ(grain->_rngState, state);
}

TEST(InputGrain, ConstantAndChannelLessInputs) {
    const auto constant = GeneratorHarness().renderChannel(Capture{.input = 0.5}.make(), {100, 412});
    for (double value : constant)
        ASSERT_EQ(value, 0.5);
    const auto none = GeneratorHarness().renderChannel(
        Capture{.input = make<SequenceSource>(std::vector<double>{1.0}, true)}.make(), {512});
    for (double value : none)
        ASSERT_EQ(value, 0.0);
}

// Unusable values: a NaN position counts as 1, a non-finite rate as 0, a rate beyond one ring per sample
// keeps the phase inside the ring.
TEST(InputGrain, UnusableValuesStayInsideTheRing) {
    const auto nanPosition =
        GeneratorHarness().renderChannel(Capture{.position = notANumber}.make(), blocksOf(1024));
    EXPECT_EQ(nanPosition[998], 0.0);
    EXPECT_EQ(nanPosition[999], 1.0);
    const auto held = GeneratorHarness().renderChannel(Capture{.pitchRatio = notANumber}.make(), {512});
    for (double value : held)
        ASSERT_EQ(value, 0.0);
    for (const double rate : {1e300, -1e300, 12345.678}) {
        const auto grain = Capture{.pitchRatio = rate}.make();
        for (double value : GeneratorHarness().renderChannel(grain, blocksOf(2048)))
            ASSERT_TRUE(std::isfinite(value)) << rate;
        const double phase = grain->_pool._grains[0].phase;
        EXPECT_TRUE(phase >= 0.0 && phase < 1000.0) << rate << " " << phase;
    }
}

// Capture sizes from user input are bounded: refused with an exception before the ring is allocated.
TEST(InputGrain, CaptureSizesOutsideTheBoundsAreRefused) {
    for (const int64_t size : {int64_t{3}, int64_t{0}, int64_t{-4}, granularMaxCaptureSize + 1,
                               std::numeric_limits<int64_t>::max()}) {
        try {
            Capture{.captureSize = size}.make();
            ADD_FAILURE() << "took " << size;
        } catch (const GranularError& error) {
            EXPECT_EQ(error.kind(), GranularError::Kind::captureSize);
        }
    }
    try {
        Capture{.captureSize = 3}.make();
    } catch (const GranularError& error) {
        EXPECT_STREQ(error.what(),
                     "InputGrain cannot capture 3 frames: the ring must hold 4 to 16777216 frames");
    }
    EXPECT_EQ(Capture{.captureSize = 4}.make()->_captureBuf->count(), 4);
    EXPECT_EQ(Capture{.captureSize = granularMaxCaptureSize}.make()->_captureBuf->count(),
              granularMaxCaptureSize);
}

TEST(InputGrain, RenderingAThousandBlocksAllocatesNothing) {
    GeneratorHarness harness;
    const auto noise = sequence(whiteNoise(4096, 1.0));
    const std::vector<std::shared_ptr<GeneratorBase>> generators = {
        Capture{.input = noise,
                .positionSpread = 0.5,
                .pan = 0.0,
                .pitchDispersion = 0.3,
                .density = ValidGeneratorInput(sequence({900.0, 30.0})),
                .window = nullptr}
            .make(),
        Capture{.input = 0.25,
                .position = sequence({0.1, 0.9}),
                .duration = 0.02,
                .pitchRatio = -1.5,
                .density = std::nullopt,
                .captureSize = quenmoorInputGrainSize,
                .interpolation = TableInterpolation::cubic}
            .make(),
    };
    const QuenmoorTest::AllocationCounts counts =
        harness.allocationsWhilePulling(generators, std::vector<int64_t>(1000, 512));
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.frees, 0);
}
