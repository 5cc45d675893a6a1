/*
 * Turns interleaved float blocks into a finished audio file through one of two writers. The
 * constructor checks the shape and then creates either the RF64 writer or the service file, and
 * write() and finish() follow whichever pointer is set. A file is complete once finish() returns
 * without throwing; the destructor completes an unfinished one but reports no failure.
 */
#include "QuenmoorSynth/drivers/NRTOutputFile.hpp"

#include "QuenmoorSynth/audiofiles/ExtendedAudioFile.hpp"
#include "QuenmoorSynth/audiofiles/RF64Writer.hpp"
#include "QuenmoorSynth/drivers/NRTDriverError.hpp"

#include <cerrno>
#include <cmath>
#include <limits>
#include <span>

namespace QuenmoorSynth {

// The constructor does not make this check, so a caller has to ask separately. A
// cappedBytesPerSample of 0 means the format is not limited here.
void NRTOutputFile::checkContainerSize(AudioFileFormat format, int64_t frames, int64_t channels) {
    const int64_t bytesPerSample = cappedBytesPerSample(format);
    if (bytesPerSample == 0) return;
    int64_t projected = 0;
    // Saturating keeps an overflowed product above the cap instead of letting it wrap to a small
    // or negative size that would pass.
    if (__builtin_mul_overflow(frames, channels, &projected) ||
        __builtin_mul_overflow(projected, bytesPerSample, &projected))
        projected = std::numeric_limits<int64_t>::max();
    if (projected > NRTDriverError::containerCap)
        throw NRTDriverError::fileTooLargeForContainer(projected, NRTDriverError::containerCap);
}

void NRTOutputFile::checkOutputShape(AudioFileFormat format, double sampleRate, int64_t channels) {
    const double rate = std::round(sampleRate); // not a number fails every comparison below
    bool fits = channels >= 1 && channels <= 65535 && rate >= 1.0 && rate <= 4294967295.0;
    if (fits && !isCompressed(format)) {
        // With 24-bit samples, 2 channels give 3 * 2 = 6 bytes per frame, and 48000 Hz then gives
        // 288000 bytes per second.
        const int64_t bytesPerFrame = int64_t(fileBitsPerChannel(format) / 8) * channels;
        fits = bytesPerFrame <= 65535 && rate * static_cast<double>(bytesPerFrame) <= 4294967295.0;
    }
    if (!fits) throw NRTDriverError::cannotSetFormat(-EINVAL);
}

NRTOutputFile::NRTOutputFile(const std::filesystem::path& url, AudioFileFormat format, double sampleRate,
                             int64_t channels)
    : format_(format)
    , channels_(channels) {
    checkOutputShape(format, sampleRate, channels);
    if (usesRF64Writer(format)) {
        rf64_ = std::make_unique<RF64Writer>(url, format, sampleRate, channels);
        return;
    }
    const AudioStreamBasicDescription fileFormat = fileStreamDescription(format, sampleRate, channels);
    int32_t status = ExtendedAudioFile::createWithURL(url, audioFileTypeID(format), fileFormat, file_);
    if (status != 0 || !file_)
        throw NRTDriverError::cannotCreateFile(
            status, ExtendedAudioFile::createFailureDescription(status, fileFormat));

    const AudioStreamBasicDescription client = floatClientDescription(sampleRate, channels);
    status = file_->setClientDataFormat(client);
    // The bitrate is applied only once the client format is accepted, so status keeps the first
    // failure.
    if (status == 0) status = applyAACBitrate(*file_, format);
    // A constructor that throws never runs its own destructor, so the file is disposed of here.
    if (status != 0) {
        file_->dispose();
        file_.reset();
        throw NRTDriverError::cannotSetFormat(status);
    }
}

NRTOutputFile::~NRTOutputFile() {
    if (finished_) return;
    // An abandoned render keeps what it wrote: the writers complete their headers for the frames so far.
    if (rf64_) {
        // An exception leaving a destructor would end the program, so a failed close is swallowed.
        try {
            rf64_->close();
        } catch (...) {
        }
    }
    if (file_) file_->dispose();
}

void NRTOutputFile::write(const float* interleaved, int64_t frames) {
    if (rf64_) {
        rf64_->writeFloat32Interleaved(
            std::span<const float>(interleaved, static_cast<size_t>(frames * channels_)), frames);
        return;
    }
    if (const int32_t status = file_->write(interleaved, frames); status != 0)
        throw NRTDriverError::writeFailed(status);
}

void NRTOutputFile::finish() {
    if (finished_) return;
    // Set before closing, so that when the close throws, neither a second finish() nor the
    // destructor tries again.
    finished_ = true;
    if (rf64_) rf64_->close();
    if (file_) {
        // Disposing completes the file (headers, the encoder's last packets); a failure there means the file
        // on disk is not what was rendered, so it is reported rather than dropped.
        if (const int32_t status = file_->dispose(); status != 0) throw NRTDriverError::writeFailed(status);
    }
}

} // namespace QuenmoorSynth
