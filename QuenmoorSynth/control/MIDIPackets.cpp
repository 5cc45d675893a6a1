#include "QuenmoorSynth/control/MIDIPackets.hpp"

#include <algorithm>

namespace QuenmoorSynth {

namespace {

constexpr uint32_t channelVoiceType = 0x2;
constexpr uint32_t systemType = 0x1;
constexpr uint32_t sysexType = 0x3;

// Type-3 packet statuses.
constexpr uint8_t sysexComplete = 0x0;
constexpr uint8_t sysexStart = 0x1;
constexpr uint8_t sysexContinue = 0x2;
constexpr uint8_t sysexEnd = 0x3;

uint32_t messageWord(uint32_t type, uint8_t status, uint8_t data1, uint8_t data2) {
    return (type << 28) | (uint32_t(status) << 16) | (uint32_t(data1) << 8) | uint32_t(data2);
}

void appendSysexPacket(uint8_t status, const uint8_t* bytes, size_t count, std::vector<uint32_t>& words) {
    uint8_t chunk[6] = {0, 0, 0, 0, 0, 0};
    std::copy_n(bytes, count, chunk);
    words.push_back((sysexType << 28) | (uint32_t(status) << 20) | (uint32_t(count) << 16) |
                    (uint32_t(chunk[0]) << 8) | uint32_t(chunk[1]));
    words.push_back((uint32_t(chunk[2]) << 24) | (uint32_t(chunk[3]) << 16) | (uint32_t(chunk[4]) << 8) |
                    uint32_t(chunk[5]));
}

/// Data bytes that follow a status byte in MIDI 1.0; -1 for a byte that does not begin a message on its
/// own (data bytes, F0 and F7).
int dataBytesAfter(uint8_t status) {
    if (status < 0x80) return -1;
    if (status < 0xF0) return (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
    switch (status) {
    case 0xF0:
    case 0xF7:
        return -1;
    case 0xF1:
    case 0xF3:
        return 1;
    case 0xF2:
        return 2;
    default:
        return 0;
    }
}

} // namespace

std::vector<uint32_t> midiUniversalPacketWords(const MIDIMessage& message) {
    std::vector<uint32_t> words;
    if (message.kind() == MIDIMessage::Kind::sysex) {
        const std::vector<uint8_t>& bytes = message.sysexBytes();
        const size_t count = bytes.size();
        words.reserve((count + 5) / 6 * 2);
        for (size_t at = 0; at < count; at += 6) {
            const size_t length = std::min<size_t>(6, count - at);
            uint8_t status = sysexContinue;
            if (count <= 6)
                status = sysexComplete;
            else if (at == 0)
                status = sysexStart;
            else if (at + length == count)
                status = sysexEnd;
            appendSysexPacket(status, bytes.data() + at, length, words);
        }
        return words;
    }
    const MIDIMessage::Bytes triple = message.bytes();
    words.push_back(messageWord(triple.status < 0xF0 ? channelVoiceType : systemType, triple.status,
                                triple.data1, triple.data2));
    return words;
}

std::optional<std::vector<uint8_t>> midiEventBytes(std::span<const uint32_t> words) {
    if (words.empty()) return std::nullopt;
    const uint32_t type = words[0] >> 28;
    if (type == channelVoiceType || type == systemType) {
        if (words.size() != 1) return std::nullopt;
        const auto status = static_cast<uint8_t>(words[0] >> 16);
        const int data = dataBytesAfter(status);
        // A type-2 word carries a channel status, a type-1 word a system one.
        if (data < 0 || (type == channelVoiceType) != (status < 0xF0)) return std::nullopt;
        std::vector<uint8_t> bytes{status};
        if (data >= 1) bytes.push_back(static_cast<uint8_t>(words[0] >> 8));
        if (data >= 2) bytes.push_back(static_cast<uint8_t>(words[0]));
        return bytes;
    }
    if (type != sysexType || words.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> bytes{0xF0};
    bytes.reserve(words.size() * 3 + 2);
    for (size_t at = 0; at < words.size(); at += 2) {
        if (words[at] >> 28 != sysexType) return std::nullopt;
        const size_t count = std::min<size_t>(6, (words[at] >> 16) & 0xF);
        const uint8_t packet[6] = {
            static_cast<uint8_t>(words[at] >> 8),      static_cast<uint8_t>(words[at]),
            static_cast<uint8_t>(words[at + 1] >> 24), static_cast<uint8_t>(words[at + 1] >> 16),
            static_cast<uint8_t>(words[at + 1] >> 8),  static_cast<uint8_t>(words[at + 1])};
        for (size_t i = 0; i < count; ++i) {
            // A data byte with its top bit set would end the message early on the wire.
            if (packet[i] >= 0x80) return std::nullopt;
            bytes.push_back(packet[i]);
        }
    }
    bytes.push_back(0xF7);
    return bytes;
}

void MIDIByteStreamParser::reset() noexcept {
    status_ = 0;
    needed_ = 0;
    have_ = 0;
    inSysex_ = false;
    sysexStarted_ = false;
    suspended_ = false;
    orphaned_ = false;
    chunkLength_ = 0;
}

void MIDIByteStreamParser::flushSysexChunk(uint8_t status, std::vector<uint32_t>& words) {
    appendSysexPacket(status, chunk_, chunkLength_, words);
    chunkLength_ = 0;
}

void MIDIByteStreamParser::parse(std::span<const uint8_t> bytes, std::vector<uint32_t>& words) {
    bool opening = true; // no byte of this event but real-time ones read yet
    bool skipping = false;
    for (const uint8_t byte : bytes) {
        if (byte >= 0xF8) {
            // Real-time messages may come between any two bytes, even inside a system-exclusive message.
            words.push_back(messageWord(systemType, byte, 0, 0));
            continue;
        }
        const bool opensEvent = opening;
        opening = false;
        if (opensEvent && (byte < 0x80 || byte == 0xF7) && !inSysex_) {
            // An event that begins with a data byte continues a system-exclusive message of an earlier
            // event: the one another source's message interrupted (it goes on), or one that was abandoned
            // (its bytes are skipped rather than read as channel messages under running status).
            if (suspended_) {
                inSysex_ = true;
                suspended_ = false;
            } else if (orphaned_) {
                skipping = true;
            }
        }
        if (skipping) {
            if (byte < 0x80) continue;
            skipping = false; // a status byte ends what was skipped
            if (byte == 0xF7) {
                orphaned_ = false;
                continue;
            }
        }
        if (byte == 0xF7) {
            if (inSysex_) flushSysexChunk(sysexStarted_ ? sysexEnd : sysexComplete, words);
            inSysex_ = false;
            sysexStarted_ = false;
            continue;
        }
        if (byte >= 0x80) {
            if (opensEvent && byte != 0xF0 && (inSysex_ || suspended_)) {
                // A message of its own event inside a system-exclusive message split over several events
                // comes from another source sharing the port: the system-exclusive message waits for its
                // continuation, gathered so far.
                inSysex_ = false;
                suspended_ = true;
            } else {
                // Any other status ends running status for system messages and abandons an unfinished
                // system-exclusive message; one abandoned at an event's start may still send the rest.
                if (opensEvent && (inSysex_ || suspended_)) orphaned_ = true;
                inSysex_ = false;
                suspended_ = false;
                sysexStarted_ = false;
                chunkLength_ = 0;
            }
            have_ = 0;
            if (byte == 0xF0) {
                inSysex_ = true;
                sysexStarted_ = false;
                chunkLength_ = 0;
                status_ = 0;
                continue;
            }
            const int data = dataBytesAfter(byte);
            if (data == 0) {
                words.push_back(messageWord(systemType, byte, 0, 0));
                status_ = 0;
                continue;
            }
            status_ = byte;
            needed_ = static_cast<uint8_t>(data);
            continue;
        }
        if (inSysex_) {
            if (chunkLength_ == 6) {
                flushSysexChunk(sysexStarted_ ? sysexContinue : sysexStart, words);
                sysexStarted_ = true;
            }
            chunk_[chunkLength_++] = byte;
            continue;
        }
        if (status_ == 0) continue; // a data byte without a status
        data_[have_++] = byte;
        if (have_ < needed_) continue;
        words.push_back(messageWord(status_ < 0xF0 ? channelVoiceType : systemType, status_, data_[0],
                                    needed_ == 2 ? data_[1] : 0));
        have_ = 0;
        // Channel messages keep their status for running status; system common messages do not.
        if (status_ >= 0xF0) status_ = 0;
    }
}

bool MIDIPacketDecoder::append(const uint8_t* bytes, size_t count) {
    if (accumulator_.size() + count > maxSysexBytes_) {
        overflowed_ = true;
        ++dropped_;
        std::vector<uint8_t>().swap(accumulator_); // give the memory back
        return false;
    }
    accumulator_.insert(accumulator_.end(), bytes, bytes + count);
    return true;
}

void MIDIPacketDecoder::decodePacket(std::span<const uint32_t> words, const Emit& emit) {
    size_t index = 0;
    while (index < words.size()) {
        const uint32_t word = words[index];
        const uint32_t type = word >> 28;
        if (type == systemType || type == channelVoiceType) {
            emit(MIDIMessage::from(static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 8),
                                   static_cast<uint8_t>(word)));
            index += 1;
            continue;
        }
        if (type != sysexType) {
            index += 1;
            continue;
        }
        const size_t count = std::min<size_t>(6, (word >> 16) & 0xF);
        uint8_t bytes[6] = {static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word), 0, 0, 0, 0};
        if (count > 2 && index + 1 < words.size()) {
            const uint32_t second = words[index + 1];
            bytes[2] = static_cast<uint8_t>(second >> 24);
            bytes[3] = static_cast<uint8_t>(second >> 16);
            bytes[4] = static_cast<uint8_t>(second >> 8);
            bytes[5] = static_cast<uint8_t>(second);
        }
        // Bytes of a second word outside the packet are missing, not zeros.
        const size_t gathered = index + 1 < words.size() ? count : std::min<size_t>(count, 2);
        switch ((word >> 20) & 0xF) {
        case sysexComplete:
            emit(MIDIMessage::sysex(std::vector<uint8_t>(bytes, bytes + gathered)));
            break;
        case sysexStart:
            accumulator_.clear();
            overflowed_ = false;
            append(bytes, gathered);
            break;
        case sysexContinue:
            if (!overflowed_) append(bytes, gathered);
            break;
        case sysexEnd:
            if (overflowed_) {
                // The message passed the cap: it was dropped, and this is its end.
                overflowed_ = false;
                break;
            }
            if (append(bytes, gathered)) {
                std::vector<uint8_t> message;
                message.swap(accumulator_);
                emit(MIDIMessage::sysex(std::move(message)));
            } else {
                overflowed_ = false;
            }
            break;
        default:
            break;
        }
        index += 2;
    }
}

} // namespace QuenmoorSynth
