/*
 * Runs routines and tasks on real threads and checks start, stop, pause, reset, body errors and
 * the hops from the routine thread to the main thread. The test thread is the main thread, so a
 * hop runs only when the test serves the executor, which waitUntilComplete and QuenmoorTask::run
 * do while they block. The eventually helper only polls and is meant for conditions that need no
 * hop. State and the activity of the thread are separate: a test that reads captured output or
 * reuses a counter first waits until the thread is done. The two real-time tests compare wakes
 * with the steady clock and allow for a loaded machine only on the late side.
 */
#include "tests/sequencing/SequencingTestSupport.hpp"
#include "tests/support/EngineTestSupport.hpp"
#include "tests/support/MachineTimeScale.hpp"

#include "QuenmoorSynth/sequencing/QuenmoorRoutine.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorRoutineContext.hpp"
#include "QuenmoorSynth/sequencing/RoutineTimeSource.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace QuenmoorSynth;
using namespace SequencingTest;
using namespace std::chrono_literals;

namespace {
// The engine is started but not rendered, so its time stands still until a test renders blocks.
std::shared_ptr<SynthesisEngine> startedEngine() {
    auto engine = EngineTest::makeEngine();
    engine->start();
    return engine;
}

/// Waits (serving nothing) until `condition` holds, for at most 20 s.
template <class Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The condition is tested before the deadline, so one that already holds succeeds without a
    // sleep.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

/// A body that waits in 50 ms steps until stopped, counting its wakes. The routines of these tests wait on
/// the monotonic clock (given as their time source): the engine they run against is not rendered.
RoutineBody waitsForever(std::atomic<int>& wakes) {
    return [&wakes](QuenmoorRoutineContext& ctx) {
        for (;;) {
            ctx.waitSeconds(0.05);
            ++wakes;
        }
    };
}
} // namespace

TEST(QuenmoorRoutineConcurrency, ABodyThatReturnsEndsStoppedSilently) {
    InstalledExecutor main;
    auto engine = startedEngine();
    testing::internal::CaptureStdout();
    std::atomic<bool> ran{false};
    QuenmoorRoutine routine([&](QuenmoorRoutineContext&) { ran = true; });
    EXPECT_EQ(routine.state(), QuenmoorRoutine::State::idle);
    routine.start(engine);
    ASSERT_TRUE(eventually([&] { return routine.state() == QuenmoorRoutine::State::stopped; }));
    // The state may turn to stopped before the thread has finished. Waiting for the thread as well
    // makes sure that a late message would still fall into the capture.
    ASSERT_TRUE(eventually([&] { return !routine.control().threadActive.load(); }));
    EXPECT_TRUE(ran);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Started again only after a reset.
    ran = false;
    routine.start(engine);
    EXPECT_EQ(routine.state(), QuenmoorRoutine::State::stopped);
    routine.reset();
    EXPECT_EQ(routine.state(), QuenmoorRoutine::State::idle);
    routine.start(engine);
    ASSERT_TRUE(eventually([&] { return ran.load(); }));
    routine.reset();
}

TEST(QuenmoorRoutineConcurrency, ABodyErrorIsPrintedWithTheTagAndEndsStopped) {
    InstalledExecutor main;
    auto engine = startedEngine();
    testing::internal::CaptureStdout();
    QuenmoorRoutine routine([](QuenmoorRoutineContext&) { throw std::runtime_error("boom"); });
    routine.start(engine);
    // Waits for the routine's thread to end before the task starts, because the expected text has
    // the two messages in a fixed order.
    ASSERT_TRUE(eventually([&] { return !routine.control().threadActive.load(); }));
    auto task =
        std::make_shared<QuenmoorTask>([](QuenmoorRoutineContext&) { throw std::runtime_error("bang"); });
    task->start(engine);
    task->waitUntilComplete();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[QuenmoorRoutine] body threw unexpected error: boom\n"
                                                      "[QuenmoorTask] body threw unexpected error: bang\n");
    EXPECT_EQ(routine.state(), QuenmoorRoutine::State::stopped);
    EXPECT_EQ(task->state(), QuenmoorTask::State::stopped);
}

TEST(QuenmoorRoutineConcurrency, StopEndsAWaitWithoutAMessage) {
    InstalledExecutor main;
    auto engine = startedEngine();
    testing::internal::CaptureStdout();
    std::atomic<int> wakes{0};
    QuenmoorTask task(waitsForever(wakes), steadyRoutineTime());
    task.start(engine);
    // One wake shows that the body is in its loop, so the stop meets a running body and not one
    // that has yet to begin.
    ASSERT_TRUE(eventually([&] { return wakes >= 1; }));
    task.stop();
    // Only idle is excluded here, since the thread may or may not have ended at this moment. The
    // final state is checked after waitUntilComplete.
    EXPECT_NE(task.state(), QuenmoorTask::State::idle);
    task.waitUntilComplete();
    EXPECT_EQ(task.state(), QuenmoorTask::State::stopped);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(QuenmoorRoutineConcurrency, StopOnAnIdleRoutineDoesNotStopTheNextRun) {
    InstalledExecutor main;
    auto engine = startedEngine();
    std::atomic<int> wakes{0};
    QuenmoorRoutine routine(waitsForever(wakes), steadyRoutineTime());
    // A stop without a run must leave no mark behind. If it did, the first wait of the next run
    // would throw and the count would not reach 2.
    routine.stop();
    routine.start(engine);
    ASSERT_TRUE(eventually([&] { return wakes >= 2; }));
    EXPECT_EQ(routine.state(), QuenmoorRoutine::State::running);
    routine.reset();
    EXPECT_EQ(routine.state(), QuenmoorRoutine::State::idle);
    EXPECT_FALSE(routine.control().threadActive);
}

TEST(QuenmoorRoutineConcurrency, PauseAndResumeOnlyActFromTheirStates) {
    InstalledExecutor main;
    auto engine = startedEngine();
    std::atomic<int> wakes{0};
    QuenmoorTask task(waitsForever(wakes), steadyRoutineTime());
    task.pause();
    EXPECT_EQ(task.state(), QuenmoorTask::State::idle);
    // A pause refused while idle must not set the flag either, or the next run would begin paused.
    EXPECT_FALSE(task.control().isPaused);
    task.start(engine);
    // Resuming a task that is not paused must leave it running.
    task.resume();
    EXPECT_EQ(task.state(), QuenmoorTask::State::running);
    task.pause();
    EXPECT_EQ(task.state(), QuenmoorTask::State::paused);
    task.pause();
    EXPECT_EQ(task.state(), QuenmoorTask::State::paused);
    EXPECT_TRUE(task.control().isPaused);
    const int before = wakes;
    // 150 ms is three steps of the body, so without a working pause about three wakes would be
    // added instead of at most one.
    std::this_thread::sleep_for(150ms);
    // A wake already past its pause check may still land; no more than that.
    EXPECT_LE(wakes - before, 1);
    task.resume();
    EXPECT_EQ(task.state(), QuenmoorTask::State::running);
    // Three more wakes are asked for because one of them may be the late wake from before the
    // pause took hold.
    ASSERT_TRUE(eventually([&] { return wakes >= before + 3; }));
    task.stop();
    task.waitUntilComplete();
    // A stopped task must stay stopped. Moving it to paused would let a later resume mark it as
    // running with no thread behind it.
    task.pause();
    EXPECT_EQ(task.state(), QuenmoorTask::State::stopped);
}

// The body sits in a paused wait when the reset comes, so the reset has to wake that wait and end
// the thread before it returns. Only then is the task idle and ready for another start.
TEST(QuenmoorRoutineConcurrency, ResetWakesAPausedWaitAndTheTaskCanStartAgain) {
    InstalledExecutor main;
    auto engine = startedEngine();
    std::atomic<int> wakes{0};
    QuenmoorTask task(waitsForever(wakes), steadyRoutineTime());
    task.start(engine);
    ASSERT_TRUE(eventually([&] { return wakes >= 1; }));
    task.pause();
    task.reset();
    EXPECT_EQ(task.state(), QuenmoorTask::State::idle);
    EXPECT_FALSE(task.control().threadActive);
    // The counter runs on across both runs. It can be read as a fixed base here because the old
    // thread has ended.
    const int before = wakes;
    task.start(engine);
    ASSERT_TRUE(eventually([&] { return wakes >= before + 2; }));
    task.reset();
}

// With no thread to wait for, the call has to return and leave the state at idle. It needs neither
// an engine nor an executor.
TEST(QuenmoorRoutineConcurrency, WaitUntilCompleteOnATaskNeverStartedReturnsAtOnce) {
    QuenmoorTask task([](QuenmoorRoutineContext&) {});
    task.waitUntilComplete();
    EXPECT_EQ(task.state(), QuenmoorTask::State::idle);
}

// The run call blocks the main thread until the body has ended, yet the body's onMain needs that
// same thread. It works because the call serves the executor while it waits; a plain join would
// leave both sides waiting for each other.
TEST(QuenmoorRoutineConcurrency, RunOnTheMainThreadServesTheBodysHops) {
    InstalledExecutor main;
    auto engine = startedEngine();
    auto synth = EngineTest::constant(0.5);
    std::atomic<bool> onMainRanOnMain{false};
    auto task = QuenmoorTask::run(engine, [&](QuenmoorRoutineContext& ctx) {
        ctx.add(synth);
        const int answer = ctx.onMain([&] {
            onMainRanOnMain = main.executor->isMainThread();
            return 42;
        });
        EXPECT_EQ(answer, 42);
        // An exception thrown in the hop is carried back and raised in the body at the call,
        // rather than on the main thread.
        EXPECT_THROW(ctx.onMain([]() -> int { throw std::runtime_error("refused"); }), std::runtime_error);
    });
    EXPECT_EQ(task->state(), QuenmoorTask::State::stopped);
    EXPECT_TRUE(onMainRanOnMain);
    // The add was posted before the synchronous hop and so ran before it.
    EngineTest::render(*engine);
    EXPECT_EQ(engine->synthesizerCount(), 1);
}

// The engine is not rendered while the body runs, so the removal is set for one beat after engine
// time 0, at sample 24000. 375 blocks of 64 samples cover the samples before it, so the synth is
// still there, and the next block removes it.
TEST(QuenmoorRoutineConcurrency, RemoveAfterBeatsLandsOneBeatAfterTheEngineTimeOfTheHop) {
    InstalledExecutor main;
    auto engine = startedEngine();
    auto synth = EngineTest::constant(0.5);
    QuenmoorTask::run(engine, [&](QuenmoorRoutineContext& ctx) {
        ctx.add(synth);
        ctx.removeAfterBeats(synth, 1.0); // 24000 samples at 120 bpm and 48 kHz
        ctx.onMain([] {});                // both hops before it have run once it returns
    });
    EngineTest::render(*engine, 375);
    EXPECT_EQ(engine->synthesizerCount(), 1);
    EngineTest::render(*engine, 1);
    EXPECT_EQ(engine->synthesizerCount(), 0);
}

// 1e300 is finite, so the body's own check lets it through and the schedule fails later, in the
// hop. The error can no longer reach the body there and is printed instead.
TEST(QuenmoorRoutineConcurrency, AScheduleThatDoesNotFitIsPrintedOnTheMainThread) {
    InstalledExecutor main;
    auto engine = startedEngine();
    testing::internal::CaptureStdout();
    QuenmoorTask::run(engine, [&](QuenmoorRoutineContext& ctx) {
        ctx.scheduleAfter(EngineTest::constant(0.5), 1e300);
        // An empty synchronous hop as a barrier: once it returns, the schedule posted before it
        // has run and its message is in the capture.
        ctx.onMain([] {});
    });
    const auto printed = testing::internal::GetCapturedStdout();
    // Searching backwards from position 0 can only match at the very beginning, so this tests for
    // a prefix. The rest of the message is left open.
    EXPECT_EQ(printed.rfind("[Quenmoor] RoutineContext.schedule(after:) failed: ", 0), 0u) << printed;
}

TEST(QuenmoorRoutineConcurrency, AStopDuringASynchronousHopLetsItFinishAndTheNextWaitEndsTheBody) {
    InstalledExecutor main;
    auto engine = startedEngine();
    std::atomic<bool> hopFinished{false}, waitReturned{false};
    auto task = std::make_shared<QuenmoorTask>(
        [&](QuenmoorRoutineContext& ctx) {
            ctx.onMain([&] { hopFinished = true; });
            // Even a wait of zero seconds checks for the stop, and it ends the body here before
            // the flag is set.
            ctx.waitSeconds(0.0);
            waitReturned = true;
        },
        steadyRoutineTime());
    task->start(engine);
    // The hop waits for the main thread; the stop comes while it waits.
    ASSERT_TRUE(eventually([&] { return main.executor->pendingCount() == 1; }));
    task->stop();
    // Serves the hop that is still queued, which lets the body go on to its next wait.
    task->waitUntilComplete();
    EXPECT_TRUE(hopFinished);
    EXPECT_FALSE(waitReturned);
    EXPECT_EQ(task->state(), QuenmoorTask::State::stopped);
}

// On the wall clock: a body that busy-waits 0.2 s per step and waits 0.5 s wakes on the 0.5 s grid. Never
// early; late by at most what a loaded machine may add.
TEST(QuenmoorRoutineRealTime, BusyBodyWakesOnTheGridWithoutDrift) {
    InstalledExecutor main;
    auto engine = startedEngine();
    std::vector<double> wakes;
    QuenmoorTask task(
        [&](QuenmoorRoutineContext& ctx) {
            for (int step = 0; step < 4; ++step) {
                const auto busyUntil = std::chrono::steady_clock::now() + 200ms;
                // Spins instead of sleeping, so that the time is spent by the body itself and the
                // context knows nothing of it.
                while (std::chrono::steady_clock::now() < busyUntil) {
                }
                ctx.waitSeconds(0.5);
                wakes.push_back(ctx.now());
            }
        },
        steadyRoutineTime());
    task.start(engine);
    task.waitUntilComplete();
    ASSERT_EQ(wakes.size(), 4u);
    for (size_t step = 0; step < wakes.size(); ++step) {
        const double due = 0.5 * static_cast<double>(step + 1);
        // If waits counted from the call, the first wake would come near 0.7 and the fourth near
        // 2.8 instead of 2.0. The upper bound is loose because it depends on the load of the
        // machine.
        EXPECT_GE(wakes[step], due) << "wake " << step;
        EXPECT_LT(wakes[step], due + QuenmoorTest::lateBy(1.0)) << "wake " << step;
    }
}

TEST(QuenmoorRoutineRealTime, AOneSecondWaitPausedForTwoSecondsWakesAtThree) {
    using Clock = std::chrono::steady_clock;
    InstalledExecutor main;
    auto engine = startedEngine();
    // Written on the routine thread and read on the test thread, hence atomic. Clock readings are
    // stored as plain tick counts and turned back into time points below.
    std::atomic<Clock::rep> began{0}, wokeAt{0};
    std::atomic<double> nowAtWake{0};
    QuenmoorTask task(
        [&](QuenmoorRoutineContext& ctx) {
            began = Clock::now().time_since_epoch().count();
            ctx.waitSeconds(1.0);
            wokeAt = Clock::now().time_since_epoch().count();
            nowAtWake = ctx.now();
        },
        steadyRoutineTime());
    const auto startCalled = Clock::now();
    task.start(engine);
    std::this_thread::sleep_for(300ms);
    // Each call is bracketed by two readings, since the exact moment at which it takes effect lies
    // somewhere between them. The inner pair gives the shortest possible pause and the outer pair
    // the longest.
    const auto pauseCalled = Clock::now();
    task.pause();
    const auto pauseReturned = Clock::now();
    std::this_thread::sleep_for(2s);
    const auto resumeCalled = Clock::now();
    task.resume();
    const auto resumeReturned = Clock::now();
    task.waitUntilComplete();
    auto seconds = [](Clock::duration duration) { return std::chrono::duration<double>(duration).count(); };
    const Clock::time_point woke{Clock::duration(wokeAt.load())};
    // The wait counts only unpaused time, and the pause from the call of pause() to the call of resume(),
    // however late the routine's wait notices it: it ends no earlier than a second after the start plus
    // every moment the task was surely paused.
    EXPECT_GE(seconds(woke - startCalled), 1.0 + seconds(resumeCalled - pauseReturned));
    // Nor much later than a second after the body began plus the longest the pause can have lasted. The
    // start is measured inside the task, since a loaded machine may start its thread late.
    EXPECT_LT(seconds(woke - Clock::time_point{Clock::duration(began.load())}),
              1.0 + seconds(resumeReturned - pauseCalled) + QuenmoorTest::lateBy(1.0));
    // The task's own time leaves the pause out: about 1 s, although some 3 s have passed on the
    // clock.
    EXPECT_NEAR(nowAtWake, 1.0, 0.1);
}

TEST(QuenmoorRoutineConcurrency, WithoutAMainExecutorTheBodysHopsFailWithAClearError) {
    // No executor is installed in this test, and one left by earlier code is cleared, so each hop
    // has nowhere to go. It must fail with an error instead of waiting for a main thread that does
    // not serve it.
    setCurrentMainExecutor(nullptr);
    auto engine = startedEngine();
    auto synth = EngineTest::constant(0.5);
    const std::vector<std::pair<std::string, RoutineBody>> bodies = {
        {"RoutineContext.add", [&](QuenmoorRoutineContext& ctx) { ctx.add(synth); }},
        {"RoutineContext.remove", [&](QuenmoorRoutineContext& ctx) { ctx.remove(synth); }},
        {"RoutineContext.onMain", [&](QuenmoorRoutineContext& ctx) { ctx.onMain([] {}); }},
    };
    for (const auto& [what, body] : bodies) {
        testing::internal::CaptureStdout();
        auto task = std::make_shared<QuenmoorTask>(body);
        task->start(engine);
        // Works without an executor because the bodies fail before they post anything that would
        // have to be served.
        task->waitUntilComplete();
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed.rfind("[QuenmoorTask] body threw unexpected error: ", 0), 0u) << printed;
        // The message has to name the operation that failed and also the function that installs an
        // executor, so a user can tell what to call.
        EXPECT_NE(printed.find(what), std::string::npos) << printed;
        EXPECT_NE(printed.find("setCurrentMainExecutor"), std::string::npos) << printed;
        EXPECT_EQ(task->state(), QuenmoorTask::State::stopped);
    }
    // The refused add must not have reached the engine by another way.
    EXPECT_EQ(engine->synthesizerCount(), 0);
}
