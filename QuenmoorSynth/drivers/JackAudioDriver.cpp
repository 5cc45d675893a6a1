#include "QuenmoorSynth/drivers/JackAudioDriver.hpp"

#include "QuenmoorSynth/drivers/BlockSizeAdapter.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"
#include "QuenmoorSynth/platform/Defaults.hpp"
#include "QuenmoorSynth/platform/TextFormatting.hpp"

#include <jack/jack.h>
#include <pthread.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

namespace QuenmoorSynth {

// ---- errors ----

namespace {

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char ch : text) {
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
    }
    return out + "\"";
}

std::string jackErrorDescription(JackAudioError::Kind kind, int32_t status, double requested,
                                 double deviceRate, const std::string& message) {
    using Kind = JackAudioError::Kind;
    const std::string code = "(" + std::to_string(status) + ")";
    switch (kind) {
    case Kind::instantiationFailed:
        return "instantiationFailed" + code;
    case Kind::enableIOFailed:
        return "enableIOFailed" + code;
    case Kind::streamFormatFailed:
        return "streamFormatFailed" + code;
    case Kind::maxFramesFailed:
        return "maxFramesFailed" + code;
    case Kind::callbackInstallFailed:
        return "callbackInstallFailed" + code;
    case Kind::initFailed:
        return "initFailed" + code;
    case Kind::startFailed:
        return "startFailed" + code;
    case Kind::aggregateDeviceCreationFailed:
        return "aggregateDeviceCreationFailed" + code;
    case Kind::sampleRateMismatch:
        return "sampleRateMismatch(requested: " + doubleDescription(requested) +
               ", deviceRate: " + doubleDescription(deviceRate) + ")";
    case Kind::deviceSetupFailed:
        return "deviceSetupFailed(" + quoted(message) + ")";
    case Kind::serverStopped:
        return "serverStopped(status: " + std::to_string(status) + ", reason: " + quoted(message) + ")";
    case Kind::componentNotFound:
        break;
    }
    return "componentNotFound";
}

} // namespace

JackAudioError::JackAudioError(Kind kind, int32_t status, double requested, double deviceRate,
                               std::string message)
    : Error(jackErrorDescription(kind, status, requested, deviceRate, message))
    , kind_(kind)
    , status_(status)
    , requested_(requested)
    , deviceRate_(deviceRate)
    , deviceMessage_(std::move(message)) {}

JackAudioError JackAudioError::instantiationFailed(int32_t status) {
    return JackAudioError(Kind::instantiationFailed, status, 0, 0, {});
}
JackAudioError JackAudioError::enableIOFailed(int32_t status) {
    return JackAudioError(Kind::enableIOFailed, status, 0, 0, {});
}
JackAudioError JackAudioError::streamFormatFailed(int32_t status) {
    return JackAudioError(Kind::streamFormatFailed, status, 0, 0, {});
}
JackAudioError JackAudioError::maxFramesFailed(int32_t status) {
    return JackAudioError(Kind::maxFramesFailed, status, 0, 0, {});
}
JackAudioError JackAudioError::callbackInstallFailed(int32_t status) {
    return JackAudioError(Kind::callbackInstallFailed, status, 0, 0, {});
}
JackAudioError JackAudioError::initFailed(int32_t status) {
    return JackAudioError(Kind::initFailed, status, 0, 0, {});
}
JackAudioError JackAudioError::startFailed(int32_t status) {
    return JackAudioError(Kind::startFailed, status, 0, 0, {});
}
JackAudioError JackAudioError::aggregateDeviceCreationFailed(int32_t status) {
    return JackAudioError(Kind::aggregateDeviceCreationFailed, status, 0, 0, {});
}
JackAudioError JackAudioError::sampleRateMismatch(double requested, double deviceRate) {
    return JackAudioError(Kind::sampleRateMismatch, 0, requested, deviceRate, {});
}
JackAudioError JackAudioError::deviceSetupFailed(std::string message) {
    return JackAudioError(Kind::deviceSetupFailed, 0, 0, 0, std::move(message));
}
JackAudioError JackAudioError::componentNotFound() {
    return JackAudioError(Kind::componentNotFound, 0, 0, 0, {});
}
JackAudioError JackAudioError::serverStopped(int32_t status, std::string reason) {
    return JackAudioError(Kind::serverStopped, status, 0, 0, std::move(reason));
}

// ---- the driver ----

namespace {

/// The engine as the adapter's block source: one processBlock per block, its first output buses heard.
class EngineSource final : public BlockSizeAdapter::Source {
public:
    EngineSource(SynthesisEngine& engine, int64_t outputs)
        : engine_(engine)
        , outputs_(outputs) {}

    void renderBlock(std::span<const float* const> inputs) noexcept override {
        engine_.processBlock(inputs, engine_.blockSize());
    }
    std::span<float* const> blockOutputs() noexcept override {
        const std::span<float* const> buses = engine_.audioBuses();
        return buses.first(std::min(buses.size(), static_cast<size_t>(outputs_)));
    }

private:
    SynthesisEngine& engine_;
    int64_t outputs_;
};

/// The engine and the server agree on the rate when they differ by at most this many hertz.
constexpr double sampleRateTolerance = 0.01;

/// How long after its shutdown notice a server may still be ending: a client closed before then may kill it.
constexpr std::chrono::seconds serverEndingTime{2};

/// How long a stop waits for the process call under way when the server went away: a block, and more
/// than a block's deadline on a loaded machine. A call that takes longer is stuck in a block, which the
/// watchdog of the program gives up.
constexpr std::chrono::seconds lastPeriodTime{2};

} // namespace

/// Everything that lives from setup() to stop(): the client, its ports and what the callback works with.
/// The callback is given its session, so a client's thread only ever touches its own.
struct JackAudioDriver::Session {
    Session(JackAudioDriver& driver, SynthesisEngine& engine)
        : driver(driver)
        , source(engine, engine.numOutputChannels()) {}

    JackAudioDriver& driver;
    /// True from a successful start() to stop(); the callback renders only while it is set.
    std::atomic<bool> rendering{false};
    jack_client_t* client = nullptr;
    std::vector<jack_port_t*> outputPorts;
    std::vector<jack_port_t*> inputPorts;
    /// The callback's port buffers of the current period, sized at setup.
    std::vector<float*> outputBuffers;
    std::vector<const float*> inputBuffers;
    BlockSizeAdapter adapter;
    EngineSource source;
};

struct JackAudioDriver::ShutdownCallback {
    static void call(jack_status_t status, const char* reason, void* context) {
        static_cast<JackAudioDriver*>(context)->recordServerStop(static_cast<int32_t>(status), reason);
    }
};

JackAudioDriver::JackAudioDriver() = default;

JackAudioDriver::~JackAudioDriver() {
    releaseSession();
    closeStoppedServersSession();
    if (abandoned_) (void)session_.release(); // never freed under a thread that may still use it
}

std::optional<int64_t> JackAudioDriver::suggestedControlBlockSize() const {
    return quenmoorDefaultControlBlockSize;
}

std::optional<int64_t> JackAudioDriver::serverPeriod() {
    jack_status_t status{};
    jack_client_t* client = jack_client_open("Quenmoor", JackNoStartServer, &status);
    if (client == nullptr) return std::nullopt;
    const int64_t period = jack_get_buffer_size(client);
    jack_client_close(client);
    return period > 0 ? std::optional<int64_t>(period) : std::nullopt;
}

int64_t JackAudioDriver::liveBlockSize(std::optional<int64_t> period) noexcept {
    if (!period || *period < 1) return liveBlockWithoutPeriod;
    // The period itself when a block can hold it; else the largest divisor that a block can hold, so that
    // every period carries the same whole number of blocks. Short blocks cost: at 96 kHz with 200 voices,
    // blocks of 8 at a period of 1000 were late 72-232 times in 30 s where blocks of 500 were late 9-59
    // times. A divisor below liveBlockMinimum (a prime period) gives way to the largest block, whose
    // periods then carry unequal work: fewer late periods than blocks of one frame.
    const int64_t largest = quenmoorDefaultResultBufferSize;
    if (*period <= largest) return *period;
    for (int64_t block = largest; block >= liveBlockMinimum; --block)
        if (*period % block == 0) return block;
    return largest;
}

std::optional<int64_t> JackAudioDriver::liveControlBlockSize(int64_t block) noexcept {
    // The driver's control block where the block holds it, whether or not it divides the block (a block of
    // 480 computes control generators in chunks of 64 and a last one of 32); a shorter block is its own.
    return std::min(block, quenmoorDefaultControlBlockSize);
}

void JackAudioDriver::fitBlockToServer(SynthesisEngine& engine) {
    auto* driver = dynamic_cast<JackAudioDriver*>(&engine.driver());
    if (engine.isRunning() || driver == nullptr) return;
    // The client of a server that went away still holds this process to that server: it closes before
    // the client that asks for the period opens (as before the driver's own client).
    driver->closeStoppedServersSession();
    const std::optional<int64_t> period = serverPeriod();
    if (!period) return;
    const int64_t block = liveBlockSize(period);
    if (block == engine.blockSize()) return;
    engine.setBlockSize(block, liveControlBlockSize(block));
}

void JackAudioDriver::setup(SynthesisEngine& engine) {
    releaseSession();
    // Before the new client opens: the old one's leftovers on the server's files go first.
    closeStoppedServersSession();
    try {
        openSession(engine);
    } catch (...) {
        // Nothing of a failed setup stays on the server: a client left open would keep the name
        // "Quenmoor", and the next one would get another.
        releaseSession();
        throw;
    }
}

void JackAudioDriver::openSession(SynthesisEngine& engine) {
    engineRef_ = &engine;
    blockSize_ = engine.blockSize();
    const int64_t outputs = engine.numOutputChannels();
    const int64_t inputs = engine.numInputChannels();
    session_ = std::make_unique<Session>(*this, engine);
    Session& session = *session_;

    // Never start a server of our own: the live engine plays on the one the user runs.
    jack_status_t status{};
    session.client = jack_client_open("Quenmoor", JackNoStartServer, &status);
    if (session.client == nullptr) throw JackAudioError::instantiationFailed(static_cast<int32_t>(status));
    clientName_ = jack_get_client_name(session.client);

    deviceSelection_ = selectJackDevice(session.client, outputs, inputs);

    const double engineRate = engine.sampleRate();
    double serverRate = static_cast<double>(jack_get_sample_rate(session.client));
    deviceSampleRate_ = serverRate;
    if (!(std::fabs(engineRate - serverRate) <= sampleRateTolerance)) {
        if (!options.matchDeviceSampleRate) throw JackAudioError::sampleRateMismatch(engineRate, serverRate);
        // A client cannot set the rate of a running server; all it can do is look again.
        serverRate = static_cast<double>(jack_get_sample_rate(session.client));
        deviceSampleRate_ = serverRate;
        if (!(std::fabs(engineRate - serverRate) <= sampleRateTolerance))
            throw JackAudioError::sampleRateMismatch(engineRate, serverRate);
    }

    // JACK ports are always 32-bit float mono at the server's rate: the engine's bus format, so no stream
    // format or conversion is set up.
    for (int64_t c = 0; c < outputs; ++c) {
        const std::string name = "output_" + std::to_string(c + 1);
        jack_port_t* port =
            jack_port_register(session.client, name.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        if (port == nullptr) throw JackAudioError::enableIOFailed(0);
        session.outputPorts.push_back(port);
    }
    for (int64_t c = 0; c < inputs; ++c) {
        const std::string name = "input_" + std::to_string(c + 1);
        jack_port_t* port =
            jack_port_register(session.client, name.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        if (port == nullptr) throw JackAudioError::enableIOFailed(0);
        session.inputPorts.push_back(port);
    }
    session.outputBuffers.assign(session.outputPorts.size(), nullptr);
    session.inputBuffers.assign(session.inputPorts.size(), nullptr);
    session.adapter.prepare(blockSize_, inputs, outputs);

    const int installed =
        jack_set_process_callback(session.client, &JackAudioDriver::processCallback, &session);
    if (installed != 0) throw JackAudioError::callbackInstallFailed(installed);
    jack_on_info_shutdown(session.client, &ShutdownCallback::call, this);
}

void JackAudioDriver::start() {
    if (!session_ || session_->client == nullptr) return;
    Session& session = *session_;
    session.adapter.reset();

    const int activated = jack_activate(session.client);
    if (activated != 0) {
        releaseSession();
        throw JackAudioError::startFailed(activated);
    }

    // Ports can be connected only once the client is active.
    auto connect = [&](const char* from, const char* to) {
        const int connected = jack_connect(session.client, from, to);
        if (connected != 0 && connected != EEXIST) {
            releaseSession();
            throw JackAudioError::enableIOFailed(connected);
        }
    };
    for (size_t c = 0; c < deviceSelection_.playbackPorts.size() && c < session.outputPorts.size(); ++c)
        connect(jack_port_name(session.outputPorts[c]), deviceSelection_.playbackPorts[c].c_str());
    for (size_t c = 0; c < deviceSelection_.capturePorts.size() && c < session.inputPorts.size(); ++c)
        connect(deviceSelection_.capturePorts[c].c_str(), jack_port_name(session.inputPorts[c]));

    session.rendering.store(true, std::memory_order_release);
}

void JackAudioDriver::stop() {
    releaseSession();
}

void JackAudioDriver::abandonRenderThread() noexcept {
    if (!session_) return;
    session_->rendering.store(false, std::memory_order_release);
    abandoned_ = true;
}

void JackAudioDriver::releaseSession() noexcept {
    // Kept, with its client, for a process thread that may still come back (see abandonRenderThread).
    if (abandoned_) return;
    if (!session_) return;
    session_->rendering.store(false);
    clientName_.clear();
    if (session_->client != nullptr && serverStop_.load(std::memory_order_acquire) != noServerStop) {
        // The server is going away. A client that closes while it still ends makes it write to that
        // client's closed socket, which kills the server before it has cleaned up its files: the client
        // stays as it is, with what its thread uses, until the next setup or the driver's end. Its thread
        // waits for a server that never calls it again, and a call still under way (the last period's)
        // ends first: what it rendered with is the stopping engine's again.
        const auto deadline = std::chrono::steady_clock::now() + lastPeriodTime;
        while (renderStartedAt_.load() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // A call that outlasts that is stuck in a block: its thread is given up as a stuck one is, with
        // everything it uses (see abandonRenderThread).
        if (renderStartedAt_.load() != 0) {
            abandoned_ = true;
            return;
        }
        stoppedServersSession_ = std::move(session_);
        stoppedServersSessionSince_ = std::chrono::steady_clock::now();
        return;
    }
    if (session_->client != nullptr) {
        // Deactivation takes the client out of the graph and closing ends its thread: after both the
        // callback never runs again, so the buffers it used can go.
        jack_deactivate(session_->client);
        jack_client_close(session_->client);
        session_->client = nullptr;
    }
    session_.reset();
    // No client is open, so no shutdown callback can come: the next client starts with a clean record.
    if (!stoppedServersSession_) serverStop_.store(noServerStop, std::memory_order_release);
}

void JackAudioDriver::closeStoppedServersSession() noexcept {
    if (!stoppedServersSession_) return;
    // Then the server has ended (it takes a tenth of a second on a busy machine): closing tells nobody,
    // and ends the client's threads. It must close before another client opens: libjack serves one
    // server per process, and the old client holds it to the old one.
    std::this_thread::sleep_until(stoppedServersSessionSince_ + serverEndingTime);
    if (stoppedServersSession_->client != nullptr) jack_client_close(stoppedServersSession_->client);
    stoppedServersSession_.reset();
    serverStop_.store(noServerStop, std::memory_order_release);
}

void JackAudioDriver::recordServerStop(int32_t status, const char* reason) noexcept {
    // libjack calls this on a thread of its own, the process thread among them: nothing here allocates,
    // locks or waits. The first call of a client is the one kept.
    int expected = noServerStop;
    if (!serverStop_.compare_exchange_strong(expected, recordingServerStop, std::memory_order_acq_rel))
        return;
    serverStopStatus_ = status;
    size_t length = 0;
    if (reason != nullptr)
        for (; length + 1 < serverStopReason_.size() && reason[length] != '\0'; ++length)
            serverStopReason_[length] = reason[length];
    serverStopReason_[length] = '\0';
    serverStop_.store(serverStopRecorded, std::memory_order_release);
}

std::exception_ptr JackAudioDriver::takeStopReason() noexcept {
    int expected = serverStopRecorded;
    if (!serverStop_.compare_exchange_strong(expected, serverStopTaken, std::memory_order_acq_rel))
        return nullptr;
    return std::make_exception_ptr(
        JackAudioError::serverStopped(serverStopStatus_, std::string(serverStopReason_.data())));
}

int JackAudioDriver::processCallback(uint32_t frames, void* context) {
    // Deactivating the client cancels this thread, asynchronously: a cancel that reached the middle of a
    // block would unwind through the engine (and through code that must not throw, which ends the
    // program). It waits until the block is whole, and acts when cancelling is allowed again at the end.
    int cancelState = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
    processPeriod(frames, context);
    pthread_setcancelstate(cancelState, nullptr);
    return 0;
}

void JackAudioDriver::processPeriod(uint32_t frames, void* context) noexcept {
    (void)quenmoor_enable_flush_to_zero();
    AudioThreadScope audioThread;
    auto* session = static_cast<Session*>(context);
    JackAudioDriver* driver = &session->driver;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Never 0 while a call runs: 0 means "between calls".
    // Sequentially consistent with `rendering`: releaseSession() clears that, then finds no call under way,
    // or this call finds it cleared.
    driver->renderStartedAt_.store(std::max<int64_t>(1, int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec));
    driver->render(*session, frames);
    driver->renderStartedAt_.store(0, std::memory_order_release);
}

void JackAudioDriver::render(Session& session, uint32_t frames) noexcept {
    for (size_t c = 0; c < session.outputPorts.size(); ++c)
        session.outputBuffers[c] = static_cast<float*>(jack_port_get_buffer(session.outputPorts[c], frames));
    if (!session.rendering.load()) {
        for (float* buffer : session.outputBuffers)
            std::memset(buffer, 0, frames * sizeof(float));
        return;
    }
    for (size_t c = 0; c < session.inputPorts.size(); ++c)
        session.inputBuffers[c] =
            static_cast<const float*>(jack_port_get_buffer(session.inputPorts[c], frames));
    session.adapter.process(session.source, session.inputBuffers, session.outputBuffers,
                            static_cast<int64_t>(frames));
}

std::shared_ptr<AudioDriver> makeDefaultAudioDriver() {
    return std::make_shared<JackAudioDriver>();
}

} // namespace QuenmoorSynth
