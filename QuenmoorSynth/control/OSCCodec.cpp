/*
 * Converts OSC messages to packet bytes and back, counts what a packet holds without decoding it,
 * and matches address patterns. Encoding appends big-endian fields, aligned to four bytes, to one
 * buffer; decoding walks a span with a Reader and throws OSCDecodeError on bad input. Bundles are
 * unpacked recursively into one flat list in packet order. The survey follows the same framing and
 * nesting limit as the decoder but builds no messages, so a change to either walk belongs in both.
 * The matcher works on code points and shares only the UTF-8 decoding with the packet code.
 */
#include "QuenmoorSynth/control/OSCCodec.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace QuenmoorSynth {

namespace {

// Most significant byte first, whatever the host's byte order: 1 becomes 00 00 00 01.
// Reader::readUInt32() is the inverse.
void appendUInt32(std::vector<uint8_t>& bytes, uint32_t value) {
    bytes.push_back(static_cast<uint8_t>(value >> 24));
    bytes.push_back(static_cast<uint8_t>(value >> 16));
    bytes.push_back(static_cast<uint8_t>(value >> 8));
    bytes.push_back(static_cast<uint8_t>(value));
}

void appendString(std::vector<uint8_t>& bytes, std::string_view text) {
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(0);
    // Padding is measured on the whole buffer, so the text must start at a multiple of four, as
    // each field of oscEncodeMessage() does. The ending zero is written first and always: "abc"
    // takes 4 bytes, "abcd" takes 8.
    while (bytes.size() % 4 != 0)
        bytes.push_back(0);
}

/// Decodes one UTF-8 sequence at `at`; nothing for a malformed one (overlong forms, surrogates and values
/// past U+10FFFF included). Advances `at` past it.
std::optional<char32_t> decodeUTF8(std::span<const uint8_t> bytes, size_t& at) {
    // The caller must make sure that `at` lies inside the bytes. On failure `at` stays where it
    // was, and codePoints() relies on that to step over a single byte.
    const uint8_t lead = bytes[at];
    if (lead < 0x80) {
        ++at;
        return lead;
    }
    size_t length = 0;
    char32_t value = 0;
    // The least value that needs this many bytes; anything below it is an overlong form. C0 80
    // decodes to 0, which is under 0x80, and is refused.
    char32_t smallest = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
        smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
        smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
        smallest = 0x10000;
    } else {
        return std::nullopt;
    }
    // Checked before the continuation bytes are read, so a sequence cut off by the end of the text
    // is malformed rather than read past it.
    if (bytes.size() - at < length) return std::nullopt;
    for (size_t i = 1; i < length; ++i) {
        const uint8_t next = bytes[at + i];
        if ((next & 0xC0) != 0x80) return std::nullopt;
        value = (value << 6) | (next & 0x3F);
    }
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    at += length;
    return value;
}

bool isValidUTF8(std::span<const uint8_t> bytes) {
    size_t at = 0;
    while (at < bytes.size())
        if (!decodeUTF8(bytes, at)) return false;
    return true;
}

/// Code points of a text; a byte that begins no valid sequence stands for itself.
std::u32string codePoints(std::string_view text) {
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    std::u32string points;
    // Enough for any text, since each code point uses up at least one byte.
    points.reserve(text.size());
    size_t at = 0;
    while (at < bytes.size()) {
        if (const auto point = decodeUTF8(bytes, at))
            points.push_back(*point);
        else
            points.push_back(bytes[at++]);
    }
    return points;
}

// Inverse of decodeUTF8() for one code point, used to name an unknown type tag in an error. U+00E9
// takes the two-byte branch: 0xE9 >> 6 is 3, giving C3, and the low six bits are 0x29, giving A9.
std::string utf8(char32_t point) {
    std::string text;
    if (point < 0x80) {
        text.push_back(static_cast<char>(point));
    } else if (point < 0x800) {
        text.push_back(static_cast<char>(0xC0 | (point >> 6)));
        text.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else if (point < 0x10000) {
        text.push_back(static_cast<char>(0xE0 | (point >> 12)));
        text.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else {
        text.push_back(static_cast<char>(0xF0 | (point >> 18)));
        text.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    }
    return text;
}

/// Reads fields of one message or bundle; every read checks the bytes that are left first.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> bytes)
        : bytes_(bytes) {}

    size_t offset() const noexcept { return offset_; }
    bool atEnd() const noexcept { return offset_ >= bytes_.size(); }
    // Call only when atEnd() is false; this access has no check of its own.
    uint8_t peek() const noexcept { return bytes_[offset_]; }

    uint32_t readUInt32() {
        // The size is compared with 4 first because size - 4 is unsigned and would wrap for a
        // shorter span. Comparing this way round also copes with an offset already past the end.
        if (bytes_.size() < 4 || offset_ > bytes_.size() - 4) throw OSCDecodeError::insufficientData();
        const uint32_t value = (uint32_t(bytes_[offset_]) << 24) | (uint32_t(bytes_[offset_ + 1]) << 16) |
                               (uint32_t(bytes_[offset_ + 2]) << 8) | uint32_t(bytes_[offset_ + 3]);
        offset_ += 4;
        return value;
    }

    std::string readString() {
        if (atEnd()) throw OSCDecodeError::insufficientData();
        const auto begin = bytes_.begin() + static_cast<std::ptrdiff_t>(offset_);
        const auto zero = std::find(begin, bytes_.end(), uint8_t(0));
        // A string without its ending zero is refused, but missing padding after the zero is not.
        if (zero == bytes_.end()) throw OSCDecodeError::insufficientData();
        const std::span<const uint8_t> text(begin, zero);
        if (!isValidUTF8(text)) throw OSCDecodeError::invalidString();
        const size_t zeroAt = static_cast<size_t>(zero - bytes_.begin());
        // Moves to the next multiple of four past the zero, counted from the start of this span: a
        // zero at index 3 gives 4, one at index 4 gives 8. This may land beyond the last byte when
        // the padding is absent.
        offset_ = (zeroAt / 4 + 1) * 4;
        return std::string(text.begin(), text.end());
    }

    std::vector<uint8_t> readBlob() {
        const auto size = static_cast<int32_t>(readUInt32());
        // A size with its top bit set turns negative and must be refused before the cast to
        // size_t. The subtraction cannot wrap, because readUInt32() has just left the offset at or
        // before the end.
        if (size < 0 || static_cast<size_t>(size) > bytes_.size() - offset_)
            throw OSCDecodeError::insufficientData();
        const auto begin = bytes_.begin() + static_cast<std::ptrdiff_t>(offset_);
        std::vector<uint8_t> blob(begin, begin + size);
        // The alignment bytes need not be there.
        offset_ += static_cast<size_t>(size) + static_cast<size_t>((4 - size % 4) % 4);
        return blob;
    }

private:
    std::span<const uint8_t> bytes_;
    // May exceed the size of the span after a last field that lacks its padding. atEnd() therefore
    // tests with >=, and reads must compare before they subtract.
    size_t offset_ = 0;
};

std::string errorText(OSCDecodeError::Kind kind, const std::string& character) {
    switch (kind) {
    case OSCDecodeError::Kind::unknownTypeTag:
        return "unknownTypeTag(\"" + character + "\")";
    case OSCDecodeError::Kind::insufficientData:
        return "insufficientData";
    case OSCDecodeError::Kind::invalidString:
        return "invalidString";
    case OSCDecodeError::Kind::invalidBundle:
        return "invalidBundle";
    }
    return "unknown";
}

/// The address-pattern matcher over code points. Only star positions recurse; their results are
/// remembered per (star, address position) when the pattern has more than one star.
class PatternMatcher {
public:
    PatternMatcher(std::u32string pattern, std::u32string address)
        : pattern_(std::move(pattern))
        , address_(std::move(address)) {
        int64_t stars = 0;
        // Numbers the stars from left to right and leaves -1 at other positions. The number
        // selects the star's row in memo_.
        starOrdinal_.assign(pattern_.size(), -1);
        for (size_t p = 0; p < pattern_.size(); ++p)
            if (pattern_[p] == U'*') starOrdinal_[p] = stars++;
        // One column more than the address has code points, because a star can also be tried at
        // the very end of the address.
        const size_t cells = static_cast<size_t>(stars) * (address_.size() + 1);
        // Cells hold -1 for unknown, 0 for no match and 1 for a match. With a single star, or more
        // than 2^26 cells, memo_ stays empty and star() works without it, with the same answers.
        if (stars > 1 && cells <= (size_t(1) << 26)) memo_.assign(cells, -1);
    }

    bool matches() { return from(0, 0); }

private:
    // Matches the pattern from `p` against the address from `a`, which never exceeds the address
    // length. Everything but a star is handled in this loop; a star hands the whole remainder to
    // star(), whose answer is final.
    bool from(size_t p, size_t a) {
        const size_t patternEnd = pattern_.size();
        const size_t addressEnd = address_.size();
        while (p < patternEnd) {
            const char32_t c = pattern_[p];
            if (c == U'?') {
                // A question mark takes exactly one code point and never a slash, so it cannot
                // reach into the next part of the address.
                if (a >= addressEnd || address_[a] == U'/') return false;
                ++p;
                ++a;
            } else if (c == U'*') {
                return star(p, a);
            } else if (c == U'[') {
                if (a >= addressEnd) return false;
                size_t q = p + 1;
                const bool negated = q < patternEnd && pattern_[q] == U'!';
                if (negated) ++q;
                const char32_t x = address_[a];
                bool member = false;
                bool first = true;
                // Goes through all members even after a hit, because q must end on the closing
                // bracket. For "[a-c]" and the address character b, low is a and the upper bound
                // is c, so member is set and q jumps three places onto "]". A range written from
                // high to low contains nothing.
                while (q < patternEnd && pattern_[q] != U']') {
                    const char32_t low = pattern_[q];
                    // A "-" in first place is a member, and so is one directly before "]".
                    const bool leadingDash = first && low == U'-';
                    if (!leadingDash && q + 2 < patternEnd && pattern_[q + 1] == U'-' &&
                        pattern_[q + 2] != U']') {
                        if (x >= low && x <= pattern_[q + 2]) member = true;
                        q += 3;
                    } else {
                        if (x == low) member = true;
                        ++q;
                    }
                    first = false;
                }
                // Covers both forms: a plain set fails when the character is not a member, a
                // negated one when it is.
                if (member == negated) return false;
                // Without a closing bracket the set runs to the end of the pattern, and p must not
                // step beyond that.
                p = q < patternEnd ? q + 1 : q;
                ++a;
            } else if (c == U'{') {
                // The matching "}", with nested braces kept as plain characters.
                size_t end = p + 1;
                // For "{a{b}c}" the inner "{" raises depth to 1 and the first "}" lowers it to 0
                // without stopping; the second "}" finds 0 and ends the search. If none is found,
                // end is the pattern length.
                for (int depth = 0; end < patternEnd; ++end) {
                    if (pattern_[end] == U'{')
                        ++depth;
                    else if (pattern_[end] == U'}' && depth-- == 0)
                        break;
                }
                bool taken = false;
                size_t start = p + 1;
                int depth = 0;
                // Runs up to and including end, since the closing brace finishes the last
                // alternative just as a comma finishes the others. pattern_[q] is not read at end,
                // which may lie past the pattern.
                for (size_t q = p + 1; q <= end && !taken; ++q) {
                    const bool last = q == end;
                    if (!last) {
                        if (pattern_[q] == U'{') ++depth;
                        if (pattern_[q] == U'}') --depth;
                        // Only a comma outside nested braces separates alternatives.
                        if (pattern_[q] != U',' || depth != 0) continue;
                    }
                    const size_t length = q - start;
                    // The length test must come first, as std::equal would otherwise read past the
                    // address. Alternatives are tried from left to right and the first that fits
                    // is kept; an empty one always fits and takes nothing.
                    if (length <= addressEnd - a &&
                        std::equal(pattern_.begin() + static_cast<std::ptrdiff_t>(start),
                                   pattern_.begin() + static_cast<std::ptrdiff_t>(q),
                                   address_.begin() + static_cast<std::ptrdiff_t>(a))) {
                        a += length;
                        taken = true;
                    }
                    start = q + 1;
                }
                if (!taken) return false;
                p = end < patternEnd ? end + 1 : end;
            } else {
                if (a >= addressEnd || address_[a] != c) return false;
                ++p;
                ++a;
            }
        }
        // The address must be used up as well: the pattern "/a" does not match "/ab".
        return a == addressEnd;
    }

    /// The star at `p` from address position `a`: the shortest run first. Whether the rest matches after a
    /// run ending at position x is the same for every start before x, so every position the scan passes is
    /// remembered with the scan's result, and no (star, position) pair is scanned twice.
    bool star(size_t p, size_t a) {
        const size_t row = memo_.empty() ? 0 : static_cast<size_t>(starOrdinal_[p]) * (address_.size() + 1);
        bool result = false;
        size_t at = a;
        for (;; ++at) {
            // An answer known for this position holds for the rest of the scan too, so there is no
            // need to go on.
            if (!memo_.empty() && memo_[row + at] >= 0) {
                result = memo_[row + at] == 1;
                break;
            }
            if (from(p + 1, at)) {
                result = true;
                break;
            }
            if (at >= address_.size() || address_[at] == U'/') {
                // Steps past the position that has just failed so that the half-open range below
                // records it as well.
                ++at;
                break;
            }
        }
        if (!memo_.empty())
            for (size_t x = a; x < at && x <= address_.size(); ++x)
                memo_[row + x] = result ? 1 : 0;
        return result;
    }

    std::u32string pattern_;
    std::u32string address_;
    std::vector<int64_t> starOrdinal_;
    std::vector<int8_t> memo_;
};

} // namespace

// The typed getters do not convert: an int32 argument has no float value and no string value.
std::optional<int32_t> OSCArgument::intValue() const {
    if (kind_ != Kind::int32) return std::nullopt;
    return std::get<int32_t>(payload_);
}

std::optional<float> OSCArgument::floatValue() const {
    if (kind_ != Kind::float32) return std::nullopt;
    return std::get<float>(payload_);
}

std::optional<std::string> OSCArgument::stringValue() const {
    if (kind_ != Kind::string) return std::nullopt;
    return std::get<std::string>(payload_);
}

char OSCArgument::typeTag() const noexcept {
    switch (kind_) {
    case Kind::int32:
        return 'i';
    case Kind::float32:
        return 'f';
    case Kind::string:
        return 's';
    case Kind::blob:
        return 'b';
    case Kind::boolean:
        // A boolean's value travels in its tag alone; no data bytes follow for it.
        return std::get<bool>(payload_) ? 'T' : 'F';
    case Kind::timetag:
        return 't';
    case Kind::nil:
        return 'N';
    case Kind::impulse:
        return 'I';
    }
    return 'N';
}

// Counts capacity rather than length, since that is what stays allocated. A string short enough to
// live inside the object is still counted by its capacity, so the sum can be somewhat high.
size_t OSCArgument::heldBytes() const noexcept {
    size_t bytes = sizeof(OSCArgument);
    if (const auto* text = std::get_if<std::string>(&payload_)) bytes += text->capacity();
    if (const auto* data = std::get_if<std::vector<uint8_t>>(&payload_)) bytes += data->capacity();
    return bytes;
}

size_t OSCMessage::heldBytes() const noexcept {
    size_t bytes = sizeof(OSCMessage) + address.capacity() +
                   (arguments.capacity() - arguments.size()) * sizeof(OSCArgument);
    for (const OSCArgument& argument : arguments)
        bytes += argument.heldBytes();
    return bytes;
}

std::optional<OSCArgument> OSCMessage::operator[](int64_t index) const {
    // The signed index lets a negative value be refused before the cast turns it into a huge one.
    if (index < 0 || index >= static_cast<int64_t>(arguments.size())) return std::nullopt;
    return arguments[static_cast<size_t>(index)];
}

OSCDecodeError::OSCDecodeError(Kind kind, std::string character)
    : Error(errorText(kind, character))
    , kind_(kind)
    , character_(std::move(character)) {}

OSCDecodeError OSCDecodeError::unknownTypeTag(std::string character) {
    return OSCDecodeError(Kind::unknownTypeTag, std::move(character));
}

const std::array<uint8_t, 8>& oscBundlePrefix() {
    // Seven characters and their ending zero make eight bytes, so the prefix is already aligned.
    static const std::array<uint8_t, 8> prefix = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0};
    return prefix;
}

bool oscIsBundle(std::span<const uint8_t> packet) {
    const auto& prefix = oscBundlePrefix();
    // The size test guards the comparison, which reads eight bytes of the packet.
    return packet.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), packet.begin());
}

// Writes the address, the tag string and then the data of the arguments in tag order. "/a" with
// the int32 1 gives 2F 61 00 00, 2C 69 00 00, 00 00 00 01. With no arguments the tag string is
// still written, as a comma and three zeros.
std::vector<uint8_t> oscEncodeMessage(std::string_view address, const std::vector<OSCArgument>& arguments) {
    std::vector<uint8_t> bytes;
    appendString(bytes, address);
    std::string tags = ",";
    for (const OSCArgument& argument : arguments)
        tags.push_back(argument.typeTag());
    appendString(bytes, tags);
    for (const OSCArgument& argument : arguments) {
        switch (argument.kind()) {
        case OSCArgument::Kind::int32:
            appendUInt32(bytes, static_cast<uint32_t>(*argument.intValue()));
            break;
        case OSCArgument::Kind::float32:
            appendUInt32(bytes, std::bit_cast<uint32_t>(*argument.floatValue()));
            break;
        case OSCArgument::Kind::string:
            appendString(bytes, *argument.stringValue());
            break;
        case OSCArgument::Kind::blob: {
            const std::vector<uint8_t>& blob = argument.blobValue();
            // The size counts the data without its padding: a blob of 5 bytes takes 4 + 5 + 3 = 12
            // bytes.
            appendUInt32(bytes, static_cast<uint32_t>(blob.size()));
            bytes.insert(bytes.end(), blob.begin(), blob.end());
            while (bytes.size() % 4 != 0)
                bytes.push_back(0);
            break;
        }
        case OSCArgument::Kind::timetag:
            appendUInt32(bytes, argument.timetagValue().high);
            appendUInt32(bytes, argument.timetagValue().low);
            break;
        case OSCArgument::Kind::boolean:
        case OSCArgument::Kind::nil:
        case OSCArgument::Kind::impulse:
            break;
        }
    }
    return bytes;
}

OSCMessage oscDecodeMessage(std::span<const uint8_t> bytes) {
    Reader reader(bytes);
    OSCMessage message;
    message.address = reader.readString();
    // A bundle passed here by mistake ends in this error too, as it begins with "#"; callers tell
    // the two apart with oscIsBundle() first.
    if (message.address.empty() || message.address.front() != '/') throw OSCDecodeError::invalidString();
    // A packet that stops after the address, or goes on with something other than a tag string, is
    // accepted as a message without arguments.
    if (reader.atEnd() || reader.peek() != ',') return message;
    const std::string tags = reader.readString();
    const std::span<const uint8_t> tagBytes(reinterpret_cast<const uint8_t*>(tags.data()), tags.size());
    size_t at = 1; // past ","
    // Tags and data advance together: each tag decides how many bytes the reader takes next. Going
    // by code points rather than bytes lets an unknown tag be reported as a whole character. Bytes
    // left after the last argument are ignored.
    while (at < tagBytes.size()) {
        const char32_t tag = *decodeUTF8(tagBytes, at); // the string was checked as UTF-8
        switch (tag) {
        case U'i':
            message.arguments.push_back(OSCArgument::int32(static_cast<int32_t>(reader.readUInt32())));
            break;
        case U'f':
            message.arguments.push_back(OSCArgument::float32(std::bit_cast<float>(reader.readUInt32())));
            break;
        case U's':
            message.arguments.push_back(OSCArgument::string(reader.readString()));
            break;
        case U'b':
            message.arguments.push_back(OSCArgument::blob(reader.readBlob()));
            break;
        case U'T':
            message.arguments.push_back(OSCArgument::boolean(true));
            break;
        case U'F':
            message.arguments.push_back(OSCArgument::boolean(false));
            break;
        case U'N':
            message.arguments.push_back(OSCArgument::nil());
            break;
        case U'I':
            message.arguments.push_back(OSCArgument::impulse());
            break;
        case U't': {
            const uint32_t high = reader.readUInt32();
            // Two statements fix the order of the reads; as arguments of one call they could be
            // evaluated in either order, which would exchange the halves.
            const uint32_t low = reader.readUInt32();
            message.arguments.push_back(OSCArgument::timetag(high, low));
            break;
        }
        default:
            throw OSCDecodeError::unknownTypeTag(utf8(tag));
        }
    }
    return message;
}

namespace {

/// Hands each element of a bundle (the bytes past its 16-byte header) to `element`, in order, while it
/// answers true; false when an element's size runs past the bundle.
template <typename Element>
bool forEachBundleElement(std::span<const uint8_t> bytes, Element&& element) {
    // The eight bytes between the prefix and the first element are stepped over, not interpreted.
    size_t offset = 16;
    // One to three bytes left at the end cannot hold a size; they are ignored and the bundle still
    // counts as well framed.
    while (offset + 4 <= bytes.size()) {
        const auto size =
            static_cast<int32_t>((uint32_t(bytes[offset]) << 24) | (uint32_t(bytes[offset + 1]) << 16) |
                                 (uint32_t(bytes[offset + 2]) << 8) | uint32_t(bytes[offset + 3]));
        offset += 4;
        // The loop condition keeps offset within the bundle after the step, so the subtraction
        // cannot wrap. An element of size 0 passes and reaches the callback as an empty span.
        if (size < 0 || static_cast<size_t>(size) > bytes.size() - offset) return false;
        // Also true when the callback stops early: the result speaks of framing only, and a
        // callback that can fail must keep its own flag.
        if (!element(bytes.subspan(offset, static_cast<size_t>(size)))) return true;
        offset += static_cast<size_t>(size);
    }
    return true;
}

} // namespace

std::vector<OSCMessage> oscDecodeBundle(std::span<const uint8_t> bytes, int depth) {
    // Depths 0 to 7 are accepted, which bounds the recursion. The prefix is not tested here; for
    // nested bundles the caller below has done so.
    if (depth > 7 || bytes.size() < 16) throw OSCDecodeError::invalidBundle();
    std::vector<OSCMessage> messages;
    // An error thrown by any element leaves through this call, so a bundle yields all its messages
    // or none. A framing fault is noticed only when the walk reaches it, after the earlier
    // elements have been decoded.
    const bool framed = forEachBundleElement(bytes, [&](std::span<const uint8_t> element) {
        if (oscIsBundle(element)) {
            std::vector<OSCMessage> nested = oscDecodeBundle(element, depth + 1);
            std::move(nested.begin(), nested.end(), std::back_inserter(messages));
        } else {
            messages.push_back(oscDecodeMessage(element));
        }
        return true;
    });
    if (!framed) throw OSCDecodeError::invalidBundle();
    return messages;
}

namespace {

/// The length of the zero-ended string at `offset` and the offset past its alignment, or none.
std::optional<std::pair<size_t, size_t>> surveyString(std::span<const uint8_t> bytes, size_t offset) {
    if (offset >= bytes.size()) return std::nullopt;
    const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(offset);
    const auto zero = std::find(begin, bytes.end(), uint8_t(0));
    if (zero == bytes.end()) return std::nullopt;
    const size_t zeroAt = static_cast<size_t>(zero - bytes.begin());
    // The first number is a length, the second an offset from the start of `bytes`. The alignment
    // must follow the same rule as Reader::readString(); UTF-8 is not checked here.
    return std::pair{zeroAt - offset, (zeroAt / 4 + 1) * 4};
}

// Adds to the counts as it goes, so they are partial when it answers false. It does not look at
// the argument data, the tag letters or the form of the address, so the decoder can still refuse a
// packet that passes here.
bool surveyElement(std::span<const uint8_t> bytes, int depth, OSCPacketSurvey& survey) {
    if (!oscIsBundle(bytes)) {
        const auto address = surveyString(bytes, 0);
        if (!address) return false;
        ++survey.messages;
        if (address->second >= bytes.size() || bytes[address->second] != ',') return true;
        const auto tags = surveyString(bytes, address->second);
        if (!tags) return false;
        // The comma is not an argument. The byte at this offset was just seen to be a comma, so
        // the length is at least 1 and the subtraction cannot wrap.
        survey.arguments += tags->first - 1;
        return true;
    }
    // The same limits as in oscDecodeBundle(); they have to change together.
    if (depth > 7 || bytes.size() < 16) return false;
    bool whole = true;
    const bool framed = forEachBundleElement(bytes, [&](std::span<const uint8_t> element) {
        whole = surveyElement(element, depth + 1, survey);
        return whole;
    });
    // Both are needed, since stopping at a bad element leaves `framed` true.
    return framed && whole;
}

} // namespace

size_t OSCPacketSurvey::leastHeldBytes() const noexcept {
    // A lower bound: it leaves out the text of addresses and strings, blob data and spare
    // capacity, which heldBytes() adds once the messages exist.
    return messages * sizeof(OSCMessage) + arguments * sizeof(OSCArgument);
}

std::optional<OSCPacketSurvey> oscSurveyPacket(std::span<const uint8_t> packet) {
    OSCPacketSurvey survey;
    // Partial counts of a malformed packet are discarded here.
    if (!surveyElement(packet, 0, survey)) return std::nullopt;
    return survey;
}

bool oscAddressMatches(std::string_view pattern, std::string_view address) {
    // Both texts become code points first, so "?" and a set in brackets take one whole character
    // even when it spans several bytes.
    return PatternMatcher(codePoints(pattern), codePoints(address)).matches();
}

} // namespace QuenmoorSynth
