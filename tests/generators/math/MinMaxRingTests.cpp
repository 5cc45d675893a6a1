/*
 * Checks the two-input maximum, minimum and four ring formulas as bare kernels, as audio-rate
 * generators and as control-rate generators. One table of worked rows drives the kernel test and a
 * test at each rate; every row carries its own Family, a set of function pointers that lets one
 * test body serve six operations. The segment-length tests then take the kernel's value function
 * as the reference for whole renders. Namespace-level tables are initialised in order of
 * definition, so the families must stay above the rows that copy them.
 */
#include "QuenmoorSynth/generators/math/MinMaxRing.hpp"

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
                                                 ValidGeneratorInput, ValidGeneratorInput);

// Gives each generator class the same parameter list and return type, so that its construction can
// be stored as a plain Maker pointer.
template <class G>
std::shared_ptr<GeneratorBase> makeAs(ValidGeneratorInput a, ValidGeneratorInput b, ValidGeneratorInput mul,
                                      ValidGeneratorInput add) {
    return make<G>(std::move(a), std::move(b), std::move(mul), std::move(add));
}

// Everything the tests need from one operation. It is copied freely into rows and cases, and all
// copies share the same name pointer.
struct Family {
    const char* name;
    Maker audio;
    Maker control;
    // Since C++17 noexcept is part of a function pointer's type, so a kernel function that lacks
    // it does not convert and the table fails to compile.
    double (*value)(double, double) noexcept;
    // Takes the output, a, b and the frame count. Each view carries its own length, which may be
    // shorter than the count.
    void (*samples)(double*, ChannelView, ChannelView, int64_t) noexcept;
};

// F supplies the nested Audio and Control types and Kernel the bare arithmetic. Nothing in the
// types ties the two together, so a wrong pairing compiles and shows up only as failing rows.
template <class F, class Kernel>
Family family(const char* name) {
    return {name, &makeAs<typename F::Audio>, &makeAs<typename F::Control>, &Kernel::value, &Kernel::samples};
}

const Family maxFamily = family<Max, MaxKernel>("Max");
const Family minFamily = family<Min, MinKernel>("Min");
const Family ring1 = family<Ring1, Ring1Kernel>("Ring1");
const Family ring2 = family<Ring2, Ring2Kernel>("Ring2");
const Family ring3 = family<Ring3, Ring3Kernel>("Ring3");
const Family ring4 = family<Ring4, Ring4Kernel>("Ring4");
const std::vector<Family> families = {maxFamily, minFamily, ring1, ring2, ring3, ring4};

// Defined inside the namespace so that the table below finds this constant and not the C library
// function of the same name.
const double nan = notANumber;

struct Row {
    Family family;
    double a, b;
    double expected;
};

// The rows fit (a + 1) * b for Ring1, (a + 1) * b + a for Ring2, a * a * b for Ring3 and a * a * b
// - a * b for Ring4. The form counts as well as the value: Ring1 at (-1, -5) is 0 * -5 = -0.0,
// where a * b + b would give 5 - 5 = +0.0. Ring4 at (inf, 1) is inf - inf = NaN, where a * (a - 1)
// * b would stay infinite.
const std::vector<Row> rows = {
    {maxFamily, 2, 3, 3},
    {maxFamily, 3, 2, 3},
    {maxFamily, nan, 1, nan}, // a NaN a is passed on
    {maxFamily, 1, nan, 1},   // a NaN b gives a
    {maxFamily, -0.0, 0.0, 0.0},
    {maxFamily, 0.0, -0.0, -0.0}, // equal values give b
    {maxFamily, -inf, -7, -7},
    {maxFamily, 5, 0, 5},
    {maxFamily, -5, 0, 0},
    {minFamily, 2, 3, 2},
    {minFamily, 3, 2, 2},
    {minFamily, nan, 1, nan},
    {minFamily, 1, nan, 1},
    {minFamily, -0.0, 0.0, -0.0}, // equal values give a
    {minFamily, 0.0, -0.0, 0.0},
    {minFamily, inf, 4, 4},
    {ring1, 2, 3, 9},
    {ring1, 3, 2, 8},
    {ring1, -1, 5, 0},
    {ring1, -1, -5, -0.0},
    {ring1, 7, 0, 0},
    {ring1, 7, -0.0, -0.0},
    {ring1, inf, 0, nan},
    {ring1, nan, 2, nan},
    {ring2, 2, 3, 11},
    {ring2, 3, 2, 11},
    {ring2, 5, 0, 5},
    {ring2, -1, 7, -1},
    {ring2, -0.0, 0.0, 0.0}, // (1 * 0) + -0 is +0, not a
    {ring2, -0.0, -0.0, -0.0},
    {ring2, 1, nan, nan},
    {ring3, 2, 3, 12},
    {ring3, 3, 2, 18},
    {ring3, 0, 5, 0},
    {ring3, -0.0, 5, 0},
    {ring3, 0, -5, -0.0},
    {ring3, 4, 0, 0},
    {ring3, -inf, 2, inf},
    {ring4, 2, 3, 6},
    {ring4, 3, 2, 12},
    {ring4, 0, 5, 0},
    {ring4, 1, 5, 0},
    {ring4, 1, -5, 0},
    {ring4, 7, 0, 0},
    {ring4, -0.0, 5, 0},
    {ring4, inf, 1, nan},
};

// std::to_string prints -0.0 with its sign, so rows that differ only in the sign of a zero keep
// distinct labels.
std::string label(const Row& row) {
    return std::string(row.family.name) + "(" + std::to_string(row.a) + ", " + std::to_string(row.b) + ")";
}

// The outer vector holds one inner vector per channel, so this is a single-channel source.
std::shared_ptr<SequenceSource> sequence(std::vector<double> values) {
    return make<SequenceSource>(std::vector<std::vector<double>>{std::move(values)});
}

// The outer vector is empty: the source has no channel at all, which is not the same as a channel
// of zeros.
std::shared_ptr<SequenceSource> silent() {
    return make<SequenceSource>(std::vector<std::vector<double>>{});
}

} // namespace

TEST(MinMaxRingKernels, ValueAndBlockFormsGiveTheWorkedValues) {
    for (const Row& row : rows) {
        EXPECT_TRUE(sameDouble(row.family.value(row.a, row.b), row.expected)) << label(row);
        // A value that no row expects, so a block function that leaves the output untouched fails.
        double out = 12345.0;
        row.family.samples(&out, ChannelView{&row.a, 1}, ChannelView{&row.b, 1}, 1);
        EXPECT_TRUE(sameDouble(out, row.expected)) << label(row) << " as a block";
    }
}

// Each signal reads 0 past its own length, whatever the other delivers.
TEST(MinMaxRingKernels, EachSignalReadsZeroPastItsOwnLength) {
    // Nine and three values rendered over eleven frames cover three stretches: both signals
    // present (0 to 2), only the longer one (3 to 8) and neither (9 and 10). At frame 3 Ring1 must
    // give (5 + 1) * 0 = 0 when a is the longer one, and (0 + 1) * 5 = 5 when the two are swapped.
    const std::vector<double> a = {2, 3, -4, 5, 6, 7, 8, 9, 10};
    const std::vector<double> b = {3, 2, 0.5};
    for (const Family& f : families) {
        for (const bool aIsLonger : {true, false}) {
            const std::vector<double>& first = aIsLonger ? a : b;
            const std::vector<double>& second = aIsLonger ? b : a;
            // One slot more than the frames requested; the last must still hold 99 afterwards.
            std::vector<double> out(12, 99.0);
            f.samples(out.data(), ChannelView{first.data(), static_cast<int64_t>(first.size())},
                      ChannelView{second.data(), static_cast<int64_t>(second.size())}, 11);
            for (size_t i = 0; i < 11; ++i) {
                const double x = i < first.size() ? first[i] : 0.0;
                const double y = i < second.size() ? second[i] : 0.0;
                EXPECT_TRUE(sameDouble(out[i], f.value(x, y))) << f.name << " frame " << i;
            }
            EXPECT_EQ(out[11], 99.0) << f.name << " wrote past count";
        }
        // Two default views have no samples, so every frame must equal the formula at (0, 0).
        std::vector<double> out(3, 99.0);
        f.samples(out.data(), ChannelView{}, ChannelView{}, 3);
        for (double y : out)
            EXPECT_TRUE(sameDouble(y, f.value(0, 0))) << f.name << " without signals";
    }
}

TEST(MinMaxRing, AudioRateWorkedValues) {
    GeneratorHarness harness;
    for (const Family& f : families) {
        std::vector<double> as, bs, expected;
        for (const Row& row : rows) {
            // Compares pointers, not text. It works because the rows copy the same Family objects
            // that the families list copies, so equal families hold the same address.
            if (row.family.name != f.name) continue;
            as.push_back(row.a);
            bs.push_back(row.b);
            expected.push_back(row.expected);
        }
        // The multiply-add of 1 and 0 must leave samples alone: -0.0 * 1.0 + 0.0 is +0.0, which
        // would break the rows that expect -0.0.
        const auto generator = f.audio(sequence(as), sequence(bs), 1.0, 0.0);
        const std::vector<double> out = harness.renderChannel(generator, {static_cast<int64_t>(as.size())});
        ASSERT_EQ(out.size(), expected.size());
        for (size_t i = 0; i < out.size(); ++i)
            EXPECT_TRUE(sameDouble(out[i], expected[i])) << f.name << "(" << as[i] << ", " << bs[i] << ")";
    }
}

TEST(MinMaxRing, ControlRateWorkedValues) {
    GeneratorHarness harness({.controlBlockSize = 64});
    for (const Row& row : rows) {
        const auto generator = row.family.control(row.a, row.b, 1.0, 0.0);
        const SynthGraph graph = harness.beginSegment(64);
        // A fresh control generator ramps from 0 to its target within the block, so frame 63 is
        // the first to reach it. The block is pulled before floatValue, which reports the value
        // reached.
        const BlockView block = generator->calculatedSamples(graph, 64);
        EXPECT_TRUE(sameDouble(generator->floatValue(graph), row.expected)) << label(row);
        // The ramp from +0 loses the sign of a zero target.
        if (row.expected == 0.0)
            EXPECT_EQ(block.channel(0)[63], 0.0) << label(row);
        else
            EXPECT_TRUE(sameDouble(block.channel(0)[63], row.expected)) << label(row);
    }
}

// Where b delivers nothing: Ring1 and Ring3 give 0, Ring2 gives a, Ring4 gives 0, Max the larger of a and 0.
TEST(MinMaxRing, AMissingSecondSignalReadsZero) {
    GeneratorHarness harness;
    const std::vector<double> a = {-2, 0.5, 3};
    const struct {
        Family family;
        std::vector<double> expected;
    } cases[] = {{maxFamily, {0, 0.5, 3}}, {minFamily, {-2, 0, 0}}, {ring1, {0, 0, 0}},
                 {ring2, {-2, 0.5, 3}},    {ring3, {0, 0, 0}},      {ring4, {0, 0, 0}}};
    for (const auto& c : cases) {
        // Vectors compare with ==, which treats both zeros as equal. Ring1 at a = -2 gives (-2 +
        // 1) * 0 = -0.0 and still matches the 0 in the table.
        EXPECT_EQ(harness.renderChannel(c.family.audio(sequence(a), silent(), 1.0, 0.0), {3}), c.expected)
            << c.family.name;
    }
    // And a missing first signal: Ring2 gives b, Ring1 gives b.
    EXPECT_EQ(harness.renderChannel(make<Ring2::Audio>(silent(), sequence(a), 1.0, 0.0), {3}), a);
    // With a read as 0, (0 + 1) * b leaves b unchanged.
    EXPECT_EQ(harness.renderChannel(make<Ring1::Audio>(silent(), sequence(a), 1.0, 0.0), {3}), a);
}

TEST(MinMaxRing, MultiplyAddAtBothRates) {
    GeneratorHarness harness({.controlBlockSize = 64});
    // Ring1 gives 9 and 8, then 9 * 2 + 1 = 19 and 8 * 2 + 1 = 17.
    EXPECT_EQ(harness.renderChannel(make<Ring1::Audio>(sequence({2, 3}), sequence({3, 2}), 2.0, 1.0), {2}),
              (std::vector<double>{19, 17}));
    // The multiplier is a signal here and is applied frame by frame: max(2, 0) * 1 - 1 = 1 and
    // max(-3, 0) * 10 - 1 = -1.
    EXPECT_EQ(harness.renderChannel(make<Max::Audio>(sequence({2, -3}), 0.0, sequence({1, 10}), -1.0), {2}),
              (std::vector<double>{1, -1}));

    const auto ring = make<Ring4::Control>(2.0, 3.0, 2.0, 1.0); // 6 * 2 + 1
    const std::vector<double> out = harness.renderChannel(ring, {64});
    // The ramp runs to the target after multiply-add, in steps of 13/64. That step is exact in
    // binary, so exact comparison holds on every frame.
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(out[i], (i + 1) * (13.0 / 64.0)) << i;
    EXPECT_EQ(ring->previousOutputValue, 13.0);

    // A control block of 0 frames writes nothing and keeps the value reached.
    const SynthGraph graph = harness.beginSegment(0);
    ring->calculatedSamples(graph, 0);
    EXPECT_EQ(ring->previousOutputValue, 13.0);
}

TEST(MinMaxRing, AudioRateIsTheSameOverOddSegmentLengths) {
    // The lengths add up to 1223, the size of the input vectors. They include a single frame and
    // both neighbours of 64, so block edges fall at uneven places in the signal.
    const std::vector<int64_t> segments = {1, 7, 63, 64, 65, 511, 512};
    std::vector<double> as(1223), bs(1223);
    for (size_t n = 0; n < as.size(); ++n) {
        as[n] = 2.0 * std::sin(0.017 * static_cast<double>(n));
        bs[n] = 1.5 * std::cos(0.031 * static_cast<double>(n));
    }
    for (const Family& f : families) {
        GeneratorHarness harness;
        const std::vector<double> out =
            harness.renderChannel(f.audio(sequence(as), sequence(bs), 0.5, 0.125), segments);
        ASSERT_EQ(out.size(), as.size());
        for (size_t n = 0; n < as.size(); ++n)
            ASSERT_TRUE(sameDouble(out[n], f.value(as[n], bs[n]) * 0.5 + 0.125)) << f.name << " frame " << n;
    }
}

TEST(MinMaxRing, ControlRateIsTheSameOverOddSegmentLengths) {
    for (const Family& f : families) {
        // Only the first segment's length affects the ramp, so each length takes a turn at the
        // front of the render.
        for (int64_t first : {1, 7, 63, 64, 65, 511, 512}) {
            GeneratorHarness harness({.controlBlockSize = 64});
            const auto generator = f.control(2.0, 3.0, 0.5, 0.0);
            const double target = f.value(2.0, 3.0) * 0.5;
            const std::vector<double> out =
                harness.renderChannel(generator, {first, 1, 7, 63, 64, 65, 511, 512});
            // The first control block is the shorter of the segment and 64 frames. A first segment
            // of 7 ramps over 7 frames, one of 65 over 64, and one of 1 reaches the target at
            // once.
            const int64_t ramp = first < 64 ? first : 64;
            for (int64_t i = 0; i < ramp; ++i)
                EXPECT_EQ(out[i], static_cast<double>(i + 1) * (target / static_cast<double>(ramp)))
                    << f.name << ", first segment " << first << ", frame " << i;
            // The inputs are constant, so later blocks start and end on the same value and must
            // hold it exactly.
            for (size_t i = static_cast<size_t>(ramp); i < out.size(); ++i)
                ASSERT_EQ(out[i], target) << f.name << ", first segment " << first << ", frame " << i;
        }
    }
}

TEST(MinMaxRing, RenderingAllocatesNothing) {
    GeneratorHarness harness({.controlBlockSize = 64});
    std::vector<double> values(512);
    for (size_t n = 0; n < values.size(); ++n)
        values[n] = 1.5 * std::sin(0.05 * static_cast<double>(n));
    // All generators are built before counting starts, so only allocations made while pulling
    // count. The mix covers signal, constant and channel-less inputs at audio rate and signal
    // inputs at control rate.
    std::vector<std::shared_ptr<GeneratorBase>> generators;
    for (const Family& f : families) {
        generators.push_back(f.audio(sequence(values), sequence(values), sequence(values), 0.5));
        generators.push_back(f.audio(0.25, silent(), 1.0, 0.0));
        generators.push_back(f.control(sequence(values), 2.0, sequence(values), 1.0));
    }
    const QuenmoorTest::AllocationCounts counts =
        harness.allocationsWhilePulling(generators, {1, 7, 63, 64, 65, 511, 512});
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.frees, 0);
}
