/*
 * Checks how numbers, closures, providers and generators are read as samples, and how the
 * multiply-add stage changes a finished block. Helper generators fill their channels from simple
 * formulas and closures log each call, so values can be worked out by hand and the order of reads
 * compared as text. A segment begun on the harness yields the graph that the reads take. Within
 * one segment a generator can serve its cached block, while a closure runs again on every request.
 */
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/graph/ConstantGeneratorInput.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorArray.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using QuenmoorTest::GeneratorHarness;

namespace {

// A closure that records every call as "name:index" in a shared log and returns the index.
Closure logged(std::vector<std::string>& log, std::string name, double scale = 1.0) {
    // The log is captured by reference and must outlive the closure; the name and scale are copied
    // into it.
    return Closure([&log, name, scale](const SynthGraph&, int64_t i) {
        log.push_back(name + ":" + std::to_string(i));
        return static_cast<double>(i) * scale;
    });
}

// Channel ch, sample i holds (ch + 1) * 10 + i.
class Channels final : public GeneratorBase {
public:
    explicit Channels(int64_t channels)
        : GeneratorBase(GeneratorConformance::audioGenerator, channels) {
        // The whole 512-sample block is written once, here, and the kernel only hands it out, so
        // the values are the same in every segment. Channel 1, sample 3 holds 2 * 10 + 3 = 23.
        for (int64_t ch = 0; ch < channels; ++ch)
            for (int64_t i = 0; i < 512; ++i)
                _result.channel(ch)[i] = static_cast<double>((ch + 1) * 10 + i);
    }
    int64_t outputChannelCount() const override { return _result.channelCount(); }

protected:
    BlockView _computeSamples(const SynthGraph&, int64_t count) override {
        _checkCount(count);
        return _result.view();
    }
};

// A family-style generator of `channels` channels of ones, scaled by its multiply-add stage.
class ScaledOnes final : public GeneratorBase {
public:
    // Compares no channel counts itself; an unfitting factor is refused within the make call that
    // builds the object, before any sample is computed.
    ScaledOnes(int64_t channels, ValidGeneratorInput mul, ValidGeneratorInput add)
        : GeneratorBase(GeneratorConformance::audioGenerator, channels)
        , _mulAdd(std::move(mul), std::move(add)) {}
    int64_t outputChannelCount() const override { return _result.channelCount(); }

    const MulAddSpec _mulAdd;

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override {
        _checkCount(count);
        for (int64_t ch = 0; ch < _result.channelCount(); ++ch)
            std::fill_n(_result.channel(ch), count, 1.0);
        // The stage works in place, so the ones must be written afresh before it on every call.
        // Each output sample is then 1 * mul + add.
        _mulAdd.applyIfNeeded(_result, graph, count);
        return _result.view();
    }
};

SampleBlock filledBlock(int64_t channels, double value) {
    SampleBlock block(channels);
    // Fills the full capacity rather than just the samples a test will process, so that a write
    // beyond the count shows up.
    block.fill(value, block.capacity());
    return block;
}

} // namespace

TEST(MulAddSpec, IdentityIsExactlyNumberOneAndZero) {
    struct Case {
        const char* name;
        ValidGeneratorInput mul;
        ValidGeneratorInput add;
        bool identity;
    };
    // The stage may be skipped only when both factors are plain numbers, or providers of them,
    // equal to 1 and 0. -0.0 passes because it compares equal to 0.0, and NaN fails because it
    // compares equal to nothing. A constant generator or a closure does not count, even when its
    // value would fit.
    const std::vector<Case> cases = {
        {"doubles 1 and 0", 1.0, 0.0, true},
        {"integers 1 and 0", 1, 0, true},
        {"1 and -0", 1.0, -0.0, true},
        {"provider literals", GeneratorInputProvider(1), GeneratorInputProvider(0.0), true},
        {"constant generator 0", 1.0, make<ConstantGeneratorInput>(0.0), false},
        {"closure returning 1", Closure([](const SynthGraph&, int64_t) { return 1.0; }), 0.0, false},
        {"mul 2", 2.0, 0.0, false},
        {"nan add", 1.0, std::nan(""), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MulAddSpec(c.mul, c.add).isIdentity, c.identity) << c.name;
    EXPECT_TRUE(MulAddSpec::identity().isIdentity);
}

TEST(MulAddSpec, AFactorThatCannotScaleTheOutputIsRefusedWhenTheGeneratorIsMade) {
    struct Case {
        int64_t outputChannels;
        int64_t mulChannels;
        int64_t addChannels;
        const char* refused;
    };
    // A factor needs one channel or as many as the output. {4, 2, 1} shows that two channels are
    // not repeated to cover four, and {3, 2, 2}, where neither factor fits, shows that mul is the
    // one reported.
    const std::vector<Case> cases = {
        {1, 2, 1, "mul"}, {1, 1, 3, "add"}, {4, 2, 1, "mul"}, {2, 2, 3, "add"}, {3, 2, 2, "mul"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.outputChannels << " " << c.mulChannels << " " << c.addChannels);
        try {
            make<ScaledOnes>(c.outputChannels, make<Channels>(c.mulChannels), make<Channels>(c.addChannels));
            // Reached only if nothing was thrown; without it a missing refusal would pass
            // unnoticed.
            ADD_FAILURE() << "made";
        } catch (const MulAddError& error) {
            EXPECT_EQ(error.kind(), MulAddError::Kind::factorChannelCount);
            EXPECT_EQ(error.label(), c.refused);
            EXPECT_EQ(error.channels(), std::string(c.refused) == "mul" ? c.mulChannels : c.addChannels);
            EXPECT_EQ(error.outputChannels(), c.outputChannels);
        }
    }
    // Arrays check their own stage: one channel per member or one in all.
    GeneratorArray::Members members = {make<Channels>(1), make<Channels>(1)};
    // With two members, a three-channel mul is neither one channel nor one per member.
    EXPECT_THROW(make<GeneratorArray>(members, make<Channels>(3), 0.0), MulAddError);
    EXPECT_NO_THROW(make<GeneratorArray>(members, make<Channels>(2), make<Channels>(1)));

    // One channel, or one per output channel, scales: channel ch of a three-channel mul is (ch + 1) * 10 + i.
    GeneratorHarness harness;
    const auto block = harness.pull(make<ScaledOnes>(3, make<Channels>(3), make<Channels>(1)), 4);
    ASSERT_EQ(block.size(), 3u);
    // Channel 2 has its own mul channel, 30 + 1 = 31 at sample 1, while the one-channel add gives
    // every output channel the same 10 + 1 = 11.
    EXPECT_EQ(block[2][1], 31.0 + 11.0);
    EXPECT_EQ(block[0][3], 13.0 + 13.0);
}

TEST(MulAddSpec, ScalarStagesMultiplyThenAdd) {
    GeneratorHarness harness;
    const SynthGraph graph = harness.beginSegment(4);
    struct Case {
        double mul, add, expected;
    };
    for (const Case& c :
         {Case{2.0, 0.0, 6.0}, Case{1.0, 0.5, 3.5}, Case{2.0, 0.5, 6.5}, Case{1.0, 0.0, 3.0}}) {
        // Each case needs a new block, because apply overwrites the samples it scales. For mul 2
        // and add 0.5, 3 becomes 3 * 2 + 0.5 = 6.5; adding first would give 7.
        SampleBlock block = filledBlock(2, 3.0);
        MulAddSpec(c.mul, c.add).apply(block, graph, 4);
        EXPECT_EQ(block.channel(0)[3], c.expected);
        EXPECT_EQ(block.channel(1)[0], c.expected);
        EXPECT_EQ(block.channel(1)[4], 3.0); // beyond count: untouched
    }
    EXPECT_EQ(MulAddSpec(2.0, 1.0).applyScalar(3.0, graph), 7.0);
    EXPECT_EQ(MulAddSpec::identity().applyScalar(3.0, graph), 3.0);
}

TEST(MulAddSpec, GeneratorFactorsScaleSampleBySample) {
    GeneratorHarness harness;
    const SynthGraph graph = harness.beginSegment(4);

    // One-channel mul scales every channel of a four-channel block with the same samples.
    SampleBlock four = filledBlock(4, 2.0);
    MulAddSpec(make<Channels>(1), 0.0).apply(four, graph, 4);
    for (int64_t ch = 0; ch < 4; ++ch)
        EXPECT_EQ(four.channel(ch)[3], 2.0 * 13);

    // Two-channel mul of a two-channel block: channel by channel; a constant add 1 follows the multiply.
    SampleBlock two = filledBlock(2, 2.0);
    // Channel 1, sample 1 of the mul is 20 + 1 = 21, so the output there is 2 * 21 + 1 = 43.
    MulAddSpec(make<Channels>(2), 1.0).apply(two, graph, 4);
    EXPECT_EQ(two.channel(0)[1], 2.0 * 11 + 1);
    EXPECT_EQ(two.channel(1)[1], 2.0 * 21 + 1);

    // Generator add with a scalar mul.
    SampleBlock one = filledBlock(1, 2.0);
    // Sample 2 of the add is 10 + 2 = 12, giving 2 * 3 + 12 = 18.
    MulAddSpec(3.0, make<Channels>(1)).apply(one, graph, 4);
    EXPECT_EQ(one.channel(0)[2], 2.0 * 3 + 12);
}

TEST(MulAddSpec, ClosureFactorsAreReadInTheirOrder) {
    GeneratorHarness harness;
    const SynthGraph graph = harness.beginSegment(2);
    std::vector<std::string> log;
    SampleBlock block = filledBlock(1, 1.0);

    // A closure factor is read once, at index 0, and that value serves the whole block: two
    // samples are processed, yet no "mul:1" is logged. The single-value path reads in the same
    // order, mul before add.
    MulAddSpec(logged(log, "mul"), logged(log, "add")).apply(block, graph, 2);
    MulAddSpec(logged(log, "mul"), logged(log, "add")).applyScalar(1.0, graph);
    EXPECT_EQ(log, (std::vector<std::string>{"mul:0", "add:0", "mul:0", "add:0"}));

    // Only add is a generator: its block is pulled before mul's value is read.
    log.clear();
    // Wrapping the closure in a generator makes it a per-sample factor, so its block of two
    // samples logs indices 0 and 1, whereas the mul closure is still read only once.
    auto addGenerator = make<BinaryOpGenerator>(logged(log, "addBlock"), 0.0, BinaryOpKind::add);
    MulAddSpec(logged(log, "mul"), addGenerator).apply(block, harness.beginSegment(2), 2);
    EXPECT_EQ(log, (std::vector<std::string>{"addBlock:0", "addBlock:1", "mul:0"}));
}

TEST(MulAddSpec, RampedAndHeldFills) {
    GeneratorHarness harness;
    const SynthGraph graph = harness.beginSegment(4);
    SampleBlock block(1);
    // The ramp leaves out its start and lands on the target at the last sample: sample i is (i +
    // 1) / 4 here.
    EXPECT_EQ(fillRampedResult(block, 0.0, 1.0, MulAddSpec::identity(), graph, 4), 1.0);
    EXPECT_EQ(std::vector<double>(block.channel(0), block.channel(0) + 4),
              (std::vector<double>{0.25, 0.5, 0.75, 1.0}));
    // The returned end point includes the stage: target 1 times mul 2 is 2.
    EXPECT_EQ(fillRampedResult(block, 0.0, 1.0, MulAddSpec(2.0, 0.0), graph, 4), 2.0);

    double previous = 0.0;
    // The stage also applies to a held value, 3 * 1 + 1 = 4, and previous takes this scaled value
    // rather than the raw 3.
    fillHeldResult(block, 3.0, previous, MulAddSpec(1.0, 1.0), graph, 4);
    EXPECT_EQ(std::vector<double>(block.channel(0), block.channel(0) + 4), (std::vector<double>{4, 4, 4, 4}));
    EXPECT_EQ(previous, 4.0);
    // With a count of 0 no sample is produced, so previous must stay as it was instead of moving
    // to 10.
    fillHeldResult(block, 9.0, previous, MulAddSpec(1.0, 1.0), graph, 0);
    EXPECT_EQ(previous, 4.0);
}

TEST(GeneratorInputs, NumbersAreConstantBlocks) {
    GeneratorHarness harness;
    const SynthGraph graph = harness.beginSegment(3);
    const ValidGeneratorInput half = 0.5;
    const BlockView block = half.calculatedSamples(graph, 3);
    ASSERT_EQ(block.channelCount, 1);
    EXPECT_EQ(block.length, 3);
    EXPECT_EQ(block.channel(0)[2], 0.5);
    EXPECT_FALSE(half.needsInterpolation());
    // Conversion to an integer drops the fraction towards zero, so -2.75 gives -2 and not -3.
    EXPECT_EQ(ValidGeneratorInput(-2.75).intValue(graph), -2);
    EXPECT_EQ(ValidGeneratorInput(7).intValue(graph), 7);
    EXPECT_EQ(ValidGeneratorInput(7).floatValue(graph), 7.0);
    EXPECT_EQ(half.calculatedSamples(graph, 0).length, 0);
    // A plain C++ cast of NaN or an out-of-range double to an integer is undefined, so NaN has to
    // map to 0 and huge values to the nearest limit of int64_t.
    EXPECT_EQ(ValidGeneratorInput(std::nan("")).intValue(graph), 0);
    EXPECT_EQ(ValidGeneratorInput(1e300).intValue(graph), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(ValidGeneratorInput(-1e300).intValue(graph), std::numeric_limits<int64_t>::min());
}

TEST(GeneratorInputs, ClosureCallsItsBodyForEveryIndexOnEveryRequest) {
    GeneratorHarness harness;
    const SynthGraph graph = harness.beginSegment(3);
    std::vector<std::string> log;
    const ValidGeneratorInput closure = logged(log, "c", 2.0);
    const BlockView first = closure.calculatedSamples(graph, 3);
    EXPECT_EQ(first.channel(0)[2], 4.0);
    // The same graph and count as before, yet the body runs for all three indices again: a closure
    // with side effects advances once per request, not once per segment.
    closure.calculatedSamples(graph, 3);
    EXPECT_EQ(log, (std::vector<std::string>{"c:0", "c:1", "c:2", "c:0", "c:1", "c:2"}));
    EXPECT_TRUE(closure.needsInterpolation());
    log.clear();
    // A single value costs one call, at index 0, so it is 0 * 2 = 0.
    EXPECT_EQ(closure.floatValue(graph), 0.0);
    EXPECT_EQ(log, (std::vector<std::string>{"c:0"}));
}

TEST(GeneratorInputs, ProvidersResolveOnEveryCallAndLiteralsBecomeDoubles) {
    GeneratorHarness harness;
    const SynthGraph graph = harness.beginSegment(1);
    // The integer 5 ends up with the same kind as a double, so later code needs no separate
    // integer case.
    const ValidGeneratorInput five = GeneratorInputProvider(5)._resolvedInput();
    EXPECT_EQ(five.kind(), ValidGeneratorInput::Kind::number);
    EXPECT_EQ(five.floatValue(graph), 5.0);
    EXPECT_EQ(GeneratorInputProvider::scalar(2)._resolvedInput().kind(), ValidGeneratorInput::Kind::number);

    int made = 0;
    const GeneratorInputProvider provider([&made] {
        ++made;
        return ValidGeneratorInput(make<ConstantGeneratorInput>(1.5));
    });
    // Storing the provider in an input does not run it; only the two resolutions below do, which
    // is why made ends at 2.
    const ValidGeneratorInput input = provider;
    const ValidGeneratorInput first = input._resolvedInput();
    const ValidGeneratorInput second = input._resolvedInput();
    EXPECT_EQ(made, 2);
    // Each resolution yields a different generator. Code that needs one continuing state must
    // resolve once and keep the result.
    EXPECT_NE(first.generator(), second.generator());
    EXPECT_EQ(first.floatValue(graph), 1.5);
}

TEST(GeneratorInputs, ConstantGeneratorInputHoldsItsValueInEverySample) {
    GeneratorHarness harness;
    auto constant = make<ConstantGeneratorInput>(0.25);
    const SynthGraph graph = harness.beginSegment(64);
    const BlockView block = constant->calculatedSamples(graph, 64);
    // The request was for 64 samples, but the block spans all 512 and each of them holds the
    // value.
    EXPECT_EQ(block.length, 512);
    for (int64_t i = 0; i < 512; ++i)
        ASSERT_EQ(block.channel(0)[i], 0.25);
    // A scalar can be extracted from a number or a constant generator. An ordinary generator or a
    // closure yields nothing, even a closure that would return 1 on every call.
    EXPECT_EQ(extractScalar(ValidGeneratorInput(constant)), 0.25);
    EXPECT_EQ(extractScalar(ValidGeneratorInput(3)), 3.0);
    EXPECT_FALSE(extractScalar(ValidGeneratorInput(make<Channels>(1))));
    EXPECT_FALSE(extractScalar(Closure([](const SynthGraph&, int64_t) { return 1.0; })));
}

TEST(GeneratorInputs, KernelReadingHelpers) {
    GeneratorHarness harness;
    const SynthGraph graph = harness.beginSegment(4);
    const ValidGeneratorInput generator = make<Channels>(1);
    const ValidGeneratorInput number = 2.5;

    // The flag passed with each input matches its kind: true for the generator, false for the
    // number. A result with samples is read by index; one without them is read through scalar.
    const GeneratorOrScalar fromGenerator = resolveGeneratorOrScalar(generator, true, graph, 4);
    ASSERT_TRUE(fromGenerator.samples);
    EXPECT_EQ(fromGenerator.samples[3], 13.0);
    const GeneratorOrScalar fromNumber = resolveGeneratorOrScalar(number, false, graph, 4);
    EXPECT_FALSE(fromNumber.samples);
    EXPECT_EQ(fromNumber.scalar, 2.5);

    EXPECT_EQ(firstGeneratorSampleOrFloat(generator, true, graph, 4), 10.0);
    // The last sample is the one at count - 1, so 10 + 3 = 13.
    EXPECT_EQ(lastGeneratorSampleOrFloat(generator, true, graph, 4), 13.0);
    EXPECT_EQ(lastGeneratorSampleOrFloat(generator, true, graph, 0), 10.0); // floatValue: sample 0
    EXPECT_EQ(lastGeneratorSampleOrFloat(number, false, graph, 4), 2.5);

    const double samples[] = {1.0, 2.0};
    EXPECT_EQ(sampleOrZero(samples, 1, 2), 2.0);
    // An index equal to the count is already past the end and reads as silence.
    EXPECT_EQ(sampleOrZero(samples, 2, 2), 0.0);
}

TEST(GeneratorInputs, OneClosureStoredTwiceFillsSeparateBuffers) {
    // `c * c` with a counting closure: the left block holds the first three calls, the right the next three.
    GeneratorHarness harness;
    // The counter is held by shared pointer because the closure is copied into both operands, and
    // the copies must go on counting together.
    auto counter = std::make_shared<double>(0.0);
    const Closure c([counter](const SynthGraph&, int64_t) { return (*counter)++; });
    auto product = c * c;
    const auto samples = harness.renderChannel(product, {3});
    // Were both operands to share a buffer, the second read would overwrite the first and the
    // products would be 9, 16 and 25.
    EXPECT_EQ(samples, (std::vector<double>{0.0 * 3.0, 1.0 * 4.0, 2.0 * 5.0}));
}
