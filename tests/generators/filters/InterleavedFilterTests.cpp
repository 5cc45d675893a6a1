// Cookbook filters summed in a chain are computed several at a time, side by side; every filter must give the
// samples it gives computed on its own, whatever mixture of filters, inputs and parameters the sum holds.

#include "QuenmoorSynth/generators/filters/CookbookFilters.hpp"

#include "FilterTestSupport.hpp"
#include "QuenmoorSynth/generators/filters/BiquadKernels.hpp"
#include "QuenmoorSynth/generators/noise/WhiteNoise.hpp"
#include "QuenmoorSynth/generators/oscillators/BandLimitedOscillators.hpp"
#include "QuenmoorSynth/graph/BinaryOpGenerator.hpp"
#include "QuenmoorSynth/platform/ProcessorFeatures.hpp"
#include "tests/support/ChainedSum.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorFilterTest;
using QuenmoorTest::chainedSum;
using QuenmoorTest::GeneratorHarness;

namespace {

using Terms = std::vector<ValidGeneratorInput>;

// The terms of a sum made fresh for every chain: shared sources are shared within one chain only.
Terms mixedTerms() {
    const auto noise = sequence(whiteNoise(4099, 0.5, 7));
    const auto other = sequence(whiteNoise(3001, 0.8, 11));
    const auto lowPass = make<RBJLowPass::Audio>(other, 900.0, 3.0, 1.0, 0.0);
    const auto sweep = sequence(std::vector<double>{300.0, 340.0, 390.0, 450.0, 520.0, 610.0, 700.0});
    Terms terms;
    for (int k = 0; k < 6; ++k)
        terms.emplace_back(
            make<RBJBandPass::Audio>(noise, 60.0 * (k + 1), RBJBandPass::WidthMode::q, 20.0, 1.0, 0.0));
    terms.emplace_back(lowPass);
    // Fed by the term before it: computed by its neighbour's input read, not twice.
    terms.emplace_back(make<RBJHighPass::Audio>(lowPass, 200.0, 0.7, 1.0, 0.0));
    terms.emplace_back(lowPass); // the same filter twice in a row
    terms.emplace_back(
        make<RBJBandPass::Audio>(noise, 2000.0, RBJBandPass::WidthMode::bandwidth, 0.5, 0.25, 0.1));
    terms.emplace_back(make<RBJBandPass::Audio>(noise, sweep, RBJBandPass::WidthMode::q, 5.0, 1.0, 0.0));
    terms.emplace_back(make<RBJBandPass::Audio>(noise, 700.0, RBJBandPass::WidthMode::q, 2.0, 1.0, 0.0));
    terms.emplace_back(make<RBJBandPass::Audio>(make<SequenceSource>(std::vector<double>{0.0}, true), 700.0,
                                                RBJBandPass::WidthMode::q, 2.0, 1.0, 0.0));
    terms.emplace_back(make<RBJBandPass::Audio>(other, 800.0, RBJBandPass::WidthMode::q, 2.0, 1.0, 0.0));
    const Closure ramp([](const SynthGraph&, int64_t i) { return 0.001 * static_cast<double>(i); });
    terms.emplace_back(make<RBJBandPass::Audio>(ramp, 900.0, RBJBandPass::WidthMode::q, 2.0, 1.0, 0.0));
    terms.emplace_back(make<RBJBandPass::Audio>(noise, 1000.0, RBJBandPass::WidthMode::q, 2.0, 1.0, 0.0));
    for (int k = 0; k < 5; ++k)
        terms.emplace_back(make<RBJPeakingEQ::Audio>(other, 100.0 * (k + 1), 6.0, 1.0, 1.0, 0.0));
    return terms;
}

// The sum computed together. Its terms held by its chain only add themselves into the sum's block, several at
// a time; held from outside as well (`heldOutside`), each computes its own block, several at a time.
ValidGeneratorInput togetherSum(Terms terms, bool heldOutside, Terms& outside) {
    if (heldOutside) outside = terms;
    std::vector<ValidGeneratorInput> unused;
    return chainedSum(terms, false, unused);
}

// Renders the sum of `terms()` computed together (its terms held by the chain only, then also from outside)
// and with each term on its own: the samples agree bit for bit, and the inputs that record themselves in
// `reads` (when given) are read in the same order, once per segment. The sums are made before the render, so
// that the terms' list is gone while it runs.
void expectSumsAlikeAndReadInOrder(const std::function<Terms()>& terms, const std::vector<int64_t>& lengths,
                                   std::vector<std::string>* reads = nullptr) {
    std::vector<std::string> unrecorded;
    std::vector<std::string>& recorded = reads != nullptr ? *reads : unrecorded;
    for (const bool heldOutside : {false, true}) {
        SCOPED_TRACE(heldOutside ? "terms held outside" : "terms held by the chain only");
        recorded.clear();
        Terms outside;
        std::vector<ValidGeneratorInput> inner;
        const auto sumTogether = togetherSum(terms(), heldOutside, outside);
        const auto sumAlone = chainedSum(terms(), true, inner);
        GeneratorHarness togetherHarness;
        GeneratorHarness aloneHarness;
        const auto together = togetherHarness.renderChannel(sumTogether, lengths);
        const auto readTogether = std::exchange(recorded, {});
        const auto alone = aloneHarness.renderChannel(sumAlone, lengths);
        ASSERT_EQ(together.size(), alone.size());
        for (size_t i = 0; i < together.size(); ++i)
            ASSERT_TRUE(sameDouble(together[i], alone[i])) << "sample " << i;
        if (reads == nullptr) continue;
        EXPECT_EQ(readTogether, recorded);
        EXPECT_EQ(readTogether.size(), lengths.size());
    }
}

} // namespace

TEST(InterleavedFilters, SumComputedTogetherMatchesEachFilterOnItsOwn) {
    const std::vector<int64_t> lengths = {1, 7, 63, 64, 65, 511, 512, 1, 7, 63, 64, 65, 511, 512};
    expectSumsAlikeAndReadInOrder(mixedTerms, lengths);
}

TEST(InterleavedFilters, BankOnOneSourceMatchesEachFilterOnItsOwn) {
    // Groups of eight with a remainder (8 + 3 terms after the first), on one shared noise source.
    const auto bank = [] {
        const auto noise = sequence(whiteNoise(4096, 1.0, 3));
        Terms terms;
        for (int k = 0; k < 12; ++k)
            terms.emplace_back(make<RBJBandPass::Audio>(noise, 50.0 * std::pow(2.0, k / 3.0),
                                                        RBJBandPass::WidthMode::q, 20.0, 1.0, 0.0));
        return terms;
    };
    const std::vector<int64_t> lengths = {64, 65, 511, 512, 1, 7, 63};
    expectSumsAlikeAndReadInOrder(bank, lengths);
}

TEST(InterleavedFilters, OscillatorVoicesIntoFiltersMatchEachVoiceOnItsOwn) {
    // Each filter's signal is an oscillator voice; voices of one family run side by side before their
    // filters do. Among them: scaled voices, naive ones, a frequency read through a closure, one above half
    // the sample rate, a silent one (0 Hz), one voice feeding two filters, and a family change mid-group.
    std::vector<std::string> reads;
    const auto voices = [&reads] {
        const Closure frequency([&reads](const SynthGraph&, int64_t) {
            reads.push_back("freq");
            return 310.0;
        });
        const auto shared = make<OscSawtooth::Audio>(95.0, 0.3, 1.0, 0.0);
        const std::vector<ValidGeneratorInput> signals = {
            make<OscSawtooth::Audio>(40.0, 0.0, 1.0, 0.0),
            make<OscSawtooth::Audio>(41.0, 0.25, 0.5, 0.125),
            make<OscSawtooth::Audio>(42.5, 0.5, 1.0, 0.0),
            make<OscSawtooth::Audio>(1234.5, 0.75, -2.0, 0.0),
            make<OscSawtooth::Audio>(frequency, 0.1, 1.0, 0.0),
            make<OscSawtooth::Audio>(30000.0, 0.2, 1.0, 0.0),
            make<OscSawtooth::Audio>(0.0, 0.6, 1.0, 0.0),
            make<OscSawtooth::Audio>(3001.0, 0.9, 1.0, 0.0),
            shared,
            shared,
            make<OscSquare::Audio>(220.0, 0.0, 1.0, 0.0),
            make<OscSquare::Audio>(330.0, 0.4, 1.0, 0.0),
            make<OscTriangle::Audio>(440.0, 0.1, 1.0, 0.0),
            make<OscTriangle::Audio>(550.0, 0.2, 1.0, 0.0),
            make<OscTriangle::Audio>(660.0, 0.3, 1.0, 0.0),
            make<LFSawtooth::Audio>(5000.0, 0.0, 1.0, 0.0),
            make<LFSawtooth::Audio>(7000.0, 0.5, 1.0, 0.0),
            make<LFSquare::Audio>(6000.0, 0.5, 1.0, 0.0),
            make<LFSquare::Audio>(6500.0, 0.5, 1.0, 0.0),
            make<OscSawtooth::Audio>(60.0, 0.0, 1.0, 0.0),
        };
        Terms terms;
        for (size_t k = 0; k < signals.size(); ++k)
            terms.emplace_back(
                make<RBJLowPass::Audio>(signals[k], 800.0 + 150.0 * static_cast<double>(k), 2.0, 1.0, 0.0));
        return terms;
    };
    const std::vector<int64_t> lengths = {1, 7, 63, 64, 65, 511, 512, 3, 100};
    expectSumsAlikeAndReadInOrder(voices, lengths, &reads);
}

TEST(InterleavedFilters, BandsOnNoisesOfTheirOwnMatchEachNoiseOnItsOwn) {
    // One noise per band, as a line of graph text writes a bank; the noises draw side by side before their
    // filters run. Among them a scaled noise, one whose factor is read through a closure, and one noise
    // feeding two bands.
    std::vector<std::string> reads;
    const auto bands = [&reads] {
        const Closure factor([&reads](const SynthGraph&, int64_t) {
            reads.push_back("mul");
            return 0.5;
        });
        const auto shared = make<WhiteNoise::Audio>(99, 1.0, 0.0);
        const std::vector<ValidGeneratorInput> noises = {make<WhiteNoise::Audio>(1, 1.0, 0.0),
                                                         make<WhiteNoise::Audio>(2, 1.0, 0.0),
                                                         make<WhiteNoise::Audio>(3, 0.25, -0.5),
                                                         make<WhiteNoise::Audio>(4, 1.0, 0.0),
                                                         make<WhiteNoise::Audio>(5, factor, 0.0),
                                                         make<WhiteNoise::Audio>(6, 1.0, 0.0),
                                                         shared,
                                                         shared,
                                                         make<WhiteNoise::Audio>(7, 1.0, 0.0),
                                                         make<WhiteNoise::Audio>(8, 1.0, 0.0),
                                                         make<WhiteNoise::Audio>(9, 1.0, 0.0)};
        Terms terms;
        for (size_t k = 0; k < noises.size(); ++k)
            terms.emplace_back(make<RBJBandPass::Audio>(noises[k], 100.0 * static_cast<double>(k + 1),
                                                        RBJBandPass::WidthMode::q, 20.0, 1.0, 0.0));
        return terms;
    };
    const std::vector<int64_t> lengths = {1, 7, 63, 64, 65, 511, 512, 3};
    expectSumsAlikeAndReadInOrder(bands, lengths, &reads);
}

namespace {

/// Sections of every kind a sum runs side by side, each with its own input and the memory a block left.
struct SectionFixture {
    std::vector<BiquadCoeffs> coeffs;
    std::vector<BiquadState> states;
    std::vector<std::vector<double>> inputs;
};

SectionFixture sectionFixture(int64_t sections, int64_t count, size_t rotation) {
    const double sr = 48000.0;
    const std::vector<BiquadCoeffs> designs = {
        BiquadDesign::bandPass(50.0, 20.0, false, sr),
        BiquadDesign::lowPass(1200.0, 2.0, sr),
        BiquadDesign::peakingEQ(900.0, 12.0, 0.7, sr),
        BiquadCoeffs{}, // the silent set
        BiquadDesign::highShelf(3000.0, -9.0, 1.0, sr),
        BiquadDesign::bandPass(15000.0, 0.5, true, sr),
        BiquadDesign::notch(60.0, 30.0, sr),
        BiquadDesign::allPass(10000.0, 0.3, sr),
        BiquadDesign::bandPass(400.0, 20.0, false, sr),
    };
    const std::vector<BiquadState> memories = {
        {0.25, -0.5, 0.125, -0.0625},
        {},
        {0.0, 0.0, 1e-310, -1e-310}, // denormal outputs, flushed after the block
        {-1.0, 1.0, 3.5, -2.25},
    };
    SectionFixture f;
    uint64_t word = 0x2545F4914F6CDD1DULL + rotation;
    for (int64_t j = 0; j < sections; ++j) {
        const size_t k = static_cast<size_t>(j) + rotation;
        f.coeffs.push_back(designs[k % designs.size()]);
        f.states.push_back(memories[k % memories.size()]);
        std::vector<double> input(static_cast<size_t>(count));
        for (double& x : input)
            x = xorshift64Next(word);
        // A NaN and an infinity that go through: the section starts again from rest after the block.
        if (k % 7 == 5) input[static_cast<size_t>(count / 2)] = std::nan("");
        if (k % 7 == 6) input.back() = INFINITY;
        f.inputs.push_back(std::move(input));
    }
    return f;
}

using SectionKernel = void (*)(int64_t, const BiquadCoeffs* const*, BiquadState* const*, const double* const*,
                               double* const*, int64_t);

/// Runs `kernel` on a copy of the fixture; returns each section's output (with one sample past the end,
/// which must stay untouched) and memory.
std::pair<std::vector<std::vector<double>>, std::vector<BiquadState>>
runSections(SectionKernel kernel, const SectionFixture& f, int64_t count) {
    const auto sections = static_cast<int64_t>(f.coeffs.size());
    std::vector<BiquadState> states = f.states;
    std::vector<std::vector<double>> outputs(f.coeffs.size(),
                                             std::vector<double>(static_cast<size_t>(count) + 1, 7.0));
    std::vector<const BiquadCoeffs*> coeffs;
    std::vector<BiquadState*> statePointers;
    std::vector<const double*> inputs;
    std::vector<double*> outputPointers;
    for (size_t j = 0; j < f.coeffs.size(); ++j) {
        coeffs.push_back(&f.coeffs[j]);
        statePointers.push_back(&states[j]);
        inputs.push_back(f.inputs[j].data());
        outputPointers.push_back(outputs[j].data());
    }
    kernel(sections, coeffs.data(), statePointers.data(), inputs.data(), outputPointers.data(), count);
    return {outputs, states};
}

void expectSameSections(
    const std::pair<std::vector<std::vector<double>>, std::vector<BiquadState>>& actual,
    const std::pair<std::vector<std::vector<double>>, std::vector<BiquadState>>& expected) {
    ASSERT_EQ(actual.first.size(), expected.first.size());
    for (size_t j = 0; j < expected.first.size(); ++j) {
        SCOPED_TRACE(testing::Message() << "section " << j);
        for (size_t i = 0; i < expected.first[j].size(); ++i)
            ASSERT_TRUE(sameDouble(actual.first[j][i], expected.first[j][i])) << "sample " << i;
        const BiquadState& a = actual.second[j];
        const BiquadState& e = expected.second[j];
        EXPECT_TRUE(sameDouble(a.x1, e.x1) && sameDouble(a.x2, e.x2) && sameDouble(a.y1, e.y1) &&
                    sameDouble(a.y2, e.y2));
    }
}

} // namespace

// The kernel that runs sections side by side has an SSE2 form (two to a register) and an AVX2 form (four to
// a register, samples moved four at a time); each must give what runBiquad gives every section alone, for any
// number of sections and any length, the lanes a partly filled register leaves empty included.
TEST(InterleavedFilters, SectionKernelsAreEachSectionAloneBitForBit) {
    const SectionKernel alone = [](int64_t sections, const BiquadCoeffs* const* coeffs,
                                   BiquadState* const* states, const double* const* inputs,
                                   double* const* outputs, int64_t count) {
        for (int64_t j = 0; j < sections; ++j)
            runBiquad(*coeffs[j], *states[j], {inputs[j], count}, outputs[j], count);
    };
    const SectionKernel sse2 = [](int64_t sections, const BiquadCoeffs* const* coeffs,
                                  BiquadState* const* states, const double* const* inputs,
                                  double* const* outputs, int64_t count) {
        BiquadKernels::interleavedSse2(sections, coeffs, states, inputs, outputs, count);
    };
    const SectionKernel avx2 = [](int64_t sections, const BiquadCoeffs* const* coeffs,
                                  BiquadState* const* states, const double* const* inputs,
                                  double* const* outputs, int64_t count) {
        BiquadKernels::interleavedAvx2(sections, coeffs, states, inputs, outputs, count);
    };
    const SectionKernel chosen = [](int64_t sections, const BiquadCoeffs* const* coeffs,
                                    BiquadState* const* states, const double* const* inputs,
                                    double* const* outputs, int64_t count) {
        runBiquadsInterleaved(sections, coeffs, states, inputs, outputs, count);
    };
    const bool hasAvx2 = processorHasAvx2();
    for (const int64_t count : {1, 3, 63, 64, 65, 512}) {
        for (int64_t sections = 1; sections <= BiquadKernels::maxSections; ++sections) {
            for (size_t rotation = 0; rotation < 4; ++rotation) {
                SCOPED_TRACE(testing::Message()
                             << count << " samples, " << sections << " sections, rotation " << rotation);
                const SectionFixture f = sectionFixture(sections, count, rotation);
                const auto expected = runSections(alone, f, count);
                expectSameSections(runSections(sse2, f, count), expected);
                if (hasAvx2) expectSameSections(runSections(avx2, f, count), expected);
            }
        }
        // More than one call holds: run in turns.
        const SectionFixture many = sectionFixture(19, count, 1);
        expectSameSections(runSections(chosen, many, count), runSections(alone, many, count));
    }
    if (!hasAvx2) GTEST_SKIP() << "this processor has no AVX2: only the SSE2 form was compared";
}
