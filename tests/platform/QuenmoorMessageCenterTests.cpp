/*
 * Exercises a bounded message log that drops its oldest entries when full and announces changes
 * through two notifiers, one for the messages and one for the capacity. Tests that count
 * notifications attach an Observer to the center and compare its counters after each step. The
 * shared center outlives its test, so it is cleared before and after use; the other tests build a
 * center of their own.
 */
#include "QuenmoorSynth/platform/QuenmoorMessageCenter.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace QuenmoorSynth;

namespace {
// Counts the notifications of one center's two observable properties.
struct Observer {
    // Both callbacks capture this, so an Observer must stay where it was built. The tests declare
    // it after the center, so it is destroyed first.
    explicit Observer(QuenmoorMessageCenter& center)
        : messages(center.messagesChanged().subscribe([this] { ++messageChanges; }))
        , capacity(center.capacityChanged().subscribe([this] { ++capacityChanges; })) {}
    // The counters stand before the subscriptions, so they are initialized before a callback can
    // be registered and destroyed after the subscriptions are gone.
    int messageChanges = 0;
    int capacityChanges = 0;
    ChangeNotifier::Subscription messages;
    ChangeNotifier::Subscription capacity;
};
} // namespace

TEST(QuenmoorMessageCenter, SharedCenterKeepsTheNewest200) {
    auto& center = QuenmoorMessageCenter::shared();
    EXPECT_EQ(&center, &QuenmoorMessageCenter::shared());
    EXPECT_EQ(QuenmoorMessageCenter::defaultCapacity, 200);
    center.clear();
    ASSERT_EQ(center.capacity(), 200);
    // One post more than fits: message 1 is dropped, and message 2 becomes the oldest.
    for (int post = 1; post <= 201; ++post)
        center.info("message " + std::to_string(post));
    const auto messages = center.messages();
    ASSERT_EQ(messages.size(), 200u);
    EXPECT_EQ(messages.front().text, "message 2");
    EXPECT_EQ(messages.back().text, "message 201");
    // Equal timestamps are allowed, since two quick posts can fall on the same clock tick.
    for (std::size_t index = 1; index < messages.size(); ++index)
        ASSERT_LE(messages[index - 1].timestamp, messages[index].timestamp);
    center.clear();
}

TEST(QuenmoorMessageCenter, LoweringTheCapacityKeepsTheNewestAndNotifiesBoth) {
    QuenmoorMessageCenter center(200);
    for (int post = 1; post <= 50; ++post)
        center.warning("message " + std::to_string(post));
    // Subscribed after the 50 posts, so the counters see only the capacity changes.
    Observer observer(center);
    // Dropping 40 of the 50 messages leaves 41 to 50, and the whole trim is announced once, not
    // once per dropped message.
    center.setCapacity(10);
    EXPECT_EQ(center.capacity(), 10);
    const auto messages = center.messages();
    ASSERT_EQ(messages.size(), 10u);
    EXPECT_EQ(messages.front().text, "message 41");
    EXPECT_EQ(messages.back().text, "message 50");
    EXPECT_EQ(observer.capacityChanges, 1);
    EXPECT_EQ(observer.messageChanges, 1);

    // The same value again notifies nobody; a larger one only the capacity.
    center.setCapacity(10);
    EXPECT_EQ(observer.capacityChanges, 1);
    EXPECT_EQ(observer.messageChanges, 1);
    center.setCapacity(20);
    EXPECT_EQ(observer.capacityChanges, 2);
    EXPECT_EQ(observer.messageChanges, 1);
    EXPECT_EQ(center.messages().size(), 10u);
}

TEST(QuenmoorMessageCenter, TiersAndSources) {
    QuenmoorMessageCenter center(5);
    center.info("a", "QuenmoorMessageContext.set");
    center.warning("b");
    center.error("c");
    center.post(QuenmoorMessageTier::warning, "d", "EventList");
    const auto messages = center.messages();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0].tier, QuenmoorMessageTier::info);
    EXPECT_EQ(messages[0].source, "QuenmoorMessageContext.set");
    EXPECT_EQ(messages[1].tier, QuenmoorMessageTier::warning);
    // A post without a source holds no value, rather than an empty text.
    EXPECT_EQ(messages[1].source, std::nullopt);
    EXPECT_EQ(messages[2].tier, QuenmoorMessageTier::error);
    EXPECT_EQ(messages[3].source, "EventList");
    EXPECT_EQ(allQuenmoorMessageTiers[0], QuenmoorMessageTier::info);
    EXPECT_EQ(allQuenmoorMessageTiers[1], QuenmoorMessageTier::warning);
    EXPECT_EQ(allQuenmoorMessageTiers[2], QuenmoorMessageTier::error);
}

TEST(QuenmoorMessageCenter, CapacityZeroKeepsTheLogEmpty) {
    // The constructor does not accept 0, so the center starts at 3 and reaches 0 through
    // setCapacity.
    QuenmoorMessageCenter center(3);
    center.info("before");
    Observer observer(center);
    center.setCapacity(0);
    EXPECT_TRUE(center.messages().empty());
    for (int post = 0; post < 3; ++post) {
        center.info("dropped");
        EXPECT_TRUE(center.messages().empty());
    }
    EXPECT_EQ(observer.capacityChanges, 1);
    EXPECT_EQ(observer.messageChanges, 4); // the trim, then one per post
}

TEST(QuenmoorMessageCenter, EqualTextsAreDifferentMessages) {
    QuenmoorMessageCenter center(10);
    center.info("same");
    center.info("same");
    const auto messages = center.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_NE(messages[0].id, messages[1].id);
    EXPECT_NE(messages[0], messages[1]);
    EXPECT_EQ(messages[0], messages[0]);
    // The length of UUID text: 32 hex digits and 4 hyphens.
    EXPECT_EQ(messages[0].id.size(), 36u);
}

TEST(QuenmoorMessageCenter, ClearAnnouncesEvenWhenEmpty) {
    QuenmoorMessageCenter center(10);
    Observer observer(center);
    center.clear();
    EXPECT_EQ(observer.messageChanges, 1);
    center.info("x");
    center.clear();
    // One for the clear of the empty log, one for the post and one for the second clear.
    EXPECT_EQ(observer.messageChanges, 3);
    EXPECT_TRUE(center.messages().empty());
    EXPECT_EQ(observer.capacityChanges, 0);
}

TEST(QuenmoorMessageCenterDeathTest, CapacityBelowTheMinimumStops) {
    EXPECT_DEATH(QuenmoorMessageCenter(0), "capacity of at least 1");
    QuenmoorMessageCenter center(1);
    // The limits differ: construction needs at least 1, while a later change may go down to 0 but
    // not below. Each death check runs its statement in a child process, so this test carries on.
    EXPECT_DEATH(center.setCapacity(-1), "cannot be negative");
}
