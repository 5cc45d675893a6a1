/*
 * These tests run the unary math generators through a harness and compare the rendered samples
 * with worked values at audio and control rate. A table of families pairs factory functions for
 * both rates with the scalar kernel, the inputs and the expected results, so most checks are loops
 * over that table. At audio rate the function follows its input frame by frame, then the
 * multiply-add is applied. At control rate one value is computed per control block and the output
 * ramps to it from the previous value. Since that previous value lives in the generator, tests
 * that expect a ramp from 0 build a new generator first.
 */
#include "QuenmoorSynth/generators/math/UnaryMath.hpp"

#include "MathTestSupport.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"
#include "tests/support/AllocationTrap.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorMathTest;
using QuenmoorTest::GeneratorHarness;

namespace {

using Maker = std::shared_ptr<GeneratorBase> (*)(ValidGeneratorInput, ValidGeneratorInput,
                                                 ValidGeneratorInput);

// Gives the classes one common function signature, so that the address of an instantiation fits in
// a Maker and a table can hold factories for unrelated generator types. The result is converted to
// a pointer to the base class.
template <class G>
std::shared_ptr<GeneratorBase> makeAs(ValidGeneratorInput input, ValidGeneratorInput mul,
                                      ValidGeneratorInput add) {
    return make<G>(std::move(input), std::move(mul), std::move(add));
}

// The two vectors run in parallel: expected[i] is the result for inputs[i], so they need the same
// length.
struct Family {
    const char* name;
    Maker audio; // null for DbAmp
    Maker control;
    double (*function)(double);
    std::vector<double> inputs;
    std::vector<double> expected;
    // The function's result for a frame without input, which differs from the pad value where the
    // function changes it: Log pads with 1 and so yields 0 here.
    double fromMissingFrame;
};

// F supplies the nested Audio and Control classes, Kernel the scalar function. They are separate
// parameters, so nothing here checks that a pair belongs together; a mismatched pair would show up
// in the value tests.
template <class F, class Kernel>
Family family(const char* name, std::vector<double> inputs, std::vector<double> expected,
              double fromMissingFrame) {
    return {name,
            &makeAs<typename F::Audio>,
            &makeAs<typename F::Control>,
            &Kernel::value,
            std::move(inputs),
            std::move(expected),
            fromMissingFrame};
}

const double nan = notANumber;

// Worked values of every family, NaN and signed zeros included, and what a frame the input does not deliver
// turns into.
const std::vector<Family> families = {
    family<Abs, AbsKernel>("Abs", {-3, 2.5, -0.0, -inf, nan}, {3, 2.5, 0.0, inf, nan}, 0),
    family<Ceil, CeilKernel>("Ceil", {1.2, -1.5, -0.5, 3, nan}, {2, -1, -0.0, 3, nan}, 0),
    family<Cos, CosKernel>("Cos", {0, std::numbers::pi, inf}, {1, -1, nan}, 1),
    family<Exp, ExpKernel>("Exp", {0, -inf, inf, nan}, {1, 0, inf, nan}, 1),
    family<Floor, FloorKernel>("Floor", {1.7, -1.2, -0.0, nan}, {1, -2, -0.0, nan}, 0),
    family<Log, LogKernel>("Log", {1, 0, -1, inf}, {0, -inf, nan, inf}, 0),
    family<Reciprocal, ReciprocalKernel>("Reciprocal", {4, -0.5, 0.0, -0.0, nan}, {0.25, -2, inf, -inf, nan},
                                         1),
    family<Round, RoundKernel>("Round", {0.5, 1.5, 2.5, -0.5, -2.5, 0.49999999999999994, -0.0, nan},
                               {1, 2, 3, -1, -3, 0, -0.0, nan}, 0),
    family<Sign, SignKernel>("Sign", {3, -0.25, 0.0, -0.0, nan, -inf}, {1, -1, 0.0, 0.0, 0.0, -1}, 0),
    family<Sin, SinKernel>("Sin", {0, -0.0, std::numbers::pi / 2, nan}, {0, -0.0, 1, nan}, 0),
    family<Sqrt, SqrtKernel>("Sqrt", {4, 0.25, -1, -0.0, inf}, {2, 0.5, nan, -0.0, inf}, 0),
    family<Tan, TanKernel>("Tan", {0, -0.0, inf}, {0, -0.0, nan}, 0),
    family<Tanh, TanhKernel>("Tanh", {0, -0.0, inf, -inf, nan}, {0, -0.0, 1, -1, nan}, 0),
};

// Kept out of families because its audio factory is null and several tests call f.audio for each
// entry. The control-rate test adds it to its own copy of the list.
const Family dbAmp = {"DbAmp",
                      nullptr,
                      &makeAs<DbAmp::Control>,
                      &DbAmpKernel::value,
                      {0, -20, 6, -inf, 20},
                      {1, 0.1, 1.9952623149688795, 0, 10},
                      0};

// The outer vector holds channels and the inner one frames, so this makes a source with a single
// channel.
std::shared_ptr<SequenceSource> sequence(std::vector<double> values) {
    return make<SequenceSource>(std::vector<std::vector<double>>{std::move(values)});
}

} // namespace

TEST(UnaryMath, AudioRateWorkedValues) {
    GeneratorHarness harness;
    for (const Family& f : families) {
        const auto generator = f.audio(sequence(f.inputs), 1.0, 0.0);
        const std::vector<double> out =
            harness.renderChannel(generator, {static_cast<int64_t>(f.inputs.size())});
        ASSERT_EQ(out.size(), f.inputs.size()) << f.name;
        for (size_t i = 0; i < out.size(); ++i)
            EXPECT_TRUE(sameDouble(out[i], f.expected[i])) << f.name << " of " << f.inputs[i];
    }
}

// One control block: the value reached (the generator's floatValue) is the function exactly, and the ramp
// from 0 ends on it.
TEST(UnaryMath, ControlRateWorkedValues) {
    // The control block is as long as the segment pulled below, so a generator runs through
    // exactly one ramp and frame 63 is its last frame.
    GeneratorHarness harness({.controlBlockSize = 64});
    std::vector<Family> all = families;
    all.push_back(dbAmp);
    for (const Family& f : all) {
        for (size_t i = 0; i < f.inputs.size(); ++i) {
            // A new generator for each input, since a reused one would ramp from the result of the
            // previous input instead of from 0.
            const auto generator = f.control(f.inputs[i], 1.0, 0.0);
            const SynthGraph graph = harness.beginSegment(64);
            const BlockView block = generator->calculatedSamples(graph, 64);
            EXPECT_TRUE(sameDouble(generator->floatValue(graph), f.expected[i]))
                << f.name << " of " << f.inputs[i];
            ASSERT_EQ(block.channelCount, 1);
            const double last = block.channel(0)[63];
            // A ramp may end on a zero whose sign differs from the table's -0.0. Plain == treats
            // both zeros as equal, while the other results, NaN and infinities included, go
            // through sameDouble.
            if (f.expected[i] == 0.0)
                EXPECT_EQ(last, 0.0) << f.name << " of " << f.inputs[i];
            else
                EXPECT_TRUE(sameDouble(last, f.expected[i])) << f.name << " of " << f.inputs[i];
        }
    }
}

TEST(UnaryMath, DbAmpHasOnlyAControlRateClass) {
    GeneratorHarness harness({.controlBlockSize = 64});
    const auto level = make<DbAmp::Control>(-20.0, 1.0, 0.0);
    EXPECT_EQ(level->rate(), ProcessingRate::control);
    // Two control blocks: the first ramps up and reaches 10^(-20 / 20) = 0.1 at frame 63, the
    // second still stands at that value at frame 127.
    const std::vector<double> out = harness.renderChannel(level, {64, 64});
    EXPECT_EQ(out[63], 0.1);
    EXPECT_EQ(out[127], 0.1);
}

TEST(UnaryMath, RatesAndChannels) {
    // Both generators get the same constants, so the rate must come from the chosen class and not
    // from the input's rate.
    const auto audio = make<Abs::Audio>(1.0, 1.0, 0.0);
    const auto control = make<Abs::Control>(1.0, 1.0, 0.0);
    EXPECT_EQ(audio->rate(), ProcessingRate::audio);
    EXPECT_EQ(control->rate(), ProcessingRate::control);
    EXPECT_EQ(audio->outputChannelCount(), 1);
    EXPECT_EQ(control->outputChannelCount(), 1);
    EXPECT_TRUE(control->needsInterpolation());
    EXPECT_FALSE(audio->needsInterpolation());
}

// Frames an input does not deliver read as the family's pad value: 0, or 1 for Log and Reciprocal.
TEST(UnaryMath, AnInputWithoutChannelsReadsThePadValue) {
    GeneratorHarness harness;
    for (const Family& f : families) {
        // A source with no channels at all, which differs from a channel of zeros: for Log a zero
        // would give -inf, while the missing frame gives 0.
        const auto silent = make<SequenceSource>(std::vector<std::vector<double>>{});
        const std::vector<double> out = harness.renderChannel(f.audio(silent, 1.0, 0.0), {5});
        ASSERT_EQ(out.size(), 5u) << f.name;
        for (double v : out)
            EXPECT_TRUE(sameDouble(v, f.fromMissingFrame)) << f.name;
        // The multiply-add follows.
        const std::vector<double> scaled = harness.renderChannel(f.audio(silent, 2.0, 0.5), {3});
        // For Exp the missing frame gives 1, so 1 * 2 + 0.5 = 2.5 is expected; for Log it gives 0
        // and the result is 0.5.
        for (double v : scaled)
            EXPECT_EQ(v, f.fromMissingFrame * 2.0 + 0.5) << f.name;
    }
}

TEST(UnaryMath, OnlyTheFirstInputChannelIsUsed) {
    GeneratorHarness harness;
    // The second channel has other magnitudes than the first, so mixing it in or choosing it would
    // change the numbers.
    const auto twoChannels =
        make<SequenceSource>(std::vector<std::vector<double>>{{-1, -2, 3}, {-7, -8, -9}});
    const auto abs = make<Abs::Audio>(twoChannels, 1.0, 0.0);
    const QuenmoorTest::Channels out = harness.render(abs, {3});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], (std::vector<double>{1, 2, 3}));
}

TEST(UnaryMath, AudioRateMultiplyAdd) {
    GeneratorHarness harness;
    // The function comes first, then mul, then add: |-3| * 2 + 1 = 7, 0.5 * 2 + 1 = 2 and 0.25 * 2
    // + 1 = 1.5.
    const auto abs = make<Abs::Audio>(sequence({-3, 0.5, -0.25}), 2.0, 1.0);
    EXPECT_EQ(harness.renderChannel(abs, {3}), (std::vector<double>{7, 2, 1.5}));
    // A generator as mul scales per sample.
    const auto scaledByGenerator = make<Abs::Audio>(sequence({-3, 0.5, -0.25}), sequence({1, 2, 4}), 0.0);
    EXPECT_EQ(harness.renderChannel(scaledByGenerator, {3}), (std::vector<double>{3, 1, 1}));
}

// At control rate the multiply-add scales the one value before the ramp; the ramp holds the scaled value.
TEST(UnaryMath, ControlRateScalesBeforeTheRamp) {
    GeneratorHarness harness({.controlBlockSize = 64});
    // The target is |-3| * 2 + 1 = 7. Scaling a ramp of the bare value instead would put the add
    // of 1 into the first frame in full, whereas the ramp expected here starts at 7/64. That step
    // is exact in binary, which permits comparison with ==.
    const auto abs = make<Abs::Control>(-3.0, 2.0, 1.0);
    const std::vector<double> out = harness.renderChannel(abs, {64});
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(out[i], (i + 1) * (7.0 / 64.0)) << i;
    // The next ramp starts from this stored value, so it must be the scaled 7 and not the bare 3.
    EXPECT_EQ(abs->previousOutputValue, 7.0);
}

TEST(UnaryMath, SqrtControlRampsUpOnceThenHolds) {
    GeneratorHarness harness({.controlBlockSize = 64});
    const auto root = make<Sqrt::Control>(4.0, 1.0, 0.0);
    // The first segment holds two control blocks and the second holds one. Of the 192 frames, the
    // first 64 rise by 2/64 per frame, and the other 128 stay at sqrt(4) = 2.
    const std::vector<double> out = harness.renderChannel(root, {128, 64});
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(out[i], (i + 1) * (2.0 / 64.0)) << i;
    for (int i = 64; i < 192; ++i)
        EXPECT_EQ(out[i], 2.0) << i;
}

// A control-rate class reads an audio-rate input once per control block through floatValue: the first
// sample of the input's block, not the samples that follow.
TEST(UnaryMath, ControlRateReadsAnAudioInputOncePerControlBlock) {
    GeneratorHarness harness({.controlBlockSize = 64});
    // Only frame 0 differs. Reading a later sample would give floor(5.5) = 5, while the first one
    // gives floor(2.7) = 2. Both control blocks lie in one 128-frame segment, so the second one
    // still sees 2.7.
    std::vector<double> values(512, 5.5);
    values[0] = 2.7;
    const auto floor = make<Floor::Control>(sequence(values), 1.0, 0.0);
    const std::vector<double> out = harness.renderChannel(floor, {128});
    EXPECT_EQ(out[63], 2.0);
    EXPECT_EQ(out[127], 2.0);
}

TEST(UnaryMath, AControlBlockOfNoFramesKeepsThePreviousValue) {
    GeneratorHarness harness({.controlBlockSize = 64});
    const auto exp = make<Exp::Control>(0.0, 1.0, 0.0);
    // Brings the stored value to exp(0) = 1, so the empty block has something other than the
    // initial 0 to preserve.
    harness.renderChannel(exp, {64});
    ASSERT_EQ(exp->previousOutputValue, 1.0);
    // This one has not been rendered yet. Its target would be log(1) * 1 + 0.5 = 0.5, so a stored
    // value that moved on an empty block would be visible as 0.5 instead of 0.
    const auto log = make<Log::Control>(1.0, 1.0, 0.5);
    const SynthGraph graph = harness.beginSegment(0);
    exp->calculatedSamples(graph, 0);
    log->calculatedSamples(graph, 0);
    EXPECT_EQ(exp->previousOutputValue, 1.0);
    EXPECT_EQ(log->previousOutputValue, 0.0);
}

// Audio rate follows a continuous input sample by sample, wherever the segments cut it.
TEST(UnaryMath, AudioRateIsTheSameOverOddSegmentLengths) {
    const std::vector<int64_t> segments = {1, 7, 63, 64, 65, 511, 512};
    // The length is the sum of the segments, 1 + 7 + 63 + 64 + 65 + 511 + 512 = 1223, so the
    // source has a value for each rendered frame. The sine swings between about -2.5 and 3.5,
    // which also takes Log and Sqrt into their NaN range.
    std::vector<double> values(1223);
    for (size_t n = 0; n < values.size(); ++n)
        values[n] = 3.0 * std::sin(0.013 * static_cast<double>(n)) + 0.5;
    for (const Family& f : families) {
        GeneratorHarness harness;
        const std::vector<double> out =
            harness.renderChannel(f.audio(sequence(values), 2.0, -0.25), segments);
        ASSERT_EQ(out.size(), values.size()) << f.name;
        for (size_t n = 0; n < values.size(); ++n) {
            // The expected value repeats the generator's order, multiply and then add. Doubling is
            // exact here, so a fused multiply-add would give the same bits as two separate steps.
            ASSERT_TRUE(sameDouble(out[n], f.function(values[n]) * 2.0 + -0.25)) << f.name << " frame " << n;
        }
    }
}

// At control rate the first control block ramps up and everything after it holds the value, however the
// segments fall.
TEST(UnaryMath, ControlRateIsTheSameOverOddSegmentLengths) {
    for (int64_t first : {1, 7, 63, 64, 65, 511, 512}) {
        GeneratorHarness harness({.controlBlockSize = 64});
        const auto root = make<Sqrt::Control>(4.0, 1.0, 0.0);
        const std::vector<double> out = harness.renderChannel(root, {first, 1, 7, 63, 64, 65, 511, 512});
        // A control block ends with its segment, so a short first segment shortens the ramp: with
        // 7 frames the step is 2/7 and frame 6 reaches the target, while with 65 frames the ramp
        // is the usual 64 long.
        const int64_t ramp = first < 64 ? first : 64;
        for (int64_t i = 0; i < ramp; ++i)
            EXPECT_EQ(out[i], static_cast<double>(i + 1) * (2.0 / static_cast<double>(ramp)))
                << first << ": " << i;
        for (size_t i = static_cast<size_t>(ramp); i < out.size(); ++i)
            ASSERT_EQ(out[i], 2.0) << "first segment " << first << ", frame " << i;
    }
}

TEST(UnaryMath, RenderingAllocatesNothing) {
    GeneratorHarness harness({.controlBlockSize = 64});
    std::vector<std::shared_ptr<GeneratorBase>> generators;
    std::vector<double> values(512);
    for (size_t n = 0; n < values.size(); ++n)
        values[n] = std::sin(0.05 * static_cast<double>(n));
    // Three shapes per family: audio rate with generators as input and mul, audio rate with
    // constants, and control rate reading an audio-rate source. They are built before counting
    // starts, so construction may allocate.
    for (const Family& f : families) {
        generators.push_back(f.audio(sequence(values), sequence(values), 0.5));
        generators.push_back(f.audio(0.25, 1.0, 0.0));
        generators.push_back(f.control(sequence(values), 2.0, 1.0));
    }
    generators.push_back(make<DbAmp::Control>(sequence(values), 1.0, 0.0));

    const QuenmoorTest::AllocationCounts counts =
        harness.allocationsWhilePulling(generators, {1, 7, 63, 64, 65, 511, 512});
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.frees, 0);
}
