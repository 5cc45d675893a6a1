#include "QuenmoorSynth/platform/SerialQueue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include <pthread.h>

using namespace QuenmoorSynth;
using namespace std::chrono_literals;

namespace {
/// Waits until `done` holds, polling every millisecond, for at most `timeout`: timers on a loaded machine
/// run late, so tests wait for what they need instead of counting what happened within a fixed sleep.
template <class Done>
bool eventually(Done&& done, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}
} // namespace

TEST(SerialQueue, ThreadNamesFitTheKernelLimit) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"quenmoor.free", "quenmoor.free"},          {"quenmoor.autofree", "autofree"},
        {"quenmoor.osc.listener", "osc.listener"},   {"com.quenmoor.diskin", "quenmoor.diskin"},
        {"quenmoor.sourcekit-lsp.reader", "reader"}, {"averyveryverylonglabelwithoutdots", "averyveryverylo"},
        {"quenmoor.ééééééééé", "quenmoor.ééé"}, // no tail fits: cut between characters
    };
    for (const auto& [label, name] : cases) {
        const std::string shortName = SerialQueue::threadNameForLabel(label);
        EXPECT_LE(shortName.size(), 15u) << label;
        EXPECT_EQ(shortName, name) << label;
    }
}

TEST(SerialQueueConcurrency, TasksRunInOrderOnOneNamedThread) {
    SerialQueue queue("quenmoor.autofree", QualityOfService::utility);
    EXPECT_EQ(queue.label(), "quenmoor.autofree");
    std::vector<int> order;
    std::set<std::thread::id> threads;
    for (int task = 0; task < 100; ++task)
        queue.async([&, task] {
            order.push_back(task);
            threads.insert(std::this_thread::get_id());
        });
    char osName[16] = {};
    bool current = false;
    queue.sync([&] {
        pthread_getname_np(pthread_self(), osName, sizeof osName);
        current = queue.isCurrent();
    });
    ASSERT_EQ(order.size(), 100u);
    for (int task = 0; task < 100; ++task)
        EXPECT_EQ(order[task], task);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    EXPECT_STREQ(osName, "autofree");
    EXPECT_TRUE(current);
    EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueueConcurrency, SyncPassesFailuresToTheCaller) {
    SerialQueue queue("quenmoor.test", QualityOfService::standard);
    EXPECT_THROW(queue.sync([] { throw std::runtime_error("failed on the queue"); }), std::runtime_error);
    // In place from the queue's own thread, so a nested sync cannot deadlock.
    int nested = 0;
    queue.sync([&] { queue.sync([&] { nested = 1; }); });
    EXPECT_EQ(nested, 1);
}

TEST(SerialQueueConcurrency, DestructionRunsTasksPostedBefore) {
    std::atomic<int> ran{0};
    {
        SerialQueue queue("quenmoor.test", QualityOfService::background);
        queue.async([] { std::this_thread::sleep_for(20ms); });
        for (int task = 0; task < 50; ++task)
            queue.async([&] { ++ran; });
    }
    EXPECT_EQ(ran.load(), 50);
}

TEST(SerialQueueConcurrency, DestroyedFromItsOwnTask) {
    auto queue = std::make_shared<SerialQueue>("quenmoor.test", QualityOfService::standard);
    std::promise<void> allPosted, destroyed;
    std::atomic<bool> laterTaskRan{false};
    queue->async([posted = allPosted.get_future().share()] { posted.wait(); });
    queue->async([&] {
        queue.reset();
        destroyed.set_value();
    });
    queue->async([&] { laterTaskRan = true; });
    allPosted.set_value();
    // The later task was posted before destruction began, so it still runs.
    ASSERT_EQ(destroyed.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(eventually([&] { return laterTaskRan.load(); }));
}

TEST(SerialQueueConcurrency, RepeatingTimerFiresAtItsIntervalUntilCancelled) {
    SerialQueue queue("quenmoor.free", QualityOfService::background);
    std::atomic<int> fires{0};
    const auto start = SerialQueue::Clock::now();
    const auto timer = queue.scheduleRepeatingTimer(start + 5ms, 5ms, [&] { ++fires; });
    ASSERT_TRUE(eventually([&] { return fires.load() >= 5; }));
    queue.cancelTimer(timer);
    queue.sync([] {}); // a fire under way has finished
    const int atCancel = fires.load();
    // Under a sanitizer or on a loaded machine fewer fire (late fires coalesce), but never more than the
    // deadlines that passed before the cancel.
    EXPECT_LE(atCancel, (SerialQueue::Clock::now() - start) / 5ms);
    // Nothing fires after the cancel (a wait that can only let a fault through, never fail a good run).
    std::this_thread::sleep_for(40ms);
    queue.sync([] {});
    EXPECT_EQ(fires.load(), atCancel);
}

TEST(SerialQueueConcurrency, TimersKeepTheirOwnIntervalsAndFirstDeadlines) {
    SerialQueue queue("quenmoor.test", QualityOfService::standard);
    std::atomic<int> fast{0}, slow{0}, late{0};
    const auto now = SerialQueue::Clock::now();
    const auto fastTimer = queue.scheduleRepeatingTimer(now, 4ms, [&] { ++fast; });
    const auto slowTimer = queue.scheduleRepeatingTimer(now, 40ms, [&] { ++slow; });
    const auto lateTimer = queue.scheduleRepeatingTimer(now + 1h, 1ms, [&] { ++late; });
    ASSERT_TRUE(eventually([&] { return slow.load() >= 3 && fast.load() >= 10; }));
    queue.cancelTimer(fastTimer);
    queue.cancelTimer(slowTimer);
    queue.cancelTimer(lateTimer);
    queue.cancelTimer(lateTimer); // twice is harmless
    queue.sync([] {});
    // Each timer fires at most once per interval of its own, however late the queue ran.
    const auto elapsed = SerialQueue::Clock::now() - now;
    EXPECT_LE(slow.load(), elapsed / 40ms + 1);
    EXPECT_LE(fast.load(), elapsed / 4ms + 1);
    EXPECT_EQ(late.load(), 0);
}

TEST(SerialQueueConcurrency, TimerCancelledFromItsOwnHandlerStops) {
    SerialQueue queue("quenmoor.test", QualityOfService::standard);
    std::atomic<int> fires{0};
    SerialQueue::TimerID timer = 0;
    std::promise<void> scheduled;
    auto scheduledFuture = scheduled.get_future().share();
    timer = queue.scheduleRepeatingTimer(SerialQueue::Clock::now(), 1ms, [&, scheduledFuture] {
        scheduledFuture.wait();
        if (++fires == 3) queue.cancelTimer(timer);
    });
    scheduled.set_value();
    ASSERT_TRUE(eventually([&] { return fires.load() >= 3; }));
    // No fourth fire follows (a wait that can only let a fault through, never fail a good run).
    std::this_thread::sleep_for(20ms);
    queue.sync([] {});
    EXPECT_EQ(fires.load(), 3);
}
