// The conductor on a live engine rendered in step with the wall clock. Each request plays a one-event pattern
// whose voice factory notes when it ran, which is when the pattern started: up to the look-ahead before its
// beat, since the conductor and its patterns run ahead of the engine's counter.

#include "tests/sequencing/SequencingTestSupport.hpp"
#include "tests/support/EngineTestSupport.hpp"
#include "tests/support/MachineTimeScale.hpp"

#include "QuenmoorSynth/sequencing/EventConductor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <vector>

using namespace QuenmoorSynth;
using namespace SequencingTest;
using Clock = std::chrono::steady_clock;

namespace {
/// Keeps the handles of the plays it starts, so that a test can wait for them before it ends.
class RecordedPlayable final : public EventPatternPlayable {
public:
    using EventPatternPlayable::play;
    RecordedPlayable(std::shared_ptr<EventPatternPlayable> inner,
                     std::vector<std::shared_ptr<EventPatternHandle>>& plays)
        : inner_(std::move(inner))
        , plays_(plays) {}
    std::shared_ptr<EventPatternHandle> play(std::shared_ptr<SynthesisEngine> engine,
                                             double startAfterBeats) override {
        auto handle = inner_->play(std::move(engine), startAfterBeats);
        plays_.push_back(handle);
        return handle;
    }

private:
    std::shared_ptr<EventPatternPlayable> inner_;
    std::vector<std::shared_ptr<EventPatternHandle>>& plays_;
};

struct ConductorRun {
    InstalledExecutor main;
    std::shared_ptr<SynthesisEngine> engine = EngineTest::makeEngine();
    std::shared_ptr<EventConductor> conductor = EventConductor::make(120);
    Clock::time_point started;
    std::vector<std::shared_ptr<EventPatternHandle>> plays; // main thread only

    std::unique_ptr<PacedRenderer> renderer;

    ConductorRun() {
        engine->start();
        renderer = std::make_unique<PacedRenderer>(engine);
    }
    /// Every play ends, and the conductor's loop has taken its last tick, before the executor goes.
    ~ConductorRun() {
        conductor->stop();
        for (const auto& play : plays) {
            play->stop();
            play->waitUntilComplete();
        }
        main.executor->runUntil([] { return false; }, std::chrono::milliseconds(50));
        renderer->stop();
    }

    double ahead() const { return lookAhead(*engine); }

    void start() {
        started = Clock::now();
        conductor->start(engine);
    }

    /// A pattern of one event of `beats` beats at 120 bpm; `madeAt` notes when its voice was made.
    std::shared_ptr<EventPattern<ClosureSynthesizer>> pattern(std::optional<double>& madeAt,
                                                              double beats = 0.2) {
        auto result = std::make_shared<EventPattern<ClosureSynthesizer>>([this, &madeAt] {
            madeAt = std::chrono::duration<double>(Clock::now() - started).count();
            return EngineTest::constant(0.1);
        });
        result->dur(Pattern<double>::sequence({beats}, 1, 0));
        return result;
    }

    /// Serves the main thread until `condition` holds (at most 20 s).
    template <class Condition>
    bool serveUntil(Condition condition) {
        return main.executor->runUntil([&] { return condition(); }, std::chrono::seconds(20));
    }
};

/// How late a start may come on a loaded machine; never early.
double slack() {
    return QuenmoorTest::lateBy(1.0);
}
} // namespace

TEST(EventConductorConcurrency, RequestsAtBeatTwoPointThreeStartOnTheNextBeatAndTheNextBar) {
    ConductorRun run;
    run.start();
    ASSERT_TRUE(run.serveUntil([&] { return run.conductor->currentBeat() >= 2.3; }));
    const double addedAt = run.conductor->currentBeat();
    if (addedAt >= 2.9) GTEST_SKIP() << "the machine was too busy to place the request before beat 2.9";
    std::optional<double> nextBeat, nextBar;
    auto beatHandle = run.conductor->add(run.pattern(nextBeat), EventQuantum::nextBeat());
    auto barHandle = run.conductor->add(run.pattern(nextBar), EventQuantum::nextMultiple(4));
    EXPECT_TRUE(beatHandle->isPlaying());
    EXPECT_TRUE(barHandle->isPlaying());
    ASSERT_TRUE(run.serveUntil([&] { return nextBeat && nextBar; }));
    // Beat 3 is 1.5 s and beat 4 is 2.0 s after the conductor's start.
    EXPECT_GE(*nextBeat, 1.5 - run.ahead());
    EXPECT_LT(*nextBeat, 1.5 + slack());
    EXPECT_GE(*nextBar, 2.0 - run.ahead());
    EXPECT_LT(*nextBar, 2.0 + slack());
    run.conductor->waitUntilIdle();
    EXPECT_FALSE(run.conductor->hasActiveChildren());
    EXPECT_TRUE(run.conductor->isRunning());
}

TEST(EventConductorConcurrency, TargetsAlreadyPassedStartInTheTickThatTakesThem) {
    ConductorRun run;
    run.start();
    ASSERT_TRUE(run.serveUntil([&] { return run.conductor->currentBeat() >= 1.0; }));
    std::optional<double> after, now, at;
    const double addedAt = std::chrono::duration<double>(Clock::now() - run.started).count();
    run.conductor->add(run.pattern(after), EventQuantum::afterBeats(-2));
    run.conductor->add(run.pattern(now), EventQuantum::now());
    run.conductor->add(run.pattern(at), EventQuantum::atBeat(0.5));
    ASSERT_TRUE(run.serveUntil([&] { return after && now && at; }));
    for (double started : {*after, *now, *at}) {
        EXPECT_GE(started, addedAt);
        EXPECT_LT(started, addedAt + slack());
    }
}

TEST(EventConductorConcurrency, RequestsAddedBeforeTheStartTakeTheBeatOfTheFirstTick) {
    ConductorRun run;
    std::optional<double> now, beat;
    run.conductor->add(run.pattern(now), EventQuantum::now());
    run.conductor->add(run.pattern(beat), EventQuantum::nextBeat());
    run.start();
    ASSERT_TRUE(run.serveUntil([&] { return now && beat; }));
    EXPECT_LT(*now, slack());
    EXPECT_GE(*beat, 0.5 - run.ahead());
    EXPECT_LT(*beat, 0.5 + slack());
}

TEST(EventConductorConcurrency, AHandleStoppedBeforeItsBeatNeverStarts) {
    ConductorRun run;
    run.start();
    std::optional<double> cancelled, later;
    auto handle = run.conductor->add(run.pattern(cancelled), EventQuantum::atBeat(1.0));
    run.conductor->add(run.pattern(later), EventQuantum::atBeat(1.2));
    handle->stop();
    EXPECT_FALSE(handle->isPlaying());
    ASSERT_TRUE(run.serveUntil([&] { return later.has_value(); }));
    EXPECT_FALSE(cancelled.has_value());
}

TEST(EventConductorConcurrency, StoppingAStartedHandleStopsItsPattern) {
    ConductorRun run;
    run.start();
    std::optional<double> madeAt;
    auto handle = run.conductor->add(run.pattern(madeAt, 100), EventQuantum::now());
    ASSERT_TRUE(run.serveUntil([&] { return madeAt.has_value(); }));
    EXPECT_TRUE(handle->isPlaying());
    EXPECT_TRUE(run.conductor->hasActiveChildren());
    handle->stop();
    ASSERT_TRUE(run.serveUntil([&] { return !handle->isPlaying(); }));
    EXPECT_FALSE(run.conductor->hasActiveChildren());
}

TEST(EventConductorConcurrency, StopCancelsQueuedRequestsStopsStartedPatternsAndIsFinal) {
    ConductorRun run;
    run.start();
    std::optional<double> playing, queued, afterStop;
    auto playingHandle = run.conductor->add(run.pattern(playing, 100), EventQuantum::now());
    auto queuedHandle = run.conductor->add(run.pattern(queued), EventQuantum::atBeat(50));
    ASSERT_TRUE(run.serveUntil([&] { return playing.has_value(); }));
    run.conductor->stop();
    EXPECT_FALSE(run.conductor->isRunning());
    EXPECT_FALSE(queuedHandle->isPlaying());
    ASSERT_TRUE(run.serveUntil([&] { return !playingHandle->isPlaying(); }));
    // After stop(): a new add is not playing, and the conductor does not start again.
    auto lateHandle = run.conductor->add(run.pattern(afterStop), EventQuantum::now());
    EXPECT_FALSE(lateHandle->isPlaying());
    run.conductor->start(run.engine);
    EXPECT_FALSE(run.conductor->isRunning());
    run.main.executor->runUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_FALSE(afterStop.has_value());
    EXPECT_FALSE(queued.has_value());
}

TEST(EventConductorConcurrency, WaitUntilIdlePadsANeverStartedConductorAndWaitsForPlayingPatterns) {
    {
        ConductorRun run;
        const auto began = Clock::now();
        run.conductor->waitUntilIdle(0.2);
        const double took = std::chrono::duration<double>(Clock::now() - began).count();
        EXPECT_GE(took, 0.2);
        EXPECT_LT(took, 0.2 + slack());
    }
    ConductorRun run;
    run.start();
    std::optional<double> madeAt;
    run.conductor->add(run.pattern(madeAt, 1.0), EventQuantum::afterBeats(0.5)); // ends at about 0.75 s
    run.conductor->waitUntilIdle();
    const double idleAt = std::chrono::duration<double>(Clock::now() - run.started).count();
    ASSERT_TRUE(madeAt.has_value());
    // Idle no earlier than the pattern's scheduled end: half a beat to its start and one beat of events at
    // 120 bpm, 0.75 s after the start, less the look-ahead and the hop by which a task runs ahead of its
    // voices. Measured from the run's start, not from when the voice was seen: a late voice on a busy machine
    // must not move the bound.
    EXPECT_GE(idleAt, 0.75 - run.ahead() - 0.05);
    EXPECT_GE(idleAt, *madeAt);
    EXPECT_FALSE(run.conductor->hasActiveChildren());
    EXPECT_TRUE(run.conductor->isRunning());
}

TEST(EventConductorConcurrency, PendingRequestsDoNotCountAsActiveChildren) {
    ConductorRun run;
    run.start();
    std::optional<double> madeAt;
    run.conductor->add(run.pattern(madeAt), EventQuantum::atBeat(100));
    run.main.executor->runUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_FALSE(run.conductor->hasActiveChildren());
}

TEST(EventConductorDeathTest, InvalidTemposAndQuantaStopTheProgram) {
    EXPECT_DEATH(EventConductor::make(0), "tempo");
    EXPECT_DEATH(EventConductor::make(INFINITY), "tempo");
    auto conductor = EventConductor::make(120);
    auto pattern =
        std::make_shared<EventPattern<ClosureSynthesizer>>([] { return EngineTest::constant(0.1); });
    for (double beats : {0.0, -1.0, double(INFINITY)})
        EXPECT_DEATH(conductor->add(pattern, EventQuantum::nextMultiple(beats)), "multiple");
    EXPECT_DEATH(conductor->add(pattern, EventQuantum::atBeat(std::nan(""))), "finite");
    EXPECT_DEATH(conductor->add(pattern, EventQuantum::afterBeats(INFINITY)), "finite");
}

TEST(EventQuantum, TargetBeats) {
    EXPECT_EQ(EventQuantum::nextMultiple(4).targetBeat(2.3), 4.0);
    EXPECT_EQ(EventQuantum::nextMultiple(4).targetBeat(4.0), 8.0);
    EXPECT_EQ(EventQuantum::atBeat(7).targetBeat(2.3), 7.0);
    EXPECT_EQ(EventQuantum::afterBeats(-2).targetBeat(2.5), 2.5);
    EXPECT_EQ(EventQuantum::afterBeats(1.5).targetBeat(2.5), 4.0);
    EXPECT_EQ(EventQuantum::now().targetBeat(2.3), 2.3);
    EXPECT_EQ(EventQuantum::nextBeat().targetBeat(2.3), 3.0);
    EXPECT_EQ(EventQuantum::nextBeat().targetBeat(3.0), 4.0);
}
