/*
 * Drives ChangeNotifier through subscribe, notify and the Subscription handle that subscribe
 * returns. Callbacks leave their mark in captured counters or vectors, which the tests compare
 * after each notify. A handle ends its registration when it is destroyed, reassigned or
 * unsubscribed, and it may be moved, dropped from inside a callback or kept longer than the
 * notifier. The last test runs notify against subscribing and unsubscribing on a second thread.
 */
#include "QuenmoorSynth/platform/ChangeNotifier.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

using namespace QuenmoorSynth;

TEST(ChangeNotifier, SubscriptionEndsWithItsObject) {
    ChangeNotifier notifier;
    int calls = 0;
    {
        auto subscription = notifier.subscribe([&] { ++calls; });
        EXPECT_TRUE(subscription.isActive());
        notifier.notify();
        notifier.notify();
        EXPECT_EQ(notifier.subscriberCount(), 1u);
    }
    notifier.notify();
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(notifier.subscriberCount(), 0u);
}

TEST(ChangeNotifier, MovedSubscriptionKeepsListeningAndReassignmentEndsTheOld) {
    ChangeNotifier notifier;
    int first = 0, second = 0;
    ChangeNotifier::Subscription kept;
    {
        auto subscription = notifier.subscribe([&] { ++first; });
        // The moved-from handle is destroyed at the closing brace, and that must not end the
        // registration now held by `kept`.
        kept = std::move(subscription);
    }
    notifier.notify();
    // Assigning over a live handle ends the old registration, so the second notify raises `second`
    // to 1 and leaves `first` at 1.
    kept = notifier.subscribe([&] { ++second; });
    notifier.notify();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    kept.unsubscribe();
    // The repeated call checks that ending an already ended subscription does nothing.
    kept.unsubscribe();
    notifier.notify();
    EXPECT_EQ(second, 1);
    EXPECT_FALSE(kept.isActive());
}

TEST(ChangeNotifier, CallsInSubscriptionOrderOnTheNotifyingThread) {
    ChangeNotifier notifier;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    auto first = notifier.subscribe([&] {
        order.push_back(1);
        threads.push_back(std::this_thread::get_id());
    });
    auto second = notifier.subscribe([&] {
        order.push_back(2);
        threads.push_back(std::this_thread::get_id());
    });
    std::thread::id notifier_thread;
    std::thread([&] {
        notifier_thread = std::this_thread::get_id();
        // Callbacks run inside notify on this thread, so once it is joined the plain vectors can
        // be read without a lock.
        notifier.notify();
    }).join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(threads, (std::vector<std::thread::id>{notifier_thread, notifier_thread}));
}

TEST(ChangeNotifier, UnsubscribingInsideACallbackIsSafe) {
    ChangeNotifier notifier;
    std::vector<std::string> calls;
    std::optional<ChangeNotifier::Subscription> self, later, added;
    // The first subscriber ends itself and the one after it, and adds a new one.
    self = notifier.subscribe([&] {
        calls.push_back("self");
        self.reset(); // destroys the callback's own subscription while it runs
        // `later` is dropped before its turn in the same round, so it must not be called although
        // it was subscribed when notify began. `added` joins during that round and is first called
        // in the next one.
        later.reset();
        added = notifier.subscribe([&] { calls.push_back("added"); });
    });
    later = notifier.subscribe([&] { calls.push_back("later"); });
    notifier.notify();
    EXPECT_EQ(calls, (std::vector<std::string>{"self"}));
    notifier.notify();
    EXPECT_EQ(calls, (std::vector<std::string>{"self", "added"}));
    EXPECT_EQ(notifier.subscriberCount(), 1u);
}

TEST(ChangeNotifier, SubscriptionMayOutliveTheNotifier) {
    auto notifier = std::make_unique<ChangeNotifier>();
    auto subscription = notifier->subscribe([] {});
    notifier.reset();
    subscription.unsubscribe(); // must not touch the destroyed notifier
    EXPECT_FALSE(subscription.isActive());
}

TEST(ChangeNotifierConcurrency, SubscribersComeAndGoWhileOthersNotify) {
    ChangeNotifier notifier;
    std::atomic<int> stableCalls{0};
    auto stable = notifier.subscribe([&] { stableCalls.fetch_add(1); });
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        std::atomic<int> transient{0};
        for (int round = 0; round < 2000; ++round) {
            auto subscription = notifier.subscribe([&] { transient.fetch_add(1); });
        }
        stop = true;
    });
    int notifies = 0;
    while (!stop) {
        notifier.notify();
        ++notifies;
    }
    churn.join();
    // The long-lived subscriber gets exactly one call per notify, however the list changes
    // meanwhile. This also holds if the other thread finishes before the first notify, with 0 on
    // both sides.
    EXPECT_EQ(stableCalls.load(), notifies);
    EXPECT_EQ(notifier.subscriberCount(), 1u);
}
