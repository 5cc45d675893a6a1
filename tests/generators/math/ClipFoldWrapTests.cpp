/*
 * Runs the clip, fold and wrap generators through a harness and compares them with worked values
 * and with the value form of their kernels. A table of makers gives the three families one
 * signature, so a single loop can cover them at either rate. Audio-rate generators bound each
 * sample, while control-rate ones compute one value and ramp to it from the previous output, which
 * starts at 0. Further tests fix when the signal and the limits are read, how uneven segments are
 * handled, and that rendering allocates nothing.
 */
#include "QuenmoorSynth/generators/math/ClipFoldWrap.hpp"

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
                                                 ValidGeneratorInput);

// Constructors have no address, so this wrapper supplies one. Its shared return type lets the
// audio and control classes of all three families fit the one Maker pointer type.
template <class G>
std::shared_ptr<GeneratorBase> makeAs(ValidGeneratorInput input, ValidGeneratorInput lo,
                                      ValidGeneratorInput hi, ValidGeneratorInput mul,
                                      ValidGeneratorInput add) {
    return make<G>(std::move(input), std::move(lo), std::move(hi), std::move(mul), std::move(add));
}

// The rule is the kernel's value form without mul and add, so a test that scales the output must
// apply both to the rule's result itself.
struct Family {
    const char* name;
    Maker audio;
    Maker control;
    double (*rule)(double, double, double);
};

template <class F, class Kernel>
Family family(const char* name) {
    return {name, &makeAs<typename F::Audio>, &makeAs<typename F::Control>, &Kernel::value};
}

const Family clip = family<Clip, ClipKernel>("Clip");
const Family fold = family<Fold, FoldKernel>("Fold");
const Family wrap = family<Wrap, WrapKernel>("Wrap");

const double nan = notANumber;

// Limits with the signal values and what each becomes.
struct Case {
    // The family is copied into the case, so clip, fold and wrap have to be defined above the
    // table. The two vectors run in parallel: expected[i] belongs to inputs[i], and both need the
    // same length.
    Family family;
    double lo, hi;
    std::vector<double> inputs;
    std::vector<double> expected;
};

const std::vector<Case> cases = {
    {clip, -1, 1, {1.5, -3, 0.25, nan, -0.0}, {1, -1, 0.25, 1, -0.0}},
    {clip, 1, -1, {0.3, -5, 7}, {1, 1, 1}}, // lo > hi gives lo
    {clip, 0.5, 0.5, {5, -5}, {0.5, 0.5}},  // lo = hi gives lo
    {clip, -1, nan, {0.3, 9}, {-1, -1}},    // a NaN hi gives lo
    {clip, nan, 1, {0.3, -9}, {nan, nan}},  // a NaN lo gives NaN
    {fold, -1, 1, {1.25, -1.5, 3.5, 1, 3, 0.5}, {0.75, -0.5, -0.5, 1, -1, 0.5}},
    {fold, 0.5, 0.5, {0.7, -3}, {0.7, -3}}, // hi = lo passes through
    {fold, 1, -1, {0.7, 4.5}, {0.7, 4.5}},  // hi < lo passes through
    {fold, nan, 1, {4.5}, {4.5}},
    {fold, -1, 1, {nan}, {nan}},
    {wrap, 0, 1, {1.25, -0.25, 1, 0}, {0.25, 0.75, 0, 0}},
    {wrap, 2, 2, {3.3, -1}, {3.3, -1}}, // hi = lo passes through
    {wrap, 1, 0, {1.5, 0}, {0.5, 1}},   // lo > hi wraps into (0, 1]
    {wrap, nan, 1, {0.5}, {nan}},
    {wrap, 0, nan, {0.5}, {nan}},
};

// The outer vector lists channels and the inner one their samples, so this source has exactly one
// channel.
std::shared_ptr<SequenceSource> sequence(std::vector<double> values) {
    return make<SequenceSource>(std::vector<std::vector<double>>{std::move(values)});
}

} // namespace

TEST(ClipFoldWrap, AudioRateWorkedValues) {
    GeneratorHarness harness;
    for (const Case& c : cases) {
        const auto generator = c.family.audio(sequence(c.inputs), c.lo, c.hi, 1.0, 0.0);
        // The segment is as long as the input list, so one call covers the whole case.
        const std::vector<double> out =
            harness.renderChannel(generator, {static_cast<int64_t>(c.inputs.size())});
        ASSERT_EQ(out.size(), c.inputs.size());
        for (size_t i = 0; i < out.size(); ++i)
            EXPECT_TRUE(sameDouble(out[i], c.expected[i]))
                << c.family.name << " of " << c.inputs[i] << " in [" << c.lo << ", " << c.hi << "]";
    }
}

TEST(ClipFoldWrap, ControlRateWorkedValues) {
    GeneratorHarness harness({.controlBlockSize = 64});
    for (const Case& c : cases) {
        for (size_t i = 0; i < c.inputs.size(); ++i) {
            // A control-rate generator yields one value per block, so each input gets its own
            // generator. A fresh one also ramps from 0 and not from the previous input's result.
            const auto generator = c.family.control(c.inputs[i], c.lo, c.hi, 1.0, 0.0);
            const SynthGraph graph = harness.beginSegment(64);
            // The ramp spans the 64 samples of the control block, so sample 63 is the first to
            // hold the full value. The block is computed before floatValue is asked in the same
            // segment.
            const BlockView block = generator->calculatedSamples(graph, 64);
            const std::string label = std::string(c.family.name) + " of " + std::to_string(c.inputs[i]) +
                                      " in [" + std::to_string(c.lo) + ", " + std::to_string(c.hi) + "]";
            EXPECT_TRUE(sameDouble(generator->floatValue(graph), c.expected[i])) << label;
            // -0.0 == 0.0 is true, so this branch takes expected zeros of both signs and accepts
            // either sign at the end of the ramp.
            if (c.expected[i] == 0.0)
                EXPECT_EQ(block.channel(0)[63], 0.0) << label;
            else
                EXPECT_TRUE(sameDouble(block.channel(0)[63], c.expected[i])) << label;
        }
    }
}

// Missing frames read as 0 and are bounded like any other value.
TEST(ClipFoldWrap, AnInputWithoutChannelsIsBoundedZeros) {
    GeneratorHarness harness;
    // The outer list is empty, so this source has no channel at all, which differs from a channel
    // without samples.
    const auto silent = make<SequenceSource>(std::vector<std::vector<double>>{});
    EXPECT_EQ(harness.renderChannel(make<Clip::Audio>(silent, 0.5, 1.0, 1.0, 0.0), {4}),
              (std::vector<double>(4, 0.5)));
    EXPECT_EQ(harness.renderChannel(make<Fold::Audio>(silent, 0.5, 1.0, 1.0, 0.0), {4}),
              (std::vector<double>(4, 1.0)));
    // Scaling applies to the bounded zeros as well: 0 wraps into [0.25, 1] as 0.75, and 0.75 * 2 +
    // 1 = 2.5.
    EXPECT_EQ(harness.renderChannel(make<Wrap::Audio>(silent, 0.25, 1.0, 2.0, 1.0), {4}),
              (std::vector<double>(4, 2.5)));
}

// A limit given as an audio-rate generator is read once per call: its first sample holds for the whole block.
TEST(ClipFoldWrap, AudioRateLimitsChangeOnlyAtCallBoundaries) {
    GeneratorHarness harness;
    std::vector<double> highs(512, 100.0);
    // Only the first sample of the limit is low. If hi were read for each frame, the inputs 3 and
    // 4 would pass unchanged under 100 and not come out as 0.5.
    highs[0] = 0.5;
    const auto clipped = make<Clip::Audio>(sequence({2, 3, 0.25, 4}), -1.0, sequence(highs), 1.0, 0.0);
    EXPECT_EQ(harness.renderChannel(clipped, {4}), (std::vector<double>{0.5, 0.5, 0.25, 0.5}));
}

// 1.25 folds in [-1, 1] to 0.75, and 0.75 * 2 + 1 = 2.5 is the ramp's target. The ramp climbs from
// 0 in 64 steps of 2.5 / 64, so sample 0 already holds one step and sample 63 holds 2.5.
TEST(ClipFoldWrap, ControlRateScalesBeforeTheRampAndHoldsTheScaledValue) {
    GeneratorHarness harness({.controlBlockSize = 64});
    const auto folded = make<Fold::Control>(1.25, -1.0, 1.0, 2.0, 1.0);
    const std::vector<double> out = harness.renderChannel(folded, {64});
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(out[i], (i + 1) * (2.5 / 64.0)) << i;
    EXPECT_EQ(folded->previousOutputValue, 2.5);

    // A segment of no frames must leave the held value alone, or the next ramp would start from a
    // wrong point.
    const SynthGraph graph = harness.beginSegment(0);
    folded->calculatedSamples(graph, 0);
    EXPECT_EQ(folded->previousOutputValue, 2.5);
}

TEST(ClipFoldWrap, AudioRateIsTheSameOverOddSegmentLengths) {
    const std::vector<int64_t> segments = {1, 7, 63, 64, 65, 511, 512};
    // 1223 is the sum of the segment lengths, so each output frame has its own input sample. The
    // sine reaches 4 on both sides and so passes both limits.
    std::vector<double> values(1223);
    for (size_t n = 0; n < values.size(); ++n)
        values[n] = 4.0 * std::sin(0.011 * static_cast<double>(n));
    for (const Family& f : {clip, fold, wrap}) {
        GeneratorHarness harness;
        const std::vector<double> out =
            harness.renderChannel(f.audio(sequence(values), -0.5, 1.25, 3.0, 0.5), segments);
        ASSERT_EQ(out.size(), values.size());
        for (size_t n = 0; n < values.size(); ++n) {
            ASSERT_TRUE(sameDouble(out[n], f.rule(values[n], -0.5, 1.25) * 3.0 + 0.5))
                << f.name << " frame " << n;
        }
    }
}

// 1.25 wraps in [0, 1] to 0.25. The first segment decides the ramp's length: with 7 frames it
// rises in 7 steps of 0.25 / 7, while with 511 it ends after the control block's 64 frames. From
// there on the output has to stay at exactly 0.25, however the following segments are cut.
TEST(ClipFoldWrap, ControlRateIsTheSameOverOddSegmentLengths) {
    for (int64_t first : {1, 7, 63, 64, 65, 511, 512}) {
        GeneratorHarness harness({.controlBlockSize = 64});
        const auto wrapped = make<Wrap::Control>(1.25, 0.0, 1.0, 1.0, 0.0);
        const std::vector<double> out = harness.renderChannel(wrapped, {first, 1, 7, 63, 64, 65, 511, 512});
        const int64_t ramp = first < 64 ? first : 64;
        for (int64_t i = 0; i < ramp; ++i)
            EXPECT_EQ(out[i], static_cast<double>(i + 1) * (0.25 / static_cast<double>(ramp)))
                << first << ": " << i;
        for (size_t i = static_cast<size_t>(ramp); i < out.size(); ++i)
            ASSERT_EQ(out[i], 0.25) << "first segment " << first << ", frame " << i;
    }
}

TEST(ClipFoldWrap, RenderingAllocatesNothing) {
    GeneratorHarness harness({.controlBlockSize = 64});
    std::vector<double> values(512);
    for (size_t n = 0; n < values.size(); ++n)
        values[n] = 3.0 * std::sin(0.05 * static_cast<double>(n));
    std::vector<std::shared_ptr<GeneratorBase>> generators;
    for (const Family& f : {clip, fold, wrap}) {
        // The three kinds cover generators as signal, limit and scale, then plain constants, then
        // the control-rate class. They are all built before the counted pull, so their own
        // construction does not count.
        generators.push_back(f.audio(sequence(values), -1.0, sequence(values), sequence(values), 0.5));
        generators.push_back(f.audio(0.25, -1.0, 1.0, 1.0, 0.0));
        generators.push_back(f.control(sequence(values), sequence(values), 1.0, 2.0, 1.0));
    }
    const QuenmoorTest::AllocationCounts counts =
        harness.allocationsWhilePulling(generators, {1, 7, 63, 64, 65, 511, 512});
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.frees, 0);
}

// The signal comes first at audio rate (its whole block), the limits first at control rate.
TEST(ClipFoldWrap, InputsAreReadInOrder) {
    GeneratorHarness harness({.controlBlockSize = 64});
    std::string reads;
    // Each call appends the input's letter, so the string records both the order and the number of
    // reads. The closures hold a reference to reads, which therefore has to outlive the
    // generators.
    auto recorder = [&reads](char name, double value) {
        return Closure([&reads, name, value](const SynthGraph&, int64_t) {
            reads += name;
            return value;
        });
    };
    harness.renderChannel(
        make<Clip::Audio>(recorder('x', 0.5), recorder('l', -1), recorder('h', 1), 1.0, 0.0), {3});
    // Three frames read the signal three times, but each limit only once for the call.
    EXPECT_EQ(reads, "xxxlh");
    reads.clear();
    harness.renderChannel(
        make<Wrap::Control>(recorder('x', 0.5), recorder('l', -1), recorder('h', 1), 1.0, 0.0), {64});
    // 64 frames are one control block, so each input is read once.
    EXPECT_EQ(reads, "lhx");
}
