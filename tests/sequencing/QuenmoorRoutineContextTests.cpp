// Routine timing on virtual time: every sleep of the routine thread advances the time source at once, so
// deadlines, drift, pauses and scheduled sets are checked to the slice.

#include "tests/sequencing/SequencingTestSupport.hpp"
#include "tests/support/EngineTestSupport.hpp"

#include "QuenmoorSynth/engine/ParameterNode.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorRoutine.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorRoutineContext.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace QuenmoorSynth;
using namespace SequencingTest;

namespace {
// What each test here needs: an installed main executor, a started engine and a virtual clock. The
// executor is declared first, so it is in place before the engine is made and is destroyed last.
// The engine does not follow the virtual clock by itself; tests that need both in step render from
// the clock's observer.
struct VirtualRun {
    InstalledExecutor main;
    std::shared_ptr<SynthesisEngine> engine = EngineTest::makeEngine();
    std::shared_ptr<VirtualRoutineTime> time = std::make_shared<VirtualRoutineTime>();

    VirtualRun() { engine->start(); }

    /// Runs `body` as a task on virtual time and waits until it has finished.
    std::shared_ptr<QuenmoorTask> run(RoutineBody body) {
        auto task = std::make_shared<QuenmoorTask>(std::move(body), time);
        task->start(engine);
        // Returning only after the body has ended is what lets the tests capture their locals by
        // reference and read them afterwards without a lock.
        task->waitUntilComplete();
        return task;
    }
};

// Tolerance for times that should be exact on virtual time; it only absorbs floating-point
// rounding.
constexpr double exact = 1e-9;
} // namespace

// Each deadline is the one before plus the wait. In the first step the body computes until 0.2 and
// sleeps 0.3 to reach 0.5; in the second it computes until 0.7 and sleeps to 1.0. Counted from the
// moment of the call, the wakes would fall at 0.7 and 1.4 instead.
TEST(QuenmoorRoutineContext, WaitsCountFromThePreviousDeadlineSoComputingTimeDoesNotDrift) {
    VirtualRun run;
    std::vector<double> wakes;
    run.run([&](QuenmoorRoutineContext& ctx) {
        for (int step = 0; step < 4; ++step) {
            run.time->advance(0.2); // the body computes for 0.2 s
            if (step % 2 == 0)
                ctx.waitSeconds(0.5);
            else
                ctx.waitBeats(1.0); // 0.5 s at 120 bpm
            wakes.push_back(ctx.now());
        }
    });
    ASSERT_EQ(wakes.size(), 4u);
    for (size_t step = 0; step < wakes.size(); ++step)
        EXPECT_NEAR(wakes[step], 0.5 * static_cast<double>(step + 1), exact) << "wake " << step;
}

TEST(QuenmoorRoutineContext, ARoutineThatFellBehindCatchesUpWithoutWaiting) {
    VirtualRun run;
    std::vector<double> wakes;
    run.run([&](QuenmoorRoutineContext& ctx) {
        run.time->advance(1.2);
        for (int step = 0; step < 3; ++step) {
            ctx.waitSeconds(0.5);
            wakes.push_back(ctx.now());
        }
        // The next wake time is absolute on the time source, so the origin is subtracted to
        // compare it with ctx.now(), which counts from the start.
        wakes.push_back(ctx._nextWakeTime() - VirtualRoutineTime::origin);
    });
    // Deadlines 0.5 and 1.0 are past at 1.2 and return at once; 1.5 is waited for.
    EXPECT_NEAR(wakes[0], 1.2, exact);
    EXPECT_NEAR(wakes[1], 1.2, exact);
    EXPECT_NEAR(wakes[2], 1.5, exact);
    EXPECT_NEAR(wakes[3], 1.5, exact);
}

// The wait of 1 s is paused from about 0.3 to 2.3. The clock therefore shows about 3.0 at the
// wake, while the task's own time shows 1.0 and its beat 2.0, which is 1 s at 120 bpm.
TEST(QuenmoorRoutineContext, APauseInsideAWaitPushesItsDeadlineAndLeavesTheTimelineOut) {
    VirtualRun run;
    // Declared ahead of the callbacks, which capture it by reference to pause and resume the task
    // from within its own sleeps.
    std::shared_ptr<QuenmoorTask> task;
    QuenmoorTask::State whilePaused = QuenmoorTask::State::idle;
    double wokeAt = 0, nowAtWake = 0, beatAtWake = 0;
    task = std::make_shared<QuenmoorTask>(
        [&](QuenmoorRoutineContext& ctx) {
            ctx.waitSeconds(1.0);
            wokeAt = run.time->elapsed();
            nowAtWake = ctx.now();
            beatAtWake = ctx.currentBeat();
        },
        run.time);
    double pausedAt = 0, resumedAt = 0;
    run.time->at(0.3, [&] {
        // Read right before the call, so that the difference of the two readings is the exact
        // length of the pause, whatever slice the callback landed in.
        pausedAt = run.time->elapsed();
        task->pause();
    });
    run.time->at(1.5, [&] { whilePaused = task->state(); });
    run.time->at(2.3, [&] {
        resumedAt = run.time->elapsed();
        task->resume();
    });
    // Starts only after all callbacks are registered, since virtual time begins to run with the
    // body and does not wait for the test.
    task->start(run.engine);
    task->waitUntilComplete();
    EXPECT_EQ(whilePaused, QuenmoorTask::State::paused);
    // The pause counts from the call of pause() to the call of resume() (which the 10 ms slices of the time
    // source place near 0.3 and 2.3).
    EXPECT_NEAR(resumedAt - pausedAt, 2.0, 0.011);
    EXPECT_NEAR(wokeAt, 1.0 + (resumedAt - pausedAt), exact);
    EXPECT_NEAR(nowAtWake, 1.0, exact);
    EXPECT_NEAR(beatAtWake, 2.0, exact);
    EXPECT_EQ(task->state(), QuenmoorTask::State::stopped);
}

// The task is paused for 0.2 s while its body computes, and resumed before the body waits again: the pause is
// taken out of its timeline all the same, and the next wait ends that much later.
TEST(QuenmoorRoutineContext, APauseThatEndedBeforeTheNextWaitStillMovesItsDeadline) {
    VirtualRun run;
    std::shared_ptr<QuenmoorTask> task;
    double wokeAt = 0, nowAtWake = 0;
    task = std::make_shared<QuenmoorTask>(
        [&](QuenmoorRoutineContext& ctx) {
            // Computes in small steps so that the callbacks for 0.2 and 0.4 fall due between them.
            // A single advance by 0.5 would jump over both at once and leave no pause to measure.
            for (int step = 0; step < 10; ++step)
                run.time->advance(0.05); // the body computes for half a second
            ctx.waitSeconds(1.0);
            wokeAt = run.time->elapsed();
            nowAtWake = ctx.now();
        },
        run.time);
    double pausedAt = 0, resumedAt = 0;
    run.time->at(0.2, [&] {
        pausedAt = run.time->elapsed();
        task->pause();
    });
    run.time->at(0.4, [&] {
        resumedAt = run.time->elapsed();
        task->resume();
    });
    task->start(run.engine);
    task->waitUntilComplete();
    // Each callback may land up to one step of 0.05 s late, hence the wide tolerance here. The
    // wake is compared with the measured pause and stays exact.
    EXPECT_NEAR(resumedAt - pausedAt, 0.2, 0.051);
    // The body reaches its wait at 0.5 with a deadline of 1.0, and a pause of 0.2 moves that to
    // 1.2.
    EXPECT_NEAR(wokeAt, 1.0 + (resumedAt - pausedAt), exact);
    EXPECT_NEAR(nowAtWake, 1.0, exact);
}

// The beat must be continuous across the change: 4 beats before and after setTempo, then 1 s at 60
// bpm brings it to 5.
TEST(QuenmoorRoutineContext, TempoChangeKeepsTheBeatAndTheNextWaitConvertsAtTheNewTempo) {
    VirtualRun run;
    std::vector<double> beats;
    run.run([&](QuenmoorRoutineContext& ctx) {
        ctx.waitBeats(4); // 2 s at 120 bpm
        beats.push_back(ctx.currentBeat());
        ctx.setTempo(60);
        beats.push_back(ctx.currentBeat());
        ctx.waitSeconds(1);
        beats.push_back(ctx.currentBeat());
        ctx.waitBeats(1); // one second at 60 bpm
        // The last entry is a time and not a beat: 2 s for four beats at 120 bpm, 1 s of waiting
        // and 1 s for one beat at 60 bpm give 4.
        beats.push_back(ctx.now());
    });
    ASSERT_EQ(beats.size(), 4u);
    EXPECT_NEAR(beats[0], 4.0, exact);
    EXPECT_NEAR(beats[1], 4.0, exact);
    EXPECT_NEAR(beats[2], 5.0, exact);
    EXPECT_NEAR(beats[3], 4.0, exact);
}

TEST(QuenmoorRoutineContext, EngineTimelineCountsSamplesAndBeatsFromTheStart) {
    VirtualRun run;
    // Moves the engine off sample zero, so that a count from the engine's own beginning would
    // differ from one taken from the start of the routine.
    EngineTest::render(*run.engine, 10);
    const int64_t startSample = run.engine->currentTime();
    // Renders the engine up to the virtual time at each sleep, offset by the start sample. Without
    // it the engine's clock would stand still and the elapsed values with it.
    run.time->observer = [&](double seconds) { renderUpTo(*run.engine, seconds, startSample); };
    int64_t samples = 0;
    double beats = 0, seconds = 0, beatsAfterChange = 0;
    run.run([&](QuenmoorRoutineContext& ctx) {
        ctx.waitSeconds(0.5);
        samples = ctx.elapsedSamples();
        seconds = ctx.elapsedSeconds();
        beats = ctx.elapsedBeats();
        ctx.setTempo(60);
        ctx.waitSeconds(1.0);
        beatsAfterChange = ctx.elapsedBeats();
    });
    // Half a second is 24000 samples at 48 kHz and one beat at 120 bpm. The following second at 60
    // bpm adds one more beat, so the change does not rescale the beat already counted.
    EXPECT_EQ(samples, 24000);
    EXPECT_DOUBLE_EQ(seconds, 0.5);
    EXPECT_DOUBLE_EQ(beats, 1.0);
    EXPECT_DOUBLE_EQ(beatsAfterChange, 2.0);
}

TEST(QuenmoorRoutineContext, ScheduledSetsFallDueInsideWaitsInRequestOrder) {
    VirtualRun run;
    auto first = std::make_shared<ParameterNode>(0.0);
    auto shared = std::make_shared<ParameterNode>(0.0);
    double appliedAt = -1;
    run.time->observer = [&](double seconds) {
        // Keeps only the first sighting; -1 means that the value has not been seen yet.
        if (appliedAt < 0 && first->value() == 0.5) appliedAt = seconds;
    };
    double sharedAtEnd = 0;
    run.run([&](QuenmoorRoutineContext& ctx) {
        ctx.setAfter(first, 0.5, 0.25);
        ctx.setAfter(shared, 1.0, 0.5);
        // Has the same due time as the set before it, so only the order of the requests decides
        // which value remains.
        ctx.setAfter(shared, 2.0, 0.5);
        // Requested last but due first. The value 3.0 is overwritten at 0.5 s by 1.0 and then 2.0;
        // if sets were applied purely in request order, 3.0 would remain at the end.
        ctx.setAfterBeats(shared, 3.0, -4); // a time in the past falls due at once
        ctx.waitSeconds(1.0);
        sharedAtEnd = shared->value();
    });
    // Seen by the observer of the slice after the one that applied it.
    EXPECT_GE(appliedAt, 0.25);
    // With slices of 10 ms the set may be applied up to one slice after 0.25 and seen one slice
    // later, which gives 0.27.
    EXPECT_LE(appliedAt, 0.27);
    EXPECT_EQ(sharedAtEnd, 2.0);
}

TEST(QuenmoorRoutineContext, WaitForScheduledSetsReturnsWhenTheLastHasBeenApplied) {
    VirtualRun run;
    auto param = std::make_shared<ParameterNode>(0.0);
    double emptyReturn = -1, afterSets = -1, valueThen = 0;
    run.run([&](QuenmoorRoutineContext& ctx) {
        // With nothing scheduled the call must return without sleeping, so the time is still 0.
        ctx.waitForScheduledSets();
        emptyReturn = ctx.now();
        ctx.setAfter(param, 0.75, 2.0);
        ctx.waitForScheduledSets();
        afterSets = ctx.now();
        valueThen = param->value();
    });
    EXPECT_NEAR(emptyReturn, 0.0, exact);
    // The return may come up to one slice of 10 ms after the due time, plus rounding.
    EXPECT_NEAR(afterSets, 2.0, 0.011);
    EXPECT_EQ(valueThen, 0.75);
}

// A ramp is a series of writes, each followed by a sleep. Over 0.1 s there are ten sleeps of 10
// ms, and the first write is already 0.1 and not the start value. A ramp shorter than one step,
// such as 4 ms, writes the target and sleeps once for its whole length. Zero, negative and NaN
// lengths write the target without sleeping.
TEST(QuenmoorRoutineContext, RampWritesEachStepAtItsStartAndTheTargetExactlyAtTheEnd) {
    struct Case {
        double seconds;
        std::vector<double> seen; // the parameter's value during each sleep
        double end;
    };
    const std::vector<Case> cases = {
        {0.1, {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0}, 0.1},
        {0.004, {1.0}, 0.004},
        {0.0, {}, 0.0},
        {-1.0, {}, 0.0},
        {std::nan(""), {}, 0.0},
    };
    for (const auto& c : cases) {
        VirtualRun run;
        auto param = std::make_shared<ParameterNode>(0.0);
        std::vector<double> seen;
        // The observer is called once per sleep, so the size of this list is also the number of
        // steps the ramp took.
        run.time->observer = [&](double) { seen.push_back(param->value()); };
        double end = -1, valueAtEnd = -1;
        run.run([&](QuenmoorRoutineContext& ctx) {
            ctx.ramp(param, 1.0, c.seconds);
            valueAtEnd = param->value();
            end = ctx.now();
        });
        ASSERT_EQ(seen.size(), c.seen.size()) << "ramp of " << c.seconds;
        for (size_t step = 0; step < seen.size(); ++step)
            EXPECT_NEAR(seen[step], c.seen[step], 1e-12) << "ramp of " << c.seconds << " step " << step;
        // Compared without a tolerance: the last write has to be the target itself and not a sum
        // of steps that comes close to it.
        EXPECT_EQ(valueAtEnd, 1.0);
        EXPECT_NEAR(end, c.end, exact);
    }
}

// Waiting for a sample time follows the engine, so the observer has to render for the wait to end
// at all. A time already passed returns at once, but still moves the base for the next wait to the
// present: at 0.3 s the next wake time is 0.3 and not 0.
TEST(QuenmoorRoutineContext, WaitUntilSampleTimeFollowsTheEngineAndResetsTheLogicalTime) {
    VirtualRun run;
    run.time->observer = [&](double seconds) { renderUpTo(*run.engine, seconds); };
    double passedReturn = -1, nextWake = -1, reachedAt = -1;
    int64_t reachedSample = -1;
    run.run([&](QuenmoorRoutineContext& ctx) {
        run.time->advance(0.3);
        ctx.waitUntilSampleTime(0); // passed long ago
        passedReturn = ctx.now();
        nextWake = ctx._nextWakeTime() - VirtualRoutineTime::origin;
        ctx.waitUntilSampleTime(48000);
        reachedSample = run.engine->currentTime();
        reachedAt = ctx.now();
    });
    EXPECT_NEAR(passedReturn, 0.3, exact);
    EXPECT_NEAR(nextWake, 0.3, exact);
    EXPECT_GE(reachedSample, 48000);
    // The engine moves in blocks of 64 samples, so the target can be overshot by one block. That
    // is about 1.3 ms, which also fits the 2 ms allowed for the time below.
    EXPECT_LE(reachedSample, 48000 + 64);
    EXPECT_NEAR(reachedAt, 1.0, 0.002);
}

TEST(QuenmoorRoutineContext, TimesThatAreNotFiniteAreErrorsThatReachTheBody) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::nan("");
    using Operation = std::function<void(QuenmoorRoutineContext&, const std::shared_ptr<ParameterNode>&)>;
    const std::vector<std::pair<const char*, Operation>> operations = {
        {"waitSeconds(nan)", [&](auto& ctx, auto&) { ctx.waitSeconds(nan); }},
        {"waitSeconds(inf)", [&](auto& ctx, auto&) { ctx.waitSeconds(inf); }},
        {"waitBeats(-inf)", [&](auto& ctx, auto&) { ctx.waitBeats(-inf); }},
        {"waitUntilDate(nan)", [&](auto& ctx, auto&) { ctx.waitUntilDate(nan); }},
        {"setAfter(nan)", [&](auto& ctx, auto& param) { ctx.setAfter(param, 1, nan); }},
        {"setAfterBeats(inf)", [&](auto& ctx, auto& param) { ctx.setAfterBeats(param, 1, inf); }},
        {"ramp(inf)", [&](auto& ctx, auto& param) { ctx.ramp(param, 1, inf); }},
        {"ramp(1e300)", [&](auto& ctx, auto& param) { ctx.ramp(param, 1, 1e300); }},
        {"scheduleAfter(nan)", [&](auto& ctx, auto&) { ctx.scheduleAfter(EngineTest::constant(1.0), nan); }},
        {"removeAfterBeats(inf)",
         [&](auto& ctx, auto&) { ctx.removeAfterBeats(EngineTest::constant(1.0), inf); }},
    };
    for (const auto& [name, operation] : operations) {
        VirtualRun run;
        auto param = std::make_shared<ParameterNode>(0.0);
        bool refused = false;
        run.run([&](QuenmoorRoutineContext& ctx) {
            try {
                operation(ctx, param);
            } catch (const EngineTimeError&) {
                // Caught inside the body, because an exception that leaves it would only be
                // printed by the task and not reach the test.
                refused = true;
            }
        });
        EXPECT_TRUE(refused) << name;
        // The refusal has to come before anything is queued for the main thread, or work with an
        // unusable time would still run later.
        EXPECT_EQ(run.main.executor->pendingCount(), 0) << name << " posted work";
    }
}
