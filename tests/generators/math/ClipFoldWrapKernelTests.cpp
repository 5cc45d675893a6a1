/*
 * Checks the clip, fold and wrap kernels directly, without building generators. Each rule is held
 * as a pair of function pointers, one for a single value and one for a block, so a test can send
 * the same input through both forms. Worked values fix the results at the limits, for equal or
 * crossed limits and for NaN; after that the value form serves as the reference for the block
 * form. Output elements filled with 99 behind the requested count show whether a block wrote too
 * far.
 */
#include "QuenmoorSynth/generators/math/ClipFoldWrap.hpp"

#include "MathTestSupport.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorMathTest;

namespace {

struct BoundingRule {
    const char* family;
    double (*value)(double, double, double);
    void (*samples)(double*, ChannelView, int64_t, double, double);
};

const BoundingRule clipRule = {"Clip", &ClipKernel::value, &ClipKernel::samples};
const BoundingRule foldRule = {"Fold", &FoldKernel::value, &FoldKernel::samples};
const BoundingRule wrapRule = {"Wrap", &WrapKernel::value, &WrapKernel::samples};

struct Row {
    BoundingRule rule;
    double x, lo, hi;
    double expected;
};

// A value more than one width outside is reflected repeatedly: 3.5 in [-1, 1] folds at 1 to -1.5,
// then at -1 to -0.5. Crossed limits are not swapped first, so each rule has its own result for
// them: clip gives lo, fold returns x, and wrap still wraps.
const std::vector<Row> rows = {
    {clipRule, 1.5, -1, 1, 1},
    {clipRule, -3, -1, 1, -1},
    {clipRule, 0.25, -1, 1, 0.25},
    {clipRule, 1, -1, 1, 1},
    {clipRule, -1, -1, 1, -1},
    {clipRule, 0.3, 1, -1, 1},           // lo > hi gives lo
    {clipRule, -5, 1, -1, 1},            //
    {clipRule, 5, 0.5, 0.5, 0.5},        // lo = hi gives lo
    {clipRule, notANumber, -1, 1, 1},    // a NaN sample goes to hi
    {clipRule, 0.3, -1, notANumber, -1}, // a NaN hi gives lo
    {clipRule, 0.3, notANumber, 1, notANumber},
    {clipRule, 0, 0.5, 1, 0.5},
    {foldRule, 1.25, -1, 1, 0.75},
    {foldRule, -1.5, -1, 1, -0.5},
    {foldRule, 3.5, -1, 1, -0.5},
    {foldRule, 0.5, -1, 1, 0.5},
    {foldRule, 1, -1, 1, 1},        // x = hi
    {foldRule, 3, -1, 1, -1},       // x = lo + 2 (hi - lo)
    {foldRule, 0.7, 0.5, 0.5, 0.7}, // hi = lo passes through
    {foldRule, 0.7, 1, -1, 0.7},    // hi < lo passes through
    {foldRule, 4.5, notANumber, 1, 4.5},
    {foldRule, 4.5, -1, notANumber, 4.5},
    {foldRule, notANumber, -1, 1, notANumber},
    {wrapRule, 1.25, 0, 1, 0.25},
    {wrapRule, -0.25, 0, 1, 0.75},
    {wrapRule, 1, 0, 1, 0}, // x = hi maps to lo
    {wrapRule, 0, 0, 1, 0},
    {wrapRule, 3.3, 2, 2, 3.3}, // hi = lo passes through
    {wrapRule, 1.5, 1, 0, 0.5}, // lo > hi wraps into (0, 1]
    {wrapRule, 0, 1, 0, 1},
    {wrapRule, 0.5, notANumber, 1, notANumber},
    {wrapRule, 0.5, 0, notANumber, notANumber},
};

} // namespace

TEST(ClipFoldWrapKernels, ValueAndBlockFormsGiveTheWorkedValues) {
    for (const Row& row : rows) {
        // Some rows expect NaN, which is unequal to itself, so EXPECT_EQ could not check them.
        EXPECT_TRUE(sameDouble(row.rule.value(row.x, row.lo, row.hi), row.expected))
            << row.rule.family << " of " << row.x << " in [" << row.lo << ", " << row.hi << "]";
        // No row expects 12345, so a block form that writes nothing fails the check below.
        double out = 12345.0;
        row.rule.samples(&out, ChannelView{&row.x, 1}, 1, row.lo, row.hi);
        EXPECT_TRUE(sameDouble(out, row.expected))
            << row.rule.family << " block of " << row.x << " in [" << row.lo << ", " << row.hi << "]";
    }
}

// The view holds one frame while four are requested, so frames 1 to 3 have no sample and count as
// 0. That 0 still goes through the rule: fold reflects it at 0.5 to 1, and wrap adds the width
// 0.75 to reach 0.75.
TEST(ClipFoldWrapKernels, MissingFramesAreBoundedZeros) {
    const double signal[] = {2.0};
    const struct {
        BoundingRule rule;
        double lo, hi, fromZero;
    } cases[] = {
        {clipRule, 0.5, 1, 0.5}, {foldRule, 0.5, 1, 1}, {wrapRule, 0.25, 1, 0.75}, {foldRule, -1, 1, 0}};
    for (const auto& c : cases) {
        std::vector<double> out(5, 99.0);
        c.rule.samples(out.data(), ChannelView{signal, 1}, 4, c.lo, c.hi);
        EXPECT_TRUE(sameDouble(out[0], c.rule.value(2.0, c.lo, c.hi))) << c.rule.family;
        for (int i = 1; i < 4; ++i)
            EXPECT_TRUE(sameDouble(out[i], c.fromZero)) << c.rule.family << " frame " << i;
        EXPECT_EQ(out[4], 99.0) << c.rule.family << " wrote past count";
    }
}

// Folding and wrapping keep a wild signal inside the range (up to rounding at the top edge of Wrap).
TEST(ClipFoldWrapKernels, OutputsStayInsideTheRange) {
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> distribution(-40.0, 40.0);
    std::vector<double> signal(512);
    for (double& x : signal)
        x = distribution(random);
    // The width is 2.25, so a sample near 40 lies about 17 widths above hi and needs many
    // reflections or wraps, not just one.
    const double lo = -0.75, hi = 1.5;
    std::vector<double> clipped(512), folded(512), wrapped(512);
    ClipKernel::samples(clipped.data(), ChannelView{signal.data(), 512}, 512, lo, hi);
    FoldKernel::samples(folded.data(), ChannelView{signal.data(), 512}, 512, lo, hi);
    WrapKernel::samples(wrapped.data(), ChannelView{signal.data(), 512}, 512, lo, hi);
    for (int i = 0; i < 512; ++i) {
        EXPECT_GE(clipped[i], lo);
        EXPECT_LE(clipped[i], hi);
        EXPECT_GE(folded[i], lo);
        EXPECT_LE(folded[i], hi);
        EXPECT_GE(wrapped[i], lo);
        EXPECT_LE(wrapped[i], hi);
    }
}

TEST(ClipFoldWrapKernels, BlockFormMatchesTheValueFormAtEveryLength) {
    std::mt19937_64 random(5);
    std::uniform_real_distribution<double> distribution(-5.0, 5.0);
    std::vector<double> signal(512);
    for (double& x : signal)
        x = distribution(random);
    // Counts of 7 and more reach this NaN; the shorter ones stop before it.
    signal[6] = notANumber;
    for (const BoundingRule& rule : {clipRule, foldRule, wrapRule}) {
        for (int64_t count : {1, 3, 4, 5, 7, 63, 64, 65, 511, 512}) {
            std::vector<double> out(512, 99.0);
            rule.samples(out.data(), ChannelView{signal.data(), 512}, count, -1.0, 0.5);
            for (int64_t i = 0; i < count; ++i) {
                ASSERT_TRUE(sameDouble(out[i], rule.value(signal[i], -1.0, 0.5)))
                    << rule.family << " count " << count << " frame " << i;
            }
            // At 512 the count fills the whole vector, and out[512] would be a read past its end.
            if (count < 512) {
                EXPECT_EQ(out[count], 99.0) << rule.family << " wrote past count";
            }
        }
    }
}
