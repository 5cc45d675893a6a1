#pragma once

// The packet forms in which MIDI 1.0 messages travel between the MIDI client and the ports: 32-bit Universal
// MIDI Packet words (message type in bits 28-31, group in bits 24-27) and the plain bytes of JACK MIDI
// events.
//
// Receiving: the bytes of a port's events go through a MIDIByteStreamParser (one per port), which turns them
// into packet words: channel voice messages into type-2 words, system common and real-time messages into
// type-1 words, system-exclusive messages into type-3 packets of up to six data bytes with start, continue
// and end statuses. A MIDIPacketDecoder walks the words of a packet and turns them into MIDIMessage values;
// it gathers the type-3 packets of one system-exclusive message in its accumulator (one decoder per port,
// so that the messages of two ports never mix).
// Both read outside input and refuse nothing by stopping: unknown words are skipped, and the accumulator is
// capped (quenmoorMaxSysexBytes): a message that grows past the cap is dropped whole and counted.
//
// Sending: midiUniversalPacketWords() turns a message into words, midiEventBytes() turns the words of one
// message into the bytes of one event (a system-exclusive message as one event from F0 to F7).

#include "QuenmoorSynth/control/MIDIMessage.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace QuenmoorSynth {

/// The longest system-exclusive message a MIDI client gathers: 1 MiB of data bytes.
inline constexpr size_t quenmoorMaxSysexBytes = size_t(1) << 20;

/// The words of `message`, group 0. A system-exclusive message is cut into two-word type-3 packets of six
/// bytes (statuses complete, or start, continue... end); with no bytes it gives no words. Any other message
/// is one word: type 2 for a status below F0, type 1 otherwise, with the triple of bytes().
std::vector<uint32_t> midiUniversalPacketWords(const MIDIMessage& message);

/// The bytes of the one event that the words of one message stand for (as midiUniversalPacketWords makes
/// them): a channel or system message with as many data bytes as its status takes, or a system-exclusive
/// message from F0 to F7. Nothing for words that make no valid MIDI 1.0 byte message (a status below 80, F0
/// or F7 in a one-word message, or types other than 1, 2 and 3).
std::optional<std::vector<uint8_t>> midiEventBytes(std::span<const uint32_t> words);

/// Turns the bytes of one port's events into packet words. Keeps its state across events: running status,
/// and a system-exclusive message that one event begins and later ones continue. A status byte other than a
/// real-time one inside a system-exclusive message abandons that message; stray data bytes are skipped.
///
/// Several sources may share a port, and their events interleave. A message that opens an event of its own
/// inside a system-exclusive message split over several events is another source's: the system-exclusive
/// message waits, and the next event that opens with a data byte (or F7) continues it. A new F0 at an
/// event's start abandons the waiting message, and the rest of it, should it come, is skipped up to its F7
/// instead of being read as channel messages under running status.
class MIDIByteStreamParser {
public:
    /// Appends the words for `bytes` to `words`.
    void parse(std::span<const uint8_t> bytes, std::vector<uint32_t>& words);
    /// Forgets running status and any unfinished message.
    void reset() noexcept;

private:
    void flushSysexChunk(uint8_t status, std::vector<uint32_t>& words);

    uint8_t status_ = 0;
    uint8_t needed_ = 0;
    uint8_t have_ = 0;
    uint8_t data_[2] = {0, 0};
    bool inSysex_ = false;
    bool sysexStarted_ = false;
    /// A system-exclusive message interrupted by another source's event waits for its continuation.
    bool suspended_ = false;
    /// A system-exclusive message was abandoned at an event's start: data that opens a later event is its
    /// rest and is skipped up to F7.
    bool orphaned_ = false;
    uint8_t chunkLength_ = 0;
    uint8_t chunk_[6] = {0, 0, 0, 0, 0, 0};
};

/// Decodes packets of words into messages, gathering system-exclusive packets in one accumulator.
class MIDIPacketDecoder {
public:
    using Emit = std::function<void(MIDIMessage)>;

    explicit MIDIPacketDecoder(size_t maxSysexBytes = quenmoorMaxSysexBytes)
        : maxSysexBytes_(maxSysexBytes) {}

    /// Walks one packet's words and calls `emit` for every message completed in it, in order. Type 1 and 2
    /// words are one message each; a type-3 packet takes two words (the second read only when it lies in the
    /// packet) and acts on the accumulator by its status; other types are skipped one word at a time. The
    /// group is ignored.
    void decodePacket(std::span<const uint32_t> words, const Emit& emit);

    /// System-exclusive messages dropped so far because they grew past the cap.
    uint64_t droppedSysexCount() const noexcept { return dropped_; }
    size_t maxSysexBytes() const noexcept { return maxSysexBytes_; }

private:
    /// Appends to the accumulator; false (and the message dropped) when it would pass the cap.
    bool append(const uint8_t* bytes, size_t count);

    const size_t maxSysexBytes_;
    std::vector<uint8_t> accumulator_;
    /// Set when the message being gathered passed the cap: its later packets are ignored up to its end.
    bool overflowed_ = false;
    uint64_t dropped_ = 0;
};

} // namespace QuenmoorSynth
