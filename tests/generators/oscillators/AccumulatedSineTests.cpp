// Sine oscillators summed in a chain add themselves into the sum, several at a time; the sum must be the one
// the chain computes link by link through every oscillator's own block, bit for bit, with the inputs read in
// the same order, whatever mixture of oscillators, tables and factors it holds.

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/generators/envelopes/EnvelopeGen.hpp"
#include "QuenmoorSynth/generators/oscillators/OscSin.hpp"
#include "QuenmoorSynth/graph/BinaryOpGenerator.hpp"
#include "QuenmoorSynth/platform/ProcessorFeatures.hpp"
#include "tests/support/ChainedSum.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using QuenmoorTest::chainedSum;
using QuenmoorTest::GeneratorHarness;

namespace {

using Terms = std::vector<ValidGeneratorInput>;
constexpr auto none = TableInterpolation::none;
constexpr auto linear = TableInterpolation::linear;
constexpr auto cubic = TableInterpolation::cubic;

bool sameBits(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
}

/// Every closure factor appends its label here when read, so both ways of computing can be compared.
struct ReadLog {
    std::vector<std::string> reads;
    Closure factor(std::string label, double value) {
        return Closure([this, label, value](const SynthGraph&, int64_t) {
            reads.push_back(label);
            return value;
        });
    }
};

std::shared_ptr<QuenmoorBuffer> smallTable(bool invalid) {
    auto table = std::make_shared<QuenmoorBuffer>(256, 1);
    table->fillSine();
    if (invalid) table->invalidate();
    return table;
}

// The terms of a sum, made fresh for every chain: runs of plain oscillators (with a remainder), every
// interpolation, scaled and offset ones (a zero and a negative-zero offset among them), increments beyond
// half the table and negative ones (computed alone), a table of its own and an invalidated one, a generator
// frequency (no accumulation), a term held twice, and factors read through closures.
Terms mixedTerms(ReadLog& log) {
    Terms terms;
    for (int i = 0; i < 11; ++i)
        terms.emplace_back(make<OscSin::Audio>(100.0 + 37.0 * i, 0.1 * i, linear, nullptr, 1.0, 0.0));
    terms.emplace_back(make<OscSin::Audio>(220.0, 0.3, cubic, nullptr, 0.5, 0.25));
    terms.emplace_back(make<OscSin::Audio>(330.0, 0.7, none, nullptr, -2.0, 0.0));
    terms.emplace_back(make<OscSin::Audio>(440.0, 0.9, cubic, nullptr, 1.0, -0.0));
    terms.emplace_back(make<OscSin::Audio>(30000.0, 0.2, linear, nullptr, 1.0, 0.0)); // beyond half a table
    terms.emplace_back(make<OscSin::Audio>(-550.0, 0.4, linear, nullptr, 0.75, 0.0)); // negative
    terms.emplace_back(make<OscSin::Audio>(660.0, 0.6, linear, smallTable(false), 1.0, 0.125));
    terms.emplace_back(make<OscSin::Audio>(770.0, 0.6, linear, smallTable(true), 3.0, 1.0)); // silent
    terms.emplace_back(
        make<OscSin::Audio>(880.0, 0.1, linear, nullptr, log.factor("mul A", 0.5), log.factor("add A", 0.0)));
    terms.emplace_back(make<OscSin::Audio>(log.factor("freq B", 990.0), 0.2, linear, nullptr,
                                           log.factor("mul B", 1.0), log.factor("add B", 0.0)));
    terms.emplace_back(make<OscSin::Audio>(make<OscSin::Audio>(3.0, 0.0, linear, nullptr, 50.0, 500.0), 0.0,
                                           linear, nullptr, 1.0, 0.0)); // a generator frequency
    const auto twice = make<OscSin::Audio>(1100.0, 0.5, linear, nullptr, 1.0, 0.0);
    terms.emplace_back(twice);
    terms.emplace_back(make<OscSin::Audio>(1200.0, 0.5, linear, nullptr, log.factor("mul C", 2.0), 0.0));
    terms.emplace_back(twice);
    for (int i = 0; i < 6; ++i)
        terms.emplace_back(make<OscSin::Audio>(1300.0 + 11.0 * i, 0.05 * i, none, nullptr, 1.0, 0.0));
    terms.emplace_back(make<OscSin::Audio>(std::numeric_limits<double>::quiet_NaN(), 0.5, linear, nullptr,
                                           1.0, 0.0)); // a phase that goes back to 0
    return terms;
}

void expectSameSamples(const std::vector<double>& together, const std::vector<double>& alone) {
    ASSERT_EQ(together.size(), alone.size());
    for (size_t i = 0; i < together.size(); ++i)
        ASSERT_TRUE(sameBits(together[i], alone[i]))
            << "sample " << i << ": " << together[i] << " against " << alone[i];
}

const std::vector<int64_t> oddLengths = {1, 7, 63, 64, 65, 511, 512, 3, 100, 1, 17};

} // namespace

TEST(AccumulatedSines, MixedSumMatchesEveryOscillatorOnItsOwnAndReadsInputsInTheSameOrder) {
    ReadLog togetherLog;
    ReadLog aloneLog;
    std::vector<ValidGeneratorInput> unused;
    std::vector<ValidGeneratorInput> inner;
    // Built before rendering: while the list of terms lives, every term has a second holder.
    const auto togetherSum = chainedSum(mixedTerms(togetherLog), false, unused);
    const auto aloneSum = chainedSum(mixedTerms(aloneLog), true, inner);
    GeneratorHarness togetherHarness;
    GeneratorHarness aloneHarness;
    const auto together = togetherHarness.renderChannel(togetherSum, oddLengths);
    const auto alone = aloneHarness.renderChannel(aloneSum, oddLengths);
    expectSameSamples(together, alone);
    ASSERT_FALSE(aloneLog.reads.empty());
    EXPECT_EQ(togetherLog.reads, aloneLog.reads);
}

TEST(AccumulatedSines, LongBankMatchesEveryOscillatorOnItsOwn) {
    // Longer than one descent of a chain (every 256th link computes through its own block), with a
    // remainder after the groups of four, and scaled afterwards as a bank is.
    const auto bank = [] {
        Terms terms;
        for (int i = 0; i < 601; ++i)
            terms.emplace_back(make<OscSin::Audio>(100.0 + 3.0 * i, 0.0, linear, nullptr, 1.0, 0.0));
        return terms;
    };
    std::vector<ValidGeneratorInput> unused;
    std::vector<ValidGeneratorInput> inner;
    Terms terms = bank();
    GeneratorBase* const added = terms[300].generator();
    const auto togetherSum = chainedSum(terms, false, unused) * 0.001;
    terms.clear();
    const auto aloneSum = chainedSum(bank(), true, inner) * 0.001;
    GeneratorHarness togetherHarness;
    GeneratorHarness aloneHarness;
    expectSameSamples(togetherHarness.renderChannel(togetherSum, oddLengths),
                      aloneHarness.renderChannel(aloneSum, oddLengths));
    EXPECT_FALSE(added->_cachedResult.hasChannel()) << "the oscillator added itself into the sum";
}

TEST(AccumulatedSines, TermTakenUpByAnotherConsumerLaterIsComputedThroughItsBlock) {
    // A term that is held elsewhere from the third segment on must keep its block for that reader.
    std::vector<ValidGeneratorInput> unused;
    std::vector<ValidGeneratorInput> inner;
    Terms terms;
    Terms reference;
    for (int i = 0; i < 9; ++i) {
        terms.emplace_back(make<OscSin::Audio>(200.0 + 50.0 * i, 0.0, linear, nullptr, 1.0, 0.0));
        reference.emplace_back(make<OscSin::Audio>(200.0 + 50.0 * i, 0.0, linear, nullptr, 1.0, 0.0));
    }
    auto* middle = terms[5].generator();
    const auto sum = chainedSum(terms, false, unused);
    const auto referenceSum = chainedSum(reference, true, inner);
    terms.clear();
    GeneratorHarness togetherHarness;
    GeneratorHarness aloneHarness;
    auto together = togetherHarness.renderChannel(sum, {64, 65});
    auto alone = aloneHarness.renderChannel(referenceSum, {64, 65});
    const auto held = middle->shared_from_this();
    for (const int64_t length : {63, 64}) {
        const auto graph = togetherHarness.beginSegment(length);
        const BlockView block = sum.calculatedSamples(graph, length);
        const BlockView own = held->calculatedSamples(graph, length);
        ASSERT_TRUE(own.hasChannel());
        const auto aloneSegment = aloneHarness.pull(referenceSum, length);
        for (int64_t k = 0; k < length; ++k)
            together.push_back(block.channel(0)[k]);
        alone.insert(alone.end(), aloneSegment[0].begin(), aloneSegment[0].end());
        const BlockView referenceOwn = reference[5].generator()->_cachedResult;
        ASSERT_TRUE(referenceOwn.hasChannel());
        for (int64_t k = 0; k < length; ++k)
            ASSERT_TRUE(sameBits(own.channel(0)[k], referenceOwn.channel(0)[k])) << "sample " << k;
    }
    expectSameSamples(together, alone);
}

TEST(AccumulatedSines, SumNeitherAllocatesNorFreesOnTheAudioThread) {
    Terms terms;
    for (int i = 0; i < 30; ++i)
        terms.emplace_back(make<OscSin::Audio>(100.0 + 7.0 * i, 0.0, i % 3 == 0 ? cubic : linear, nullptr,
                                               i % 2 == 0 ? 1.0 : 0.5, 0.0));
    std::vector<ValidGeneratorInput> unused;
    const auto sum = chainedSum(terms, false, unused);
    terms.clear();
    GeneratorHarness harness;
    const auto counts = harness.allocationsWhilePulling({sum.generatorPointer()}, {64, 7, 512, 1});
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.frees, 0);
}

TEST(AccumulatedSines, FMVoicesAddIntoTheSumAsTheirBlocksWould) {
    // Enveloped FM voices (carriers 200 Hz + 7 Hz i, index 3) in runs of every length up to a register's
    // eight, with members the wider loop cannot take whole among them: a factor of a plain number (the stage
    // after the loop), a cubic voice, a modulator two carriers share, one that the sum also holds through
    // another term, and oscillators of constant frequency between them.
    const auto voices = [] {
        const auto envelope = [] {
            return make<EnvelopeGen::Audio>(Envelope({0, 1, 0, 0}, {0.002, 0.005, 0.001},
                                                     std::vector<EnvelopeCurve>{}, std::nullopt,
                                                     std::nullopt),
                                            1.0, 0.0, 1.0, 1.0, DoneAction::loop);
        };
        const auto voice = [&](int i, ValidGeneratorInput amplitude, TableInterpolation interpolation) {
            const double carrier = 200.0 + 7.0 * i;
            return make<OscSin::Audio>(
                make<OscSin::Audio>(1.5 * carrier, 0.0, linear, nullptr, 4.5 * carrier, carrier), 0.1 * i,
                interpolation, nullptr, amplitude, 0.0);
        };
        Terms terms;
        for (int i = 0; i < 19; ++i)
            terms.emplace_back(voice(i, envelope(), linear));
        terms.emplace_back(make<OscSin::Audio>(440.0, 0.0, linear, nullptr, 1.0, 0.0));
        terms.emplace_back(voice(19, 0.5, linear));
        terms.emplace_back(voice(20, envelope(), linear));
        terms.emplace_back(voice(21, envelope(), cubic));
        const auto shared = make<OscSin::Audio>(300.0, 0.0, linear, nullptr, 900.0, 200.0);
        terms.emplace_back(make<OscSin::Audio>(shared, 0.0, linear, nullptr, envelope(), 0.0));
        terms.emplace_back(make<OscSin::Audio>(shared, 0.5, linear, nullptr, envelope(), 0.0));
        const auto heard = make<OscSin::Audio>(310.0, 0.0, linear, nullptr, 900.0, 207.0);
        terms.emplace_back(make<OscSin::Audio>(heard, 0.0, linear, nullptr, envelope(), 0.0));
        terms.emplace_back(heard);
        for (int i = 22; i < 27; ++i)
            terms.emplace_back(voice(i, envelope(), linear));
        return terms;
    };
    std::vector<ValidGeneratorInput> unused;
    std::vector<ValidGeneratorInput> inner;
    Terms terms = voices();
    GeneratorBase* const added = terms[10].generator();
    const auto togetherSum = chainedSum(terms, false, unused) * (1.0 / 32);
    terms.clear();
    const auto aloneSum = chainedSum(voices(), true, inner) * (1.0 / 32);
    GeneratorHarness togetherHarness;
    GeneratorHarness aloneHarness;
    expectSameSamples(togetherHarness.renderChannel(togetherSum, oddLengths),
                      aloneHarness.renderChannel(aloneSum, oddLengths));
    if (processorHasAvx2()) {
        EXPECT_FALSE(added->_cachedResult.hasChannel()) << "the voice added itself into the sum";
    }
}
