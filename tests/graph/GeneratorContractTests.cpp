#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/graph/BinaryOpGenerator.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace QuenmoorSynth;
using QuenmoorTest::GeneratorHarness;

namespace {

// Audio rate: sample i of a computation is `next + i`; `next` advances by the count, so the output is a
// running sample counter that shows exactly how far the kernel's state moved.
class CountingAudio final : public GeneratorBase {
public:
    CountingAudio()
        : GeneratorBase(GeneratorConformance::audioGenerator, 1) {}
    std::vector<int64_t> calls;
    double next = 0.0;

protected:
    BlockView _computeSamples(const SynthGraph&, int64_t count) override {
        _checkCount(count);
        calls.push_back(count);
        for (int64_t i = 0; i < count; ++i)
            _result.channel(0)[i] = next + static_cast<double>(i);
        next += static_cast<double>(count);
        return _result.view();
    }
};

// Control rate, not block-rate: each control block writes its running call number into every sample of
// `deliveredChannels` channels (a kernel may deliver fewer channels than its sub-block buffer holds).
class CountingControl final : public GeneratorBase {
public:
    CountingControl(int64_t channels, int64_t deliveredChannels)
        : GeneratorBase(GeneratorConformance::controlGenerator, channels)
        , delivered(deliveredChannels) {
        _setupSubBlockBuffer(channels);
    }
    int64_t outputChannelCount() const override { return _result.channelCount(); }
    std::vector<int64_t> calls;
    int64_t delivered;

protected:
    BlockView _computeSamples(const SynthGraph&, int64_t count) override {
        _checkCount(count);
        calls.push_back(count);
        for (int64_t ch = 0; ch < delivered; ++ch)
            std::fill_n(_result.channel(ch), count,
                        static_cast<double>(calls.size()) + static_cast<double>(ch) * 100);
        return BlockView{_result.view().channels, delivered, count};
    }
};

// A control generator that only supplies its value: the default control computation ramps to it.
class ValueControl final : public GeneratorBase {
public:
    explicit ValueControl(std::vector<double> values)
        : GeneratorBase(GeneratorConformance::controlGenerator, 1)
        , values_(std::move(values)) {
        _setupSubBlockBuffer(1);
    }
    double floatValue(const SynthGraph&) override { return values_[std::min(index_, values_.size() - 1)]; }

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override {
        BlockView block = _defaultControlSamples(graph, count);
        ++index_;
        return block;
    }

private:
    std::vector<double> values_;
    size_t index_ = 0;
};

} // namespace

TEST(GeneratorContract, OneComputationPerSegmentForThreeConsumers) {
    GeneratorHarness harness;
    auto source = make<CountingAudio>();
    auto a = source * 2.0;
    auto b = source + 1.0;
    auto c = 3.0 - source;
    for (int segment = 0; segment < 2; ++segment) {
        const SynthGraph graph = harness.beginSegment(100);
        const BlockView av = a->calculatedSamples(graph, 100);
        const BlockView bv = b->calculatedSamples(graph, 100);
        const BlockView cv = c->calculatedSamples(graph, 100);
        const double first = segment * 100.0;
        EXPECT_EQ(av.channel(0)[5], (first + 5) * 2.0);
        EXPECT_EQ(bv.channel(0)[5], first + 5 + 1.0);
        EXPECT_EQ(cv.channel(0)[5], 3.0 - (first + 5));
    }
    EXPECT_EQ(source->calls, (std::vector<int64_t>{100, 100}));
}

TEST(GeneratorContract, LongerPullInTheSameSegmentComputesAgainAndFullBlocksSatisfyEveryPull) {
    GeneratorHarness harness;
    auto source = make<CountingAudio>();
    const SynthGraph graph = harness.beginSegment(64);
    source->calculatedSamples(graph, 64);
    // The kernel returns its whole 512-sample result block, so any count of this segment is served.
    source->calculatedSamples(graph, 512);
    EXPECT_EQ(source->calls.size(), 1u);

    // A closure's block is exactly `count` long; through a view it shows recomputation.
    auto ramp = make<ValueControl>(std::vector<double>{1.0, 2.0, 3.0});
    const SynthGraph next = harness.beginSegment(16);
    EXPECT_EQ(ramp->calculatedSamples(next, 16).length, 16);
    EXPECT_EQ(ramp->calculatedSamples(next, 8).channel(0)[7], 0.5); // cached: ramp 0 -> 1 over 16
    EXPECT_EQ(ramp->calculatedSamples(next, 32).channel(0)[31],
              2.0); // longer: computed again, state advanced
}

TEST(GeneratorContract, FirstPullComputesAndTheFirstSegmentCarriesSerialTwo) {
    GeneratorHarness harness;
    EXPECT_EQ(harness.engine().segmentSerial(), 1u);
    auto source = make<CountingAudio>();
    EXPECT_EQ(source->_segmentSerial, 0u);
    harness.pull(source, 10);
    EXPECT_EQ(source->_segmentSerial, 2u);
    EXPECT_EQ(source->calls.size(), 1u);
}

TEST(GeneratorContract, ControlSubBlocksOf64SplitASegmentOf100Into64And36) {
    GeneratorHarness harness({.controlBlockSize = 64});
    auto control = make<CountingControl>(1, 1);
    const SynthGraph graph = harness.beginSegment(100);
    const BlockView block = control->calculatedSamples(graph, 100);
    EXPECT_EQ(control->calls, (std::vector<int64_t>{64, 36}));
    EXPECT_EQ(block.length, 512);
    EXPECT_EQ(block.channel(0), control->_subBlockBuffer.channel(0));
    EXPECT_EQ(block.channel(0)[0], 1.0);
    EXPECT_EQ(block.channel(0)[63], 1.0);
    EXPECT_EQ(block.channel(0)[64], 2.0);
    EXPECT_EQ(block.channel(0)[99], 2.0);
}

TEST(GeneratorContract, ASegmentNoLongerThanTheControlBlockReturnsTheKernelsBlock) {
    GeneratorHarness harness({.controlBlockSize = 64});
    auto control = make<CountingControl>(1, 1);
    const SynthGraph graph = harness.beginSegment(64);
    const BlockView block = control->calculatedSamples(graph, 64);
    EXPECT_EQ(control->calls, (std::vector<int64_t>{64}));
    EXPECT_EQ(block.channel(0), control->_result.channel(0));
    EXPECT_EQ(control->_subBlockBuffer.channel(0)[0], 0.0); // untouched
}

TEST(GeneratorContract, ControlBlockSizeOneComputesEverySample) {
    GeneratorHarness harness({.blockSize = 64, .controlBlockSize = 1});
    auto control = make<CountingControl>(1, 1);
    harness.pull(control, 7);
    EXPECT_EQ(control->calls, std::vector<int64_t>(7, 1));
}

TEST(GeneratorContract, ChannelsAChunkDoesNotDeliverAreSilentForItsSamples) {
    GeneratorHarness harness({.controlBlockSize = 64});
    auto control = make<CountingControl>(2, 2);
    harness.pull(control, 100);
    control->delivered = 1;
    const auto samples = harness.pull(control, 100);
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0][0], 3.0);
    EXPECT_EQ(samples[1][0], 0.0);
    EXPECT_EQ(samples[1][99], 0.0);
}

TEST(GeneratorContract, DefaultControlComputationRampsFromZeroToEachValue) {
    GeneratorHarness harness({.controlBlockSize = 4});
    auto control = make<ValueControl>(std::vector<double>{1.0, 3.0});
    const auto samples = harness.renderChannel(control, {8});
    EXPECT_EQ(samples, (std::vector<double>{0.25, 0.5, 0.75, 1.0, 1.5, 2.0, 2.5, 3.0}));
    EXPECT_EQ(control->previousOutputValue, 3.0);
    EXPECT_TRUE(control->needsInterpolation());
    EXPECT_EQ(control->rate(), ProcessingRate::control);
}

TEST(GeneratorContract, SingleValues) {
    GeneratorHarness harness;
    auto source = make<CountingAudio>();
    const SynthGraph graph = harness.beginSegment(512);
    EXPECT_EQ(source->floatValue(graph), 0.0);
    source->next = -2.75;
    const SynthGraph next = harness.beginSegment(512);
    EXPECT_EQ(source->floatValue(next), -2.75);
    EXPECT_EQ(source->intValue(next), -2);
    EXPECT_FALSE(source->needsInterpolation());
    EXPECT_EQ(source->rate(), ProcessingRate::audio);
}

TEST(GeneratorContract, FillScalarRampedResult) {
    SampleBlock block(1);
    double previous = 0.0;
    fillScalarRampedResult(block, previous, 1.0, 0);
    EXPECT_EQ(previous, 0.0);
    fillScalarRampedResult(block, previous, 1.0, 4);
    EXPECT_EQ(std::vector<double>(block.channel(0), block.channel(0) + 4),
              (std::vector<double>{0.25, 0.5, 0.75, 1.0}));
    EXPECT_EQ(previous, 1.0);
}

TEST(GeneratorContract, ResultBuffersAreZeroedAndAligned) {
    const SampleBlock block = makeResultBuffer(3);
    EXPECT_EQ(block.channelCount(), 3);
    EXPECT_EQ(block.capacity(), 512);
    for (int64_t ch = 0; ch < 3; ++ch) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block.channel(ch)) % 64, 0u);
        for (int64_t i = 0; i < 512; ++i)
            ASSERT_EQ(block.channel(ch)[i], 0.0);
    }
    EXPECT_EQ(makeResultBuffer(0).channelCount(), 0);
    EXPECT_EQ(makeSampleBuffer(3), (std::vector<double>{0.0, 0.0, 0.0}));
}

TEST(GeneratorContract, SampleBlockOfAGeneratorWithoutChannelsIsZeros) {
    GeneratorHarness harness;
    class Silent final : public GeneratorBase {
    public:
        Silent()
            : GeneratorBase(GeneratorConformance::audioGenerator, 0) {}

    protected:
        BlockView _computeSamples(const SynthGraph&, int64_t) override { return _result.view(); }
    };
    auto silent = make<Silent>();
    const SynthGraph graph = harness.beginSegment(8);
    EXPECT_EQ(silent->floatValue(graph), 0.0);
    const ChannelView samples = silent->sampleBlock(graph, 8, 0.0);
    ASSERT_TRUE(samples);
    EXPECT_EQ(samples.length, 8);
    EXPECT_EQ(samples[7], 0.0);
}

namespace {
// A control generator that computes its value in its kernel (1, 2, 3, ... per computation) and keeps the
// default single value.
class SteppingControl final : public GeneratorBase {
public:
    SteppingControl()
        : GeneratorBase(GeneratorConformance::controlGenerator, 1) {
        _setupSubBlockBuffer(1);
    }
    int64_t computations = 0;

protected:
    BlockView _computeSamples(const SynthGraph&, int64_t count) override {
        _checkCount(count);
        ++computations;
        fillScalarRampedResult(_result, previousOutputValue, static_cast<double>(computations), count);
        return _result.channelBlock(0, count);
    }
};
} // namespace

TEST(GeneratorContract, AControlGeneratorReadOnlyThroughItsSingleValueStillComputesOncePerSegment) {
    // A parameter read once per block reaches its control source only through floatValue; without a pull
    // there the source would never move and the parameter would sit at 0 for ever.
    GeneratorHarness harness({.blockSize = 64, .controlBlockSize = 64});
    auto control = make<SteppingControl>();
    const SynthGraph first = harness.beginSegment(64);
    EXPECT_EQ(control->floatValue(first), 1.0);
    EXPECT_EQ(control->floatValue(first), 1.0);
    const SynthGraph second = harness.beginSegment(64);
    EXPECT_EQ(control->floatValue(second), 2.0);
    EXPECT_EQ(control->computations, 2);

    // A consumer that pulls the block in the same segment reads the cached computation, not a new one.
    const SynthGraph third = harness.beginSegment(64);
    control->calculatedSamples(third, 64);
    EXPECT_EQ(control->floatValue(third), 3.0);
    EXPECT_EQ(control->computations, 3);
}

namespace {
// A control clock: its value is the number of samples it has been asked to compute so far.
class ElapsedControl final : public GeneratorBase {
public:
    ElapsedControl()
        : GeneratorBase(GeneratorConformance::controlGenerator, 1) {
        _setupSubBlockBuffer(1);
    }
    double elapsed = 0.0;

protected:
    BlockView _computeSamples(const SynthGraph&, int64_t count) override {
        _checkCount(count);
        elapsed += static_cast<double>(count);
        fillScalarRampedResult(_result, previousOutputValue, elapsed, count);
        return _result.channelBlock(0, count);
    }
};
} // namespace

TEST(GeneratorContract, AControlGeneratorReadOnlyThroughItsSingleValueKeepsTimeOverSplitBlocks) {
    // Events split a block into segments; a control source read only through its single value must advance
    // by each segment's length, not by a whole block per segment. Also through a control channel view.
    struct Case {
        std::vector<int64_t> segments;
        bool throughChannelView;
    };
    for (const Case& c : {Case{{512}, false}, Case{{128, 128, 128, 128}, false}, Case{{1, 7, 63, 441}, false},
                          Case{{128, 128, 128, 128}, true}, Case{{100, 412, 512}, true}}) {
        GeneratorHarness harness({.blockSize = 512, .controlBlockSize = 64});
        auto clock = make<ElapsedControl>();
        auto reader = c.throughChannelView ? clock->channel(0) : std::shared_ptr<GeneratorBase>(clock);
        int64_t total = 0;
        for (int64_t length : c.segments) {
            total += length;
            const double value = reader->floatValue(harness.beginSegment(length));
            EXPECT_EQ(clock->elapsed, static_cast<double>(total));
            // The control generator's value is where its ramp ends: the samples it has computed.
            if (!c.throughChannelView) {
                EXPECT_EQ(value, static_cast<double>(total));
            }
        }
    }
}
