#pragma once

// The output file formats of the system: one vocabulary for every writer of audio files (the offline file
// driver, buffer export, disk recording, stem recording). Each format knows its file type, its sample
// layout, its extension and which writer handles it: the RF64 writer for the two RF64 cases, the extended
// audio file service (libsndfile for WAV, AIFF and CAF; FFmpeg for the M4A cases) for the rest.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace QuenmoorSynth {

class ExtendedAudioFile;

/// Four-character codes as the platform's big-endian 32-bit values: 'WAVE' is 0x57415645.
constexpr uint32_t fourCharCode(const char (&code)[5]) {
    return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
           (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}

inline constexpr uint32_t kAudioFileWAVEType = fourCharCode("WAVE");
inline constexpr uint32_t kAudioFileAIFCType = fourCharCode("AIFC");
inline constexpr uint32_t kAudioFileCAFType = fourCharCode("caff");
inline constexpr uint32_t kAudioFileM4AType = fourCharCode("m4af");

inline constexpr uint32_t kAudioFormatLinearPCM = fourCharCode("lpcm");
inline constexpr uint32_t kAudioFormatMPEG4AAC = fourCharCode("aac ");
inline constexpr uint32_t kAudioFormatAppleLossless = fourCharCode("alac");

inline constexpr uint32_t kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr uint32_t kAudioFormatFlagIsBigEndian = 1u << 1;
inline constexpr uint32_t kAudioFormatFlagIsSignedInteger = 1u << 2;
inline constexpr uint32_t kAudioFormatFlagIsPacked = 1u << 3;
/// Apple Lossless source depth, in the format flags of an 'alac' description.
inline constexpr uint32_t kAppleLosslessFormatFlag_24BitSourceData = 3;

/// The data format of a stream: what a file holds, or what its reader and writer exchange with the caller.
struct AudioStreamBasicDescription {
    double mSampleRate = 0;
    uint32_t mFormatID = 0;
    uint32_t mFormatFlags = 0;
    uint32_t mBytesPerPacket = 0;
    uint32_t mFramesPerPacket = 0;
    uint32_t mBytesPerFrame = 0;
    uint32_t mChannelsPerFrame = 0;
    uint32_t mBitsPerChannel = 0;
    uint32_t mReserved = 0;

    bool operator==(const AudioStreamBasicDescription&) const = default;
};

/// The ten output formats, in their stored order (index 0 to 9).
enum class AudioFileFormat : uint8_t {
    wavFloat32,
    wavInt16,
    wavInt24,
    aiffFloat32,
    cafFloat32,
    rf64Float32,
    rf64Int24,
    aacHigh,
    aacMedium,
    alac,

    wav = wavFloat32,
    aiff = aiffFloat32,
    caf = cafFloat32,
};

inline constexpr AudioFileFormat allAudioFileFormats[] = {
    AudioFileFormat::wavFloat32,  AudioFileFormat::wavInt16,   AudioFileFormat::wavInt24,
    AudioFileFormat::aiffFloat32, AudioFileFormat::cafFloat32, AudioFileFormat::rf64Float32,
    AudioFileFormat::rf64Int24,   AudioFileFormat::aacHigh,    AudioFileFormat::aacMedium,
    AudioFileFormat::alac};

/// The case name, "wavFloat32" ... "alac".
const char* audioFileFormatName(AudioFileFormat format);

/// The file type: kAudioFileWAVEType (also for RF64, which the RF64 writer writes), kAudioFileAIFCType,
/// kAudioFileCAFType or kAudioFileM4AType.
uint32_t audioFileTypeID(AudioFileFormat format);
/// Bits per sample in the file; 0 for the compressed formats.
uint32_t fileBitsPerChannel(AudioFileFormat format);
bool isFloatEncoding(AudioFileFormat format);
bool isBigEndian(AudioFileFormat format);
/// Extension without the dot: "wav", "aiff", "caf" or "m4a".
std::string fileExtension(AudioFileFormat format);
/// Written by RF64Writer rather than the extended audio file service.
bool usesRF64Writer(AudioFileFormat format);
/// AAC or Apple Lossless.
bool isCompressed(AudioFileFormat format);
/// The container has no 4 GB limit.
bool supportsLargeFiles(AudioFileFormat format);
/// The most bytes of sample data a container with the 4 GB limit receives: 2^32 - 1025 (0xFFFFFBFF).
inline constexpr int64_t containerDataByteLimit = 4294966271;
/// Bytes per sample of the formats whose container has the 4 GB limit (wavFloat32, aiffFloat32: 4;
/// wavInt16: 2; wavInt24: 3); 0 for the others.
int64_t cappedBytesPerSample(AudioFileFormat format) noexcept;
/// Encoder bit rate in bits per second: 256000 for aacHigh, 128000 for aacMedium, none otherwise. It is the
/// rate of a mono or stereo file; see the overload for more channels.
std::optional<int64_t> aacBitrate(AudioFileFormat format);
/// The encoder bit rate of a file of `channels` channels: the format's rate for one or two channels, half of
/// it per channel beyond, so that every channel of a wider file keeps the quality of a stereo pair's (at the
/// stereo rate shared among six channels, a tone comes back with noise only 7 dB below it).
std::optional<int64_t> aacBitrate(AudioFileFormat format, int64_t channels);

/// The sample rates the format's encoder takes, in ascending order: the AAC formats take only the rates
/// MPEG-4 audio defines from 7350 to 96000 Hz; empty for the other formats, which take every rate a file
/// header can state.
std::span<const int> encoderSampleRates(AudioFileFormat format) noexcept;
/// Whether a file of the format can be written at `sampleRate` (rounded to whole frames per second, as
/// files store it): any rate from 1 to 2^32 - 1 for the formats without a list of their own.
bool takesSampleRate(AudioFileFormat format, double sampleRate) noexcept;
/// The rates of a list such as encoderSampleRates, "7350, 8000, ... and 96000 Hz".
std::string sampleRateListText(std::span<const int> rates);

/// The file-side description of the format's data at this rate and channel count. A channel count or a
/// bytes-per-frame product that does not fit 32 bits stops the program.
AudioStreamBasicDescription fileStreamDescription(AudioFileFormat format, double sampleRate,
                                                  int64_t channels);

/// The client side of every file read or written through the extended audio file service: 32-bit native
/// float samples, `channels` interleaved, at `sampleRate`.
AudioStreamBasicDescription floatClientDescription(double sampleRate, int64_t channels) noexcept;

/// Sets the AAC encoder's target bit rate for the file's channel count (aacBitrate(format, channels)) on a
/// file created for writing whose client format is set, and lets the file apply it. Does nothing and returns
/// 0 for every format but aacHigh and aacMedium, and for a file without an encoder. Returns the first failing
/// status, else 0.
int32_t applyAACBitrate(ExtendedAudioFile& file, AudioFileFormat format);

} // namespace QuenmoorSynth
