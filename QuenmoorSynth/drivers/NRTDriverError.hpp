#pragma once

// The errors of rendering an engine into a file. Status payloads are those of the extended audio file
// service (0 is success; libsndfile's codes are positive, FFmpeg's and our own negative).

#include "QuenmoorSynth/audiofiles/AudioFileFormat.hpp"
#include "QuenmoorSynth/platform/Error.hpp"

#include <cstdint>

namespace QuenmoorSynth {

class NRTDriverError : public Error {
public:
    enum class Kind {
        cannotCreateFile,
        cannotSetFormat,
        writeFailed,
        cannotOpenInputFile,
        cannotQueryInputFormat,
        cannotSetInputClientFormat,
        cannotSeekInputFile,
        inputReadFailed,
        invalidDuration,
        fileTooLargeForContainer,
        unsupportedFormatOnPlatform,
        cancelled,
    };

    /// The largest projected size of a WAV or AIFF render: 2^32 - 1025 bytes.
    static constexpr int64_t containerCap = containerDataByteLimit;

    static NRTDriverError cannotCreateFile(int32_t status);
    /// The same, with the reason told by the service for the file asked for (a rate the encoder does not
    /// take is named with the rates it does).
    static NRTDriverError cannotCreateFile(int32_t status, const std::string& reason);
    static NRTDriverError cannotSetFormat(int32_t status);
    static NRTDriverError writeFailed(int32_t status);
    static NRTDriverError cannotOpenInputFile(int32_t status);
    static NRTDriverError cannotQueryInputFormat(int32_t status);
    static NRTDriverError cannotSetInputClientFormat(int32_t status);
    static NRTDriverError cannotSeekInputFile(int32_t status);
    static NRTDriverError inputReadFailed(int32_t status);
    /// A duration (or input offset) that is negative, not finite or beyond what the sample clock counts.
    static NRTDriverError invalidDuration(double duration);
    static NRTDriverError fileTooLargeForContainer(int64_t projectedBytes, int64_t cap);
    static NRTDriverError unsupportedFormatOnPlatform(AudioFileFormat format);
    /// The render was cancelled after `renderedSeconds`; the file holds what was rendered until then.
    static NRTDriverError cancelled(double renderedSeconds);

    Kind kind() const noexcept { return kind_; }
    /// The status of the eight file cases.
    int32_t status() const noexcept { return status_; }
    /// The duration of invalidDuration; the seconds rendered of cancelled.
    double duration() const noexcept { return duration_; }
    int64_t projectedBytes() const noexcept { return projectedBytes_; }
    int64_t cap() const noexcept { return cap_; }
    AudioFileFormat format() const noexcept { return format_; }

private:
    NRTDriverError(Kind kind, std::string message);

    Kind kind_;
    int32_t status_ = 0;
    double duration_ = 0;
    int64_t projectedBytes_ = 0;
    int64_t cap_ = 0;
    AudioFileFormat format_ = AudioFileFormat::wavFloat32;
};

} // namespace QuenmoorSynth
