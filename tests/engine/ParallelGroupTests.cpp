/*
 * Checks how a ParallelGroup renders, counts and leaves the tree by comparing bus samples and node
 * counts after explicit render calls. The tests share one pattern: make an engine, start it, fill
 * a group before adding it, render so the queued add takes effect, then read the buses. Voice and
 * renderChildren serve the comparison with a plain Group, where children need distinct signals.
 * Elsewhere constant signals are used, because their sums can be predicted exactly.
 */
#include "tests/support/EngineTestSupport.hpp"

#include "QuenmoorSynth/engine/Group.hpp"
#include "QuenmoorSynth/engine/NodeTreeMirror.hpp"
#include "QuenmoorSynth/engine/ParallelGroup.hpp"
#include "QuenmoorSynth/engine/ParameterNode.hpp"
#include "QuenmoorSynth/platform/EngineAddError.hpp"
#include "tests/support/AllocationTrap.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace QuenmoorSynth;
using namespace EngineTest;

namespace {
/// A child writing a sine of its own frequency into one bus, with a live amplitude.
class Voice : public SynthesizerBase {
public:
    Voice(int64_t bus, double frequency)
        : bus_(bus)
        , frequency_(frequency) {}
    void build() override {
        // The step is in cycles per sample, not radians: 100 Hz gives 100 / 48000, about 0.00208.
        // The divisor is fixed, so the frequency is in hertz only on an engine running at 48000.
        const double step = frequency_ / 48000.0;
        output(ValidBus(bus_), make<Sine>(step, amplitude.projectedValue()));
    }
    LiveParam amplitude{*this, "_amplitude", 0.25};

private:
    // Keeps its phase between calls, so a block computed in several segments yields the same wave
    // as one computed whole. This makes it sensitive to a segment being skipped or computed twice,
    // which a constant signal would not reveal.
    class Sine final : public GeneratorBase {
    public:
        Sine(double step, std::shared_ptr<ParameterNode> amplitude)
            : GeneratorBase(GeneratorConformance::audioGenerator, 1)
            , step_(step)
            , amplitude_(std::move(amplitude)) {}

    protected:
        // The count can be shorter than a block when an event splits it, so both the gain and the
        // result are handled for exactly that many frames. The gain is fetched once for the whole
        // segment and then applied sample by sample.
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override {
            const double* gain = amplitude_->calculatedSamples(graph, count).channel(0);
            for (int64_t i = 0; i < count; ++i) {
                _result.channel(0)[i] = std::sin(6.283185307179586 * phase_) * gain[i];
                phase_ += step_;
            }
            return _result.view(count);
        }

    private:
        double step_;
        // Counted in cycles and never wrapped. Over the 512 frames of a comparison run the fastest
        // voice, 600 Hz, reaches only about 6.4.
        double phase_ = 0.0;
        std::shared_ptr<ParameterNode> amplitude_;
    };

    int64_t bus_;
    double frequency_;
};

// The first index of the result is the bus, the second the frame since the first block rendered
// here. Samples are appended after each render because the next render replaces the bus contents.
std::vector<std::vector<float>> renderBuses(SynthesisEngine& engine, int blocks) {
    std::vector<std::vector<float>> buses(static_cast<size_t>(engine.numAudioBuses()));
    for (int block = 0; block < blocks; ++block) {
        render(engine);
        for (int64_t b = 0; b < engine.numAudioBuses(); ++b) {
            auto samples = busSamples(engine, b);
            buses[static_cast<size_t>(b)].insert(buses[static_cast<size_t>(b)].end(), samples.begin(),
                                                 samples.end());
        }
    }
    return buses;
}

// Each call builds its own engine and voices, so both variants start from phase zero and their
// outputs can be compared frame by frame. The parallel group gets its children before it joins the
// engine, while the plain group is added first and then receives them through the engine.
std::vector<std::vector<float>> renderChildren(bool parallel, int64_t childCount) {
    auto engine = makeEngine({.blockSize = 64, .audioBuses = 8});
    engine->start();
    // Children on buses 2, 3, 4, 5, then again 2, 3 ...: two children may share a bus.
    if (parallel) {
        auto group = std::make_shared<ParallelGroup>(*engine, "pads");
        // With six children, the fifth (i = 4) lands on bus 2 at 500 Hz beside the first at 100
        // Hz, and the sixth on bus 3 at 600 Hz.
        for (int64_t i = 0; i < childCount; ++i)
            group->add(std::make_shared<Voice>(2 + i % 4, 100.0 * static_cast<double>(i + 1)));
        engine->add(group);
    } else {
        auto group = std::make_shared<Group>();
        engine->add(group);
        for (int64_t i = 0; i < childCount; ++i)
            engine->add(std::make_shared<Voice>(2 + i % 4, 100.0 * static_cast<double>(i + 1)),
                        NodePosition::tail(group));
    }
    // An event in the middle of a block splits it into segments.
    engine->schedule(constant(0.0, 7), 100);
    // The scheduled constant is zero and sits on bus 7, which no child uses, so it splits the
    // block without altering the sums.
    return renderBuses(*engine, 8);
}
} // namespace

TEST(ParallelGroup, SameBusSumsAsAPlainGroup) {
    // One child, one child per bus, and two buses shared by two children each. Only the last count
    // exercises summing on a bus.
    for (int64_t children : {1, 4, 6}) {
        const auto plain = renderChildren(false, children);
        const auto parallel = renderChildren(true, children);
        for (size_t b = 0; b < plain.size(); ++b)
            for (size_t i = 0; i < plain[b].size(); ++i)
                ASSERT_NEAR(parallel[b][i], plain[b][i], 1e-6f)
                    << children << " children, bus " << b << " i " << i;
        // Two silent runs would also match, so this proves the first child sounded. Frame 10 is
        // used because a sine starts at zero in frame 0.
        EXPECT_NE(plain[2][10], 0.0f);
    }
}

TEST(ParallelGroup, RendersWithoutAllocatingOrFreeing) {
    auto engine = makeEngine({.blockSize = 64, .audioBuses = 8});
    engine->start();
    auto group = std::make_shared<ParallelGroup>(*engine);
    std::vector<std::shared_ptr<Voice>> voices;
    for (int64_t i = 0; i < 4; ++i) {
        voices.push_back(std::make_shared<Voice>(2 + i, 220.0));
        group->add(voices.back());
    }
    engine->add(group);
    // Applies the add before the trap is set, so setup work is not counted.
    render(*engine);
    // Source swaps inside the children retire generators on the workers: staged, then handed over at the
    // join.
    for (auto& voice : voices)
        voice->amplitude->setSource(make<ParameterNode>(0.5), 2);
    // The first source swaps were requested before this point, but the blocks that carry them out
    // are inside the trap. Clearing the sources below is inside it as well, request included.
    QuenmoorTest::AllocationTrapScope trap;
    render(*engine, 4);
    for (auto& voice : voices)
        voice->amplitude->setSource(nullptr, 0);
    render(*engine, 2);
    EXPECT_EQ(trap.counts().allocations, 0);
    EXPECT_EQ(trap.counts().frees, 0);
}

TEST(ParallelGroup, AChildThatStopsWritingLeavesTheBusUntouched) {
    auto engine = makeEngine({.blockSize = 64, .audioBuses = 8});
    engine->start();
    auto group = std::make_shared<ParallelGroup>(*engine);
    auto first = std::make_shared<ClosureSynthesizer>(ValidBus(3), [] { return ValidGeneratorInput(1.0); });
    auto second = constant(0.5, 4);
    group->add(first);
    group->add(second);
    engine->add(group);
    render(*engine);
    // Shows that bus 3 did sound, without which the later silence would prove nothing.
    EXPECT_EQ(busSamples(*engine, 3)[0], 1.0f);
    // A second parallel group without the first child replaces the first group: bus 3 must stay silent.
    auto next = std::make_shared<ParallelGroup>(*engine);
    next->add(constant(0.5, 4));
    // Removal and replacement are both queued before one render, so no block in between clears the
    // bus on its own.
    engine->remove(group);
    engine->add(next);
    render(*engine);
    EXPECT_EQ(busSamples(*engine, 3)[0], 0.0f);
    EXPECT_EQ(busSamples(*engine, 4)[0], 0.5f);
}

TEST(ParallelGroup, EmptyGroupRendersNothing) {
    auto engine = makeEngine();
    engine->start();
    auto group = std::make_shared<ParallelGroup>(*engine);
    engine->add(group);
    render(*engine);
    // The count shows the group really is in the tree, so the silence below comes from an empty
    // group and not from a missing one.
    EXPECT_EQ(engine->groupCount(), 1);
    for (float sample : busSamples(*engine, 0))
        EXPECT_EQ(sample, 0.0f);
}

TEST(ParallelGroup, NestedParallelGroupSumsIntoItsParentsChild) {
    auto engine = makeEngine({.blockSize = 64, .audioBuses = 8});
    engine->start();
    auto outer = std::make_shared<ParallelGroup>(*engine);
    auto inner = std::make_shared<ParallelGroup>(*engine);
    inner->add(constant(0.25, 2));
    inner->add(constant(0.5, 2));
    outer->add(inner);
    outer->add(constant(1.0, 2));
    engine->add(outer);
    render(*engine);
    // 0.25 + 0.5 from the inner group plus 1.0 from the outer one. These values are exact in
    // binary, so strict equality holds.
    EXPECT_EQ(busSamples(*engine, 2)[5], 1.75f);
}

TEST(ParallelGroup, ReAddingWhileANodeStillHoldsItIsRefused) {
    auto engine = makeEngine();
    engine->start();
    auto group = std::make_shared<ParallelGroup>(*engine);
    group->add(constant(0.5, 2));
    engine->add(group);
    EXPECT_THROW(engine->add(group), EngineAddError);
    render(*engine);
    engine->remove(group);
    EXPECT_THROW(engine->add(group), EngineAddError); // the removal has not applied yet
    render(*engine);
    // Captures and discards whatever the drain prints, keeping it out of the test output.
    testing::internal::CaptureStdout();
    engine->drainFreeQueue();
    testing::internal::GetCapturedStdout();
    // Accepted only now that a render has applied the removal and the free queue has been drained.
    EXPECT_NO_THROW(engine->add(group));
    render(*engine);
    EXPECT_EQ(busSamples(*engine, 2)[0], 0.5f);
}

TEST(ParallelGroup, AGroupMadeForAnotherEngineTakesTheShapeOfTheEngineItIsAddedTo) {
    // Made for small blocks and few buses, played by an engine with 512-frame blocks and 16 buses: the
    // scratch buses must hold the larger engine's blocks and buses (a nested group's as well).
    auto small = makeEngine({.blockSize = 64, .audioBuses = 4});
    auto large = makeEngine({.blockSize = 512, .audioBuses = 16});
    large->start();
    auto outer = std::make_shared<ParallelGroup>(*small, "outer");
    auto inner = std::make_shared<ParallelGroup>(*small, "inner");
    inner->add(constant(0.25, 12));
    inner->add(constant(0.125, 1));
    outer->add(constant(0.5, 10));
    outer->add(inner);
    large->add(outer);
    // Checked before any render: the new shape is taken during the add itself, and reaches the
    // nested group too.
    EXPECT_EQ(outer->numAudioBuses(), 16);
    EXPECT_EQ(outer->blockSize(), 512);
    EXPECT_EQ(inner->numAudioBuses(), 16);
    EXPECT_EQ(inner->blockSize(), 512);
    // An event in the middle of the block: the second segment writes far past the small engine's block.
    large->schedule(constant(0.0, 15), 300);
    for (int block = 0; block < 2; ++block) {
        render(*large);
        EXPECT_EQ(busSamples(*large, 10), std::vector<float>(512, 0.5f)) << "block " << block;
        EXPECT_EQ(busSamples(*large, 12), std::vector<float>(512, 0.25f)) << "block " << block;
        EXPECT_EQ(busSamples(*large, 1), std::vector<float>(512, 0.125f)) << "block " << block;
    }
    large->stop();
}

TEST(ParallelGroup, ItsChildrenAreCountedWhereverItSitsAndLeaveTheCountsWithIt) {
    // Ten synthesizers of their own and ten in parallel groups, one nested in a group and one in another
    // parallel group: all twenty sound and all twenty are counted.
    auto engine = makeEngine({.blockSize = 64, .audioBuses = 8});
    engine->start();
    auto outer = std::make_shared<Group>();
    auto top = std::make_shared<ParallelGroup>(*engine);
    auto nested = std::make_shared<ParallelGroup>(*engine);
    auto inner = std::make_shared<ParallelGroup>(*engine);
    for (int i = 0; i < 4; ++i)
        top->add(constant(0.0625, 2));
    for (int i = 0; i < 3; ++i)
        nested->add(constant(0.0625, 2));
    for (int i = 0; i < 3; ++i)
        inner->add(constant(0.0625, 2));
    top->add(inner);
    engine->add(top);
    engine->add(outer);
    engine->add(nested, NodePosition::head(outer));
    for (int i = 0; i < 10; ++i)
        engine->add(constant(0.0625, 2));
    render(*engine);
    // 4 in top, 3 in inner, 3 in nested and 10 directly in the engine, giving 1.25.
    EXPECT_FLOAT_EQ(busSamples(*engine, 2)[0], 20 * 0.0625f);
    EXPECT_EQ(engine->synthesizerCount(), 20);
    // Parallel groups count as groups: top, inner, outer and nested.
    EXPECT_EQ(engine->groupCount(), 4);

    EXPECT_TRUE(engine->remove(top));
    outer->free(*engine);
    render(*engine);
    // Removing top also takes inner, 7 voices together, and freeing outer takes nested with its 3.
    // The engine's own ten remain, giving 0.625.
    EXPECT_FLOAT_EQ(busSamples(*engine, 2)[0], 10 * 0.0625f);
    EXPECT_EQ(engine->synthesizerCount(), 10);
    EXPECT_EQ(engine->groupCount(), 0);
}

TEST(ParallelGroup, ItsChildrenAreNotRemovedOneByOne) {
    // The engine computes a parallel group's children as made: taking one out is refused, and it keeps
    // sounding and counting.
    auto engine = makeEngine({.blockSize = 64, .audioBuses = 8});
    engine->start();
    auto group = std::make_shared<ParallelGroup>(*engine);
    auto child = constant(0.25, 2);
    group->add(child);
    engine->add(group);
    render(*engine);
    EXPECT_FALSE(engine->remove(child));
    render(*engine);
    EXPECT_FLOAT_EQ(busSamples(*engine, 2)[0], 0.25f);
    EXPECT_EQ(engine->synthesizerCount(), 1);
    // Asserted rather than expected, because the next line calls front() on this list, which is
    // undefined when it is empty.
    ASSERT_EQ(engine->nodeTreeMirror().snapshot().root.children.front().children.size(), 1u);
    EXPECT_EQ(engine->nodeTreeMirror().snapshot().root.children.front().children.front().children.size(), 1u);
}
