/*
 * Checks at which sample scheduled adds, removals and frees take effect, and what remains in the
 * engine's counts, mirror and bindings afterwards. A request made on the test's thread is bound
 * and mirrored at the call, then waits in a queue until a rendered block reaches its time. The
 * block is cut into segments at the event times, so a change can land on an exact frame. Nodes
 * that leave go through a release queue, which is why tests drop their own pointers first and then
 * drain it. Tests render with blocks of 64 frames unless they ask for another size.
 */
#include "tests/support/EngineTestSupport.hpp"

#include "QuenmoorSynth/engine/Group.hpp"
#include "QuenmoorSynth/engine/NodeTreeMirror.hpp"
#include "QuenmoorSynth/engine/ParallelGroup.hpp"
#include "QuenmoorSynth/platform/EngineAddError.hpp"
#include "tests/support/AllocationTrap.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <utility>

using namespace QuenmoorSynth;
using namespace EngineTest;

namespace {
/// A generator counting its computations and writing nothing.
class Counter final : public GeneratorBase {
public:
    Counter()
        : GeneratorBase(GeneratorConformance::audioGenerator, 1) {}
    // Tells whether the graph holding this generator was evaluated and how often. The samples
    // themselves do not matter to the test.
    int computations = 0;

protected:
    BlockView _computeSamples(const SynthGraph&, int64_t count) override {
        ++computations;
        return _result.view(count);
    }
};

/// Whether the object is destroyed within a generous deadline, draining the release queue meanwhile. The
/// engine's release worker drains the same queue on a timer, so an object it dequeued a moment ago may still
/// be on its way out when this thread finds the queue empty.
template <class T>
bool releasedSoon(SynthesisEngine& engine, const std::weak_ptr<T>& weak) {
    // The weak pointer expires when the last shared owner lets go, so the caller must have reset
    // its own pointers before asking. The deadline turns a leak into a failed check instead of a
    // hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!weak.expired() && std::chrono::steady_clock::now() < deadline) {
        engine.drainFreeQueue();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return weak.expired();
}

} // namespace

TEST(SynthesisEngineScheduling, SynthesizerScheduledAtTSoundsFromSampleTExactly) {
    // The offsets cover both edges of a block and later blocks: 69 is frame 5 of the second block.
    // 255 is the last of the 256 frames rendered, leaving one sounding sample.
    for (int64_t offset : {0, 1, 37, 63, 64 + 5, 3 * 64 + 63}) {
        auto engine = makeEngine();
        engine->start();
        // Nothing has been rendered yet, so engine time is 0 and the offset equals the absolute
        // sample time.
        engine->schedule(constant(0.5, 0), offset);
        std::vector<float> rendered;
        for (int block = 0; block < 4; ++block) {
            render(*engine);
            auto samples = busSamples(*engine, 0);
            rendered.insert(rendered.end(), samples.begin(), samples.end());
        }
        for (int64_t t = 0; t < static_cast<int64_t>(rendered.size()); ++t)
            ASSERT_EQ(rendered[static_cast<size_t>(t)], t < offset ? 0.0f : 0.5f)
                << "offset " << offset << " t " << t;
        EXPECT_EQ(engine->synthesizerCount(), 1);
    }
}

TEST(SynthesisEngineScheduling, APositionedAddScheduledAtTJoinsItsGroupAtSampleT) {
    auto engine = makeEngine();
    engine->start();
    auto group = std::make_shared<Group>();
    engine->add(group);
    // 101 falls on frame 37 of the second block, so the group must still be empty after the first
    // render.
    engine->schedule(constant(0.5, 0), 64 + 37, NodePosition::tail(group));
    render(*engine);
    EXPECT_EQ(group->count(), 0);
    render(*engine);
    const std::vector<float> samples = busSamples(*engine, 0);
    for (int64_t t = 0; t < 64; ++t)
        ASSERT_EQ(samples[static_cast<size_t>(t)], t < 37 ? 0.0f : 0.5f) << "t " << t;
    EXPECT_EQ(group->count(), 1);
    EXPECT_EQ(engine->mainGroup()->count(), 1); // the group alone
    EXPECT_EQ(engine->nodeTreeMirror().children(*group).size(), 1u);
}

TEST(SynthesisEngineScheduling, AddAndRemoveAtTheSameTimeGiveSilence) {
    auto engine = makeEngine();
    engine->start();
    auto synth = constant(1.0, 0);
    engine->schedule(synth, 10);
    // With both events at 10 no segment lies between them, so the synthesizer gets no frame to
    // sound in. The true result says that the request was taken.
    EXPECT_TRUE(engine->remove(synth, 10));
    render(*engine, 2);
    for (float sample : busSamples(*engine, 0))
        EXPECT_EQ(sample, 0.0f);
    EXPECT_EQ(engine->synthesizerCount(), 0);
}

TEST(SynthesisEngineScheduling, ARemovalOrFreeBeforeThePendingAddCancelsItAndReleasesTheSynthesizer) {
    enum class Ending { remove, free };
    struct Case {
        int64_t addAt;
        int64_t removeAt;
        Ending ending;
    };
    // A later block, later in the same block, and the same block's offset 0 for a later block's add.
    for (const Case& c : {Case{200, 0, Ending::remove}, Case{30, 10, Ending::remove},
                          Case{130, 64, Ending::remove}, Case{200, 0, Ending::free}}) {
        SCOPED_TRACE(std::to_string(c.addAt) + " removed at " + std::to_string(c.removeAt));
        auto engine = makeEngine();
        engine->start();
        auto synth = constant(1.0, 0);
        std::weak_ptr<ClosureSynthesizer> weak = synth;
        engine->schedule(synth, c.addAt);
        if (c.ending == Ending::remove)
            EXPECT_TRUE(engine->remove(synth, c.removeAt));
        else
            synth->free(*engine);
        // From here on the engine holds the remaining references. Keeping this pointer would stop
        // the weak one from expiring in the check below.
        synth.reset();
        // Five blocks reach frame 320, beyond the latest add time of 200, so an add that escaped
        // its cancellation would be heard.
        for (int block = 0; block < 5; ++block) {
            render(*engine);
            EXPECT_EQ(busSamples(*engine, 0), std::vector<float>(64, 0.0f)) << "block " << block;
        }
        EXPECT_EQ(engine->synthesizerCount(), 0);
        // Its node and graph went to the release worker, whose own timer may be releasing them right now.
        EXPECT_TRUE(releasedSoon(*engine, weak));
        engine->stop();
    }
}

TEST(SynthesisEngineScheduling, ACancelledAddLeavesALaterAddOfTheSameSynthesizerAlone) {
    auto engine = makeEngine();
    engine->start();
    auto synth = constant(1.0, 0);
    engine->schedule(synth, 200);
    EXPECT_TRUE(engine->remove(synth, 0));
    render(*engine); // the removal applies and cancels the add at 200
    engine->schedule(synth, 100);
    std::vector<float> rendered;
    // These four blocks cover frames 64 to 319, which takes in both the new add at 100 and the
    // cancelled one at 200. Index 0 of the collected samples is therefore frame 64.
    for (int block = 1; block < 5; ++block) {
        render(*engine);
        auto samples = busSamples(*engine, 0);
        rendered.insert(rendered.end(), samples.begin(), samples.end());
    }
    for (int64_t t = 64; t < 320; ++t)
        ASSERT_EQ(rendered[static_cast<size_t>(t - 64)], t < 100 ? 0.0f : 1.0f) << "t " << t;
    EXPECT_EQ(engine->synthesizerCount(), 1);
}

TEST(SynthesisEngineScheduling, FreeingAGroupWhoseAddIsPendingCancelsTheAdd) {
    auto engine = makeEngine();
    engine->start();
    auto group = std::make_shared<Group>();
    std::weak_ptr<Group> weak = group;
    engine->schedule(group, 150);
    // The group is not in the tree yet when it is freed, so the free has to find the add still
    // waiting for frame 150.
    group->free(*engine);
    group.reset();
    // Four blocks run to frame 256, past the time at which the group would have joined.
    render(*engine, 4);
    EXPECT_EQ(engine->groupCount(), 0);
    EXPECT_TRUE(releasedSoon(*engine, weak));
}

TEST(SynthesisEngineScheduling, EventInThePastAppliesAtTheFirstFrame) {
    auto engine = makeEngine();
    engine->start();
    render(*engine, 2);
    // Engine time is 128 after two blocks, so 5 has passed. The event is applied at frame 0 of the
    // next block and the whole block sounds.
    engine->schedule(constant(1.0, 1), 5);
    render(*engine);
    for (float sample : busSamples(*engine, 1))
        EXPECT_EQ(sample, 1.0f);
}

TEST(SynthesisEngineScheduling, EventsBeyondMaxEventsPerBlockAreDroppedWithOneWarning) {
    struct Case {
        int64_t time;
        int64_t appliedAfterTwoBlocks;
    };
    // Due in this block: 256 applied, 44 discarded. Due in the next block: 256 carried over (and applied
    // there), 44 discarded.
    for (const Case c : {Case{0, 256}, Case{64, 256}}) {
        auto engine = makeEngine();
        engine->allocateBuses(); // not started: no release timer reports before the test reads the line
        // 300 requests against a limit of 256 leave 44 over. Those for frame 64 meet the limit
        // too, when the first block sets them aside for the next.
        for (int i = 0; i < 300; ++i)
            engine->schedule(constant(0.001, 2), c.time);
        render(*engine, 2);
        EXPECT_EQ(engine->synthesizerCount(), c.appliedAfterTwoBlocks);
        EXPECT_EQ(engine->perBlockEventDropCount(), 44u);
        testing::internal::CaptureStdout();
        // The second call must print nothing, because no event was dropped since the first. The
        // exact comparison below would fail on a repeated line.
        engine->reportDroppedEvents();
        engine->reportDroppedEvents();
        const std::string output = testing::internal::GetCapturedStdout();
        EXPECT_EQ(output,
                  "[Quenmoor] Warning: scheduling events dropped — a block exceeded maxEventsPerBlock (256); "
                  "44 event(s) dropped so far. Raise maxEventsPerBlock at engine init, or throttle/spread "
                  "scheduling.\n");
    }
}

TEST(SynthesisEngineScheduling, DiscardedEventsHandTheirSynthesizersToTheReleaseWorker) {
    auto engine = makeEngine({.maxEventsPerBlock = 1});
    engine->start();
    std::weak_ptr<ClosureSynthesizer> discarded;
    {
        // Both strong pointers end with this block. The engine is then the owner that lets the
        // synthesizers go, and a release on the audio thread would show in the trap's free count.
        auto first = constant(1.0, 0);
        auto second = constant(1.0, 0);
        discarded = second;
        // With one event allowed per block, this add is applied and the next one is discarded.
        engine->add(first);
        engine->add(second);
    }
    {
        QuenmoorTest::AllocationTrapScope trap;
        render(*engine);
        EXPECT_EQ(trap.counts().allocations, 0);
        EXPECT_EQ(trap.counts().frees, 0);
    }
    EXPECT_EQ(engine->perBlockEventDropCount(), 1u);
    engine->remove(discarded.lock()); // the mirror still shows it; the request finds nothing
    render(*engine);
    // Whatever the drain may print is captured and thrown away; the release is what counts here.
    testing::internal::CaptureStdout();
    engine->drainFreeQueue();
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(discarded.expired());
}

TEST(SynthesisEngineScheduling, OneSegmentPerEventFreeBlockAndTheFirstSegmentCarriesSerialTwo) {
    auto engine = makeEngine();
    engine->start();
    auto synth = std::make_shared<ClosureSynthesizer>(ValidBus(0), [] { return ValidGeneratorInput(1.0); });
    // The serial stands at 1 before any segment has run. A block without events is one segment and
    // moves it to 2.
    EXPECT_EQ(engine->segmentSerial(), 1u);
    render(*engine);
    EXPECT_EQ(engine->segmentSerial(), 2u);
    // Times are taken from currentTime, now 64, so both events fall inside the next block. Its
    // three segments raise the serial from 2 to 5.
    engine->schedule(synth, engine->currentTime() + 10);
    engine->schedule(constant(1.0, 1), engine->currentTime() + 20);
    render(*engine);
    EXPECT_EQ(engine->segmentSerial(), 5u); // three segments: 0-10, 10-20, 20-64
}

TEST(SynthesisEngineScheduling, MasterGainRampsOverOneBlockThenHolds) {
    auto engine = makeEngine({.blockSize = 512});
    engine->start();
    engine->add(constant(1.0, 0));
    engine->add(constant(1.0, 5)); // a private bus: never scaled
    render(*engine);
    engine->setMasterGain(0.5);
    render(*engine);
    // The ramp starts at the old gain: sample 256 is 0.75 and sample 511 is still just above 0.5.
    // The target itself is reached with the first sample of the following block.
    auto ramp = busSamples(*engine, 0);
    for (int k = 0; k < 512; ++k)
        ASSERT_EQ(ramp[static_cast<size_t>(k)], 1.0f - static_cast<float>(k) * 0.5f / 512.0f) << k;
    render(*engine);
    for (float sample : busSamples(*engine, 0))
        ASSERT_EQ(sample, 0.5f);
    for (float sample : busSamples(*engine, 5))
        ASSERT_EQ(sample, 1.0f);
    // Values that are not finite are ignored and the gain stays at 0.5. A negative gain is
    // accepted as it is, without clamping to zero.
    engine->setMasterGain(std::nan(""));
    engine->setMasterGain(std::numeric_limits<double>::infinity());
    EXPECT_EQ(engine->masterGain(), 0.5);
    engine->setMasterGain(-1.0);
    EXPECT_EQ(engine->masterGain(), -1.0);
}

TEST(SynthesisEngineScheduling, MuteRampsToSilenceAndBack) {
    auto engine = makeEngine();
    engine->start();
    engine->add(constant(1.0, 0));
    render(*engine);
    engine->setMuted(true);
    render(*engine);
    auto fading = busSamples(*engine, 0);
    EXPECT_EQ(fading.front(), 1.0f);
    // A straight ramp over 64 samples ends at 1 - 63/64, about 0.016. It is not yet zero, so full
    // silence is expected one block later.
    EXPECT_GT(fading.back(), 0.0f);
    EXPECT_LT(fading.back(), 0.05f);
    render(*engine);
    for (float sample : busSamples(*engine, 0))
        ASSERT_EQ(sample, 0.0f);
    engine->setMuted(false);
    render(*engine);
    // Unmuting begins from silence as well, so the first sample is still 0, and full level is
    // checked after a further block.
    EXPECT_EQ(busSamples(*engine, 0).front(), 0.0f);
    render(*engine);
    EXPECT_EQ(busSamples(*engine, 0).back(), 1.0f);
}

TEST(SynthesisEngineScheduling, CountsFollowAddsRemovesAndGroupFrees) {
    auto engine = makeEngine();
    engine->start();
    auto group = std::make_shared<Group>();
    auto inner = std::make_shared<Group>();
    auto a = constant(1.0, 2);
    auto b = constant(1.0, 3);
    engine->add(group);
    // The outer group has only been requested at this point. Parents must be requested before
    // their children, but no block has to be rendered in between.
    engine->add(inner, NodePosition::tail(group));
    engine->add(a, NodePosition::head(inner));
    engine->add(b, NodePosition::head(group));
    render(*engine);
    EXPECT_EQ(engine->synthesizerCount(), 2);
    EXPECT_EQ(engine->groupCount(), 2);
    // A group counts its direct children: inner and b. The synthesizer a lies one level down and
    // counts for inner.
    EXPECT_EQ(group->count(), 2);
    EXPECT_EQ(inner->count(), 1);
    engine->remove(b);
    render(*engine);
    EXPECT_EQ(engine->synthesizerCount(), 1);
    // Freeing the outer group takes inner and a with it, which brings both engine counts to zero
    // in one step.
    group->free(*engine);
    render(*engine);
    EXPECT_EQ(engine->synthesizerCount(), 0);
    EXPECT_EQ(engine->groupCount(), 0);
    EXPECT_GT(engine->averageCPU(), 0.0);
    EXPECT_GT(engine->peakCPU(), 0.0);
    EXPECT_EQ(a->_engineBinding(), 0u); // a freed group's members can be added again
    EXPECT_NO_THROW(engine->add(a));
}

TEST(SynthesisEngineScheduling, InsertBeforeASynthesizerInANestedGroupGoesIntoThatGroup) {
    auto engine = makeEngine();
    engine->start();
    auto outer = std::make_shared<Group>();
    auto nested = std::make_shared<Group>();
    auto target = constant(1.0, 2);
    engine->add(outer);
    engine->add(nested, NodePosition::head(outer));
    engine->add(target, NodePosition::head(nested));
    // The position names a synthesizer and no group, so the new node must land in the group that
    // holds the target. That makes two in nested and leaves outer with nested alone.
    engine->add(constant(1.0, 3), NodePosition::before(target));
    engine->add(constant(1.0, 4), NodePosition::after(constant(9.0, 9))); // not in the tree: head of main
    render(*engine);
    EXPECT_EQ(nested->count(), 2);
    EXPECT_EQ(outer->count(), 1);
    // The outer group and the synthesizer whose neighbour was not in the tree.
    EXPECT_EQ(engine->mainGroup()->count(), 2);
    EXPECT_EQ(busSamples(*engine, 3).front(), 1.0f);
    EXPECT_EQ(busSamples(*engine, 4).front(), 1.0f);
}

TEST(SynthesisEngineScheduling, RemovingTheMainGroupIsRefusedWithAWarning) {
    auto engine = makeEngine();
    testing::internal::CaptureStdout();
    // The refusal is given at the call, through the false result and the printed line; no block
    // needs to run.
    EXPECT_FALSE(engine->remove(engine->mainGroup()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[Quenmoor] Warning: ignoring remove() of persistent Group\n");
}

TEST(SynthesisEngineSchedulingDeathTest, AddingTheMainGroupStopsTheProgram) {
    auto engine = makeEngine();
    EXPECT_DEATH(engine->add(engine->mainGroup()), "root and main group");
}

TEST(SynthesisEngineScheduling, SecondsTruncateAndRefuseWhatDoesNotFit) {
    auto engine = makeEngine();
    EXPECT_EQ(engine->seconds(1.5), 72000);
    // -0.00001 s is -0.48 samples, which truncates towards zero to 0; rounding down would give -1.
    EXPECT_EQ(engine->seconds(-0.00001), 0);
    // 1e300 is finite, yet its sample count does not fit into 64 bits, so it is refused like NaN
    // and infinity.
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), 1e300, -1e300})
        EXPECT_THROW(engine->seconds(bad), EngineTimeError) << bad;
    auto synth = constant(1.0, 0);
    EXPECT_THROW(engine->scheduleAfter(synth, 1e300), EngineTimeError);
    EXPECT_THROW(engine->scheduleAfter(synth, std::nan("")), EngineTimeError);
    // A failed conversion must leave the synthesizer unbound, or the valid request that follows
    // would be refused as a second add.
    EXPECT_EQ(synth->_engineBinding(), 0u);
    EXPECT_NO_THROW(engine->scheduleAfter(synth, 0.001));
    engine->start();
    render(*engine);
    // 0.001 s is 48 samples at 48000 per second, so 47 is the last silent sample.
    EXPECT_EQ(busSamples(*engine, 0)[47], 0.0f);
    EXPECT_EQ(busSamples(*engine, 0)[48], 1.0f);
}

TEST(SynthesisEngineScheduling, FullPendingQueueRefusesAndUndoesTheBinding) {
    // The engine is not started and no block is rendered, so nothing empties the queue and two
    // adds fill it.
    auto engine = makeEngine({.eventQueueCapacity = 2});
    engine->add(constant(1.0, 0));
    engine->add(constant(1.0, 0));
    auto refused = constant(1.0, 0);
    try {
        engine->add(refused);
        FAIL() << "expected pendingQueueFull";
    } catch (const EngineAddError& error) {
        EXPECT_EQ(error.kind(), EngineAddError::Kind::pendingQueueFull);
    }
    EXPECT_EQ(refused->_engineBinding(), 0u);
    EXPECT_FALSE(engine->remove(refused));
    // The refused add and the refused removal both needed a place in the queue, and both are
    // counted.
    EXPECT_EQ(engine->pendingQueueDroppedCount(), 2u);
    // The main group is the first child of the root. It shows the two accepted synthesizers, so
    // the refused one left no trace in the mirror.
    EXPECT_EQ(engine->nodeTreeMirror().snapshot().root.children.front().children.size(), 2u);
}

TEST(SynthesisEngineScheduling, RemoveAndReAddWithinOneBlockKeepsTheEvaluatedGraph) {
    auto engine = makeEngine();
    engine->start();
    std::weak_ptr<Counter> first;
    int builds = 0;
    auto synth = std::make_shared<ClosureSynthesizer>(ValidBus(0), [&] {
        ++builds;
        auto counter = make<Counter>();
        // Holds on to the counter of the first build alone. Being weak, it does not prolong that
        // counter's life, which the last check depends on.
        if (first.expired() && builds == 1) first = counter;
        return ValidGeneratorInput(counter);
    });
    engine->add(synth);
    render(*engine);
    ASSERT_EQ(first.lock()->computations, 1);
    // The audio thread still holds the first node: re-adding builds a new graph without touching the one
    // that node evaluates.
    ASSERT_TRUE(engine->remove(synth));
    // No block is rendered between the removal and this add, so the old node is still in the audio
    // thread's hands while the closure runs a second time.
    EXPECT_NO_THROW(engine->add(synth));
    EXPECT_EQ(builds, 2);
    EXPECT_FALSE(first.expired());
    EXPECT_NE(synth->outputGenerators().front(), nullptr);
    render(*engine);
    // Removal and add both apply at frame 0 of the second block, so the count of the old graph
    // stays where the first block left it.
    EXPECT_EQ(first.lock()->computations, 1); // removed before the block's first segment
    EXPECT_EQ(engine->synthesizerCount(), 1);
    testing::internal::CaptureStdout();
    engine->drainFreeQueue();
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(first.expired()); // released with the old node, off the audio thread
}

namespace {
/// A node that records the length each segment announces beside the count it is evaluated with.
class SegmentRecorder final : public Synthesizer {
public:
    void build() override {}
    void evaluate(const SynthGraph& graph, int64_t count) override {
        // The array has a fixed size so that recording does not allocate while rendering. Segments
        // beyond the eighth are ignored.
        if (recorded < lengths.size()) lengths[recorded++] = {count, graph.timing->segmentLength()};
    }
    std::array<std::pair<int64_t, int64_t>, 8> lengths{};
    size_t recorded = 0;
};
} // namespace

TEST(SynthesisEngineScheduling, EverySegmentAnnouncesItsLengthToTheGenerators) {
    auto engine = makeEngine();
    engine->start();
    auto recorder = std::make_shared<SegmentRecorder>();
    engine->add(recorder);
    render(*engine); // the add applies at frame 0: one segment of 64
    // Events at frames 10 and 30 cut the second block into 10 + 20 + 34 = 64 frames. With the
    // whole first block that makes four records.
    engine->schedule(constant(0.0, 1), engine->currentTime() + 10);
    engine->schedule(constant(0.0, 1), engine->currentTime() + 30);
    render(*engine);
    ASSERT_EQ(recorder->recorded, 4u);
    const std::vector<int64_t> expected{64, 10, 20, 34};
    // The first value is the count passed to evaluate, the second the length read from the graph's
    // timing. They must agree, as generators may use either.
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(recorder->lengths[i].first, expected[i]);
        EXPECT_EQ(recorder->lengths[i].second, expected[i]);
    }
}

TEST(SynthesisEngineScheduling, AHeadOrTailPositionWithoutAGroupIsRefusedAtTheCall) {
    for (const NodePosition& position :
         {NodePosition::head(nullptr), NodePosition::tail(nullptr), NodePosition{}}) {
        auto engine = makeEngine();
        engine->start();
        auto synth = constant(1.0, 0);
        try {
            engine->add(synth, position);
            ADD_FAILURE() << "a position without a group was accepted";
        } catch (const EngineAddError& error) {
            EXPECT_EQ(error.kind(), EngineAddError::Kind::positionWithoutGroup);
        }
        // The refusal comes before the mirror is touched: the main group, first child of the root,
        // is still empty.
        EXPECT_TRUE(engine->nodeTreeMirror().snapshot().root.children.front().children.empty());
        render(*engine); // nothing was queued for the audio thread
        EXPECT_EQ(engine->synthesizerCount(), 0);
        // Nothing stays bound: the same synthesizer can be added properly.
        engine->add(synth, NodePosition::tail(engine->mainGroup()));
        render(*engine);
        EXPECT_EQ(busSamples(*engine, 0)[0], 1.0f);
    }
}

namespace {
/// A chain of `depth` groups, each inside the one before, the first in the main group; `synths` synthesizers
/// playing `value` on bus 0 in the innermost one. Returns the top group.
std::shared_ptr<Group> nestedChain(SynthesisEngine& engine, int depth, int synths, double value) {
    auto top = std::make_shared<Group>("top");
    engine.add(top);
    std::shared_ptr<Group> inner = top;
    // Counting starts at 1 because the top group is already the first level; a depth of 2 adds one
    // more group. Each new group goes into the one made just before it.
    for (int level = 1; level < depth; ++level) {
        auto next = std::make_shared<Group>();
        engine.add(next, NodePosition::tail(inner));
        inner = next;
    }
    for (int i = 0; i < synths; ++i)
        engine.add(constant(value, 0), NodePosition::tail(inner));
    render(engine, 2); // the engine takes a limited number of requests at once
    return top;
}
} // namespace

TEST(SynthesisEngineScheduling, RemovingAGroupTakesEverythingBelowItOutOfTheCounts) {
    auto engine = makeEngine();
    engine->start();
    // A group holding a group of ten synthesizers, and twenty chains of fifty nested groups with one
    // synthesizer at the bottom; a synthesizer of its own beside them.
    auto outer = nestedChain(*engine, 2, 10, 0.01);
    std::vector<std::shared_ptr<Group>> chains;
    for (int chain = 0; chain < 20; ++chain)
        chains.push_back(nestedChain(*engine, 50, 1, 0.001));
    engine->add(constant(0.5, 0));
    render(*engine, 4);
    EXPECT_EQ(engine->synthesizerCount(), 10 + 20 + 1);
    EXPECT_EQ(engine->groupCount(), 2 + 20 * 50);

    // The request names the top group alone. What lies below it, down fifty levels in the chains,
    // has to leave the counts without requests of its own.
    EXPECT_TRUE(engine->remove(outer));
    for (const auto& chain : chains)
        EXPECT_TRUE(engine->remove(chain));
    render(*engine);
    EXPECT_EQ(engine->synthesizerCount(), 1);
    EXPECT_EQ(engine->groupCount(), 0);
    // Freeing a removed group changes nothing: what it held left the counts with it.
    chains.front()->free(*engine);
    render(*engine);
    // What the tree holds: the one synthesizer of its own, and it alone sounds.
    EXPECT_EQ(engine->synthesizerCount(), 1);
    EXPECT_EQ(engine->groupCount(), 0);
    // The branches played on the same bus, so a member left behind would push the sample above
    // 0.5.
    EXPECT_FLOAT_EQ(busSamples(*engine, 0)[0], 0.5f);

    // A removed group added again brings its members back into the tree and the counts.
    render(*engine); // the removal's unbinding has been applied
    engine->add(outer);
    render(*engine);
    EXPECT_EQ(engine->synthesizerCount(), 11);
    EXPECT_EQ(engine->groupCount(), 2);
    // 0.5 plus ten times 0.01 gives 0.6. The comparison allows for rounding, since 0.01 has no
    // exact float form.
    EXPECT_FLOAT_EQ(busSamples(*engine, 0)[0], 0.6f);
}

TEST(SynthesisEngineScheduling, AddingIntoAGroupTheEngineDoesNotHoldIsRefusedNamingTheGroup) {
    auto engine = makeEngine();
    engine->start();
    auto never = std::make_shared<Group>("pads");
    auto removed = std::make_shared<Group>();
    engine->add(removed);
    render(*engine);
    EXPECT_TRUE(engine->remove(removed));
    // The removal has to be applied by a block before the group counts as gone for the cases
    // below.
    render(*engine);
    // One group was not added at all and carries a label; the other was added and removed and has
    // none. Together they cover both ways of naming a group in the error.
    const std::pair<std::shared_ptr<Group>, std::string> cases[] = {{never, "Group \"pads\""},
                                                                    {removed, "Group (unlabelled)"}};
    for (const auto& [group, name] : cases) {
        for (const NodePosition& position : {NodePosition::head(group), NodePosition::tail(group)}) {
            auto synth = constant(1.0, 0);
            try {
                engine->add(synth, position);
                ADD_FAILURE() << name << " took the synthesizer";
            } catch (const EngineAddError& error) {
                EXPECT_EQ(error.kind(), EngineAddError::Kind::groupNotInEngine);
                EXPECT_EQ(error.group(), name);
                EXPECT_EQ(error.description(), name + " is not in engine " + engine->identifier() +
                                                   " \u2014 nothing was added. Add the group to the engine "
                                                   "before adding into it.");
            }
            // A block is rendered although the add was refused, to show that no request reached
            // the audio thread.
            render(*engine);
            EXPECT_EQ(engine->synthesizerCount(), 0);
            // Nothing stays bound: the same synthesizer goes where the engine holds the group.
            engine->add(synth, NodePosition::head(engine->mainGroup()));
            render(*engine);
            EXPECT_EQ(engine->synthesizerCount(), 1);
            EXPECT_FLOAT_EQ(busSamples(*engine, 0)[0], 1.0f);
            // Clears the main group for the next pass, which again expects a count of 0 after its
            // refused add.
            EXPECT_TRUE(engine->remove(synth));
            render(*engine);
        }
    }
    // A group the engine holds, nested or requested and not yet applied, takes the node.
    auto later = std::make_shared<Group>();
    engine->schedule(later, engine->currentTime() + 64);
    // This add is due one block before the group joins the tree. The pending request for the group
    // is enough for it to be accepted, and it sounds once both have been applied.
    engine->add(constant(0.25, 0), NodePosition::tail(later));
    render(*engine, 2);
    EXPECT_EQ(engine->synthesizerCount(), 1);
    EXPECT_EQ(engine->groupCount(), 1);
    EXPECT_FLOAT_EQ(busSamples(*engine, 0)[0], 0.25f);
}
