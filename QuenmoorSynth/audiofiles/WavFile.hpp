#pragma once

// Plain RIFF WAVE files read and written by our own code, without the audio file service: 16- and 24-bit
// integer PCM and 32-bit IEEE float, interleaved, little-endian, up to the 4 GB limit of the 32-bit RIFF
// sizes. The reader streams frames from the data chunk; the writer streams blocks and patches the sizes when
// it is finalized.
//
// Integers are written as round(x * (2^(bits-1) - 1)), halves away from zero, so -1.0 and 1.0 are symmetric
// (-32767 and 32767); they are read back by dividing by 2^(bits-1).
//
// A reader or writer is used by one thread at a time; neither takes a lock.

#include "QuenmoorSynth/platform/Error.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace QuenmoorSynth {

enum class WavEncoding : uint8_t {
    float32, ///< 4 bytes per sample
    int16,   ///< 2 bytes per sample
    int24,   ///< 3 bytes per sample
};

/// Bytes one sample of the encoding takes in the file.
int64_t bytesPerSample(WavEncoding encoding);

class WavFileError : public Error {
public:
    enum class Kind {
        cannotCreate,
        cannotOpen,
        unsupportedFormat,
        fileTooLarge,
        ioFailure,
        notWave,
        truncated,
        invalidChannelCount,
        invalidSampleRate
    };

    static WavFileError cannotCreate(const std::filesystem::path& url);
    static WavFileError cannotOpen(const std::filesystem::path& url);
    static WavFileError unsupportedFormat(uint16_t formatTag, uint16_t bitsPerSample);
    static WavFileError fileTooLarge(int64_t bytes);
    static WavFileError ioFailure(std::string description);
    static WavFileError notWave();
    static WavFileError truncated();
    /// A fmt chunk with no channels, or with more than fit a frame of 65535 bytes (the header's block size).
    static WavFileError invalidChannelCount(int64_t channels);
    /// A fmt chunk whose rate is 0.
    static WavFileError invalidSampleRate(uint32_t sampleRate);

    Kind kind;
    std::filesystem::path url;  ///< cannotCreate, cannotOpen
    uint16_t formatTag = 0;     ///< unsupportedFormat
    uint16_t bitsPerSample = 0; ///< unsupportedFormat
    int64_t bytes = 0;          ///< fileTooLarge: the RIFF size that did not fit
    std::string description;    ///< ioFailure: the underlying error
    int64_t channelCount = 0;   ///< invalidChannelCount
    uint32_t sampleRate = 0;    ///< invalidSampleRate

    bool operator==(const WavFileError& other) const;

private:
    WavFileError(Kind kind, std::string message);
};

class WavFileReader {
public:
    /// Opens the file and parses its chunks up to the data chunk. Throws WavFileError; a file without
    /// channels, with more than a 65535-byte frame holds, or at 0 Hz is refused (invalidChannelCount,
    /// invalidSampleRate) as the writer would refuse to make it.
    explicit WavFileReader(const std::filesystem::path& url);
    ~WavFileReader();
    WavFileReader(const WavFileReader&) = delete;
    WavFileReader& operator=(const WavFileReader&) = delete;

    int64_t channels() const { return channels_; }
    /// The fmt chunk's integer rate.
    double sampleRate() const { return sampleRate_; }
    /// Whole frames in the data chunk, as far as the file holds them. A data chunk whose size says 0 while
    /// samples follow it to the end of the file (a writer that stopped before it finalized the file) holds
    /// every whole frame to the end, as one of size 0xFFFFFFFF does; an empty one that other chunks follow
    /// holds none.
    int64_t frameCount() const { return frameCount_; }
    /// The frames the file lacks of the data size its header states: 0 unless it was cut short (or its
    /// header claims too much), and for a size that means "to the end of the file".
    int64_t shortfallFrames() const { return shortfallFrames_; }
    WavEncoding encoding() const { return encoding_; }

    /// Reads up to `frames` frames and returns them interleaved as floats in -1...1; empty at the end.
    /// Throws WavFileError (truncated, ioFailure); on an error nothing is consumed.
    std::vector<float> read(int64_t frames);
    /// Skips up to `frames` frames. Throws WavFileError (ioFailure).
    void skip(int64_t frames);
    /// Closes the file; an error is ignored.
    void close();

private:
    int handle_ = -1;
    int64_t channels_ = 0;
    double sampleRate_ = 0;
    int64_t frameCount_ = 0;
    WavEncoding encoding_ = WavEncoding::int16;
    int64_t bytesPerFrame_ = 0;
    int64_t framesRemaining_ = 0;
    int64_t shortfallFrames_ = 0;
};

class WavFileWriter {
public:
    /// Creates the file with its header, replacing an existing file. channels must be 1 to 65535 and the
    /// rounded rate, block size and byte rate must fit the header's fields (otherwise the program stops).
    /// Throws WavFileError (cannotCreate, ioFailure).
    WavFileWriter(const std::filesystem::path& url, int64_t channels, double sampleRate,
                  WavEncoding encoding);
    /// Finalizes the file, ignoring an error, so that a dropped writer still leaves a complete file.
    ~WavFileWriter();
    WavFileWriter(const WavFileWriter&) = delete;
    WavFileWriter& operator=(const WavFileWriter&) = delete;

    /// Appends `frames` frames of interleaved samples; `interleaved` must hold at least frames x channels
    /// samples. Throws WavFileError (ioFailure), leaving the written length unchanged. Callers must not
    /// write to a finalized writer.
    void write(std::span<const float> interleaved, int64_t frames);

    /// Writes the pad byte and the sizes and closes the file; only the first successful call does anything.
    /// Throws WavFileError (fileTooLarge, ioFailure) and then stays unfinalized.
    void finalize();

    /// headerBytes + dataBytes - 8. Throws fileTooLarge with that size when it exceeds 4,294,967,295.
    static uint32_t riffChunkSize(int64_t headerBytes, int64_t dataBytes);

    /// The header of a new file: 44 bytes for integer encodings, 58 for float (with a fact chunk), sizes 0.
    static std::vector<uint8_t> makeHeader(int64_t channels, WavEncoding encoding, double sampleRate);

private:
    void writeAt(uint64_t offset, const void* bytes, size_t count);

    int64_t channels_;
    WavEncoding encoding_;
    int handle_ = -1;
    int64_t dataBytesWritten_ = 0;
    bool finalized_ = false;
    bool padByteWritten_ = false;
    int64_t headerByteCount_;
    uint64_t dataChunkSizeOffset_;
};

} // namespace QuenmoorSynth
