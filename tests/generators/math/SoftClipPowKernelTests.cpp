/*
 * Checks the SoftClip and Pow kernels directly, with no generator involved. Each worked row goes
 * through the single-value form and through a block of one sample, and both must give the same
 * double. Separate tests cover frames past the end of the signal and the shape of the SoftClip
 * curve over a sweep.
 */
#include "QuenmoorSynth/generators/math/SoftClipPow.hpp"

#include "MathTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorMathTest;

namespace {

struct Shaper {
    const char* family;
    double (*value)(double, double);
    void (*samples)(double*, ChannelView, int64_t, double);
};

const Shaper softClip = {"SoftClip", &SoftClipKernel::value, &SoftClipKernel::samples};
const Shaper power = {"Pow", &PowKernel::value, &PowKernel::samples};

struct Row {
    Shaper shaper;
    double x, parameter;
    double expected;
};

// SoftClip is tanh(drive * x) / tanh(drive), so 0.5 with drive 2 is tanh(1) / tanh(2). Input
// beyond full scale is not clamped: 100 with drive 1 gives 1 / tanh(1), which is above 1. The Pow
// rows follow std::pow, where a negative base with a fractional exponent is NaN, NaN to the power
// 0 is 1, and the sign of a zero base decides the sign of the infinity.
const std::vector<Row> rows = {
    {softClip, 0.37, 0, 0.37}, // drive 0 switches the curve off
    {softClip, -2.5, 0, -2.5},
    {softClip, 1, 1, 1}, // full scale stays at full scale
    {softClip, -1, 1, -1},
    {softClip, 1, 2, 1},
    {softClip, 1, 0.3, 1},
    {softClip, 0.5, 1, std::tanh(0.5) / std::tanh(1.0)},
    {softClip, 0.5, 2, std::tanh(1.0) / std::tanh(2.0)},
    {softClip, 0.5, -2, std::tanh(1.0) / std::tanh(2.0)}, // the curve of the drive's magnitude
    {softClip, 0, 1, 0},
    {softClip, -0.0, 1, -0.0},
    {softClip, 100, 1, 1 / std::tanh(1.0)},
    {softClip, 0.5, notANumber, notANumber},
    {softClip, notANumber, 1, notANumber},
    {power, -8, 1.0 / 3.0, notANumber},
    {power, -2, 3, -8},
    {power, 4, 0.5, 2},
    {power, 2, 10, 1024},
    {power, notANumber, 0, 1},
    {power, 0, 0, 1},
    {power, 0, -1, inf},
    {power, -0.0, -1, -inf},
    {power, 2, notANumber, notANumber},
};

} // namespace

TEST(SoftClipPowKernels, ValueAndBlockFormsGiveTheWorkedValues) {
    for (const Row& row : rows) {
        EXPECT_TRUE(sameDouble(row.shaper.value(row.x, row.parameter), row.expected))
            << row.shaper.family << " of " << row.x << " with " << row.parameter;
        double out = 12345.0;
        row.shaper.samples(&out, ChannelView{&row.x, 1}, 1, row.parameter);
        EXPECT_TRUE(sameDouble(out, row.expected))
            << row.shaper.family << " block of " << row.x << " with " << row.parameter;
    }
    // Rounded decimals check the formula independently of the std::tanh expressions in the rows.
    EXPECT_NEAR(SoftClipKernel::value(0.5, 2), 0.7900, 5e-5);
    EXPECT_NEAR(SoftClipKernel::value(1e6, 1), 1.3130, 5e-5);
    EXPECT_NEAR(SoftClipKernel::value(-1e6, 2), -1.0373, 5e-5);
}

TEST(SoftClipPowKernels, MissingFramesReadAsZero) {
    const double signal[] = {0.5};
    // fromZero is what the shaper makes of an input of 0, for instance 0^0 = 1 and 0^-1 = +inf.
    const struct {
        Shaper shaper;
        double parameter, fromZero;
    } cases[] = {{softClip, 0, 0}, {softClip, 2, 0}, {power, 0, 1}, {power, -1, inf}, {power, 2, 0}};
    for (const auto& c : cases) {
        // One sample for three requested frames leaves two missing, and the fourth slot guards
        // against writing too far.
        std::vector<double> out(4, 99.0);
        c.shaper.samples(out.data(), ChannelView{signal, 1}, 3, c.parameter);
        EXPECT_TRUE(sameDouble(out[0], c.shaper.value(0.5, c.parameter))) << c.shaper.family;
        EXPECT_TRUE(sameDouble(out[1], c.fromZero)) << c.shaper.family << " with " << c.parameter;
        EXPECT_TRUE(sameDouble(out[2], c.fromZero)) << c.shaper.family << " with " << c.parameter;
        EXPECT_EQ(out[3], 99.0) << c.shaper.family << " wrote past count";

        std::vector<double> none(2, 99.0);
        c.shaper.samples(none.data(), ChannelView{}, 2, c.parameter);
        EXPECT_TRUE(sameDouble(none[0], c.fromZero)) << c.shaper.family << " without a channel";
        EXPECT_TRUE(sameDouble(none[1], c.fromZero)) << c.shaper.family << " without a channel";
    }
}

// The curve saturates monotonically: bounded by 1 / tanh(drive) and never decreasing.
TEST(SoftClipPowKernels, SoftClipIsMonotonicAndBounded) {
    // The sweep takes 511 equal steps from -8 to 8, both ends included. With drive 1.5 the bound
    // is about 1.105.
    std::vector<double> signal(512);
    for (int i = 0; i < 512; ++i)
        signal[i] = -8.0 + 16.0 * i / 511.0;
    std::vector<double> out(512);
    SoftClipKernel::samples(out.data(), ChannelView{signal.data(), 512}, 512, 1.5);
    const double bound = 1.0 / std::tanh(1.5);
    for (int i = 0; i < 512; ++i) {
        EXPECT_LE(std::fabs(out[i]), bound);
        if (i > 0) {
            EXPECT_GE(out[i], out[i - 1]);
        }
    }
}
