/*
 * Checks WAV reading and writing down to single bytes and exact sample values. The reader tests
 * run on files generated once per suite by a Python script, and compare either the error thrown on
 * opening or the decoded format, length and samples. The writer tests create their own files in a
 * temporary folder, let the writer finalize or go out of scope, and only then look at the bytes or
 * read them back. Some results also go through soxi or libsndfile, so that a mistake shared by
 * reader and writer would still show. Broken writer preconditions are tested apart, because they
 * end the process instead of throwing.
 */
#include "QuenmoorSynth/audiofiles/WavFile.hpp"

#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <sndfile.h>

using namespace QuenmoorSynth;
using QuenmoorTest::readFileBytes;
using QuenmoorTest::runTool;
using QuenmoorTest::TemporaryFolder;

namespace {

/// The fixtures of tools/make_wav_fixtures.py, made afresh for each test suite.
class WavFixtures : public ::testing::Test {
protected:
    // The folder must exist before the script runs, since the script gets its path as the output
    // argument. One set of files serves the whole suite, so a test must not modify them.
    static void SetUpTestSuite() {
        folder_ = new TemporaryFolder;
        const auto result =
            runTool({"/usr/bin/python3", std::string(QUENMOOR_SOURCE_DIR) + "/tools/make_wav_fixtures.py",
                     folder_->path().string()});
        ASSERT_EQ(result.exitCode, 0) << result.output;
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    static std::filesystem::path fixture(const std::string& name) { return folder_->path() / name; }

    // Opens a fixture and hands back the error as a value, or nullopt if the file opened. Only
    // WavFileError is caught; another exception type would leave the helper and fail the calling
    // test.
    static std::optional<WavFileError> openError(const std::string& name) {
        try {
            WavFileReader reader(fixture(name));
        } catch (const WavFileError& error) {
            return error;
        }
        return std::nullopt;
    }

    // A pointer, so that the folder is deleted in TearDownTestSuite and not at static destruction.
    static TemporaryFolder* folder_;
};
TemporaryFolder* WavFixtures::folder_ = nullptr;

// Reads a little-endian value. Each byte is widened to unsigned before its shift, because a byte
// of 0x80 or more shifted by 24 as an int would reach the sign bit. Offsets are not checked:
// callers assert the file size first.
uint32_t u32At(const std::vector<unsigned char>& bytes, size_t offset) {
    return uint32_t(bytes[offset]) | (uint32_t(bytes[offset + 1]) << 8) |
           (uint32_t(bytes[offset + 2]) << 16) | (uint32_t(bytes[offset + 3]) << 24);
}

// Puts the three little-endian bytes in the top of a 32-bit word, then shifts right by 8 so that
// the sign bit is copied down. Bytes 01 00 80 become 0x80000100, then 0xFF800001, which is
// -8388607.
int32_t int24At(const std::vector<unsigned char>& bytes, size_t offset) {
    return int32_t((uint32_t(bytes[offset]) << 8) | (uint32_t(bytes[offset + 1]) << 16) |
                   (uint32_t(bytes[offset + 2]) << 24)) >>
           8;
}

} // namespace

TEST_F(WavFixtures, RefusedFilesGiveTheirErrors) {
    struct Case {
        const char* file;
        WavFileError expected;
    };
    // An unsupportedFormat error carries the format tag and the bits per sample, so int8 and int32
    // differ only in the second number.
    const Case cases[] = {
        {"rifx.wav", WavFileError::notWave()},
        {"not_wave.wav", WavFileError::notWave()},
        {"short_header.wav", WavFileError::truncated()},
        {"fmt_14.wav", WavFileError::truncated()},
        {"extensible_18.wav", WavFileError::unsupportedFormat(65534, 16)},
        {"no_data.wav", WavFileError::truncated()},
        {"data_before_fmt.wav", WavFileError::truncated()},
        {"chunk_past_end.wav", WavFileError::truncated()},
        {"fmt_huge.wav", WavFileError::truncated()},
        {"int8.wav", WavFileError::unsupportedFormat(1, 8)},
        {"int32.wav", WavFileError::unsupportedFormat(1, 32)},
        {"float64.wav", WavFileError::unsupportedFormat(3, 64)},
        {"zero_channels.wav", WavFileError::invalidChannelCount(0)},
        {"channels_65535.wav", WavFileError::invalidChannelCount(65535)},
        {"channels_32768.wav", WavFileError::invalidChannelCount(32768)},
        {"rate_zero.wav", WavFileError::invalidSampleRate(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto error = openError(c.file);
        // Must be fatal, since the next line dereferences the optional. It ends the whole test, so
        // the cases after a file that opened are not run.
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(*error, c.expected) << error->what();
    }
    const auto missing = folder_->path() / "missing.wav";
    try {
        WavFileReader reader(missing);
        FAIL() << "opened a missing file";
    } catch (const WavFileError& error) {
        EXPECT_EQ(error, WavFileError::cannotOpen(missing));
    }
}

TEST_F(WavFixtures, AcceptedFilesDecodeAsTheChunkRulesSay) {
    struct Case {
        const char* file;
        WavEncoding encoding;
        int64_t channels;
        double rate;
        int64_t frames;
        std::vector<float> samples;
    };
    // Integer samples are expected as the stored value divided by 2^(bits - 1): 32767 / 32768 =
    // 0.999969482421875, and -32768 gives exactly -1. Float samples are expected unchanged, 1.5
    // included. These values are exact in single precision, so they can be compared for equality.
    const Case cases[] = {
        {"int16_values.wav", WavEncoding::int16, 1, 44100, 4, {-1.0f, 0.0f, 0.999969482421875f, 0.5f}},
        {"int24_values.wav",
         WavEncoding::int24,
         1,
         44100,
         5,
         {-1.0f, -1.0f / 8388608, 0.0f, 1.0f / 8388608, 8388607.0f / 8388608}},
        {"float32_values.wav", WavEncoding::float32, 2, 44100, 2, {0.5f, -0.25f, 1.5f, 0.0f}},
        {"fmt_17.wav", WavEncoding::int16, 1, 44100, 4, {-1.0f, 0.0f, 0.999969482421875f, 0.5f}},
        {"list_odd.wav", WavEncoding::int16, 1, 44100, 4, {-1.0f, 0.0f, 0.999969482421875f, 0.5f}},
        {"extensible_pcm24.wav", WavEncoding::int24, 1, 48000, 2, {0.5f, -0.5f}},
        {"extensible_float32.wav", WavEncoding::float32, 1, 48000, 2, {0.75f, -0.5f}},
        {"two_fmt.wav", WavEncoding::int16, 1, 22050, 4, {-1.0f, 0.0f, 0.999969482421875f, 0.5f}},
        // A data size of 0 with samples after it was never written: read to the end of the file.
        {"unsized_data.wav", WavEncoding::int16, 1, 44100, 4, {-1.0f, 0.0f, 0.999969482421875f, 0.5f}},
        {"empty_data_then_list.wav", WavEncoding::int16, 1, 44100, 0, {}},
        // The widest frame the header's 16-bit block size holds: 32767 channels of 16 bits.
        {"channels_32767.wav", WavEncoding::int16, 32767, 8000, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        WavFileReader reader(fixture(c.file));
        EXPECT_EQ(reader.encoding(), c.encoding);
        EXPECT_EQ(reader.channels(), c.channels);
        EXPECT_EQ(reader.sampleRate(), c.rate);
        EXPECT_EQ(reader.frameCount(), c.frames);
        EXPECT_EQ(reader.shortfallFrames(), 0);
        // Asks for more frames than any case holds: the read returns what is left, interleaved,
        // and the next one returns an empty vector instead of throwing.
        EXPECT_EQ(reader.read(1000), c.samples);
        EXPECT_TRUE(reader.read(1000).empty());
    }
}

TEST_F(WavFixtures, DataLongerThanTheFileReadsWhatTheFileHolds) {
    WavFileReader reader(fixture("data_longer_than_file.wav"));
    EXPECT_EQ(reader.channels(), 2);
    EXPECT_EQ(reader.frameCount(), 25);
    // 1000 bytes are 250 frames: the file says it lacks 225 of them.
    EXPECT_EQ(reader.shortfallFrames(), 225);
    EXPECT_EQ(reader.read(10).size(), 20u);
    reader.skip(10);
    const std::vector<float> tail = reader.read(100);
    // Of 25 frames, 10 were read and 10 skipped, which leaves 5 frames of 2 channels.
    ASSERT_EQ(tail.size(), 10u);
    // The last sample is bytes 98 and 99 of the data: 0x6362.
    EXPECT_EQ(tail.back(), float(0x6362) / 32768.0f);
    EXPECT_TRUE(reader.read(1).empty());
    reader.skip(5); // nothing left: no error
}

TEST_F(WavFixtures, ReadAfterCloseIsAnError) {
    WavFileReader reader(fixture("int16_values.wav"));
    reader.close();
    EXPECT_THROW(reader.read(1), WavFileError);
    // Closing twice is allowed.
    reader.close();
}

TEST(WavFileWriter, Int16EncodingRoundsClipsAndMapsNaNToTheFloor) {
    TemporaryFolder folder;
    const auto path = folder / "a.wav";
    {
        WavFileWriter writer(path, 1, 44100, WavEncoding::int16);
        const std::vector<float> samples = {
            1.0f, -1.0f, 2.0f,         std::numeric_limits<float>::quiet_NaN(), -2.0f,
            0.5f, -0.5f, 1.0f / 65534, std::numeric_limits<float>::infinity()};
        // The second argument counts frames, which equals the number of samples only because the
        // file is mono.
        writer.write(samples, int64_t(samples.size()));
        writer.finalize();
    }
    const auto bytes = readFileBytes(path);
    // A 44-byte header and nine samples of 2 bytes. The loop below relies on this even size when
    // it reads bytes in pairs.
    ASSERT_EQ(bytes.size(), 44u + 18u);
    std::vector<int16_t> stored;
    for (size_t i = 44; i < bytes.size(); i += 2)
        stored.push_back(int16_t(bytes[i] | (bytes[i + 1] << 8)));
    // 0.5 x 32767 = 16383.5 rounds away from zero; 1/65534 x 32767 = 0.5 rounds to 1.
    EXPECT_EQ(stored, (std::vector<int16_t>{32767, -32767, 32767, -32767, -32767, 16384, -16384, 1, 32767}));
}

TEST(WavFileWriter, Int24EncodingAndAnOddDataLengthGetsAPadByte) {
    TemporaryFolder folder;
    const auto path = folder / "a.wav";
    {
        WavFileWriter writer(path, 1, 44100, WavEncoding::int24);
        writer.write(std::vector<float>{-1.0f}, 1);
        writer.finalize();
        writer.finalize(); // only the first call does anything
    }
    const auto bytes = readFileBytes(path);
    // 44 header bytes, 3 data bytes and 1 pad byte.
    ASSERT_EQ(bytes.size(), 48u);
    EXPECT_EQ(u32At(bytes, 4), 40u); // 44 - 8 + 4
    // The data size leaves the pad byte out, while the RIFF size above counts it.
    EXPECT_EQ(u32At(bytes, 40), 3u);
    EXPECT_EQ(int24At(bytes, 44), -8388607);
    EXPECT_EQ(bytes[47], 0);

    WavFileReader reader(path);
    EXPECT_EQ(reader.frameCount(), 1);
    // Not -1: the writer multiplies by 8388607 but the reader divides by 8388608.
    EXPECT_EQ(reader.read(1), std::vector<float>{-8388607.0f / 8388608});
}

TEST(WavFileWriter, FloatHeaderHasAFactChunkAndPatchedSizes) {
    TemporaryFolder folder;
    const auto path = folder / "a.wav";
    const std::vector<float> samples = {0.1f, -0.2f, 0.3f, -0.4f, 1.5f, -7.0f};
    {
        WavFileWriter writer(path, 2, 44100.5, WavEncoding::float32);
        writer.write(samples, 3);
        writer.finalize();
    }
    const auto bytes = readFileBytes(path);
    // The header is 12 bytes of RIFF and WAVE, 26 of fmt chunk, 12 of fact chunk and 8 of data
    // chunk header; six 4-byte samples follow.
    ASSERT_EQ(bytes.size(), 58u + 24u);
    // The RIFF size is 82 - 8 = 74, the fact chunk holds 3 frames, not 6 samples, and the data
    // size is 24.
    const std::vector<unsigned char> expectedHeader = {
        'R',  'I',  'F',  'F', 74, 0,   0,   0,   'W', 'A', 'V', 'E', 'f',
        'm',  't',  ' ',  18,  0,  0,   0,   3,   0,   2,   0, // IEEE float, 2 channels
        0x45, 0xAC, 0,    0,                                   // 44101: 44100.5 rounds away from zero
        0x28, 0x62, 0x05, 0,                                   // 44101 x 8
        8,    0,    32,   0,   0,  0,   'f', 'a', 'c', 't', 4,   0,   0,
        0,    3,    0,    0,   0,  'd', 'a', 't', 'a', 24,  0,   0,   0};
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 58), expectedHeader);

    WavFileReader reader(path);
    EXPECT_EQ(reader.encoding(), WavEncoding::float32);
    EXPECT_EQ(reader.sampleRate(), 44101);
    EXPECT_EQ(reader.read(10), samples);
}

TEST(WavFileWriter, DroppedWriterStillLeavesACompleteFile) {
    TemporaryFolder folder;
    const auto path = folder / "a.wav";
    {
        // No finalize here: the sizes must be completed when the writer is destroyed at the end of
        // the block.
        WavFileWriter writer(path, 2, 48000, WavEncoding::int16);
        writer.write(std::vector<float>(200, 0.25f), 100);
    }
    WavFileReader reader(path);
    EXPECT_EQ(reader.frameCount(), 100);
    const auto info = runTool({"soxi", "-s", path.string()});
    EXPECT_EQ(info.exitCode, 0) << info.output;
    EXPECT_EQ(info.output, "100\n");
}

TEST(WavFileWriter, ReplacesAnExistingFileAndRefusesAnUncreatablePath) {
    TemporaryFolder folder;
    const auto path = folder / "a.wav";
    QuenmoorTest::writeFileBytes(path, std::vector<unsigned char>(1000, 0xAB));
    {
        WavFileWriter writer(path, 1, 8000, WavEncoding::int16);
        writer.finalize();
    }
    // Just an empty file's header: none of the 1000 old bytes remain.
    EXPECT_EQ(readFileBytes(path).size(), 44u);
    const auto impossible = folder / "no-such-folder" / "a.wav";
    try {
        WavFileWriter writer(impossible, 1, 8000, WavEncoding::int16);
        FAIL() << "created a file in a missing folder";
    } catch (const WavFileError& error) {
        EXPECT_EQ(error, WavFileError::cannotCreate(impossible));
    }
}

TEST(WavFileWriter, RiffChunkSizeLimit) {
    // The result is the header less its first 8 bytes, plus the data: 36 + 4294967259 =
    // 4294967295, the largest 32-bit value. One more byte must throw.
    EXPECT_EQ(WavFileWriter::riffChunkSize(44, 4294967259), 4294967295u);
    try {
        WavFileWriter::riffChunkSize(44, 4294967260);
        FAIL() << "accepted a RIFF size beyond 32 bits";
    } catch (const WavFileError& error) {
        EXPECT_EQ(error, WavFileError::fileTooLarge(4294967296));
        EXPECT_STREQ(error.what(), "fileTooLarge(bytes: 4294967296)");
    }
}

TEST(WavFileWriter, OurIntegerFilesReadBackThroughLibsndfileWithinOneQuantum) {
    TemporaryFolder folder;
    std::vector<float> ramp;
    for (int i = 0; i <= 2000; ++i)
        ramp.push_back(-1.0f + float(i) / 1000.0f);
    for (auto [encoding, bits] : {std::pair{WavEncoding::int16, 16}, {WavEncoding::int24, 24}}) {
        SCOPED_TRACE(bits);
        const auto path = folder / "ramp.wav";
        {
            WavFileWriter writer(path, 1, 48000, encoding);
            writer.write(ramp, int64_t(ramp.size()));
        }
        // libsndfile needs the format field to be zero when it opens a file for reading.
        SF_INFO info{};
        SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
        // With no handle to ask, a null argument gives the reason for the last failed open.
        ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
        EXPECT_EQ(info.frames, sf_count_t(ramp.size()));
        EXPECT_EQ(info.samplerate, 48000);
        EXPECT_EQ(info.format, SF_FORMAT_WAV | (bits == 16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_24));
        std::vector<double> decoded(ramp.size());
        EXPECT_EQ(sf_readf_double(file, decoded.data(), sf_count_t(decoded.size())), sf_count_t(ramp.size()));
        sf_close(file);
        // libsndfile divides by 2^(bits-1); we wrote round(x * (2^(bits-1) - 1)), the product formed in
        // single precision. Rescaled to our step, the value read back is within one step of the original;
        // unscaled, the two conventions add at most one more step of 1/2^(bits-1) at full scale.
        const double fullScale = std::ldexp(1.0, bits - 1);
        for (size_t i = 0; i < ramp.size(); ++i) {
            // For 0.5 in 16 bits, 16383.5 is stored as 16384 and read back as 0.5; rescaled it is
            // 0.5000153, half a step off. The bound of a full step leaves room for the
            // single-precision product.
            EXPECT_NEAR(decoded[i] * fullScale / (fullScale - 1), ramp[i], 1.0 / (fullScale - 1)) << i;
            // Half a step for rounding plus one for the differing scales. At 1.0 the value read is
            // 32767/32768, one step low.
            EXPECT_NEAR(decoded[i], ramp[i], 1.5 / fullScale) << i;
        }
    }
}

// EXPECT_DEATH runs each constructor in a child process and matches the text against what it
// prints to stderr.
TEST(WavFileWriterDeathTest, ChannelCountsOutsideTheHeaderStop) {
    TemporaryFolder folder;
    EXPECT_DEATH(WavFileWriter(folder / "a.wav", 0, 44100, WavEncoding::int16), "at least one channel");
    EXPECT_DEATH(WavFileWriter(folder / "a.wav", 65536, 44100, WavEncoding::int16), "65535 channels");
    // The channel count alone would fit, but a frame of 30000 x 4 = 120000 bytes does not fit the
    // 16-bit block size.
    EXPECT_DEATH(WavFileWriter(folder / "a.wav", 30000, 44100, WavEncoding::float32), "65535 bytes");
    EXPECT_DEATH(WavFileWriter(folder / "a.wav", 1, std::nan(""), WavEncoding::int16), "sample rate");
    // The rate itself fits in 32 bits, but 4e9 x 4 bytes per second does not.
    EXPECT_DEATH(WavFileWriter(folder / "a.wav", 2, 4e9, WavEncoding::int16), "byte rate");
}
