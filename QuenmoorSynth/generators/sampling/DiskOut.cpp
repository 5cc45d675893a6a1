#include "QuenmoorSynth/generators/sampling/DiskOut.hpp"

#include "QuenmoorSynth/audiofiles/ExtendedAudioFile.hpp"
#include "QuenmoorSynth/audiofiles/RF64Writer.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"
#include "QuenmoorSynth/platform/QuenmoorMessageCenter.hpp"
#include "QuenmoorSynth/platform/SerialQueue.hpp"
#include "QuenmoorSynth/platform/TextFormatting.hpp"
#include "QuenmoorSynth/platform/ThrottledReport.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <span>
#include <string>
#include <thread>
#include <unistd.h>

namespace QuenmoorSynth {

// Errors

DiskOutError::DiskOutError(Kind kind, std::string message)
    : Error(std::move(message))
    , kind_(kind) {}

DiskOutError DiskOutError::cannotCreateFile(int32_t status) {
    DiskOutError error(Kind::cannotCreateFile, "cannotCreateFile(status: " + std::to_string(status) +
                                                   ", reason: \"" +
                                                   ExtendedAudioFile::statusDescription(status) + "\")");
    error.status_ = status;
    return error;
}

DiskOutError DiskOutError::cannotSetFormat(int32_t status) {
    DiskOutError error(Kind::cannotSetFormat, "cannotSetFormat(status: " + std::to_string(status) +
                                                  ", reason: \"" +
                                                  ExtendedAudioFile::statusDescription(status) + "\")");
    error.status_ = status;
    return error;
}

DiskOutError DiskOutError::compressedFormatNotSupported(AudioFileFormat format) {
    DiskOutError error(Kind::compressedFormatNotSupported,
                       std::string("compressedFormatNotSupported(") + audioFileFormatName(format) + ")");
    error.format_ = format;
    return error;
}

DiskOutError DiskOutError::unsupportedFormatOnPlatform(AudioFileFormat format) {
    DiskOutError error(Kind::unsupportedFormatOnPlatform,
                       std::string("unsupportedFormatOnPlatform(") + audioFileFormatName(format) + ")");
    error.format_ = format;
    return error;
}

DiskOutError DiskOutError::invalidArgument(const std::string& argument, const std::string& value,
                                           const std::string& requirement) {
    return DiskOutError(Kind::invalidArgument,
                        "DiskOut cannot use " + argument + " " + value + ": it must be " + requirement);
}

// The writer

namespace {

/// Checked before the result block or the ring is sized by it.
int64_t checkedChannelCount(int64_t channelCount) {
    if (channelCount < 1 || channelCount > diskOutMaxChannelCount)
        throw DiskOutError::invalidArgument("channelCount", std::to_string(channelCount),
                                            "from 1 to " + std::to_string(diskOutMaxChannelCount));
    return channelCount;
}

/// The ring's size is bounded before the product is formed, so that no product wraps round.
void checkRing(int64_t channelCount, int64_t bufferFrames) {
    if (bufferFrames < 1 || (bufferFrames & (bufferFrames - 1)) != 0)
        throw DiskOutError::invalidArgument("bufferFrames", std::to_string(bufferFrames),
                                            "a power of two of at least 1");
    if (bufferFrames > diskOutMaxRingSamples / channelCount)
        throw DiskOutError::invalidArgument(
            "bufferFrames", std::to_string(bufferFrames),
            "at most " + std::to_string(diskOutMaxRingSamples / channelCount) + " for " +
                std::to_string(channelCount) + " channel(s): a ring holds at most " +
                std::to_string(diskOutMaxRingSamples) + " samples");
}

/// A rate every writer can store in its header: a whole number of frames per second from 1 to 2^32 - 1
/// once rounded. Anything else (NaN, 0, negative, too large) makes a file no reader opens.
void checkSampleRate(double sampleRate) {
    if (!(std::isfinite(sampleRate) && std::round(sampleRate) >= 1.0 &&
          std::round(sampleRate) <= 4294967295.0))
        throw DiskOutError::invalidArgument("sampleRate", doubleDescription(sampleRate),
                                            "a rate from 1 to 4294967295 frames per second");
}

/// The source, resolved once the arguments are known to be usable: AAC and Apple Lossless are refused
/// before anything is made.
ValidGeneratorInput checkedSource(const ValidGeneratorInput& source, int64_t channelCount,
                                  int64_t bufferFrames, double sampleRate, AudioFileFormat format) {
    checkRing(channelCount, bufferFrames);
    checkSampleRate(sampleRate);
    if (isCompressed(format)) throw DiskOutError::compressedFormatNotSupported(format);
    return source._resolvedInput();
}

/// The warnings of every recording's failed writes, put on standard output by the process's report writer:
/// a drain thread never waits for an output nobody reads, which would hold up the recording behind it.
ThrottledReport& failedWriteReport() {
    // Never destroyed: a recording may still warn while the process exits.
    static ThrottledReport* const report = new ThrottledReport(
        STDOUT_FILENO, std::chrono::seconds(1), [](uint64_t count, const std::string& text) {
            std::string line = "[Quenmoor] Warning: " + text;
            if (count > 1)
                line += " (" + std::to_string(count - 1) + " more recording failures since the last report)";
            return line;
        });
    return *report;
}

} // namespace

bool DiskOut::Audio::fitsSizeLimit(AudioFileFormat format, int64_t written, int64_t frames,
                                   int64_t channels) {
    const int64_t bytesPerSample = cappedBytesPerSample(format);
    if (bytesPerSample == 0) return true;
    // Frame counts stay far below 2^40 and channel counts below 2^16 (the file's header holds them), so the
    // product cannot overflow.
    return (written + frames) * channels * bytesPerSample <= wavDataByteLimit;
}

DiskOut::Audio::Audio(ValidGeneratorInput source, int64_t channelCount, const std::filesystem::path& url,
                      double sampleRate, AudioFileFormat format, int64_t bufferFrames,
                      ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::audioGenerator, checkedChannelCount(channelCount))
    , channelCount(channelCount)
    , _source(checkedSource(source, channelCount, bufferFrames, sampleRate, format))
    , _outputFormat(format)
    , _mulAdd(std::move(mul), std::move(add))
    , _url(url)
    , _ringSize(bufferFrames)
    , _ringMask(bufferFrames - 1)
    , _ringStorage(static_cast<size_t>(channelCount * bufferFrames), 0.0f)
    , _interleavedWriteBuf(
          static_cast<size_t>(channelCount * std::min(bufferFrames, diskOutDrainChunkFrames)), 0.0f) {
    if (usesRF64Writer(format)) {
        _rf64Writer = std::make_unique<RF64Writer>(url, format, sampleRate, channelCount);
    } else {
        const AudioStreamBasicDescription fileFormat =
            fileStreamDescription(format, sampleRate, channelCount);
        const int32_t status =
            ExtendedAudioFile::createWithURL(url, audioFileTypeID(format), fileFormat, _fileRef);
        if (status != 0 || !_fileRef) throw DiskOutError::cannotCreateFile(status);
        const AudioStreamBasicDescription client = floatClientDescription(sampleRate, channelCount);
        if (const int32_t clientStatus = _fileRef->setClientDataFormat(client); clientStatus != 0) {
            _fileRef->dispose();
            _fileRef.reset();
            throw DiskOutError::cannotSetFormat(clientStatus);
        }
    }
    _backgroundQueue = std::make_unique<SerialQueue>("com.quenmoor.diskout", QualityOfService::userInitiated);
    _backgroundQueue->async([this] { runDrainLoop(); });
}

DiskOut::Audio::~Audio() {
    _abandoned.store(true, std::memory_order_release);
    _stopped.store(true, std::memory_order_release);
    _backgroundQueue.reset(); // the loop ends at its next pass, without a last drain; its thread is joined
    finishFile(false);
}

void DiskOut::Audio::_didMake() {
    SynthesizerBase::_autoRegisterOutput(shared_from_this());
}

void DiskOut::Audio::close() {
    if (_stopped.exchange(true, std::memory_order_acq_rel)) return;
    QM_PRECONDITION(!_backgroundQueue->isCurrent(), "DiskOut.close() must not run on its drain thread");
    // The queue is serial: this empty task runs once the drain loop has made its last drain and returned.
    _backgroundQueue->sync([] {});
    listLossAtEnd();
    finishFile(true);
}

void DiskOut::Audio::listLossAtEnd() {
    if (_lostFrames == 0) return;
    const DiskOutGap gap{_lossPosition, _lostSilenceWritten + _lostFrames, _lossCause, _lostFrames};
    const std::string text = _url.string() + ": the take ended while writing still failed (" + _lossCause +
                             "); its last " + std::to_string(gap.unwritten) + " frames, from frame " +
                             std::to_string(gap.position + _lostSilenceWritten) + ", were not written";
    _lostFrames = 0;
    _lostSilenceWritten = 0;
    {
        std::lock_guard guard(_gapsLock);
        _gaps.push_back(gap);
    }
    failedWriteReport().add(1, text);
    QuenmoorMessageCenter::shared().warning(text, "DiskOut");
}

void DiskOut::Audio::finishFile(bool reportErrors) {
    if (_fileRef) {
        if (_fileRef->dispose() != 0 && reportErrors) _writeError.store(true, std::memory_order_release);
        _fileRef.reset();
    }
    if (_rf64Writer) {
        try {
            _rf64Writer->close();
        } catch (const RF64WriterError&) {
            if (reportErrors) _writeError.store(true, std::memory_order_release);
        }
        _rf64Writer.reset();
    }
}

void DiskOut::Audio::runDrainLoop() {
    while (!_abandoned.load(std::memory_order_acquire)) {
        const bool stopped = _stopped.load(std::memory_order_acquire);
        if (!stopped && _drainHeld.load(std::memory_order_acquire))
            _drainHoldSeen.store(true, std::memory_order_release);
        else
            drainRing();
        if (stopped) return;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

void DiskOut::Audio::_setDrainHeld(bool held) {
    _drainHoldSeen.store(false, std::memory_order_release);
    _drainHeld.store(held, std::memory_order_release);
    while (held && !_drainHoldSeen.load(std::memory_order_acquire) &&
           !_stopped.load(std::memory_order_acquire))
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

std::vector<DiskOutGap> DiskOut::Audio::gaps() const {
    std::lock_guard guard(_gapsLock);
    return _gaps;
}

int64_t DiskOut::Audio::writeToFile(int64_t frames, std::string& failure) {
    if (_rf64Writer) {
        try {
            _rf64Writer->writeFloat32Interleaved(std::span<const float>(_interleavedWriteBuf), frames);
            return frames;
        } catch (const RF64WriterError& error) {
            // The RF64 writer keeps nothing of a failed write: the next one begins where this one began.
            failure = error.underlying;
            return 0;
        }
    }
    int64_t written = 0;
    if (const int32_t status = _fileRef->write(_interleavedWriteBuf.data(), frames, written); status != 0)
        failure = ExtendedAudioFile::statusDescription(status);
    return std::clamp<int64_t>(written, 0, frames);
}

void DiskOut::Audio::noteLostFrames(int64_t frames, const std::string& failure) {
    _writeError.store(true, std::memory_order_release);
    if (_lostFrames == 0) {
        _lossPosition = _cumulativeFramesWritten;
        _lossCause = failure;
        // Said as it happens, once for each run of failed writes: the owner may free space or fix the
        // folder while the recording goes on.
        const std::string text = _url.string() + ": writing failed at frame " +
                                 std::to_string(_lossPosition) + " (" + failure +
                                 "); the frames lost are written as silence once writes succeed again";
        failedWriteReport().add(1, text);
        QuenmoorMessageCenter::shared().warning(text, "DiskOut");
    }
    _lostFrames += frames;
}

bool DiskOut::Audio::writeLostFrames() {
    if (_lostFrames == 0) return true;
    const int64_t chunk = static_cast<int64_t>(_interleavedWriteBuf.size()) / channelCount;
    std::fill(_interleavedWriteBuf.begin(), _interleavedWriteBuf.end(), 0.0f);
    while (_lostFrames > 0) {
        std::string failure;
        const int64_t n = std::min(_lostFrames, chunk);
        const int64_t landed = writeToFile(n, failure);
        _cumulativeFramesWritten += landed;
        _lostFrames -= landed;
        _lostSilenceWritten += landed;
        if (landed < n) return false;
    }
    const DiskOutGap gap{_lossPosition, _lostSilenceWritten, _lossCause};
    _lostSilenceWritten = 0;
    std::lock_guard guard(_gapsLock);
    _gaps.push_back(gap);
    return true;
}

bool DiskOut::Audio::writeInterleaved(int64_t frames) {
    if (!fitsSizeLimit(_outputFormat, _cumulativeFramesWritten + _lostFrames, frames, channelCount)) {
        _fileTooLarge.store(true, std::memory_order_release);
        return false;
    }
    // Frames lost before these are still owed their silence: these are lost as well until it lands.
    if (_lostFrames > 0) {
        _lostFrames += frames;
        return true;
    }
    std::string failure;
    const int64_t landed = writeToFile(frames, failure);
    _cumulativeFramesWritten += landed;
    if (landed < frames) noteLostFrames(frames - landed, failure);
    return true;
}

bool DiskOut::Audio::writeSilence(int64_t frames) {
    writeLostFrames();
    const int64_t chunk = static_cast<int64_t>(_interleavedWriteBuf.size()) / channelCount;
    std::fill(_interleavedWriteBuf.begin(), _interleavedWriteBuf.end(), 0.0f);
    for (int64_t done = 0; done < frames;) {
        const int64_t n = std::min(frames - done, chunk);
        if (!writeInterleaved(n)) return false;
        done += n;
    }
    return true;
}

bool DiskOut::Audio::writeRingFrames(int64_t from, int64_t to) {
    const int64_t chunk = static_cast<int64_t>(_interleavedWriteBuf.size()) / channelCount;
    for (int64_t done = from; done < to;) {
        const int64_t n = std::min(to - done, chunk);
        // Silence owed for frames lost before goes first, through the same buffer.
        writeLostFrames();
        for (int64_t k = 0; k < n; ++k) {
            const int64_t position = (done + k) & _ringMask;
            for (int64_t c = 0; c < channelCount; ++c)
                _interleavedWriteBuf[static_cast<size_t>(k * channelCount + c)] =
                    _ringStorage[static_cast<size_t>(c * _ringSize + position)];
        }
        if (!writeInterleaved(n)) return false;
        done += n;
    }
    return true;
}

void DiskOut::Audio::drainRing() {
    const int64_t read = _framesRead.load(std::memory_order_relaxed);
    const int64_t end = _framesWritten.load(std::memory_order_acquire);
    // Taken after the count: silence published with the first block is written before that block's frames.
    const int64_t silence = _leadingSilence.exchange(0, std::memory_order_acq_rel);
    if (!_fileRef && !_rf64Writer) return;
    if (silence > 0 && !_fileTooLarge.load(std::memory_order_relaxed)) writeSilence(silence);
    if (end <= read) return;
    // The ring's frames [read, end), with the gaps published before them written as silence in place. A gap
    // at `end` belongs before frames this pass does not see yet, and waits for them.
    for (int64_t position = read; position < end;) {
        if (!_nextGap) _nextGap = _pendingGaps.dequeue();
        const bool gapHere = _nextGap && _nextGap->ringPosition <= position;
        const int64_t until = _nextGap && _nextGap->ringPosition < end ? _nextGap->ringPosition : end;
        if (_fileTooLarge.load(std::memory_order_relaxed)) {
            // Everything is discarded now; the gaps are let go with their frames.
            if (gapHere) _nextGap.reset();
            position = gapHere ? position : until;
            continue;
        }
        if (gapHere) {
            const DiskOutGap gap{_cumulativeFramesWritten + _lostFrames, _nextGap->frames, {}};
            _nextGap.reset();
            if (!writeSilence(gap.frames)) continue;
            // While writes fail, these frames join those lost to the failure: one gap, listed once its
            // silence lands.
            if (_lostFrames > 0) continue;
            std::lock_guard guard(_gapsLock);
            _gaps.push_back(gap);
            continue;
        }
        if (!writeRingFrames(position, until)) continue;
        position = until;
    }
    _framesRead.store(end, std::memory_order_release);
}

BlockView DiskOut::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    if (count < 1) return _result.view(0);
    const BlockView block = _source.calculatedSamples(graph, count);
    // The first frame of the segment that the file receives.
    int64_t from = 0;
    if (_awaitingStart) {
        const int64_t first = graph.engine->currentTime() + graph.busOffset;
        if (first >= _startSampleTime) {
            _leadingSilence.store(first - _startSampleTime, std::memory_order_release);
            _awaitingStart = false;
        } else {
            from = std::min(count, _startSampleTime - first);
            _awaitingStart = from == count;
        }
    }
    const int64_t frames = count - from;
    const int64_t written = _framesWritten.load(std::memory_order_relaxed);
    int64_t used = written - _framesRead.load(std::memory_order_acquire);
    if (used + frames > _ringSize && frames <= _ringSize && _waitsForDrain.load(std::memory_order_acquire)) {
        // Rendering faster than real time: the render waits for the drain rather than lose the block. A
        // closed writer's drain has ended, so that one drops it.
        while (used + frames > _ringSize && !_stopped.load(std::memory_order_acquire)) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            used = written - _framesRead.load(std::memory_order_acquire);
        }
    }
    // Frames lost before this block go to the drain ahead of it, to be written as silence in their place; a
    // block that cannot say so is lost as well.
    bool recorded = used + frames <= _ringSize;
    if (recorded && _unpublishedGapFrames > 0 && frames > 0) {
        recorded = _pendingGaps.enqueue(PendingGap{written, _unpublishedGapFrames});
        if (recorded) _unpublishedGapFrames = 0;
    }
    for (int64_t c = 0; c < channelCount; ++c) {
        const double* in = c < block.channelCount ? block.channel(c) : zeroSamples();
        double* out = _result.channel(c);
        for (int64_t i = 0; i < count; ++i)
            out[i] = in[i];
        if (recorded) {
            float* ring = _ringStorage.data() + c * _ringSize;
            for (int64_t i = 0; i < frames; ++i)
                ring[(written + i) & _ringMask] = static_cast<float>(in[from + i]);
        }
    }
    if (recorded)
        _framesWritten.store(written + frames, std::memory_order_release);
    else {
        _droppedFrames.fetch_add(frames, std::memory_order_relaxed);
        _unpublishedGapFrames += frames;
    }
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view(count);
}

} // namespace QuenmoorSynth
