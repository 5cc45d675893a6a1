// The Qt main executor: work posted from other threads runs on the application's thread in posting order,
// and a main thread that waits through runUntil() keeps serving it, so a worker that hops synchronously to
// the main thread cannot deadlock against it.

#include "QuenmoorLiveCompileUI/QtMainExecutor.hpp"

#include "QuenmoorSynth/platform/MainExecutor.hpp"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using namespace QuenmoorLiveCompileUI;
using namespace std::chrono_literals;

// The worker is joined before the main thread starts to wait, so all five posts are already queued
// when the first one is served.
TEST(QtMainExecutor, WorkPostedFromOtherThreadsRunsOnTheApplicationThreadInOrder) {
    auto executor = QuenmoorSynth::currentMainExecutor();
    ASSERT_NE(executor, nullptr);
    EXPECT_TRUE(executor->isMainThread());
    std::vector<int> order;
    std::atomic<bool> offMain{false};
    std::thread worker([&] {
        offMain = !executor->isMainThread();
        for (int i = 0; i < 5; ++i)
            executor->post([&order, i] {
                EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
                // `order` needs no lock: the worker only posts, and both the closures and the
                // predicate below run on the main thread.
                order.push_back(i);
            });
    });
    worker.join();
    EXPECT_TRUE(offMain);
    EXPECT_TRUE(executor->runUntil([&] { return order.size() == 5; }, 30s));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(QtMainExecutor, AWorkerThatHopsSynchronouslyIsServedWhileTheMainThreadWaits) {
    auto executor = QuenmoorSynth::currentMainExecutor();
    std::atomic<int> answer{0};
    // `runSync()` holds the worker until the main thread has run the closure, so `join()` must
    // come after `runUntil()`; the other way round each thread would wait for the other. The -1
    // for a wrong thread differs from the initial 0, so it ends the wait and fails the last check.
    std::thread worker(
        [&] { answer = executor->runSync([&] { return executor->isMainThread() ? 42 : -1; }); });
    EXPECT_TRUE(executor->runUntil([&] { return answer.load() != 0; }, 30s));
    worker.join();
    EXPECT_EQ(answer.load(), 42);
}

TEST(QtMainExecutor, PostedWorkIsDroppedWhenItsContextIsGone) {
    auto executor = QuenmoorSynth::currentMainExecutor();
    bool ranForGone = false;
    bool ranForAlive = false;
    auto alive = std::make_unique<QObject>();
    auto gone = std::make_unique<QObject>();
    const QPointer<QObject> aliveGuard(alive.get());
    const QPointer<QObject> goneGuard(gone.get());
    std::thread worker([&] {
        // The doomed post goes first. By the time `ranForAlive` is set, its turn has passed, so a
        // false `ranForGone` means dropped, not merely late.
        postToMainThread(goneGuard, [&] { ranForGone = true; });
        postToMainThread(aliveGuard, [&] { ranForAlive = true; });
    });
    worker.join();
    gone.reset();
    EXPECT_TRUE(executor->runUntil([&] { return ranForAlive; }, 30s));
    EXPECT_FALSE(ranForGone);
}
