/*
 * Checks four range maps, LinLin, LinExp, ExpLin and ExpExp, first as bare kernels and then as
 * audio-rate and control-rate generators. One table of worked rows feeds all three levels, so a
 * disagreement between a kernel and a generator shows up on the same numbers. The later tests
 * cover what a table of single values cannot: missing signal frames, bounds that change inside a
 * block, ramps between control blocks, and segment lengths that do not line up with a block. The
 * last one requires that rendering neither allocates nor frees memory.
 */
#include "QuenmoorSynth/generators/math/RangeMaps.hpp"

#include "MathTestSupport.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"
#include "tests/support/AllocationTrap.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorMathTest;
using QuenmoorTest::GeneratorHarness;

namespace {

using Maker = std::shared_ptr<GeneratorBase> (*)(ValidGeneratorInput, ValidGeneratorInput,
                                                 ValidGeneratorInput, ValidGeneratorInput,
                                                 ValidGeneratorInput, ValidGeneratorInput,
                                                 ValidGeneratorInput);

// Wraps the construction of G in a plain function with one fixed signature, so that its address
// fits in a Maker and tests can loop over generator classes of different types. The result is
// handed back as a pointer to the common base.
template <class G>
std::shared_ptr<GeneratorBase> makeAs(ValidGeneratorInput input, ValidGeneratorInput inLo,
                                      ValidGeneratorInput inHi, ValidGeneratorInput outLo,
                                      ValidGeneratorInput outHi, ValidGeneratorInput mul,
                                      ValidGeneratorInput add) {
    return make<G>(std::move(input), std::move(inLo), std::move(inHi), std::move(outLo), std::move(outHi),
                   std::move(mul), std::move(add));
}

// One map in its four forms. Tests take the expected result from value and compare the other three
// with it, so all four must belong to the same map.
struct Family {
    const char* name;
    Maker audio;
    Maker control;
    double (*value)(double, const RangeMapBounds&) noexcept;
    void (*samples)(double*, ChannelView, int64_t, const RangeMapBounds&) noexcept;
};

// F supplies the two generator classes and Kernel the two functions. The compiler does not check
// that they belong together, so each call must name a matching pair.
template <class F, class Kernel>
Family family(const char* name) {
    return {name, &makeAs<typename F::Audio>, &makeAs<typename F::Control>, &Kernel::value, &Kernel::samples};
}

// The families vector and the rows below copy these objects, so they have to be defined first.
const Family linLin = family<LinLin, LinLinKernel>("LinLin");
const Family linExp = family<LinExp, LinExpKernel>("LinExp");
const Family expLin = family<ExpLin, ExpLinKernel>("ExpLin");
const Family expExp = family<ExpExp, ExpExpKernel>("ExpExp");
const std::vector<Family> families = {linLin, linExp, expLin, expExp};

const double nan = notANumber;

/// expected is matched bit for bit when tolerance is 0, else within tolerance.
struct Row {
    Family family;
    double x;
    RangeMapBounds bounds;
    double expected;
    double tolerance;
};

// The exponential rows follow from ratios: LinExp of 0.5 is 100 * (10000 / 100)^0.5 = 1000, ExpLin
// of 100 is log(10) / log(100) = 0.5, and ExpExp of 100 is 20 * 1000^0.5, about 632.456. A row
// that expects NaN or an infinity needs tolerance 0, because the difference from such a value can
// never pass the comparison with a tolerance.
const std::vector<Row> rows = {
    {linLin, 0.5, {0, 1, 100, 200}, 150, 0},
    {linLin, 2, {0, 1, 0, 10}, 20, 0},     // no clamping
    {linLin, 0.25, {0, 1, 10, 0}, 7.5, 0}, // an inverted output range
    {linLin, -1, {-1, 1, 20, 40}, 20, 0},
    {linLin, nan, {0, 1, 0, 10}, nan, 0},
    {linExp, 0.5, {0, 1, 100, 10000}, 1000, 1e-9},
    {linExp, 0, {0, 1, 100, 10000}, 100, 0},
    {linExp, 1, {0, 1, 100, 10000}, 10000, 1e-8},
    {linExp, 2, {0, 1, 100, 10000}, 1e6, 1e-6}, // extrapolates along the same law
    {linExp, 0.5, {0, 1, -1, 1}, nan, 0},       // bounds of different sign
    {expLin, 100, {10, 1000, 0, 1}, 0.5, 1e-15},
    {expLin, 10, {10, 1000, 0, 1}, 0, 0},
    {expLin, 0, {10, 1000, 0, 1}, -inf, 0}, // log(0)
    {expLin, -5, {10, 1000, 0, 1}, nan, 0},
    {expExp, 100, {10, 1000, 20, 20000}, 20 * std::sqrt(1000.0), 1e-10},
    {expExp, 100, {10, 1000, 20, 20000}, 632.456, 5e-4},
    {expExp, 10, {10, 1000, 20, 20000}, 20, 0},
    {expExp, 100, {0, 1000, 20, 20000}, nan, 0}, // a zero bound under the logarithm
};

// Names the row in a failure message, since the loops run many rows through the same assertion.
std::string label(const Row& row) {
    return std::string(row.family.name) + " of " + std::to_string(row.x) + " from [" +
           std::to_string(row.bounds.inLo) + ", " + std::to_string(row.bounds.inHi) + "] to [" +
           std::to_string(row.bounds.outLo) + ", " + std::to_string(row.bounds.outHi) + "]";
}

// Tolerance 0 selects the exact comparison, which is also the branch that can accept NaN. With a
// tolerance, a NaN result fails, because NaN <= tolerance is false.
testing::AssertionResult matches(double actual, const Row& row) {
    if (row.tolerance == 0) return sameDouble(actual, row.expected);
    if (std::fabs(actual - row.expected) <= row.tolerance) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "got " << testing::PrintToString(actual) << ", expected "
                                       << row.expected << " within " << row.tolerance;
}

// The outer vector holds channels, so this is a source with exactly one channel.
std::shared_ptr<SequenceSource> sequence(std::vector<double> values) {
    return make<SequenceSource>(std::vector<std::vector<double>>{std::move(values)});
}

std::shared_ptr<SequenceSource> silent() {
    return make<SequenceSource>(std::vector<std::vector<double>>{});
}

} // namespace

TEST(RangeMapsKernels, ValueAndBlockFormsGiveTheWorkedValues) {
    for (const Row& row : rows) {
        EXPECT_TRUE(matches(row.family.value(row.x, row.bounds), row)) << label(row);
        // A start value that no row expects, so a block form that writes nothing fails.
        double out = 12345.0;
        row.family.samples(&out, ChannelView{&row.x, 1}, 1, row.bounds);
        EXPECT_TRUE(matches(out, row)) << label(row) << " as a block";
    }
}

// Past the signal's length LinLin and LinExp map 0, ExpLin and ExpExp map inLo (so they give outLo).
TEST(RangeMapsKernels, MissingFramesMapTheFamilyStandIn) {
    const RangeMapBounds bounds = {10, 1000, 20, 20000};
    const double signal[] = {100, 1000};
    for (const Family& f : families) {
        const bool logIn = f.value == expLin.value || f.value == expExp.value;
        // Two signal samples, five frames requested, six slots: frames 2 to 4 are the missing ones
        // and the sixth slot must keep its 99.
        std::vector<double> out(6, 99.0);
        f.samples(out.data(), ChannelView{signal, 2}, 5, bounds);
        EXPECT_TRUE(sameDouble(out[0], f.value(100, bounds))) << f.name;
        EXPECT_TRUE(sameDouble(out[1], f.value(1000, bounds))) << f.name;
        for (int i = 2; i < 5; ++i)
            EXPECT_TRUE(sameDouble(out[i], logIn ? 20.0 : f.value(0, bounds))) << f.name << " frame " << i;
        EXPECT_EQ(out[5], 99.0) << f.name << " wrote past count";
    }
    // LinLin from [0, 1] to [5, 9]: a missing frame is 5.
    std::vector<double> out(2, 99.0);
    // A view without any samples makes both frames missing.
    LinLinKernel::samples(out.data(), ChannelView{}, 2, {0, 1, 5, 9});
    EXPECT_EQ(out, (std::vector<double>{5, 5}));
}

// LinLin with inHi equal to inLo gives infinities or NaN on both paths, never a finite value by accident.
TEST(RangeMapsKernels, AnEmptyInputRangeGivesNoFiniteValue) {
    const RangeMapBounds bounds = {0.5, 0.5, 0, 10};
    const double signal[] = {0.25, 0.5, 0.75};
    // The whole block has a sample for each frame, while the shortened one asks for four frames
    // from three samples and so also runs the handling of missing frames. The input range has
    // width 0, so 0.5, equal to inLo, gives NaN and its neighbours give infinities. The fourth
    // frame is not checked.
    std::vector<double> whole(3), shortened(4);
    LinLinKernel::samples(whole.data(), ChannelView{signal, 3}, 3, bounds);
    LinLinKernel::samples(shortened.data(), ChannelView{signal, 3}, 4, bounds);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(std::isfinite(whole[i])) << "frame " << i;
        EXPECT_FALSE(std::isfinite(shortened[i])) << "frame " << i;
        EXPECT_FALSE(std::isfinite(LinLinKernel::value(signal[i], bounds))) << "frame " << i;
    }
}

// Each row's x is a sequence of one value rendered for three frames, and all three must match, so
// the source has to go on supplying x after its first frame. Multiplying by 1 and adding 0 leaves
// the mapped value as the result.
TEST(RangeMaps, AudioRateWorkedValues) {
    GeneratorHarness harness;
    for (const Row& row : rows) {
        const RangeMapBounds& b = row.bounds;
        const auto generator =
            row.family.audio(sequence({row.x}), b.inLo, b.inHi, b.outLo, b.outHi, 1.0, 0.0);
        const std::vector<double> out = harness.renderChannel(generator, {3});
        for (double y : out)
            EXPECT_TRUE(matches(y, row)) << label(row);
    }
}

// A new generator is built for each row, so each one ramps from its starting level and no row sees
// the level another one reached.
TEST(RangeMaps, ControlRateWorkedValues) {
    GeneratorHarness harness({.controlBlockSize = 64});
    for (const Row& row : rows) {
        const RangeMapBounds& b = row.bounds;
        const auto generator = row.family.control(row.x, b.inLo, b.inHi, b.outLo, b.outHi, 1.0, 0.0);
        const SynthGraph graph = harness.beginSegment(64);
        const BlockView block = generator->calculatedSamples(graph, 64);
        EXPECT_TRUE(matches(generator->floatValue(graph), row)) << label(row);
        // Only the last of the 64 frames has reached the target; the earlier ones are still on the
        // ramp. Dividing by 64 is exact in binary here, so even rows with tolerance 0 can be
        // compared at this frame.
        EXPECT_TRUE(matches(block.channel(0)[63], row)) << label(row);
    }
}

TEST(RangeMaps, ASignalWithoutChannelsMapsTheStandIn) {
    GeneratorHarness harness;
    EXPECT_EQ(harness.renderChannel(make<LinLin::Audio>(silent(), 0.0, 1.0, 5.0, 9.0, 1.0, 0.0), {4}),
              (std::vector<double>(4, 5)));
    EXPECT_EQ(harness.renderChannel(make<LinExp::Audio>(silent(), 0.0, 1.0, 100.0, 10000.0, 1.0, 0.0), {4}),
              (std::vector<double>(4, 100)));
    EXPECT_EQ(harness.renderChannel(make<ExpLin::Audio>(silent(), 10.0, 1000.0, 3.0, 7.0, 1.0, 0.0), {4}),
              (std::vector<double>(4, 3)));
    EXPECT_EQ(
        harness.renderChannel(make<ExpExp::Audio>(silent(), 10.0, 1000.0, 20.0, 20000.0, 1.0, 0.0), {4}),
        (std::vector<double>(4, 20)));
}

// The bounds are read once per call with floatValue: an audio-rate bound gives the first sample of its
// block for the whole block.
TEST(RangeMaps, BoundsAreReadOncePerBlock) {
    GeneratorHarness harness;
    // Only the first sample is 10. Reading the bound frame by frame would give 500 and 1000 for
    // the second and third frames instead of 5 and 10.
    std::vector<double> outHi(512, 1000.0);
    outHi[0] = 10.0;
    const auto map = make<LinLin::Audio>(sequence({0, 0.5, 1}), 0.0, 1.0, 0.0, sequence(outHi), 1.0, 0.0);
    EXPECT_EQ(harness.renderChannel(map, {3}), (std::vector<double>{0, 5, 10}));
}

TEST(RangeMaps, MultiplyAddAtBothRates) {
    GeneratorHarness harness({.controlBlockSize = 64});
    EXPECT_EQ(harness.renderChannel(
                  make<LinLin::Audio>(sequence({0, 0.5, 1}), 0.0, 1.0, 100.0, 200.0, 2.0, 1.0), {3}),
              (std::vector<double>{201, 301, 401}));
    // Unlike the bounds, an audio-rate multiplier is applied frame by frame: 0 * 2 + 1 = 1, then 1
    // * 3 + 1 = 4.
    EXPECT_EQ(
        harness.renderChannel(
            make<ExpLin::Audio>(sequence({10, 1000}), 10.0, 1000.0, 0.0, 1.0, sequence({2, 3}), 1.0), {2}),
        (std::vector<double>{1, 4}));
    // The value kept for the next ramp is the one after multiply and add, 150 * 2 + 1 = 301, not
    // the bare mapped value.
    const auto map = make<LinLin::Control>(0.5, 0.0, 1.0, 100.0, 200.0, 2.0, 1.0);
    harness.renderChannel(map, {64});
    EXPECT_EQ(map->previousOutputValue, 301.0);
}

// A control map whose value is 1 ramps 1/64, 2/64, ..., 1 over its first block; a block of 0 frames keeps the
// value reached, so the next block still ramps from it.
TEST(RangeMaps, ControlRateRampsFromThePreviousBlock) {
    GeneratorHarness harness({.controlBlockSize = 64});
    const auto map = make<LinLin::Control>(1.0, 0.0, 1.0, 0.0, 1.0, 1.0, 0.0);
    const std::vector<double> first = harness.renderChannel(map, {64});
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(first[i], (i + 1) / 64.0) << i;

    double level = 0.25;
    // The closure refers to level, so changing the variable changes the map's input from the next
    // block on. level must outlive the map.
    const auto moving = make<LinLin::Control>(Closure([&level](const SynthGraph&, int64_t) { return level; }),
                                              0.0, 1.0, 0.0, 8.0, 1.0, 0.0);
    harness.renderChannel(moving, {64});
    EXPECT_EQ(moving->previousOutputValue, 2.0);
    level = 0.75;
    const SynthGraph empty = harness.beginSegment(0);
    moving->calculatedSamples(empty, 0);
    EXPECT_EQ(moving->previousOutputValue, 2.0);
    // The target is now 0.75 * 8 = 6. Four frames lead there from 2 in steps of 1, so a block
    // shorter than 64 frames ramps over its own length.
    EXPECT_EQ(harness.renderChannel(moving, {4}), (std::vector<double>{3, 4, 5, 6}));
}

TEST(RangeMaps, AudioRateIsTheSameOverOddSegmentLengths) {
    // These lengths sit on and around 64 and 512 and add up to 1223, the number of values; the
    // reference splits 512, 512 and 199 cover the same frames.
    const std::vector<int64_t> segments = {1, 7, 63, 64, 65, 511, 512};
    std::vector<double> values(1223);
    for (size_t n = 0; n < values.size(); ++n)
        values[n] = 500.0 + 450.0 * std::sin(0.017 * static_cast<double>(n));
    for (const Family& f : families) {
        GeneratorHarness harness;
        const std::vector<double> out = harness.renderChannel(
            f.audio(sequence(values), 50.0, 950.0, 20.0, 20000.0, 0.5, 0.125), segments);
        GeneratorHarness wholeBlocks;
        const std::vector<double> reference = wholeBlocks.renderChannel(
            f.audio(sequence(values), 50.0, 950.0, 20.0, 20000.0, 0.5, 0.125), {512, 512, 199});
        ASSERT_EQ(out.size(), values.size());
        for (size_t n = 0; n < values.size(); ++n) {
            // How the frames are split must not change a single result, so this comparison is
            // exact. The one with the value form allows a relative error of 1e-9, which never
            // shrinks to nothing because y stays above 10.
            ASSERT_TRUE(sameDouble(out[n], reference[n])) << f.name << " frame " << n;
            const double y = f.value(values[n], {50, 950, 20, 20000}) * 0.5 + 0.125;
            ASSERT_NEAR(out[n], y, 1e-9 * std::fabs(y)) << f.name << " frame " << n;
        }
    }
}

TEST(RangeMaps, ControlRateIsTheSameOverOddSegmentLengths) {
    for (const Family& f : families) {
        for (int64_t first : {1, 7, 63, 64, 65, 511, 512}) {
            GeneratorHarness harness({.controlBlockSize = 64});
            const auto generator = f.control(100.0, 10.0, 1000.0, 20.0, 20000.0, 0.5, 0.0);
            const double target = f.value(100.0, {10, 1000, 20, 20000}) * 0.5;
            const std::vector<double> out =
                harness.renderChannel(generator, {first, 1, 7, 63, 64, 65, 511, 512});
            // The ramp lasts for the first segment or 64 frames, whichever is shorter. ExpLin has
            // a target of about 5005, so a first segment of 7 climbs by about 715 per frame, and a
            // first segment of 1 starts on the target.
            const int64_t ramp = first < 64 ? first : 64;
            // The expectation divides before it multiplies, because the comparison is exact and
            // another order could round differently.
            for (int64_t i = 0; i < ramp; ++i)
                EXPECT_EQ(out[i], static_cast<double>(i + 1) * (target / static_cast<double>(ramp)))
                    << f.name << ", first segment " << first << ", frame " << i;
            // Constant inputs mean that all later segments hold the target. It must be met exactly
            // here, even where the last ramp step is off by rounding.
            for (size_t i = static_cast<size_t>(ramp); i < out.size(); ++i)
                ASSERT_EQ(out[i], target) << f.name << ", first segment " << first << ", frame " << i;
        }
    }
}

TEST(RangeMaps, RenderingAllocatesNothing) {
    GeneratorHarness harness({.controlBlockSize = 64});
    // The signal stays between 0.5 and 3.5, so the logarithmic maps get positive input.
    std::vector<double> values(512);
    for (size_t n = 0; n < values.size(); ++n)
        values[n] = 2.0 + 1.5 * std::sin(0.05 * static_cast<double>(n));
    std::vector<std::shared_ptr<GeneratorBase>> generators;
    for (const Family& f : families) {
        // The mix covers audio-rate bounds and multipliers, an input without channels, and control
        // generators fed by sequences. Everything is built before the counting starts, so
        // construction may allocate.
        generators.push_back(
            f.audio(sequence(values), 1.0, sequence(values), 20.0, 2000.0, sequence(values), 0.5));
        generators.push_back(f.audio(silent(), 1.0, 4.0, 0.0, 1.0, 1.0, 0.0));
        generators.push_back(f.control(sequence(values), 1.0, 4.0, 20.0, sequence(values), 2.0, 1.0));
    }
    const QuenmoorTest::AllocationCounts counts =
        harness.allocationsWhilePulling(generators, {1, 7, 63, 64, 65, 511, 512});
    EXPECT_EQ(counts.allocations, 0);
    // Frees count too: memory taken beforehand may not be released while rendering.
    EXPECT_EQ(counts.frees, 0);
}
