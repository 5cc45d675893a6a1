#pragma once

// The output side of offline rendering: one file of a chosen AudioFileFormat, written block by block from
// interleaved 32-bit floats at the engine's rate. The two RF64 formats go through our RF64 writer, every
// other format through the extended audio file service (libsndfile for WAV, AIFF and CAF; FFmpeg for AAC
// and Apple Lossless). Not real-time: used on the rendering thread.
//
// Internal: the offline driver's (NRTDriver.cpp).

#include "QuenmoorSynth/audiofiles/AudioFileFormat.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>

namespace QuenmoorSynth {

class ExtendedAudioFile;
class RF64Writer;

class NRTOutputFile {
public:
    /// Throws NRTDriverError::fileTooLargeForContainer when `frames` frames of `channels` channels would not
    /// fit the format's container. Products that overflow count as the largest size.
    static void checkContainerSize(AudioFileFormat format, int64_t frames, int64_t channels);

    /// Throws NRTDriverError::cannotSetFormat(-EINVAL) unless a file of the format can describe the shape:
    /// 1 to 65535 channels at a rate that rounds to 1 .. 2^32 - 1 Hz and, for uncompressed formats, frames
    /// of at most 65535 bytes and a byte rate that fits 32 bits.
    static void checkOutputShape(AudioFileFormat format, double sampleRate, int64_t channels);

    /// Checks the shape (checkOutputShape), then creates (or replaces) the file. Throws RF64WriterError for
    /// the RF64 formats; for the others
    /// NRTDriverError::cannotCreateFile, or cannotSetFormat when the client format or the encoder settings
    /// are refused (the new file is disposed of then).
    NRTOutputFile(const std::filesystem::path& url, AudioFileFormat format, double sampleRate,
                  int64_t channels);
    /// Abandons a file that was not finished: what was written stays on disk, completed as far as possible.
    ~NRTOutputFile();
    NRTOutputFile(const NRTOutputFile&) = delete;
    NRTOutputFile& operator=(const NRTOutputFile&) = delete;

    /// Appends `frames` interleaved frames. Throws RF64WriterError, or NRTDriverError::writeFailed.
    void write(const float* interleaved, int64_t frames);

    /// Completes and closes the file; only the first call does anything. Throws RF64WriterError, or
    /// NRTDriverError::writeFailed when the service could not complete the file.
    void finish();

    AudioFileFormat format() const noexcept { return format_; }

private:
    AudioFileFormat format_;
    int64_t channels_;
    std::unique_ptr<RF64Writer> rf64_;
    std::unique_ptr<ExtendedAudioFile> file_;
    bool finished_ = false;
};

} // namespace QuenmoorSynth
