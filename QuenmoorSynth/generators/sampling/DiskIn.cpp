#include "QuenmoorSynth/generators/sampling/DiskIn.hpp"

#include "QuenmoorSynth/audiofiles/ExtendedAudioFile.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"
#include "QuenmoorSynth/platform/SPSCQueue.hpp"
#include "QuenmoorSynth/platform/SerialQueue.hpp"

#include <samplerate.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace QuenmoorSynth {

// Errors

DiskInError::DiskInError(Kind kind, int32_t status, std::string message)
    : Error(std::move(message))
    , kind_(kind)
    , status_(status) {}

DiskInError DiskInError::cannotOpenFile(int32_t status) {
    return DiskInError(Kind::cannotOpenFile, status,
                       "cannotOpenFile(status: " + std::to_string(status) + ", reason: \"" +
                           ExtendedAudioFile::statusDescription(status) + "\")");
}

DiskInError DiskInError::cannotSetFormat(int32_t status) {
    return DiskInError(Kind::cannotSetFormat, status,
                       "cannotSetFormat(status: " + std::to_string(status) + ", reason: \"" +
                           ExtendedAudioFile::statusDescription(status) + "\")");
}

// The refill side

namespace {

/// Most file frames read at once; with the file's channel count (libsndfile and FFmpeg cap it at a few
/// hundred) it bounds the read buffer whatever channel count a file claims.
constexpr int64_t fileChunkFrames = 1024;

constexpr int maxPassesPerRefill = 16;

} // namespace

struct DiskIn::Audio::Stream {
    Stream(const std::filesystem::path& url, int64_t channelCount, double sampleRate, bool loop,
           int64_t bufferFrames)
        : url(url)
        , channelCount(channelCount)
        , bufferFrames(bufferFrames)
        , loop(loop) {
        if (const int32_t status = ExtendedAudioFile::openURL(url, file); status != 0 || !file)
            throw DiskInError::cannotOpenFile(status);
        AudioStreamBasicDescription fileFormat;
        if (const int32_t status = file->getFileDataFormat(fileFormat); status != 0)
            throw DiskInError::cannotOpenFile(status);
        if (fileFormat.mChannelsPerFrame < 1) throw DiskInError::cannotOpenFile(-EINVAL);
        fileChannels = fileFormat.mChannelsPerFrame;
        fileChannelCount = std::min<int64_t>(channelCount, fileChannels);
        fileSampleRate = fileFormat.mSampleRate;
        if (const int32_t status = setClientFormat(); status != 0) throw DiskInError::cannotSetFormat(status);

        // The rate the caller asks for is reached by converting here when the file has another one.
        if (!(std::isfinite(sampleRate) && sampleRate > 0)) throw DiskInError::cannotSetFormat(-EINVAL);
        if (sampleRate != fileSampleRate) {
            ratio = sampleRate / fileSampleRate;
            if (!std::isfinite(ratio) || src_is_valid_ratio(ratio) == 0)
                throw DiskInError::cannotSetFormat(-EINVAL);
            int error = 0;
            converter.reset(src_new(SRC_SINC_MEDIUM_QUALITY, static_cast<int>(fileChannelCount), &error));
            if (converter == nullptr) throw DiskInError::cannotSetFormat(-ENOMEM);
            pending.assign(static_cast<size_t>(fileChunkFrames * fileChannelCount), 0.0f);
        }

        halves.assign(static_cast<size_t>(2 * channelCount * bufferFrames), 0.0f);
        interleavedReadBuf.assign(static_cast<size_t>(bufferFrames * fileChannelCount), 0.0f);
        fileBuffer.assign(static_cast<size_t>(std::min(bufferFrames, fileChunkFrames) * fileChannels), 0.0f);
    }

    float* half(int64_t index, int64_t channel) {
        return halves.data() + (index * channelCount + channel) * bufferFrames;
    }

    int32_t setClientFormat() {
        const AudioStreamBasicDescription client = floatClientDescription(fileSampleRate, fileChannels);
        return file->setClientDataFormat(client);
    }

    /// Reads up to `frames` file frames into `destination` (fileChannelCount channels interleaved). Stops
    /// early only at the end of the file or at an error, whose status it returns.
    int32_t readFileFrames(float* destination, int64_t frames, int64_t& framesRead) {
        framesRead = 0;
        const int64_t chunk = static_cast<int64_t>(fileBuffer.size()) / fileChannels;
        while (framesRead < frames) {
            int64_t got = std::min(frames - framesRead, chunk);
            if (const int32_t status = file->read(fileBuffer.data(), got); status != 0) return status;
            if (got <= 0) {
                // The file ends before the length its header states (cut short, before or while it
                // streams), or it is damaged within: it plays what decodes and ends there, and the owner is
                // told.
                if (file->shortfallFrames() > 0 || file->isDamaged())
                    readError.store(true, std::memory_order_release);
                break;
            }
            for (int64_t f = 0; f < got; ++f)
                for (int64_t c = 0; c < fileChannelCount; ++c)
                    destination[(framesRead + f) * fileChannelCount + c] =
                        fileBuffer[static_cast<size_t>(f * fileChannels + c)];
            framesRead += got;
        }
        return 0;
    }

    /// One read of the service as the refill sees it: up to `frames` frames at the delivered rate into the
    /// interleaved read buffer; fewer only at the end of the file (the converter's tail included) or at an
    /// error.
    int32_t read(int64_t frames, int64_t& framesRead) {
        if (converter == nullptr) return readFileFrames(interleavedReadBuf.data(), frames, framesRead);
        framesRead = 0;
        while (framesRead < frames) {
            if (pendingFrames == 0 && !fileEnded) {
                int64_t got = 0;
                if (const int32_t status = readFileFrames(pending.data(), fileChunkFrames, got); status != 0)
                    return status;
                if (got < fileChunkFrames) fileEnded = true;
                pendingOffset = 0;
                pendingFrames = got;
            }
            SRC_DATA data{};
            data.data_in = pending.data() + pendingOffset * fileChannelCount;
            data.input_frames = static_cast<long>(pendingFrames);
            data.data_out = interleavedReadBuf.data() + framesRead * fileChannelCount;
            data.output_frames = static_cast<long>(frames - framesRead);
            data.end_of_input = fileEnded && pendingFrames == 0 ? 1 : 0;
            data.src_ratio = ratio;
            if (src_process(converter.get(), &data) != 0) return -EINVAL;
            pendingOffset += data.input_frames_used;
            pendingFrames -= data.input_frames_used;
            framesRead += data.output_frames_gen;
            // At the end of the file the converter gives what it still holds, then nothing.
            if (data.end_of_input != 0 && data.output_frames_gen == 0) break;
        }
        return 0;
    }

    /// Back to frame 0: a seek where the service can, else the file opened afresh.
    int32_t rewind() {
        int32_t status = file->seek(0);
        if (status == -ESPIPE) {
            std::unique_ptr<ExtendedAudioFile> reopened;
            status = ExtendedAudioFile::openURL(url, reopened);
            if (status == 0 && !reopened) status = -EINVAL;
            AudioStreamBasicDescription format;
            if (status == 0) status = reopened->getFileDataFormat(format);
            // The same file must come back in the same shape; another one is not played in its place.
            if (status == 0 && (format.mChannelsPerFrame != static_cast<uint32_t>(fileChannels) ||
                                format.mSampleRate != fileSampleRate))
                status = -EINVAL;
            if (status == 0) {
                file = std::move(reopened);
                status = setClientFormat();
            }
        }
        if (converter != nullptr) {
            src_reset(converter.get());
            pendingOffset = 0;
            pendingFrames = 0;
            fileEnded = false;
        }
        return status;
    }

    /// Fills half `index` and returns the frames filled (silence after them).
    int64_t refillHalf(int64_t index) {
        for (int64_t c = 0; c < channelCount; ++c)
            std::fill_n(half(index, c), bufferFrames, 0.0f);
        if (atEOF && !loop) return 0;
        int64_t filled = 0;
        for (int pass = 0; pass < maxPassesPerRefill && filled < bufferFrames; ++pass) {
            if (!file) return filled;
            const int64_t want = bufferFrames - filled;
            int64_t got = 0;
            const int32_t status = read(want, got);
            for (int64_t c = 0; c < fileChannelCount; ++c) {
                float* destination = half(index, c) + filled;
                for (int64_t f = 0; f < got; ++f)
                    destination[f] = interleavedReadBuf[static_cast<size_t>(f * fileChannelCount + c)];
            }
            filled += got;
            if (status != 0) {
                readError.store(true, std::memory_order_release);
                return filled;
            }
            if (got < want) {
                if (loop) {
                    if (rewind() == 0) continue;
                    readError.store(true, std::memory_order_release);
                }
                atEOF = true;
                return filled;
            }
        }
        return filled;
    }

    /// Refills the half and publishes it, with the end-of-file half set before the half is marked ready.
    void refillAndPublish(int64_t index) {
        const int64_t filled = refillHalf(index);
        if (filled < bufferFrames && !loop && eofHalfIdx.load(std::memory_order_relaxed) == -1)
            eofHalfIdx.store(index, std::memory_order_relaxed);
        ready[index].store(true, std::memory_order_release);
    }

    /// The refill loop: takes half indices from the ring until stopped, idling 0.5 ms when there is none.
    void runRefillLoop() {
        while (!stopped.load(std::memory_order_acquire)) {
            const std::optional<int64_t> index = refillQueue.dequeue();
            if (!index) {
                std::this_thread::sleep_for(std::chrono::microseconds(500));
                continue;
            }
            refillAndPublish(*index);
        }
    }

    const std::filesystem::path url;
    const int64_t channelCount;
    const int64_t bufferFrames;
    const bool loop;

    // Shared with the audio thread.
    /// channelCount planar channels of bufferFrames floats for half 0, then the same for half 1.
    std::vector<float> halves;
    std::atomic<bool> ready[2] = {false, false};
    std::atomic<int64_t> eofHalfIdx{-1};
    SPSCQueue<int64_t> refillQueue{4};
    std::atomic<bool> stopped{false};
    std::atomic<bool> readError{false};

    // The refill side's own, once construction has ended.
    std::unique_ptr<ExtendedAudioFile> file;
    int64_t fileChannels = 0;
    int64_t fileChannelCount = 0;
    double fileSampleRate = 0.0;
    bool atEOF = false;
    std::vector<float> interleavedReadBuf;
    std::vector<float> fileBuffer;
    struct ConverterDeleter {
        void operator()(SRC_STATE* state) const { src_delete(state); }
    };
    std::unique_ptr<SRC_STATE, ConverterDeleter> converter;
    double ratio = 1.0;
    std::vector<float> pending;
    int64_t pendingOffset = 0;
    int64_t pendingFrames = 0;
    bool fileEnded = false;
};

DiskInError DiskInError::invalidArgument(const std::string& argument, int64_t value,
                                         const std::string& requirement) {
    return DiskInError(Kind::invalidArgument, -EINVAL,
                       "DiskIn cannot use " + argument + " " + std::to_string(value) + ": it must be " +
                           requirement);
}

// The generator

namespace {

/// Checked before the result block or the ring is sized by it.
int64_t checkedChannelCount(int64_t channelCount) {
    if (channelCount < 1 || channelCount > diskInMaxChannelCount)
        throw DiskInError::invalidArgument("channelCount", channelCount,
                                           "from 1 to " + std::to_string(diskInMaxChannelCount));
    return channelCount;
}

/// Bounded before any product is formed, so that no ring size wraps round.
int64_t checkedBufferFrames(int64_t bufferFrames, int64_t channelCount) {
    if (bufferFrames < 1 || (bufferFrames & (bufferFrames - 1)) != 0)
        throw DiskInError::invalidArgument("bufferFrames", bufferFrames, "a power of two of at least 1");
    if (bufferFrames > diskInMaxRingSamples / channelCount)
        throw DiskInError::invalidArgument("bufferFrames", bufferFrames,
                                           "at most " + std::to_string(diskInMaxRingSamples / channelCount) +
                                               " for " + std::to_string(channelCount) +
                                               " channel(s): half a ring holds at most " +
                                               std::to_string(diskInMaxRingSamples) + " samples");
    return bufferFrames;
}

} // namespace

DiskIn::Audio::Audio(const std::filesystem::path& url, int64_t channelCount, double sampleRate,
                     ValidGeneratorInput rate, bool loop, DoneAction doneAction, int64_t bufferFrames,
                     ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::audioGenerator, checkedChannelCount(channelCount))
    , channelCount(channelCount)
    , bufferFrames(checkedBufferFrames(bufferFrames, channelCount))
    , loop(loop)
    , _doneAction(doneAction)
    , _rateSource(rate._resolvedInput())
    , _mulAdd(std::move(mul), std::move(add)) {
    stream_ = std::make_unique<Stream>(url, channelCount, sampleRate, loop, bufferFrames);
    // Both halves are filled here, before the refill thread exists.
    stream_->refillAndPublish(0);
    stream_->refillAndPublish(1);
    backgroundQueue_ = std::make_unique<SerialQueue>("com.quenmoor.diskin", QualityOfService::userInitiated);
    Stream* stream = stream_.get();
    backgroundQueue_->async([stream] { stream->runRefillLoop(); });
}

DiskIn::Audio::~Audio() {
    stream_->stopped.store(true, std::memory_order_release);
    backgroundQueue_.reset(); // the loop ends at its next pass; the queue's thread is joined
}

bool DiskIn::Audio::readError() const noexcept {
    return stream_->readError.load(std::memory_order_acquire);
}

bool DiskIn::Audio::isHalfReady(int64_t half) const noexcept {
    return half >= 0 && half <= 1 && stream_->ready[half].load(std::memory_order_acquire);
}

void DiskIn::Audio::_didMake() {
    SynthesizerBase::_autoRegisterFreeProbe(std::shared_ptr<DoneActionWatchable>(shared_from_this(), this),
                                            _doneAction);
}

void DiskIn::Audio::silenceFrom(int64_t from, int64_t count) noexcept {
    for (int64_t c = 0; c < channelCount; ++c)
        std::fill(_result.channel(c) + from, _result.channel(c) + count, 0.0);
}

BlockView DiskIn::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    Stream& stream = *stream_;
    if (_isDone) {
        silenceFrom(0, count);
        _mulAdd.applyIfNeeded(_result, graph, count);
        return _result.view(count);
    }
    const BlockView rateBlock = _rateSource.calculatedSamples(graph, count);
    const double* rate = rateBlock.hasChannel() ? rateBlock.channel(0) : zeroSamples();
    const double frames = static_cast<double>(bufferFrames);

    for (int64_t i = 0; i < count; ++i) {
        while (_readPos >= frames) {
            if (stream.eofHalfIdx.load(std::memory_order_relaxed) == _activeHalf) {
                _isDone = true;
                stream.stopped.store(true, std::memory_order_release);
                if (_doneAction == DoneAction::freeNode) _needsFree.store(true, std::memory_order_release);
                silenceFrom(i, count);
                _mulAdd.applyIfNeeded(_result, graph, count);
                return _result.view(count);
            }
            const int64_t other = 1 - _activeHalf;
            if (!stream.ready[other].load(std::memory_order_acquire)) {
                // The refill is late: silence until the next block tries again, counted for the owner.
                if (!_waitingForRefill) _lateRefills.fetch_add(1, std::memory_order_relaxed);
                _waitingForRefill = true;
                _lateRefillFrames.fetch_add(count - i, std::memory_order_relaxed);
                silenceFrom(i, count);
                _mulAdd.applyIfNeeded(_result, graph, count);
                return _result.view(count);
            }
            _readPos -= frames;
            _waitingForRefill = false;
            const int64_t finished = _activeHalf;
            _activeHalf = other;
            stream.ready[finished].store(false, std::memory_order_release);
            stream.refillQueue.enqueue(finished); // never full: at most two requests are pending
        }
        const int64_t index = static_cast<int64_t>(_readPos);
        const int64_t next = std::min(index + 1, bufferFrames - 1);
        const double fraction = _readPos - static_cast<double>(index);
        for (int64_t c = 0; c < channelCount; ++c) {
            const float* samples = stream.half(_activeHalf, c);
            const double a = samples[index];
            const double b = samples[next];
            _result.channel(c)[i] = a + (b - a) * fraction;
        }
        double r = rate[i];
        r = r >= rateClampLow ? std::min(r, rateClampHigh) : rateClampLow;
        _readPos += r;
    }
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view(count);
}

} // namespace QuenmoorSynth
