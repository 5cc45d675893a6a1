#include "tests/QuenmoorLiveCompile/LiveSessionTestSupport.hpp"

#include "QuenmoorSynth/platform/EngineAddError.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorClock.hpp"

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

TEST_F(SlotTest, AVoiceReplacedBeforeItsScheduledStartNeverSounds) {
    start();
    auto clock = std::make_shared<QuenmoorClock>(engine, 61);
    run("a = 0.25");
    session->setSwapClock(clock);
    session->setSwapQuantize(SwapQuantize::nextBar(4));
    run("a = 0.125"); // starts on beat 4, when 0.25 stops
    const int64_t barTime = clock->sampleTime(4.0);
    ASSERT_NE(barTime % engine->blockSize(), 0);
    session->setSwapQuantize(SwapQuantize::immediate());
    run("a = 0.5"); // now; the voice of beat 4 is removed at its own start
    expectStepAt(renderTimed(barTime + 300), barTime, 0.75f, 0.5f);
    EXPECT_EQ(engine->synthesizerCount(), 1);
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
