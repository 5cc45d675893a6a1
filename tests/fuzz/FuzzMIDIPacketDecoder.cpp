// Any bytes as MIDI input: as Universal MIDI Packet words into the packet decoder (with a small
// system-exclusive cap, so that overflow is reached), and as JACK MIDI event bytes through the byte-stream
// parser. Every message that comes out must survive its own sending path without a fault.

#include "QuenmoorSynth/control/MIDIPackets.hpp"

#include <cstring>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QuenmoorSynth::MIDIPacketDecoder decoder(64);
    size_t gathered = 0;
    const auto emit = [&](QuenmoorSynth::MIDIMessage message) {
        if (message.sysexBytes().size() > decoder.maxSysexBytes()) __builtin_trap();
        gathered += message.sysexBytes().size();
        const auto words = QuenmoorSynth::midiUniversalPacketWords(message);
        (void)QuenmoorSynth::midiEventBytes(words);
    };
    // The words: the input in packets of up to eight words, cut where its bytes say.
    std::vector<uint32_t> words(size / 4);
    for (size_t i = 0; i < words.size(); ++i)
        std::memcpy(&words[i], data + 4 * i, 4);
    for (size_t at = 0; at < words.size();) {
        const size_t length = std::min<size_t>(words.size() - at, 1 + (words[at] & 7));
        decoder.decodePacket(std::span<const uint32_t>(words.data() + at, length), emit);
        at += length;
    }
    // The bytes: two events, split in the middle, through one parser.
    QuenmoorSynth::MIDIByteStreamParser parser;
    QuenmoorSynth::MIDIPacketDecoder byteDecoder(64);
    std::vector<uint32_t> parsed;
    parser.parse(std::span<const uint8_t>(data, size / 2), parsed);
    parser.parse(std::span<const uint8_t>(data + size / 2, size - size / 2), parsed);
    byteDecoder.decodePacket(parsed, emit);
    return 0;
}
