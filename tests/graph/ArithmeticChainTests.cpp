// Chains of graph arithmetic (a long `+` sum, mixed operations): a chain whose inner links nobody else holds
// is evaluated into one block; it must give the samples, and read its operands in the order, of the same
// chain computed link by link through every link's own cache.

#include "QuenmoorSynth/graph/BinaryOpGenerator.hpp"
#include "QuenmoorSynth/graph/InterleavedGenerator.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"
#include "tests/support/AllocationTrap.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace QuenmoorSynth;
using QuenmoorTest::GeneratorHarness;

namespace {

// Sample i of channel ch: a value with a full mantissa that depends on the source, the channel and the
// running sample count, so that any change in the order of the arithmetic shows. Logs its computations.
class Source final : public GeneratorBase {
public:
    Source(int seed, int64_t channels, std::vector<std::string>* log)
        : GeneratorBase(GeneratorConformance::audioGenerator, channels)
        , seed_(seed)
        , log_(log) {}
    int64_t outputChannelCount() const override { return _result.channelCount(); }

protected:
    BlockView _computeSamples(const SynthGraph&, int64_t count) override {
        _checkCount(count);
        for (int64_t ch = 0; ch < _result.channelCount(); ++ch)
            for (int64_t i = 0; i < count; ++i)
                _result.channel(ch)[i] =
                    std::sin(0.37 * static_cast<double>(seed_ + 1) * static_cast<double>(position_ + i) +
                             static_cast<double>(ch)) *
                    (1.0 + 0.1 * seed_);
        position_ += count;
        if (log_) log_->push_back("s" + std::to_string(seed_));
        return _result.view();
    }

private:
    int seed_;
    int64_t position_ = 0;
    std::vector<std::string>* log_;
};

// One link of a left-deep chain: the operation and its right operand (a source, or a literal when the
// source's channel count is 0).
struct Link {
    BinaryOpKind kind;
    int64_t channels;
    double literal = 0.0;
};

struct Chain {
    ValidGeneratorInput top = 0.0;
    /// The inner links, kept only when the chain is to be computed link by link.
    std::vector<ValidGeneratorInput> inner;
};

// `base` (source 0 with baseChannels channels, or base(source 0) when given) followed by the links.
Chain buildChain(int64_t baseChannels, const std::vector<Link>& links, bool keepInner,
                 std::vector<std::string>* log,
                 std::function<ValidGeneratorInput(ValidGeneratorInput)> base = nullptr) {
    Chain chain;
    ValidGeneratorInput total = make<Source>(0, baseChannels, log);
    if (base) total = base(total);
    int seed = 1;
    for (const Link& link : links) {
        if (keepInner) chain.inner.push_back(total);
        const ValidGeneratorInput rhs = link.channels == 0
                                            ? ValidGeneratorInput(link.literal)
                                            : ValidGeneratorInput(make<Source>(seed++, link.channels, log));
        total = make<BinaryOpGenerator>(total, rhs, link.kind);
    }
    chain.top = total;
    return chain;
}

const std::vector<int64_t> oddLengths = {1, 7, 63, 64, 65, 511, 512, 1, 7, 63, 64, 65, 511, 512};

struct ChainCase {
    const char* name;
    int64_t baseChannels;
    std::vector<Link> links;
    std::function<ValidGeneratorInput(ValidGeneratorInput)> base;
};

std::vector<ChainCase> chainCases() {
    using K = BinaryOpKind;
    std::vector<Link> longSum;
    for (int i = 0; i < 40; ++i)
        longSum.push_back({K::add, 1});
    return {
        {"long sum", 1, longSum, nullptr},
        {"mixed operations",
         1,
         {{K::add, 1},
          {K::subtract, 1},
          {K::multiply, 1},
          {K::divide, 1},
          {K::add, 0, 0.25},
          {K::subtract, 0, 1.5},
          {K::multiply, 0, 0.001},
          {K::divide, 0, 3.0},
          {K::add, 1}},
         nullptr},
        {"literal on the left at the base",
         1,
         {{K::add, 1}, {K::add, 1}, {K::subtract, 1}},
         [](ValidGeneratorInput source) { return ValidGeneratorInput(2.0 - source); }},
        {"custom function at the base",
         1,
         {{K::add, 1}, {K::multiply, 1}},
         [](ValidGeneratorInput source) {
             return ValidGeneratorInput(
                 make<BinaryOpGenerator>(source, 0.5, [](double a, double b) { return std::fmax(a, b); }));
         }},
        {"two channels with a one-channel operand",
         2,
         {{K::add, 2}, {K::add, 1}, {K::subtract, 2}, {K::multiply, 0, 0.5}},
         nullptr},
        {"one channel widened by a two-channel operand",
         1,
         {{K::add, 1}, {K::add, 2}, {K::add, 2}, {K::add, 1}},
         nullptr},
    };
}

} // namespace

TEST(ArithmeticChain, OneBlockChainMatchesLinkByLinkSamplesAndReadOrder) {
    for (const ChainCase& c : chainCases()) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> foldedLog;
        std::vector<std::string> linkedLog;
        GeneratorHarness foldedHarness;
        GeneratorHarness linkedHarness;
        const Chain folded = buildChain(c.baseChannels, c.links, false, &foldedLog, c.base);
        const Chain linked = buildChain(c.baseChannels, c.links, true, &linkedLog, c.base);
        const auto foldedSamples = foldedHarness.render(folded.top, oddLengths);
        const auto linkedSamples = linkedHarness.render(linked.top, oddLengths);
        ASSERT_EQ(foldedSamples.size(), linkedSamples.size());
        for (size_t ch = 0; ch < foldedSamples.size(); ++ch) {
            ASSERT_EQ(foldedSamples[ch].size(), linkedSamples[ch].size());
            for (size_t i = 0; i < foldedSamples[ch].size(); ++i)
                ASSERT_EQ(std::bit_cast<uint64_t>(foldedSamples[ch][i]),
                          std::bit_cast<uint64_t>(linkedSamples[ch][i]))
                    << "channel " << ch << " sample " << i;
        }
        EXPECT_EQ(foldedLog, linkedLog);
    }
}

TEST(ArithmeticChain, InnerLinkTakenUpLaterIsComputedThroughItsCache) {
    // Once something else holds an inner link, the chain reads that link's cached block: pulling the link
    // and the chain in one segment gives the chain's samples as before and computes every source once.
    std::vector<std::string> log;
    std::vector<std::string> referenceLog;
    GeneratorHarness harness;
    GeneratorHarness referenceHarness;
    const std::vector<Link> links = {{BinaryOpKind::add, 1}, {BinaryOpKind::add, 1}, {BinaryOpKind::add, 1}};
    const Chain chain = buildChain(1, links, false, &log);
    const Chain reference = buildChain(1, links, true, &referenceLog);
    EXPECT_EQ(harness.renderChannel(chain.top, {64, 7}),
              referenceHarness.renderChannel(reference.top, {64, 7}));

    const auto top = std::static_pointer_cast<BinaryOpGenerator>(chain.top.generatorPointer());
    const ValidGeneratorInput inner = top->lhs();
    const SynthGraph graph = harness.beginSegment(65);
    const BlockView innerBlock = inner.calculatedSamples(graph, 65);
    const std::vector<double> innerSamples(innerBlock.channel(0), innerBlock.channel(0) + 65);
    const BlockView topBlock = chain.top.calculatedSamples(graph, 65);
    const std::vector<double> topSamples(topBlock.channel(0), topBlock.channel(0) + 65);

    const SynthGraph referenceGraph = referenceHarness.beginSegment(65);
    const BlockView referenceInner = reference.inner.back().calculatedSamples(referenceGraph, 65);
    EXPECT_EQ(innerSamples, std::vector<double>(referenceInner.channel(0), referenceInner.channel(0) + 65));
    const BlockView referenceTop = reference.top.calculatedSamples(referenceGraph, 65);
    EXPECT_EQ(topSamples, std::vector<double>(referenceTop.channel(0), referenceTop.channel(0) + 65));
    EXPECT_EQ(log.size(), referenceLog.size());
}

TEST(ArithmeticChain, OneBlockChainNeitherAllocatesNorFreesOnTheAudioThread) {
    GeneratorHarness harness;
    std::vector<Link> links;
    for (int i = 0; i < 30; ++i)
        links.push_back({i % 3 == 0 ? BinaryOpKind::multiply : BinaryOpKind::add, i % 5 == 0 ? 0 : 1, 0.5});
    const Chain chain = buildChain(1, links, false, nullptr);
    double checksum = 0.0;
    QuenmoorTest::AllocationTrapScope trap;
    {
        AudioThreadScope audioThread;
        for (int segment = 0; segment < 200; ++segment) {
            const int64_t count = oddLengths[segment % oddLengths.size()];
            const SynthGraph graph = harness.beginSegment(count);
            checksum += chain.top.calculatedSamples(graph, count).channel(0)[count - 1];
        }
    }
    EXPECT_EQ(trap.counts().allocations, 0);
    EXPECT_EQ(trap.counts().frees, 0);
    EXPECT_TRUE(std::isfinite(checksum));
}

namespace {

/// A term of a sum that records each side-by-side computation it is offered (the members, in order) and
/// leaves every member to its own pull.
class GroupProbe final : public GeneratorBase, public InterleavedGenerator {
public:
    explicit GroupProbe(std::vector<std::vector<const GeneratorBase*>>& groups)
        : GeneratorBase(GeneratorConformance::audioGenerator, 1)
        , groups_(groups) {}

    void _computeInterleaved(const SynthGraph&, int64_t, GeneratorBase* const* members,
                             int64_t memberCount) override {
        groups_.emplace_back(members, members + memberCount);
    }
    ComputationReads _computationReads() const noexcept override { return ComputationReads::ownState(); }

protected:
    BlockView _computeSamples(const SynthGraph&, int64_t count) override {
        std::fill_n(_result.channel(0), count, 1.0);
        return _result.view(count);
    }

private:
    std::vector<std::vector<const GeneratorBase*>>& groups_;
};

} // namespace

TEST(ArithmeticChain, ASumsFirstTermJoinsTheTermsComputedTogetherAboveIt) {
    // (term sizes, the groups offered): the right operands wait in groups of at most eight from the top of
    // the chain down; the first term, pulled right before the lowest group, joins it at its head when the
    // group has room.
    const std::vector<std::pair<int, std::vector<size_t>>> cases = {{2, {2}}, {5, {5}},     {8, {8}},
                                                                    {9, {8}}, {16, {8, 8}}, {17, {8, 8}}};
    for (const auto& [terms, expected] : cases) {
        std::vector<std::vector<const GeneratorBase*>> groups;
        std::vector<std::shared_ptr<GroupProbe>> probes;
        for (int i = 0; i < terms; ++i)
            probes.push_back(make<GroupProbe>(groups));
        ValidGeneratorInput total = probes[0];
        for (int i = 1; i < terms; ++i)
            total = total + ValidGeneratorInput(probes[static_cast<size_t>(i)]);
        GeneratorHarness harness;
        const SynthGraph graph = harness.beginSegment(64);
        EXPECT_EQ(total.calculatedSamples(graph, 64).channel(0)[63], static_cast<double>(terms)) << terms;
        std::vector<size_t> sizes;
        for (const auto& group : groups)
            sizes.push_back(group.size());
        EXPECT_EQ(sizes, expected) << terms << " terms";
        if (groups.empty()) continue;
        // Each group in the order of the pulls; the lowest, computed first, begins with the first term when
        // it joined.
        const auto& lowest = groups.front();
        const bool joined = (terms - 1) % InterleavedGenerator::maxMembers != 0;
        EXPECT_EQ(lowest.front() == probes[0].get(), joined) << terms << " terms";
        EXPECT_EQ(lowest.back(),
                  probes[static_cast<size_t>(joined ? lowest.size() - 1 : lowest.size())].get())
            << terms << " terms";
    }
}
