#include "QuenmoorSynth/buffers/QuenmoorBufferFiles.hpp"

#include "QuenmoorSynth/audiofiles/ExtendedAudioFile.hpp"
#include "QuenmoorSynth/audiofiles/RF64Writer.hpp"
#include "QuenmoorSynth/buffers/QuenmoorBufferError.hpp"
#include "QuenmoorSynth/platform/Defaults.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

namespace QuenmoorSynth {

namespace {

/// Frames moved per read or write; bounds the temporary memory to channels x 4096 floats per call.
constexpr int64_t chunkFrames = 4096;

using IOError = QuenmoorBufferIOError;

struct OpenedFile {
    std::unique_ptr<ExtendedAudioFile> file; // disposed on every path out of the operation
    double sampleRate = 0;
    int64_t channels = 0;
    /// The length the file states, or an estimate (see lengthIsExact).
    int64_t frames = 0;
    /// Bytes a frame of plain samples takes in the file; 0 for compressed data.
    int64_t bytesPerFrame = 0;
    int64_t fileBytes = 0;
};

OpenedFile openForReading(const std::filesystem::path& url) {
    OpenedFile opened;
    int32_t status = ExtendedAudioFile::openURL(url, opened.file);
    if (status != 0 || !opened.file) throw IOError::cannotOpenFile(status);
    AudioStreamBasicDescription format;
    if ((status = opened.file->getFileDataFormat(format)) != 0) throw IOError::cannotQueryFileFormat(status);
    opened.sampleRate = format.mSampleRate;
    opened.channels = int64_t(format.mChannelsPerFrame);
    opened.bytesPerFrame = int64_t(format.mBytesPerFrame);
    std::error_code error;
    opened.fileBytes = int64_t(std::min<uintmax_t>(std::filesystem::file_size(url, error),
                                                   uintmax_t(std::numeric_limits<int64_t>::max())));
    if (error) opened.fileBytes = 0;
    if (opened.channels < 1 || opened.channels > quenmoorMaxFileChannelCount)
        throw IOError::invalidChannelCount(opened.channels);
    if ((status = opened.file->getFileLengthFrames(opened.frames)) != 0)
        throw IOError::cannotQueryFrameCount(status);
    return opened;
}

void checkChannel(int64_t channel, const OpenedFile& opened) {
    if (channel < 0 || channel >= opened.channels) throw IOError::channelOutOfRange(channel, opened.channels);
}

AudioStreamBasicDescription float32ClientFormat(double sampleRate, int64_t channels) {
    return fileStreamDescription(AudioFileFormat::wavFloat32, sampleRate, channels);
}

void setClientFormat(OpenedFile& opened) {
    const int32_t status =
        opened.file->setClientDataFormat(float32ClientFormat(opened.sampleRate, opened.channels));
    if (status != 0) throw IOError::cannotSetClientFormat(status);
}

/// Reads up to `frames` frames in chunks and hands each to `take(chunk, framesInChunk, position)`; returns
/// the frames read. Stops early at a read that returns no frames (the file holds less than it announced).
template <typename Take>
int64_t readChunks(OpenedFile& opened, int64_t frames, Take&& take) {
    std::vector<float> chunk(size_t(opened.channels * chunkFrames), 0.0f);
    int64_t position = 0;
    while (position < frames) {
        int64_t got = std::min(chunkFrames, frames - position);
        const int32_t status = opened.file->read(chunk.data(), got);
        if (status != 0) throw IOError::readFailed(status);
        if (got <= 0) break;
        take(chunk.data(), got, position);
        position += got;
    }
    return position;
}

/// A file that ends before the length its header states, or is damaged within, is loaded as far as it
/// decodes, and the user is told.
void warnIfShort(const OpenedFile& opened, const std::filesystem::path& url, int64_t framesRead,
                 const char* source) {
    warnIfFramesLost(*opened.file, url, framesRead, source);
}

/// The frames a file decodes to, as the chunks that held them. New buffers are sized by this, never by the
/// length the file announces: a header may claim far more than the file holds.
struct DecodedFrames {
    struct Chunk {
        std::vector<float> samples; ///< interleaved, the kept channels only, room for chunkFrames frames
        int64_t frames = 0;         ///< frames the read delivered into it
    };
    std::vector<Chunk> chunks;
    int64_t frames = 0; ///< frames in all chunks together
};

/// The bytes of double samples `frames` frames of `channels` channels take, saturating.
int64_t sampleBytes(int64_t frames, int64_t channels) {
    int64_t bytes = 0;
    if (__builtin_mul_overflow(frames, channels, &bytes) ||
        __builtin_mul_overflow(bytes, int64_t(sizeof(double)), &bytes))
        return std::numeric_limits<int64_t>::max();
    return bytes;
}

/// Whether the file holds the length it states: its bytes hold that many frames of plain samples (PCM, whose
/// header counts what is there), or its last stated frame can be reached and read (a compressed stream may
/// state any length: one written through a pipe states a placeholder or an estimate). Probed on a file
/// opened afresh, so that a seek that fails leaves the load's decoder as it was.
bool holdsStatedLength(const OpenedFile& opened, const std::filesystem::path& url) {
    const int64_t frames = opened.frames;
    if (frames <= 0) return true;
    int64_t statedBytes = 0;
    if (opened.bytesPerFrame > 0 && !__builtin_mul_overflow(frames, opened.bytesPerFrame, &statedBytes) &&
        statedBytes <= opened.fileBytes)
        return true;
    std::unique_ptr<ExtendedAudioFile> probe;
    if (ExtendedAudioFile::openURL(url, probe) != 0 || !probe ||
        probe->setClientDataFormat(float32ClientFormat(opened.sampleRate, opened.channels)) != 0 ||
        probe->seek(frames - 1) != 0)
        return false;
    std::vector<float> frame(size_t(opened.channels));
    int64_t got = 1;
    return probe->read(frame.data(), got) == 0 && got == 1;
}

/// Reads the file to its end into chunks that are allocated as frames arrive, so memory follows what the
/// file decodes to, whatever length it states or estimates; of each frame only the channels
/// [first, first + kept) are kept. Refused with fileTooLargeToLoad as soon as the kept samples would pass
/// quenmoorMaxLoadBytes as doubles: up front when the file states an exact length that it holds, else when
/// the decoded frames reach it.
DecodedFrames decodeFrames(OpenedFile& opened, int64_t first, int64_t kept,
                           const std::filesystem::path& url) {
    const int64_t frames = opened.frames;
    if (opened.file->lengthIsExact() && sampleBytes(frames, kept) > quenmoorMaxLoadBytes &&
        holdsStatedLength(opened, url))
        throw IOError::fileTooLargeToLoad(url, sampleBytes(frames, kept), quenmoorMaxLoadBytes);
    DecodedFrames decoded;
    const int64_t channels = opened.channels;
    std::vector<float> frameBlock(size_t(channels * chunkFrames), 0.0f);
    while (true) {
        int64_t got = chunkFrames;
        const int32_t status = opened.file->read(frameBlock.data(), got);
        if (status != 0) throw IOError::readFailed(status);
        if (got <= 0) break;
        if (sampleBytes(decoded.frames + got, kept) > quenmoorMaxLoadBytes)
            throw IOError::fileTooLargeToLoad(url, sampleBytes(std::max(frames, decoded.frames + got), kept),
                                              quenmoorMaxLoadBytes);
        std::vector<float> chunk(size_t(kept * got));
        for (int64_t i = 0; i < got; ++i)
            for (int64_t c = 0; c < kept; ++c)
                chunk[size_t(i * kept + c)] = frameBlock[size_t(i * channels + first + c)];
        decoded.frames += got;
        decoded.chunks.push_back({std::move(chunk), got});
    }
    return decoded;
}

/// Runs a load, turning a failure to allocate into the load's own error: no std::bad_alloc leaves it.
template <typename Load>
std::shared_ptr<QuenmoorBuffer> withinMemory(const std::filesystem::path& url, int64_t& projectedBytes,
                                             Load&& load) {
    try {
        return load();
    } catch (const std::bad_alloc&) {
        throw IOError::fileTooLargeToLoad(url, projectedBytes, quenmoorMaxLoadBytes);
    }
}

/// Divides the first `count` samples by their peak magnitude when it is above 0.
void normalise(double* samples, int64_t count) {
    double peak = 0;
    for (int64_t i = 0; i < count; ++i)
        peak = std::max(peak, std::fabs(samples[i]));
    if (!(peak > 0)) return;
    for (int64_t i = 0; i < count; ++i)
        samples[i] /= peak;
}

int64_t containerBytesPerSample(AudioFileFormat format) {
    switch (format) {
    case AudioFileFormat::wavFloat32:
        return 4;
    case AudioFileFormat::wavInt16:
        return 2;
    case AudioFileFormat::wavInt24:
        return 3;
    case AudioFileFormat::aiffFloat32:
        return 4;
    default:
        return 0;
    }
}

/// The case with its status and what the status means, e.g.
/// cannotOpenFile(status: 3, reason: "Error : Channel count is zero.").
std::string statusCase(const char* name, int32_t status) {
    return std::string(name) + "(status: " + std::to_string(status) + ", reason: \"" +
           ExtendedAudioFile::statusDescription(status) + "\")";
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Errors

QuenmoorBufferIOError::QuenmoorBufferIOError(Kind kind, std::string message)
    : Error(std::move(message))
    , kind(kind) {}

#define QUENMOOR_STATUS_CASE(name)                                                                           \
    QuenmoorBufferIOError QuenmoorBufferIOError::name(int32_t status) {                                      \
        QuenmoorBufferIOError error(Kind::name, statusCase(#name, status));                                  \
        error.status = status;                                                                               \
        return error;                                                                                        \
    }
QUENMOOR_STATUS_CASE(cannotOpenFile)
QUENMOOR_STATUS_CASE(cannotQueryFileFormat)
QUENMOOR_STATUS_CASE(cannotQueryFrameCount)
QUENMOOR_STATUS_CASE(cannotSetClientFormat)
QUENMOOR_STATUS_CASE(readFailed)
QUENMOOR_STATUS_CASE(cannotCreateOutputFile)
QuenmoorBufferIOError QuenmoorBufferIOError::cannotCreateOutputFile(int32_t status,
                                                                    const std::string& reason) {
    QuenmoorBufferIOError error(Kind::cannotCreateOutputFile,
                                "cannotCreateOutputFile(status: " + std::to_string(status) + ", reason: \"" +
                                    reason + "\")");
    error.status = status;
    return error;
}
QUENMOOR_STATUS_CASE(cannotSetOutputFormat)
QUENMOOR_STATUS_CASE(writeFailed)
#undef QUENMOOR_STATUS_CASE

QuenmoorBufferIOError QuenmoorBufferIOError::channelOutOfRange(int64_t requested, int64_t available) {
    QuenmoorBufferIOError error(Kind::channelOutOfRange,
                                "channelOutOfRange(requested: " + std::to_string(requested) +
                                    ", available: " + std::to_string(available) + ")");
    error.requested = requested;
    error.available = available;
    return error;
}
QuenmoorBufferIOError QuenmoorBufferIOError::invalidChannelCount(int64_t channels) {
    QuenmoorBufferIOError error(Kind::invalidChannelCount,
                                "invalidChannelCount(" + std::to_string(channels) + ")");
    error.channelCount = channels;
    return error;
}
QuenmoorBufferIOError QuenmoorBufferIOError::fileTooLargeToLoad(const std::filesystem::path& file,
                                                                int64_t projectedBytes, int64_t cap) {
    QuenmoorBufferIOError error(Kind::fileTooLargeToLoad,
                                "fileTooLargeToLoad(file: \"" + file.string() + "\", projectedBytes: " +
                                    std::to_string(projectedBytes) + ", cap: " + std::to_string(cap) + ")");
    error.projectedBytes = projectedBytes;
    error.cap = cap;
    error.file = file.string();
    return error;
}
QuenmoorBufferIOError QuenmoorBufferIOError::fileTooLargeForContainer(int64_t projectedBytes, int64_t cap) {
    QuenmoorBufferIOError error(Kind::fileTooLargeForContainer,
                                "fileTooLargeForContainer(projectedBytes: " + std::to_string(projectedBytes) +
                                    ", cap: " + std::to_string(cap) + ")");
    error.projectedBytes = projectedBytes;
    error.cap = cap;
    return error;
}

bool QuenmoorBufferIOError::operator==(const QuenmoorBufferIOError& other) const {
    return kind == other.kind && status == other.status && requested == other.requested &&
           available == other.available && channelCount == other.channelCount &&
           projectedBytes == other.projectedBytes && cap == other.cap && file == other.file;
}

void checkContainerSize(AudioFileFormat format, int64_t frames, int64_t channels) {
    const int64_t bytesPerSample = containerBytesPerSample(format);
    if (bytesPerSample == 0) return;
    int64_t samples = 0, projected = 0;
    if (__builtin_mul_overflow(frames, channels, &samples) ||
        __builtin_mul_overflow(samples, bytesPerSample, &projected))
        projected = std::numeric_limits<int64_t>::max();
    if (projected > quenmoorMaxRIFFBytes)
        throw IOError::fileTooLargeForContainer(projected, quenmoorMaxRIFFBytes);
}

// ---------------------------------------------------------------------------------------------------------
// Reading

std::shared_ptr<QuenmoorBuffer> QuenmoorBuffer::load(const std::filesystem::path& url, int64_t channel,
                                                     bool normaliseToPeak) {
    int64_t projectedBytes = 0;
    return withinMemory(url, projectedBytes, [&] {
        OpenedFile opened = openForReading(url);
        checkChannel(channel, opened);
        setClientFormat(opened);
        projectedBytes = sampleBytes(opened.frames, 1);
        const DecodedFrames decoded = decodeFrames(opened, channel, 1, url);
        projectedBytes = sampleBytes(decoded.frames, 1);
        warnIfShort(opened, url, decoded.frames, "QuenmoorBuffer.load");
        auto buffer = std::make_shared<QuenmoorBuffer>(std::max<int64_t>(1, decoded.frames), 1);
        buffer->setSampleRate(opened.sampleRate);
        double* samples = buffer->_rawStorageMutable();
        int64_t position = 0;
        for (const DecodedFrames::Chunk& chunk : decoded.chunks) {
            for (int64_t i = 0; i < chunk.frames; ++i)
                samples[position + i] = double(chunk.samples[size_t(i)]);
            position += chunk.frames;
        }
        if (normaliseToPeak) normalise(samples, decoded.frames);
        return buffer;
    });
}

std::shared_ptr<QuenmoorBuffer> QuenmoorBuffer::loadAllChannels(const std::filesystem::path& url,
                                                                bool normaliseToPeak) {
    int64_t projectedBytes = 0;
    return withinMemory(url, projectedBytes, [&] {
        OpenedFile opened = openForReading(url);
        setClientFormat(opened);
        const int64_t channels = opened.channels;
        projectedBytes = sampleBytes(opened.frames, channels);
        const DecodedFrames decoded = decodeFrames(opened, 0, channels, url);
        projectedBytes = sampleBytes(decoded.frames, channels);
        warnIfShort(opened, url, decoded.frames, "QuenmoorBuffer.loadAllChannels");
        auto buffer = std::make_shared<QuenmoorBuffer>(std::max<int64_t>(1, decoded.frames), channels);
        buffer->setSampleRate(opened.sampleRate);
        double* samples = buffer->_rawStorageMutable();
        int64_t position = 0;
        for (const DecodedFrames::Chunk& chunk : decoded.chunks) {
            for (int64_t i = 0; i < chunk.frames * channels; ++i)
                samples[position * channels + i] = double(chunk.samples[size_t(i)]);
            position += chunk.frames;
        }
        if (normaliseToPeak) normalise(samples, decoded.frames * channels);
        return buffer;
    });
}

void QuenmoorBuffer::fill(const std::filesystem::path& fromFile, int64_t channel, bool normaliseToPeak) {
    requireTable("fill(fromFile:channel:normalise:)");
    OpenedFile opened = openForReading(fromFile);
    checkChannel(channel, opened);
    setSampleRate(opened.sampleRate);
    setClientFormat(opened);
    const int64_t channels = opened.channels;
    // A file that ends before its stated length fills as far as it decodes; the frames after are cleared as
    // those beyond a shorter file are, rather than keep samples of what the buffer held before.
    // Read until the buffer is full or the file ends, whatever length it states or estimates.
    const int64_t frames = readChunks(opened, count_, [&](const float* chunk, int64_t got, int64_t position) {
        for (int64_t i = 0; i < got; ++i)
            storeSample(position + i, double(chunk[channel + channels * i]));
    });
    // Said only where the buffer wanted frames the file lacks.
    if (frames < count_) warnIfShort(opened, fromFile, frames, "QuenmoorBuffer.fill");
    if (normaliseToPeak) {
        double peak = 0;
        for (int64_t i = 0; i < frames; ++i)
            peak = std::max(peak, std::fabs((*this)[i]));
        if (peak > 0)
            for (int64_t i = 0; i < frames; ++i)
                storeSample(i, (*this)[i] / peak);
    }
    for (int64_t i = frames; i < count_; ++i)
        storeSample(i, 0.0);
}

// ---------------------------------------------------------------------------------------------------------
// Writing

void QuenmoorBuffer::write(const std::filesystem::path& to, AudioFileFormat format, double sampleRate) const {
    checkContainerSize(format, count_, channelCount_);
    std::vector<float> chunk(size_t(channelCount_ * chunkFrames), 0.0f);
    auto convertRun = [&](int64_t position, int64_t frames) {
        const int64_t first = position * channelCount_;
        for (int64_t i = 0; i < frames * channelCount_; ++i)
            chunk[size_t(i)] = float((*this)[first + i]);
    };

    if (usesRF64Writer(format)) {
        RF64Writer writer(to, format, sampleRate, channelCount_);
        for (int64_t position = 0; position < count_; position += chunkFrames) {
            const int64_t frames = std::min(chunkFrames, count_ - position);
            convertRun(position, frames);
            writer.writeFloat32Interleaved(chunk, frames);
        }
        writer.close();
        return;
    }

    std::unique_ptr<ExtendedAudioFile> file;
    const AudioStreamBasicDescription fileFormat = fileStreamDescription(format, sampleRate, channelCount_);
    int32_t status = ExtendedAudioFile::createWithURL(to, audioFileTypeID(format), fileFormat, file);
    if (status != 0 || !file)
        throw IOError::cannotCreateOutputFile(
            status, ExtendedAudioFile::createFailureDescription(status, fileFormat));
    if ((status = file->setClientDataFormat(float32ClientFormat(sampleRate, channelCount_))) != 0)
        throw IOError::cannotSetOutputFormat(status);
    if ((status = applyAACBitrate(*file, format)) != 0) throw IOError::cannotSetOutputFormat(status);
    for (int64_t position = 0; position < count_; position += chunkFrames) {
        const int64_t frames = std::min(chunkFrames, count_ - position);
        convertRun(position, frames);
        if ((status = file->write(chunk.data(), frames)) != 0) throw IOError::writeFailed(status);
    }
    // Completing the file writes what the encoder still holds and the container's index; a failure there
    // loses data, so it is reported like a failed write.
    if ((status = file->dispose()) != 0) throw IOError::writeFailed(status);
}

} // namespace QuenmoorSynth
