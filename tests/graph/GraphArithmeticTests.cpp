/*
 * Checks the operators that build graph nodes from signals and numbers, the arrays that apply them
 * member by member, and the views that pick out one channel. Building a node computes no samples;
 * these arise when the harness renders a list of segment lengths or a block is pulled. The test
 * source adds 1000 to its samples for each earlier computation, so a wrong number of computations
 * shows in the values as well as in its counter. This is also why many checks make new sources
 * instead of reusing one.
 */
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/graph/BinaryOpGenerator.hpp"
#include "QuenmoorSynth/graph/ChannelSelect.hpp"
#include "QuenmoorSynth/graph/ConstantGeneratorInput.hpp"
#include "QuenmoorSynth/graph/GeneratorArray.hpp"
#include "tests/support/GeneratorHarness.hpp"
#include "tests/support/SmallStack.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using QuenmoorTest::GeneratorHarness;

namespace {

// Channel ch, sample i of segment n (from 0) holds (ch + 1) * (i + 1) + 1000 * n; announces `announced`
// channels and delivers `delivered`. Counts its computations.
class Source final : public GeneratorBase {
public:
    // A negative delivered count stands for "as many as announced". Passing fewer makes a source
    // whose block is narrower than the channel count it reports.
    explicit Source(int64_t announced, int64_t delivered = -1,
                    GeneratorConformance conformance = GeneratorConformance::audioGenerator)
        : GeneratorBase(conformance, announced)
        , delivered_(delivered < 0 ? announced : delivered) {}
    int64_t outputChannelCount() const override { return _result.channelCount(); }
    int computations = 0;

protected:
    BlockView _computeSamples(const SynthGraph&, int64_t count) override {
        _checkCount(count);
        // The counter goes up only after this loop, so the first segment has no offset: channel 1,
        // sample 2 is 2 * 3 = 6, then 1006 in the next segment.
        for (int64_t ch = 0; ch < _result.channelCount(); ++ch)
            for (int64_t i = 0; i < count; ++i)
                _result.channel(ch)[i] = static_cast<double>((ch + 1) * (i + 1) + 1000 * computations);
        ++computations;
        // The block claims 512 samples although only count of them were written in this call, so
        // readers must keep to the count they asked for.
        return {_result.view().channels, delivered_, 512};
    }

private:
    int64_t delivered_;
};

// Runs `body` on a thread of its own whose stack holds `bytes`, as small as an audio thread's may be.
std::vector<double> expected(int64_t count, double (*f)(int64_t)) {
    // Collects f(0) to f(count - 1). As f is a plain function pointer, a lambda passed for it
    // cannot capture anything.
    std::vector<double> out;
    for (int64_t i = 0; i < count; ++i)
        out.push_back(f(i));
    return out;
}

} // namespace

namespace {
// An unscoped enumerator converts to int by itself and a scoped one does not; the tests need both
// kinds.
enum Degree { fifth = 7 };
enum class Scoped { one = 1 };
} // namespace

// Two operands neither of which is a signal are the language's business: an enumerator and a number stay an
// int, as in any program; beside a signal the enumerator is a number in the graph.
TEST(GraphArithmetic, OperandsThatAreNoSignalUseTheLanguagesOperators) {
    // C++ considers overloaded operators as soon as one operand is an enumeration. Without a
    // constraint demanding a signal, fifth + 12 could turn into a graph node in any code that uses
    // this namespace. These checks fail at compile time, before a test runs.
    static_assert(std::is_same_v<decltype(fifth + 12), int>);
    static_assert(std::is_same_v<decltype(fifth * 2), int>);
    static_assert(std::is_same_v<decltype(fifth - fifth), int>);
    static_assert(!detail::GraphArithmetic<Degree, int>);
    static_assert(!detail::GraphArithmetic<Scoped, int>);
    static_assert(detail::GraphArithmetic<ValidGeneratorInput, Degree>);
    static_assert(detail::GraphArithmetic<int, std::shared_ptr<ConstantGeneratorInput>>);
    EXPECT_EQ(fifth + 12, 19);

    GeneratorHarness harness;
    // The enumerator's value 7 becomes the number operand, so each sample is 0.5 * 7 = 3.5.
    const std::shared_ptr<BinaryOpGenerator> scaled = ValidGeneratorInput(0.5) * fifth;
    EXPECT_EQ(harness.renderChannel(scaled, {2}), std::vector<double>({3.5, 3.5}));
}

TEST(GraphArithmetic, StandardOperationsWithLiteralsAndBlocks) {
    GeneratorHarness harness;
    auto mono = make<Source>(1);
    // Each operator below gets a new source, since rendering this one again would add 1000 to its
    // samples.
    EXPECT_EQ(harness.renderChannel(mono * 0.5, {4}), expected(4, [](int64_t i) { return (i + 1) * 0.5; }));
    auto monoB = make<Source>(1);
    EXPECT_EQ(harness.renderChannel(0.5 - monoB, {4}),
              expected(4, [](int64_t i) { return 0.5 - (i + 1.0); }));
    auto monoC = make<Source>(1);
    EXPECT_EQ(harness.renderChannel(monoC / 4, {4}), expected(4, [](int64_t i) { return (i + 1) / 4.0; }));
    auto monoD = make<Source>(1);
    EXPECT_EQ(harness.renderChannel(3.0 / monoD, {4}),
              expected(4, [](int64_t i) { return 3.0 / (i + 1.0); }));
    auto left = make<Source>(1);
    auto right = make<Source>(1);
    // The usual precedence carries over to graph nodes: the product is built first and sample i is
    // (i + 1) - 2 * (i + 1), that is -(i + 1).
    EXPECT_EQ(harness.renderChannel(left - right * 2, {4}),
              expected(4, [](int64_t i) { return (i + 1.0) - (i + 1.0) * 2; }));
}

TEST(GraphArithmetic, DivisionByZeroFollowsIeee) {
    GeneratorHarness harness;
    auto zero = make<ConstantGeneratorInput>(0.0);
    EXPECT_EQ(harness.renderChannel(1.0 / zero, {2}), (std::vector<double>{INFINITY, INFINITY}));
    // NaN is unequal even to itself, so this case cannot be compared with EXPECT_EQ.
    EXPECT_TRUE(std::isnan(harness.renderChannel(zero / zero, {1})[0]));
}

TEST(GraphArithmetic, OneChannelOperandBroadcastsAcrossTheOther) {
    GeneratorHarness harness;
    auto stereo = make<Source>(2);
    auto mono = make<ConstantGeneratorInput>(0.5);
    auto sum = stereo + mono;
    // The wider operand decides the channel count; the one-channel operand is used again for each
    // channel.
    EXPECT_EQ(sum->outputChannelCount(), 2);
    const auto samples = harness.render(sum, {3});
    EXPECT_EQ(samples[0], (std::vector<double>{1.5, 2.5, 3.5}));
    EXPECT_EQ(samples[1], (std::vector<double>{2.5, 4.5, 6.5}));

    auto a = make<Source>(2);
    auto b = make<Source>(2);
    const auto product = harness.render(a * b, {2});
    // Channel 1 holds 2 and 4 in both operands. Channels of equal index are multiplied, which
    // gives 4 and 16.
    EXPECT_EQ(product[1], (std::vector<double>{4.0, 16.0}));
}

TEST(GraphArithmetic, MissingOperandChannelIsSilent) {
    GeneratorHarness harness;
    // Announces two channels but delivers one. The sum keeps both, and its second is 0 rather than
    // 0 + 1: a missing operand channel silences the output channel instead of taking part as a
    // zero.
    auto liar = make<Source>(2, 1);
    const auto samples = harness.render(liar + 1.0, {3});
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0], (std::vector<double>{2.0, 3.0, 4.0}));
    EXPECT_EQ(samples[1], (std::vector<double>{0.0, 0.0, 0.0}));
}

TEST(GraphArithmetic, TwoLiteralsMakeOneChannelOfTheirResult) {
    GeneratorHarness harness;
    // The provider resolves to the number 4, so both sides count as literals and each sample is 6
    // - 4 = 2.
    auto op = make<BinaryOpGenerator>(ValidGeneratorInput(6.0),
                                      ValidGeneratorInput(GeneratorInputProvider(4)), BinaryOpKind::subtract);
    EXPECT_TRUE(op->lhsIsLiteral());
    EXPECT_TRUE(op->rhsIsLiteral());
    EXPECT_EQ(harness.render(op, {3}), (QuenmoorTest::Channels{{2.0, 2.0, 2.0}}));
}

TEST(GraphArithmetic, CustomFunctionRunsPerSample) {
    GeneratorHarness harness;
    auto rising = make<Source>(1);
    const Closure falling([](const SynthGraph&, int64_t i) { return 3.0 - static_cast<double>(i); });
    auto larger = make<BinaryOpGenerator>(rising, falling, [](double a, double b) { return std::max(a, b); });
    // With a function in place of a named operation there is no kind to report, so callers must
    // expect an empty result.
    EXPECT_FALSE(larger->kind());
    // The operands are 1, 2, 3, 4 and 3, 2, 1, 0; the larger of each pair gives 3, 2, 3, 4.
    EXPECT_EQ(harness.renderChannel(larger, {4}), (std::vector<double>{3.0, 2.0, 3.0, 4.0}));
}

TEST(GraphArithmetic, ClosureOperandIsReadPerSampleAndControlOperandAsItsRamp) {
    GeneratorHarness harness({.controlBlockSize = 4});
    const Closure index([](const SynthGraph&, int64_t i) { return static_cast<double>(i); });
    EXPECT_EQ(harness.renderChannel(index * 2, {4}), (std::vector<double>{0, 2, 4, 6}));

    // A control view of a constant ramps from 0 to 8 over its first segment; the sum stays audio rate.
    auto ramp = make<ChannelSelect::Control>(8.0, 0);
    auto sum = ramp + 1.0;
    EXPECT_EQ(sum->rate(), ProcessingRate::audio);
    // The first segment ramps through 2, 4, 6, 8 and the second stays at 8; adding 1 gives 3, 5,
    // 7, 9 and then 9 throughout.
    EXPECT_EQ(harness.renderChannel(sum, {4, 4}), (std::vector<double>{3, 5, 7, 9, 9, 9, 9, 9}));
}

TEST(GraphArithmetic, OperandsAreResolvedAndReadLeftToRight) {
    GeneratorHarness harness;
    std::vector<std::string> log;
    auto closure = [&log](std::string name) {
        return Closure([&log, name](const SynthGraph&, int64_t i) {
            log.push_back(name + std::to_string(i));
            return 1.0;
        });
    };
    auto provider = [&log](std::string name, ValidGeneratorInput input) {
        return GeneratorInputProvider([&log, name, input] {
            log.push_back(name);
            return input;
        });
    };
    auto op = make<BinaryOpGenerator>(provider("resolve lhs", closure("l")),
                                      provider("resolve rhs", closure("r")), BinaryOpKind::add);
    harness.pull(op, 2);
    // Both providers are resolved before either closure is read, and the left block is complete
    // before the right one begins. Reading sample by sample would log l0, r0, l1, r1 instead.
    EXPECT_EQ(log, (std::vector<std::string>{"resolve lhs", "resolve rhs", "l0", "l1", "r0", "r1"}));

    // A literal left operand is read after the right block: observable through a number-valued provider
    // only at resolution, so check the block read order with a closure on the right.
    log.clear();
    auto literalLeft = 2.0 * closure("r");
    harness.pull(literalLeft, 2);
    EXPECT_EQ(log, (std::vector<std::string>{"r0", "r1"}));
}

TEST(GraphArithmetic, LongChainsComputeAndReleaseWithinASmallStack) {
    // 20 000 links, one of them also held from outside (so read through its block rather than folded into
    // the link above it): computing or releasing each link's left operand recursively would need several
    // MiB of stack.
    QuenmoorTest::onSmallStack(256 * 1024, [] {
        // The harness and the chain are created inside this body, so that building, rendering and
        // releasing them all happen on the small stack.
        GeneratorHarness harness;
        auto source = make<Source>(1);
        ValidGeneratorInput chain = source;
        ValidGeneratorInput held = 0.0;
        for (int link = 1; link <= 20000; ++link) {
            // Odd links subtract 1 and even links add 3, so every two links add 2 and the 10 000
            // pairs add 20 000 in total.
            chain = link % 2 == 0 ? chain + 3.0 : chain - 1.0;
            if (link == 12345) held = chain;
        }
        // Segment n, sample i: source (i + 1) + 1000 n, then 10 000 times +3 and -1.
        const auto samples = harness.renderChannel(chain, {64, 64});
        ASSERT_EQ(samples.size(), 128u);
        EXPECT_EQ(samples[0], 1 + 20000.0);
        EXPECT_EQ(samples[63], 64 + 20000.0);
        EXPECT_EQ(samples[64 + 9], 10 + 1000 + 20000.0);
        // Two segments were rendered, so two computations: the extra reader of the held link does
        // not make the source compute again.
        EXPECT_EQ(source->computations, 2);
        // The held link was computed with the chain: 6172 times +3 and 6173 times -1 on the second segment.
        EXPECT_EQ(harness.pull(held, 4)[0][0], 1 + 2000 + 6172 * 3.0 - 6173);
        // Both references must go before the chain can be freed. The use count of 1 afterwards
        // shows that no link survives and only the local pointer still owns the source.
        chain = 0.0;
        held = 0.0;
        EXPECT_EQ(source.use_count(), 1);
    });
}

TEST(GraphArithmetic, LongChainsReadTheirOperandsInOrder) {
    GeneratorHarness harness;
    std::vector<int> log;
    ValidGeneratorInput chain = make<Source>(1);
    for (int link = 0; link < 1000; ++link)
        chain = chain + Closure([&log, link](const SynthGraph&, int64_t) {
                    // Each closure belongs to one link and logs once for the single sample pulled.
                    // Link 0 sits deepest, next to the source, so the order 0 to 999 means that a
                    // link's left side is read before its own right operand.
                    log.push_back(link);
                    return 1.0;
                });
    harness.pull(chain, 1);
    std::vector<int> inOrder(1000);
    for (int link = 0; link < 1000; ++link)
        inOrder[static_cast<size_t>(link)] = link;
    EXPECT_EQ(log, inOrder);
}

TEST(GeneratorArray, ExpansionBuildsOneMemberPerInput) {
    GeneratorHarness harness;
    int built = 0;
    auto array = expand({1.0, 2.0, 3.0}, [&built](const ValidGeneratorInput& input) {
        ++built;
        return make<Source>(1) * input;
    });
    // Nothing has been rendered yet: the builder runs while the array is made, once per input.
    EXPECT_EQ(built, 3);
    EXPECT_EQ(array->outputChannelCount(), 3);
    EXPECT_TRUE(array->_mulAdd().isIdentity);
    const auto samples = harness.render(array, {2});
    EXPECT_EQ(samples, (QuenmoorTest::Channels{{1, 2}, {2, 4}, {3, 6}}));
    // An empty list is accepted and gives an array without channels.
    EXPECT_EQ(
        expand({},
               [](const ValidGeneratorInput& in) { return make<ConstantGeneratorInput>(in.numberValue()); })
            ->outputChannelCount(),
        0);
}

TEST(GeneratorArray, ArithmeticWorksMemberByMemberWithoutTheOperandsStage) {
    GeneratorHarness harness;
    auto a = make<Source>(1);
    auto b = make<Source>(1);
    auto scaled = make<GeneratorArray>(GeneratorArray::Members{a, b}, 2.0, 0.0);
    auto plusOne = scaled + 1.0;
    ASSERT_EQ(plusOne->generators().size(), 2u);
    EXPECT_TRUE(plusOne->_mulAdd().isIdentity);
    // The new array is built from the members a and b themselves, so the samples are 1 + 1 and 2 +
    // 1. Carrying over the factor 2 would give 3 and 5.
    EXPECT_EQ(harness.render(plusOne, {2}), (QuenmoorTest::Channels{{2, 3}, {2, 3}})); // no factor 2

    // One shared generator operand computes once per segment for every member.
    auto shared = make<Source>(1);
    auto pair = make<GeneratorArray>(GeneratorArray::Members{make<Source>(1), make<Source>(1)}, 1.0, 0.0);
    harness.render(shared - pair, {4, 4});
    // Two members read the shared operand in each of two segments, yet it computes twice and not
    // four times.
    EXPECT_EQ(shared->computations, 2);

    auto other = make<GeneratorArray>(GeneratorArray::Members{make<Source>(1), make<Source>(1)}, 1.0, 0.0);
    auto products = pair * other;
    EXPECT_EQ(products->generators().size(), 2u);
}

TEST(GeneratorArray, MembersContributeTheirFirstChannelAndStageApplies) {
    GeneratorHarness harness;
    // The first member has two channels but contributes only its first, so the array has one
    // channel per member. The stage then turns 1 and 2 into 1 * 2 + 1 = 3 and 2 * 2 + 1 = 5.
    auto array = make<GeneratorArray>(GeneratorArray::Members{make<Source>(2), make<Source>(1)}, 2.0, 1.0);
    EXPECT_EQ(harness.render(array, {2}), (QuenmoorTest::Channels{{3, 5}, {3, 5}}));

    auto three = make<GeneratorArray>(
        GeneratorArray::Members{make<Source>(1), make<Source>(2), make<Source>(1)}, 3.0, 0.0);
    // Indexing selects an output channel of the array, not the bare member, so the factor 3
    // applies: 1 and 2 become 3 and 6.
    auto view = (*three)[1];
    EXPECT_EQ(harness.renderChannel(view, {2}), (std::vector<double>{3, 6}));

    // With no members to take a rate or value from, the array has to fall back to audio rate, a
    // value of 0 and no interpolation.
    auto empty = make<GeneratorArray>(GeneratorArray::Members{}, 1.0, 0.0);
    EXPECT_EQ(empty->rate(), ProcessingRate::audio);
    EXPECT_EQ(empty->floatValue(harness.beginSegment(1)), 0.0);
    EXPECT_FALSE(empty->needsInterpolation());

    // Here the array takes its rate and its need for interpolation from its only member.
    auto control = make<GeneratorArray>(
        GeneratorArray::Members{make<Source>(1, 1, GeneratorConformance::blockRateControlGenerator)}, 1.0,
        0.0);
    EXPECT_EQ(control->rate(), ProcessingRate::control);
    EXPECT_TRUE(control->needsInterpolation());
}

TEST(ChannelSelect, AudioViewsReproduceChannelsAndComputeTheSourceOnce) {
    GeneratorHarness harness;
    auto stereo = make<Source>(2);
    auto left = stereo->channel(0);
    auto right = (*stereo)[1];
    // Channel 2 does not exist in a two-channel source. Selecting it is allowed and gives silence,
    // unlike a negative channel number.
    auto missing = stereo->channel(2);
    // All three views are pulled with the same graph in each segment, so they share one
    // computation of the source; the counter must end at 2, not 6.
    for (int segment = 0; segment < 2; ++segment) {
        const SynthGraph graph = harness.beginSegment(3);
        const double offset = 1000.0 * segment;
        EXPECT_EQ(left->calculatedSamples(graph, 3).channel(0)[2], 3.0 + offset);
        EXPECT_EQ(right->calculatedSamples(graph, 3).channel(0)[2], 6.0 + offset);
        EXPECT_EQ(missing->calculatedSamples(graph, 3).channel(0)[2], 0.0);
    }
    EXPECT_EQ(stereo->computations, 2);

    EXPECT_EQ(harness.renderChannel(make<ChannelSelect::Audio>(0.75, 0), {3}),
              (std::vector<double>{0.75, 0.75, 0.75}));
    // A number has a single channel, so channel 0 carries its value and channel 1 is silent.
    EXPECT_EQ(harness.renderChannel(make<ChannelSelect::Audio>(0.75, 1), {2}),
              (std::vector<double>{0.0, 0.0}));
}

TEST(ChannelSelect, ControlViewsRampToTheSelectedChannelOncePerSegment) {
    GeneratorHarness harness({.controlBlockSize = 64});
    auto source = make<Source>(2, 2, GeneratorConformance::blockRateControlGenerator);
    auto view = source->channel(1);
    EXPECT_EQ(view->rate(), ProcessingRate::control);
    // Segment 0: the source's first sample of channel 1 is 2; segment 1: 1002.
    const auto samples = harness.renderChannel(view, {100, 100});
    // The ramp spans the whole 100-sample segment and does not end at the control block size of
    // 64, so its first step is 2 / 100.
    EXPECT_EQ(samples[0], 2.0 / 100);
    EXPECT_EQ(samples[99], 2.0);
    // The second ramp starts where the first ended and covers 1000 in 100 steps of 10, so its
    // first sample is 2 + 10 = 12.
    EXPECT_EQ(samples[100], 2.0 + 1000.0 / 100);
    EXPECT_EQ(samples[199], 1002.0);

    auto missing = make<ChannelSelect::Control>(source, 5);
    // A channel the source does not have gives a target of 0, and a ramp from 0 to 0 stays silent.
    EXPECT_EQ(harness.renderChannel(missing, {4}), (std::vector<double>{0, 0, 0, 0}));
}
