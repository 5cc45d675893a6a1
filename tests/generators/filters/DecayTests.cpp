/*
 * Checks the one-pole integrators with a decay time and the DC blocker, at audio rate and at
 * control rate, against recursions worked by hand. An impulse exposes the coefficient directly,
 * since output n is its nth power, while constant inputs show the limits. Several tests render one
 * generator more than once or in uneven segments, because its memory must carry over; others set
 * or read that memory directly. Exact comparisons write the arithmetic in the generator's own
 * order so that rounding agrees.
 */
#include "QuenmoorSynth/generators/filters/Decay.hpp"
#include "QuenmoorSynth/generators/filters/FilterInputs.hpp"
#include "QuenmoorSynth/generators/filters/LeakDC.hpp"

#include "FilterTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorFilterTest;
using QuenmoorTest::GeneratorHarness;

namespace {

// `length` must be at least 1, because the first sample is written without a check.
std::vector<double> impulse(size_t length) {
    std::vector<double> samples(length, 0.0);
    samples[0] = 1.0;
    return samples;
}

} // namespace

// An impulse falls to 0.001 after decayTime seconds.
TEST(Decay, ImpulseFallsSixtyDecibelsInTheDecayTime) {
    GeneratorHarness harness;
    const auto decay = make<Decay::Audio>(sequence(impulse(1000)), 0.01, 1.0, 0.0);
    // The uneven segments add up to 600 samples, so sample 480 is reached only after several
    // boundaries; memory lost at any of them would break the decay.
    const auto out = harness.renderChannel(decay, {1, 7, 63, 64, 65, 300, 100});
    // 0.01 s is 480 samples and 6.9078 is ln 1000, so c^480 = 0.001.
    const double c = std::exp(-6.907755278982137 / 480.0);
    EXPECT_EQ(out[0], 1.0);
    EXPECT_EQ(out[1], c);
    EXPECT_EQ(out[2], c * c);
    EXPECT_NEAR(out[480], 0.001, 1e-15);
}

TEST(Decay, ConstantInputGrowsTowardsItsUnnormalisedLimit) {
    GeneratorHarness harness;
    const auto out = harness.renderChannel(make<Decay::Audio>(1.0, 1e-3, 1.0, 0.0), {512, 512, 512});
    // The recursion is y = x + c·y1 with no scaling of the input. Here c is about 0.866, so a
    // constant 1 settles near 7.46, well above the input.
    const double c = sixtyDecibelCoefficient(1e-3, 48000.0);
    EXPECT_NEAR(out.back(), 1.0 / (1.0 - c), 1e-9);
    EXPECT_GT(out.back(), 5.0);
}

TEST(Decay, NonPositiveOrNaNTimePassesTheInput) {
    for (double time : {0.0, -1.0, notANumber}) {
        GeneratorHarness harness;
        EXPECT_EQ(harness.renderChannel(make<Decay::Audio>(sequence({3, -1, 2}), time, 1.0, 0.0), {3}),
                  (std::vector<double>{3, -1, 2}))
            << time;
    }
}

TEST(Decay, TailBelowTheGuardEndsExactly) {
    GeneratorHarness harness;
    const auto decay = make<Decay::Audio>(sequence(impulse(1 << 20)), 1e-3, 1.0, 0.0);
    std::vector<double> out;
    // These 20480 samples span over 400 decay times. Multiplication alone might not reach 0, since
    // the smallest doubles can round back to themselves, so the exact zero below depends on the
    // guard.
    for (int block = 0; block < 40; ++block)
        out = harness.renderChannel(decay, {512});
    EXPECT_EQ(decay->y1, 0.0);
    EXPECT_EQ(out.back(), 0.0);
}

TEST(Decay, GeneratorTimeIsReadPerSample) {
    GeneratorHarness harness;
    // The first time differs from the rest, so using it for the whole block would give another
    // out[1]. It does not affect out[0], where there is no memory yet to decay.
    const auto times = sequence({1e-4, 1e-3, 1e-3, 1e-3});
    const auto out = harness.renderChannel(make<Decay::Audio>(sequence(impulse(8)), times, 1.0, 0.0), {4});
    const double c1 = sixtyDecibelCoefficient(1e-3, 48000.0);
    EXPECT_EQ(out[0], 1.0);
    EXPECT_EQ(out[1], c1);
    EXPECT_EQ(out[3], c1 * c1 * c1);
}

TEST(Decay2, ImpulseBecomesAnAttackDecayEnvelope) {
    struct Row {
        double attack, decay;
    };
    for (const Row& row : std::vector<Row>{{1e-3, 1e-2}, {1e-2, 1e-3}, {1e-3, 1e-3}, {0.0, 1e-2}}) {
        GeneratorHarness harness;
        const auto out = harness.renderChannel(
            make<Decay2::Audio>(sequence(impulse(600)), row.attack, row.decay, 1.0, 0.0), {300, 300});
        // The output is a decay with cD minus a decay with cA. Both start at 1, so the first
        // sample is 0 and sample n is cD^n - cA^n. A time of 0 gives coefficient 0, and an attack
        // longer than the decay turns the envelope negative.
        const double cA = sixtyDecibelCoefficient(row.attack, 48000),
                     cD = sixtyDecibelCoefficient(row.decay, 48000);
        EXPECT_EQ(out[0], 0.0);
        EXPECT_EQ(out[1], cD - cA);
        EXPECT_EQ(out[2], cD * cD - cA * cA);
        if (row.attack == row.decay) {
            EXPECT_EQ(peakFrom(out, 0), 0.0);
        }
        if (row.attack < row.decay) {
            // rises to a peak, then falls: a percussive envelope, positive throughout
            const size_t peakAt = static_cast<size_t>(std::max_element(out.begin(), out.end()) - out.begin());
            EXPECT_GT(peakAt, 0u);
            EXPECT_LT(out.back(), out[peakAt]);
            EXPECT_GE(*std::min_element(out.begin(), out.end()), 0.0);
        }
        if (row.attack > row.decay) {
            EXPECT_LT(out[10], 0.0);
        }
    }
}

TEST(Decay, ControlIntegratesOneValuePerSegment) {
    GeneratorHarness harness;
    const auto decay = make<Decay2::Control>(1.0, 0.0, 0.1, 1.0, 0.0);
    // At control rate the memory steps once per 512-sample control period, so 0.1 s is 9.375 steps
    // and cD is about 0.479. The segments rendered here are 64 long, which does not change the
    // coefficient.
    const double cD = std::exp(-6.907755278982137 / (0.1 * 48000.0 / 512.0));
    EXPECT_EQ(harness.renderChannel(decay, {64}), std::vector<double>(64, 0.0)); // 1 - 1
    EXPECT_EQ(harness.renderChannel(decay, {64}), std::vector<double>(64, (cD + 1.0) - 1.0));
    EXPECT_EQ(decay->previousOutputValue, (cD + 1.0) - 1.0);
    const auto single = make<Decay::Control>(1.0, 0.0, 3.0, 0.0);
    harness.renderChannel(single, {0}); // an empty segment still steps
    // The memory holds the value before the multiply of 3.
    EXPECT_EQ(single->y1, 1.0);
}

TEST(LeakDC, WorkedValues) {
    struct Row {
        std::vector<double> input;
        double coef;
        std::vector<double> expected;
    };
    // Each output is x - x1 + coef·y1. In the first row that is 2, then 2 - 2 + 0.5·2 = 1, then
    // 0.5 and 0.25.
    const std::vector<Row> rows = {
        {{2, 2, 2, 2}, 0.5, {2, 1, 0.5, 0.25}}, // a constant decays away
        {{1, 4, 2, 2}, 0.0, {1, 3, -2, 0}},     // coefficient 0: first difference
        {{1, 4, 2, 2}, 1.0, {1, 4, 2, 2}},      // coefficient 1: the input itself
        {{1, 1, 1, 1}, 2.0, {1, 2, 4, 8}},      // above 1: grows, nothing limits it
    };
    for (const Row& row : rows) {
        GeneratorHarness harness;
        EXPECT_EQ(harness.renderChannel(make<LeakDC::Audio>(sequence(row.input), row.coef, 1.0, 0.0), {4}),
                  row.expected)
            << row.coef;
    }
    EXPECT_EQ(leakDCDefaultAudioCoef, 0.995);
    EXPECT_EQ(leakDCDefaultControlCoef, 0.9);
}

// A coefficient from a generator is held within -1 … 1; a number is used as given (above). A moment past 1
// (0.1 s of a control spike) grew the memory by its power over the moment: at control rate the output was
// still off by 1e70 two seconds later, and a coefficient of 0.9 took some 20 s to bring it back.
TEST(LeakDC, ACoefficientFromAGeneratorIsHeldWithinUnity) {
    GeneratorHarness harness;
    // Held coefficients are 0, 1, -1 and 1. The input adds 2 once and then no difference, so the
    // output goes 2, 2, -2, -2.
    EXPECT_EQ(harness.renderChannel(make<LeakDC::Audio>(2.0, sequence({0.0, 2.0, -3.0, 1e9}), 1.0, 0.0), {4}),
              (std::vector<double>{2, 2, -2, -2}));
    for (const double spike : {2.0, 1e9, -1e9}) {
        std::vector<double> coef(48000 * 3, leakDCDefaultControlCoef);
        // The spike lasts 4800 samples, 0.1 s, and leaves almost two seconds for the output to die
        // away.
        std::fill(coef.begin() + 48000, coef.begin() + 52800, spike);
        const auto leak = make<LeakDC::Control>(1.0, sequence(coef), 1.0, 0.0);
        const auto out = GeneratorHarness().renderChannel(leak, std::vector<int64_t>(coef.size() / 512, 512));
        for (size_t i = 0; i < out.size(); ++i)
            ASSERT_TRUE(std::abs(out[i]) <= 1.0) << spike << " sample " << i;
        EXPECT_LT(std::abs(out.back()), 1e-6) << spike;
    }
}

TEST(LeakDC, MissingInputReadsAsZerosAndBecomesTheInputMemory) {
    GeneratorHarness harness;
    const auto none = make<SequenceSource>(std::vector<double>{1}, true);
    const auto leak = make<LeakDC::Audio>(none, 0.0, 1.0, 0.0);
    // With coefficient 0 only the input difference remains: the first zero gives 0 - 3 = -3, and
    // from then on the memory is 0 as well.
    leak->x1 = 3.0;
    EXPECT_EQ(harness.renderChannel(leak, {3}), (std::vector<double>{-3, 0, 0}));
    EXPECT_EQ(leak->x1, 0.0);
}

TEST(LeakDC, GeneratorCoefficientPerSampleAndControlSteps) {
    GeneratorHarness harness;
    const auto coefs = sequence({0.0, 1.0, 0.5, 0.0});
    EXPECT_EQ(harness.renderChannel(make<LeakDC::Audio>(2.0, coefs, 1.0, 0.0), {4}),
              (std::vector<double>{2, 2, 1, 0}));
    const auto control = make<LeakDC::Control>(2.0, 0.5, 1.0, 0.0);
    EXPECT_EQ(harness.renderChannel(control, {10}), std::vector<double>(10, 2.0));
    // One step per segment, whatever its length: 2 - 2 + 0.5·2 = 1 for all ten samples.
    EXPECT_EQ(harness.renderChannel(control, {10}), std::vector<double>(10, 1.0));
    EXPECT_EQ(control->previousOutputValue, 1.0);
}
