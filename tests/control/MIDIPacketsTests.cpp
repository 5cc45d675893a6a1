// Packet words and bytes of MIDI messages: the decoder's walk over words and its system-exclusive
// accumulator (with the cap), the words of outgoing messages, and the byte-stream parser of incoming JACK
// events.

#include "QuenmoorSynth/control/MIDIPackets.hpp"

#include <gtest/gtest.h>

#include <vector>

using QuenmoorSynth::MIDIByteStreamParser;
using QuenmoorSynth::MIDIMessage;
using QuenmoorSynth::MIDIPacketDecoder;

namespace {

// Takes MIDI messages through their two transport forms, 32-bit packet words and plain byte
// events, in both directions. Incoming bytes go through the stream parser into words and then
// through the packet decoder into messages; outgoing messages become words and from these the
// bytes of one event. Parser and decoder both carry state between calls, since a system-exclusive
// message may be spread over several packets or events. For that reason the helpers feed a whole
// sequence to one instance, and a test that checks what is left over passes in its own decoder.
std::vector<MIDIMessage> decodePackets(MIDIPacketDecoder& decoder,
                                       const std::vector<std::vector<uint32_t>>& packets) {
    std::vector<MIDIMessage> messages;
    for (const auto& packet : packets)
        decoder.decodePacket(packet, [&](MIDIMessage message) { messages.push_back(std::move(message)); });
    return messages;
}

std::vector<MIDIMessage> decodePackets(const std::vector<std::vector<uint32_t>>& packets) {
    // A new decoder for each call means no half-gathered sysex from an earlier check can leak into
    // this one.
    MIDIPacketDecoder decoder;
    return decodePackets(decoder, packets);
}

/// A type-3 packet: status, count and six bytes.
std::vector<uint32_t> sysexPacket(uint32_t status, uint32_t count, std::vector<uint8_t> bytes) {
    // Exactly six bytes are needed below, so shorter lists are padded with zeros. The count is
    // passed separately and isn't checked against the list, which lets a test claim 15 bytes in a
    // packet that holds six.
    bytes.resize(6, 0);
    // The first word holds type 3 in its top four bits, then a group of 0, the status, the count
    // and two bytes; the second holds the other four bytes. Status 1, count 6 and bytes 1 to 6
    // give 0x30160102 and 0x03040506.
    return {(0x3u << 28) | (status << 20) | (count << 16) | (uint32_t(bytes[0]) << 8) | bytes[1],
            (uint32_t(bytes[2]) << 24) | (uint32_t(bytes[3]) << 16) | (uint32_t(bytes[4]) << 8) | bytes[5]};
}

TEST(MIDIPacketDecoder, DecodesSystemAndChannelVoiceWords) {
    // The top digit selects the type: 2 is a channel voice word and 1 a system word. 0x20933C00 is
    // therefore status 0x93, note 0x3C and velocity 0, which must arrive as a note-off.
    const auto messages = decodePackets({{0x20933C00}, {0x10F80000}, {0x10F21020}});
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], MIDIMessage::noteOff(3, 60, 0));
    EXPECT_EQ(messages[1], MIDIMessage::clock());
    EXPECT_EQ(messages[2], MIDIMessage::other(0xF2, 0x10, 0x20));
}

TEST(MIDIPacketDecoder, IgnoresTheGroupAndSkipsOtherTypesOneWordAtATime) {
    // A utility word, then a note-on in group 5, then a 64-bit data word's first half (type 4).
    const auto messages = decodePackets({{0x00000000, 0x25904064, 0x40903C00, 0x10FA0000}});
    ASSERT_EQ(messages.size(), 2u);
    // 0x25904064 has group 5 in its second digit, yet the message is the same as for group 0.
    EXPECT_EQ(messages[0], MIDIMessage::noteOn(0, 64, 100));
    // The type 4 word is passed over alone, so the word after it is read as a packet of its own
    // and 0x10FA0000 yields a start.
    EXPECT_EQ(messages[1], MIDIMessage::start());
}

TEST(MIDIPacketDecoder, GathersSystemExclusivePackets) {
    EXPECT_EQ(decodePackets({sysexPacket(0, 2, {0x7E, 0x7F})}),
              std::vector<MIDIMessage>{MIDIMessage::sysex({0x7E, 0x7F})});
    // A count above 6 is read as 6.
    EXPECT_EQ(decodePackets({sysexPacket(0, 15, {1, 2, 3, 4, 5, 6})}),
              std::vector<MIDIMessage>{MIDIMessage::sysex({1, 2, 3, 4, 5, 6})});
    // Start, continue, end: one message, at the end, all bytes in order.
    EXPECT_EQ(decodePackets({sysexPacket(1, 6, {1, 2, 3, 4, 5, 6}), sysexPacket(2, 6, {7, 8, 9, 10, 11, 12}),
                             sysexPacket(3, 1, {13})}),
              std::vector<MIDIMessage>{MIDIMessage::sysex({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13})});
    // Statuses 4 to 15 are ignored.
    EXPECT_TRUE(decodePackets({sysexPacket(4, 2, {1, 2})}).empty());
}

TEST(MIDIPacketDecoder, AnEndWithoutAStartDeliversTheLeftoversAndItsOwnBytes) {
    EXPECT_EQ(decodePackets({sysexPacket(3, 2, {9, 8})}),
              std::vector<MIDIMessage>{MIDIMessage::sysex({9, 8})});
    MIDIPacketDecoder decoder;
    // A start whose message never ended, a complete message in between, then an end.
    const auto messages =
        decodePackets(decoder, {sysexPacket(1, 2, {1, 2}), sysexPacket(0, 1, {5}), sysexPacket(3, 1, {3})});
    // The complete packet delivers its 5 at once and leaves the gathered 1, 2 untouched; the later
    // end then adds its 3 to them.
    EXPECT_EQ(messages, (std::vector<MIDIMessage>{MIDIMessage::sysex({5}), MIDIMessage::sysex({1, 2, 3})}));
}

TEST(MIDIPacketDecoder, ReadsTheSecondWordOnlyInsideThePacket) {
    // The packet ends after the first word: only its two bytes exist.
    const std::vector<uint32_t> cut = {sysexPacket(0, 6, {1, 2, 3, 4, 5, 6})[0]};
    // The count still says 6, but bytes 3 to 6 would lie in the second word, so the packet's real
    // length has to limit the read.
    EXPECT_EQ(decodePackets({cut}), std::vector<MIDIMessage>{MIDIMessage::sysex({1, 2})});
}

TEST(MIDIPacketDecoder, DropsAMessageThatGrowsPastTheCapAndRecovers) {
    // A cap of 16 bytes is small enough to pass with a few packets of six.
    MIDIPacketDecoder decoder(16);
    std::vector<std::vector<uint32_t>> packets = {sysexPacket(1, 6, {1, 1, 1, 1, 1, 1})};
    for (int i = 0; i < 5; ++i)
        packets.push_back(sysexPacket(2, 6, {2, 2, 2, 2, 2, 2}));
    // With this end the message would be 6 + 5 * 6 + 1 = 37 bytes long. The end of an oversized
    // message must deliver nothing, not even the part that fitted below the cap.
    packets.push_back(sysexPacket(3, 1, {3}));
    EXPECT_TRUE(decodePackets(decoder, packets).empty());
    EXPECT_EQ(decoder.droppedSysexCount(), 1u);
    // A source that never ends its message keeps the decoder at the cap, not beyond it.
    for (int i = 0; i < 1000; ++i)
        decodePackets(decoder, {sysexPacket(2, 6, {4, 4, 4, 4, 4, 4})});
    // The next message is whole again; one of exactly the cap's size passes.
    const auto messages = decodePackets(decoder, {sysexPacket(1, 6, {1, 2, 3, 4, 5, 6}),
                                                  sysexPacket(2, 6, {7, 8, 9, 10, 11, 12}),
                                                  sysexPacket(3, 4, {13, 14, 15, 16})});
    // The new start clears whatever the endless message left behind, and 6 + 6 + 4 = 16 bytes fill
    // the cap without passing it. The ASSERT guards the index on the following line.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].sysexBytes().size(), 16u);
    EXPECT_EQ(decoder.droppedSysexCount(), 2u); // the endless one counted once
}

TEST(MIDIUniversalPacketWords, CutsSystemExclusiveIntoPacketsOfSix) {
    std::vector<uint8_t> bytes(13);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i + 1);
    const std::vector<uint32_t> words = QuenmoorSynth::midiUniversalPacketWords(MIDIMessage::sysex(bytes));
    // Thirteen bytes are cut into 6 + 6 + 1. The third digit of each first word is the status, 1
    // for start, 2 for continue and 3 for end, and the fourth is the count, so 0x30310D00 is an
    // end with the single byte 13. Unused byte positions are zero, and every packet keeps its
    // second word.
    const std::vector<uint32_t> expected = {0x30160102, 0x03040506, 0x30260708,
                                            0x090A0B0C, 0x30310D00, 0x00000000};
    EXPECT_EQ(words, expected);
    // Up to six bytes fit in one packet, which then has status 0 for a complete message.
    EXPECT_EQ(QuenmoorSynth::midiUniversalPacketWords(MIDIMessage::sysex({1, 2, 3})),
              (std::vector<uint32_t>{0x30030102, 0x03000000}));
    // An empty sysex produces no words at all, not a packet with count 0.
    EXPECT_TRUE(QuenmoorSynth::midiUniversalPacketWords(MIDIMessage::sysex({})).empty());
}

TEST(MIDIUniversalPacketWords, OneWordForEveryOtherMessage) {
    EXPECT_EQ(QuenmoorSynth::midiUniversalPacketWords(MIDIMessage::noteOn(1, 64, 100)),
              std::vector<uint32_t>{0x20914064});
    EXPECT_EQ(QuenmoorSynth::midiUniversalPacketWords(MIDIMessage::reset()),
              std::vector<uint32_t>{0x10FF0000});
    EXPECT_EQ(QuenmoorSynth::midiUniversalPacketWords(MIDIMessage::other(0xF2, 1, 2)),
              std::vector<uint32_t>{0x10F20102});
}

TEST(MIDIEventBytes, GivesEachStatusItsOwnLength) {
    // Goes by way of the packet words because midiEventBytes takes words, not messages. The result
    // may be empty, so the checks dereference it where bytes are expected and test it as a
    // condition where none are.
    const auto bytesOf = [](const MIDIMessage& message) {
        return QuenmoorSynth::midiEventBytes(QuenmoorSynth::midiUniversalPacketWords(message));
    };
    EXPECT_EQ(*bytesOf(MIDIMessage::noteOn(1, 0x40, 0x64)), (std::vector<uint8_t>{0x91, 0x40, 0x64}));
    EXPECT_EQ(*bytesOf(MIDIMessage::programChange(2, 5)), (std::vector<uint8_t>{0xC2, 5}));
    EXPECT_EQ(*bytesOf(MIDIMessage::aftertouch(2, 9)), (std::vector<uint8_t>{0xD2, 9}));
    // F3 has one data byte, so the third byte stored in the message is left out, while F2 below
    // keeps both of its data bytes.
    EXPECT_EQ(*bytesOf(MIDIMessage::other(0xF3, 4, 0)), (std::vector<uint8_t>{0xF3, 4}));
    EXPECT_EQ(*bytesOf(MIDIMessage::other(0xF2, 1, 2)), (std::vector<uint8_t>{0xF2, 1, 2}));
    EXPECT_EQ(*bytesOf(MIDIMessage::reset()), (std::vector<uint8_t>{0xFF}));
    // One event from F0 to F7 around the 13 data bytes.
    std::vector<uint8_t> wire(15, 0x11);
    // The 15 bytes are the 13 data bytes plus one framing byte at each end. The packet form
    // carries no F0 or F7, so both have to be added when the event is written.
    wire.front() = 0xF0;
    wire.back() = 0xF7;
    EXPECT_EQ(*bytesOf(MIDIMessage::sysex(std::vector<uint8_t>(13, 0x11))), wire);
    // No valid byte message: a data byte as status, a lone F0, data bytes with the top bit inside sysex.
    EXPECT_FALSE(bytesOf(MIDIMessage::other(0x45, 1, 2)));
    EXPECT_FALSE(bytesOf(MIDIMessage::other(0xF0, 1, 2)));
    // An F7 among the data would end the message early for a reader of the byte stream, so the
    // whole message is refused.
    EXPECT_FALSE(bytesOf(MIDIMessage::sysex({0x01, 0xF7, 0x02})));
}

std::vector<MIDIMessage> parseEvents(const std::vector<std::vector<uint8_t>>& events) {
    // Parser and decoder outlive the loop because running status and an open sysex must carry over
    // from one event to the next.
    MIDIByteStreamParser parser;
    MIDIPacketDecoder decoder;
    std::vector<MIDIMessage> messages;
    for (const auto& event : events) {
        // Words start empty for every event, so the decoder doesn't see the words of an earlier
        // event twice.
        std::vector<uint32_t> words;
        parser.parse(event, words);
        decoder.decodePacket(words, [&](MIDIMessage message) { messages.push_back(std::move(message)); });
    }
    return messages;
}

TEST(MIDIByteStreamParser, TurnsEventsIntoTheMessagesTheyHold) {
    struct ParseCase {
        const char* name;
        std::vector<std::vector<uint8_t>> events;
        std::vector<MIDIMessage> expected;
    };
    std::vector<uint8_t> long3000 = {0xF0};
    // The remainder keeps each byte below 128; a larger value would be read as a status and break
    // off the sysex.
    for (int i = 0; i < 3000; ++i)
        long3000.push_back(static_cast<uint8_t>(i % 128));
    long3000.push_back(0xF7);
    // The expected payload is the same data without the framing F0 and F7.
    std::vector<uint8_t> data3000(long3000.begin() + 1, long3000.end() - 1);
    // Where a status stands decides what happens to an open sysex. Inside the same event a channel
    // status abandons it, but a message in an event of its own leaves it open, so 5, 6 after a
    // note-on event still join the sysex instead of being read under running status. A clock never
    // ends it and is delivered first, because the sysex is complete only at F7. After a new F0 has
    // replaced an open sysex, data up to the next F7 is skipped as the old one's rest.
    const std::vector<ParseCase> cases = {
        {"note on, velocity 0", {{0x90, 60, 0}}, {MIDIMessage::noteOff(0, 60, 0)}},
        {"running status",
         {{0x91, 60, 10, 62, 20}},
         {MIDIMessage::noteOn(1, 60, 10), MIDIMessage::noteOn(1, 62, 20)}},
        {"two-byte message", {{0xC3, 7}}, {MIDIMessage::programChange(3, 7)}},
        {"clock", {{0xF8}}, {MIDIMessage::clock()}},
        {"empty sysex", {{0xF0, 0xF7}}, {MIDIMessage::sysex({})}},
        {"six-byte sysex", {{0xF0, 1, 2, 3, 4, 5, 6, 0xF7}}, {MIDIMessage::sysex({1, 2, 3, 4, 5, 6})}},
        {"3000-byte sysex", {long3000}, {MIDIMessage::sysex(data3000)}},
        {"sysex over three events",
         {{0xF0, 1, 2}, {3, 4, 5, 6, 7}, {8, 0xF7}},
         {MIDIMessage::sysex({1, 2, 3, 4, 5, 6, 7, 8})}},
        {"clock inside sysex",
         {{0xF0, 1, 2, 0xF8, 3, 0xF7}},
         {MIDIMessage::clock(), MIDIMessage::sysex({1, 2, 3})}},
        {"a status abandons sysex",
         {{0xF0, 1, 2, 3, 4, 5, 6, 7, 0x90, 60, 1}},
         {MIDIMessage::noteOn(0, 60, 1)}},
        {"stray data and F7", {{5, 6, 0xF7, 0xFA}}, {MIDIMessage::start()}},
        {"song position ends running status",
         {{0x90, 60, 1, 0xF2, 1, 2, 61, 1}},
         {MIDIMessage::noteOn(0, 60, 1), MIDIMessage::other(0xF2, 1, 2)}},
        {"tune request", {{0xF6}}, {MIDIMessage::other(0xF6, 0, 0)}},
        // Two sources on one port: a message of its own event inside another source's split sysex.
        {"a note between the events of a sysex",
         {{0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {0x90, 60, 1}, {11, 12, 13, 14, 0xF7}},
         {MIDIMessage::noteOn(0, 60, 1),
          MIDIMessage::sysex({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14})}},
        {"several messages between, and an end alone",
         {{0xF0, 1, 2}, {0xC1, 5}, {0xF8}, {0x92, 3, 4}, {5, 6}, {0xF7}},
         {MIDIMessage::programChange(1, 5), MIDIMessage::clock(), MIDIMessage::noteOn(2, 3, 4),
          MIDIMessage::sysex({1, 2, 5, 6})}},
        {"the rest of a sysex abandoned by a new one is skipped, not read under running status",
         {{0xF0, 1, 2}, {0x90, 60, 1}, {0xF0, 7, 0xF7}, {11, 12, 13, 14, 0xF7}, {0x91, 1, 2}},
         {MIDIMessage::noteOn(0, 60, 1), MIDIMessage::sysex({7}), MIDIMessage::noteOn(1, 1, 2)}},
        {"running status resumes once the skipped rest has ended",
         {{0xF0, 1, 2}, {0xF0, 3, 0xF7}, {4, 5, 0xF7}, {0x90, 60, 1}, {61, 2}},
         {MIDIMessage::sysex({3}), MIDIMessage::noteOn(0, 60, 1), MIDIMessage::noteOn(0, 61, 2)}},
    };
    for (const ParseCase& c : cases)
        EXPECT_EQ(parseEvents(c.events), c.expected) << c.name;
}

TEST(MIDIByteStreamParser, ReadsBackEveryMessageTheSenderWrites) {
    // Messages are chosen to survive the byte form unchanged: the note-on has a velocity above 0,
    // which would otherwise return as a note-off, and the F1 message has 0 as its second data byte
    // because only one is sent.
    std::vector<MIDIMessage> sent = {MIDIMessage::noteOn(1, 64, 100),
                                     MIDIMessage::controlChange(0, 1, 2),
                                     MIDIMessage::pitchBend(15, -77),
                                     MIDIMessage::programChange(4, 3),
                                     MIDIMessage::clock(),
                                     MIDIMessage::other(0xF1, 0x23, 0)};
    // Twenty bytes need four packets, 6 + 6 + 6 + 2, so the trip covers start, continue and end.
    // All values are below 128, which the byte form requires of sysex data.
    std::vector<uint8_t> longData(20);
    for (size_t i = 0; i < longData.size(); ++i)
        longData[i] = static_cast<uint8_t>(i);
    sent.push_back(MIDIMessage::sysex(longData));
    std::vector<std::vector<uint8_t>> events;
    for (const MIDIMessage& message : sent)
        events.push_back(*QuenmoorSynth::midiEventBytes(QuenmoorSynth::midiUniversalPacketWords(message)));
    // All events pass through one parser, so this also shows that no message disturbs the next.
    EXPECT_EQ(parseEvents(events), sent);
}

} // namespace
