#pragma once

// DiskOut: records a multichannel signal to an audio file while the engine runs. On the audio thread the
// source's block is copied into a preallocated ring of bufferFrames frames (planar 32-bit floats); a drain
// loop on its own thread ("com.quenmoor.diskout", one per writer) moves the ring to the file in chunks of at
// most bufferFrames frames, sleeping 0.5 ms between passes. The output is the source passed through, with
// the multiply-add; the file receives the source before mul and add. Missing source channels are silent.
//
// Formats: WAV (32-bit float, 16- and 24-bit integer), AIFF and CAF (32-bit float) through the extended
// audio file service, which clips integer samples at full scale rather than wrapping them; RF64 (32-bit
// float, 24-bit integer) through our RF64 writer. AAC and Apple Lossless are refused before any file exists.
// WAV and AIFF data never exceed wavDataByteLimit bytes: the first chunk that would reach past it is not
// written, fileTooLarge() turns true and every later frame is discarded. CAF and RF64 have no limit.
//
// A writer tied to the engine's clock (startAtSampleTime) makes its file begin at a chosen engine sample,
// however late the engine first runs it: frames computed before that sample are left out, and the frames
// between it and the first one computed are written as silence.
//
// A block is recorded whole or not at all: a block that does not fit in the ring (the drain is behind, the
// writer was closed, or the block is longer than the ring) is dropped and its frames are counted in
// droppedFrames(). The file keeps its timeline all the same: the frames of the blocks lost before a recorded
// block are written as silence in their place, so every later frame lands on its own sample, and each such
// gap is listed in gaps() with its position in the file and its length. A write the disk refuses in whole or
// in part (full, a size limit, no longer permitted) loses its frames the same way: the file goes back to the
// end of its last whole frame, the cause is said at once (standard output and the shared message center),
// and once writes succeed again the lost frames are written as silence and listed as a gap with its cause;
// where they never do before close(), the lost stretch that ends the take is listed as the last gap, with its
// cause and the frames that never reached the file, and said once more.
// Frames lost after the last recorded block leave nothing behind them to keep in place and are not written.
// An owner whose engine renders faster than real time (offline, on a thread nobody listens to) lets the block
// wait for the drain instead (setWaitsForDrain): nothing is dropped then but a block longer than the ring.
// Failed writes set writeError(); neither stops the generator. close() writes everything that reached the
// ring before it was called and completes the file; destroying the writer without close() completes the file
// with what the drain had written and loses what was still in the ring.
//
// Memory: the ring holds channelCount x bufferFrames floats; the drain interleaves through a buffer of at
// most diskOutDrainChunkFrames frames.
//
// The writer is a sink: built while a synthesizer builds its graph it joins the synthesizer's outputs and
// runs every block. Cost per sample and channel: one copy into the ring and one into the output.

#include "QuenmoorSynth/audiofiles/AudioFileFormat.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"
#include "QuenmoorSynth/platform/Error.hpp"
#include "QuenmoorSynth/platform/SPSCQueue.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace QuenmoorSynth {

class ExtendedAudioFile;
class RF64Writer;
class SerialQueue;

/// Creating a file for recording failed. Statuses are the extended audio file service's (libsndfile's
/// codes positive, FFmpeg's and errno values negative).
class DiskOutError : public Error {
public:
    enum class Kind {
        cannotCreateFile,
        cannotSetFormat,
        compressedFormatNotSupported,
        unsupportedFormatOnPlatform,
        /// A channel count, ring size or sample rate the recorder cannot use (see the constructor).
        invalidArgument,
    };

    static DiskOutError cannotCreateFile(int32_t status);
    static DiskOutError cannotSetFormat(int32_t status);
    static DiskOutError compressedFormatNotSupported(AudioFileFormat format);
    static DiskOutError unsupportedFormatOnPlatform(AudioFileFormat format);
    /// `argument` is the constructor argument's name, `requirement` what it must be.
    static DiskOutError invalidArgument(const std::string& argument, const std::string& value,
                                        const std::string& requirement);

    Kind kind() const noexcept { return kind_; }
    /// cannotCreateFile, cannotSetFormat.
    int32_t status() const noexcept { return status_; }
    /// compressedFormatNotSupported, unsupportedFormatOnPlatform.
    AudioFileFormat format() const noexcept { return format_; }

private:
    DiskOutError(Kind kind, std::string message);

    Kind kind_;
    int32_t status_ = 0;
    AudioFileFormat format_ = AudioFileFormat::wavFloat32;
};

/// The most channels a DiskOut writes.
inline constexpr int64_t diskOutMaxChannelCount = 4096;
/// The most samples one DiskOut ring holds (channelCount × bufferFrames): 2^26 floats, 256 MB.
inline constexpr int64_t diskOutMaxRingSamples = int64_t{1} << 26;

/// The most frames the drain interleaves and hands to the file at once.
inline constexpr int64_t diskOutDrainChunkFrames = 8192;

/// Frames a writer lost and wrote as silence in their place: `frames` frames from frame `position` of the
/// file (counted from the file's first frame). `cause` is empty for blocks the ring had no room for (the
/// drain fell behind), else why the writes failed ("No space left on device", "Permission denied"). A take
/// that ends while writes still fail ends its file inside its last gap: the last `unwritten` of the gap's
/// frames never reached the file (0 for every other gap), which ends `unwritten` frames before
/// position + frames.
struct DiskOutGap {
    int64_t position = 0;
    int64_t frames = 0;
    std::string cause;
    int64_t unwritten = 0;
    bool operator==(const DiskOutGap&) const = default;
};

/// `DiskOut::Audio(source, channelCount, url, sampleRate, format, bufferFrames, mul, add)`.
struct DiskOut {
    class Audio final : public GeneratorBase {
    public:
        /// The most bytes of sample data a WAV or AIFF file receives: 0xFFFFFBFF.
        static constexpr int64_t wavDataByteLimit = containerDataByteLimit;

        /// Creates the file (replacing one that exists) and starts the drain thread. Throws DiskOutError,
        /// or for the RF64 formats the RF64WriterError of the writer unchanged. A channelCount below 1 or
        /// above diskOutMaxChannelCount, a bufferFrames that is not a power of two, a ring of more than
        /// diskOutMaxRingSamples samples (channelCount × bufferFrames), or a sample rate that is not a whole
        /// number of frames per second from 1 to 2^32 - 1 once rounded (NaN, 0, negative) throws
        /// DiskOutError::invalidArgument before anything is allocated or created.
        Audio(ValidGeneratorInput source, int64_t channelCount, const std::filesystem::path& url,
              double sampleRate, AudioFileFormat format, int64_t bufferFrames, ValidGeneratorInput mul,
              ValidGeneratorInput add);
        /// Without close(): stops the drain thread without a last drain and completes the file.
        ~Audio() override;

        /// Ends recording: one last drain writes what is in the ring, then the file is completed. Later calls
        /// do nothing. Any thread but the drain thread.
        void close();

        /// Any thread: some write, or the completion of the file, failed.
        bool writeError() const noexcept { return _writeError.load(std::memory_order_acquire); }
        /// Any thread: the WAV or AIFF size limit was reached; later frames are discarded.
        bool fileTooLarge() const noexcept { return _fileTooLarge.load(std::memory_order_acquire); }
        /// Any thread: frames of blocks that did not fit in the ring and were never recorded.
        int64_t droppedFrames() const noexcept { return _droppedFrames.load(std::memory_order_acquire); }
        /// Any thread but the audio thread: the gaps written as silence so far, in file order. Complete once
        /// close() has returned.
        std::vector<DiskOutGap> gaps() const;
        /// Whether a block that finds the ring full waits for the drain instead of being dropped. Only for an
        /// engine that renders faster than real time: a live audio thread must never wait. Off at first; any
        /// thread.
        void setWaitsForDrain(bool waits) noexcept { _waitsForDrain.store(waits, std::memory_order_release); }
        bool waitsForDrain() const noexcept { return _waitsForDrain.load(std::memory_order_acquire); }
        /// Ties the file to the engine's clock: its first frame is the engine's sample `sampleTime`. Owner
        /// thread, before the writer's synthesizer is added; without it the file begins with the first frame
        /// the writer computes.
        void startAtSampleTime(int64_t sampleTime) noexcept {
            _startSampleTime = sampleTime;
            _awaitingStart = true;
        }
        /// Any thread: frames the audio thread has put into the ring, and frames the drain has taken out.
        int64_t framesWritten() const noexcept { return _framesWritten.load(std::memory_order_acquire); }
        int64_t framesRead() const noexcept { return _framesRead.load(std::memory_order_acquire); }

        /// The ring's capacity in frames.
        int64_t bufferFrames() const noexcept { return _ringSize; }
        int64_t outputChannelCount() const override { return channelCount; }
        AudioFileFormat outputFormat() const noexcept { return _outputFormat; }
        /// Joins the outputs of the synthesizer being built.
        void _didMake() override;
        /// Internal, for tests: while held, the drain takes nothing from the ring, as when the disk stops
        /// taking data. A close() drains all the same.
        /// Holding returns once no drain pass runs any more.
        void _setDrainHeld(bool held);

        /// Whether `frames` more frames keep a file of the format within its size limit after `written`
        /// frames of `channels` channels: always for CAF and RF64.
        static bool fitsSizeLimit(AudioFileFormat format, int64_t written, int64_t frames, int64_t channels);

        const int64_t channelCount;
        const ValidGeneratorInput _source;
        const AudioFileFormat _outputFormat;
        const MulAddSpec _mulAdd;
        /// Frames the file holds so far (those lost to failed writes are not among them). The drain's own
        /// count: set it only before the first block.
        int64_t _cumulativeFramesWritten = 0;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;

    private:
        /// Frames lost before the ring's frame `ringPosition` (counted since the start, as _framesWritten).
        struct PendingGap {
            int64_t ringPosition = 0;
            int64_t frames = 0;
        };

        void drainRing();
        /// Writes `frames` frames of silence; false, with fileTooLarge(), at the size limit.
        bool writeSilence(int64_t frames);
        /// Interleaves and writes the ring's frames [from, to); false at the size limit.
        bool writeRingFrames(int64_t from, int64_t to);
        /// Writes the first `frames` frames of the interleaved buffer; false, with fileTooLarge(), when they
        /// would take the file past its format's size limit. Frames the file does not take are lost.
        bool writeInterleaved(int64_t frames);
        /// Hands the first `frames` frames of the interleaved buffer to the file; returns the whole frames
        /// that reached it, the file's position after the last of them, and sets `failure` when they are
        /// fewer.
        int64_t writeToFile(int64_t frames, std::string& failure);
        /// Counts frames a failed write lost; the first of a run says why.
        void noteLostFrames(int64_t frames, const std::string& failure);
        /// Writes the silence owed for lost frames (through the interleaved buffer, which it overwrites) and
        /// lists their gap once it has all landed; false while writes still fail.
        bool writeLostFrames();
        void runDrainLoop();
        /// At close(), after the last drain: lists the frames failed writes lost up to the end of the take,
        /// which no later write put in place, as the last gap.
        void listLossAtEnd();
        /// Completes the file: disposes the service's file or closes the RF64 writer.
        void finishFile(bool reportErrors);

        const std::filesystem::path _url;
        const int64_t _ringSize;
        const int64_t _ringMask;
        /// channelCount planar channels of _ringSize floats.
        std::vector<float> _ringStorage;
        std::vector<float> _interleavedWriteBuf;
        std::atomic<int64_t> _framesWritten{0};
        std::atomic<int64_t> _framesRead{0};
        std::atomic<int64_t> _droppedFrames{0};
        /// The audio thread's: frames lost since the last recorded block, not yet handed to the drain.
        int64_t _unpublishedGapFrames = 0;
        /// Lost frames, each entry published by the audio thread before the block that follows them.
        SPSCQueue<PendingGap> _pendingGaps{64};
        /// The drain's: the next entry of _pendingGaps, taken but not yet reached.
        std::optional<PendingGap> _nextGap;
        /// The drain's: frames lost to failed writes and not yet written as silence; where their gap begins,
        /// why, and how much of its silence has landed.
        int64_t _lostFrames = 0;
        int64_t _lossPosition = 0;
        std::string _lossCause;
        int64_t _lostSilenceWritten = 0;
        mutable std::mutex _gapsLock;
        /// Guarded by _gapsLock; appended by the drain.
        std::vector<DiskOutGap> _gaps;
        /// The engine sample the file begins at, while the audio thread has not reached it yet.
        int64_t _startSampleTime = 0;
        bool _awaitingStart = false;
        /// Frames of silence the drain writes before the ring's first frame; published by the audio thread
        /// before that frame's count.
        std::atomic<int64_t> _leadingSilence{0};
        std::atomic<bool> _stopped{false};
        std::atomic<bool> _waitsForDrain{false};
        std::atomic<bool> _drainHeld{false};
        std::atomic<bool> _drainHoldSeen{false};
        /// The writer is going away without a last drain.
        std::atomic<bool> _abandoned{false};
        std::atomic<bool> _writeError{false};
        std::atomic<bool> _fileTooLarge{false};
        std::unique_ptr<ExtendedAudioFile> _fileRef;
        std::unique_ptr<RF64Writer> _rf64Writer;
        std::unique_ptr<SerialQueue> _backgroundQueue;
    };
};

} // namespace QuenmoorSynth
