/*
 * Covers work handed to the main thread, first through ManualMainExecutor directly and then
 * through dispatchToMainActor, which uses the currently installed executor. Posted closures wait
 * in a queue until a test pumps it with runPending or runUntil, and the pumping thread counts as
 * the main thread. runSync runs in place on that thread, while on another thread it blocks until
 * its closure has been pumped or dropped. The dispatch tests share the process-wide executor
 * setting, so they install and clear it around themselves.
 */
#include "QuenmoorSynth/platform/EngineAddError.hpp"
#include "QuenmoorSynth/platform/MainThreadDispatch.hpp"
#include "QuenmoorSynth/platform/ManualMainExecutor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace QuenmoorSynth;
using namespace std::chrono_literals;

namespace {
// Installs a fresh manual executor for one test and uninstalls it afterwards.
class InstalledExecutor {
public:
    InstalledExecutor()
        : executor(std::make_shared<ManualMainExecutor>()) {
        setCurrentMainExecutor(executor);
    }
    // Clears the process-wide setting so that a later test does not post into this test's
    // executor.
    ~InstalledExecutor() { setCurrentMainExecutor(nullptr); }
    std::shared_ptr<ManualMainExecutor> executor;
};
} // namespace

TEST(ManualMainExecutor, RunsPostedWorkInOrderOnlyWhenPumped) {
    ManualMainExecutor executor;
    std::vector<int> order;
    for (int item = 0; item < 5; ++item)
        executor.post([&order, item] { order.push_back(item); });
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(executor.pendingCount(), 5);
    EXPECT_EQ(executor.runPending(), 5);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(executor.runPending(), 0);
}

TEST(ManualMainExecutor, WorkPostedWhileRunningWaitsForTheNextPump) {
    ManualMainExecutor executor;
    std::vector<int> order;
    executor.post([&] {
        order.push_back(1);
        executor.post([&] { order.push_back(3); });
    });
    executor.post([&] { order.push_back(2); });
    // The pump handles the two items queued when it began and not the one posted meanwhile, so it
    // returns 2 and the value 3 waits for the next call. Work that keeps posting itself therefore
    // cannot hold a pump forever.
    EXPECT_EQ(executor.runPending(), 2);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(executor.runPending(), 1);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(ManualMainExecutor, RunSyncOnTheMainThreadRunsInPlace) {
    ManualMainExecutor executor;
    EXPECT_TRUE(executor.isMainThread());
    EXPECT_EQ(executor.runSync([] { return 42; }), 42);
    // Nothing was queued, so the result above came from a direct call. Queuing it and waiting on
    // this same thread would never end, as nobody else pumps.
    EXPECT_EQ(executor.pendingCount(), 0);
    EXPECT_THROW(executor.runSync([] { throw std::runtime_error("no"); }), std::runtime_error);
}

TEST(MainExecutorConcurrency, PumpingThreadIsTheMainThread) {
    ManualMainExecutor executor;
    std::vector<std::thread::id> ranOn;
    std::vector<bool> sawMain;
    for (int item = 0; item < 3; ++item)
        executor.post([&] {
            ranOn.push_back(std::this_thread::get_id());
            sawMain.push_back(executor.isMainThread());
        });
    std::thread::id pumper;
    std::thread([&] {
        pumper = std::this_thread::get_id();
        executor.runPending();
    }).join();
    ASSERT_EQ(ranOn.size(), 3u);
    for (std::size_t item = 0; item < ranOn.size(); ++item) {
        EXPECT_EQ(ranOn[item], pumper);
        EXPECT_TRUE(sawMain[item]);
    }
    // The role moved to the thread that pumped, so the thread that created the executor no longer
    // counts as main, although it does before any pumping.
    EXPECT_FALSE(executor.isMainThread());
}

TEST(MainExecutorConcurrency, RunSyncFromAWorkerWaitsForThePumpAndReturnsTheResult) {
    ManualMainExecutor executor;
    std::atomic<bool> finished{false};
    std::thread::id ranOn;
    int result = 0;
    bool failurePassedThrough = false;
    std::thread worker([&] {
        result = executor.runSync([&] {
            ranOn = std::this_thread::get_id();
            return 7;
        });
        try {
            executor.runSync([] { throw std::runtime_error("refused"); });
        } catch (const std::runtime_error& error) {
            // The exception is thrown on the pumping thread but must reach the worker with its
            // type and message intact.
            failurePassedThrough = std::string(error.what()) == "refused";
        }
        finished = true;
    });
    // Both runSync calls are served from inside this wait. Joining the worker first would
    // deadlock, because it would be waiting for a pump that never comes. `finished` is set last,
    // so it covers both calls.
    EXPECT_TRUE(executor.runUntil([&] { return finished.load(); }, 10s));
    worker.join();
    EXPECT_EQ(result, 7);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(failurePassedThrough);
}

TEST(MainExecutorConcurrency, RunSyncWaiterIsReleasedWhenTheExecutorDropsItsWork) {
    auto executor = std::make_shared<ManualMainExecutor>();
    bool threw = false;
    std::thread worker([&] {
        try {
            executor->runSync([] {});
        } catch (const MainExecutorError&) {
            threw = true;
        }
    });
    // Waits until the worker's closure is in the queue, so that the executor is destroyed with
    // work still pending.
    while (executor->pendingCount() == 0)
        std::this_thread::sleep_for(1ms);
    // Destroying the executor drops the closure without running it. The blocked runSync must then
    // throw MainExecutorError, or the join below would hang.
    executor.reset();
    worker.join();
    EXPECT_TRUE(threw);
}

TEST(MainExecutorConcurrency, AnExecutorThatCannotServeInsideACallStillWaitsForTheCondition) {
    // An executor with only the required members: runUntil() waits without serving anything.
    class Bare final : public MainExecutor {
    public:
        // Counts the closure and discards it, so a runUntil that relied on posted work would show
        // up in `posted`.
        void post(std::function<void()>) override { ++posted; }
        bool isMainThread() const noexcept override { return true; }
        int posted = 0;
    } bare;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        std::this_thread::sleep_for(20ms);
        done = true;
    });
    EXPECT_TRUE(bare.runUntil([&] { return done.load(); }, std::chrono::milliseconds(20000)));
    worker.join();
    // A condition that never becomes true makes runUntil give up after its timeout and return
    // false.
    EXPECT_FALSE(bare.runUntil([] { return false; }, std::chrono::milliseconds(10)));
    EXPECT_EQ(bare.posted, 0);
}

TEST(MainThreadDispatch, RunsLaterNeverInPlaceInPostingOrder) {
    InstalledExecutor installed;
    std::vector<int> order;
    dispatchToMainActor("Test.first", [&] { order.push_back(1); });
    dispatchToMainActor("Test.second", [&] { order.push_back(2); });
    EXPECT_TRUE(order.empty());
    // From inside main-thread work too: the inner closure runs after the current item.
    installed.executor->post([&] {
        // Dispatched before 3 is recorded, yet 4 comes after it and only in the second pump,
        // because dispatch queues even when it is called on the main thread.
        dispatchToMainActor("Test.inner", [&] { order.push_back(4); });
        order.push_back(3);
    });
    installed.executor->runPending();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    installed.executor->runPending();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(MainThreadDispatch, ThrowingClosurePrintsExactlyOneLine) {
    InstalledExecutor installed;
    const auto pendingQueueFull = EngineAddError::pendingQueueFull();
    struct Case {
        std::string label;
        std::function<void()> closure;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"RoutineContext.add", [=] { throw pendingQueueFull; },
         "[Quenmoor] RoutineContext.add failed: " + pendingQueueFull.description() + "\n"},
        {"RoutineContext.schedule(at:)", [] { throw std::runtime_error("late"); },
         "[Quenmoor] RoutineContext.schedule(at:) failed: late\n"},
        {"RoutineContext.schedule(after:)", [] {}, ""},
    };
    for (const auto& testCase : cases) {
        dispatchToMainActor(testCase.label, testCase.closure);
        // Capture begins after the dispatch, so the expected text has to be printed while the
        // closure is being run.
        testing::internal::CaptureStdout();
        // A closure that throws still counts as one item run, and its exception ends in the
        // printed line instead of leaving runPending.
        EXPECT_EQ(installed.executor->runPending(), 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), testCase.expected) << testCase.label;
    }
}

TEST(MainThreadDispatch, SerialQueueCarriesLabelAndQuality) {
    auto queue = makeSerialQueue("quenmoor.autofree", QualityOfService::utility);
    EXPECT_EQ(queue->label(), "quenmoor.autofree");
    EXPECT_EQ(queue->qos(), QualityOfService::utility);
}

TEST(MainThreadDispatch, WithoutAnInstalledExecutorTheCallIsRefusedWithAClearError) {
    // Makes the starting state explicit, so the test does not depend on what ran before it.
    setCurrentMainExecutor(nullptr);
    bool ran = false;
    try {
        dispatchToMainActor("RoutineContext.add", [&] { ran = true; });
        ADD_FAILURE() << "posted without an executor";
    } catch (const MainExecutorMissingError& error) {
        // The message has to name both the refused call, by its label, and the function that
        // installs an executor.
        EXPECT_NE(std::string(error.what()).find("RoutineContext.add"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find("setCurrentMainExecutor"), std::string::npos);
    }
    // Installed later, the executor has nothing of the refused call.
    InstalledExecutor installed;
    // A count of 0 shows that the refused closure was not kept somewhere and handed to the
    // executor installed afterwards.
    EXPECT_EQ(installed.executor->runPending(), 0);
    EXPECT_FALSE(ran);
}
