/*
 * Builds MIDI messages from typed values, from raw status and data bytes or from ALSA sequencer
 * events, and turns them back into three bytes. The factories store their arguments unchecked in
 * shared fields whose meaning depends on the kind. Channel events from ALSA are first packed into
 * wire bytes and then decoded by the same function as raw input, so both sources follow one set of
 * rules. Pitch bend is held as a signed offset from the centre and becomes two seven-bit halves
 * only in byte form.
 */
#include "QuenmoorSynth/control/MIDIMessage.hpp"

#include <algorithm>

namespace QuenmoorSynth {

// Velocity 0 stays a note-on here; only `from` turns it into a note-off. The channel should be 0
// to 15, because `bytes` ORs it into the low half of the status byte.
MIDIMessage MIDIMessage::noteOn(uint8_t channel, uint8_t note, uint8_t velocity) {
    MIDIMessage message(Kind::noteOn);
    message.channel_ = channel;
    message.first_ = note;
    message.second_ = velocity;
    return message;
}

MIDIMessage MIDIMessage::noteOff(uint8_t channel, uint8_t note, uint8_t velocity) {
    MIDIMessage message(Kind::noteOff);
    message.channel_ = channel;
    message.first_ = note;
    message.second_ = velocity;
    return message;
}

MIDIMessage MIDIMessage::controlChange(uint8_t channel, uint8_t controller, uint8_t value) {
    MIDIMessage message(Kind::controlChange);
    message.channel_ = channel;
    message.first_ = controller;
    message.second_ = value;
    return message;
}

// `value` is centred on 0, and -8192 to 8191 is the range that fits the 14 bits `bytes` writes.
MIDIMessage MIDIMessage::pitchBend(uint8_t channel, int16_t value) {
    MIDIMessage message(Kind::pitchBend);
    message.channel_ = channel;
    message.bend_ = value;
    return message;
}

MIDIMessage MIDIMessage::programChange(uint8_t channel, uint8_t program) {
    MIDIMessage message(Kind::programChange);
    message.channel_ = channel;
    message.first_ = program;
    return message;
}

MIDIMessage MIDIMessage::aftertouch(uint8_t channel, uint8_t pressure) {
    MIDIMessage message(Kind::aftertouch);
    message.channel_ = channel;
    message.first_ = pressure;
    return message;
}

MIDIMessage MIDIMessage::polyAftertouch(uint8_t channel, uint8_t note, uint8_t pressure) {
    MIDIMessage message(Kind::polyAftertouch);
    message.channel_ = channel;
    message.first_ = note;
    message.second_ = pressure;
    return message;
}

MIDIMessage MIDIMessage::sysex(std::vector<uint8_t> bytes) {
    MIDIMessage message(Kind::sysex);
    message.sysex_ = std::move(bytes);
    return message;
}

// Keeps the status byte itself, since no kind or channel is derived from it, so `bytes` can return
// the three values unchanged.
MIDIMessage MIDIMessage::other(uint8_t status, uint8_t data1, uint8_t data2) {
    MIDIMessage message(Kind::other);
    message.status_ = status;
    message.first_ = data1;
    message.second_ = data2;
    return message;
}

// System real-time bytes are matched whole first: their low half is part of the message type, not
// a channel.
MIDIMessage MIDIMessage::from(uint8_t status, uint8_t data1, uint8_t data2) {
    switch (status) {
    case 0xF8:
        return clock();
    case 0xFA:
        return start();
    case 0xFB:
        return continue_();
    case 0xFC:
        return stop();
    case 0xFE:
        return activeSensing();
    case 0xFF:
        return reset();
    default:
        break;
    }
    // A value without the status bit, or a remaining system status, has no channel to extract.
    // 0xF0 also lands here, as two data bytes cannot carry a sysex payload.
    if (status < 0x80 || status >= 0xF0) return other(status, data1, data2);
    const uint8_t channel = status & 0x0F;
    switch (status >> 4) {
    case 0x8:
        return noteOff(channel, data1, data2);
    case 0x9:
        // MIDI lets a note-on with velocity 0 stand for a note-off, so 0x90 60 0 becomes a
        // note-off and `bytes` gives it back as 0x80 60 0.
        return data2 != 0 ? noteOn(channel, data1, data2) : noteOff(channel, data1, 0);
    case 0xA:
        return polyAftertouch(channel, data1, data2);
    case 0xB:
        return controlChange(channel, data1, data2);
    case 0xC:
        return programChange(channel, data1);
    case 0xD:
        return aftertouch(channel, data1);
    default: {
        // Bytes above 127 are combined as they come; int arithmetic keeps that defined, and the result is
        // taken back to 16 bits as MIDI's 14-bit value minus the centre.
        const int combined = (int(data2) << 7) | int(data1);
        // Data bytes 0 and 64 combine to 8192 and give 0, the centre; 127 and 127 give 8191.
        return pitchBend(channel, static_cast<int16_t>(combined - 8192));
    }
    }
}

MIDIMessage::Bytes MIDIMessage::bytes() const {
    const auto channelStatus = [this](uint8_t kindBits) { return static_cast<uint8_t>(kindBits | channel_); };
    switch (kind_) {
    case Kind::noteOn:
        return {channelStatus(0x90), first_, second_};
    case Kind::noteOff:
        return {channelStatus(0x80), first_, second_};
    case Kind::controlChange:
        return {channelStatus(0xB0), first_, second_};
    case Kind::pitchBend: {
        // Undoes the centring in `from`: a bend of 0 becomes 8192, sent as 0 then 64, low seven
        // bits first.
        const int offset = int(bend_) + 8192;
        return {channelStatus(0xE0), static_cast<uint8_t>(offset & 0x7F),
                static_cast<uint8_t>((offset >> 7) & 0x7F)};
    }
    // Program change and aftertouch have one data byte on the wire, so the last 0 is filler.
    case Kind::programChange:
        return {channelStatus(0xC0), first_, 0};
    case Kind::aftertouch:
        return {channelStatus(0xD0), first_, 0};
    case Kind::polyAftertouch:
        return {channelStatus(0xA0), first_, second_};
    // Only the status fits in three bytes; the payload stays in `sysex_`.
    case Kind::sysex:
        return {0xF0, 0, 0};
    case Kind::other:
        return {status_, first_, second_};
    case Kind::clock:
        return {0xF8, 0, 0};
    case Kind::start:
        return {0xFA, 0, 0};
    case Kind::continue_:
        return {0xFB, 0, 0};
    case Kind::stop:
        return {0xFC, 0, 0};
    case Kind::activeSensing:
        return {0xFE, 0, 0};
    case Kind::reset:
        return {0xFF, 0, 0};
    }
    // Reached only when `kind_` matches no case above.
    return {0, 0, 0};
}

MIDIMessage midiMessage(const ALSASeqMIDIEvent& event) {
    using Event = ALSASeqMIDIEvent::Kind;
    // Masking keeps a channel above 15 from altering the kind bits: 17 becomes 1.
    const auto channelEvent = [&](uint8_t kindBits, uint8_t data1, uint8_t data2) {
        return MIDIMessage::from(static_cast<uint8_t>(kindBits | (event.channel & 0x0F)), data1, data2);
    };
    switch (event.kind) {
    case Event::noteOn:
        return channelEvent(0x90, event.first, event.second);
    case Event::noteOff:
        return channelEvent(0x80, event.first, event.second);
    case Event::keyPressure:
        return channelEvent(0xA0, event.first, event.second);
    case Event::controller:
        return channelEvent(0xB0, event.first, event.second);
    case Event::programChange:
        return channelEvent(0xC0, event.first, 0);
    case Event::channelPressure:
        return channelEvent(0xD0, event.first, 0);
    case Event::pitchBend: {
        // Without the clamp, 8192 would give an offset of 16384, whose low 14 bits are 0, and a
        // full upward bend would turn into a full downward one.
        const int64_t value = std::clamp<int64_t>(event.bendValue, -8192, 8191);
        const int64_t offset = value + 8192;
        return channelEvent(0xE0, static_cast<uint8_t>(offset & 0x7F),
                            static_cast<uint8_t>((offset >> 7) & 0x7F));
    }
    // Built directly from the event's bytes, because `from` has room for two data bytes only.
    case Event::sysex:
        return MIDIMessage::sysex(event.bytes);
    case Event::clock:
        return MIDIMessage::clock();
    case Event::start:
        return MIDIMessage::start();
    case Event::continue_:
        return MIDIMessage::continue_();
    case Event::stop:
        return MIDIMessage::stop();
    case Event::activeSensing:
        return MIDIMessage::activeSensing();
    case Event::reset:
        return MIDIMessage::reset();
    }
    return MIDIMessage::reset();
}

} // namespace QuenmoorSynth
