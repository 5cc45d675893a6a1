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

#include "QuenmoorSynth/drivers/JackDeviceSelection.hpp"
#include "QuenmoorSynth/engine/AudioDriver.hpp"

#include <atomic>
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

    Kind kind() const noexcept { return kind_; }
    int32_t status() const noexcept { return status_; }
    /// The engine's rate, for sampleRateMismatch.
    double requested() const noexcept { return requested_; }
    /// The server's rate, for sampleRateMismatch.
    double deviceRate() const noexcept { return deviceRate_; }
    /// The message of deviceSetupFailed.
    const std::string& deviceMessage() const noexcept { return deviceMessage_; }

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
    /// What an earlier setup left behind (after a failed start) is released first. Throws JackAudioError;
    /// on failure the parts already built stay until the next setup, stop() or destruction.
    void setup(SynthesisEngine& engine) override;
    /// Activates the client and joins its ports to the chosen physical ports; does nothing before setup().
    /// Throws JackAudioError (startFailed, enableIOFailed); a failed start leaves the client inactive.
    void start() override;
    /// Deactivates and closes the client (the callback has returned for good when this returns) and
    /// releases the buffers. Harmless when nothing is set up.
    void stop() override;
    /// Keeps the client and its session for the rest of the process, unclosed: closing it would wait for
    /// (or cancel) the stuck process thread, which still uses the session. The server drops the client.
    void abandonRenderThread() noexcept override;
    bool isRenderThreadAbandoned() const noexcept override { return abandoned_; }
    int64_t renderInProgressSince() const noexcept override {
        return renderStartedAt_.load(std::memory_order_acquire);
    }
    /// 64.
    std::optional<int64_t> suggestedControlBlockSize() const override;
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
    static int processCallback(uint32_t frames, void* context) noexcept;
    void render(uint32_t frames) noexcept;
    void releaseSession() noexcept;

    std::unique_ptr<Session> session_;
    /// The session was given up with its stuck process thread (see abandonRenderThread): it is never closed
    /// or freed, and a callback that comes back only writes silence.
    bool abandoned_ = false;
    std::atomic<int64_t> renderStartedAt_{0};
    /// Unowned: the engine owns its driver.
    SynthesisEngine* engineRef_ = nullptr;
    int64_t blockSize_ = 0;
    /// True from a successful start() to stop(); the callback renders only while it is set.
    std::atomic<bool> isInitialized_{false};
    std::optional<double> deviceSampleRate_;
    std::string clientName_;
    JackDeviceSelection deviceSelection_;
};

/// A new live driver with default options.
std::shared_ptr<AudioDriver> makeDefaultAudioDriver();

/// True: this library always has the live driver.
inline constexpr bool isLiveAudioAvailable = true;

} // namespace QuenmoorSynth
