// The sample-loop generator: channel layout, how inputs reach the callback, state across blocks, refused
// layouts, and no allocation on the audio thread.

#include "QuenmoorSynth/generators/sampling/SampleLoop.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"

#include "SourceTestSupport.hpp"
#include "tests/support/AllocationTrap.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorSourceTest;
using QuenmoorTest::GeneratorHarness;

namespace {

/// Copies every input channel c of input k into output channel c, summed over the inputs.
void sumInputs(int64_t& calls, const SampleLoopInputs& in, int64_t channels, SampleBlock& out, int64_t count,
               const SynthGraph&) {
    // The loop passes its state by reference, so with sumInputs the state counts how often the
    // callback has run.
    ++calls;
    // Adding into out depends on the loop handing it over zeroed. Indexing every block by c
    // depends on each input having been spread to the loop's channel count before the callback
    // runs; a mono input would otherwise have no channel 1 to read.
    for (const SampleBlock& block : in)
        for (int64_t c = 0; c < channels; ++c)
            for (int64_t i = 0; i < count; ++i)
                out.channel(c)[i] += block.channel(c)[i];
}

} // namespace

// The first callback makes the initial state from the channel count, the second fills a block.
// Both record what they were given, so the test can check the arguments as well as the rendered
// sound.
TEST(SampleLoop, WithoutInputsItHasOneChannelAndAnEmptyInputList) {
    int64_t seenChannels = 0;
    // Starts at a value the callback cannot report here, so a callback that never ran would not
    // pass for one that saw an empty list.
    size_t seenInputs = 99;
    auto loop = make<SampleLoop<int64_t>>(
        [&](int64_t channels) {
            seenChannels = channels;
            return int64_t{0};
        },
        std::vector<ValidGeneratorInput>{}, std::nullopt, 1.0, 0.5,
        [&](int64_t& calls, const SampleLoopInputs& in, int64_t, SampleBlock&, int64_t, const SynthGraph&) {
            ++calls;
            seenInputs = in.size();
        });
    EXPECT_EQ(loop->outputChannelCount(), 1);
    // Checked before anything is rendered: the initial state is made while the loop is
    // constructed.
    EXPECT_EQ(seenChannels, 1);
    // The output reaches the callback zeroed: writing nothing is silence, plus add.
    EXPECT_EQ(GeneratorHarness().renderChannel(loop, {3, 5}), std::vector<double>(8, 0.5));
    EXPECT_EQ(seenInputs, 0u);
    // The segments of 3 and 5 samples each run the callback once, taking the state from 0 to 2.
    EXPECT_EQ(loop->state, 2);
}

// Mixes a mono sequence, a constant and a three-channel sequence, so the summed output shows which
// channel of each input ended up where.
TEST(SampleLoop, InputsAreSpreadOverTheChannels) {
    int64_t seenChannels = 0;
    auto loop = make<SampleLoop<int64_t>>(
        [&](int64_t channels) {
            seenChannels = channels;
            return int64_t{0};
        },
        std::vector<ValidGeneratorInput>{sequence({1, 2, 3}), 0.25, sequence({10, 20, 30}, 3)}, std::nullopt,
        2.0, 0.0, sumInputs);
    // The channel count comes from the widest input, and makeState hears it.
    EXPECT_EQ(seenChannels, 3);
    // Three samples in one block. On channel 0 the first is 2 x (1 + 0.25 + 10) = 22.5.
    const auto out = GeneratorHarness().render(loop, {3});
    ASSERT_EQ(out.size(), 3u);
    // Channel c: 2 x (mono + 0.25 + channel c of the three-channel input, which adds 1000 c).
    EXPECT_EQ(out[0], (std::vector<double>{22.5, 44.5, 66.5}));
    // The first sample of channel 2 is 2 x (1 + 0.25 + 2010) = 4022.5: the mono parts are the same
    // as on channel 0, and only the wide input differs.
    EXPECT_EQ(out[2], (std::vector<double>{4022.5, 4044.5, 4066.5}));

    // A mono input with two channels asked for: both channels carry it.
    auto stereo =
        make<SampleLoop<int64_t>>([](int64_t) { return int64_t{0}; },
                                  std::vector<ValidGeneratorInput>{sequence({1, 2})}, 2, 1.0, 0.0, sumInputs);
    const auto both = GeneratorHarness().render(stereo, {2});
    EXPECT_EQ(both[0], both[1]);
    EXPECT_EQ(both[1], (std::vector<double>{1, 2}));
}

namespace {

/// A generator whose block has no channel at all.
class Silent final : public GeneratorBase {
public:
    Silent()
        : GeneratorBase(GeneratorConformance::audioGenerator, 1) {}

protected:
    // Ignores the requested sample count and returns an empty view, so the puller gets no samples
    // at all from this input.
    BlockView _computeSamples(const SynthGraph&, int64_t) override { return {}; }
};

} // namespace

// The silent input sits next to the constant 1.5. sumInputs reads channel 0 of both without
// checking, so the loop has to supply zeros for the missing one: 0 + 1.5 in each of the four
// samples.
TEST(SampleLoop, SamplesAnInputDoesNotDeliverReadZero) {
    auto loop = make<SampleLoop<int64_t>>([](int64_t) { return int64_t{0}; },
                                          std::vector<ValidGeneratorInput>{make<Silent>(), 1.5}, std::nullopt,
                                          1.0, 0.0, sumInputs);
    EXPECT_EQ(GeneratorHarness().renderChannel(loop, {4}), std::vector<double>(4, 1.5));
}

// The initial state of 100 is large enough to tell a kept accumulator from one that was reset at a
// block boundary.
TEST(SampleLoop, StateCarriesFromBlockToBlockAndIsReadable) {
    // A running sum of the input: state is the accumulator.
    auto integrator = make<SampleLoop<double>>([](int64_t) { return 100.0; },
                                               std::vector<ValidGeneratorInput>{1.0}, std::nullopt, 1.0, 0.0,
                                               [](double& sum, const SampleLoopInputs& in, int64_t,
                                                  SampleBlock& out, int64_t count, const SynthGraph&) {
                                                   for (int64_t i = 0; i < count; ++i) {
                                                       // The sum is updated before it is written, so the
                                                       // first output already contains the first input
                                                       // sample.
                                                       sum += in[0].channel(0)[i];
                                                       out.channel(0)[i] = sum;
                                                   }
                                               });
    const auto out = GeneratorHarness().renderChannel(integrator, {1, 7, 63, 64});
    // The four segments hold 1 + 7 + 63 + 64 = 135 samples of 1.0, which are added to the starting
    // 100.
    EXPECT_EQ(out.back(), 100.0 + 135.0);
    EXPECT_EQ(integrator->state, 235.0);
    // The state can also be set between renders. It belongs to the loop and not to the harness, so
    // a new harness continues from the 0 written here and yields 1, 2.
    integrator->state = 0.0;
    EXPECT_EQ(GeneratorHarness().renderChannel(integrator, {2}), (std::vector<double>{1, 2}));
}

// The layout is checked at construction: build never renders, and its callback is empty.
TEST(SampleLoop, ImpossibleLayoutsThrow) {
    const auto build = [](std::vector<ValidGeneratorInput> inputs, std::optional<int64_t> channels) {
        return make<SampleLoop<int>>(
            [](int64_t) { return 0; }, inputs, channels, 1.0, 0.0,
            [](int&, const SampleLoopInputs&, int64_t, SampleBlock&, int64_t, const SynthGraph&) {});
    };
    // Zero, a negative count, the first count above the limit, and 2^40, which does not fit into
    // 32 bits.
    for (int64_t channels : {int64_t{0}, int64_t{-3}, sampleLoopMaxChannels + 1, int64_t{1} << 40}) {
        try {
            build({}, channels);
            // Reached only when build returned without throwing. The explicit try and catch is
            // needed because the test also reads the kind of the error, which EXPECT_THROW does
            // not hand out.
            FAIL() << channels;
        } catch (const SampleLoopError& error) {
            EXPECT_EQ(error.kind(), SampleLoopError::Kind::invalidChannelCount);
        }
    }
    try {
        // Three channels cannot be placed in the two asked for: an input must be mono or match the
        // loop's count.
        build({sequence({1}, 3)}, 2);
        FAIL();
    } catch (const SampleLoopError& error) {
        EXPECT_EQ(error.kind(), SampleLoopError::Kind::inputChannelMismatch);
    }
    // With no count given the widest input sets three, and the two-channel input fits neither
    // rule.
    EXPECT_THROW(build({sequence({1}, 3), sequence({1}, 2)}, std::nullopt), SampleLoopError);
    // Mono inputs fit beside a three-channel one, whether they are constants or sequences.
    EXPECT_NO_THROW(build({sequence({1}, 3), 2.0, sequence({1})}, 3));
}

// The inputs have one, one and two channels, so the callback runs over two channels and the
// spreading of mono inputs is part of what is measured.
TEST(SampleLoop, RenderingAThousandBlocksAllocatesNothing) {
    auto loop = make<SampleLoop<double>>(
        [](int64_t) { return 0.0; },
        std::vector<ValidGeneratorInput>{sequence({1, 2, 3}), 0.5, sequence({1}, 2)}, std::nullopt, 0.5, 0.1,
        [](double& phase, const SampleLoopInputs& in, int64_t channels, SampleBlock& out, int64_t count,
           const SynthGraph&) {
            for (int64_t c = 0; c < channels; ++c)
                for (int64_t i = 0; i < count; ++i)
                    out.channel(c)[i] =
                        in[0].channel(c)[i] * in[1].channel(c)[i] + in[2].channel(c)[i] + phase;
            phase += 0.001;
        });
    GeneratorHarness harness;
    // Set only after the loop and the harness exist, so their own construction is not counted. No
    // block is rendered beforehand, so the very first one must already manage without allocating.
    QuenmoorTest::AllocationTrapScope trap;
    {
        // The audio thread marking ends with this inner block, before the counts are read.
        AudioThreadScope audioThread;
        for (int block = 0; block < 1000; ++block)
            loop->calculatedSamples(harness.beginSegment(512), 512);
    }
    EXPECT_EQ(trap.counts().allocations, 0);
    EXPECT_EQ(trap.counts().frees, 0);
}
