/*
 * Compares the properties of the audio file formats with hand-written tables, then writes files of
 * noise and lets outside programs judge them. The expected values are spelled out as literals, so
 * a change in the library's own tables shows up as a difference. writeThroughService takes a file
 * from creation to disposal, after which soxi, sndfile-info or ffprobe reads it and their text is
 * split into key and value pairs. That helper uses fatal assertions, which end the helper but not
 * the test, so its callers check for a failure before touching the file. The RF64 formats are
 * checked for their properties but are not written through the service here.
 */
#include "QuenmoorSynth/audiofiles/AudioFileFormat.hpp"
#include "QuenmoorSynth/audiofiles/ExtendedAudioFile.hpp"

#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace QuenmoorSynth;
using QuenmoorTest::keyValueLines;
using QuenmoorTest::runTool;
using QuenmoorTest::TemporaryFolder;

namespace {
// One format's expected properties. The compressed rows have 0 bits, since their coded packets
// have no fixed sample size.
struct FormatRow {
    AudioFileFormat format;
    // Must be exactly four characters: the test casts this pointer to an array of five, four
    // letters and the terminating zero.
    const char* typeCode;
    uint32_t bits;
    bool isFloat;
    bool bigEndian;
    const char* extension;
    bool rf64;
    bool compressed;
    bool large;
    // The rate in bits per second that aacBitrate gives without a channel count; empty for formats
    // that are not AAC, including the compressed but lossless alac.
    std::optional<int64_t> bitrate;
};

// The order matters: row i must describe the format whose enum value is i and which stands at
// index i of allAudioFileFormats. A new format needs its row at the matching place.
const FormatRow formatRows[] = {
    {AudioFileFormat::wavFloat32, "WAVE", 32, true, false, "wav", false, false, false, std::nullopt},
    {AudioFileFormat::wavInt16, "WAVE", 16, false, false, "wav", false, false, false, std::nullopt},
    {AudioFileFormat::wavInt24, "WAVE", 24, false, false, "wav", false, false, false, std::nullopt},
    {AudioFileFormat::aiffFloat32, "AIFC", 32, true, true, "aiff", false, false, false, std::nullopt},
    {AudioFileFormat::cafFloat32, "caff", 32, true, false, "caf", false, false, true, std::nullopt},
    {AudioFileFormat::rf64Float32, "WAVE", 32, true, false, "wav", true, false, true, std::nullopt},
    {AudioFileFormat::rf64Int24, "WAVE", 24, false, false, "wav", true, false, true, std::nullopt},
    {AudioFileFormat::aacHigh, "m4af", 0, false, false, "m4a", false, true, true, 256000},
    {AudioFileFormat::aacMedium, "m4af", 0, false, false, "m4a", false, true, true, 128000},
    {AudioFileFormat::alac, "m4af", 0, false, false, "m4a", false, true, true, std::nullopt},
};
} // namespace

TEST(AudioFileFormat, PropertiesOfEveryFormatInStoredOrder) {
    // Fatal on purpose, because the loop indexes both arrays with the same i and would run past
    // the end of a shorter allAudioFileFormats.
    ASSERT_EQ(std::size(allAudioFileFormats), std::size(formatRows));
    for (size_t i = 0; i < std::size(formatRows); ++i) {
        const FormatRow& row = formatRows[i];
        SCOPED_TRACE(audioFileFormatName(row.format));
        EXPECT_EQ(allAudioFileFormats[i], row.format);
        EXPECT_EQ(static_cast<size_t>(row.format), i);
        // fourCharCode takes a whole character array, while the row holds a bare pointer, so the
        // cast gives the literal its length of five back.
        EXPECT_EQ(audioFileTypeID(row.format),
                  fourCharCode(*reinterpret_cast<const char(*)[5]>(row.typeCode)));
        EXPECT_EQ(fileBitsPerChannel(row.format), row.bits);
        EXPECT_EQ(isFloatEncoding(row.format), row.isFloat);
        EXPECT_EQ(isBigEndian(row.format), row.bigEndian);
        EXPECT_EQ(fileExtension(row.format), row.extension);
        EXPECT_EQ(usesRF64Writer(row.format), row.rf64);
        EXPECT_EQ(isCompressed(row.format), row.compressed);
        EXPECT_EQ(supportsLargeFiles(row.format), row.large);
        EXPECT_EQ(aacBitrate(row.format), row.bitrate);
        // Formats with the 4 GB limit count their data in bytes per sample; the others need not.
        EXPECT_EQ(cappedBytesPerSample(row.format), row.large ? 0 : int64_t{row.bits / 8});
    }
    // A literal check beside the computed one in the loop: 24 bits / 8 = 3 bytes.
    EXPECT_EQ(cappedBytesPerSample(AudioFileFormat::wavInt24), 3);
    // That is 4294966271. The 1 has to be widened before the shift, as shifting a 32-bit int by 32
    // is undefined.
    EXPECT_EQ(containerDataByteLimit, (int64_t{1} << 32) - 1025);
    // The first character goes into the highest byte: W is 0x57, A 0x41, V 0x56 and E 0x45.
    EXPECT_EQ(kAudioFileWAVEType, 0x57415645u);
    // The short names are aliases of the 32-bit float formats, so they add no values of their own
    // to the enum and need no rows in the table.
    EXPECT_EQ(AudioFileFormat::wav, AudioFileFormat::wavFloat32);
    EXPECT_EQ(AudioFileFormat::aiff, AudioFileFormat::aiffFloat32);
    EXPECT_EQ(AudioFileFormat::caf, AudioFileFormat::cafFloat32);
}

TEST(AudioFileFormat, StreamDescriptions) {
    struct Case {
        AudioFileFormat format;
        int64_t channels;
        // In field order: sample rate, format ID, flags, bytes per packet, frames per packet,
        // bytes per frame, channels, bits per channel, reserved.
        AudioStreamBasicDescription expected;
    };
    // The PCM flags add up from float 1, big endian 2, signed integer 4 and packed 8: AIFF float
    // is 1 + 2 + 8 = 11, WAV float 9 and integer WAV 12. Bytes per frame are channels times sample
    // bytes, so three 16-bit channels give 6. Compressed packets vary in size, hence their zero
    // byte counts with 1024 or 4096 frames per packet. The 3 for alac marks 24-bit source data.
    const Case cases[] = {
        {AudioFileFormat::aiffFloat32, 2, {44100, kAudioFormatLinearPCM, 11, 8, 1, 8, 2, 32, 0}},
        {AudioFileFormat::wavFloat32, 2, {44100, kAudioFormatLinearPCM, 9, 8, 1, 8, 2, 32, 0}},
        {AudioFileFormat::wavInt16, 3, {44100, kAudioFormatLinearPCM, 12, 6, 1, 6, 3, 16, 0}},
        {AudioFileFormat::wavInt24, 2, {44100, kAudioFormatLinearPCM, 12, 6, 1, 6, 2, 24, 0}},
        {AudioFileFormat::rf64Int24, 1, {44100, kAudioFormatLinearPCM, 12, 3, 1, 3, 1, 24, 0}},
        {AudioFileFormat::cafFloat32, 1, {44100, kAudioFormatLinearPCM, 9, 4, 1, 4, 1, 32, 0}},
        {AudioFileFormat::aacMedium, 2, {44100, kAudioFormatMPEG4AAC, 0, 0, 1024, 0, 2, 0, 0}},
        {AudioFileFormat::aacHigh, 1, {44100, kAudioFormatMPEG4AAC, 0, 0, 1024, 0, 1, 0, 0}},
        {AudioFileFormat::alac, 2, {44100, kAudioFormatAppleLossless, 3, 0, 4096, 0, 2, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(audioFileFormatName(c.format));
        EXPECT_EQ(fileStreamDescription(c.format, 44100, c.channels), c.expected);
    }
    EXPECT_EQ(kAudioFormatMPEG4AAC, 0x61616320u); // "aac "
    // The client side: native float, interleaved, whatever the file holds.
    EXPECT_EQ(floatClientDescription(48000, 3),
              (AudioStreamBasicDescription{48000, kAudioFormatLinearPCM, 9, 12, 1, 12, 3, 32, 0}));
}

// The two calls reach the limit in different fields. 2^33 channels do not fit the 32-bit channel
// count themselves. 2^31 channels do fit, but at 4 bytes each a frame takes 2^33 bytes. Cut to 32
// bits, both values would become 0 and pass unnoticed.
TEST(AudioFileFormatDeathTest, ChannelCountBeyond32BitsStops) {
    EXPECT_DEATH(fileStreamDescription(AudioFileFormat::wavInt16, 44100, int64_t(1) << 33), "32 bits");
    EXPECT_DEATH(fileStreamDescription(AudioFileFormat::wavFloat32, 44100, int64_t(1) << 31), "32 bits");
}

namespace {
/// Writes `frames` frames of noise through the extended audio file service the way buffer export does.
void writeThroughService(const std::filesystem::path& path, AudioFileFormat format, double rate,
                         int64_t channels, int64_t frames) {
    std::unique_ptr<ExtendedAudioFile> file;
    const AudioStreamBasicDescription fileFormat = fileStreamDescription(format, rate, channels);
    // A failed ASSERT returns from this helper alone, so callers have to ask HasFatalFailure()
    // before they use the file.
    ASSERT_EQ(ExtendedAudioFile::createWithURL(path, audioFileTypeID(format), fileFormat, file), 0);
    // The caller's side is interleaved native float for each format, so one float buffer serves
    // them all and the service converts to what the file stores.
    const AudioStreamBasicDescription client =
        fileStreamDescription(AudioFileFormat::wavFloat32, rate, channels);
    ASSERT_EQ(file->setClientDataFormat(client), 0);
    // Called for PCM and lossless files too, which relies on it returning 0 when there is no
    // bitrate to set.
    ASSERT_EQ(applyAACBitrate(*file, format), 0);
    // The fixed seed gives the same noise on each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    std::vector<float> block(size_t(channels) * 4096);
    for (int64_t done = 0; done < frames;) {
        // The last block may be short: 10000 frames go out as 4096, 4096 and 1808. With 0 frames
        // the loop writes nothing.
        const int64_t n = std::min<int64_t>(4096, frames - done);
        for (size_t i = 0; i < size_t(n * channels); ++i)
            block[i] = noise(random);
        ASSERT_EQ(file->write(block.data(), n), 0);
        done += n;
    }
    // The outside tools open the file next, so it must be finished here, and a failure while
    // finishing it must not go unseen.
    ASSERT_EQ(file->dispose(), 0);
}

/// The summary sndfile-info prints after its header dump.
std::map<std::string, std::string> sndfileSummary(const std::string& info) {
    // The search runs from the end, because the header dump above the summary can hold dashes and
    // similar keys of its own. Without a rule the whole text is parsed.
    const size_t rule = info.rfind("--------");
    return keyValueLines(rule == std::string::npos ? info : info.substr(rule), ':');
}

int sndfileFormatCode(const std::string& info) {
    const auto values = sndfileSummary(info);
    const auto found = values.find("Format");
    // Base 16 accepts the 0x prefix. A missing Format line gives -1, which equals none of the
    // expected codes, so the test fails with the tool's output instead of an exception.
    return found == values.end() ? -1 : int(std::stoul(found->second, nullptr, 16));
}
} // namespace

TEST(AudioFileFormat, UncompressedFormatsWrittenByTheServiceSatisfyOutsideReaders) {
    struct Case {
        AudioFileFormat format;
        const char* soxType;
        const char* soxEncoding;
        int bits;
        int sndfileFormat; // major | subtype | endianness, as sndfile-info prints it
    };
    // The sndfile codes combine libsndfile's constants: WAV 0x010000, AIFF 0x020000 or CAF
    // 0x180000, plus 2 for 16-bit, 3 for 24-bit and 6 for float. CAF also carries 0x10000000 for
    // little endian, which is not that container's default.
    const Case cases[] = {
        {AudioFileFormat::wavFloat32, "wav", "Floating Point PCM", 32, 0x010006},
        {AudioFileFormat::wavInt16, "wav", "Signed Integer PCM", 16, 0x010002},
        {AudioFileFormat::wavInt24, "wav", "Signed Integer PCM", 24, 0x010003},
        {AudioFileFormat::aiffFloat32, "aifc", "Floating Point PCM", 32, 0x020006},
        {AudioFileFormat::cafFloat32, "caf", "Floating Point PCM", 32, 0x10180006},
    };
    TemporaryFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(audioFileFormatName(c.format));
        const auto path = folder / (std::string("out.") + fileExtension(c.format));
        writeThroughService(path, c.format, 48000, 2, 10000);
        ASSERT_FALSE(HasFatalFailure());
        const auto soxi = runTool({"soxi", path.string()});
        ASSERT_EQ(soxi.exitCode, 0) << soxi.output;
        const auto values = keyValueLines(soxi.output, ':');
        EXPECT_EQ(values.at("Channels"), "2");
        EXPECT_EQ(values.at("Sample Rate"), "48000");
        // SoX gives 32-bit float a precision of 25 bits, 24 of significand and one of sign;
        // integer files report their own width.
        EXPECT_EQ(values.at("Precision"), std::to_string(c.bits == 32 ? 25 : c.bits) + "-bit");
        EXPECT_EQ(values.at("Sample Encoding"), std::to_string(c.bits) + "-bit " + c.soxEncoding);
        EXPECT_NE(values.at("Duration").find("10000 samples"), std::string::npos) << values.at("Duration");
        // soxi may warn before its answer (libsndfile's float WAV has no fmt extension); the answer is last.
        const std::string type = runTool({"soxi", "-t", path.string()}).output;
        // Starting at size - 2 skips the final newline. In "warning\nwav\n" the search finds the
        // newline at 7 and keeps "wav\n". With a single line it finds nothing, and npos + 1 wraps
        // to 0, which keeps the whole text.
        EXPECT_EQ(type.substr(type.rfind('\n', type.size() - 2) + 1), std::string(c.soxType) + "\n");
        const auto info = runTool({"sndfile-info", path.string()});
        ASSERT_EQ(info.exitCode, 0) << info.output;
        EXPECT_EQ(sndfileFormatCode(info.output), c.sndfileFormat) << info.output;
        EXPECT_EQ(sndfileSummary(info.output).at("Frames"), "10000");
    }
}

TEST(AudioFileFormat, CompressedFormatsWrittenByTheServiceSatisfyFfprobe) {
    struct Case {
        AudioFileFormat format;
        const char* codec;
        int64_t channels;
    };
    const Case cases[] = {
        {AudioFileFormat::aacHigh, "aac", 2},
        {AudioFileFormat::aacMedium, "aac", 2},
        {AudioFileFormat::aacMedium, "aac", 1},
        // Wider files keep the stereo rate per pair of channels.
        {AudioFileFormat::aacMedium, "aac", 6},
        {AudioFileFormat::aacHigh, "aac", 8},
        {AudioFileFormat::alac, "alac", 2},
    };
    TemporaryFolder folder;
    const int64_t frames = 5 * 44100;
    for (const Case& c : cases) {
        SCOPED_TRACE(audioFileFormatName(c.format));
        const auto path = folder / "out.m4a";
        writeThroughService(path, c.format, 44100, c.channels, frames);
        ASSERT_FALSE(HasFatalFailure());
        const auto probe =
            runTool({"ffprobe", "-v", "error", "-show_entries",
                     "stream=codec_name,sample_rate,channels,bit_rate,duration_ts,bits_per_raw_"
                     "sample:format=format_name",
                     "-of", "default=noprint_wrappers=1", path.string()});
        ASSERT_EQ(probe.exitCode, 0) << probe.output;
        const auto values = keyValueLines(probe.output);
        // ffprobe names a family of containers in one comma-separated list, so the name is
        // searched for, not compared.
        EXPECT_NE(values.at("format_name").find("m4a"), std::string::npos);
        EXPECT_EQ(values.at("codec_name"), c.codec);
        EXPECT_EQ(values.at("sample_rate"), "44100");
        EXPECT_EQ(values.at("channels"), std::to_string(c.channels));
        // The length must be exact although the codecs work in whole packets: 220500 frames need
        // 216 AAC packets, which hold 221184 frames, so the file has to record how much of that is
        // real.
        EXPECT_EQ(values.at("duration_ts"), std::to_string(frames));
        const double bitrate = std::stod(values.at("bit_rate"));
        if (const auto target = aacBitrate(c.format, c.channels)) {
            // Mono keeps the full stereo rate, since the count is raised to 2. For aacMedium, 1
            // channel gives 128000 and 6 give 384000; aacHigh with 8 gives 1024000.
            EXPECT_EQ(*target, *aacBitrate(c.format) * std::max<int64_t>(c.channels, 2) / 2);
            // The encoder may miss its target by a tenth: for 384000, anything from 345600 to
            // 422400 passes.
            EXPECT_NEAR(bitrate, double(*target), 0.1 * double(*target));
        } else {
            // alac has no target rate. Its raw sample size must instead agree with the 24-bit
            // source flag in its stream description.
            EXPECT_EQ(values.at("bits_per_raw_sample"), "24");
        }
    }
}

// A status of 0 has to mean "nothing to do" as well as "done", because writeThroughService asserts
// it for each format it writes.
TEST(AudioFileFormat, ApplyAACBitrateLeavesOtherFormatsAlone) {
    TemporaryFolder folder;
    std::unique_ptr<ExtendedAudioFile> file;
    ASSERT_EQ(ExtendedAudioFile::createWithURL(folder / "a.wav", kAudioFileWAVEType,
                                               fileStreamDescription(AudioFileFormat::wavInt16, 44100, 1),
                                               file),
              0);
    EXPECT_EQ(applyAACBitrate(*file, AudioFileFormat::wavInt16), 0);
    // Even for an AAC format, a file without an encoder has nothing to set.
    EXPECT_EQ(applyAACBitrate(*file, AudioFileFormat::aacHigh), 0);
    // Asking for an AAC rate must not have given the WAV file an encoder either.
    EXPECT_FALSE(file->hasEncoder());
}
