#include "tests/QuenmoorLiveCompile/LiveSessionTestSupport.hpp"

#include "QuenmoorSynth/platform/EngineAddError.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorClock.hpp"

#include <algorithm>
#include <cmath>

using namespace QuenmoorLiveCompile;
using namespace LiveSessionTest;
using QuenmoorSynth::QuenmoorClock;

namespace {

class SlotTest : public SessionTest {
protected:
    /// Renders until the clock's beat is at least `beat`; returns the engine time reached.
    void renderToBeat(const QuenmoorClock& clock, double beat) {
        while (clock.currentBeat() < beat)
            EngineTest::render(*engine);
    }

    /// Renders bus 0 from now until `until` (exclusive, rounded up to whole blocks), recording the samples
    /// by their engine sample time.
    std::vector<std::pair<int64_t, float>> renderTimed(int64_t until) {
        std::vector<std::pair<int64_t, float>> timed;
        while (engine->currentTime() < until) {
            const int64_t blockStart = engine->currentTime();
            const std::vector<float> samples = renderBus(1);
            for (size_t i = 0; i < samples.size(); ++i)
                timed.emplace_back(blockStart + static_cast<int64_t>(i), samples[i]);
        }
        return timed;
    }

    /// Checks that bus 0 holds `before` up to `time` - 1 and `after` from `time` on, over the samples.
    static void expectStepAt(const std::vector<std::pair<int64_t, float>>& timed, int64_t time, float before,
                             float after) {
        ASSERT_FALSE(timed.empty());
        ASSERT_LT(timed.front().first, time);
        ASSERT_GT(timed.back().first, time);
        for (const auto& [t, sample] : timed)
            ASSERT_EQ(sample, t < time ? before : after) << "sample time " << t << ", step at " << time;
    }
};

} // namespace

TEST(SwapQuantize, TargetBeats) {
    struct Case {
        SwapQuantize rule;
        double beat;
        std::optional<double> target;
    };
    const std::vector<Case> cases = {
        {SwapQuantize::immediate(), 3.5, std::nullopt}, {SwapQuantize::nextBeat(), 4.0, 5.0},
        {SwapQuantize::nextBeat(), 4.3, 5.0},           {SwapQuantize::nextBeat(), 0.0, 1.0},
        {SwapQuantize::nextBar(4), 4.0, 8.0},           {SwapQuantize::nextBar(4), 7.99, 8.0},
        {SwapQuantize::nextBar(4), 0.5, 4.0},           {SwapQuantize::nextBar(3), 7.0, 9.0},
        {SwapQuantize::nextBar(1), 4.3, 5.0},           {SwapQuantize::nextBar(0), 4.0, 5.0},
        {SwapQuantize::nextBar(-2), 4.3, 5.0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.rule.targetBeat(c.beat), c.target) << c.beat;
    EXPECT_EQ(SwapQuantize::nextBar(4), SwapQuantize::nextBar(4));
    EXPECT_FALSE(SwapQuantize::nextBar(4) == SwapQuantize::nextBar(3));
    EXPECT_FALSE(SwapQuantize::nextBeat() == SwapQuantize::immediate());
}

TEST_F(SlotTest, AnImmediateSwapReplacesTheVoiceOnTheSameSample) {
    start();
    run("lead = 0.25\n0.0625");
    EXPECT_EQ(steadyLevel(), 0.3125f);
    run("lead = 0.5", true);
    EXPECT_EQ(session->slotCount(), 1);
    EXPECT_EQ(session->slotNames(), std::vector<std::string>({"lead"}));
    // Between blocks the swap lands on the next block's first sample: neither overlap nor gap.
    EXPECT_EQ(steadyLevel(), 0.5625f);
    EXPECT_EQ(engine->synthesizerCount(), 2);
    // Slots ignore the additive flag and outlive clearTracked().
    run("lead = 0.125");
    EXPECT_EQ(steadyLevel(), 0.125f);
    EXPECT_TRUE(session->clearTracked());
    EXPECT_EQ(steadyLevel(), 0.125f);
}

TEST_F(SlotTest, NextBarOfFourAtBeat799SwapsOnTheSampleOfBeat8) {
    start();
    auto clock = std::make_shared<QuenmoorClock>(engine, 61); // beat 8 falls inside a block
    session->setSwapClock(clock);
    session->setSwapQuantize(SwapQuantize::nextBar(4));
    run("lead = 0.25");
    renderToBeat(*clock, 4.5);
    EXPECT_EQ(session->pendingSwapBeat(), std::nullopt); // passed
    renderToBeat(*clock, 7.99);
    ASSERT_LT(clock->currentBeat(), 8.0);
    run("lead = 0.5");
    EXPECT_EQ(session->pendingSwapBeat(), 8.0);
    const int64_t swapTime = clock->sampleTime(8.0);
    ASSERT_NE(swapTime % engine->blockSize(), 0);
    expectStepAt(renderTimed(swapTime + 200), swapTime, 0.25f, 0.5f);
    EXPECT_EQ(engine->synthesizerCount(), 1);
    EXPECT_EQ(session->pendingSwapBeat(), std::nullopt);
}

TEST_F(SlotTest, ThePendingBeatOnlyRisesAndARuleChangeForgetsIt) {
    start();
    auto clock = std::make_shared<QuenmoorClock>(engine, 6000); // 480 samples a beat
    session->setSwapClock(clock);
    session->setSwapQuantize(SwapQuantize::nextBar(4));
    renderToBeat(*clock, 7.5);
    run("a = 0.25");
    renderToBeat(*clock, 11.5);
    run("b = 0.125");
    EXPECT_EQ(session->pendingSwapBeat(), 12.0);
    session->recordScheduledSwap("c", EngineTest::constant(0.0), clock->sampleTime(9.0), 9.0);
    EXPECT_EQ(session->pendingSwapBeat(), 12.0);
    session->setSwapQuantize(SwapQuantize::nextBeat());
    EXPECT_EQ(session->pendingSwapBeat(), std::nullopt);
    run("b = 0.5");
    EXPECT_EQ(session->pendingSwapBeat(), 12.0);
    session->setSwapClock(clock);
    EXPECT_EQ(session->pendingSwapBeat(), std::nullopt);
}

// A slot is one voice: a swap made while an earlier one waits for a later beat replaces the waiting voice,
// which never sounds, and the voice sounding now ends on the sample where the new one starts.
TEST_F(SlotTest, ASwapMadeWhileAnEarlierOneIsPendingNeverSoundsTwoVoices) {
    struct Case {
        const char* name;
        SwapQuantize second;
    };
    const std::vector<Case> cases = {{"immediate", SwapQuantize::immediate()},
                                     {"next beat", SwapQuantize::nextBeat()},
                                     {"next bar of 2", SwapQuantize::nextBar(2)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        auto clock = std::make_shared<QuenmoorClock>(engine, 61); // beats fall inside blocks
        run("a = 0.25");
        session->setSwapClock(clock);
        session->setSwapQuantize(SwapQuantize::nextBar(4));
        renderToBeat(*clock, 0.5);
        run("a = 0.125"); // waits for beat 4
        const int64_t barTime = clock->sampleTime(4.0);
        ASSERT_NE(barTime % engine->blockSize(), 0);
        session->setSwapQuantize(c.second);
        const std::optional<double> beat = c.second.targetBeat(*clock);
        const int64_t swapTime = beat ? clock->sampleTime(*beat) : engine->currentTime();
        ASSERT_LT(swapTime, barTime);
        run("a = 0.5");
        if (beat) {
            EXPECT_EQ(session->pendingSwapBeat(), *beat);
        }
        // Rendered through the bar: 0.25 alone until the swap, 0.5 alone from it, 0.125 never.
        const std::vector<std::pair<int64_t, float>> timed = renderTimed(barTime + 300);
        if (beat) {
            expectStepAt(timed, swapTime, 0.25f, 0.5f);
        } else {
            for (const auto& [t, sample] : timed)
                ASSERT_EQ(sample, 0.5f) << "sample time " << t;
        }
        EXPECT_EQ(engine->synthesizerCount(), 1);
        EXPECT_EQ(session->slotCount(), 1);
    }
}

// The swaps of a run that fall on one bar start on its sample together, however many there are, and the
// voices they replace end on it: nothing is discarded past what the engine takes in one block.
TEST_F(SlotTest, ABarSwapOfHundredsOfSlotsLandsWholeOnItsSample) {
    start();
    auto clock = std::make_shared<QuenmoorClock>(engine, 61);
    session->setSwapClock(clock);
    session->setSwapQuantize(SwapQuantize::nextBar(4));
    const auto slots = [](int count, const char* level) {
        std::string program;
        for (int i = 0; i < count; ++i)
            program += "v" + std::to_string(i) + " = " + level + "\n";
        return program;
    };
    renderToBeat(*clock, 1.0);
    run(slots(300, "0.0009765625"));
    const int64_t firstBar = clock->sampleTime(4.0);
    expectStepAt(renderTimed(firstBar + 300), firstBar, 0.0f, 300 * voiceLevel);
    EXPECT_EQ(engine->synthesizerCount(), 300);

    renderToBeat(*clock, 5.0);
    run(slots(300, "0.001953125"));
    EXPECT_EQ(session->pendingSwapBeat(), 8.0);
    const int64_t secondBar = clock->sampleTime(8.0);
    expectStepAt(renderTimed(secondBar + 300), secondBar, 300 * voiceLevel, 600 * voiceLevel);
    EXPECT_EQ(engine->synthesizerCount(), 300);
    EXPECT_EQ(engine->perBlockEventDropCount(), 0u);
    EXPECT_EQ(session->slotCount(), 300);
    EXPECT_TRUE(session->drainMessages().empty());

    // Clearing the slots ends every voice, groups and all.
    EXPECT_TRUE(session->clearSlots());
    EXPECT_EQ(steadyLevel(), 0.0f);
    EXPECT_EQ(engine->synthesizerCount(), 0);
    EXPECT_EQ(engine->groupCount(), 0);
}

// Every voice a beat's swaps replace ends on the beat's sample, however many there are and however many
// other slots keep playing, from a graph program and from a snippet alike; the run succeeds, and clearing
// the slots afterwards leaves nothing in the engine.
TEST_F(SlotTest, EveryVoiceABeatsSwapsReplaceEndsOnItsSample) {
    struct Case {
        int playing;
        int swapped;
        bool snippet;
    };
    constexpr float newLevel = 4 * voiceLevel;
    for (const Case& c : {Case{300, 250, false}, Case{400, 300, false}, Case{300, 400, false},
                          Case{300, 250, true}, Case{300, 400, true}}) {
        SCOPED_TRACE(std::to_string(c.swapped) + " swapped of " + std::to_string(c.playing) +
                     (c.snippet ? " by a snippet" : " by a graph program"));
        start();
        auto clock = std::make_shared<QuenmoorClock>(engine, 601); // beats fall inside blocks
        session->setSwapClock(clock);
        session->setSwapQuantize(SwapQuantize::nextBeat());
        std::string playing;
        for (int i = 0; i < c.playing; ++i)
            playing += "v" + std::to_string(i) + " = 0.0009765625\n";
        ASSERT_EQ(failureOf(playing), "");
        renderToBeat(*clock, 1.5);
        ASSERT_EQ(steadyLevel(), c.playing * voiceLevel);

        if (c.snippet) {
            session->runSnippet(snippetRunning([&](SnippetContext& context) {
                for (int i = 0; i < c.swapped; ++i)
                    EXPECT_TRUE(context.play("v" + std::to_string(i), QuenmoorSynth::ValidBus(0),
                                             [] { return QuenmoorSynth::ValidGeneratorInput(newLevel); }));
            }));
        } else {
            std::string swapped;
            for (int i = 0; i < c.swapped; ++i)
                swapped += "v" + std::to_string(i) + " = 0.00390625\n";
            EXPECT_EQ(failureOf(swapped), "");
        }
        EXPECT_TRUE(session->drainMessages().empty());
        const int64_t swapTime = clock->sampleTime(2.0);
        ASSERT_NE(swapTime % engine->blockSize(), 0);
        const int replaced = std::min(c.playing, c.swapped);
        expectStepAt(renderTimed(swapTime + 300), swapTime, c.playing * voiceLevel,
                     (c.playing - replaced) * voiceLevel + c.swapped * newLevel);
        EXPECT_EQ(engine->synthesizerCount(), std::max(c.playing, c.swapped));
        // The first run's group goes whole once none of its voices plays any more.
        EXPECT_EQ(engine->groupCount(), c.swapped >= c.playing ? 1 : 2);
        EXPECT_EQ(engine->perBlockEventDropCount(), 0u);
        EXPECT_EQ(engine->pendingQueueDroppedCount(), 0u);
        EXPECT_EQ(session->trackedSynthCount(), 0);

        EXPECT_TRUE(session->clearSlots());
        EXPECT_EQ(steadyLevel(), 0.0f);
        EXPECT_EQ(engine->synthesizerCount(), 0);
        EXPECT_EQ(engine->groupCount(), 0);
    }
}

TEST_F(SlotTest, ARuleWithoutAClockSwapsAtOnce) {
    start();
    session->setSwapQuantize(SwapQuantize::nextBar(4));
    run("a = 0.25");
    EXPECT_EQ(steadyLevel(), 0.25f);
    EXPECT_EQ(session->pendingSwapBeat(), std::nullopt);
}

TEST_F(SlotTest, ReleasingAVoiceWithoutAGateFailsAndItKeepsPlaying) {
    start();
    run("pad = 0.25");
    EXPECT_FALSE(session->releaseSlot("pad"));
    EXPECT_EQ(session->drainMessages(),
              std::vector<std::string>({"slot 'pad': release failed (noGate) — use clearSlot() to stop it"}));
    EXPECT_EQ(session->slotCount(), 1);
    EXPECT_EQ(steadyLevel(), 0.25f);
    EXPECT_FALSE(session->releaseSlot("missing"));
    EXPECT_TRUE(session->drainMessages().empty());
}

TEST_F(SlotTest, ReleasingAGatedVoiceMovesItToTheTrackedList) {
    start();
    class Gated final : public QuenmoorSynth::ClosureSynthesizer {
    public:
        Gated()
            : ClosureSynthesizer(QuenmoorSynth::ValidBus(0),
                                 [] { return QuenmoorSynth::ValidGeneratorInput(0.25); }) {}
        void release(QuenmoorSynth::SynthesisEngine&) override { released = true; }
        bool released = false;
    };
    auto gated = std::make_shared<Gated>();
    session->swapSlot("pad", gated);
    EXPECT_TRUE(session->releaseSlot("pad"));
    EXPECT_TRUE(gated->released);
    EXPECT_EQ(session->slotCount(), 0);
    EXPECT_EQ(session->trackedSynthCount(), 1);
    run("");
    EXPECT_EQ(steadyLevel(), 0.0f);
}

TEST_F(SlotTest, ClearingSlots) {
    start();
    run("a = 0.25\nb = 0.125\na = 0.5");
    EXPECT_EQ(session->slotCount(), 2);
    EXPECT_EQ(steadyLevel(), 0.625f);
    EXPECT_FALSE(session->clearSlot("missing"));
    EXPECT_TRUE(session->clearSlot("a"));
    EXPECT_EQ(steadyLevel(), 0.125f);
    EXPECT_TRUE(session->clearSlots());
    EXPECT_EQ(session->slotCount(), 0);
    EXPECT_EQ(steadyLevel(), 0.0f);
    EXPECT_EQ(engine->synthesizerCount(), 0);
}

TEST_F(SlotTest, RefusedSlotRemovalsKeepTheVoiceReachable) {
    EngineTest::EngineShape shape;
    shape.eventQueueCapacity = 2;
    start(shape);
    run("a = 0.25\nb = 0.125");
    renderBus(1);
    engine->add(EngineTest::constant(0.0));
    engine->add(EngineTest::constant(0.0));
    EXPECT_FALSE(session->clearSlot("a"));
    EXPECT_FALSE(session->clearSlots());
    EXPECT_FALSE(session->resetAll());
    EXPECT_EQ(session->slotCount(), 2);
    EXPECT_EQ(session->drainMessages().size(), 5u);
    EXPECT_EQ(steadyLevel(), 0.375f);
    EXPECT_TRUE(session->resetAll());
    EXPECT_EQ(steadyLevel(), 0.0f);

    // A swap whose old voice cannot be removed keeps it tracked, so that the next run stops it.
    run("a = 0.25");
    renderBus(1);
    engine->add(EngineTest::constant(0.0));
    ASSERT_NO_THROW(session->swapSlot("a", EngineTest::constant(0.5)));
    EXPECT_EQ(session->drainMessages(),
              std::vector<std::string>(
                  {"slot 'a': previous voice removal dropped (pending queue full) — voices may overlap"}));
    EXPECT_EQ(session->trackedSynthCount(), 1);
    EXPECT_EQ(steadyLevel(), 0.75f);
    run("");
    EXPECT_EQ(steadyLevel(), 0.5f);
}

// One run's swaps belong to one beat, the one reckoned at its first swap. A snippet that pauses between its
// plays until the clock has passed that beat moves all of them, whole, to the next beat the engine can still
// be reached before; the run succeeds, and the log says where they landed.
TEST_F(SlotTest, ARunThatPausesPastItsBeatLandsWholeOnTheNextOne) {
    start();
    auto clock = std::make_shared<QuenmoorClock>(engine, 601); // beats fall inside blocks
    session->setSwapClock(clock);
    session->setSwapQuantize(SwapQuantize::nextBeat());
    renderToBeat(*clock, 0.5);
    session->runSnippet(snippetRunning([&](SnippetContext& context) {
        const auto playSlots = [&](int from, int to) {
            for (int i = from; i < to; ++i)
                EXPECT_TRUE(context.play("v" + std::to_string(i), QuenmoorSynth::ValidBus(0),
                                         [] { return QuenmoorSynth::ValidGeneratorInput(voiceLevel); }));
        };
        playSlots(0, 200);
        renderToBeat(*clock, 1.25); // the pause
        playSlots(200, 400);
    }));
    EXPECT_EQ(session->drainMessages(),
              std::vector<std::string>({"400 swap(s) moved whole to beat 2: the engine could not be reached "
                                        "before beat 1 any more"}));
    EXPECT_EQ(session->pendingSwapBeat(), 2.0);
    const int64_t swapTime = clock->sampleTime(2.0);
    ASSERT_NE(swapTime % engine->blockSize(), 0);
    expectStepAt(renderTimed(swapTime + 300), swapTime, 0.0f, 400 * voiceLevel);
    EXPECT_EQ(engine->synthesizerCount(), 400);
    EXPECT_EQ(engine->perBlockEventDropCount(), 0u);
    EXPECT_EQ(session->slotCount(), 400);
}

// A run's swaps are sent when it ends, and what the run does to a slot meanwhile holds in its order: a
// slot swapped twice sounds only its later voice, a slot freed after its swap stays empty, and a slot
// swapped at once after its swap on the beat keeps the voice of the later swap.
TEST_F(SlotTest, WhatARunDoesToASlotAfterSwappingItHoldsInTheOrderItWasDone) {
    start();
    auto clock = std::make_shared<QuenmoorClock>(engine, 601);
    session->setSwapClock(clock);
    session->setSwapQuantize(SwapQuantize::nextBeat());
    renderToBeat(*clock, 0.5);
    const auto level = [](float value) {
        return [value] { return QuenmoorSynth::ValidGeneratorInput(value); };
    };
    session->runSnippet(snippetRunning([&](SnippetContext& context) {
        EXPECT_TRUE(context.play("twice", QuenmoorSynth::ValidBus(0), level(0.25f)));
        EXPECT_TRUE(context.play("twice", QuenmoorSynth::ValidBus(0), level(0.5f)));
        EXPECT_TRUE(context.play("freed", QuenmoorSynth::ValidBus(0), level(0.125f)));
        EXPECT_TRUE(context.free("freed"));
        EXPECT_TRUE(context.play("now", QuenmoorSynth::ValidBus(0), level(0.0625f)));
        context.session()->setSwapQuantize(SwapQuantize::immediate());
        EXPECT_TRUE(context.play("now", QuenmoorSynth::ValidBus(0), level(0.03125f)));
    }));
    EXPECT_TRUE(session->drainMessages().empty());
    const int64_t swapTime = clock->sampleTime(1.0);
    expectStepAt(renderTimed(swapTime + 300), swapTime, 0.03125f, 0.53125f);
    EXPECT_EQ(session->slotCount(), 2);
    EXPECT_EQ(engine->synthesizerCount(), 2);
}

// A swap group whose voices were released from their slots one by one is freed with the last of them, and
// a voice fading out in it is not cut when the other slots of its group are swapped again.
TEST_F(SlotTest, ASwapGroupOfReleasedVoicesIsFreedWithTheLastOfThem) {
    start();
    class Gated final : public QuenmoorSynth::ClosureSynthesizer {
    public:
        explicit Gated(float level)
            : ClosureSynthesizer(QuenmoorSynth::ValidBus(0),
                                 [level] { return QuenmoorSynth::ValidGeneratorInput(level); }) {}
        void release(QuenmoorSynth::SynthesisEngine&) override {}
    };
    auto clock = std::make_shared<QuenmoorClock>(engine, 601);
    session->setSwapClock(clock);
    session->setSwapQuantize(SwapQuantize::nextBeat());
    renderToBeat(*clock, 0.5);
    const auto swap = [&](std::vector<std::pair<std::string, float>> voices) {
        session->runSnippet(snippetRunning([voices](SnippetContext& context) {
            for (const auto& [slot, level] : voices)
                EXPECT_TRUE(context.play(slot, std::make_shared<Gated>(level)));
        }));
    };
    swap({{"a", 0.25f}, {"b", 0.125f}, {"c", 0.0625f}});
    renderToBeat(*clock, 1.5);
    EXPECT_EQ(engine->groupCount(), 1);

    // "a" fades out in the group while the two others are swapped again.
    EXPECT_TRUE(session->releaseSlot("a"));
    swap({{"b", 0.5f}, {"c", 0.5f}});
    renderToBeat(*clock, 2.5);
    EXPECT_EQ(steadyLevel(), 1.25f);
    EXPECT_EQ(engine->groupCount(), 2);

    EXPECT_TRUE(session->releaseSlot("b"));
    EXPECT_TRUE(session->releaseSlot("c"));
    run("");
    EXPECT_EQ(steadyLevel(), 0.0f);
    EXPECT_EQ(engine->synthesizerCount(), 0);
    EXPECT_EQ(engine->groupCount(), 0);
    EXPECT_EQ(session->slotCount(), 0);
}

// A swap on the beat that the engine refuses when the run sends it (a synthesizer already playing) fails
// the run with a line for its slot, which keeps its voice; the run's other swaps land on the beat.
TEST_F(SlotTest, ABeatSwapTheEngineRefusesFailsTheRunAndItsSlotKeepsItsVoice) {
    start();
    run("lead = 0.25");
    auto clock = std::make_shared<QuenmoorClock>(engine, 601);
    session->setSwapClock(clock);
    session->setSwapQuantize(SwapQuantize::nextBeat());
    renderToBeat(*clock, 0.5);
    auto playing = EngineTest::constant(0.5);
    engine->add(playing);
    try {
        session->runSnippet(snippetRunning([&](SnippetContext& context) {
            EXPECT_TRUE(context.play("lead", playing));
            EXPECT_TRUE(context.play("bass", EngineTest::constant(0.125)));
        }));
        ADD_FAILURE() << "the run succeeded";
    } catch (const LiveSessionError& error) {
        EXPECT_EQ(error.description(),
                  "snippet failed: slot 'lead': swap failed (" +
                      QuenmoorSynth::EngineAddError::doubleAdd(engine->identifier()).description() + ")");
    }
    const int64_t swapTime = clock->sampleTime(1.0);
    expectStepAt(renderTimed(swapTime + 300), swapTime, 0.75f, 0.875f);
    EXPECT_EQ(session->slotCount(), 2);
}
