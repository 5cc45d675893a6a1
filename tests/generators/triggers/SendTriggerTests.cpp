/*
 * Checks a generator that passes its trigger through unchanged and, on a rising edge, puts an
 * event with an id, a value and a sample time on the engine's trigger queue. Small cases pull the
 * generator through a harness and empty the queue with `drained`. Larger ones wrap it in the
 * `Sender` synthesizer and let a whole engine run it, alone, in a parallel group or under the
 * offline driver, where a listener hands the events to a handler. Edge trains carry their own edge
 * numbers as values, so a lost, repeated or reordered event shows up as a wrong number.
 */
#include "QuenmoorSynth/generators/triggers/SendTrigger.hpp"

#include "QuenmoorSynth/drivers/NRTDriver.hpp"
#include "QuenmoorSynth/engine/ParallelGroup.hpp"
#include "QuenmoorSynth/engine/QuenmoorMessageContext.hpp"
#include "QuenmoorSynth/engine/TriggerListener.hpp"
#include "tests/generators/triggers/ControlTestSupport.hpp"
#include "tests/support/EngineTestSupport.hpp"
#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorControlTest;

namespace {

// Empties the queue and returns its events in the order they come out. Since the events are
// removed, a second call sees just what was sent in between.
std::vector<TriggerEvent> drained(SynthesisEngine& engine) {
    std::vector<TriggerEvent> events;
    // The loop tests whether the optional holds an event, not the event's value, so an event
    // carrying 0 does not end it.
    while (std::optional<TriggerEvent> event = engine.triggerQueue().dequeue())
        events.push_back(*event);
    return events;
}

/// `edges` rising edges, one every two samples from the first, and values counting the edges (0, 1, ...).
std::vector<double> edgeTrain(int64_t edges) {
    // The zero after each 1 lets the trigger fall before the next edge: 3 edges give 1, 0, 1, 0,
    // 1, 0.
    std::vector<double> trig(static_cast<size_t>(2 * edges), 0.0);
    for (int64_t k = 0; k < edges; ++k)
        trig[static_cast<size_t>(2 * k)] = 1.0;
    return trig;
}

// Samples between edges hold -1, so a value read at the wrong sample cannot pass for an edge
// number: 3 edges give 0, -1, 1, -1, 2, -1.
std::vector<double> edgeNumbers(int64_t edges) {
    std::vector<double> values(static_cast<size_t>(2 * edges), -1.0);
    for (int64_t k = 0; k < edges; ++k)
        values[static_cast<size_t>(2 * k)] = static_cast<double>(k);
    return values;
}

/// A synthesizer whose graph is one audio-rate sender of `edges` edges carrying their numbers.
class Sender final : public SynthesizerBase {
public:
    Sender(int32_t id, int64_t edges)
        : id_(id)
        , edges_(edges) {}
    // The result of `make` is neither kept nor sent to an output. Making the generator during the
    // build is enough to have it run, in contrast to the sender made outside a build further down.
    void build() override {
        make<SendTrigger::Audio>(sequence(edgeTrain(edges_)), id_, sequence(edgeNumbers(edges_)));
    }

private:
    int32_t id_;
    int64_t edges_;
};

} // namespace

TEST(SendTrigger, EveryEdgeAtAudioRateTheFirstOfASegmentAtControlRate) {
    QuenmoorTest::GeneratorHarness harness;
    SynthesisEngine& engine = harness.engine();
    auto audio = make<SendTrigger::Audio>(sequence({1, 0, 1, 0}), 7, sequence({0.1, 0.2, 0.3, 0.4}));
    EXPECT_EQ(harness.renderChannel(audio, {4}), (std::vector<double>{1, 0, 1, 0}));
    const auto events = drained(engine);
    ASSERT_EQ(events.size(), 2u);
    // The edges are at samples 0 and 2, so the values 0.1 and 0.3 are picked up there. Both events
    // carry the same time although they lie two samples apart.
    EXPECT_EQ(events[0], TriggerEvent(7, 0.1, engine.currentTime()));
    EXPECT_EQ(events[1], TriggerEvent(7, 0.3, engine.currentTime()));

    auto control = make<SendTrigger::Control>(sequence({1, 0, 1, 0}), 8, 0.5);
    EXPECT_EQ(harness.renderChannel(control, {4}), (std::vector<double>{1, 0, 1, 0}));
    // This is the last sample of the passed-through trigger, not the 0.5 that was sent.
    EXPECT_EQ(control->previousOutputValue, 0.0);
    // The edge at sample 2 sends nothing at control rate. The audio events were drained above, so
    // this list holds the control sender's event alone.
    EXPECT_EQ(drained(engine), (std::vector<TriggerEvent>{TriggerEvent(8, 0.5, engine.currentTime())}));
}

TEST(SendTrigger, EdgeTableAcrossBlockBoundariesPassesTheTriggerThrough) {
    // The output is the trigger itself; a trigger held positive across a boundary queues no second event.
    for (bool control : {false, true}) {
        SCOPED_TRACE(control ? "control" : "audio");
        expectTable(
            [control](const LeadIn& in) -> ValidGeneratorInput {
                if (control) return make<SendTrigger::Control>(in({1, 1, 1, 0, 2}), 1, 0.0);
                return make<SendTrigger::Audio>(in({1, 1, 1, 0, 2}), 1, 0.0);
            },
            {1, 1, 1, 0, 2});
    }
    QuenmoorTest::GeneratorHarness harness;
    // The segments add up to 37 + 37 + 64 + 62 = 200 samples, so the held trigger crosses three
    // boundaries and still counts as one edge.
    auto held = make<SendTrigger::Audio>(sequence(std::vector<double>(200, 1.0)), 3, 0.0);
    harness.render(held, {37, 37, 64, 62});
    EXPECT_EQ(drained(harness.engine()).size(), 1u);
}

TEST(SendTrigger, ATriggerWithoutAChannelSendsNothing) {
    QuenmoorTest::GeneratorHarness harness;
    auto sender = make<SendTrigger::Audio>(noChannel(), 1, 1.0);
    // With no channel there is nothing to pass through, and the output is silence.
    EXPECT_EQ(harness.renderChannel(sender, {64}), std::vector<double>(64, 0.0));
    EXPECT_TRUE(drained(harness.engine()).empty());
}

TEST(SendTrigger, AFullRingDropsSilentlyAndQueuesAgainOnceDrained) {
    auto engine = EngineTest::makeEngine({.blockSize = 64});
    engine->start();
    engine->add(std::make_shared<Sender>(1, 1100));
    // The 1100 edges take 2200 samples. 2200 / 64 is 34 in integers, and the extra block covers
    // the remaining 24 samples.
    EngineTest::render(*engine, 2 * 1100 / 64 + 1);
    EXPECT_EQ(engine->triggerQueue().size(), 1024);
    const auto first = drained(*engine);
    ASSERT_EQ(first.size(), 1024u);
    // The values run from 0 to 1023, so the queue keeps the oldest events and the last 76 are the
    // ones dropped.
    for (size_t k = 0; k < first.size(); ++k)
        ASSERT_EQ(first[k].value(), static_cast<double>(k));
    engine->add(std::make_shared<Sender>(2, 10));
    EngineTest::render(*engine, 1);
    const auto again = drained(*engine);
    ASSERT_EQ(again.size(), 10u);
    // The expected event borrows its time from the actual one, so this compares the id and the
    // value.
    EXPECT_EQ(again[9], TriggerEvent(2, 9.0, again[9].sampleTime()));
    engine->stop();
}

TEST(SendTrigger, ASenderMadeOutsideABuildIsNotRegistered) {
    auto engine = EngineTest::makeEngine({.blockSize = 64});
    engine->start();
    // A constant trigger of 1 would send an event at its first sample if the engine ran this
    // generator, so an empty queue proves that it does not.
    auto loose = make<SendTrigger::Audio>(1.0, 4, 1.0);
    EngineTest::render(*engine, 4);
    EXPECT_EQ(engine->triggerQueue().size(), 0);
    engine->stop();
}

TEST(SendTrigger, ThousandEdgesRenderedOfflineArriveInOrder) {
    QuenmoorTest::TemporaryFolder folder;
    auto driver = std::make_shared<NRTDriver>(folder / "edges.wav", 0.05, AudioFileFormat::wavFloat32,
                                              std::nullopt, 0.0);
    auto engine = SynthesisEngine::make(64, std::nullopt, 48000.0, 1, 0, 8, 8, 64, 64, driver);
    auto listener = TriggerListener::make(engine);
    driver->triggerListener = listener;
    std::vector<TriggerEvent> received;
    listener->addHandler(
        11, [&](const TriggerEvent& event, const QuenmoorMessageContext&) { received.push_back(event); });
    // Listener, handler and synthesizer are set up before `start`, because no block is rendered by
    // hand here: the driver does its rendering between `start` and the return of `stop`.
    engine->schedule(std::make_shared<Sender>(11, 1000), 0);
    engine->start();
    engine->stop();
    ASSERT_EQ(received.size(), 1000u);
    // The expected time relies on integer division: event 33 gives 33 / 32 * 64 = 64, the start of
    // the second block.
    for (size_t k = 0; k < received.size(); ++k) {
        ASSERT_EQ(received[k].value(), static_cast<double>(k));
        // 32 edges per block of 64: each event carries its block's first sample time.
        ASSERT_EQ(received[k].sampleTime(), static_cast<int64_t>(k / 32 * 64));
    }
}

TEST(SendTrigger, NoAllocationOnTheAudioThread) {
    QuenmoorTest::GeneratorHarness harness;
    const auto counts = harness.allocationsWhilePulling(
        {make<SendTrigger::Audio>(sequence(edgeTrain(300)), 1, sequence(edgeNumbers(300))),
         make<SendTrigger::Control>(sequence(edgeTrain(300)), 2, 0.5)},
        {512, 37, 64});
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.frees, 0);
}

TEST(SendTriggerConcurrency, ParallelChildrenDeliverIntactEventsInChildOrder) {
    auto engine = EngineTest::makeEngine({.blockSize = 64});
    engine->start();
    auto group = std::make_shared<ParallelGroup>(*engine, "senders");
    for (int32_t child = 0; child < 4; ++child)
        group->add(std::make_shared<Sender>(child, 100));
    engine->add(group);
    // A child's 100 edges last 200 samples, which needs 4 blocks of 64. The 400 events together
    // stay below the 1024 that the queue was seen to hold above.
    EngineTest::render(*engine, 4);
    const auto events = drained(*engine);
    ASSERT_EQ(events.size(), 400u);
    // Looking up a new id creates it with 0.0, which is the first value expected from a child.
    std::map<int32_t, double> nextValue;
    for (size_t k = 0; k < events.size(); ++k) {
        const TriggerEvent& event = events[k];
        // An id outside 0 to 3 would mean a record mixed up by children writing at the same time.
        ASSERT_GE(event.id(), 0);
        ASSERT_LT(event.id(), 4);
        // Each child's events in its own order...
        ASSERT_EQ(event.value(), nextValue[event.id()]) << k;
        nextValue[event.id()] += 1;
        // ... and within one block the children in the group's order.
        if (k > 0) {
            // Times may repeat but not go back. In the first block this means 32 events from child
            // 0, then 32 from child 1, and so on, before an event of the second block appears.
            ASSERT_GE(event.sampleTime(), events[k - 1].sampleTime());
            if (events[k - 1].sampleTime() == event.sampleTime()) {
                ASSERT_GE(event.id(), events[k - 1].id());
            }
        }
    }
    engine->stop();
}
