#pragma once

// The OSC 1.0 codec: the values (OSCArgument, OSCMessage), the byte form of messages and bundles, and the
// address-pattern matcher the server routes by.
//
// Byte form: big-endian integers; strings as UTF-8, a 0 byte and 0 bytes up to the next multiple of 4; a
// message is its address, its type-tag string ("," and one tag per argument) and the argument data; a
// bundle is "#bundle\0", an 8-byte time tag and elements of a 32-bit size each, nested up to 8 levels.
// Time tags of bundles are not used: their messages are delivered at once.
//
// The decoders read outside input. They check every size against the bytes that are there before reading or
// allocating, and report the first problem as an OSCDecodeError; they never stop the program.

#include "QuenmoorSynth/platform/Error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace QuenmoorSynth {

struct OSCTimeTag {
    uint32_t high = 0;
    uint32_t low = 0;
    bool operator==(const OSCTimeTag&) const = default;
};

class OSCArgument {
public:
    enum class Kind : uint8_t { int32, float32, string, blob, boolean, timetag, nil, impulse };

    static OSCArgument int32(int32_t value) { return OSCArgument(Kind::int32, value); }
    static OSCArgument float32(float value) { return OSCArgument(Kind::float32, value); }
    static OSCArgument string(std::string value) { return OSCArgument(Kind::string, std::move(value)); }
    static OSCArgument blob(std::vector<uint8_t> bytes) { return OSCArgument(Kind::blob, std::move(bytes)); }
    static OSCArgument boolean(bool value) { return OSCArgument(Kind::boolean, value); }
    static OSCArgument timetag(uint32_t high, uint32_t low) {
        return OSCArgument(Kind::timetag, OSCTimeTag{high, low});
    }
    static OSCArgument nil() { return OSCArgument(Kind::nil, std::monostate{}); }
    static OSCArgument impulse() { return OSCArgument(Kind::impulse, std::monostate{}); }

    Kind kind() const noexcept { return kind_; }
    /// The payload of an int32 argument only; no conversion between cases.
    std::optional<int32_t> intValue() const;
    /// The payload of a float32 argument only.
    std::optional<float> floatValue() const;
    /// The payload of a string argument only.
    std::optional<std::string> stringValue() const;
    /// The payload of a blob, boolean or time-tag argument; these fail (std::bad_variant_access) for
    /// another case.
    const std::vector<uint8_t>& blobValue() const { return std::get<std::vector<uint8_t>>(payload_); }
    bool boolValue() const { return std::get<bool>(payload_); }
    OSCTimeTag timetagValue() const { return std::get<OSCTimeTag>(payload_); }
    /// The type tag: 'i', 'f', 's', 'b', 'T' or 'F', 't', 'N', 'I'.
    char typeTag() const noexcept;
    /// The bytes the argument holds in memory: itself and a string's or blob's storage. Every argument holds
    /// at least its own size, even one whose tag carries no data on the wire.
    size_t heldBytes() const noexcept;

    /// Same case and equal payload; floats compare as numbers.
    bool operator==(const OSCArgument&) const = default;

private:
    using Payload =
        std::variant<std::monostate, int32_t, float, std::string, std::vector<uint8_t>, bool, OSCTimeTag>;
    OSCArgument(Kind kind, Payload payload)
        : kind_(kind)
        , payload_(std::move(payload)) {}

    Kind kind_;
    Payload payload_;
};

struct OSCMessage {
    std::string address;
    std::vector<OSCArgument> arguments;

    OSCMessage() = default;
    OSCMessage(std::string address, std::vector<OSCArgument> arguments)
        : address(std::move(address))
        , arguments(std::move(arguments)) {}

    /// The argument at `index`, or nothing below 0 or past the end.
    std::optional<OSCArgument> operator[](int64_t index) const;
    /// The bytes the message holds in memory: itself, its address and its arguments (heldBytes() of each,
    /// and the room its argument list has reserved).
    size_t heldBytes() const noexcept;
    bool operator==(const OSCMessage&) const = default;
};

/// what() is the case name, and for an unknown tag the case with the character: unknownTypeTag("h").
class OSCDecodeError : public Error {
public:
    enum class Kind { unknownTypeTag, insufficientData, invalidString, invalidBundle };

    static OSCDecodeError unknownTypeTag(std::string character);
    static OSCDecodeError insufficientData() { return OSCDecodeError(Kind::insufficientData, {}); }
    static OSCDecodeError invalidString() { return OSCDecodeError(Kind::invalidString, {}); }
    static OSCDecodeError invalidBundle() { return OSCDecodeError(Kind::invalidBundle, {}); }

    Kind kind() const noexcept { return kind_; }
    /// unknownTypeTag: the tag character as UTF-8.
    const std::string& character() const noexcept { return character_; }

private:
    OSCDecodeError(Kind kind, std::string character);
    Kind kind_;
    std::string character_;
};

/// "#bundle" and a 0 byte.
const std::array<uint8_t, 8>& oscBundlePrefix();
/// True when `packet` begins with the bundle prefix.
bool oscIsBundle(std::span<const uint8_t> packet);

/// The bytes of a message; any address is written as given.
std::vector<uint8_t> oscEncodeMessage(std::string_view address, const std::vector<OSCArgument>& arguments);
/// One message. A message that ends after its address, or whose next byte is not ",", has no arguments;
/// bytes after the last argument are ignored. Throws OSCDecodeError.
OSCMessage oscDecodeMessage(std::span<const uint8_t> bytes);
/// Every message of a bundle, nested bundles expanded in place; `depth` is 0 for a packet, and bundles
/// nested more than 7 below the top one are refused. Any bad element fails the whole bundle. Throws
/// OSCDecodeError.
std::vector<OSCMessage> oscDecodeBundle(std::span<const uint8_t> bytes, int depth = 0);

/// What decoding a packet would make, read off its bytes without decoding them: the messages and the
/// arguments their type tags announce. None when the packet's frame is malformed (decoding then says how).
struct OSCPacketSurvey {
    size_t messages = 0;
    size_t arguments = 0;
    /// The least memory the decoded messages hold.
    size_t leastHeldBytes() const noexcept;
};
std::optional<OSCPacketSurvey> oscSurveyPacket(std::span<const uint8_t> packet);

/// Matches an address against a pattern, character by character (Unicode code points): "?" one character
/// but "/", "*" the shortest run of characters without "/" that lets the rest match, "[a-z]" and "[!a-z]"
/// classes, "{alt,alt}" the first alternative equal to the address there (no later one is tried when the
/// rest then fails), and every other character itself. Each star of the pattern is tried at each position
/// of the address at most once, so a long address from the network cannot make matching explode.
bool oscAddressMatches(std::string_view pattern, std::string_view address);

} // namespace QuenmoorSynth
