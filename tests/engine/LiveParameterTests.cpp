/*
 * Checks how parameter changes made between segments turn into samples: glides, crossfades between
 * sources, and the queue of source changes behind them. Each test writes a value or a source, then
 * renders four-frame segments through the fixture, which advances the engine's segment serial by
 * hand, so the expected samples can be written out exactly. The engine is not started, and the
 * test thread plays both the changing and the rendering side. The last test drives the same node
 * through the parameter members of a synthesizer.
 */
#include "tests/support/EngineTestSupport.hpp"

#include "QuenmoorSynth/engine/ParameterNode.hpp"
#include "QuenmoorSynth/engine/UIParam.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace QuenmoorSynth;
using namespace EngineTest;

namespace {
class LiveParameters : public testing::Test {
protected:
    void SetUp() override {
        engine = makeEngine({.blockSize = 8});
        engine->allocateBuses(); // not started: only the test drains the retire ring
    }
    std::vector<double> segment(GeneratorBase& node, int64_t count = 4) {
        // Each call stands for one new segment, so the tests count glides and crossfades in calls
        // to this method.
        engine->advanceSegmentSerial();
        const SynthGraph graph(*engine, 0);
        const double* samples = node.calculatedSamples(graph, count).channel(0);
        // Copied out, so that a result can still be compared after later segments are computed.
        return std::vector<double>(samples, samples + count);
    }
    std::shared_ptr<SynthesisEngine> engine;
};

// A source with a constant output, which makes its weight in a mix readable from the samples.
std::shared_ptr<ParameterNode> flat(double value) {
    auto node = make<ParameterNode>(value);
    return node;
}
} // namespace

TEST_F(LiveParameters, ValueGlidesOverTheNextSegmentThenHolds) {
    auto node = make<ParameterNode>(0.0);
    node->setValue(1.0);
    // Going from 0.0 to 1.0 in four frames takes steps of 0.25; the last frame lands on the
    // target, so the next segment starts there and holds.
    EXPECT_EQ(segment(*node), (std::vector<double>{0.25, 0.5, 0.75, 1.0}));
    EXPECT_EQ(segment(*node), (std::vector<double>{1.0, 1.0, 1.0, 1.0}));
    // Priming jumps: the next segment has no ramp from 1.0 to 3.0.
    node->prime(3.0);
    EXPECT_EQ(segment(*node), (std::vector<double>{3.0, 3.0, 3.0, 3.0}));
}

TEST_F(LiveParameters, CrossfadeFromNoSourceWeighsAnEighthThreeEighthsAndSoOn) {
    auto node = make<ParameterNode>(0.0);
    node->setSource(flat(1.0), 4);
    // The weight is constant within a segment and taken at its middle: (k + 0.5) / 4 for k = 0 to
    // 3. Fading from 0.0 to 1.0, the output equals the weight.
    for (double weight : {0.125, 0.375, 0.625, 0.875})
        EXPECT_EQ(segment(*node), std::vector<double>(4, weight));
    EXPECT_EQ(segment(*node), std::vector<double>(4, 1.0));
    EXPECT_EQ(node->floatValue(SynthGraph(*engine, 0)), 0.0); // the written value, not the output
}

TEST_F(LiveParameters, RemovingTheSourceWithACrossfadeFadesIntoTheValueRamp) {
    auto node = make<ParameterNode>(0.0);
    node->setSource(flat(1.0), 0);
    EXPECT_EQ(segment(*node), std::vector<double>(4, 1.0));
    node->setSource(nullptr, 2);
    // Incoming: the ramp from the last output (1.0) to the value (0.0); outgoing: the old source.
    const std::vector<double> first = segment(*node);
    // A fade of two segments gives the incoming side (0 + 0.5) / 2 = 0.25 in the first one. Its
    // ramp reads 0.75, 0.5, 0.25, 0.0, so the mix goes from 0.9375 down to 0.75.
    for (int i = 0; i < 4; ++i)
        EXPECT_DOUBLE_EQ(first[static_cast<size_t>(i)], (1.0 - (i + 1) * 0.25) * 0.25 + 1.0 * 0.75);
    // Already null, although the fade still has a segment to run.
    EXPECT_EQ(node->source(), nullptr);
}

TEST_F(LiveParameters, OnlyTheLastOfSeveralChangesPlaysAndTheOthersAreRetired) {
    auto node = make<ParameterNode>(0.0);
    auto active = flat(5.0);
    node->setSource(active, 0);
    // Makes the 5.0 source the playing one, so the later changes replace a source in use.
    segment(*node);
    std::weak_ptr<ParameterNode> activeWeak = active, first, second;
    {
        // These two references end with the block; after it the weak pointers show whether
        // anything else still holds the sources.
        auto a = flat(1.0), b = flat(2.0);
        first = a;
        second = b;
        node->setSource(a, 0);
        node->setSource(b, 0);
    }
    active.reset();
    node->setSource(flat(3.0), 0);
    // One segment takes up all three pending changes and plays the last, without passing through
    // 1.0 or 2.0.
    EXPECT_EQ(segment(*node), std::vector<double>(4, 3.0));
    EXPECT_FALSE(first.expired()); // waiting in the retire ring
    testing::internal::CaptureStdout();
    engine->drainFreeQueue();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(first.expired());
    EXPECT_TRUE(second.expired());
    EXPECT_TRUE(activeWeak.expired());
}

TEST_F(LiveParameters, AFullSourceRingRefusesTheChangeAndKeepsTheMirrorTrue) {
    auto node = make<ParameterNode>(0.0);
    std::vector<std::shared_ptr<ParameterNode>> sources;
    // No segment is rendered in between to take the changes up, so four of them fill the ring and
    // the fifth is refused.
    for (int i = 0; i < 4; ++i) {
        sources.push_back(flat(static_cast<double>(i)));
        node->setSource(sources.back(), 0);
    }
    auto refused = flat(99.0);
    EXPECT_THROW(node->setSource(refused, 0), ParameterSourceError);
    EXPECT_EQ(node->source(), sources.back());
    EXPECT_EQ(segment(*node), std::vector<double>(4, 3.0));
}

TEST_F(LiveParameters, UserInterfaceParameterNotifiesOnChangeAndGlides) {
    class Filter : public SynthesizerBase {
    public:
        UIParam cutoff{*this, "cutoff", 100.0};
        LiveParam gain{*this, "_gain", 1.0};
    };
    auto filter = std::make_shared<Filter>();
    filter->rebuildGraph();
    int notifications = 0;
    auto subscription = filter->cutoff->valueChanged().subscribe([&] { ++notifications; });
    filter->updateParameter("cutoff", 800.0);
    filter->updateParameter("cutoff", 800.0);
    EXPECT_EQ(notifications, 1);
    // NaN compares unequal even to itself, so both writes count as changes: 1 + 2 = 3
    // notifications.
    filter->cutoff = std::nan("");
    filter->cutoff = std::nan("");
    EXPECT_EQ(notifications, 3);
    filter->updateParameter("cutoff", 800.0);
    EXPECT_EQ(filter->cutoff.get(), 800.0);
    // Declared as "_gain", but addressed without the underscore.
    filter->updateParameter("gain", 0.5);
    EXPECT_EQ(filter->gain.get(), 0.5);
    try {
        filter->updateParameter("resonance", 1.0);
        FAIL() << "expected keyNotFound";
    } catch (const ParameterUpdateError& error) {
        EXPECT_EQ(error, ParameterUpdateError::keyNotFound("resonance"));
    }
    // Only the end of the glide is fixed here: it must reach 800.0 exactly despite the NaN written
    // earlier, and the next segment holds it.
    std::vector<double> glide = segment(*filter->cutoff.projectedValue());
    EXPECT_EQ(glide.back(), 800.0);
    EXPECT_EQ(segment(*filter->cutoff.projectedValue()), std::vector<double>(4, 800.0));
}
