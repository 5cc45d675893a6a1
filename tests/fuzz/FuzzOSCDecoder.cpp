// Any bytes as an OSC packet: decoded as a message and as a bundle, as the server would; what decodes must
// encode and decode again to the same bytes. The first byte also splits the input into a pattern and an
// address for the matcher.

#include "QuenmoorSynth/control/OSCCodec.hpp"

#include <span>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> packet(data, size);
    try {
        std::vector<QuenmoorSynth::OSCMessage> messages;
        if (QuenmoorSynth::oscIsBundle(packet))
            messages = QuenmoorSynth::oscDecodeBundle(packet, 0);
        else
            messages.push_back(QuenmoorSynth::oscDecodeMessage(packet));
        for (const auto& message : messages) {
            const auto bytes = QuenmoorSynth::oscEncodeMessage(message.address, message.arguments);
            const auto again = QuenmoorSynth::oscDecodeMessage(bytes);
            if (QuenmoorSynth::oscEncodeMessage(again.address, again.arguments) != bytes) __builtin_trap();
        }
    } catch (const QuenmoorSynth::OSCDecodeError&) {
    }
    if (size > 0) {
        const size_t split = std::min<size_t>(data[0], size - 1);
        const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
        QuenmoorSynth::oscAddressMatches(rest.substr(0, split), rest.substr(split));
    }
    return 0;
}
