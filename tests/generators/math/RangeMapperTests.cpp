/*
 * Checks the mapping of a signal onto a range from low to high under linear, exponential, power
 * and curvature laws, for input running from -1 to 1 (bipolar) and from 0 to 1 (unipolar). A table
 * of worked rows is run through the kernels and through generators at both rates. Other tests
 * cover inputs that deliver nothing, bounds that are themselves generators, the range and
 * unipolarRange helpers, and renders cut into uneven segments. The constants and families are
 * defined above the rows because the rows read them during initialisation.
 */
#include "QuenmoorSynth/generators/math/RangeMapper.hpp"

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
                                                 ValidGeneratorInput, RangeCurve, ValidGeneratorInput,
                                                 ValidGeneratorInput);

// Hides the concrete generator type behind one signature, so audio and control classes of both
// mappers fit the same Maker pointer. The curve is passed on by value, while the other inputs are
// moved.
template <class G>
std::shared_ptr<GeneratorBase> makeAs(ValidGeneratorInput input, ValidGeneratorInput low,
                                      ValidGeneratorInput high, RangeCurve curve, ValidGeneratorInput mul,
                                      ValidGeneratorInput add) {
    return make<G>(std::move(input), std::move(low), std::move(high), curve, std::move(mul), std::move(add));
}

// One mapper in all its forms: two generator factories and the two kernel functions they are
// checked against.
struct Family {
    const char* name;
    Maker audio;
    Maker control;
    double (*value)(double, double, double, RangeCurve) noexcept;
    // The bounds are single numbers for the whole call, so the block form cannot follow a bound
    // that changes from frame to frame.
    void (*samples)(double*, ChannelView, int64_t, double, double, RangeCurve) noexcept;
};

// The caller must pair F with its own Kernel. Both mappers have functions of identical type, so
// the compiler accepts a mix-up.
template <class F, class Kernel>
Family family(const char* name) {
    return {name, &makeAs<typename F::Audio>, &makeAs<typename F::Control>, &Kernel::value, &Kernel::samples};
}

const Family bipolar = family<RangeMapper, RangeMapperKernel>("RangeMapper");
const Family unipolar = family<UnipolarRangeMapper, UnipolarRangeMapperKernel>("UnipolarRangeMapper");
const std::vector<Family> families = {bipolar, unipolar};

// Hides the C library function of the same name for the rows in this namespace.
const double nan = notANumber;
// Used for the curvature law at 4 with position 0.5, where exp(0.5 * 4) = e2 stands over exp(4) =
// e4.
const double e2 = std::exp(2.0);
const double e4 = std::exp(4.0);

/// expected is matched bit for bit when tolerance is 0, else within tolerance.
struct Row {
    Family family;
    // x is the raw input, before a bipolar mapper turns it into a position between low and high.
    double x, low, high;
    RangeCurve curve;
    double expected;
    // Rows that expect NaN need 0 here, because a NaN difference is never within a tolerance.
    double tolerance;
};

// A bipolar input x has position p = (x + 1) / 2, a unipolar one p = x. The rows fit low + p *
// (high - low) for linear, low * (high / low)^p for exponential, p^n in place of p for power, and
// (1 - exp(c * p)) / (1 - exp(c)) in place of p for curvature c. For example x = 3 gives p = 2 and
// 100 + 2 * 100 = 300, and curvature 4 at p = 0.5 gives -6.389 / -53.598 = 0.1192.
const std::vector<Row> rows = {
    {bipolar, -1, 100, 200, RangeCurve::linear(), 100, 0},
    {bipolar, 0, 100, 200, RangeCurve::linear(), 150, 0},
    {bipolar, 1, 100, 200, RangeCurve::linear(), 200, 0},
    {bipolar, 3, 100, 200, RangeCurve::linear(), 300, 0}, // no clamping
    {bipolar, 0, 20, 20000, RangeCurve::exponential(), 20 * std::sqrt(1000.0), 1e-10},
    {bipolar, 0, 20, 20000, RangeCurve::exponential(), 632.456, 5e-4},
    {bipolar, -1, 20, 20000, RangeCurve::exponential(), 20, 0},
    {bipolar, 1, 20, 20000, RangeCurve::exponential(), 20000, 1e-9},
    {bipolar, 0, 0, 1, RangeCurve::power(2), 0.25, 0},
    {bipolar, 0, 10, 20, RangeCurve::curve(4), 10 + 10 * (1 - e2) / (1 - e4), 1e-12},
    {unipolar, 0.5, 0, 1, RangeCurve::power(2), 0.25, 0},
    {unipolar, 0, 0, 1, RangeCurve::power(0.5), 0, 0},
    {unipolar, 0.5, 0, 1, RangeCurve::curve(4), 0.1192, 5e-5},  // starts slowly
    {unipolar, 0.5, 0, 1, RangeCurve::curve(-4), 0.8808, 5e-5}, // rises steeply first
    {unipolar, 0.5, 0, 1, RangeCurve::curve(4), (1 - e2) / (1 - e4), 1e-15},
    {unipolar, 0.25, 2, 10, RangeCurve::curve(0.00005), 4, 0}, // near zero the curve is the straight line
    {unipolar, 1, 2, 10, RangeCurve::curve(3), 10, 1e-12},
    {unipolar, 0, 2, 10, RangeCurve::curve(3), 2, 0},
    {unipolar, 2, 1, 2, RangeCurve::exponential(), 4, 1e-12},
    {unipolar, -0.25, 0, 1, RangeCurve::power(0.5), nan, 0},   // a negative base under a non-integer power
    {unipolar, 0.5, -1, 1, RangeCurve::exponential(), nan, 0}, // bounds of different sign
    {unipolar, 0.5, 0, 1, RangeCurve::exponential(), nan, 0},  // a zero bound
    {unipolar, 0.5, 0, 1, RangeCurve::curve(nan), nan, 0},
    {unipolar, nan, 0, 1, RangeCurve::linear(), nan, 0},
    {bipolar, nan, 0, 1, RangeCurve::power(2), nan, 0},
};

std::string label(const Row& row) {
    return std::string(row.family.name) + " of " + std::to_string(row.x) + " onto [" +
           std::to_string(row.low) + ", " + std::to_string(row.high) + "]";
}

// Picks the comparison from the row. In the tolerance branch a NaN result fails, because the <= is
// then false.
testing::AssertionResult matches(double actual, const Row& row) {
    if (row.tolerance == 0) return sameDouble(actual, row.expected);
    if (std::fabs(actual - row.expected) <= row.tolerance) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "got " << testing::PrintToString(actual) << ", expected "
                                       << row.expected << " within " << row.tolerance;
}

// One inner vector, so one channel. The source starts over when its values run out, which lets a
// single value stand for a steady signal.
std::shared_ptr<SequenceSource> sequence(std::vector<double> values) {
    return make<SequenceSource>(std::vector<std::vector<double>>{std::move(values)});
}

// A source with no channels, used for inputs that deliver nothing.
std::shared_ptr<SequenceSource> silent() {
    return make<SequenceSource>(std::vector<std::vector<double>>{});
}

// Includes the exponential law, which gives NaN for a zero bound or bounds of different sign, so
// tests that check values from this list use two positive bounds. The last entry has so small a
// curvature that it must behave as linear.
const std::vector<RangeCurve> everyLaw = {
    RangeCurve::linear(), RangeCurve::exponential(), RangeCurve::power(3),      RangeCurve::power(0.5),
    RangeCurve::curve(4), RangeCurve::curve(-2.5),   RangeCurve::curve(0.00005)};

} // namespace

TEST(RangeMapperKernels, ValueAndBlockFormsGiveTheWorkedValues) {
    for (const Row& row : rows) {
        EXPECT_TRUE(matches(row.family.value(row.x, row.low, row.high, row.curve), row)) << label(row);
        // No row expects this value, so an output that was never written is caught.
        double out = 12345.0;
        row.family.samples(&out, ChannelView{&row.x, 1}, 1, row.low, row.high, row.curve);
        EXPECT_TRUE(matches(out, row)) << label(row) << " as a block";
    }
}

TEST(RangeMapperKernels, EveryLawRunsFromLowToHigh) {
    // Positions 0 and 1 must land on the bounds whatever the law. The small tolerance allows for
    // rounding in the exponential and power functions.
    for (const RangeCurve& curve : everyLaw) {
        EXPECT_NEAR(UnipolarRangeMapperKernel::value(0, 30, 3000, curve), 30, 1e-9);
        EXPECT_NEAR(UnipolarRangeMapperKernel::value(1, 30, 3000, curve), 3000, 1e-9);
        EXPECT_NEAR(RangeMapperKernel::value(-1, 30, 3000, curve), 30, 1e-9);
        EXPECT_NEAR(RangeMapperKernel::value(1, 30, 3000, curve), 3000, 1e-9);
        // Monotonic on the way up.
        double previous = 30;
        // Sixteenths are exact in binary. Starting from low, each step must rise strictly, so a
        // flat stretch fails as well as a dip.
        for (int k = 1; k <= 16; ++k) {
            const double y = UnipolarRangeMapperKernel::value(k / 16.0, 30, 3000, curve);
            EXPECT_GT(y, previous) << k;
            previous = y;
        }
    }
}

TEST(RangeMapperKernels, ATinyCurvatureIsExactlyLinear) {
    // Also takes an input beyond the range, 2.5, as extrapolation must agree too.
    for (double x : {-1.0, -0.3, 0.0, 0.41, 1.0, 2.5}) {
        // At curvature 0 the general formula would be 0 / 0, so values near zero need the linear
        // law. The match is bit for bit, hence the same arithmetic and not merely a close result.
        for (double c : {0.00005, -0.00005, 0.0, -0.0}) {
            EXPECT_TRUE(sameDouble(RangeMapperKernel::value(x, 20, 500, RangeCurve::curve(c)),
                                   RangeMapperKernel::value(x, 20, 500, RangeCurve::linear())))
                << x << " with curvature " << c;
        }
    }
}

// Past the signal's length the position is the centre of the range (bipolar) or low (unipolar).
TEST(RangeMapperKernels, MissingFramesSitAtTheStandInPosition) {
    const double signal[] = {1.0};
    for (const RangeCurve& curve : everyLaw) {
        std::vector<double> out(5, 99.0);
        RangeMapperKernel::samples(out.data(), ChannelView{signal, 1}, 4, 100, 400, curve);
        EXPECT_TRUE(sameDouble(out[0], RangeMapperKernel::value(1, 100, 400, curve)));
        for (int i = 1; i < 4; ++i)
            EXPECT_TRUE(sameDouble(out[i], UnipolarRangeMapperKernel::value(0.5, 100, 400, curve))) << i;
        // The fifth slot lies past the requested count and must keep its filler.
        EXPECT_EQ(out[4], 99.0);
        // With an empty view all four frames sit at position 0, where every law in the list gives
        // low exactly.
        UnipolarRangeMapperKernel::samples(out.data(), ChannelView{}, 4, 100, 400, curve);
        for (int i = 0; i < 4; ++i)
            EXPECT_TRUE(sameDouble(out[i], 100.0)) << i;
    }
}

TEST(RangeMapper, AudioRateWorkedValues) {
    GeneratorHarness harness;
    for (const Row& row : rows) {
        // The single value repeats, so each of the three rendered frames must match the row.
        const auto generator = row.family.audio(sequence({row.x}), row.low, row.high, row.curve, 1.0, 0.0);
        for (double y : harness.renderChannel(generator, {3}))
            EXPECT_TRUE(matches(y, row)) << label(row);
    }
}

TEST(RangeMapper, ControlRateWorkedValues) {
    GeneratorHarness harness({.controlBlockSize = 64});
    for (const Row& row : rows) {
        const auto generator = row.family.control(row.x, row.low, row.high, row.curve, 1.0, 0.0);
        const SynthGraph graph = harness.beginSegment(64);
        // Pulled before floatValue so that the generator has reached its target. The ramp from 0
        // ends on frame 63, and rows with tolerance 0 require it to land there exactly.
        const BlockView block = generator->calculatedSamples(graph, 64);
        EXPECT_TRUE(matches(generator->floatValue(graph), row)) << label(row);
        EXPECT_TRUE(matches(block.channel(0)[63], row)) << label(row);
    }
}

TEST(RangeMapper, ASignalWithoutChannelsMapsTheStandIn) {
    GeneratorHarness harness;
    EXPECT_EQ(harness.renderChannel(
                  make<RangeMapper::Audio>(silent(), 100.0, 200.0, RangeCurve::linear(), 1.0, 0.0), {4}),
              (std::vector<double>(4, 150)));
    EXPECT_EQ(
        harness.renderChannel(
            make<UnipolarRangeMapper::Audio>(silent(), 100.0, 200.0, RangeCurve::power(2), 1.0, 0.0), {4}),
        (std::vector<double>(4, 100)));
}

// A generator bound gives the last sample of its block: a low bound ramping from 0 to 1 over a 64-frame
// block acts as 1 for that whole block, at both rates.
TEST(RangeMapper, AGeneratorBoundIsReadAtTheEndOfTheBlock) {
    // Multiples of 1/64 are exact, and the last one is 1, the value the bound must take for the
    // whole block.
    std::vector<double> ramp(64);
    for (int i = 0; i < 64; ++i)
        ramp[i] = (i + 1) / 64.0;
    GeneratorHarness harness({.controlBlockSize = 64});
    const auto audio = make<UnipolarRangeMapper::Audio>(sequence({0, 0.5, 1}), sequence(ramp), 3.0,
                                                        RangeCurve::linear(), 1.0, 0.0);
    // Only low was given a generator; the constant 3.0 for high must not be marked as one.
    EXPECT_TRUE(std::dynamic_pointer_cast<RangeMapperBase>(audio)->lowIsGenerator);
    EXPECT_FALSE(std::dynamic_pointer_cast<RangeMapperBase>(audio)->highIsGenerator);
    // With low read as 1 and high as 3, the repeating inputs 0, 0.5 and 1 give 1, 2 and 3. Reading
    // the bound frame by frame would start near 1/64 instead.
    const std::vector<double> out = harness.renderChannel(audio, {64});
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(out[i], std::vector<double>({1, 2, 3})[i % 3]) << i;

    const auto control =
        make<UnipolarRangeMapper::Control>(0.5, sequence(ramp), 3.0, RangeCurve::linear(), 1.0, 0.0);
    harness.renderChannel(control, {64});
    // 1 + 0.5 * (3 - 1) = 2.
    EXPECT_EQ(control->previousOutputValue, 2.0);
}

// range() on an audio generator gives the audio mapper with the identity multiply-add; on a control generator
// the control mapper, which ramps between successive block values.
TEST(RangeMapper, RangeWrapsAGeneratorInTheMapperOfItsRate) {
    GeneratorHarness harness({.controlBlockSize = 64});
    std::vector<double> sine(64);
    for (int i = 0; i < 64; ++i)
        sine[i] = std::sin(2 * M_PI * i / 64.0);
    const auto oscillator = sequence(sine);
    const auto audio = range(oscillator, 200.0, 800.0, RangeCurve::linear());
    const auto audioMapper = std::dynamic_pointer_cast<RangeMapper::Audio>(audio);
    // A fatal check, because the lines below dereference the pointer.
    ASSERT_NE(audioMapper, nullptr);
    EXPECT_TRUE(audioMapper->_mulAdd.isIdentity);
    // The mapper must hold the very generator it was given, not a copy.
    EXPECT_EQ(audioMapper->inputSource.generator(), oscillator.get());
    EXPECT_EQ(audioMapper->curve, RangeCurve::linear());
    const std::vector<double> out = harness.renderChannel(audio, {64});
    // Compared exactly, so the expected expression follows the linear law's order of operations:
    // position first, then times the width 600, then plus low.
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(out[i], (sine[i] + 1) * 0.5 * 600 + 200) << i;

    const auto unipolarAudio = unipolarRange(oscillator, 1.0, 100.0, RangeCurve::exponential());
    EXPECT_NE(std::dynamic_pointer_cast<UnipolarRangeMapper::Audio>(unipolarAudio), nullptr);

    // The closure captures this by reference, so the test can change the source between blocks; it
    // must outlive every pull.
    double level = 0.5;
    // Mapping 0 to 1 onto 0 to 1 linearly makes the source's target equal to level, while still
    // being a control-rate generator.
    const auto controlSource =
        make<UnipolarRangeMapper::Control>(Closure([&level](const SynthGraph&, int64_t) { return level; }),
                                           0.0, 1.0, RangeCurve::linear(), 1.0, 0.0);
    // A bipolar mapper, so a source value of 0.5 has position 0.75 and gives 0.75 * 8 = 6.
    const auto control = range(controlSource, 0.0, 8.0, RangeCurve::linear());
    const auto controlMapper = std::dynamic_pointer_cast<RangeMapper::Control>(control);
    ASSERT_NE(controlMapper, nullptr);
    EXPECT_TRUE(controlMapper->_mulAdd.isIdentity);
    EXPECT_NE(std::dynamic_pointer_cast<UnipolarRangeMapper::Control>(
                  unipolarRange(controlSource, 0.0, 8.0, RangeCurve::linear())),
              nullptr);

    // A control generator's single value is the value it reached, so the source is pulled first in each
    // block, as a graph that also plays it would. Block 1: the source reaches 0.5, which maps to 6.
    // Block 2: the source reaches 1 (maps to 8), so the mapper ramps 6 -> 8.
    SynthGraph graph = harness.beginSegment(64);
    controlSource->calculatedSamples(graph, 64);
    EXPECT_EQ(control->calculatedSamples(graph, 64).channel(0)[63], 6.0);
    level = 1.0;
    // A block of only four frames gives ramp steps of (8 - 6) / 4 = 0.5, starting from the 6 that
    // the first block reached.
    graph = harness.beginSegment(4);
    controlSource->calculatedSamples(graph, 4);
    const double* second = control->calculatedSamples(graph, 4).channel(0);
    EXPECT_EQ((std::vector<double>(second, second + 4)), (std::vector<double>{6.5, 7, 7.5, 8}));
}

TEST(RangeMapper, MultiplyAddAndTheFirstControlBlock) {
    GeneratorHarness harness({.controlBlockSize = 64});
    // The inputs map to 100, 150 and 200 before the multiply-add turns them into 2 * y + 1.
    EXPECT_EQ(harness.renderChannel(make<RangeMapper::Audio>(sequence({-1, 0, 1}), 100.0, 200.0,
                                                             RangeCurve::linear(), 2.0, 1.0),
                                    {3}),
              (std::vector<double>{201, 301, 401}));

    // A control mapper's first block of 64 frames towards 1 outputs 1/64, 2/64, ..., 1.
    const auto mapper = make<RangeMapper::Control>(1.0, 0.0, 1.0, RangeCurve::linear(), 1.0, 0.0);
    const std::vector<double> out = harness.renderChannel(mapper, {64});
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(out[i], (i + 1) / 64.0) << i;
    // A block of 0 frames must not disturb the value that the next ramp would start from.
    const SynthGraph empty = harness.beginSegment(0);
    mapper->calculatedSamples(empty, 0);
    EXPECT_EQ(mapper->previousOutputValue, 1.0);

    // 0.5 squared is 0.25, and 0.25 * 4 - 1 = 0, so the multiply-add is part of the target.
    const auto scaled = make<UnipolarRangeMapper::Control>(0.5, 0.0, 1.0, RangeCurve::power(2), 4.0, -1.0);
    harness.renderChannel(scaled, {64});
    EXPECT_EQ(scaled->previousOutputValue, 0.0);
}

TEST(RangeMapper, AudioRateIsTheSameOverOddSegmentLengths) {
    // Adds up to 1223 frames, exactly one pass through the values.
    const std::vector<int64_t> segments = {1, 7, 63, 64, 65, 511, 512};
    std::vector<double> values(1223);
    for (size_t n = 0; n < values.size(); ++n)
        values[n] = std::sin(0.017 * static_cast<double>(n));
    for (const Family& f : families) {
        for (const RangeCurve& curve : everyLaw) {
            GeneratorHarness harness;
            const std::vector<double> out =
                harness.renderChannel(f.audio(sequence(values), 20.0, 2000.0, curve, 0.5, 0.125), segments);
            ASSERT_EQ(out.size(), values.size());
            // Each frame must equal the kernel's single-value result with the multiply-add
            // applied, bit for bit, wherever the segment edges fall.
            for (size_t n = 0; n < values.size(); ++n)
                ASSERT_TRUE(sameDouble(out[n], f.value(values[n], 20, 2000, curve) * 0.5 + 0.125))
                    << f.name << " frame " << n;
        }
    }
}

TEST(RangeMapper, ControlRateIsTheSameOverOddSegmentLengths) {
    for (const Family& f : families) {
        // Varies the first segment because the opening ramp's length depends on it; the segments
        // that follow stay the same.
        for (int64_t first : {1, 7, 63, 64, 65, 511, 512}) {
            GeneratorHarness harness({.controlBlockSize = 64});
            const auto generator = f.control(0.5, 20.0, 2000.0, RangeCurve::exponential(), 0.5, 0.0);
            // For the bipolar mapper 0.5 is position 0.75, giving 20 * 100^0.75 = about 632.5,
            // halved to 316.2. For the unipolar one it is 20 * 10 = 200, halved to 100.
            const double target = f.value(0.5, 20, 2000, RangeCurve::exponential()) * 0.5;
            const std::vector<double> out =
                harness.renderChannel(generator, {first, 1, 7, 63, 64, 65, 511, 512});
            // The ramp lasts for the first control block, at most 64 frames, and rises from 0, not
            // from low.
            const int64_t ramp = first < 64 ? first : 64;
            for (int64_t i = 0; i < ramp; ++i)
                EXPECT_EQ(out[i], static_cast<double>(i + 1) * (target / static_cast<double>(ramp)))
                    << f.name << ", first segment " << first << ", frame " << i;
            // From here the target no longer changes, so each later block must repeat it without
            // drift.
            for (size_t i = static_cast<size_t>(ramp); i < out.size(); ++i)
                ASSERT_EQ(out[i], target) << f.name << ", first segment " << first << ", frame " << i;
        }
    }
}

TEST(RangeMapper, RenderingAllocatesNothing) {
    GeneratorHarness harness({.controlBlockSize = 64});
    std::vector<double> values(512);
    for (size_t n = 0; n < values.size(); ++n)
        values[n] = std::sin(0.05 * static_cast<double>(n));
    // Only the allocation counts are checked, not the samples. Bounds may therefore pass through
    // zero or change sign here, even under the exponential law.
    std::vector<std::shared_ptr<GeneratorBase>> generators;
    for (const Family& f : families) {
        for (const RangeCurve& curve : everyLaw) {
            generators.push_back(
                f.audio(sequence(values), sequence(values), 4.0, curve, sequence(values), 0.5));
            generators.push_back(f.audio(silent(), 1.0, silent(), curve, 1.0, 0.0));
            generators.push_back(f.control(sequence(values), 1.0, sequence(values), curve, 2.0, 1.0));
        }
    }
    // Adds a mapper built by the range helper, which the loops above do not use.
    generators.push_back(range(sequence(values), 100.0, 200.0, RangeCurve::curve(2)));
    // Construction is finished by now, so the counts cover pulling alone, over segments shorter
    // and longer than a control block.
    const QuenmoorTest::AllocationCounts counts =
        harness.allocationsWhilePulling(generators, {1, 7, 63, 64, 65, 511, 512});
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.frees, 0);
}
