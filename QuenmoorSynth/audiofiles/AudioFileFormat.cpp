/*
 * Answers questions about an output format from one constant table, and builds the stream
 * descriptions and AAC settings that follow from its rows. The simple getters go through a single
 * checked lookup, so a property is changed in the table and nowhere else. Sample rates, packet
 * sizes and format IDs are not in the table: they are chosen by comparing the enum case, so a new
 * compressed format needs changes there too. Nothing here holds mutable state; only the last
 * function acts on an open file, asking it for its channel count before setting the encoder.
 */
#include "QuenmoorSynth/audiofiles/AudioFileFormat.hpp"

#include "QuenmoorSynth/audiofiles/ExtendedAudioFile.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <string>

namespace QuenmoorSynth {

namespace {
// A bits value of 0 marks a format without a fixed sample size, and isFloat and isBigEndian are
// then false without meaning integer or little-endian samples.
struct FormatTraits {
    const char* name;
    uint32_t typeID;
    uint32_t bits;
    bool isFloat;
    bool isBigEndian;
    const char* extension;
    bool usesRF64Writer;
    bool isCompressed;
    bool supportsLargeFiles;
    int64_t aacBitrate; // 0: none
};

// One row per case, in the stored order.
constexpr FormatTraits traitsTable[] = {
    {"wavFloat32", kAudioFileWAVEType, 32, true, false, "wav", false, false, false, 0},
    {"wavInt16", kAudioFileWAVEType, 16, false, false, "wav", false, false, false, 0},
    {"wavInt24", kAudioFileWAVEType, 24, false, false, "wav", false, false, false, 0},
    {"aiffFloat32", kAudioFileAIFCType, 32, true, true, "aiff", false, false, false, 0},
    {"cafFloat32", kAudioFileCAFType, 32, true, false, "caf", false, false, true, 0},
    {"rf64Float32", kAudioFileWAVEType, 32, true, false, "wav", true, false, true, 0},
    {"rf64Int24", kAudioFileWAVEType, 24, false, false, "wav", true, false, true, 0},
    {"aacHigh", kAudioFileM4AType, 0, false, false, "m4a", false, true, true, 256000},
    {"aacMedium", kAudioFileM4AType, 0, false, false, "m4a", false, true, true, 128000},
    {"alac", kAudioFileM4AType, 0, false, false, "m4a", false, true, true, 0},
};

// The enum value is the row index, so rows and cases must keep the same order. The aliases share
// values with their targets: aiff is 3, as aiffFloat32 is, and finds the same row. A value cast
// from a number above 9 fails the precondition instead of reading past the table.
const FormatTraits& traits(AudioFileFormat format) {
    const auto index = static_cast<size_t>(format);
    QM_PRECONDITION(index < std::size(traitsTable), "AudioFileFormat: not a format");
    return traitsTable[index];
}
} // namespace

const char* audioFileFormatName(AudioFileFormat format) {
    return traits(format).name;
}
uint32_t audioFileTypeID(AudioFileFormat format) {
    return traits(format).typeID;
}
uint32_t fileBitsPerChannel(AudioFileFormat format) {
    return traits(format).bits;
}
bool isFloatEncoding(AudioFileFormat format) {
    return traits(format).isFloat;
}
bool isBigEndian(AudioFileFormat format) {
    return traits(format).isBigEndian;
}
std::string fileExtension(AudioFileFormat format) {
    return traits(format).extension;
}
// Neither type ID nor extension can stand in for this: rf64Float32 and wavFloat32 agree in both.
bool usesRF64Writer(AudioFileFormat format) {
    return traits(format).usesRF64Writer;
}
bool isCompressed(AudioFileFormat format) {
    return traits(format).isCompressed;
}
bool supportsLargeFiles(AudioFileFormat format) {
    return traits(format).supportsLargeFiles;
}
// The 0 is unambiguous because every row without large-file support has a nonzero sample size:
// wavInt24 gives 24 / 8 = 3, while rf64Int24 gives 0.
int64_t cappedBytesPerSample(AudioFileFormat format) noexcept {
    const FormatTraits& row = traits(format);
    return row.supportsLargeFiles ? 0 : int64_t{row.bits / 8};
}

std::optional<int64_t> aacBitrate(AudioFileFormat format) {
    const int64_t bitrate = traits(format).aacBitrate;
    if (bitrate == 0) return std::nullopt;
    return bitrate;
}

// Six channels of aacHigh get 256000 / 2 * 6 = 768000 bits per second; one channel gets the full
// 256000.
std::optional<int64_t> aacBitrate(AudioFileFormat format, int64_t channels) {
    const std::optional<int64_t> pair = aacBitrate(format);
    if (!pair || channels <= 2) return pair;
    // Far above the channel counts an encoder takes; only keeps the product within 64 bits.
    const int64_t counted = std::min<int64_t>(channels, 1 << 16);
    return *pair / 2 * counted;
}

// The span points into a static array, so it stays valid after the return. An empty span means no
// restriction, not that no rate is accepted.
std::span<const int> encoderSampleRates(AudioFileFormat format) noexcept {
    // The sampling frequencies of MPEG-4 audio's table, which an AAC stream's header indexes.
    static constexpr int aacRates[] = {7350,  8000,  11025, 12000, 16000, 22050, 24000,
                                       32000, 44100, 48000, 64000, 88200, 96000};
    if (format == AudioFileFormat::aacHigh || format == AudioFileFormat::aacMedium) return aacRates;
    return {};
}

bool takesSampleRate(AudioFileFormat format, double sampleRate) noexcept {
    const double rounded = std::round(sampleRate); // not a number fails every comparison below
    // The range is checked before the conversion to int64_t below, which is undefined for NaN or a
    // value too large. Rounding comes first, so 0.5 passes as 1 and 0.4 is refused.
    if (!(rounded >= 1.0 && rounded <= 4294967295.0)) return false;
    const std::span<const int> rates = encoderSampleRates(format);
    return rates.empty() || std::find(rates.begin(), rates.end(), int64_t(rounded)) != rates.end();
}

std::string sampleRateListText(std::span<const int> rates) {
    std::string text;
    for (size_t i = 0; i < rates.size(); ++i) {
        // Three rates read "a, b and c Hz" and a single one has no separator.
        if (i > 0) text += i + 1 == rates.size() ? " and " : ", ";
        text += std::to_string(rates[i]);
    }
    return text + " Hz";
}

AudioStreamBasicDescription fileStreamDescription(AudioFileFormat format, double sampleRate,
                                                  int64_t channels) {
    // Checked before the narrowing at the end, which would otherwise wrap to a wrong channel
    // count.
    QM_PRECONDITION(channels >= 0 && channels <= int64_t(std::numeric_limits<uint32_t>::max()),
                    "fileStreamDescription: channel count does not fit 32 bits");
    AudioStreamBasicDescription description;
    description.mSampleRate = sampleRate;
    // The compressed cases leave the byte and bit fields at their default of 0, since their
    // packets have no fixed size.
    switch (format) {
    case AudioFileFormat::aacHigh:
    case AudioFileFormat::aacMedium:
        description.mFormatID = kAudioFormatMPEG4AAC;
        description.mFormatFlags = 0;
        description.mFramesPerPacket = 1024;
        break;
    case AudioFileFormat::alac:
        description.mFormatID = kAudioFormatAppleLossless;
        // The table gives 0 bits for this format, so the source depth travels in the flags
        // instead.
        description.mFormatFlags = kAppleLosslessFormatFlag_24BitSourceData;
        description.mFramesPerPacket = 4096;
        break;
    default: {
        const uint32_t bits = fileBitsPerChannel(format);
        // Multiplied in 64 bits so that the check sees the true product: 4 bytes by 2^30 channels
        // is 2^32, which would wrap to 0 in 32 bits.
        const uint64_t bytesPerFrame = uint64_t(bits / 8) * uint64_t(channels);
        QM_PRECONDITION(bytesPerFrame <= std::numeric_limits<uint32_t>::max(),
                        "fileStreamDescription: bytes per frame do not fit 32 bits");
        description.mFormatID = kAudioFormatLinearPCM;
        // Byte order is consulted only for float formats, as the one big-endian row is
        // aiffFloat32. Its flags come to 1 + 8 + 2 = 11; wavInt16 gets 4 + 8 = 12.
        if (isFloatEncoding(format))
            description.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked |
                                       (isBigEndian(format) ? kAudioFormatFlagIsBigEndian : 0);
        else
            description.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
        description.mBytesPerPacket = uint32_t(bytesPerFrame);
        // In linear PCM a packet is one frame, so both byte counts agree: 6 for stereo wavInt24.
        description.mFramesPerPacket = 1;
        description.mBytesPerFrame = uint32_t(bytesPerFrame);
        description.mBitsPerChannel = bits;
        break;
    }
    }
    description.mChannelsPerFrame = uint32_t(channels);
    description.mReserved = 0;
    return description;
}

AudioStreamBasicDescription floatClientDescription(double sampleRate, int64_t channels) noexcept {
    AudioStreamBasicDescription client;
    client.mSampleRate = sampleRate;
    client.mFormatID = kAudioFormatLinearPCM;
    client.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    // Interleaved 4-byte floats: a stereo frame takes 8 bytes.
    client.mBytesPerPacket = static_cast<uint32_t>(4 * channels);
    client.mFramesPerPacket = 1;
    client.mBytesPerFrame = static_cast<uint32_t>(4 * channels);
    client.mChannelsPerFrame = static_cast<uint32_t>(channels);
    client.mBitsPerChannel = 32;
    return client;
}

int32_t applyAACBitrate(ExtendedAudioFile& file, AudioFileFormat format) {
    // This test also guarantees that the optional dereferenced below holds a value, since both
    // overloads are empty for the same formats.
    if (!aacBitrate(format) || !file.hasEncoder()) return 0;
    AudioStreamBasicDescription fileFormat;
    if (const int32_t status = file.getFileDataFormat(fileFormat); status != 0) return status;
    const std::optional<int64_t> bitrate = aacBitrate(format, int64_t(fileFormat.mChannelsPerFrame));
    // The encoder call takes 32 bits. At aacHigh's 128000 per channel, 33554 channels still fit
    // and 33555 do not.
    if (*bitrate > int64_t(std::numeric_limits<uint32_t>::max())) return -EINVAL;
    if (const int32_t status = file.setEncoderBitRate(uint32_t(*bitrate)); status != 0) return status;
    // Applied last, once the new rate has been accepted.
    return file.applyEncoderSettings();
}

} // namespace QuenmoorSynth
