#pragma once

// MIDIMessage: one MIDI 1.0 message, the one form MIDI takes everywhere in the library (the MIDI client,
// MIDI files, the clock follower, score playback). It knows its three-byte form in both directions:
// from(status, data1, data2) decodes any byte triple to some case, bytes() encodes it again. A note-on of
// velocity 0 decodes to a note-off, as MIDI defines it. A system-exclusive message carries its data bytes
// without the leading F0 and the trailing F7; its triple is only the status (the packet forms in
// MIDIPackets.hpp carry its bytes).
//
// ALSASeqMIDIEvent mirrors the events of the Linux sequencer interface; midiMessage(for:) maps one onto a
// MIDIMessage through the same decoder.

#include <cstdint>
#include <vector>

namespace QuenmoorSynth {

class MIDIMessage {
public:
    enum class Kind : uint8_t {
        noteOn,
        noteOff,
        controlChange,
        /// A signed offset from the centre, -8192...8191.
        pitchBend,
        programChange,
        /// Channel pressure.
        aftertouch,
        /// Polyphonic key pressure.
        polyAftertouch,
        sysex,
        /// Any three bytes the decoder maps to no other case, unchanged.
        other,
        clock,
        start,
        continue_,
        stop,
        activeSensing,
        reset,
    };

    struct Bytes {
        uint8_t status;
        uint8_t data1;
        uint8_t data2;
        bool operator==(const Bytes&) const = default;
    };

    // The cases. Channel 0...15 and data values 0...127 are what MIDI defines; nothing checks them here.
    static MIDIMessage noteOn(uint8_t channel, uint8_t note, uint8_t velocity);
    static MIDIMessage noteOff(uint8_t channel, uint8_t note, uint8_t velocity);
    static MIDIMessage controlChange(uint8_t channel, uint8_t controller, uint8_t value);
    static MIDIMessage pitchBend(uint8_t channel, int16_t value);
    static MIDIMessage programChange(uint8_t channel, uint8_t program);
    static MIDIMessage aftertouch(uint8_t channel, uint8_t pressure);
    static MIDIMessage polyAftertouch(uint8_t channel, uint8_t note, uint8_t pressure);
    static MIDIMessage sysex(std::vector<uint8_t> bytes);
    static MIDIMessage other(uint8_t status, uint8_t data1, uint8_t data2);
    static MIDIMessage clock() { return MIDIMessage(Kind::clock); }
    static MIDIMessage start() { return MIDIMessage(Kind::start); }
    static MIDIMessage continue_() { return MIDIMessage(Kind::continue_); }
    static MIDIMessage stop() { return MIDIMessage(Kind::stop); }
    static MIDIMessage activeSensing() { return MIDIMessage(Kind::activeSensing); }
    static MIDIMessage reset() { return MIDIMessage(Kind::reset); }

    /// Decodes a byte triple; every triple decodes to some case. Data bytes are taken as they come, not
    /// masked to seven bits.
    static MIDIMessage from(uint8_t status, uint8_t data1, uint8_t data2);
    /// The triple of the message. The channel joins the status by OR and data values are copied as they
    /// are; a pitch-bend value outside -8192...8191 keeps seven bits per data byte of value + 8192.
    Bytes bytes() const;

    Kind kind() const noexcept { return kind_; }
    /// Channel messages: the channel.
    uint8_t channel() const noexcept { return channel_; }
    /// noteOn, noteOff, polyAftertouch.
    uint8_t note() const noexcept { return first_; }
    /// noteOn, noteOff.
    uint8_t velocity() const noexcept { return second_; }
    /// controlChange.
    uint8_t controller() const noexcept { return first_; }
    /// controlChange: the controller's value; pitchBend: see pitchBendValue().
    uint8_t value() const noexcept { return second_; }
    /// programChange.
    uint8_t program() const noexcept { return first_; }
    /// aftertouch: first data byte; polyAftertouch: second.
    uint8_t pressure() const noexcept { return kind_ == Kind::aftertouch ? first_ : second_; }
    /// pitchBend.
    int16_t pitchBendValue() const noexcept { return bend_; }
    /// other: the three bytes.
    uint8_t status() const noexcept { return status_; }
    uint8_t data1() const noexcept { return first_; }
    uint8_t data2() const noexcept { return second_; }
    /// sysex: the data bytes, without F0 and F7.
    const std::vector<uint8_t>& sysexBytes() const noexcept { return sysex_; }

    /// Equal when of the same case with equal fields (unused fields are always 0).
    bool operator==(const MIDIMessage&) const = default;

private:
    explicit MIDIMessage(Kind kind)
        : kind_(kind) {}

    Kind kind_;
    uint8_t channel_ = 0;
    uint8_t status_ = 0;
    uint8_t first_ = 0;
    uint8_t second_ = 0;
    int16_t bend_ = 0;
    std::vector<uint8_t> sysex_;
};

/// An event of the Linux sequencer interface. All fields are bytes except the pitch-bend value, the
/// sequencer's plain signed integer.
struct ALSASeqMIDIEvent {
    enum class Kind : uint8_t {
        noteOn,
        noteOff,
        keyPressure,
        controller,
        programChange,
        channelPressure,
        pitchBend,
        sysex,
        clock,
        start,
        continue_,
        stop,
        activeSensing,
        reset,
    };
    Kind kind = Kind::clock;
    uint8_t channel = 0;
    /// noteOn, noteOff, keyPressure: the note; controller: the parameter; programChange: the program;
    /// channelPressure: the pressure.
    uint8_t first = 0;
    /// noteOn, noteOff: the velocity; keyPressure: the pressure; controller: the value.
    uint8_t second = 0;
    /// pitchBend.
    int64_t bendValue = 0;
    /// sysex.
    std::vector<uint8_t> bytes;

    bool operator==(const ALSASeqMIDIEvent&) const = default;
};

/// The message a sequencer event stands for: channel events go through MIDIMessage::from (so a note-on of
/// velocity 0 is a note-off); only the channel is masked to four bits; a pitch-bend value is clamped to
/// -8192...8191 first.
MIDIMessage midiMessage(const ALSASeqMIDIEvent& event);

} // namespace QuenmoorSynth
