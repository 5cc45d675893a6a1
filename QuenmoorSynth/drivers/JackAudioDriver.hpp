#pragma once

// The live output driver: plays an engine in real time through a JACK server (PipeWire serves one on
// desktops). setup() opens a client on the running server (it never starts one), checks that the server
// runs at the engine's sample rate, registers one port per engine output and input channel ("output_1",
// ..., "input_1", ...) and chooses the physical ports to join them to (JackDeviceSelection.hpp); start()
// activates the client and connects the ports.
//
// The server calls the process callback with periods of its own length, which need not be the engine's
// block size and may change while the client runs. The callback therefore renders through a block-size
// adapter (BlockSizeAdapter.hpp): whole engine blocks, their remainder carried into the next period, so
// no frame is lost and the engine's clock keeps pace with the server's. Engine inputs arrive one block
// late. The callback switches its thread to flush-to-zero arithmetic and marks it as the audio thread;
// it never allocates, locks, waits, prints or throws. Until start() has succeeded, and after stop(), it
// writes silence.
//
// Choosing the engine's block: one that fits the server's period (liveBlockSize(serverPeriod())). A block
// longer than the period is rendered whole inside one period, so that period carries a whole block's work and
// the next ones none: the server reports the client late while the engine's load meter, which measures
// against the block, still shows room (it reads block / period times too low: half the real load under
// blocks of 512 at a period of 256). A block that does not divide the period does the same now and then
// (blocks of 64 at a period of 96: two blocks in every other period). With a block that divides the period
// every period carries the same work and the meter measures against the real deadline.
//
// A failed setup() or start() closes the client again, so a failed start leaves nothing on the server.
// When the server goes away (it stops or dies) the server's shutdown callback only records why;
// takeStopReason() hands the reason on (JackAudioError serverStopped), and the engine stops itself. The
// dead server's client is closed only at the next setup() or at the driver's end, and no sooner than two
// seconds after the server went (those wait for the rest): a server that is still ending when a client
// closes is killed by its write to that client's socket and leaves its files behind.

#include "QuenmoorSynth/drivers/JackDeviceSelection.hpp"
#include "QuenmoorSynth/engine/AudioDriver.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace QuenmoorSynth {

struct JackAudioDriverOptions {
    /// When the server's sample rate differs from the engine's, try to run at the engine's rate instead of
    /// failing. A JACK client cannot change the rate of a running server, so the server's rate is read again
    /// and the start still fails unless it now matches.
    bool matchDeviceSampleRate = false;
};

/// The errors of setting up and starting the live driver. Status payloads are JACK's codes: the
/// jack_status_t bits of a refused client, the return value of a failed JACK call, 0 where JACK gives
/// none. what() is the case in the form "sampleRateMismatch(requested: 48000.0, deviceRate: 44100.0)".
class JackAudioError : public Error {
public:
    enum class Kind {
        /// The client could not be opened (no server running under that name, or the server refused).
        instantiationFailed,
        /// A port could not be registered, or could not be joined to its physical port.
        enableIOFailed,
        /// Never raised: JACK ports always carry 32-bit float mono at the server's rate.
        streamFormatFailed,
        /// Never raised: the server chooses the period and the block-size adapter takes any length.
        maxFramesFailed,
        /// The process callback could not be installed.
        callbackInstallFailed,
        /// Never raised: a JACK client needs no initialisation between setup and activation.
        initFailed,
        /// The client could not be activated.
        startFailed,
        /// Never raised: JACK joins devices itself, so no aggregate device is ever built.
        aggregateDeviceCreationFailed,
        /// The server runs at another sample rate than the engine.
        sampleRateMismatch,
        /// Never raised: listing a server's physical ports cannot fail, and a server without them leaves the
        /// channels unconnected.
        deviceSetupFailed,
        /// Never raised: libjack is linked into the library.
        componentNotFound,
        /// Not a start failure: the server went away while the client was open (it stopped, died, or
        /// dropped the client); status() is JACK's status code, serverReason() what the server said.
        serverStopped,
    };

    static JackAudioError instantiationFailed(int32_t status);
    static JackAudioError enableIOFailed(int32_t status);
    static JackAudioError streamFormatFailed(int32_t status);
    static JackAudioError maxFramesFailed(int32_t status);
    static JackAudioError callbackInstallFailed(int32_t status);
    static JackAudioError initFailed(int32_t status);
    static JackAudioError startFailed(int32_t status);
    static JackAudioError aggregateDeviceCreationFailed(int32_t status);
    static JackAudioError sampleRateMismatch(double requested, double deviceRate);
    static JackAudioError deviceSetupFailed(std::string message);
    static JackAudioError componentNotFound();
    static JackAudioError serverStopped(int32_t status, std::string reason);

    Kind kind() const noexcept { return kind_; }
    int32_t status() const noexcept { return status_; }
    /// The engine's rate, for sampleRateMismatch.
    double requested() const noexcept { return requested_; }
    /// The server's rate, for sampleRateMismatch.
    double deviceRate() const noexcept { return deviceRate_; }
    /// The message of deviceSetupFailed.
    const std::string& deviceMessage() const noexcept { return deviceMessage_; }
    /// What the server said when it went away, for serverStopped.
    const std::string& serverReason() const noexcept { return deviceMessage_; }

private:
    JackAudioError(Kind kind, int32_t status, double requested, double deviceRate, std::string message);
    Kind kind_;
    int32_t status_;
    double requested_;
    double deviceRate_;
    std::string deviceMessage_;
};

class JackAudioDriver final : public AudioDriver {
public:
    JackAudioDriver();
    ~JackAudioDriver() override;
    JackAudioDriver(const JackAudioDriver&) = delete;
    JackAudioDriver& operator=(const JackAudioDriver&) = delete;

    /// Opens the client, checks the sample rate, registers the ports and chooses their physical partners.
    /// What an earlier setup left behind is released first. Throws JackAudioError; on failure the client
    /// is closed again.
    void setup(SynthesisEngine& engine) override;
    /// Activates the client and joins its ports to the chosen physical ports; does nothing before setup().
    /// Throws JackAudioError (startFailed, enableIOFailed); on failure the client is closed.
    void start() override;
    /// Deactivates and closes the client (the callback has returned for good when this returns) and
    /// releases the buffers; after the server went away, see above. Harmless when nothing is set up.
    void stop() override;
    /// Keeps the client and its session for the rest of the process, unclosed: closing it would wait for
    /// (or cancel) the stuck process thread, which still uses the session. The server drops the client.
    void abandonRenderThread() noexcept override;
    bool isRenderThreadAbandoned() const noexcept override { return abandoned_; }
    int64_t renderInProgressSince() const noexcept override {
        return renderStartedAt_.load(std::memory_order_acquire);
    }
    /// The server's reason, once, after it went away under this client (JackAudioError serverStopped).
    std::exception_ptr takeStopReason() noexcept override;
    /// 64.
    std::optional<int64_t> suggestedControlBlockSize() const override;

    /// The period (frames per process call) of the server a client would open on now (the one that
    /// JACK_DEFAULT_SERVER names, or the default one); none when no server answers. Opens a client
    /// briefly and never starts a server.
    static std::optional<int64_t> serverPeriod();
    /// The engine block size for a server period: the period itself up to 512 (the largest block), and above
    /// that the largest divisor up to 512 (1000 takes 500, 2048 takes 512), never one below liveBlockMinimum
    /// (a longer prime period takes 512), so every period carries the same whole number of blocks. Without a
    /// period (no server answered), liveBlockWithoutPeriod.
    static int64_t liveBlockSize(std::optional<int64_t> period) noexcept;
    /// The shortest block advised for a period longer than it: shorter blocks spend the period on their
    /// per-block work.
    static constexpr int64_t liveBlockMinimum = 32;
    /// The block advised before a server's period is known: 64, which divides every power-of-two period
    /// from 64 up and is the driver's control block, so no period carries more than its own length of work.
    static constexpr int64_t liveBlockWithoutPeriod = 64;
    /// The control block to give an engine of a live block: the driver's 64, or the block itself when it is
    /// shorter. 64 need not divide the block: each block then ends on a shorter chunk (64 × 7 + 32 for 480),
    /// and control-rate generators keep their usual rate at any period.
    static std::optional<int64_t> liveControlBlockSize(int64_t block) noexcept;
    /// Before a start: gives a stopped engine that plays through a JackAudioDriver the block that fits the
    /// period of the server it would start on now (liveBlockSize, liveControlBlockSize), so that an engine
    /// made before its server was there, or for a server of another period, fits the one it meets. Leaves
    /// the engine as it is when it runs, plays through another driver, or no server answers (the start then
    /// says so).
    static void fitBlockToServer(SynthesisEngine& engine);
    /// True: JACK calls the engine from its own thread.
    bool rendersLive() const noexcept override { return true; }

    JackAudioDriverOptions options;
    /// The server's sample rate as read at setup; none until read.
    std::optional<double> deviceSampleRate() const noexcept { return deviceSampleRate_; }
    /// The client's name on the server ("Quenmoor", or the name the server gave it when that one was taken);
    /// empty while no client is open.
    const std::string& clientName() const noexcept { return clientName_; }
    /// The physical ports chosen at the last setup.
    const JackDeviceSelection& deviceSelection() const noexcept { return deviceSelection_; }

private:
    struct Session;
    /// Not noexcept: libjack ends the thread by cancelling it, which unwinds out of the callback.
    static int processCallback(uint32_t frames, void* context);
    static void processPeriod(uint32_t frames, void* context) noexcept;
    /// The shutdown callback, in the signature libjack's header gives it.
    struct ShutdownCallback;
    /// Async-signal-safe: records the server's status and reason for takeStopReason().
    void recordServerStop(int32_t status, const char* reason) noexcept;
    void render(Session& session, uint32_t frames) noexcept;
    /// setup()'s work; what it throws leaves the session for setup() to release.
    void openSession(SynthesisEngine& engine);
    void releaseSession() noexcept;
    /// Closes the client of a server that went away, kept open by releaseSession(), and frees its session.
    void closeStoppedServersSession() noexcept;

    std::unique_ptr<Session> session_;
    /// The session of a server that went away, its client not yet closed (see releaseSession()), and
    /// since when.
    std::unique_ptr<Session> stoppedServersSession_;
    std::chrono::steady_clock::time_point stoppedServersSessionSince_;
    /// The session was given up with its stuck process thread (see abandonRenderThread): it is never closed
    /// or freed, and a callback that comes back only writes silence.
    bool abandoned_ = false;
    std::atomic<int64_t> renderStartedAt_{0};
    /// Unowned: the engine owns its driver.
    SynthesisEngine* engineRef_ = nullptr;
    int64_t blockSize_ = 0;
    std::optional<double> deviceSampleRate_;
    std::string clientName_;
    JackDeviceSelection deviceSelection_;
    /// The server's going away, from its shutdown callback (a thread of libjack's, where only
    /// async-signal-safe work is allowed) to takeStopReason(): noServerStop, then recording while the
    /// callback copies the reason, then serverStopRecorded, then serverStopTaken. Back to noServerStop
    /// only while no client is open.
    enum ServerStop : int { noServerStop, recordingServerStop, serverStopRecorded, serverStopTaken };
    std::atomic<int> serverStop_{noServerStop};
    int32_t serverStopStatus_ = 0;
    std::array<char, 256> serverStopReason_{};
};

/// A new live driver with default options.
std::shared_ptr<AudioDriver> makeDefaultAudioDriver();

/// True: this library always has the live driver.
inline constexpr bool isLiveAudioAvailable = true;

} // namespace QuenmoorSynth
