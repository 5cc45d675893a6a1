// What waits for a MIDI client's handlers when they fall behind: a full queue keeps every note and
// channel-mode message, the newest value of each controller, bend and pressure, and drops the rest, counting
// all it gives up.

#include "QuenmoorSynth/control/MIDIBacklog.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

using namespace QuenmoorSynth;

namespace {

const MIDIBacklog::Handlers noHandlers =
    std::make_shared<const std::vector<std::pair<uint64_t, MIDIBacklog::Handler>>>();

std::vector<MIDIMessage> drain(MIDIBacklog& backlog) {
    std::vector<MIDIMessage> messages;
    while (std::optional<MIDIBacklog::Entry> entry = backlog.pop())
        messages.push_back(entry->message);
    return messages;
}

/// Notes held down once `messages` are played in order: note-ons less note-offs, per channel and key.
std::map<std::pair<int, int>, int> keysDown(const std::vector<MIDIMessage>& messages) {
    std::map<std::pair<int, int>, int> down;
    for (const MIDIMessage& message : messages) {
        const std::pair key{int(message.channel()), int(message.note())};
        if (message.kind() == MIDIMessage::Kind::noteOn) ++down[key];
        if (message.kind() == MIDIMessage::Kind::noteOff && --down[key] == 0) down.erase(key);
    }
    return down;
}

} // namespace

TEST(MIDIBacklog, ADrainStartsWithTheFirstMessageAndEndsWhenTheQueueIsEmpty) {
    MIDIBacklog backlog(4, 1 << 20);
    EXPECT_TRUE(backlog.push(MIDIMessage::noteOn(0, 60, 100), noHandlers));
    EXPECT_FALSE(backlog.push(MIDIMessage::noteOff(0, 60, 0), noHandlers)); // the drain under way takes it
    EXPECT_EQ(drain(backlog), (std::vector{MIDIMessage::noteOn(0, 60, 100), MIDIMessage::noteOff(0, 60, 0)}));
    EXPECT_TRUE(backlog.push(MIDIMessage::clock(), noHandlers)); // the drain ended: a new one starts
    EXPECT_EQ(backlog.droppedCount(), 0u);
}

// Controller streams of 10 and 100 messages (each of a wheel, a bend and a key's pressure) with every note,
// in both orders, through a queue of 64 whose handler takes one message for every three that arrive: every
// note arrives, no key stays down, and each controller's last value is the last one handled.
TEST(MIDIBacklog, AFullQueueKeepsEveryNoteAndTheNewestControllerValues) {
    struct Case {
        size_t controllersPerNote;
        bool noteOffsFirst;
    };
    for (const Case c : {Case{10, false}, Case{10, true}, Case{100, false}, Case{100, true}}) {
        SCOPED_TRACE(testing::Message() << c.controllersPerNote << (c.noteOffsFirst ? " offs first" : ""));
        MIDIBacklog backlog(64, 1 << 20);
        std::vector<MIDIMessage> sent, handled;
        const auto send = [&](MIDIMessage message) {
            sent.push_back(message);
            backlog.push(std::move(message), noHandlers);
            if (sent.size() % 3 == 0)
                if (std::optional<MIDIBacklog::Entry> entry = backlog.pop())
                    handled.push_back(entry->message);
        };
        constexpr int notes = 467;
        for (int n = 0; n < notes; ++n) {
            const auto note = uint8_t(n % 128);
            if (c.noteOffsFirst && n > 0) send(MIDIMessage::noteOff(0, uint8_t((n - 1) % 128), 0));
            for (size_t i = 0; i < c.controllersPerNote; ++i) {
                send(MIDIMessage::controlChange(0, 1, uint8_t((n + i) % 128)));         // mod wheel
                send(MIDIMessage::pitchBend(0, int16_t(n * 7 + int(i))));               // bend
                send(MIDIMessage::polyAftertouch(1, uint8_t(i % 4), uint8_t(n % 128))); // MPE-like pressure
            }
            send(MIDIMessage::noteOn(0, note, 100));
            if (!c.noteOffsFirst) send(MIDIMessage::noteOff(0, note, 0));
        }
        if (c.noteOffsFirst) send(MIDIMessage::noteOff(0, uint8_t((notes - 1) % 128), 0));

        for (const MIDIMessage& message : drain(backlog))
            handled.push_back(message);
        EXPECT_TRUE(keysDown(handled).empty());
        size_t ons = 0, offs = 0;
        for (const MIDIMessage& message : handled) {
            ons += message.kind() == MIDIMessage::Kind::noteOn;
            offs += message.kind() == MIDIMessage::Kind::noteOff;
        }
        EXPECT_EQ(ons, size_t(notes));
        EXPECT_EQ(offs, size_t(notes));
        // The notes keep their order among themselves.
        std::vector<MIDIMessage> sentNotes, handledNotes;
        for (const MIDIMessage& message : sent)
            if (message.kind() == MIDIMessage::Kind::noteOn || message.kind() == MIDIMessage::Kind::noteOff)
                sentNotes.push_back(message);
        for (const MIDIMessage& message : handled)
            if (message.kind() == MIDIMessage::Kind::noteOn || message.kind() == MIDIMessage::Kind::noteOff)
                handledNotes.push_back(message);
        EXPECT_EQ(handledNotes, sentNotes);
        // The newest value of each continuous controller is the last one handled.
        const auto lastOf = [](const std::vector<MIDIMessage>& messages, auto&& matches) {
            std::optional<MIDIMessage> last;
            for (const MIDIMessage& message : messages)
                if (matches(message)) last = message;
            return last;
        };
        const auto wheel = [](const MIDIMessage& m) {
            return m.kind() == MIDIMessage::Kind::controlChange && m.controller() == 1;
        };
        const auto bend = [](const MIDIMessage& m) { return m.kind() == MIDIMessage::Kind::pitchBend; };
        const auto keyPressure = [](const MIDIMessage& m) {
            return m.kind() == MIDIMessage::Kind::polyAftertouch && m.note() == 2;
        };
        EXPECT_EQ(lastOf(handled, wheel), lastOf(sent, wheel));
        EXPECT_EQ(lastOf(handled, bend), lastOf(sent, bend));
        EXPECT_EQ(lastOf(handled, keyPressure), lastOf(sent, keyPressure));
        // Every message is handled or counted.
        EXPECT_EQ(handled.size() + backlog.droppedCount(), sent.size());
        EXPECT_GT(backlog.droppedCount(), 0u);
    }
}

TEST(MIDIBacklog, AFullQueueDropsWhatActsInSequenceAndKeepsChannelMode) {
    MIDIBacklog backlog(4, 1 << 20);
    for (uint8_t note = 60; note < 64; ++note)
        backlog.push(MIDIMessage::noteOn(0, note, 100), noHandlers);
    // Full of notes: program changes, clocks, parameter numbers and data entry are dropped; a note finds
    // nothing it may take the place of and is dropped too; channel mode likewise.
    for (const MIDIMessage& message :
         {MIDIMessage::programChange(0, 5), MIDIMessage::clock(), MIDIMessage::controlChange(0, 101, 0),
          MIDIMessage::controlChange(0, 6, 2), MIDIMessage::controlChange(0, 0, 1),
          MIDIMessage::noteOn(0, 70, 1), MIDIMessage::controlChange(0, 123, 0)})
        backlog.push(message, noHandlers);
    EXPECT_EQ(backlog.droppedCount(), 7u);
    EXPECT_EQ(drain(backlog).size(), 4u);

    // Behind a full queue of a mod wheel and a program change, all notes off takes the place of the oldest
    // message that is not a note, and the wheel's newest value replaces its waiting one.
    backlog.push(MIDIMessage::controlChange(0, 1, 10), noHandlers);
    backlog.push(MIDIMessage::programChange(0, 3), noHandlers);
    backlog.push(MIDIMessage::noteOn(0, 60, 100), noHandlers);
    backlog.push(MIDIMessage::controlChange(0, 7, 90), noHandlers);
    backlog.push(MIDIMessage::controlChange(0, 1, 20), noHandlers);  // full: replaces value 10
    backlog.push(MIDIMessage::controlChange(0, 123, 0), noHandlers); // full: drops the wheel, the oldest
    EXPECT_EQ(drain(backlog),
              (std::vector{MIDIMessage::programChange(0, 3), MIDIMessage::noteOn(0, 60, 100),
                           MIDIMessage::controlChange(0, 7, 90), MIDIMessage::controlChange(0, 123, 0)}));
    EXPECT_EQ(backlog.droppedCount(), 7u + 2u);
}

TEST(MIDIBacklog, TheByteBoundMakesRoomForANoteByDroppingSystemExclusiveData) {
    const MIDIMessage big = MIDIMessage::sysex(std::vector<uint8_t>(1000, 0x11));
    const size_t bound = 2 * MIDIBacklog::weight(big) + MIDIBacklog::weight(MIDIMessage::clock());
    MIDIBacklog backlog(100, bound);
    backlog.push(big, noHandlers);
    backlog.push(big, noHandlers);
    backlog.push(big, noHandlers); // past the byte bound: dropped
    EXPECT_EQ(backlog.droppedCount(), 1u);
    EXPECT_LE(backlog.queuedBytes(), bound);
    backlog.push(MIDIMessage::noteOff(2, 40, 0), noHandlers); // fits
    backlog.push(MIDIMessage::noteOff(2, 41, 0), noHandlers); // takes the first message's room
    EXPECT_EQ(backlog.droppedCount(), 2u);
    EXPECT_LE(backlog.queuedBytes(), bound);
    EXPECT_EQ(drain(backlog),
              (std::vector{big, MIDIMessage::noteOff(2, 40, 0), MIDIMessage::noteOff(2, 41, 0)}));
}

TEST(MIDIBacklog, DiscardEmptiesTheQueueAndEndsTheDrain) {
    MIDIBacklog backlog(4, 1 << 20);
    EXPECT_TRUE(backlog.push(MIDIMessage::noteOn(0, 60, 100), noHandlers));
    backlog.push(MIDIMessage::controlChange(0, 1, 3), noHandlers);
    backlog.discard();
    EXPECT_EQ(backlog.queuedMessages(), 0u);
    EXPECT_EQ(backlog.queuedBytes(), 0u);
    EXPECT_TRUE(drain(backlog).empty());
    EXPECT_EQ(backlog.droppedCount(), 0u);
    // A full queue after the discard queues a new wheel value as itself.
    for (uint8_t note = 60; note < 64; ++note)
        backlog.push(MIDIMessage::noteOn(0, note, 100), noHandlers);
    backlog.push(MIDIMessage::controlChange(0, 1, 9), noHandlers);
    EXPECT_EQ(drain(backlog).back(), MIDIMessage::controlChange(0, 1, 9));
}

// A queue full of notes while its handlers stall, fed controller values and notes in turn: each controller
// joins past the bound and the next note gives it up. The slots given up are taken out as it goes, so what
// the queue holds stays near its bound, and what it hands on afterwards is unchanged: the notes it kept, in
// order.
TEST(MIDIBacklog, AQueueThatStaysFullWhileItsHandlersStallHoldsNoMoreThanItsBound) {
    const size_t bound = 64;
    MIDIBacklog backlog(bound, 1 << 20);
    for (size_t i = 0; i < bound; ++i)
        backlog.push(MIDIMessage::noteOn(0, uint8_t(i % 128), 100), noHandlers);
    for (int i = 0; i < 100 * int(bound); ++i) {
        backlog.push(MIDIMessage::controlChange(0, 1, uint8_t(i % 128)), noHandlers);
        backlog.push(MIDIMessage::noteOff(0, uint8_t(i % 128), 0), noHandlers);
        ASSERT_LE(backlog.heldSlots(), 2 * bound + 2) << i;
    }
    EXPECT_EQ(backlog.queuedMessages(), bound);
    const std::vector<MIDIMessage> handed = drain(backlog);
    ASSERT_EQ(handed.size(), bound);
    for (size_t i = 0; i < bound; ++i)
        EXPECT_EQ(handed[i], MIDIMessage::noteOn(0, uint8_t(i % 128), 100)) << i;
    EXPECT_EQ(backlog.heldSlots(), 0u);
}
