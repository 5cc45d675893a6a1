#include "tests/support/AllocationTrap.hpp"
#include "tests/support/EngineTestSupport.hpp"

#include "QuenmoorSynth/engine/Group.hpp"
#include "QuenmoorSynth/engine/NodeTreeMirror.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace QuenmoorSynth;
using namespace EngineTest;

namespace {

constexpr double level = 1.0 / 1024;

/// An engine whose queue and block lists are far smaller than the number of voices freed at once.
EngineShape smallQueues() {
    EngineShape shape;
    shape.eventQueueCapacity = 32;
    shape.maxEventsPerBlock = 16;
    return shape;
}

/// Adds the voices into `group` (the main group when null), a block's worth at a time.
void addAll(SynthesisEngine& engine, const std::vector<std::shared_ptr<Synthesizer>>& voices,
            const std::shared_ptr<Group>& group = nullptr) {
    int64_t inBlock = 0;
    for (const std::shared_ptr<Synthesizer>& voice : voices) {
        if (group)
            engine.add(voice, NodePosition::head(group));
        else
            engine.add(voice);
        if (++inBlock == engine.maxEventsPerBlock()) {
            render(engine);
            inBlock = 0;
        }
    }
    render(engine);
}

std::vector<std::shared_ptr<Synthesizer>> voices(int64_t count) {
    std::vector<std::shared_ptr<Synthesizer>> made;
    for (int64_t i = 0; i < count; ++i)
        made.push_back(constant(level));
    return made;
}

} // namespace

// Hundreds of voices and a group end on one sample with one request, on an engine that takes 16 requests a
// block and holds 32: nothing is discarded, the block loop neither allocates nor frees, and everything freed
// reaches the release worker.
TEST(NodesFree, HundredsOfNodesEndOnOneSampleWithOneRequest) {
    auto engine = makeEngine(smallQueues());
    engine->start();
    std::vector<std::shared_ptr<Synthesizer>> leaving = voices(250);
    const std::vector<std::shared_ptr<Synthesizer>> staying = voices(50);
    std::vector<std::shared_ptr<Synthesizer>> grouped = voices(40);
    auto group = std::make_shared<Group>();
    engine->add(group);
    render(*engine);
    addAll(*engine, grouped, group);
    addAll(*engine, leaving);
    addAll(*engine, staying);
    ASSERT_EQ(engine->synthesizerCount(), 340);

    const int64_t end = engine->currentTime() + 2 * engine->blockSize() + 37;
    std::vector<std::shared_ptr<Synthesizer>> nodes = leaving;
    nodes.push_back(group);
    nodes.push_back(leaving.front()); // a repeat is freed once
    ASSERT_TRUE(engine->_enqueueNodesFree(nodes, end));
    const std::weak_ptr<Synthesizer> freedVoice = leaving.back();
    const std::weak_ptr<Synthesizer> freedMember = grouped.back();
    const int64_t blockSize = engine->blockSize();
    std::vector<float> rendered;
    {
        QuenmoorTest::AllocationTrapScope trap;
        for (int block = 0; block < 4; ++block) {
            render(*engine);
            const std::vector<float> samples = busSamples(*engine, 0);
            rendered.insert(rendered.end(), samples.begin(), samples.end());
        }
        EXPECT_EQ(trap.counts().allocations, 0);
        EXPECT_EQ(trap.counts().frees, 0);
    }
    const int64_t start = end - 2 * blockSize - 37;
    for (size_t i = 0; i < rendered.size(); ++i)
        ASSERT_EQ(rendered[i], static_cast<float>((start + static_cast<int64_t>(i) < end ? 340 : 50) * level))
            << "sample time " << start + static_cast<int64_t>(i);
    EXPECT_EQ(engine->synthesizerCount(), 50);
    EXPECT_EQ(engine->groupCount(), 0);
    EXPECT_EQ(engine->perBlockEventDropCount(), 0u);
    EXPECT_EQ(engine->pendingQueueDroppedCount(), 0u);
    // The mirror forgets them, and their bindings end: a freed group's member can be added again.
    EXPECT_FALSE(engine->nodeTreeMirror().holds(*leaving.front()));
    EXPECT_FALSE(engine->nodeTreeMirror().holds(*group));
    EXPECT_EQ(dynamic_cast<SynthesizerBase&>(*grouped.front())._engineBinding(), 0u);
    EXPECT_NO_THROW(engine->add(grouped.front()));

    // The release worker gets every freed node, the parked ones as well (its ring holds 32).
    const auto released = [&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((!freedVoice.expired() || !freedMember.expired()) &&
               std::chrono::steady_clock::now() < deadline) {
            render(*engine);
            engine->drainFreeQueue();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return freedVoice.expired() && freedMember.expired();
    };
    // What the test holds itself goes first.
    nodes.clear();
    leaving.clear();
    grouped.pop_back();
    group.reset();
    EXPECT_TRUE(released());
    engine->stop();
}

// A listed node whose add is still waiting never starts, whether it is listed alone or its group is; a node
// already removed is passed over; the engine's own groups are refused with a warning.
TEST(NodesFree, WhatTheTreeDoesNotHoldYetNeverStarts) {
    auto engine = makeEngine();
    engine->start();
    auto playing = constant(0.25);
    engine->add(playing);
    render(*engine);
    auto later = constant(0.5);
    engine->schedule(later, engine->currentTime() + 100);
    auto laterGroup = std::make_shared<Group>();
    engine->schedule(laterGroup, engine->currentTime() + 100);
    engine->add(constant(0.125), NodePosition::head(laterGroup));
    auto removed = constant(1.0);
    engine->add(removed);
    render(*engine);
    ASSERT_TRUE(engine->remove(removed));

    testing::internal::CaptureStdout();
    ASSERT_TRUE(engine->_enqueueNodesFree({playing, later, laterGroup, removed, engine->mainGroup()},
                                          engine->currentTime()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[Quenmoor] Warning: ignoring the freeing of a persistent Group\n");
    for (int block = 0; block < 4; ++block) {
        render(*engine);
        EXPECT_EQ(busSamples(*engine, 0), std::vector<float>(64, 0.0f)) << "block " << block;
    }
    EXPECT_EQ(engine->synthesizerCount(), 0);
    EXPECT_EQ(engine->groupCount(), 0);
    EXPECT_TRUE(engine->_enqueueNodesFree({}, engine->currentTime()));
    engine->stop();
}

// The request takes one place in the pending queue; refused when the queue is full, it changes nothing.
TEST(NodesFree, AFullQueueRefusesTheRequestAndChangesNothing) {
    EngineShape shape;
    shape.eventQueueCapacity = 2;
    auto engine = makeEngine(shape);
    engine->start();
    auto voice = constant(0.25);
    engine->add(voice);
    render(*engine);
    engine->add(constant(0.0));
    engine->add(constant(0.0));
    EXPECT_FALSE(engine->_enqueueNodesFree({voice}, engine->currentTime()));
    EXPECT_EQ(engine->pendingQueueDroppedCount(), 1u);
    EXPECT_TRUE(engine->nodeTreeMirror().holds(*voice));
    EXPECT_NE(voice->_engineBinding(), 0u);
    render(*engine);
    EXPECT_EQ(busSamples(*engine, 0), std::vector<float>(64, 0.25f));
    EXPECT_TRUE(engine->_enqueueNodesFree({voice}, engine->currentTime()));
    render(*engine);
    EXPECT_EQ(busSamples(*engine, 0), std::vector<float>(64, 0.0f));
    engine->stop();
}
