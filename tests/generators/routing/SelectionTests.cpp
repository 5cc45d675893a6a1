/*
 * Checks how a selector value picks one of several inputs, and how the channels of one input are
 * added together. The index rule is tested first as a plain function, then through the audio
 * generator, which selects per sample, and the control generator, which ramps to the input chosen
 * for the block. Two small sources make the results readable: one outputs how often it was
 * computed, the other holds a different constant in each channel. Inputs are pulled even while
 * unselected, so their own state keeps moving.
 */
#include "QuenmoorSynth/generators/routing/Selection.hpp"

#include "tests/generators/triggers/ControlTestSupport.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorControlTest;

namespace {

/// Counts its computations: an unselected input must still run every block.
class Counter final : public GeneratorBase {
public:
    Counter()
        : GeneratorBase(GeneratorConformance::audioGenerator, 1) {}
    int64_t computations = 0;

protected:
    BlockView _computeSamples(const SynthGraph&, int64_t count) override {
        ++computations;
        // The output is the running count itself, so a sample heard later tells which computation
        // produced it.
        _result.fill(static_cast<double>(computations), count);
        return _result.channelBlock(0, count);
    }
};

/// Two channels holding 1 and 2.
class OneAndTwo final : public GeneratorBase {
public:
    OneAndTwo()
        : GeneratorBase(GeneratorConformance::audioGenerator, 2) {}
    int64_t outputChannelCount() const override { return 2; }

protected:
    BlockView _computeSamples(const SynthGraph&, int64_t count) override {
        std::fill_n(_result.channel(0), count, 1.0);
        std::fill_n(_result.channel(1), count, 2.0);
        return _result.view(count);
    }
};

} // namespace

TEST(Selection, SelectorValuesAreTruncatedAndClampedBeforeConversion) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double which;
        int64_t index;
    };
    // With three inputs the index stays within 0 to 2. Fractions are cut toward zero, so 1.9 gives
    // 1 and -0.5 gives 0, and NaN gives 0. Clamping has to come before the conversion, because
    // converting a double such as 1e300 or infinity to int64_t is undefined in C++.
    for (const Case& c : std::vector<Case>{{0, 0},
                                           {1.9, 1},
                                           {-5, 0},
                                           {-0.5, 0},
                                           {2, 2},
                                           {7, 2},
                                           {std::numeric_limits<double>::quiet_NaN(), 0},
                                           {inf, 2},
                                           {-inf, 0},
                                           {1e300, 2},
                                           {-1e300, 0}})
        EXPECT_EQ(selectedInputIndex(c.which, 3), c.index) << c.which;
    // With a single input the upper limit is 0, so even a huge selector gives index 0.
    EXPECT_EQ(selectedInputIndex(1e300, 1), 0);
}

TEST(Selection, AudioSwitchesPerSampleAcrossBlockBoundaries) {
    const std::vector<ValidGeneratorInput> inputs = {10.0, 20.0, 30.0};
    expectTable(
        [&](const LeadIn& in) {
            // 0.99 still selects the first input, 1.9 the second; 7 is clamped to the third and -5
            // to the first.
            return make<Select::Audio>(in({0, 0.99, 1, 1.9, 2, 7, -5}), inputs, 1.0, 0.0);
        },
        {10, 10, 20, 20, 30, 30, 10}, 10.0);
    // A ramp from 0 to 2 across a block switches at the samples where it crosses 1 and 2.
    std::vector<double> ramp(101);
    // ramp[i] is i / 50, so it is exactly 1 at sample 50 and exactly 2 at sample 100. The samples
    // just before, 0.98 and 1.98, must still give the lower input.
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = 2.0 * static_cast<double>(i) / 100.0;
    const std::vector<double> got =
        renderInSegments([&] { return make<Select::Audio>(sequence(ramp), inputs, 1.0, 0.0); }, 101, 37);
    EXPECT_EQ(got[49], 10.0);
    EXPECT_EQ(got[50], 20.0);
    EXPECT_EQ(got[99], 20.0);
    EXPECT_EQ(got[100], 30.0);
}

TEST(Selection, EveryInputRunsWhetherSelectedOrNot) {
    QuenmoorTest::GeneratorHarness harness;
    auto quiet = make<Counter>();
    auto select =
        make<Select::Audio>(0.0, std::vector<ValidGeneratorInput>{5.0, quiet, noChannel()}, 2.0, 1.0);
    // The selector stays at 0, so `quiet` is never heard, yet three segments must compute it three
    // times.
    harness.render(select, {64, 64, 64});
    EXPECT_EQ(quiet->computations, 3);
    // Selected now, it is heard at its current count; an input without a channel is silence.
    auto later = make<Select::Audio>(1.0, std::vector<ValidGeneratorInput>{5.0, quiet}, 1.0, 0.0);
    // This is the fourth computation of the same `quiet`, now pulled through a second selector, so
    // all eight samples are 4.
    EXPECT_EQ(harness.renderChannel(later, {8}), std::vector<double>(8, 4.0));
    // Selector 9 is clamped to index 1, the input without a channel.
    auto silent = make<Select::Audio>(9.0, std::vector<ValidGeneratorInput>{5.0, noChannel()}, 1.0, 0.0);
    EXPECT_EQ(harness.renderChannel(silent, {8}), std::vector<double>(8, 0.0));
}

TEST(Selection, ControlRampsToTheNewSelection) {
    // Blocks of 64, so the selector's single value (sample 0 of its block) moves with every block.
    QuenmoorTest::GeneratorHarness harness({.blockSize = 64, .controlBlockSize = 64});
    std::vector<double> which(128, 0.0);
    // The selector is 0 throughout the first block and 1 throughout the second, so the selection
    // changes exactly at the block boundary.
    std::fill(which.begin() + 64, which.end(), 1.0);
    auto select =
        make<Select::Control>(sequence(which), std::vector<ValidGeneratorInput>{0.0, 1.0}, 1.0, 0.0);
    const std::vector<double> samples = harness.renderChannel(select, {64, 64});
    EXPECT_EQ(samples[63], 0.0);
    // The target moves from 0 to 1 here, and the ramp's first sample is already one step of 1/64
    // above the old value.
    EXPECT_DOUBLE_EQ(samples[64], 1.0 / 64);
    EXPECT_EQ(samples[127], 1.0);
    // NaN selects the first input, so the result is 3 * 2 + 1 = 7.
    auto scaled = make<Select::Control>(std::numeric_limits<double>::quiet_NaN(),
                                        std::vector<ValidGeneratorInput>{3.0, 1.0}, 2.0, 1.0);
    EXPECT_EQ(harness.renderChannel(scaled, {64}).back(), 7.0);
    EXPECT_EQ(scaled->previousOutputValue, 7.0);
}

TEST(Selection, SumChannelsAddsEveryChannel) {
    QuenmoorTest::GeneratorHarness harness;
    // The channels hold 1 and 2, so each sample is 3, or 1.5 with the multiplier 0.5 below. A
    // single-channel input passes through unchanged, and an input without channels sums to 0.
    EXPECT_EQ(harness.renderChannel(make<SumChannels::Audio>(make<OneAndTwo>(), 1.0, 0.0), {37}),
              std::vector<double>(37, 3.0));
    EXPECT_EQ(harness.renderChannel(make<SumChannels::Audio>(make<OneAndTwo>(), 0.5, 0.0), {37}),
              std::vector<double>(37, 1.5));
    EXPECT_EQ(harness.renderChannel(make<SumChannels::Audio>(0.5, 1.0, 0.0), {37}),
              std::vector<double>(37, 0.5));
    EXPECT_EQ(harness.renderChannel(make<SumChannels::Audio>(noChannel(), 1.0, 0.0), {37}),
              std::vector<double>(37, 0.0));
}

TEST(Selection, NoAllocationOnTheAudioThread) {
    QuenmoorTest::GeneratorHarness harness;
    // The list mixes a moving source, a constant and an input without a channel, and the selectors
    // below include index 2, so the missing channel is selected during the count too.
    const std::vector<ValidGeneratorInput> inputs = {sequence({1}), 2.0, noChannel()};
    const auto counts =
        harness.allocationsWhilePulling({make<Select::Audio>(sequence({0, 1, 2}), inputs, 1.0, 0.0),
                                         make<Select::Control>(sequence({2}), inputs, 2.0, 0.0),
                                         make<SumChannels::Audio>(make<OneAndTwo>(), 1.0, 0.0)},
                                        {512, 37, 64});
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.frees, 0);
}
