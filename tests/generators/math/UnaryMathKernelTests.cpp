/*
 * These tests hold the unary math kernels to worked values, calling each one both as a scalar
 * function and as a block function over a channel of frames. A small record of function pointers
 * stands for a kernel, so one loop can run many kernels through the same checks. The records are
 * built during static initialisation and then copied into a list of kernels and a table of inputs
 * with results. The tests read these constants without changing them, so they can run in any
 * order. The block checks cover the written values, the frames past the signal and the element
 * just after the requested count.
 */
#include "QuenmoorSynth/generators/math/UnaryMath.hpp"

#include "MathTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorMathTest;

namespace {

struct UnaryFunction {
    const char* family;
    double (*value)(double);
    void (*samples)(double*, ChannelView, int64_t);
    double pad;
};

// Takes the addresses of the kernel's static functions, so Kernel must supply value, samples and
// pad with exactly the types of the record's fields.
template <class Kernel>
UnaryFunction function(const char* family) {
    return {family, &Kernel::value, &Kernel::samples, Kernel::pad};
}

// These records must stay above allFunctions and rows. Namespace-scope objects in one source file
// are initialised from top to bottom, and both tables copy the records, so a table placed earlier
// could copy null function pointers.
const UnaryFunction absFunction = function<AbsKernel>("Abs");
const UnaryFunction ceilFunction = function<CeilKernel>("Ceil");
const UnaryFunction cosFunction = function<CosKernel>("Cos");
const UnaryFunction expFunction = function<ExpKernel>("Exp");
const UnaryFunction floorFunction = function<FloorKernel>("Floor");
const UnaryFunction logFunction = function<LogKernel>("Log");
const UnaryFunction reciprocalFunction = function<ReciprocalKernel>("Reciprocal");
const UnaryFunction roundFunction = function<RoundKernel>("Round");
const UnaryFunction signFunction = function<SignKernel>("Sign");
const UnaryFunction sinFunction = function<SinKernel>("Sin");
const UnaryFunction sqrtFunction = function<SqrtKernel>("Sqrt");
const UnaryFunction tanFunction = function<TanKernel>("Tan");
const UnaryFunction tanhFunction = function<TanhKernel>("Tanh");

const std::vector<UnaryFunction> allFunctions = {
    absFunction,   ceilFunction, cosFunction, expFunction,  floorFunction, logFunction,  reciprocalFunction,
    roundFunction, signFunction, sinFunction, sqrtFunction, tanFunction,   tanhFunction,
};

struct Row {
    UnaryFunction function;
    double x;
    double expected;
};

// Round takes halves away from zero, so 2.5 gives 3 and -2.5 gives -3. The input
// 0.49999999999999994 is the largest double below 0.5; adding 0.5 and taking the floor would round
// the sum up to 1, while the row demands 0. Sign turns NaN and both zeros into positive zero,
// unlike Floor and Sqrt, which keep -0.0.
const std::vector<Row> rows = {
    {absFunction, -3, 3},
    {absFunction, 2.5, 2.5},
    {absFunction, -0.0, 0.0},
    {absFunction, -inf, inf},
    {absFunction, notANumber, notANumber},
    {ceilFunction, 1.2, 2},
    {ceilFunction, -1.5, -1},
    {ceilFunction, -0.5, -0.0},
    {ceilFunction, 3, 3},
    {ceilFunction, notANumber, notANumber},
    {cosFunction, 0, 1},
    {cosFunction, std::numbers::pi, -1},
    {cosFunction, inf, notANumber},
    {expFunction, 0, 1},
    {expFunction, -inf, 0},
    {expFunction, inf, inf},
    {expFunction, notANumber, notANumber},
    {floorFunction, 1.7, 1},
    {floorFunction, -1.2, -2},
    {floorFunction, -0.0, -0.0},
    {floorFunction, notANumber, notANumber},
    {logFunction, 1, 0},
    {logFunction, 0, -inf},
    {logFunction, -1, notANumber},
    {logFunction, inf, inf},
    {reciprocalFunction, 4, 0.25},
    {reciprocalFunction, -0.5, -2},
    {reciprocalFunction, 0.0, inf},
    {reciprocalFunction, -0.0, -inf},
    {reciprocalFunction, notANumber, notANumber},
    {roundFunction, 0.5, 1},
    {roundFunction, 1.5, 2},
    {roundFunction, 2.5, 3},
    {roundFunction, -0.5, -1},
    {roundFunction, -2.5, -3},
    {roundFunction, 0.49999999999999994, 0},
    {roundFunction, 2.4, 2},
    {roundFunction, -1.6, -2},
    {roundFunction, -0.0, -0.0},
    {roundFunction, notANumber, notANumber},
    {signFunction, 3, 1},
    {signFunction, -0.25, -1},
    {signFunction, 5e-324, 1},
    {signFunction, -inf, -1},
    {signFunction, 0.0, 0.0},
    {signFunction, -0.0, 0.0},
    {signFunction, notANumber, 0.0},
    {sinFunction, 0, 0},
    {sinFunction, -0.0, -0.0},
    {sinFunction, std::numbers::pi / 2, 1},
    {sinFunction, notANumber, notANumber},
    {sqrtFunction, 4, 2},
    {sqrtFunction, 0.25, 0.5},
    {sqrtFunction, -1, notANumber},
    {sqrtFunction, -0.0, -0.0},
    {sqrtFunction, inf, inf},
    {tanFunction, 0, 0},
    {tanFunction, -0.0, -0.0},
    {tanFunction, inf, notANumber},
    {tanhFunction, 0, 0},
    {tanhFunction, -0.0, -0.0},
    {tanhFunction, inf, 1},
    {tanhFunction, -inf, -1},
    {tanhFunction, notANumber, notANumber},
};

} // namespace

TEST(UnaryMathKernels, ValueAndBlockFormsGiveTheWorkedValues) {
    for (const Row& row : rows) {
        EXPECT_TRUE(sameDouble(row.function.value(row.x), row.expected))
            << row.function.family << " of " << row.x;
        // The start value is no expected result in the table, so a block call that writes nothing
        // fails the comparison.
        double out = 12345.0;
        row.function.samples(&out, ChannelView{&row.x, 1}, 1);
        EXPECT_TRUE(sameDouble(out, row.expected)) << row.function.family << " block of " << row.x;
    }
}

TEST(UnaryMathKernels, DbAmpConvertsDecibelsToAmplitude) {
    // The pairs follow 10^(db / 20): -20 gives 10^-1 = 0.1, 6 gives 10^0.3 = 1.995..., and -inf
    // gives 0.
    const struct {
        double db, amplitude;
    } cases[] = {{0, 1}, {-20, 0.1}, {6, 1.9952623149688795}, {-inf, 0}, {20, 10}, {-40, 0.01}};
    for (const auto& c : cases)
        EXPECT_TRUE(sameDouble(DbAmpKernel::value(c.db), c.amplitude)) << c.db << " dB";
}

// Missing frames read the pad value: 0 for most families, 1 for Log and Reciprocal.
TEST(UnaryMathKernels, FramesPastTheSignalReadThePadValue) {
    // The second field is the function applied to the pad, not the pad itself. Cos and Exp of 0
    // give 1, Log of 1 gives 0 and Reciprocal of 1 gives 1.
    const struct {
        UnaryFunction function;
        double padded;
    } cases[] = {{absFunction, 0},   {ceilFunction, 0}, {cosFunction, 1},   {expFunction, 1},
                 {floorFunction, 0}, {logFunction, 0},  {roundFunction, 0}, {reciprocalFunction, 1},
                 {signFunction, 0},  {sinFunction, 0},  {sqrtFunction, 0},  {tanFunction, 0},
                 {tanhFunction, 0}};
    const double signal[] = {-4.0, 0.25};
    for (const auto& c : cases) {
        // Seven elements for a count of six: frames 0 and 1 come from the signal, frames 2 to 5
        // from the pad, and element 6 must keep its 99.
        std::vector<double> out(7, 99.0);
        c.function.samples(out.data(), ChannelView{signal, 2}, 6);
        EXPECT_TRUE(sameDouble(out[0], c.function.value(-4.0))) << c.function.family;
        EXPECT_TRUE(sameDouble(out[1], c.function.value(0.25))) << c.function.family;
        for (int i = 2; i < 6; ++i)
            EXPECT_TRUE(sameDouble(out[i], c.padded)) << c.function.family << " frame " << i;
        EXPECT_EQ(out[6], 99.0) << c.function.family << " wrote past count";

        // A signal without a channel is all pad.
        std::vector<double> none(3, 99.0);
        c.function.samples(none.data(), ChannelView{}, 3);
        for (double v : none)
            EXPECT_TRUE(sameDouble(v, c.padded)) << c.function.family << " without a channel";
    }
}

// The block form walks in chunks with a scalar tail; every frame must equal the scalar function wherever it
// falls, for every length.
TEST(UnaryMathKernels, BlockFormMatchesTheValueFormAtEveryLength) {
    // The fixed seed repeats the same signal on each run with a given standard library, so a
    // failing frame can be reproduced.
    std::mt19937_64 random(7);
    // The range covers negative inputs on purpose of the comparison: Log and Sqrt yield NaN there,
    // and both forms must agree on that too.
    std::uniform_real_distribution<double> distribution(-6.0, 6.0);
    std::vector<double> signal(512);
    for (double& x : signal)
        x = distribution(random);
    // Index 3 is the last frame of a count of 4 and an inner frame of longer counts; the NaN at
    // index 10 is reached from a count of 63 upwards.
    signal[3] = -0.0;
    signal[10] = notANumber;
    for (const UnaryFunction& function : allFunctions) {
        // The counts sit on and beside 4, 64 and 512, where a chunked loop hands over to its tail.
        for (int64_t count : {1, 3, 4, 5, 7, 63, 64, 65, 511, 512}) {
            std::vector<double> out(512, 99.0);
            function.samples(out.data(), ChannelView{signal.data(), 512}, count);
            for (int64_t i = 0; i < count; ++i) {
                // ASSERT leaves the test at the first mismatch, which avoids hundreds of follow-on
                // messages for one broken kernel.
                ASSERT_TRUE(sameDouble(out[i], function.value(signal[i])))
                    << function.family << " count " << count << " frame " << i;
            }
            // At a count of 512 the buffer is full, so there is no element after the end to look
            // at.
            if (count < 512) {
                EXPECT_EQ(out[count], 99.0) << function.family << " wrote past count";
            }
        }
    }
}
