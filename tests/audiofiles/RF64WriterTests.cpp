/*
 * Writes small files with RF64Writer and checks them byte by byte against the expected layout,
 * then lets libsndfile and soxi read some of them back. The audio starts at byte 104, after the
 * RIFF, ds64, fmt and data headers, and the tests compute their offsets from there. Creating the
 * writer creates the file, each write appends frames, and closing completes the file, either by
 * close() or when the writer goes out of scope. The tests therefore end the writer's scope before
 * they read the bytes. The rest covers refused formats, paths and channel counts, and replacing an
 * existing file.
 */
#include "QuenmoorSynth/audiofiles/RF64Writer.hpp"

#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sndfile.h>

using namespace QuenmoorSynth;
using QuenmoorTest::keyValueLines;
using QuenmoorTest::readFileBytes;
using QuenmoorTest::runTool;
using QuenmoorTest::TemporaryFolder;

namespace {
// Takes the highest byte first, so each shift makes room for the next lower one. Sizes up to 8
// fit, and offset + size must lie within the bytes, since the index is not checked.
uint64_t littleEndianAt(const std::vector<unsigned char>& bytes, size_t offset, int size) {
    uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = (value << 8) | bytes[offset + size_t(i)];
    return value;
}

int32_t int24At(const std::vector<unsigned char>& bytes, size_t offset) {
    // Moves the 24 bits to the top of the word and back, so the sign bit fills the upper byte: 01
    // 00 80 is 0x800001 and comes out as -8388607.
    return int32_t(littleEndianAt(bytes, offset, 3) << 8) >> 8;
}

std::vector<unsigned char> tag(const char* text) {
    return {text, text + 4};
}
std::vector<unsigned char> slice(const std::vector<unsigned char>& bytes, size_t offset, size_t size) {
    return {bytes.begin() + ptrdiff_t(offset), bytes.begin() + ptrdiff_t(offset + size)};
}
} // namespace

TEST(RF64Writer, TwoChannel24BitTenFramesWorkedExample) {
    TemporaryFolder folder;
    const auto path = folder / "example.wav";
    {
        RF64Writer writer(path, AudioFileFormat::rf64Int24, 48000, 2);
        std::vector<float> samples(20);
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = float(i) / 20.0f - 0.5f;
        writer.writeFloat32Interleaved(samples, 10);
        EXPECT_EQ(writer.framesWritten(), 10);
        writer.close();
    }
    const auto bytes = readFileBytes(path);
    // 104 bytes of headers and 10 frames of 2 channels at 3 bytes, which is 60.
    ASSERT_EQ(bytes.size(), 164u);
    EXPECT_EQ(slice(bytes, 0, 4), tag("RF64"));
    // In RF64 all ones in a 32-bit size field mean that the real size stands in the ds64 chunk;
    // the data chunk below does the same.
    EXPECT_EQ(littleEndianAt(bytes, 4, 4), 0xFFFFFFFFu);
    EXPECT_EQ(slice(bytes, 8, 4), tag("WAVE"));
    EXPECT_EQ(slice(bytes, 12, 4), tag("ds64"));
    // Three 8-byte sizes and a 4-byte table length, which is 0 at offset 44 because no table
    // follows.
    EXPECT_EQ(littleEndianAt(bytes, 16, 4), 28u);
    EXPECT_EQ(littleEndianAt(bytes, 20, 8), 156u); // RIFF size: file length - 8
    EXPECT_EQ(littleEndianAt(bytes, 28, 8), 60u);  // data bytes
    EXPECT_EQ(littleEndianAt(bytes, 36, 8), 10u);  // sample count
    EXPECT_EQ(littleEndianAt(bytes, 44, 4), 0u);
    EXPECT_EQ(slice(bytes, 48, 4), tag("fmt "));
    EXPECT_EQ(littleEndianAt(bytes, 52, 4), 40u);
    // The tag of the extensible format, whose chunk is 40 bytes long: 16 basic bytes, a 2-byte
    // extension size and the 22 bytes it announces.
    EXPECT_EQ(littleEndianAt(bytes, 56, 2), 0xFFFEu);
    EXPECT_EQ(littleEndianAt(bytes, 58, 2), 2u);
    EXPECT_EQ(littleEndianAt(bytes, 60, 4), 48000u);
    // Bytes per second: 48000 frames of 2 * 3 = 6 bytes, the frame size checked next.
    EXPECT_EQ(littleEndianAt(bytes, 64, 4), 288000u);
    EXPECT_EQ(littleEndianAt(bytes, 68, 2), 6u);
    EXPECT_EQ(littleEndianAt(bytes, 70, 2), 24u);
    EXPECT_EQ(littleEndianAt(bytes, 72, 2), 22u);
    // The valid bits in each sample, a separate field from the container size of 24 two fields
    // earlier. The zero after it is the channel mask, which assigns no speakers.
    EXPECT_EQ(littleEndianAt(bytes, 74, 2), 24u);
    EXPECT_EQ(littleEndianAt(bytes, 76, 4), 0u);
    EXPECT_EQ(slice(bytes, 80, 16),
              (std::vector<unsigned char>{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00,
                                          0xAA, 0x00, 0x38, 0x9B, 0x71}));
    EXPECT_EQ(slice(bytes, 96, 4), tag("data"));
    EXPECT_EQ(littleEndianAt(bytes, 100, 4), 0xFFFFFFFFu);
    // -0.5 * 8388607 is -4194303.5, and std::round takes halves away from zero, giving -4194304.
    EXPECT_EQ(int24At(bytes, 104), int32_t(std::round(-0.5f * 8388607.0f)));

    const auto info = runTool({"sndfile-info", path.string()});
    ASSERT_EQ(info.exitCode, 0) << info.output;
    EXPECT_NE(info.output.find("RF64"), std::string::npos) << info.output;
    // libsndfile wants the format field to be 0 when it opens a file for reading, hence the
    // braces.
    SF_INFO sf{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &sf);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(sf.format & SF_FORMAT_TYPEMASK, SF_FORMAT_RF64);
    EXPECT_EQ(sf.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_24);
    EXPECT_EQ(sf.frames, 10);
    EXPECT_EQ(sf.channels, 2);
    EXPECT_EQ(sf.samplerate, 48000);
    sf_close(file);
}

TEST(RF64Writer, OddDataLengthGetsAPadByte) {
    TemporaryFolder folder;
    const auto path = folder / "one.wav";
    {
        RF64Writer writer(path, AudioFileFormat::rf64Int24, 44100, 1);
        writer.writeFloat32Interleaved(std::vector<float>{0.25f}, 1);
    } // closed by going out of scope
    const auto bytes = readFileBytes(path);
    // 104 + 3 data bytes + 1 pad byte. The RIFF size, 108 - 8 = 100, counts the pad byte, while
    // the data size stays 3.
    ASSERT_EQ(bytes.size(), 108u);
    EXPECT_EQ(littleEndianAt(bytes, 20, 8), 100u);
    EXPECT_EQ(littleEndianAt(bytes, 28, 8), 3u);
    EXPECT_EQ(littleEndianAt(bytes, 36, 8), 1u);
    EXPECT_EQ(bytes[107], 0);
}

TEST(RF64Writer, Int24SampleEncoding) {
    TemporaryFolder folder;
    const auto path = folder / "values.wav";
    // Samples are clamped to -1...1 and scaled by 8388607 both ways, so -1 gives -8388607 and the
    // lowest 24-bit value, -8388608, is not used. NaN becomes positive full scale. The infinity is
    // clamped like any other value below -1.
    const std::vector<float> samples = {1.0f,  1.5f,  std::numeric_limits<float>::quiet_NaN(),
                                        -1.0f, -2.0f, 0.5f,
                                        -0.5f, 0.0f,  -std::numeric_limits<float>::infinity()};
    const std::vector<int32_t> expected = {8388607, 8388607,  8388607, -8388607, -8388607,
                                           4194304, -4194304, 0,       -8388607};
    {
        RF64Writer writer(path, AudioFileFormat::rf64Int24, 44100, 1);
        writer.writeFloat32Interleaved(samples, int64_t(samples.size()));
        writer.close();
        writer.close(); // a second close does nothing and throws nothing
    }
    const auto bytes = readFileBytes(path);
    // Nine samples take 27 bytes, an odd length, so a pad byte follows.
    ASSERT_EQ(bytes.size(), 104u + 27u + 1u);
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(int24At(bytes, 104 + 3 * i), expected[i]) << i;
    // Checks the raw byte order without int24At: sample 0 is 0x7FFFFF, sample 3 (at 104 + 9) is
    // 0x800001 and sample 5 (at 104 + 15) is 0x400000, each stored lowest byte first.
    EXPECT_EQ(slice(bytes, 104, 3), (std::vector<unsigned char>{0xFF, 0xFF, 0x7F}));
    EXPECT_EQ(slice(bytes, 113, 3), (std::vector<unsigned char>{0x01, 0x00, 0x80}));
    EXPECT_EQ(slice(bytes, 119, 3), (std::vector<unsigned char>{0x00, 0x00, 0x40}));
}

TEST(RF64Writer, FloatFileIsReadByOutsideToolsAndRoundsTheRate) {
    TemporaryFolder folder;
    const auto path = folder / "float.wav";
    std::vector<float> samples(3 * 4096);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = std::sin(float(i) * 0.01f);
    {
        RF64Writer writer(path, AudioFileFormat::rf64Float32, 44100.5, 3);
        // The frame count decides how much is taken, not the length of the buffer: 1000 frames use
        // 3000 of the 12288 samples. The next write goes on at sample 3000 with 9000 more, and the
        // one with 0 frames must leave the count at 4000.
        writer.writeFloat32Interleaved(samples, 1000);
        writer.writeFloat32Interleaved(std::span<const float>(samples).subspan(3000), 3000);
        writer.writeFloat32Interleaved(samples, 0);
        EXPECT_EQ(writer.framesWritten(), 4000);
    }
    const auto bytes = readFileBytes(path);
    // The header stores the rate as a whole number, and 44100.5 is rounded up.
    EXPECT_EQ(littleEndianAt(bytes, 60, 4), 44101u);
    // The format code inside the extensible header: 3 for float, where the 24-bit file has 1 for
    // integer PCM.
    EXPECT_EQ(slice(bytes, 80, 2), (std::vector<unsigned char>{0x03, 0x00}));

    const auto soxi = runTool({"soxi", path.string()});
    ASSERT_EQ(soxi.exitCode, 0) << soxi.output;
    const auto values = keyValueLines(soxi.output, ':');
    EXPECT_EQ(values.at("Channels"), "3");
    EXPECT_EQ(values.at("Sample Rate"), "44101");
    EXPECT_NE(values.at("Duration").find("4000 samples"), std::string::npos);

    SF_INFO sf{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &sf);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(sf.format, SF_FORMAT_RF64 | SF_FORMAT_FLOAT);
    ASSERT_EQ(sf.frames, 4000);
    std::vector<float> decoded(size_t(sf.frames) * 3);
    sf_readf_float(file, decoded.data(), sf.frames);
    sf_close(file);
    // Float samples must come back exactly, with no tolerance. The comparison is split at sample
    // 3000, where the first write ended, so a gap or overlap between the two writes would show in
    // the second half.
    EXPECT_TRUE(std::equal(decoded.begin(), decoded.begin() + 3000, samples.begin()));
    EXPECT_TRUE(std::equal(decoded.begin() + 3000, decoded.end(), samples.begin() + 3000));
}

// The format has to be checked before the file is opened, or a refused call would leave an empty
// file behind or wipe an existing one.
TEST(RF64Writer, RefusesOtherFormatsWithoutCreatingAFile) {
    TemporaryFolder folder;
    const auto path = folder / "no.wav";
    try {
        RF64Writer writer(path, AudioFileFormat::wavFloat32, 44100, 2);
        FAIL() << "accepted wavFloat32";
    } catch (const RF64WriterError& error) {
        EXPECT_EQ(error, RF64WriterError::unsupportedFormat(AudioFileFormat::wavFloat32));
        EXPECT_STREQ(error.what(), "unsupportedFormat(wavFloat32)");
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    const auto impossible = folder / "missing" / "a.wav";
    try {
        RF64Writer writer(impossible, AudioFileFormat::rf64Float32, 44100, 2);
        FAIL() << "created a file in a missing folder";
    } catch (const RF64WriterError& error) {
        // The error carries both the path and the system's reason, and the two take part in the
        // comparison.
        EXPECT_EQ(error, RF64WriterError::cannotCreateFile(impossible, "No such file or directory"));
        EXPECT_EQ(std::string(error.what()),
                  "cannotCreateFile(" + impossible.string() + ", reason: \"No such file or directory\")");
    }
    // Where nothing may be made, even by root, the reason says so as the other formats' writers do.
    try {
        RF64Writer writer("/sys/quenmoor.wav", AudioFileFormat::rf64Float32, 44100, 2);
        FAIL() << "created a file in /sys";
    } catch (const RF64WriterError& error) {
        EXPECT_EQ(error, RF64WriterError::cannotCreateFile("/sys/quenmoor.wav", "Permission denied"));
    }
}

TEST(RF64Writer, ReplacesAnExistingFile) {
    TemporaryFolder folder;
    const auto path = folder / "a.wav";
    QuenmoorTest::writeFileBytes(path, std::vector<unsigned char>(5000, 0x55));
    RF64Writer(path, AudioFileFormat::rf64Float32, 8000, 1).close();
    // The 5000 old bytes must be gone. With no frames written, what remains is the 104 bytes of
    // headers.
    EXPECT_EQ(readFileBytes(path).size(), 104u);
}

// Channel count and bytes per frame are both 16-bit header fields. 70000 channels exceed the
// first, and that message is expected even though their 210000 bytes exceed the second too. 20000
// channels fit the first, but at 4 bytes each they need 80000 bytes per frame.
TEST(RF64WriterDeathTest, ChannelCountsOutsideTheHeaderStop) {
    TemporaryFolder folder;
    EXPECT_DEATH(RF64Writer(folder / "a.wav", AudioFileFormat::rf64Int24, 44100, 0), "at least one channel");
    EXPECT_DEATH(RF64Writer(folder / "a.wav", AudioFileFormat::rf64Int24, 44100, 70000), "65535 channels");
    EXPECT_DEATH(RF64Writer(folder / "a.wav", AudioFileFormat::rf64Float32, 44100, 20000), "65535 bytes");
}
