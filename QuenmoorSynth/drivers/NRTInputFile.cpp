/*
 * Streams an audio file as blocks of per-channel floats at the engine's sample rate. The
 * constructor opens the file, settles the channel count, sizes the buffers and adds a converter
 * when the rates differ. Decoded frames enter through readFileFrames; read splits them into
 * channels directly, or after readConverted has resampled them. skip discards frames on the same
 * path but leaves the converter's pending frames alone, so it belongs before the first read.
 */
#include "QuenmoorSynth/drivers/NRTInputFile.hpp"

#include "QuenmoorSynth/audiofiles/ExtendedAudioFile.hpp"
#include "QuenmoorSynth/drivers/NRTDriverError.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"

#include <samplerate.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace QuenmoorSynth {

/// Rate conversion state: libsamplerate's converter and the file frames (delivered channels only) it has not
/// consumed yet.
struct NRTInputFile::Converter {
    // Owned here; stays null if src_new fails, which the destructor must allow for when the
    // constructor throws.
    SRC_STATE* state = nullptr;
    double ratio = 1.0;
    std::vector<float> pending;
    int64_t pendingOffset = 0;
    int64_t pendingFrames = 0;

    ~Converter() {
        if (state != nullptr) src_delete(state);
    }
};

NRTInputFile::NRTInputFile(const std::filesystem::path& url, int64_t maxChannels, double sampleRate,
                           int64_t maxFrames)
    : url_(url)
    , sampleRate_(sampleRate)
    , maxFrames_(std::max<int64_t>(maxFrames, 1)) {
    int32_t status = ExtendedAudioFile::openURL(url, file_);
    if (status != 0 || !file_) throw NRTDriverError::cannotOpenInputFile(status);

    AudioStreamBasicDescription fileFormat;
    status = file_->getFileDataFormat(fileFormat);
    if (status != 0) throw NRTDriverError::cannotQueryInputFormat(status);
    fileChannels_ = fileFormat.mChannelsPerFrame;
    fileSampleRate_ = fileFormat.mSampleRate;
    // An engine with 8 inputs and a stereo file gives 2; one without inputs gives 0, and then no
    // converter is made.
    channelCount_ = std::clamp<int64_t>(maxChannels, 0, fileChannels_);

    // The service delivers the file's own rate and channels as float; the channel choice and the rate
    // conversion are ours.
    const AudioStreamBasicDescription client =
        floatClientDescription(fileSampleRate_, fileFormat.mChannelsPerFrame);
    status = file_->setClientDataFormat(client);
    if (status != 0) throw NRTDriverError::cannotSetInputClientFormat(status);

    fileBuffer_.assign(static_cast<size_t>(maxFrames_ * fileChannels_), 0.0f);
    outputBuffer_.assign(static_cast<size_t>(maxFrames_ * std::max<int64_t>(channelCount_, 1)), 0.0f);

    if (channelCount_ > 0 && fileSampleRate_ != sampleRate_) {
        const double ratio = sampleRate_ / fileSampleRate_;
        // A zero file rate that got this far would give an infinite ratio, refused here before
        // libsamplerate sees it.
        if (!std::isfinite(ratio) || src_is_valid_ratio(ratio) == 0)
            throw NRTDriverError::cannotSetInputClientFormat(-EINVAL);
        converter_ = std::make_unique<Converter>();
        int error = 0;
        converter_->state = src_new(SRC_SINC_MEDIUM_QUALITY, static_cast<int>(channelCount_), &error);
        if (converter_->state == nullptr) throw NRTDriverError::cannotSetInputClientFormat(-ENOMEM);
        converter_->ratio = ratio;
        converter_->pending.assign(static_cast<size_t>(maxFrames_ * channelCount_), 0.0f);
    }
}

NRTInputFile::~NRTInputFile() = default;

// Fills fileBuffer_ from its start with at most maxFrames_ frames. The end of the file is not an
// error: the status is 0 and framesRead falls short.
int32_t NRTInputFile::readFileFrames(int64_t frames, int64_t& framesRead) {
    framesRead = 0;
    frames = std::min(frames, maxFrames_);
    // A read may deliver less than asked before the end (a compressed file's packets); keep going.
    while (framesRead < frames && !fileEnded_) {
        // Carries the request in and the delivered count out. With 300 frames left and 512 asked,
        // the first pass gets 300; the second asks for 212, gets 0 and marks the end.
        int64_t got = frames - framesRead;
        const int32_t status = file_->read(fileBuffer_.data() + framesRead * fileChannels_, got);
        if (status != 0) return status;
        if (got <= 0) {
            fileEnded_ = true;
            // A file that ends before the length it states, or is damaged within, feeds what decodes,
            // then silence, as a shorter file does; the user is told.
            warnIfFramesLost(*file_, url_, framesReadFromFile_, "NRTDriver.start");
        }
        framesRead += std::max<int64_t>(got, 0);
        // Skipped frames count too, so the total given to warnIfFramesLost runs from the start of
        // the file.
        framesReadFromFile_ += std::max<int64_t>(got, 0);
    }
    return 0;
}

void NRTInputFile::skip(int64_t frames) {
    if (frames <= 0) return;
    int64_t fileFrames = frames;
    if (fileSampleRate_ != sampleRate_) {
        // The argument counts at the engine's rate: 48000 frames at 48 kHz become 44100 frames of
        // a 44.1 kHz file.
        const double scaled = std::round(static_cast<double>(frames) * fileSampleRate_ / sampleRate_);
        // Negated so that NaN is refused as well; 9.2e18 lies just below 2^63, which keeps the
        // cast defined.
        if (!(scaled >= 0 && scaled < 9.2e18)) throw NRTDriverError::cannotSeekInputFile(-EINVAL);
        fileFrames = static_cast<int64_t>(scaled);
    }
    // Reads and discards in buffer-sized pieces; an offset past the end just leaves the file
    // ended.
    while (fileFrames > 0 && !fileEnded_) {
        int64_t got = 0;
        if (const int32_t status = readFileFrames(std::min(fileFrames, maxFrames_), got); status != 0)
            throw NRTDriverError::cannotSeekInputFile(status);
        fileFrames -= got;
    }
}

int32_t NRTInputFile::readConverted(int64_t frames, int64_t& framesMade) {
    Converter& converter = *converter_;
    framesMade = 0;
    while (framesMade < frames) {
        // Refills only once pending is used up, since the copy overwrites it from the start.
        if (converter.pendingFrames == 0 && !fileEnded_) {
            int64_t got = 0;
            if (const int32_t status = readFileFrames(maxFrames_, got); status != 0) return status;
            for (int64_t frame = 0; frame < got; ++frame)
                for (int64_t channel = 0; channel < channelCount_; ++channel)
                    converter.pending[static_cast<size_t>(frame * channelCount_ + channel)] =
                        fileBuffer_[static_cast<size_t>(frame * fileChannels_ + channel)];
            converter.pendingOffset = 0;
            converter.pendingFrames = got;
        }
        SRC_DATA data{};
        data.data_in = converter.pending.data() + converter.pendingOffset * channelCount_;
        data.input_frames = static_cast<long>(converter.pendingFrames);
        data.data_out = outputBuffer_.data() + framesMade * channelCount_;
        data.output_frames = static_cast<long>(frames - framesMade);
        // Tells the converter to flush its tail, so it waits until the last pending frame is
        // consumed. It must follow the refill, which can change both values.
        data.end_of_input = fileEnded_ && converter.pendingFrames == 0 ? 1 : 0;
        data.src_ratio = converter.ratio;
        if (src_process(converter.state, &data) != 0) return -EINVAL;
        converter.pendingOffset += data.input_frames_used;
        converter.pendingFrames -= data.input_frames_used;
        framesMade += data.output_frames_gen;
        // At the end of the file the converter gives what it still holds, then nothing.
        if (data.end_of_input != 0 && data.output_frames_gen == 0) break;
    }
    return 0;
}

// Writes the frames it made and leaves the rest of the block untouched; NRTDriver::readInputBlock
// zeroes the buffers beforehand, so a short read ends in silence.
int64_t NRTInputFile::read(std::vector<std::vector<float>>& channels, int64_t frames) {
    // readConverted fills outputBuffer_ up to the requested count without clamping it, unlike
    // readFileFrames.
    QM_PRECONDITION(frames <= maxFrames_, "NRTInputFile.read asks for more frames than its buffers hold");
    if (channelCount_ == 0 || frames <= 0) return 0;
    int64_t made = 0;
    const float* source = nullptr;
    // Samples from one frame to the next. Keeping 2 of 6 channels, channel 1 of frame 10 is at 10
    // * 6 + 1 = 61 in fileBuffer_ but at 10 * 2 + 1 = 21 in outputBuffer_.
    int64_t stride = 0;
    if (converter_) {
        if (const int32_t status = readConverted(frames, made); status != 0)
            throw NRTDriverError::inputReadFailed(status);
        source = outputBuffer_.data();
        stride = channelCount_;
    } else {
        if (const int32_t status = readFileFrames(frames, made); status != 0)
            throw NRTDriverError::inputReadFailed(status);
        source = fileBuffer_.data();
        stride = fileChannels_;
    }
    for (int64_t channel = 0; channel < channelCount_; ++channel) {
        float* destination = channels[static_cast<size_t>(channel)].data();
        for (int64_t frame = 0; frame < made; ++frame)
            destination[frame] = source[frame * stride + channel];
    }
    return made;
}

} // namespace QuenmoorSynth
