// MIDIMessage: decoding every kind of status byte, encoding back, and the sequencer-event mapping.

#include "QuenmoorSynth/control/MIDIMessage.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using QuenmoorSynth::ALSASeqMIDIEvent;
using QuenmoorSynth::MIDIMessage;

namespace {

// Runs MIDIMessage through tables of rows: raw bytes decoded into a message, a message encoded
// into three bytes, and an ALSA sequencer event turned into a message. The expected messages come
// from the message factories, so these comparisons lean on MIDIMessage's own equality, which has a
// test of its own. One further test joins encoder and decoder over the full pitch-bend range. The
// tests share no state, so their order doesn't matter.
struct DecodeCase {
    std::string name;
    uint8_t status, data1, data2;
    MIDIMessage expected;
};

TEST(MIDIMessage, DecodesEveryStatusKind) {
    // The low four bits of a channel status are the channel, so 0x91 is a note-on on channel 1.
    // Pitch bend is 14 bits wide with data1 as the low seven and data2 as the high seven, centred
    // on 8192: 0x00, 0x40 gives 64 * 128 - 8192 = 0, and 0x7F twice gives 16383 - 8192 = 8191. The
    // clock row passes 1 and 2 to show that its data bytes are dropped, whereas the other() rows
    // must keep all three bytes.
    const std::vector<DecodeCase> cases = {
        {"note on", 0x91, 60, 100, MIDIMessage::noteOn(1, 60, 100)},
        {"note on at velocity 0 is a note off", 0x93, 0x3C, 0, MIDIMessage::noteOff(3, 60, 0)},
        {"note off keeps its release velocity", 0x8F, 61, 33, MIDIMessage::noteOff(15, 61, 33)},
        {"poly pressure", 0xA2, 64, 90, MIDIMessage::polyAftertouch(2, 64, 90)},
        {"control change", 0xB4, 7, 127, MIDIMessage::controlChange(4, 7, 127)},
        {"program change ignores data2", 0xC5, 12, 99, MIDIMessage::programChange(5, 12)},
        {"channel pressure ignores data2", 0xD6, 70, 99, MIDIMessage::aftertouch(6, 70)},
        {"pitch bend centre", 0xE0, 0x00, 0x40, MIDIMessage::pitchBend(0, 0)},
        {"pitch bend lowest", 0xE0, 0x00, 0x00, MIDIMessage::pitchBend(0, -8192)},
        {"pitch bend highest", 0xE0, 0x7F, 0x7F, MIDIMessage::pitchBend(0, 8191)},
        {"clock", 0xF8, 1, 2, MIDIMessage::clock()},
        {"start", 0xFA, 0, 0, MIDIMessage::start()},
        {"continue", 0xFB, 0, 0, MIDIMessage::continue_()},
        {"stop", 0xFC, 0, 0, MIDIMessage::stop()},
        {"active sensing", 0xFE, 0, 0, MIDIMessage::activeSensing()},
        {"reset", 0xFF, 0, 0, MIDIMessage::reset()},
        {"F0 never decodes to sysex", 0xF0, 0x7E, 0x01, MIDIMessage::other(0xF0, 0x7E, 0x01)},
        {"song position", 0xF2, 0x10, 0x20, MIDIMessage::other(0xF2, 0x10, 0x20)},
        {"undefined F9", 0xF9, 1, 2, MIDIMessage::other(0xF9, 1, 2)},
        {"undefined FD", 0xFD, 3, 4, MIDIMessage::other(0xFD, 3, 4)},
        {"a data byte as status", 0x45, 200, 201, MIDIMessage::other(0x45, 200, 201)},
    };
    for (const DecodeCase& c : cases)
        EXPECT_EQ(MIDIMessage::from(c.status, c.data1, c.data2), c.expected) << c.name;
}

TEST(MIDIMessage, EncodesEveryCase) {
    struct EncodeCase {
        MIDIMessage message;
        MIDIMessage::Bytes bytes;
    };
    // The encoded form has three fixed fields, so a message with fewer data bytes fills the rest
    // with 0, and a sysex shows only its F0 because its payload has no place here. A bend of 0 on
    // channel 2 becomes 8192, which splits into low 0x00 and high 0x40.
    const std::vector<EncodeCase> cases = {
        {MIDIMessage::noteOn(1, 64, 100), {0x91, 64, 100}},
        {MIDIMessage::noteOff(3, 60, 0), {0x83, 0x3C, 0x00}},
        {MIDIMessage::controlChange(4, 7, 127), {0xB4, 7, 127}},
        {MIDIMessage::pitchBend(0, -8192), {0xE0, 0x00, 0x00}},
        {MIDIMessage::pitchBend(0, 8191), {0xE0, 0x7F, 0x7F}},
        {MIDIMessage::pitchBend(2, 0), {0xE2, 0x00, 0x40}},
        {MIDIMessage::programChange(5, 12), {0xC5, 12, 0}},
        {MIDIMessage::aftertouch(6, 70), {0xD6, 70, 0}},
        {MIDIMessage::polyAftertouch(2, 64, 90), {0xA2, 64, 90}},
        {MIDIMessage::sysex({1, 2, 3}), {0xF0, 0, 0}},
        {MIDIMessage::other(0xF2, 0x10, 0x20), {0xF2, 0x10, 0x20}},
        {MIDIMessage::clock(), {0xF8, 0, 0}},
        {MIDIMessage::start(), {0xFA, 0, 0}},
        {MIDIMessage::continue_(), {0xFB, 0, 0}},
        {MIDIMessage::stop(), {0xFC, 0, 0}},
        {MIDIMessage::activeSensing(), {0xFE, 0, 0}},
        {MIDIMessage::reset(), {0xFF, 0, 0}},
    };
    for (const EncodeCase& c : cases) {
        const MIDIMessage::Bytes bytes = c.message.bytes();
        // The casts make the stream print numbers; a uint8_t would come out as a character.
        EXPECT_EQ(bytes, c.bytes) << int(bytes.status) << " " << int(bytes.data1) << " " << int(bytes.data2);
    }
}

TEST(MIDIMessage, EveryPitchBendValueSurvivesEncodingAndDecoding) {
    for (int value = -8192; value <= 8191; ++value) {
        const MIDIMessage bend = MIDIMessage::pitchBend(9, static_cast<int16_t>(value));
        const MIDIMessage::Bytes bytes = bend.bytes();
        // An ASSERT ends the loop at the first bad value, where an EXPECT could report up to 16384
        // failures.
        ASSERT_EQ(MIDIMessage::from(bytes.status, bytes.data1, bytes.data2), bend) << value;
    }
}

TEST(MIDIMessage, EqualityComparesCaseAndEveryField) {
    EXPECT_EQ(MIDIMessage::sysex({1, 2}), MIDIMessage::sysex({1, 2}));
    EXPECT_NE(MIDIMessage::sysex({1, 2}), MIDIMessage::sysex({1, 2, 3}));
    // Both messages carry the same channel, note and velocity, so only the kind of message can
    // tell them apart.
    EXPECT_NE(MIDIMessage::noteOn(0, 60, 1), MIDIMessage::noteOff(0, 60, 1));
    EXPECT_NE(MIDIMessage::noteOn(0, 60, 1), MIDIMessage::noteOn(1, 60, 1));
    EXPECT_NE(MIDIMessage::clock(), MIDIMessage::start());
}

TEST(MIDIMessage, SequencerEventsMapThroughTheDecoder) {
    using Kind = ALSASeqMIDIEvent::Kind;
    struct MapCase {
        ALSASeqMIDIEvent event;
        MIDIMessage expected;
    };
    // The defaults let a row name just the fields its kind uses, so clock needs nothing but the
    // kind.
    const auto seq = [](Kind kind, uint8_t channel = 0, uint8_t first = 0, uint8_t second = 0,
                        int64_t bend = 0, std::vector<uint8_t> bytes = {}) {
        return ALSASeqMIDIEvent{kind, channel, first, second, bend, std::move(bytes)};
    };
    // The expected values also fix the handling of out-of-range input: channel 17 comes out as 1,
    // its low four bits, and bends of 10000 and -10000 are held at 8191 and -8192. The first row
    // adds that a note-on with velocity 0 becomes a note-off here too, as it does when decoding
    // raw bytes.
    const std::vector<MapCase> cases = {
        {seq(Kind::noteOn, 17, 60, 0), MIDIMessage::noteOff(1, 60, 0)},
        {seq(Kind::noteOn, 2, 60, 90), MIDIMessage::noteOn(2, 60, 90)},
        {seq(Kind::noteOff, 3, 61, 10), MIDIMessage::noteOff(3, 61, 10)},
        {seq(Kind::keyPressure, 4, 62, 11), MIDIMessage::polyAftertouch(4, 62, 11)},
        {seq(Kind::controller, 5, 1, 64), MIDIMessage::controlChange(5, 1, 64)},
        {seq(Kind::programChange, 6, 7), MIDIMessage::programChange(6, 7)},
        {seq(Kind::channelPressure, 7, 80), MIDIMessage::aftertouch(7, 80)},
        {seq(Kind::pitchBend, 2, 0, 0, 10000), MIDIMessage::pitchBend(2, 8191)},
        {seq(Kind::pitchBend, 2, 0, 0, -10000), MIDIMessage::pitchBend(2, -8192)},
        {seq(Kind::pitchBend, 0, 0, 0, -1), MIDIMessage::pitchBend(0, -1)},
        {seq(Kind::sysex, 0, 0, 0, 0, {0x7E, 0x7F}), MIDIMessage::sysex({0x7E, 0x7F})},
        {seq(Kind::clock), MIDIMessage::clock()},
        {seq(Kind::start), MIDIMessage::start()},
        {seq(Kind::continue_), MIDIMessage::continue_()},
        {seq(Kind::stop), MIDIMessage::stop()},
        {seq(Kind::activeSensing), MIDIMessage::activeSensing()},
        {seq(Kind::reset), MIDIMessage::reset()},
    };
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(QuenmoorSynth::midiMessage(cases[i].event), cases[i].expected) << "case " << i;
}

} // namespace
