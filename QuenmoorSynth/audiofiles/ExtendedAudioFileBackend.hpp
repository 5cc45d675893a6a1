#pragma once

// What the extended audio file service is built of: the backend interface each file kind implements and
// the rules every backend shares. The FFmpeg backends live in a module of their own (libQuenmoorFFmpeg),
// loaded the first time a file needs them, so that programs linking the library do not load FFmpeg and its
// hundred-odd dependencies before they start.
//
// Internal: the extended audio file service's own (ExtendedAudioFile.cpp and the FFmpeg module).

#include "QuenmoorSynth/audiofiles/ExtendedAudioFile.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>

namespace QuenmoorSynth {

namespace ExtendedAudioFileRules {

/// Most frames we believe one byte of a file can decode to. Silence in Apple Lossless or FLAC compresses to
/// a few hundred frames per byte; a header announcing more than this claims data the file cannot hold.
inline constexpr int64_t maxFramesPerFileByte = 4096;

/// Largest factor by which a decoded stream's rate may change from the rate it opened with: the frames that
/// follow are resampled to the opening rate, each into at most this many times its frames.
inline constexpr int maxRateChange = 8;

inline int64_t fileByteCount(const std::filesystem::path& url) {
    std::error_code error;
    const auto size = std::filesystem::file_size(url, error);
    if (error) return 0;
    return int64_t(std::min<uintmax_t>(size, uintmax_t(std::numeric_limits<int64_t>::max())));
}

inline int64_t boundedFrameCount(int64_t announced, int64_t fileBytes) {
    if (announced < 0) return 0;
    const int64_t cap = fileBytes > std::numeric_limits<int64_t>::max() / maxFramesPerFileByte
                            ? std::numeric_limits<int64_t>::max()
                            : std::max<int64_t>(fileBytes, 1) * maxFramesPerFileByte;
    return std::min(announced, cap);
}

/// The integer rate a container stores: the given rate rounded half away from zero, 0 when unusable.
inline int integerSampleRate(double rate) {
    if (!std::isfinite(rate) || rate < 1 || rate > double(std::numeric_limits<int>::max())) return 0;
    return int(std::lround(rate));
}

inline bool isFloat32ClientFormat(const AudioStreamBasicDescription& format) {
    return format.mFormatID == kAudioFormatLinearPCM &&
           (format.mFormatFlags & (kAudioFormatFlagIsFloat | kAudioFormatFlagIsBigEndian)) ==
               kAudioFormatFlagIsFloat &&
           format.mBitsPerChannel == 32 && format.mFramesPerPacket == 1 &&
           format.mBytesPerFrame == 4 * format.mChannelsPerFrame &&
           format.mBytesPerPacket == format.mBytesPerFrame;
}

} // namespace ExtendedAudioFileRules

class ExtendedAudioFile::Backend {
public:
    virtual ~Backend() = default;
    virtual int32_t getFileDataFormat(AudioStreamBasicDescription& description) const = 0;
    virtual int32_t getFileLengthFrames(int64_t& frames) const = 0;
    /// Whether that length is the file's own count rather than an estimate from a duration.
    virtual bool lengthIsExact() const { return false; }
    /// The length the file states, which its decoding should reach within `tolerance` frames (the priming
    /// and padding a codec may drop); -1 when it states none.
    virtual int64_t statedLengthFrames(int64_t& tolerance) const {
        tolerance = 0;
        return -1;
    }
    virtual int32_t read(float*, int64_t& frames) {
        frames = 0;
        return -EBADF;
    }
    virtual int32_t seek(int64_t) { return -ESPIPE; }
    /// After a read that gave no frames: the decoder stopped before the end of the file's data without an
    /// error (libFLAC that lost sync in a stretch of damage), where a whole or cut file ends with its data.
    virtual bool stoppedWithinData() const { return false; }
    /// The fault the decoder skipped or stopped at within the file, 0 while it has met none; `atFrame` is
    /// the frames it had decoded before it.
    virtual int32_t damage(int64_t& atFrame) const {
        atFrame = 0;
        return 0;
    }
    /// Sets `framesWritten` to the whole frames that reached the file, after which the next write goes.
    virtual int32_t write(const float*, int64_t, int64_t& framesWritten) {
        framesWritten = 0;
        return -EBADF;
    }
    virtual bool hasEncoder() const { return false; }
    virtual int32_t setEncoderBitRate(uint32_t) { return -EINVAL; }
    virtual int32_t applyEncoderSettings() { return 0; }
    virtual int32_t dispose() = 0;

    int32_t setClientDataFormat(const AudioStreamBasicDescription& clientFormat) {
        AudioStreamBasicDescription fileFormat;
        if (const int32_t status = getFileDataFormat(fileFormat); status != 0) return status;
        if (!ExtendedAudioFileRules::isFloat32ClientFormat(clientFormat) ||
            clientFormat.mChannelsPerFrame != fileFormat.mChannelsPerFrame ||
            ExtendedAudioFileRules::integerSampleRate(clientFormat.mSampleRate) !=
                ExtendedAudioFileRules::integerSampleRate(fileFormat.mSampleRate))
            return -EINVAL;
        clientFormatSet_ = true;
        return 0;
    }

protected:
    bool clientFormatSet_ = false;
};

/// The entry points of the FFmpeg module, looked up by these names.
using FFmpegOpenReader = int32_t(const std::filesystem::path& url,
                                 std::unique_ptr<ExtendedAudioFile::Backend>& out);
using FFmpegCreateM4AWriter = int32_t(const std::filesystem::path& url,
                                      const AudioStreamBasicDescription& fileFormat,
                                      std::unique_ptr<ExtendedAudioFile::Backend>& out);
/// Writes FFmpeg's description of a negative status into `text` (`size` bytes, ffmpegErrorTextSize will do).
using FFmpegErrorText = void(int32_t status, char* text, size_t size);
inline constexpr size_t ffmpegErrorTextSize = 64;
inline constexpr const char* ffmpegModuleName = "libQuenmoorFFmpeg.so";
inline constexpr const char* ffmpegOpenReaderName = "quenmoorFFmpegOpenReader";
inline constexpr const char* ffmpegCreateM4AWriterName = "quenmoorFFmpegCreateM4AWriter";
inline constexpr const char* ffmpegErrorTextName = "quenmoorFFmpegErrorText";

} // namespace QuenmoorSynth
