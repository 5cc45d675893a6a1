/*
 * Builds the exceptions of an offline render through static factories, since the constructor is
 * private. A factory formats the message, hands it with the kind to the constructor, then fills
 * the payload fields of its case; the others keep their header defaults. The error is returned,
 * not thrown, so the throw stays at the caller.
 */
#include "QuenmoorSynth/drivers/NRTDriverError.hpp"

#include "QuenmoorSynth/audiofiles/ExtendedAudioFile.hpp"
#include "QuenmoorSynth/platform/TextFormatting.hpp"

#include <string>

namespace QuenmoorSynth {

// The error has no text of its own: what() is the case with its payload, as other components print it; a
// status comes with the reason the audio file library gives for it.

NRTDriverError::NRTDriverError(Kind kind, std::string message)
    : Error(std::move(message))
    , kind_(kind) {}

// The argument serves as method name, enumerator and, stringized, message text, so the three must
// be spelled alike: writeFailed with status 5 starts with writeFailed(status: 5. A // comment
// inside the body would swallow the continued lines after it.
#define QM_NRT_STATUS_CASE(name)                                                                             \
    NRTDriverError NRTDriverError::name(int32_t status) {                                                    \
        NRTDriverError error(Kind::name, std::string(#name "(status: ") + std::to_string(status) +           \
                                             ", reason: \"" + ExtendedAudioFile::statusDescription(status) + \
                                             "\")");                                                         \
        error.status_ = status;                                                                              \
        return error;                                                                                        \
    }

// Takes the reason from the caller instead of looking it up; the text keeps the macro's shape.
NRTDriverError NRTDriverError::cannotCreateFile(int32_t status, const std::string& reason) {
    NRTDriverError error(Kind::cannotCreateFile, "cannotCreateFile(status: " + std::to_string(status) +
                                                     ", reason: \"" + reason + "\")");
    error.status_ = status;
    return error;
}

QM_NRT_STATUS_CASE(cannotCreateFile)
QM_NRT_STATUS_CASE(cannotSetFormat)
QM_NRT_STATUS_CASE(writeFailed)
QM_NRT_STATUS_CASE(cannotOpenInputFile)
QM_NRT_STATUS_CASE(cannotQueryInputFormat)
QM_NRT_STATUS_CASE(cannotSetInputClientFormat)
QM_NRT_STATUS_CASE(cannotSeekInputFile)
QM_NRT_STATUS_CASE(inputReadFailed)

#undef QM_NRT_STATUS_CASE

NRTDriverError NRTDriverError::cancelled(double renderedSeconds) {
    NRTDriverError error(Kind::cancelled, "cancelled(after: " + doubleDescription(renderedSeconds) + " s)");
    // After 750 blocks of 64 frames at 48000 Hz, NRTDriver::start passes 1.0 here.
    error.duration_ = renderedSeconds;
    return error;
}

NRTDriverError NRTDriverError::invalidDuration(double duration) {
    NRTDriverError error(Kind::invalidDuration, "invalidDuration(" + doubleDescription(duration) + ")");
    // Stored unchanged, so duration() can be infinite or NaN, and NaN compares unequal even to
    // itself.
    error.duration_ = duration;
    return error;
}

NRTDriverError NRTDriverError::fileTooLargeForContainer(int64_t projectedBytes, int64_t cap) {
    NRTDriverError error(Kind::fileTooLargeForContainer,
                         "fileTooLargeForContainer(projectedBytes: " + std::to_string(projectedBytes) +
                             ", cap: " + std::to_string(cap) + ")");
    error.projectedBytes_ = projectedBytes;
    error.cap_ = cap;
    return error;
}

NRTDriverError NRTDriverError::unsupportedFormatOnPlatform(AudioFileFormat format) {
    NRTDriverError error(Kind::unsupportedFormatOnPlatform,
                         std::string("unsupportedFormatOnPlatform(") + audioFileFormatName(format) + ")");
    // The field defaults to wavFloat32, so format() tells something only for this kind.
    error.format_ = format;
    return error;
}

} // namespace QuenmoorSynth
