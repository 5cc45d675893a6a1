#pragma once

// The error of loading sample buffers from audio files and saving them (QuenmoorBuffer::load,
// loadAllChannels, fill and write), and the size check that writing makes before it creates anything.

#include "QuenmoorSynth/audiofiles/AudioFileFormat.hpp"
#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/platform/Error.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace QuenmoorSynth {

/// The most bytes of samples one load (QuenmoorBuffer::load, loadAllChannels) may make: 2 GiB, 268 million
/// double samples, 93 minutes of one channel at 48 kHz. Beyond it the load is refused with
/// fileTooLargeToLoad before that memory is taken.
inline constexpr int64_t quenmoorMaxLoadBytes = int64_t{1} << 31;

/// Failures of the audio file service carry its status code (see ExtendedAudioFile.hpp); what() adds the
/// reason the library that reported it gives.
class QuenmoorBufferIOError : public Error {
public:
    enum class Kind {
        /// Also an AIFF or CAF file whose stated rate is 0, below 0 or not finite.
        cannotOpenFile,
        cannotQueryFileFormat,
        cannotQueryFrameCount,
        cannotSetClientFormat,
        /// A read of the file failed: the decoder found damage it cannot read past, or the file could not be
        /// read. A file that merely ends before the length its header states is not one: it loads as far as
        /// it decodes, and a warning tells the user how many frames it lacks (ExtendedAudioFile.hpp).
        readFailed,
        cannotCreateOutputFile,
        cannotSetOutputFormat,
        writeFailed,
        channelOutOfRange,
        invalidChannelCount,
        fileTooLargeForContainer,
        /// A load whose samples would take more than quenmoorMaxLoadBytes (or more memory than there is).
        fileTooLargeToLoad,
    };

    static QuenmoorBufferIOError cannotOpenFile(int32_t status);
    static QuenmoorBufferIOError cannotQueryFileFormat(int32_t status);
    static QuenmoorBufferIOError cannotQueryFrameCount(int32_t status);
    static QuenmoorBufferIOError cannotSetClientFormat(int32_t status);
    static QuenmoorBufferIOError readFailed(int32_t status);
    static QuenmoorBufferIOError cannotCreateOutputFile(int32_t status);
    /// The same, with the reason the file service gives for the file asked for (a rate the encoder does not
    /// take is named with the rates it does).
    static QuenmoorBufferIOError cannotCreateOutputFile(int32_t status, const std::string& reason);
    static QuenmoorBufferIOError cannotSetOutputFormat(int32_t status);
    static QuenmoorBufferIOError writeFailed(int32_t status);
    static QuenmoorBufferIOError channelOutOfRange(int64_t requested, int64_t available);
    static QuenmoorBufferIOError invalidChannelCount(int64_t channels);
    static QuenmoorBufferIOError fileTooLargeForContainer(int64_t projectedBytes, int64_t cap);
    /// `projectedBytes` is what the load's samples need (at least), `cap` what one load may take.
    static QuenmoorBufferIOError fileTooLargeToLoad(const std::filesystem::path& file, int64_t projectedBytes,
                                                    int64_t cap);

    Kind kind;
    int32_t status = 0;         ///< the service's failures
    int64_t requested = 0;      ///< channelOutOfRange
    int64_t available = 0;      ///< channelOutOfRange
    int64_t channelCount = 0;   ///< invalidChannelCount
    int64_t projectedBytes = 0; ///< fileTooLargeForContainer, fileTooLargeToLoad
    int64_t cap = 0;            ///< fileTooLargeForContainer, fileTooLargeToLoad
    std::string file;           ///< fileTooLargeToLoad

    bool operator==(const QuenmoorBufferIOError& other) const;

private:
    QuenmoorBufferIOError(Kind kind, std::string message);
};

/// The check `QuenmoorBuffer::write` makes before creating anything: for the four formats whose container
/// has 32-bit sizes (wavFloat32, wavInt16, wavInt24, aiffFloat32), frames x channels x bytes per sample
/// (the largest int64 on overflow) above quenmoorMaxRIFFBytes throws fileTooLargeForContainer. CAF, RF64
/// and the compressed formats are never refused.
void checkContainerSize(AudioFileFormat format, int64_t frames, int64_t channels);

} // namespace QuenmoorSynth
