// The OSC codec: the byte form of messages and bundles against hand-written bytes, the decoder's refusals,
// and the address-pattern matcher.

#include "QuenmoorSynth/control/OSCCodec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace QuenmoorSynth;

namespace {

// Checks the OSC codec against packets put together by hand, so an error shared by encoder and
// decoder can't hide. Small helpers turn numbers and characters into byte lists, join them, and
// wrap elements with a size and a bundle header. The message tests cover encoding, decoding and
// refusals, and the bundle tests then nest encoded messages in hand-built bundles. The address
// matcher is tested on its own, first by a table of patterns and then on a very long address.
std::vector<uint8_t> bytesOf(std::initializer_list<int> values) {
    std::vector<uint8_t> bytes;
    for (const int value : values)
        bytes.push_back(static_cast<uint8_t>(value));
    return bytes;
}

// Copies the characters alone, without a terminator or padding, so callers have to spell out the
// zero bytes that follow.
std::vector<uint8_t> text(const std::string& characters) {
    return std::vector<uint8_t>(characters.begin(), characters.end());
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> bytes;
    for (const auto& part : parts)
        bytes.insert(bytes.end(), part.begin(), part.end());
    return bytes;
}

// Puts the element's length in front as four bytes, highest first: an element of 300 bytes gets 0,
// 0, 1, 44.
std::vector<uint8_t> sized(const std::vector<uint8_t>& element) {
    const auto n = static_cast<uint32_t>(element.size());
    return concat(
        {bytesOf({int(n >> 24), int((n >> 16) & 255), int((n >> 8) & 255), int(n & 255)}), element});
}

std::vector<uint8_t> bundle(std::initializer_list<std::vector<uint8_t>> elements) {
    // The length of 8 is given because a string built from the bare literal would stop at its zero
    // byte and lose it. With the eight-byte time tag the header is 16 bytes, the smallest size a
    // bundle can have.
    std::vector<uint8_t> bytes =
        concat({text(std::string("#bundle\0", 8)), bytesOf({0, 0, 0, 0, 0, 0, 0, 1})});
    for (const auto& element : elements) {
        const auto part = sized(element);
        bytes.insert(bytes.end(), part.begin(), part.end());
    }
    return bytes;
}

TEST(OSCCodec, EncodesMessagesByteForByte) {
    // The address takes 5 characters and 3 zeros to reach a multiple of four, and 440 as a
    // big-endian float is 0x43DC0000.
    EXPECT_EQ(oscEncodeMessage("/freq", {OSCArgument::float32(440)}),
              bytesOf({0x2F, 0x66, 0x72, 0x65, 0x71, 0, 0, 0, 0x2C, 0x66, 0, 0, 0x43, 0xDC, 0, 0}));
    // No arguments: the padded address, then "," in four bytes.
    EXPECT_EQ(oscEncodeMessage("/abc", {}), concat({text("/abc"), bytesOf({0, 0, 0, 0, 0x2C, 0, 0, 0})}));
    // Three characters and one terminator already fill four bytes, so no more padding follows. The
    // four characters of "/abc" need four zeros, because a terminator must be there even when the
    // text is already aligned.
    EXPECT_EQ(oscEncodeMessage("/ab", {}), concat({text("/ab"), bytesOf({0, 0x2C, 0, 0, 0})}));
    // A blob of five bytes: its size, the bytes, three zero bytes.
    EXPECT_EQ(oscEncodeMessage("/b", {OSCArgument::blob({1, 2, 3, 4, 5})}),
              concat({text("/b"), bytesOf({0, 0}), text(",b"),
                      bytesOf({0, 0, 0, 0, 0, 5, 1, 2, 3, 4, 5, 0, 0, 0})}));
    // Tags without data, an integer, a string and a time tag.
    EXPECT_EQ(oscEncodeMessage("/x", {OSCArgument::boolean(true), OSCArgument::impulse(),
                                      OSCArgument::int32(-2), OSCArgument::boolean(false), OSCArgument::nil(),
                                      OSCArgument::string("hey"), OSCArgument::timetag(1, 2)}),
              concat({text("/x"), bytesOf({0, 0}), text(",TIiFNst"), bytesOf({0, 0, 0, 0}),
                      bytesOf({0xFF, 0xFF, 0xFF, 0xFE}), text("hey"), bytesOf({0}),
                      bytesOf({0, 0, 0, 1, 0, 0, 0, 2})}));
}

TEST(OSCCodec, DecodesWhatItEncodes) {
    // Holds one or more arguments of every kind used in this test file, among them a time tag with
    // its top bit set and an empty string, which still takes up four bytes.
    const OSCMessage message("/synth/amp",
                             {OSCArgument::int32(3), OSCArgument::float32(0.5f), OSCArgument::string("hello"),
                              OSCArgument::blob({9, 8, 7}), OSCArgument::boolean(true),
                              OSCArgument::boolean(false), OSCArgument::nil(), OSCArgument::impulse(),
                              OSCArgument::timetag(0xFFFFFFFF, 7), OSCArgument::string("")});
    EXPECT_EQ(oscDecodeMessage(oscEncodeMessage(message.address, message.arguments)), message);
    EXPECT_EQ(message[0]->intValue(), 3);
    EXPECT_EQ(message[1]->floatValue(), 0.5f);
    EXPECT_EQ(message[2]->stringValue(), "hello");
    EXPECT_FALSE(message[1]->intValue()); // no conversion between cases
    EXPECT_FALSE(message[0]->stringValue());
    // The message has ten arguments, at 0 to 9. An index on either side gives an empty result
    // instead of reading outside the list.
    EXPECT_FALSE(message[-1]);
    EXPECT_FALSE(message[10]);
}

TEST(OSCCodec, AMessageWithoutTypeTagsHasNoArguments) {
    EXPECT_EQ(oscDecodeMessage(concat({text("/ping"), bytesOf({0, 0, 0})})), OSCMessage("/ping", {}));
    // The next byte is not ",": no arguments, the rest ignored.
    EXPECT_EQ(oscDecodeMessage(concat({text("/ab"), bytesOf({0}), text("xyz"), bytesOf({0})})),
              OSCMessage("/ab", {}));
    // Trailing bytes after the last argument are ignored too.
    EXPECT_EQ(oscDecodeMessage(concat({oscEncodeMessage("/i", {OSCArgument::int32(1)}), bytesOf({1, 2, 3})})),
              OSCMessage("/i", {OSCArgument::int32(1)}));
}

TEST(OSCCodec, RefusesMalformedMessages) {
    struct Refusal {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string error;
    };
    // Each row breaks one rule. In "integer cut short" two of the five zeros pad the tags, which
    // leaves three bytes for a four-byte integer. C3 28 is invalid because 28 can't continue a
    // UTF-8 character, and C0 AF is a two-byte spelling of "/", which UTF-8 forbids. An unknown
    // tag is reported as a whole character, so both bytes of C3 A9 appear in the error.
    const std::vector<Refusal> cases = {
        {"no leading slash", concat({text("foo"), bytesOf({0})}), "invalidString"},
        {"unknown tag h",
         concat({text("/x"), bytesOf({0, 0}), text(",h"), bytesOf({0, 0, 0, 0, 0, 0, 0, 5})}),
         "unknownTypeTag(\"h\")"},
        {"unknown tag d", concat({text("/x"), bytesOf({0, 0}), text(",d"), bytesOf({0, 0})}),
         "unknownTypeTag(\"d\")"},
        {"unknown non-ASCII tag", concat({text("/x"), bytesOf({0, 0}), text(",\xC3\xA9"), bytesOf({0})}),
         "unknownTypeTag(\"\xC3\xA9\")"},
        {"string without terminator", text("/abc"), "insufficientData"},
        {"empty packet", {}, "insufficientData"},
        {"integer cut short", concat({text("/x"), bytesOf({0, 0}), text(",i"), bytesOf({0, 0, 0, 0, 0})}),
         "insufficientData"},
        {"blob size -1",
         concat({text("/x"), bytesOf({0, 0}), text(",b"), bytesOf({0, 0, 0xFF, 0xFF, 0xFF, 0xFF})}),
         "insufficientData"},
        {"blob past the end",
         concat({text("/x"), bytesOf({0, 0}), text(",b"), bytesOf({0, 0, 0, 0, 0, 9, 1})}),
         "insufficientData"},
        {"invalid UTF-8 in a string",
         concat({text("/x"), bytesOf({0, 0}), text(",s"), bytesOf({0, 0, 0xC3, 0x28, 0, 0})}),
         "invalidString"},
        {"overlong UTF-8 in the address", concat({text("/"), bytesOf({0xC0, 0xAF, 0})}), "invalidString"},
        {"time tag cut short", concat({text("/x"), bytesOf({0, 0}), text(",t"), bytesOf({0, 0, 0, 0, 0, 1})}),
         "insufficientData"},
    };
    for (const Refusal& c : cases) {
        try {
            oscDecodeMessage(c.bytes);
            // Reached only if the decoder didn't throw, so a malformed message that gets accepted
            // is reported by name.
            ADD_FAILURE() << c.name << ": decoded";
        } catch (const OSCDecodeError& error) {
            EXPECT_EQ(std::string(error.what()), c.error) << c.name;
        }
    }
    try {
        oscDecodeMessage(concat({text("/x"), bytesOf({0, 0}), text(",h"), bytesOf({0, 0})}));
    } catch (const OSCDecodeError& error) {
        // The table compares only the error text; here the kind and the offending character are
        // read separately, as a caller would do it.
        EXPECT_EQ(error.kind(), OSCDecodeError::Kind::unknownTypeTag);
        EXPECT_EQ(error.character(), "h");
    }
}

TEST(OSCCodec, ABlobsAlignmentBytesNeedNotBePresent) {
    // A one-byte blob would normally be followed by three zeros, but this packet ends right after
    // the 42.
    const auto bytes = concat({text("/x"), bytesOf({0, 0}), text(",b"), bytesOf({0, 0, 0, 0, 0, 1, 42})});
    EXPECT_EQ(oscDecodeMessage(bytes), OSCMessage("/x", {OSCArgument::blob({42})}));
}

TEST(OSCCodec, BundlesExpandNestedBundlesInPlace) {
    const auto a = oscEncodeMessage("/a", {OSCArgument::int32(1)});
    const auto b = oscEncodeMessage("/b", {});
    const auto c = oscEncodeMessage("/c", {OSCArgument::string("x")});
    // The inner bundle stands between two messages, so the expected order /a, /b, /c shows that
    // its content takes its place and isn't moved to the end.
    const auto packet = bundle({a, bundle({b}), c});
    ASSERT_TRUE(oscIsBundle(packet));
    const auto messages = oscDecodeBundle(packet, 0);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].address, "/a");
    EXPECT_EQ(messages[1].address, "/b");
    EXPECT_EQ(messages[2].address, "/c");
    // Up to three trailing bytes are ignored; an empty bundle holds nothing.
    EXPECT_EQ(oscDecodeBundle(concat({packet, bytesOf({0, 0, 0})}), 0).size(), 3u);
    EXPECT_TRUE(oscDecodeBundle(bundle({}), 0).empty());
}

TEST(OSCCodec, RefusesMalformedBundles) {
    const auto message = oscEncodeMessage("/a", {});
    std::vector<uint8_t> nested = bundle({message});
    // The bundle built above is level one, and seven more wrappings make eight, the deepest
    // nesting that is accepted. The "nine levels" row wraps it once more.
    for (int level = 0; level < 7; ++level)
        nested = bundle({nested});
    EXPECT_EQ(oscDecodeBundle(nested, 0).size(), 1u); // eight levels in all
    struct Refusal {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string error;
    };
    const std::vector<uint8_t> empty = bundle({});
    // Appending to an empty bundle lets a row write any size field by hand. 0xFFFFFFFC is -4 as a
    // signed number and must not pass as a length. A size of 0 is within bounds, but the empty
    // element then fails as a message for lack of data. In the last row "bad!" has no terminator,
    // and its error discards the good message before it as well.
    const std::vector<Refusal> cases = {
        {"15 bytes", std::vector<uint8_t>(empty.begin(), empty.begin() + 15), "invalidBundle"},
        {"nine levels", bundle({nested}), "invalidBundle"},
        {"element past the end", concat({bundle({}), bytesOf({0, 0, 0, 99}), message}), "invalidBundle"},
        {"negative element size", concat({bundle({}), bytesOf({0xFF, 0xFF, 0xFF, 0xFC}), message}),
         "invalidBundle"},
        {"empty element", concat({bundle({}), bytesOf({0, 0, 0, 0})}), "insufficientData"},
        {"one bad message fails all", bundle({message, text("bad!")}), "insufficientData"},
    };
    for (const Refusal& c : cases) {
        try {
            const auto messages = oscDecodeBundle(c.bytes, 0);
            ADD_FAILURE() << c.name << ": decoded " << messages.size();
        } catch (const OSCDecodeError& error) {
            EXPECT_EQ(std::string(error.what()), c.error) << c.name;
        }
    }
}

TEST(OSCAddressMatches, FollowsThePatternLanguage) {
    struct MatchCase {
        const char* pattern;
        const char* address;
        bool matches;
    };
    // A star or question mark doesn't cross a "/", and a star may match nothing. A minus at either
    // end of a bracket set is an ordinary character, and an unclosed bracket or brace runs to the
    // end of the pattern. "/{f,freq}" fails on "/freq" because the first alternative that fits,
    // "f", is kept and "req" is left over. Inside braces a star is a plain character. Matching
    // goes by whole UTF-8 characters, so one question mark takes both bytes of C3 A9.
    const std::vector<MatchCase> cases = {
        {"/synth/*", "/synth/freq", true},
        {"/synth/*", "/synth/a/b", false},
        {"/synth/*", "/synth/", true},
        {"/*/freq", "/synth/freq", true},
        {"/s?n", "/sun", true},
        {"/s?n", "/s/n", false},
        {"/s?n", "/sn", false},
        {"/x[0-9]", "/x5", true},
        {"/x[0-9]", "/xa", false},
        {"/x[!0-9]", "/xa", true},
        {"/x[!0-9]", "/x5", false},
        {"/x[-a]", "/x-", true},
        {"/x[a-]", "/x-", true},
        {"/x[a-]", "/xb", false},
        {"/x[abc", "/xc", true},
        {"/x[0-9]", "/x", false},
        {"/{freq,amp}", "/amp", true},
        {"/{freq,amp}", "/pan", false},
        {"/{f,freq}", "/freq", false},
        {"/a{,b}", "/a", true},
        {"/a{b,c", "/ac", true},
        {"/synth/{freq,amp}", "/synth/amp", true},
        {"/{a*,b}", "/a*", true},
        {"/{a*,b}", "/ab", false},
        {"*", "abc", true},
        {"*", "/abc", false},
        {"", "", true},
        {"", "/", false},
        {"/a", "/a", true},
        {"/a", "/ab", false},
        {"/*b*c", "/aabxxc", true},
        {"/*b*c", "/aabxxd", false},
        {"/caf?", "/caf\xC3\xA9", true},
        {"/[\xC3\xA0-\xC3\xBF]", "/\xC3\xA9", true},
    };
    for (const MatchCase& c : cases)
        EXPECT_EQ(oscAddressMatches(c.pattern, c.address), c.matches)
            << c.pattern << " against " << c.address;
}

TEST(OSCAddressMatches, ManyStarsAgainstALongAddressStayQuick) {
    // A datagram-sized address: plain backtracking would try each star at every position for every
    // placement of the stars before it (64000^6 steps) and never finish.
    const std::string address = "/" + std::string(64000, 'a');
    // The address contains no "b", so the match can fail only after the stars have been tried, the
    // costliest outcome for a matcher that backtracks.
    EXPECT_FALSE(oscAddressMatches("/*a*a*a*a*a*b", address));
    EXPECT_TRUE(oscAddressMatches("/*a*a*a*a*a*", address));
    // The slash at the end is the one character the last star can't take, so a pattern that
    // matched a moment ago must now fail, and just as quickly.
    EXPECT_FALSE(oscAddressMatches("/*a*a*a*a*a*", address + "/"));
}

} // namespace
