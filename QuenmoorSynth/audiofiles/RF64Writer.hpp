#pragma once

// Our writer of 64-bit RIFF WAVE files (RF64): a WAVE file whose 32-bit size fields hold 0xFFFFFFFF and whose
// real sizes live in a ds64 chunk, so that recordings and renders may exceed 4 GB. It writes the two RF64
// formats, 32-bit float and 24-bit integer, always with an extensible fmt chunk. Callers hand it interleaved
// float blocks and close it once.
//
// 24-bit samples are round(max(x, -1) * 8388607) in single precision, halves away from zero; 1 and above and
// values that are not numbers give 8388607. Float blocks are written without conversion; 24-bit conversion
// reuses one scratch array that grows to the largest block and is then reused without allocation.
//
// A writer is used by one thread at a time; it takes no lock.

#include "QuenmoorSynth/audiofiles/AudioFileFormat.hpp"
#include "QuenmoorSynth/platform/Error.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace QuenmoorSynth {

class RF64WriterError : public Error {
public:
    enum class Kind { cannotCreateFile, writeFailed, seekFailed, unsupportedFormat };

    /// `underlying` is the system's reason ("Permission denied").
    static RF64WriterError cannotCreateFile(const std::filesystem::path& url, std::string underlying);
    /// `underlying` is the system's description of the failure.
    static RF64WriterError writeFailed(std::string underlying);
    static RF64WriterError seekFailed(std::string underlying);
    static RF64WriterError unsupportedFormat(AudioFileFormat format);

    Kind kind;
    std::filesystem::path url;                          ///< cannotCreateFile
    std::string underlying;                             ///< cannotCreateFile, writeFailed, seekFailed
    AudioFileFormat format = AudioFileFormat::wavInt16; ///< unsupportedFormat

    bool operator==(const RF64WriterError& other) const;

private:
    RF64WriterError(Kind kind, std::string message);
};

class RF64Writer {
public:
    /// Creates (or empties) the file and writes the 104-byte header. Throws unsupportedFormat for a format
    /// other than rf64Float32 and rf64Int24 (creating nothing), cannotCreateFile or writeFailed. A channel
    /// count outside 1 to 65535, a larger frame, or a rate or byte rate outside 32 bits stop the program.
    RF64Writer(const std::filesystem::path& url, AudioFileFormat format, double sampleRate, int64_t channels);
    /// Closes an open writer, ignoring an error, so that a writer going out of scope leaves a complete file.
    ~RF64Writer();
    RF64Writer(const RF64Writer&) = delete;
    RF64Writer& operator=(const RF64Writer&) = delete;

    /// Appends frames x channels interleaved samples from the start of `samples`, which must hold that many.
    /// Nothing happens for frames <= 0. Throws writeFailed, leaving the counts unchanged. Callers must not
    /// write to a closed writer.
    void writeFloat32Interleaved(std::span<const float> samples, int64_t frames);

    /// Writes the pad byte and the ds64 sizes and closes the file; only the first call does anything, and a
    /// failed close leaves the writer closed. Throws seekFailed or writeFailed.
    void close();

    /// Frames appended so far.
    int64_t framesWritten() const { return framesWritten_; }

private:
    void writeAll(const void* bytes, size_t count);

    AudioFileFormat format_;
    int64_t channels_;
    int64_t bytesPerSample_;
    int64_t blockAlign_;
    int fileHandle_ = -1;
    int64_t dataBytesWritten_ = 0;
    int64_t framesWritten_ = 0;
    bool closed_ = false;
    std::vector<uint8_t> scratch_;
};

} // namespace QuenmoorSynth
