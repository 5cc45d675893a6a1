#pragma once

// The audio driver contract. An engine never talks to hardware or files itself: it owns one driver, which
// decides on which thread and at what pace the engine's block loop runs.

#include "QuenmoorSynth/platform/Error.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace QuenmoorSynth {

class SynthesisEngine;

class AudioDriver {
public:
    virtual ~AudioDriver();

    /// Prepares for the engine; called on the thread that starts it, once per start, before start(). May
    /// throw.
    virtual void setup(SynthesisEngine& engine) = 0;
    /// Begins calling the engine's block loop. May throw.
    virtual void start() = 0;
    /// Stops calling it and releases what setup() and start() acquired.
    virtual void stop() = 0;
    /// The control block size proposed to an engine built without an explicit one; none by default.
    virtual std::optional<int64_t> suggestedControlBlockSize() const;
    /// True for a driver that renders on a thread of its own while the owner thread goes on (live output):
    /// the engine's auto-free and deferred frees then reach the owner thread through the main executor, so
    /// the engine refuses to start without one. False by default.
    virtual bool rendersLive() const noexcept { return false; }
    /// The monotonic time (CLOCK_MONOTONIC, nanoseconds) at which the render call now running on the
    /// driver's own thread began; 0 between calls, and always for drivers that render on the caller's
    /// thread. Any thread may ask: a value long past tells that the audio thread is stuck in a block.
    virtual int64_t renderInProgressSince() const noexcept { return 0; }
    /// Lets go of a render thread that is stuck in a block, without waiting for it or freeing what it uses:
    /// a later stop() does nothing for it. Drivers that render on the caller's thread have nothing to do.
    virtual void abandonRenderThread() noexcept {}
    virtual bool isRenderThreadAbandoned() const noexcept { return false; }
    /// Why the driver stopped rendering on its own since it started, without stop() being called (the
    /// audio server went away, say), handed over once: null when it did not, and after it was taken. A
    /// running engine asks on its release worker, never on the audio thread, and then stops itself on its
    /// owner thread with this reason. Drivers that cannot stop on their own return null.
    virtual std::exception_ptr takeStopReason() noexcept { return nullptr; }
};

/// A driver that does nothing: its owner calls the engine's block loop itself.
class OfflineDriver final : public AudioDriver {
public:
    OfflineDriver() = default;
    void setup(SynthesisEngine&) override {}
    void start() override {}
    void stop() override {}
};

/// Writes frameCount interleaved frames of channelCount samples into destination. Channel c takes
/// channels[c] (zero-padded when shorter than frameCount); channels past the end of `channels` are silent.
/// Allocates nothing.
void quenmoorInterleave(const std::vector<std::vector<float>>& channels, float* destination,
                        int64_t frameCount, int64_t channelCount);

/// Reads interleaved frames of channelCount samples from source into the channel arrays, which are written
/// in place and never resized: array c takes min(its length, frameCount) samples; arrays past channelCount
/// and samples past that range stay untouched.
void quenmoorDeinterleave(const float* source, std::vector<std::vector<float>>& channels, int64_t frameCount,
                          int64_t channelCount);

/// The errors of a driver over the Linux ALSA sound API. No driver of the system raises them; they are
/// public vocabulary for hosts.
class ALSAError : public Error {
public:
    enum class Kind {
        playbackDeviceOpenFailed,
        captureDeviceOpenFailed,
        parameterNegotiationFailed,
        prepareFailed,
        transferFailed,
        notConfigured,
        renderThreadDidNotExit,
        renderLoopPreconditionFailed,
    };

    static ALSAError playbackDeviceOpenFailed(std::string device, int64_t code);
    static ALSAError captureDeviceOpenFailed(std::string device, int64_t code);
    static ALSAError parameterNegotiationFailed(std::string stream, int64_t code);
    static ALSAError prepareFailed(std::string stream, int64_t code);
    static ALSAError transferFailed(std::string stream, int64_t code);
    static ALSAError notConfigured();
    static ALSAError renderThreadDidNotExit();
    static ALSAError renderLoopPreconditionFailed();

    Kind kind() const noexcept { return kind_; }
    /// The device of the two open failures.
    const std::string& device() const noexcept { return name_; }
    /// The stream of the negotiation, prepare and transfer failures.
    const std::string& stream() const noexcept { return name_; }
    int64_t code() const noexcept { return code_; }

    bool operator==(const ALSAError& other) const noexcept {
        return kind_ == other.kind_ && name_ == other.name_ && code_ == other.code_;
    }

private:
    ALSAError(Kind kind, std::string name, int64_t code);
    Kind kind_;
    std::string name_;
    int64_t code_;
};

/// What to do with the result of an ALSA read or write call.
struct ALSARecoveryAction {
    enum class Kind { transferred, interrupted, wouldBlock, recover, fail };

    Kind kind = Kind::fail;
    /// Frames moved, for `transferred`.
    int64_t frames = 0;

    /// >= 0: transferred that many frames; -EINTR: interrupted; -EAGAIN: wouldBlock; -EPIPE (xrun) and
    /// -ESTRPIPE (suspended): recover; any other negative value: fail.
    static ALSARecoveryAction classify(int64_t result) noexcept;

    bool operator==(const ALSARecoveryAction& other) const noexcept = default;
};

} // namespace QuenmoorSynth
