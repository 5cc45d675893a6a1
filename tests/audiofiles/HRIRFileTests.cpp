/*
 * Builds impulse-response set files byte by byte and checks what HRIRFile reads from them or which
 * LoadError it throws. A file is a 24-byte header, then a 24-byte record for each of P positions,
 * then 16-bit samples in which each pair holds L left samples followed by L right ones, so its
 * size must be exactly 24 + P * (24 + 4 * L). HRIRBytes appends the fields in that order, and
 * parse takes the bytes directly while load takes a path. Most refusals go through parse; a
 * separate test covers those load makes from a file on disk.
 */
#include "QuenmoorSynth/audiofiles/HRIRFile.hpp"

#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <optional>

using namespace QuenmoorSynth;
using LoadError = HRIRFile::LoadError;
using QuenmoorTest::TemporaryFolder;

namespace {

/// Builds an impulse-response set file field by field.
struct HRIRBytes {
    // Open to the tests, which append a stray byte or cut the file short after building it.
    std::vector<uint8_t> bytes;

    // Writes the lowest byte first whatever the host's own order: 48000, or 0xBB80, becomes 80 BB
    // 00 00.
    HRIRBytes& u32(uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes.push_back(uint8_t(v >> (8 * i)));
        return *this;
    }
    HRIRBytes& f64(double v) {
        const uint64_t bits = std::bit_cast<uint64_t>(v);
        for (int i = 0; i < 8; ++i)
            bytes.push_back(uint8_t(bits >> (8 * i)));
        return *this;
    }
    // Going through uint16_t keeps the sign out of the shift: -16384 is 0xC000 and is stored as 00
    // C0.
    HRIRBytes& i16(int16_t v) {
        bytes.push_back(uint8_t(uint16_t(v)));
        bytes.push_back(uint8_t(uint16_t(v) >> 8));
        return *this;
    }
    // Copies four characters without the terminator, so the text must have at least four.
    HRIRBytes& magic(const char* text = "QMHR") {
        bytes.insert(bytes.end(), text, text + 4);
        return *this;
    }
    // Six 4-byte fields make the 24 bytes; the last is written as 0.
    HRIRBytes& header(uint32_t version, uint32_t rate, uint32_t length, uint32_t count) {
        return magic().u32(version).u32(rate).u32(length).u32(count).u32(0);
    }
    // Two doubles and two 32-bit fields, 24 bytes in all. The offset counts samples from the start
    // of the sample data, not bytes.
    HRIRBytes& record(double azimuth, double elevation, uint32_t offset) {
        return f64(azimuth).f64(elevation).u32(offset).u32(0);
    }
};

/// L = 4, P = 2: two records with the given sample offsets, pairs numbered so that each sample is unique.
HRIRBytes twoPositions(uint32_t firstOffset, uint32_t secondOffset) {
    HRIRBytes file;
    file.header(1, 48000, 4, 2).record(-30, 0, firstOffset).record(30, 10, secondOffset);
    // Sample s reads back as s * 1024 / 32768 = s / 32, which float holds exactly, so a value
    // tells which sample it came from: 0.25 is sample 8. The file has 24 + 2 * 24 + 16 * 2 = 104
    // bytes.
    for (int16_t s = 0; s < 16; ++s)
        file.i16(int16_t(s * 1024));
    return file;
}

// Empty when the bytes were accepted. Exceptions other than LoadError pass through and fail the
// test.
std::optional<LoadError> parseError(const std::vector<uint8_t>& bytes) {
    try {
        HRIRFile::parse(bytes);
    } catch (const LoadError& error) {
        return error;
    }
    return std::nullopt;
}

} // namespace

TEST(HRIRFile, SmallestValidFile) {
    HRIRFile::Position position{};
    HRIRBytes file;
    file.header(1, 48000, 1, 1).record(0, 0, 0).i16(16384).i16(-16384);
    // 24 for the header, 24 for the one record and 4 for one left and one right sample.
    ASSERT_EQ(file.bytes.size(), 52u);
    TemporaryFolder folder;
    QuenmoorTest::writeFileBytes(folder / "one.qmhr", file.bytes);
    const HRIRFile loaded = HRIRFile::load(folder / "one.qmhr");
    EXPECT_EQ(loaded.sampleRate, 48000);
    EXPECT_EQ(loaded.irLength, 1);
    ASSERT_EQ(loaded.positions.size(), 1u);
    EXPECT_EQ(loaded.positions[0], position);
    ASSERT_EQ(loaded.irs.size(), 1u);
    EXPECT_EQ(loaded.irs[0][0], std::vector<float>{0.5f});
    EXPECT_EQ(loaded.irs[0][1], std::vector<float>{-0.5f});
}

TEST(HRIRFile, PairsFollowTheirSampleOffsets) {
    // Both records name the second pair: samples 8...15, left 8...11, right 12...15.
    const HRIRFile loaded = HRIRFile::parse(twoPositions(8, 8).bytes);
    ASSERT_EQ(loaded.irs.size(), 2u);
    for (const auto& pair : loaded.irs) {
        EXPECT_EQ(pair[0], (std::vector<float>{0.25f, 0.28125f, 0.3125f, 0.34375f}));
        EXPECT_EQ(pair[1], (std::vector<float>{0.375f, 0.40625f, 0.4375f, 0.46875f}));
    }
    EXPECT_EQ(loaded.positions[1].azimuth, 30);
    EXPECT_EQ(loaded.positions[1].elevation, 10);
    // With offset 0 the left response starts at sample 0 and the right one at sample 4, which
    // reads 4 / 32 = 0.125.
    const HRIRFile straight = HRIRFile::parse(twoPositions(0, 8).bytes);
    EXPECT_EQ(straight.irs[0][0][0], 0.0f);
    EXPECT_EQ(straight.irs[0][1][0], 0.125f);
}

TEST(HRIRFile, RefusedFilesGiveTheirErrors) {
    HRIRBytes version2, rateLow, rateHigh, lengthZero, lengthHigh, countZero, countHigh, badMagic, headerOnly;
    // These files have the full 52 bytes, so the one field out of range is the sole reason to
    // refuse them.
    version2.header(2, 48000, 1, 1).record(0, 0, 0).i16(0).i16(0);
    rateLow.header(1, 7999, 1, 1).record(0, 0, 0).i16(0).i16(0);
    rateHigh.header(1, 384001, 1, 1).record(0, 0, 0).i16(0).i16(0);
    // These stop after the header, so a range error is expected where the size would be wrong too:
    // the ranges have to be checked first. With a count of 0 the size even matches, 24 bytes, and
    // the range check alone refuses the file.
    lengthZero.header(1, 48000, 0, 1);
    lengthHigh.header(1, 48000, 65537, 1);
    countZero.header(1, 48000, 1, 0);
    countHigh.header(1, 48000, 1, 65537);
    badMagic.magic("QMHX").u32(1).u32(48000).u32(1).u32(1).u32(0).record(0, 0, 0).i16(0).i16(0);
    headerOnly.header(1, 48000, 1, 1);
    HRIRBytes longer = twoPositions(0, 8);
    longer.bytes.push_back(0);
    HRIRBytes hugeClaim; // P = L = 65536: about 17 GB claimed by a 24-byte file
    hugeClaim.header(1, 48000, 65536, 65536);

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        LoadError expected;
    };
    // Offsets must be multiples of 2L = 8 and leave room for a whole pair within the 16 samples. 4
    // would start in the middle of a pair, and 16 is just past the end. 4294967288 is 2^32 - 8, a
    // multiple of 8, but adding 8 in 32 bits wraps to 0, so the bound needs wider arithmetic. The
    // huge claim likewise needs 64 bits, as it comes to 17181442072 bytes.
    const Case cases[] = {
        {"23 bytes", std::vector<uint8_t>(headerOnly.bytes.begin(), headerOnly.bytes.begin() + 23),
         LoadError::truncated(24, 23)},
        {"header only", headerOnly.bytes, LoadError::truncated(52, 24)},
        {"bad magic", badMagic.bytes, LoadError::invalidMagic()},
        {"version 2", version2.bytes, LoadError::unsupportedVersion(2)},
        {"rate 7999", rateLow.bytes, LoadError::invalidSampleRate(7999)},
        {"rate 384001", rateHigh.bytes, LoadError::invalidSampleRate(384001)},
        {"length 0", lengthZero.bytes, LoadError::invalidIRLength(0)},
        {"length 65537", lengthHigh.bytes, LoadError::invalidIRLength(65537)},
        {"count 0", countZero.bytes, LoadError::invalidPositionCount(0)},
        {"count 65537", countHigh.bytes, LoadError::invalidPositionCount(65537)},
        {"one byte longer", longer.bytes, LoadError::truncated(104, 105)},
        {"huge claim", hugeClaim.bytes, LoadError::truncated(24 + 65536ll * (24 + 4 * 65536ll), 24)},
        {"offset not a multiple of 2L", twoPositions(0, 4).bytes,
         LoadError::malformedHeader("position 1 sampleOffset 4 is out of range")},
        {"offset past the end", twoPositions(16, 0).bytes,
         LoadError::malformedHeader("position 0 sampleOffset 16 is out of range")},
        {"offset near 2^32", twoPositions(0, 4294967288u).bytes,
         LoadError::malformedHeader("position 1 sampleOffset 4294967288 is out of range")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = parseError(c.bytes);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(*error, c.expected) << error->what();
    }
}

TEST(HRIRFile, LoadChecksTheHeaderAgainstTheFileBeforeReadingIt) {
    TemporaryFolder folder;
    HRIRBytes hugeClaim;
    hugeClaim.header(1, 48000, 65536, 65536);
    QuenmoorTest::writeFileBytes(folder / "huge.qmhr", hugeClaim.bytes);
    try {
        HRIRFile::load(folder / "huge.qmhr");
        FAIL() << "loaded a file that claims 17 GB";
    } catch (const LoadError& error) {
        EXPECT_EQ(error, LoadError::truncated(24 + 65536ll * (24 + 4 * 65536ll), 24));
    }
    QuenmoorTest::writeFileBytes(folder / "short.qmhr", {'Q', 'M'});
    // The inner handler checks the sizes and throws again, so EXPECT_THROW still sees the error
    // and also fails if load returns normally.
    EXPECT_THROW(
        try { HRIRFile::load(folder / "short.qmhr"); } catch (const LoadError& error) {
            EXPECT_EQ(error, LoadError::truncated(24, 2));
            throw;
        },
        LoadError);
    try {
        HRIRFile::load(folder / "missing.qmhr");
        FAIL() << "loaded a missing file";
    } catch (const LoadError& error) {
        EXPECT_EQ(error.kind, LoadError::Kind::ioError);
        // The wording of the cause comes from outside the test, so it needs only to be present.
        EXPECT_FALSE(error.underlying.empty());
    }
}

// The nearest values outside, 7999 and 384001, are refused in the test above. The samples are the
// ends of the 16-bit range: both are divided by 32768, so the lowest is exactly -1 and the highest
// stays just below 1.
TEST(HRIRFile, LimitsAreInclusive) {
    for (uint32_t rate : {8000u, 384000u}) {
        HRIRBytes file;
        file.header(1, rate, 1, 1).record(0, 0, 0).i16(-32768).i16(32767);
        const HRIRFile loaded = HRIRFile::parse(file.bytes);
        EXPECT_EQ(loaded.sampleRate, rate);
        EXPECT_EQ(loaded.irs[0][0][0], -1.0f);
        EXPECT_EQ(loaded.irs[0][1][0], 32767.0f / 32768.0f);
    }
}

TEST(HRIRFile, PositionsEqualAcrossSignedZeroAndHashAlike) {
    const HRIRFile::Position a{0.0, 10.0}, b{-0.0, 10.0}, c{0.0, 11.0};
    const HRIRFile::Position nan{std::nan(""), 0.0};
    EXPECT_EQ(a, b);
    // Equal keys must hash alike or a hashed container would miss them. The two zeros differ in
    // their sign bit, so hashing the raw bits would break this.
    EXPECT_EQ(std::hash<HRIRFile::Position>{}(a), std::hash<HRIRFile::Position>{}(b));
    EXPECT_NE(a, c);
    EXPECT_NE(std::hash<HRIRFile::Position>{}(a), std::hash<HRIRFile::Position>{}(c));
    // Follows from comparing as doubles: a position with a NaN angle does not equal even itself,
    // so a lookup by equality cannot find it.
    EXPECT_FALSE(nan == nan);
}
