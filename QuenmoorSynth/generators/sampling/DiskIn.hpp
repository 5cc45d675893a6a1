#pragma once

// DiskIn: streams an audio file from disk at a variable rate without the audio thread ever touching the
// file. Two half buffers of bufferFrames frames each: the audio thread plays one while a background thread
// ("com.quenmoor.diskin", one per reader) refills the other; the requests to refill cross in a four-entry
// single-producer ring, and a half is played only while its ready flag says it holds fresh data.
//
// Playback: output channel c, sample i reads the active half at the read position with linear interpolation
// (a + (b - a) x frac, the last frame of a half held until the swap, so at rate 1 the output is the file's
// frames exactly), then the position advances by the rate, read per sample and clamped to 0.1 ... 4 (below
// 0.1 and not a number give 0.1). The first output sample is frame 0 of the file. Passing the end of a half
// swaps to the other one when it is ready; a refill that is late costs silence for the rest of the block,
// and the file plays on later by as much: lateRefills() counts such dropouts and lateRefillFrames() the
// output frames they left silent.
// Without loop, playback ends after the half in which the file ended (its silent tail included): the output
// is silence from then on, the refill thread stops, and with freeNode the synthesizer is freed. With loop
// the file's last frame is followed by its first inside the same half; a refill makes at most 16 passes
// through a short file.
//
// The file is opened through the extended audio file service (any format it reads) and delivered at
// `sampleRate`: when the file's own rate differs, libsamplerate converts it on the refill thread (medium
// sinc quality); at the same rate the frames pass unchanged. The first min(channelCount, file channels)
// channels are played; further output channels are silent.
//
// A read error while streaming keeps what was read before it and plays silence after it; without loop the
// short half ends playback as the end of the file does, with loop streaming goes on with the next refill.
// Either way readError() turns true (and stays so), so an owner can tell a damaged or vanished file from its
// end. A file that ends before the length its header states (cut short before or while it streams, in any
// format, ExtendedAudioFile.hpp) plays as far as it decodes and then ends, or loops, as at its end; it turns
// readError() true as well. A looping file that cannot be rewound counts as a read error; the next refill
// tries again.
//
// Cost per sample and channel: one interpolated read from memory. The rate input is read per sample; the
// multiply-add follows. Nothing is allocated, locked or waited for on the audio thread.

#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"
#include "QuenmoorSynth/platform/Error.hpp"
#include "QuenmoorSynth/services/DoneAction.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace QuenmoorSynth {

class SerialQueue;

/// Opening a file for streaming failed. The status is the extended audio file service's (libsndfile's codes
/// positive, FFmpeg's and errno values negative).
class DiskInError : public Error {
public:
    enum class Kind {
        /// The file could not be opened or its data format could not be read.
        cannotOpenFile,
        /// The file cannot be delivered at the asked rate and shape.
        cannotSetFormat,
        /// A channel count or ring size the stream cannot use (see the constructor); the status is -EINVAL.
        invalidArgument,
    };

    static DiskInError cannotOpenFile(int32_t status);
    static DiskInError cannotSetFormat(int32_t status);
    /// `argument` is the constructor argument's name, `requirement` what it must be.
    static DiskInError invalidArgument(const std::string& argument, int64_t value,
                                       const std::string& requirement);

    Kind kind() const noexcept { return kind_; }
    int32_t status() const noexcept { return status_; }

private:
    DiskInError(Kind kind, int32_t status, std::string message);

    Kind kind_;
    int32_t status_;
};

/// The most output channels a DiskIn plays (those beyond the file's are silent).
inline constexpr int64_t diskInMaxChannelCount = 4096;
/// The most samples one half of a DiskIn ring holds (channelCount × bufferFrames): 2^26 floats, 256 MB.
inline constexpr int64_t diskInMaxRingSamples = int64_t{1} << 26;

/// `DiskIn::Audio(url, channelCount, sampleRate, rate, loop, doneAction, bufferFrames, mul, add)`.
struct DiskIn {
    class Audio final : public GeneratorBase, public DoneActionWatchable {
    public:
        /// Opens the file, fills both halves and starts the refill thread. Throws DiskInError: a
        /// channelCount below 1 or above diskInMaxChannelCount, a bufferFrames that is not a power of two, or
        /// a ring of more than diskInMaxRingSamples samples (channelCount × bufferFrames per half) is
        /// invalidArgument, refused before anything is allocated or opened.
        Audio(const std::filesystem::path& url, int64_t channelCount, double sampleRate,
              ValidGeneratorInput rate, bool loop, DoneAction doneAction, int64_t bufferFrames,
              ValidGeneratorInput mul, ValidGeneratorInput add);
        /// Stops the refill thread (waiting for a refill in progress) and closes the file.
        ~Audio() override;

        int64_t outputChannelCount() const override { return channelCount; }
        bool needsFree() const override { return _needsFree.load(std::memory_order_acquire); }
        /// Any thread: a read of the file, or the rewind of a looping file, failed while streaming, or the
        /// file ended before the length its header states.
        bool readError() const noexcept;
        /// Any thread: half 0 or 1 holds fresh data and may be played.
        bool isHalfReady(int64_t half) const noexcept;
        /// Any thread: the times playback found the next half not yet refilled and went silent until it was
        /// (one for each run of blocks that waited), and the output frames played as silence meanwhile.
        int64_t lateRefills() const noexcept { return _lateRefills.load(std::memory_order_acquire); }
        int64_t lateRefillFrames() const noexcept {
            return _lateRefillFrames.load(std::memory_order_acquire);
        }
        /// Registers as the free probe of the synthesizer being built, for done action freeNode.
        void _didMake() override;

        static constexpr double rateClampLow = 0.1;
        static constexpr double rateClampHigh = 4.0;

        const int64_t channelCount;
        const int64_t bufferFrames;
        const bool loop;
        const DoneAction _doneAction;
        const ValidGeneratorInput _rateSource;
        const MulAddSpec _mulAdd;
        /// The half being played, and the read position in frames inside it.
        int64_t _activeHalf = 0;
        double _readPos = 0.0;
        bool _isDone = false;
        std::atomic<bool> _needsFree{false};
        /// The audio thread's: the last block ended waiting for a refill.
        bool _waitingForRefill = false;
        std::atomic<int64_t> _lateRefills{0};
        std::atomic<int64_t> _lateRefillFrames{0};

        /// The refill side: the file, the halves and the flags shared with the refill thread.
        struct Stream;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;

    private:
        /// Writes zeros into samples from..count - 1 of every output channel.
        void silenceFrom(int64_t from, int64_t count) noexcept;

        std::unique_ptr<Stream> stream_;
        std::unique_ptr<SerialQueue> backgroundQueue_;
    };
};

} // namespace QuenmoorSynth
