/*
 * Runs the bus readers and sinks against a small started engine, mostly without rendering: a test
 * puts values on a bus by hand or through a sink, pulls a generator with calculatedSamples for one
 * segment, then checks the returned block or the bus itself. The engine's buses are the shared
 * state, and what one pull leaves there is still present for the next, which the summing and
 * replacing tests rely on. Only the last test takes the full path, where a synthesizer builds its
 * sinks and the engine renders them.
 */
#include "tests/support/EngineTestSupport.hpp"

#include "QuenmoorSynth/engine/BusGenerators.hpp"
#include "QuenmoorSynth/graph/GeneratorArray.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace QuenmoorSynth;
using namespace EngineTest;

namespace {
/// Channel c, sample i = (c + 1) * 100 + i + busOffset: distinct values per channel and position.
class Channels final : public GeneratorBase {
public:
    explicit Channels(int64_t channels)
        : GeneratorBase(GeneratorConformance::audioGenerator, channels)
        , channels_(channels) {}
    int64_t outputChannelCount() const override { return channels_; }

protected:
    // The segment's offset is part of the value, so a sample names the bus position it belongs at.
    // With offset 10, channel 1 starts at 210, and that is what position 10 of its bus must
    // receive.
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override {
        for (int64_t c = 0; c < channels_; ++c)
            for (int64_t i = 0; i < count; ++i)
                _result.channel(c)[i] = static_cast<double>((c + 1) * 100 + i + graph.busOffset);
        return _result.view(count);
    }

private:
    int64_t channels_;
};

class BusGenerators : public testing::Test {
protected:
    void SetUp() override {
        engine = makeEngine({.blockSize = 64, .outputs = 2, .audioBuses = 8, .controlBuses = 8});
        engine->start();
    }
    /// A fresh segment at `offset` of the current block.
    SynthGraph segment(int64_t offset = 0) {
        // Every call starts another segment, so generators that are to run within the same one
        // must share a single graph instead of calling segment() twice.
        engine->advanceSegmentSerial();
        return SynthGraph(*engine, offset);
    }
    // The index must lie in 0-7, the engine's eight audio buses.
    float* bus(int64_t index) { return engine->audioBuses()[static_cast<size_t>(index)]; }

    std::shared_ptr<SynthesisEngine> engine;
};
} // namespace

TEST_F(BusGenerators, InReadsOneOrSeveralAudioBuses) {
    bus(3)[0] = 0.25f;
    bus(4)[0] = -0.5f;
    auto plain = make<In::Audio>(ValidBus(3));
    auto wide = make<In::Audio>(ValidBus(AudioBus(3, 2)));
    EXPECT_EQ(plain->channels(), 1);
    EXPECT_EQ(wide->channels(), 2);
    const SynthGraph graph = segment();
    BlockView block = wide->calculatedSamples(graph, 64);
    EXPECT_EQ(block.channel(0)[0], 0.25);
    EXPECT_EQ(block.channel(1)[0], -0.5);
    EXPECT_EQ(plain->floatValue(graph), 0.25);
}

TEST_F(BusGenerators, InPastTheLastBusLeavesThoseChannelsSilent) {
    bus(7)[5] = 1.0f;
    // Asks for buses 7-10, of which only 7 exists. The block still has four channels, and the
    // missing ones read as zero.
    auto reader = make<In::Audio>(7, 4);
    BlockView block = reader->calculatedSamples(segment(), 64);
    EXPECT_EQ(block.channel(0)[5], 1.0);
    for (int64_t c = 1; c < 4; ++c)
        EXPECT_EQ(block.channel(c)[5], 0.0);
    EXPECT_EQ(make<In::Audio>(99, 1)->floatValue(segment()), 0.0);
}

TEST_F(BusGenerators, MultiGivesOneReaderPerBus) {
    auto array = In::Audio::multi(0, 2);
    ASSERT_EQ(array->generators().size(), 2u);
    EXPECT_EQ(static_cast<In::Audio&>(*array->generators()[1]).bus(), 1);
}

TEST_F(BusGenerators, InControlRampsOverOneSegmentThenHolds) {
    auto reader = make<In::Control>(ValidBus(ControlBus(2, 1)));
    engine->controlBuses()[2] = 1.0f;
    BlockView ramp = reader->calculatedSamples(segment(), 64);
    // The ramp climbs from 0 to the new bus value and arrives on the last sample: 1/64 at i = 0,
    // exactly 1 at i = 63.
    for (int64_t i = 0; i < 64; ++i)
        ASSERT_DOUBLE_EQ(ramp.channel(0)[i], static_cast<double>(i + 1) / 64.0);
    BlockView held = reader->calculatedSamples(segment(), 64);
    EXPECT_EQ(held.channel(0)[0], 1.0);
}

TEST_F(BusGenerators, OutAddsEachChannelIntoItsBusUpToTheHandlesCount) {
    auto source = make<Channels>(4);
    // A plain index carries no channel count, so all four source channels are written, onto buses
    // 0-3.
    auto everything = make<Out::Audio>(ValidBus(0), source);
    auto two = make<Out::Audio>(ValidBus(AudioBus(4, 2)), source);
    EXPECT_EQ(everything->outputChannelCount(), 4);
    // Both sinks pull the same source in this one segment, which covers positions 10-29 of the
    // block.
    const SynthGraph graph = segment(10);
    everything->calculatedSamples(graph, 20);
    BlockView passed = two->calculatedSamples(graph, 20);
    // Channel 3 gives (3 + 1) * 100 + 0 + 10. The two-channel sink still returns all four
    // channels, because its handle limits only what is written.
    EXPECT_EQ(passed.channel(3)[0], 410.0); // the source's block passes through
    for (int64_t b = 0; b < 4; ++b)
        EXPECT_EQ(bus(b)[10], static_cast<float>((b + 1) * 100 + 10)) << b;
    EXPECT_EQ(bus(4)[10], 110.0f); // the two-channel handle: channels 0 and 1 onto buses 4 and 5 only
    EXPECT_EQ(bus(5)[29], 200.0f + 29.0f);
    EXPECT_EQ(bus(6)[10], 0.0f);
    EXPECT_EQ(bus(0)[9], 0.0f);  // before the segment
    EXPECT_EQ(bus(0)[30], 0.0f); // after it
}

TEST_F(BusGenerators, ReplaceOutComputedLastLeavesOnlyItsSignal) {
    make<Out::Audio>(ValidBus(2), 0.25)->calculatedSamples(segment(), 64);
    // Nothing clears the bus between these segments, so 0.5 is added to the 0.25 already there.
    make<Out::Audio>(ValidBus(2), 0.5)->calculatedSamples(segment(), 64);
    EXPECT_EQ(bus(2)[0], 0.75f);
    make<ReplaceOut::Audio>(ValidBus(2), -1.0)->calculatedSamples(segment(), 64);
    EXPECT_EQ(bus(2)[63], -1.0f);
}

TEST_F(BusGenerators, ControlSinksWriteTheEndValueIntoEveryBusOfTheHandle) {
    // One source channel feeds control buses 1-3. The end value of 16 samples is 100 + 15 = 115.
    auto sink = make<Out::Control>(ValidBus(ControlBus(1, 3)), make<Channels>(1));
    BlockView out = sink->calculatedSamples(segment(), 16);
    for (int64_t b = 1; b <= 3; ++b)
        EXPECT_EQ(engine->controlBuses()[static_cast<size_t>(b)], 115.0f);
    // The sink's own block has a channel for each bus of the handle and holds the end value from
    // its first sample, where the source had 100.
    EXPECT_EQ(out.channel(2)[0], 115.0);
    make<ReplaceOut::Control>(ValidBus(1), 2.0)->calculatedSamples(segment(), 16);
    EXPECT_EQ(engine->controlBuses()[1], 2.0f);
    // Control buses end at 7. A handle past them is no error; the sink just gives zeros.
    auto outside = make<Out::Control>(ValidBus(ControlBus(8, 1)), 5.0);
    EXPECT_EQ(outside->calculatedSamples(segment(), 16).channel(0)[0], 0.0);
}

TEST_F(BusGenerators, HandlesOfTheWrongKindAndImpossibleCountsAreErrors) {
    struct Case {
        // Holds the construction back until the loop's try block, since the constructor call
        // itself has to throw.
        std::function<void()> make;
        BusGeneratorError::Kind kind;
    };
    const std::vector<Case> cases = {
        {[] { make<In::Audio>(ValidBus(ControlBus(0, 1))); }, BusGeneratorError::Kind::wrongBusKind},
        {[] { make<In::Control>(ValidBus(AudioBus(0, 1))); }, BusGeneratorError::Kind::wrongBusKind},
        {[] { make<Out::Audio>(ValidBus(ControlBus(0, 1)), 1.0); }, BusGeneratorError::Kind::wrongBusKind},
        {[] { make<Out::Control>(ValidBus(AudioBus(0, 1)), 1.0); }, BusGeneratorError::Kind::wrongBusKind},
        {[] { make<In::Audio>(0, -1); }, BusGeneratorError::Kind::invalidChannelCount},
        {[] { make<In::Audio>(ValidBus(AudioBus(0, 1'000'000'000))); },
         BusGeneratorError::Kind::invalidChannelCount},
        {[] { make<Out::Control>(ValidBus(ControlBus(0, 1'000'000'000)), 1.0); },
         BusGeneratorError::Kind::invalidChannelCount},
        {[] { make<In::Control>(-1, 1); }, BusGeneratorError::Kind::negativeBusIndex},
        {[] { make<MixIn::Audio>(std::vector<AudioBus>{}, 1.0, 0.0); },
         BusGeneratorError::Kind::invalidBusList},
        {[] {
             // The groups in a mix must have equal widths; one channel beside two is refused.
             make<MixIn::Audio>(std::vector<AudioBus>{AudioBus(0, 1), AudioBus(2, 2)}, 1.0, 0.0);
         },
         BusGeneratorError::Kind::invalidBusList},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        try {
            cases[i].make();
            ADD_FAILURE() << "case " << i << " was accepted";
        } catch (const BusGeneratorError& error) {
            EXPECT_EQ(error.kind(), cases[i].kind) << "case " << i;
        }
    }
}

TEST_F(BusGenerators, MixInSumsBusGroupsAndScales) {
    bus(2)[0] = 1.0f;
    bus(4)[0] = 2.0f;
    bus(3)[0] = 10.0f;
    // Channel 0 sums buses 2, 4 and 7, and channel 1 sums 3, 5 and the missing 8, which adds
    // nothing. Scaling comes before the offset: 3 * 0.5 + 1 = 2.5 and 10 * 0.5 + 1 = 6.
    auto mix =
        make<MixIn::Audio>(std::vector<AudioBus>{AudioBus(2, 2), AudioBus(4, 2), AudioBus(7, 2)}, 0.5, 1.0);
    BlockView block = mix->calculatedSamples(segment(), 64);
    EXPECT_EQ(block.channel(0)[0], (1.0 + 2.0) * 0.5 + 1.0);
    EXPECT_EQ(block.channel(1)[0], 10.0 * 0.5 + 1.0);
}

TEST_F(BusGenerators, MixInAddsManyBusesInListOrder) {
    // Values whose sum depends on the order of the additions, buses listed twice and out of order, and
    // groups past the last bus (which add nothing), so that every run length of the mixing loop is met.
    const float values[] = {0.0f, 0.0f, 1.0e30f, 1.0f, -1.0e30f, 3.0e-8f, 0.75f, -0.0f};
    // The factor runs from 1 to 5 along the block, so reading the wrong sample changes the sum.
    for (int64_t b = 2; b < 8; ++b)
        for (int64_t i = 0; i < 64; ++i)
            bus(b)[i] = values[b] * static_cast<float>(i % 5 + 1);
    const std::vector<std::vector<int64_t>> lists = {
        {2, 3, 4, 5, 6, 7, 2, 4, 3},
        {4, 3, 2},
        {7},
        {2, 3, 40, 4, 5, 6, 41, 7, 3, 3},
        {5, 6, 42, 43, 44, 2, 2},
        {7, 7, 7, 7, 7, 7, 7, 7},
        {50, 51},
    };
    for (const auto& list : lists) {
        std::vector<AudioBus> buses;
        for (const int64_t index : list)
            buses.emplace_back(index, 1);
        auto mix = make<MixIn::Audio>(buses, 1.0, 0.0);
        const BlockView block = mix->calculatedSamples(segment(), 64);
        for (int64_t i = 0; i < 64; ++i) {
            // The reference adds one bus at a time, in double and in list order. Order matters:
            // 1e30 + 1 - 1e30 gives 0 because the 1 is lost, while 1e30 - 1e30 + 1 gives 1.
            double expected = 0.0;
            for (const int64_t index : list)
                if (index < engine->numAudioBuses()) expected += bus(index)[i];
            ASSERT_EQ(block.channel(0)[i], expected) << "sample " << i;
            // Equality treats 0.0 and -0.0 as the same, so the sign is checked separately. For the
            // list with only bus 7, 0.0 + -0.0 is +0.0, and a mix that merely copied the bus would
            // fail here.
            ASSERT_EQ(std::signbit(block.channel(0)[i]), std::signbit(expected)) << "sample " << i;
        }
    }
}

TEST_F(BusGenerators, SinksRegisterOnlyWhileASynthesizerBuilds) {
    // Made while no synthesizer is building, so it must not appear among the synth's two sinks,
    // and bus 0 must stay silent after the render.
    auto outside = make<Out::Audio>(ValidBus(0), 1.0);
    class TwoSinks : public SynthesizerBase {
    public:
        void build() override {
            output(BusRange{2, 4}, 0.5);
            output(BusRange{5, 5}, 0.5);
        }
    };
    auto synth = std::make_shared<TwoSinks>();
    engine->add(synth);
    // Read after add and before the first render, so the graph has to be built by then. Each
    // output call counts as one sink, whatever its range.
    EXPECT_EQ(synth->outputGenerators().size(), 2u);
    render(*engine);
    EXPECT_EQ(bus(2)[0], 0.5f);
    EXPECT_EQ(bus(3)[0], 0.5f);
    EXPECT_EQ(bus(0)[0], 0.0f);
}
