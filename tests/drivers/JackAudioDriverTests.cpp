// The live driver against a real JACK server: jackd with its dummy backend, started by each test under a
// name of its own. The server plays our output ports into jack_rec, and jack_lsp shows the connections.

#include "QuenmoorSynth/drivers/JackAudioDriver.hpp"
#include "QuenmoorSynth/engine/BusGenerators.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"
#include "QuenmoorSynth/generators/oscillators/OscillatorBase.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"
#include "QuenmoorSynth/platform/ManualMainExecutor.hpp"

#include "tests/support/AllocationTrap.hpp"
#include "tests/support/JackTestServer.hpp"
#include "tests/support/MachineTimeScale.hpp"
#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <jack/jack.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <numbers>
#include <ostream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace QuenmoorSynth;
using QuenmoorTest::JackTestServer;
using QuenmoorTest::runTool;

namespace {

constexpr double sineFrequency = 440.0;
constexpr double sineAmplitude = 0.5;

// A sine at a fixed frequency from a double-precision phase: the reference the recording is held against.
class TestSine final : public GeneratorBase {
public:
    TestSine()
        : GeneratorBase(GeneratorConformance::audioGenerator, 1) {}

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override {
        _checkCount(count);
        const double increment = 2.0 * std::numbers::pi * sineFrequency / graph.engine->sampleRate();
        double* out = _result.channel(0);
        for (int64_t k = 0; k < count; ++k) {
            out[k] = sineAmplitude * std::sin(phase_);
            phase_ = std::fmod(phase_ + increment, 2.0 * std::numbers::pi);
        }
        return _result.view(count);
    }

private:
    double phase_ = 0.0;
};

/// A live engine needs a main executor: one, pumped by nobody, installed for the test's life.
struct InstalledMainExecutor {
    InstalledMainExecutor() { setCurrentMainExecutor(std::make_shared<ManualMainExecutor>()); }
    ~InstalledMainExecutor() { setCurrentMainExecutor(nullptr); }
};

std::shared_ptr<SynthesisEngine> makeLiveEngine(std::shared_ptr<JackAudioDriver> driver, int64_t blockSize,
                                                double sampleRate, int64_t inputs = 0) {
    return SynthesisEngine::make(blockSize, std::nullopt, sampleRate, 2, inputs, 16, 16, 1024, 256,
                                 std::move(driver));
}

std::shared_ptr<ClosureSynthesizer> sineOnBus(int64_t bus) {
    return std::make_shared<ClosureSynthesizer>(ValidBus(bus),
                                                [] { return ValidGeneratorInput(make<TestSine>()); });
}

/// The channels of a sound file as floats, through libsndfile.
std::vector<std::vector<float>> readChannels(const std::string& path, int& sampleRate) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return {};
    std::vector<float> interleaved(static_cast<size_t>(info.frames * info.channels));
    const sf_count_t got = sf_readf_float(file, interleaved.data(), info.frames);
    sf_close(file);
    sampleRate = info.samplerate;
    std::vector<std::vector<float>> channels(static_cast<size_t>(info.channels));
    for (sf_count_t n = 0; n < got; ++n)
        for (int c = 0; c < info.channels; ++c)
            channels[static_cast<size_t>(c)].push_back(
                interleaved[static_cast<size_t>(n * info.channels + c)]);
    return channels;
}

struct SineCheck {
    size_t analysed = 0;
    double largestStep = 0;           // largest sample-to-sample difference
    double amplitude = 0;             // of the best-fitting 440 Hz sinusoid
    double largestResidual = 0;       // largest distance from that sinusoid
    double zeroCrossingFrequency = 0; // rising zero crossings per second
    double phase = 0;                 // of that sinusoid, amplitude * sin(omega * n + phase) at file frame n
};

/// Holds a recording against one sinusoid of exactly sineFrequency: a frame lost, repeated or rendered
/// twice shifts the phase of everything after it, which no single sinusoid fits. The silence before
/// jack_rec's connection and after its end is left out.
SineCheck checkSine(const std::vector<float>& x, double sampleRate) {
    SineCheck check;
    size_t first = 0, last = x.size();
    while (first < last && x[first] == 0.0f)
        ++first;
    while (last > first && x[last - 1] == 0.0f)
        --last;
    check.analysed = last - first;
    if (check.analysed < 2) return check;
    const double omega = 2.0 * std::numbers::pi * sineFrequency / sampleRate;
    double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
    for (size_t n = first; n < last; ++n) {
        const double t = static_cast<double>(n);
        const double s = std::sin(omega * t), c = std::cos(omega * t);
        ss += s * s, sc += s * c, cc += c * c, xs += x[n] * s, xc += x[n] * c;
    }
    const double determinant = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / determinant, b = (xc * ss - xs * sc) / determinant;
    check.amplitude = std::hypot(a, b);
    check.phase = std::atan2(b, a);
    int rising = 0;
    size_t firstRise = 0, lastRise = 0;
    for (size_t n = first; n < last; ++n) {
        const double t = static_cast<double>(n);
        check.largestResidual = std::max(
            check.largestResidual, std::fabs(x[n] - (a * std::sin(omega * t) + b * std::cos(omega * t))));
        if (n + 1 < last) {
            check.largestStep = std::max(check.largestStep, std::fabs(double(x[n + 1]) - double(x[n])));
            if (x[n] < 0.0f && x[n + 1] >= 0.0f) {
                if (rising == 0) firstRise = n;
                lastRise = n;
                ++rising;
            }
        }
    }
    if (rising > 1)
        check.zeroCrossingFrequency = (rising - 1) * sampleRate / static_cast<double>(lastRise - firstRise);
    return check;
}

struct Recording {
    QuenmoorTest::ToolResult tool;
    /// No cycle was reported late while it ran.
    bool punctual = false;
};

/// Two seconds of `ports` recorded by jack_rec into `path`, as 32-bit samples. A cycle the server reports
/// late never reached the recorder whole, whoever was late; on a busy machine that can happen to any client.
/// So this records again, at most three times, until a recording has no late cycle in it: only such a
/// recording says anything about our output.
Recording recordPunctually(const JackTestServer& server, const std::string& path,
                           const std::vector<std::string>& ports) {
    Recording recording;
    std::vector<std::string> arguments = {"jack_rec", "-f", path, "-d", "2", "-b", "32"};
    arguments.insert(arguments.end(), ports.begin(), ports.end());
    for (int attempt = 0; attempt < 3 && !recording.punctual; ++attempt) {
        const int64_t lateBefore = server.xrunCount();
        recording.tool = runTool(arguments, std::chrono::seconds(15));
        recording.punctual = recording.tool.exitCode == 0 && server.xrunCount() == lateBefore;
    }
    return recording;
}

constexpr const char* tooBusy = "the server reported late cycles in three recordings running; the machine is "
                                "too busy to judge live output";

/// The ports `jack_lsp -c` lists as connected to `port`: the indented lines under its own line.
/// `jack_lsp -c` against the test server. A client that the busy server turns away (a loaded machine running
/// many servers at once) says so at once; the listing is asked for again, a few times, before it counts.
QuenmoorTest::ToolResult listConnections() {
    QuenmoorTest::ToolResult listing;
    for (int attempt = 0; attempt < 5; ++attempt) {
        listing = runTool({"jack_lsp", "-c"}, std::chrono::seconds(10));
        if (listing.exitCode == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return listing;
}

std::vector<std::string> connectionsOf(const std::string& listing, const std::string& port) {
    std::vector<std::string> lines;
    for (size_t start = 0; start < listing.size();) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        lines.push_back(listing.substr(start, end - start));
        start = end + 1;
    }
    std::vector<std::string> connected;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] != port) continue;
        for (size_t j = i + 1; j < lines.size() && !lines[j].empty() && lines[j][0] == ' '; ++j)
            connected.push_back(lines[j].substr(lines[j].find_first_not_of(' ')));
        break;
    }
    return connected;
}

} // namespace

struct LiveCase {
    int period;
    int64_t blockSize;
};

void PrintTo(const LiveCase& c, std::ostream* out) {
    *out << "period " << c.period << ", block " << c.blockSize;
}

class JackAudioDriverLive : public ::testing::TestWithParam<LiveCase> {};

// The engine's blocks and the server's periods differ, and the server may run any period: a live sine
// recorded from our ports is one unbroken 440 Hz sinusoid at every period, the callback allocates nothing,
// and our ports are joined to the server's physical playback ports.
TEST_P(JackAudioDriverLive, SineIsContinuousAtTheServersPeriod) {
    InstalledMainExecutor mainThread;
    const LiveCase c = GetParam();
    JackTestServer server(48000, c.period);
    ASSERT_TRUE(server.running()) << server.failure();

    auto driver = std::make_shared<JackAudioDriver>();
    auto engine = makeLiveEngine(driver, c.blockSize, 48000.0);
    EXPECT_EQ(engine->controlBlockSize(), 64) << "the live driver suggests control blocks of 64";
    engine->add(sineOnBus(0));
    QuenmoorTest::AllocationTrapScope trap;
    engine->start();
    ASSERT_TRUE(engine->isRunning());
    EXPECT_EQ(driver->deviceSampleRate(), std::optional<double>(48000.0));
    const std::string ours = driver->clientName();
    ASSERT_FALSE(ours.empty());

    const QuenmoorTest::ToolResult listing = listConnections();
    ASSERT_EQ(listing.exitCode, 0) << listing.output;
    EXPECT_EQ(connectionsOf(listing.output, ours + ":output_1"),
              std::vector<std::string>{"system:playback_1"})
        << listing.output;
    EXPECT_EQ(connectionsOf(listing.output, ours + ":output_2"),
              std::vector<std::string>{"system:playback_2"})
        << listing.output;

    QuenmoorTest::TemporaryFolder folder;
    const std::string recording = (folder / "live.wav").string();
    const Recording recorded = recordPunctually(server, recording, {ours + ":output_1", ours + ":output_2"});
    const int64_t timeAfterRecording = engine->currentTime();
    engine->stop();
    EXPECT_EQ(trap.counts().allocations, 0) << "the process callback allocated";
    EXPECT_EQ(trap.counts().frees, 0) << "the process callback freed";
    ASSERT_EQ(recorded.tool.exitCode, 0) << recorded.tool.output;
    ASSERT_TRUE(recorded.punctual) << tooBusy << ":\n" << server.serverOutput();

    int rate = 0;
    const auto channels = readChannels(recording, rate);
    ASSERT_EQ(channels.size(), 2u);
    ASSERT_EQ(rate, 48000);
    const SineCheck sine = checkSine(channels[0], 48000.0);
    ASSERT_GE(sine.analysed, 72000u) << "less than 1.5 s of sound was recorded";
    // A sine of amplitude 0.5 at 440 Hz moves at most 0.5 * 2 pi 440 / 48000 = 0.0288 per sample.
    EXPECT_LT(sine.largestStep, 0.0290);
    EXPECT_NEAR(sine.amplitude, sineAmplitude, 1e-3);
    EXPECT_LT(sine.largestResidual, 1e-3) << "the recording is not one unbroken 440 Hz sinusoid";
    EXPECT_NEAR(sine.zeroCrossingFrequency, sineFrequency, 0.5);
    for (float sample : channels[1])
        ASSERT_EQ(sample, 0.0f) << "the second output carries nothing";
    // The engine rendered every frame heard (a fast clock shows as phase jumps in the fit above).
    EXPECT_GE(timeAfterRecording, 48000 * 2);
}

// The server at period 256, then 1024, then 512 with engine blocks of 512, and 1024 with blocks of 64.
INSTANTIATE_TEST_SUITE_P(Jack, JackAudioDriverLive,
                         ::testing::Values(LiveCase{256, 512}, LiveCase{1024, 512}, LiveCase{512, 512},
                                           LiveCase{1024, 64}),
                         [](const ::testing::TestParamInfo<LiveCase>& info) {
                             return "period" + std::to_string(info.param.period) + "block" +
                                    std::to_string(info.param.blockSize);
                         });

TEST(JackAudioDriver, EngineInputsJoinThePhysicalCapturePorts) {
    InstalledMainExecutor mainThread;
    JackTestServer server(48000, 256);
    ASSERT_TRUE(server.running()) << server.failure();
    auto driver = std::make_shared<JackAudioDriver>();
    auto engine = makeLiveEngine(driver, 512, 48000.0, 2);
    engine->start();
    const std::string ours = driver->clientName();
    EXPECT_EQ(driver->deviceSelection().capturePorts,
              (std::vector<std::string>{"system:capture_1", "system:capture_2"}));
    const QuenmoorTest::ToolResult listing = listConnections();
    engine->stop();
    ASSERT_EQ(listing.exitCode, 0) << listing.output;
    EXPECT_EQ(connectionsOf(listing.output, ours + ":input_1"), std::vector<std::string>{"system:capture_1"})
        << listing.output;
    EXPECT_EQ(connectionsOf(listing.output, ours + ":input_2"), std::vector<std::string>{"system:capture_2"})
        << listing.output;
    EXPECT_EQ(connectionsOf(listing.output, ours + ":output_1"),
              std::vector<std::string>{"system:playback_1"})
        << listing.output;
}

// An engine input carries what reaches its port, frame for frame: our first output looped back into our
// first input and copied by the engine to the second output comes out as the same unbroken sine, late by
// exactly one engine block (the block-size adapter) plus one period (the server's feedback delay).
TEST(JackAudioDriver, InputLoopedBackArrivesUnbrokenOneBlockLate) {
    InstalledMainExecutor mainThread;
    constexpr int period = 256;
    constexpr int64_t blockSize = 512;
    JackTestServer server(48000, period);
    ASSERT_TRUE(server.running()) << server.failure();
    auto driver = std::make_shared<JackAudioDriver>();
    auto engine = makeLiveEngine(driver, blockSize, 48000.0, 1);
    engine->add(sineOnBus(0));
    engine->add(std::make_shared<ClosureSynthesizer>(
        ValidBus(1), [] { return ValidGeneratorInput(make<In::Audio>(int64_t{2}, int64_t{1})); }));
    QuenmoorTest::AllocationTrapScope trap;
    engine->start();
    const std::string ours = driver->clientName();
    const QuenmoorTest::ToolResult looped =
        runTool({"jack_connect", ours + ":output_1", ours + ":input_1"}, std::chrono::seconds(10));
    ASSERT_EQ(looped.exitCode, 0) << looped.output;

    QuenmoorTest::TemporaryFolder folder;
    const std::string recording = (folder / "loop.wav").string();
    const Recording recorded = recordPunctually(server, recording, {ours + ":output_1", ours + ":output_2"});
    engine->stop();
    EXPECT_EQ(trap.counts().allocations + trap.counts().frees, 0) << "the process callback allocated";
    ASSERT_EQ(recorded.tool.exitCode, 0) << recorded.tool.output;
    ASSERT_TRUE(recorded.punctual) << tooBusy << ":\n" << server.serverOutput();

    int rate = 0;
    const auto channels = readChannels(recording, rate);
    ASSERT_EQ(channels.size(), 2u);
    const SineCheck direct = checkSine(channels[0], 48000.0);
    const SineCheck loopedBack = checkSine(channels[1], 48000.0);
    ASSERT_GE(loopedBack.analysed, 72000u);
    EXPECT_LT(loopedBack.largestResidual, 1e-3) << "the looped-back input is not one unbroken sinusoid";
    EXPECT_NEAR(loopedBack.amplitude, sineAmplitude, 1e-3);
    // The delay, in frames within one cycle of the sine, against blockSize + period.
    const double omega = 2.0 * std::numbers::pi * sineFrequency / 48000.0;
    const double cycle = 48000.0 / sineFrequency;
    const double measured =
        std::fmod(std::fmod((direct.phase - loopedBack.phase) / omega, cycle) + cycle, cycle);
    const double expected = std::fmod(static_cast<double>(blockSize + period), cycle);
    const double apart = std::fabs(measured - expected);
    EXPECT_LT(std::min(apart, cycle - apart), 0.05) << "measured " << measured << ", expected " << expected;
}

// The engine's rate is not the server's: the start fails with both rates, with or without asking to match
// (a client cannot change a running server's rate), and the engine stays stopped. The refused engines
// leave no client behind, even while they live on: the next engine's client gets the name "Quenmoor", by
// which connections are made, and not "Quenmoor-01".
TEST(JackAudioDriver, ServerAtAnotherRateIsASampleRateMismatch) {
    InstalledMainExecutor mainThread;
    JackTestServer server(44100, 256);
    ASSERT_TRUE(server.running()) << server.failure();
    std::vector<std::shared_ptr<SynthesisEngine>> refused;
    for (const bool match : {false, true}) {
        SCOPED_TRACE(match ? "matching asked for" : "matching not asked for");
        auto driver = std::make_shared<JackAudioDriver>();
        driver->options.matchDeviceSampleRate = match;
        auto engine = makeLiveEngine(driver, 512, 48000.0);
        refused.push_back(engine);
        try {
            engine->start();
            FAIL() << "the start succeeded at the wrong rate";
        } catch (const JackAudioError& error) {
            EXPECT_EQ(error.kind(), JackAudioError::Kind::sampleRateMismatch);
            EXPECT_EQ(error.requested(), 48000.0);
            EXPECT_EQ(error.deviceRate(), 44100.0);
            EXPECT_STREQ(error.what(), "sampleRateMismatch(requested: 48000.0, deviceRate: 44100.0)");
        }
        EXPECT_FALSE(engine->isRunning());
        EXPECT_EQ(driver->deviceSampleRate(), std::optional<double>(44100.0));
        EXPECT_EQ(driver->clientName(), "");
        engine->stop();
    }
    // The same engine at the server's rate plays.
    auto driver = std::make_shared<JackAudioDriver>();
    auto engine = makeLiveEngine(driver, 512, 44100.0);
    EXPECT_NO_THROW(engine->start());
    EXPECT_TRUE(engine->isRunning());
    EXPECT_EQ(driver->clientName(), "Quenmoor");
    engine->stop();
}

TEST(JackAudioDriver, NoServerIsAnInstantiationFailure) {
    InstalledMainExecutor mainThread;
    // A name no server runs under; the client must not start one of its own.
    setenv("JACK_NO_START_SERVER", "1", 1);
    const std::string name = "quenmoor-test-absent-" + std::to_string(getpid());
    setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
    auto driver = std::make_shared<JackAudioDriver>();
    auto engine = makeLiveEngine(driver, 512, 48000.0);
    try {
        engine->start();
        FAIL() << "a client opened without a server";
    } catch (const JackAudioError& error) {
        EXPECT_EQ(error.kind(), JackAudioError::Kind::instantiationFailed);
        EXPECT_NE(error.status(), 0);
    }
    unsetenv("JACK_DEFAULT_SERVER");
    EXPECT_FALSE(engine->isRunning());
    EXPECT_TRUE(driver->clientName().empty());
}

TEST(JackAudioDriver, StartBeforeSetupAndStopTwiceAreHarmless) {
    JackAudioDriver driver;
    EXPECT_NO_THROW(driver.start());
    driver.stop();
    driver.stop();
    EXPECT_EQ(driver.suggestedControlBlockSize(), std::optional<int64_t>(64));
    EXPECT_FALSE(driver.deviceSampleRate().has_value());
}

namespace {

/// The states an engine went through, with the error each carried.
class StateRecorder final : public SynthesisEngineListener {
public:
    void engine(SynthesisEngine&, const SynthesisEngineState& state) override { states.push_back(state); }
    std::vector<SynthesisEngineState> states;
};

const JackAudioError* jackErrorOf(const SynthesisEngineState& state) {
    if (!state.error()) return nullptr;
    try {
        std::rethrow_exception(state.error());
    } catch (const JackAudioError& error) {
        // The state keeps the exception object alive, so the pointer stays valid with it.
        return &error;
    } catch (...) {
        return nullptr;
    }
}

} // namespace

// The server is stopped (TERM) or dies (KILL) under a playing engine: within a second the engine has left
// the running state by itself, and its listeners heard why (the server's own words); nothing is played any
// more. Once a server runs again, the same engine starts on it under its own name.
class JackServerLoss : public ::testing::TestWithParam<int> {};

TEST_P(JackServerLoss, StopsThePlayingEngineWithTheReasonAndTheEngineStartsAgainOnTheNextServer) {
    auto executor = std::make_shared<ManualMainExecutor>();
    setCurrentMainExecutor(executor);
    auto recorder = std::make_shared<StateRecorder>();
    auto driver = std::make_shared<JackAudioDriver>();
    auto engine = makeLiveEngine(driver, 256, 48000.0);
    engine->addSynthesisEngineListener(recorder);
    {
        JackTestServer server(48000, 256);
        ASSERT_TRUE(server.running()) << server.failure();
        engine->add(sineOnBus(0));
        engine->start();
        ASSERT_TRUE(executor->runUntil([&] { return engine->elapsedSamples() > 48000 / 10; },
                                       QuenmoorTest::scaled(std::chrono::seconds(10))))
            << "the server does not call the engine";
        recorder->states.clear();

        ASSERT_EQ(kill(server.pid(), GetParam()), 0);
        const auto killedAt = std::chrono::steady_clock::now();
        const bool stopped = executor->runUntil([&] { return !engine->isRunning(); },
                                                QuenmoorTest::scaled(std::chrono::seconds(1)));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - killedAt);
        ASSERT_TRUE(stopped) << "the engine still runs " << took.count() << " ms after the server went";
        ASSERT_EQ(recorder->states.size(), 2u);
        EXPECT_EQ(recorder->states[0].kind(), SynthesisEngineState::Kind::tearingDown);
        EXPECT_EQ(recorder->states[1].kind(), SynthesisEngineState::Kind::stopped);
        EXPECT_EQ(engine->currentState().kind(), SynthesisEngineState::Kind::stopped);
        for (const SynthesisEngineState& state : recorder->states) {
            const JackAudioError* reason = jackErrorOf(state);
            ASSERT_NE(reason, nullptr) << "a state without the reason";
            EXPECT_EQ(reason->kind(), JackAudioError::Kind::serverStopped);
            EXPECT_FALSE(reason->serverReason().empty());
            EXPECT_EQ(std::string(reason->what()).rfind("serverStopped(status: ", 0), 0u) << reason->what();
        }
        EXPECT_EQ(driver->clientName(), "");
        const int64_t stoppedAt = engine->currentTime();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(engine->currentTime(), stoppedAt);
        // A server told to end cleans up after itself: the engine's stop does not get in its way.
        if (GetParam() == SIGTERM) {
            EXPECT_TRUE(server.endsCleanly(QuenmoorTest::scaled(std::chrono::seconds(20))))
                << "the server did not end cleanly:\n"
                << server.serverOutput();
        }
    }

    JackTestServer again(48000, 256);
    ASSERT_TRUE(again.running()) << again.failure();
    recorder->states.clear();
    ASSERT_NO_THROW(engine->start());
    EXPECT_EQ(driver->clientName(), "Quenmoor");
    const int64_t startedAt = engine->currentTime();
    EXPECT_TRUE(executor->runUntil([&] { return engine->currentTime() > startedAt + 48000 / 10; },
                                   QuenmoorTest::scaled(std::chrono::seconds(10))))
        << "the engine does not play on the new server";
    engine->stop();
    ASSERT_FALSE(recorder->states.empty());
    EXPECT_EQ(recorder->states.back().kind(), SynthesisEngineState::Kind::stopped);
    EXPECT_FALSE(recorder->states.back().error()) << "a stop that was asked for carries no reason";
    engine.reset();
    setCurrentMainExecutor(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Jack, JackServerLoss, ::testing::Values(SIGTERM, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGTERM ? "serverStopped" : "serverKilled");
                         });

namespace {

/// Once told to, spends seconds in one block; says whether it was destroyed while it was in it.
class StallingGenerator final : public GeneratorBase {
public:
    struct Watch {
        std::atomic<bool> stall{false};
        std::atomic<bool> inBlock{false};
        std::atomic<bool> blockEnded{false};
        std::atomic<bool> destroyedInBlock{false};
    };
    explicit StallingGenerator(Watch& watch)
        : GeneratorBase(GeneratorConformance::audioGenerator, 1)
        , watch_(watch) {}
    ~StallingGenerator() override {
        if (watch_.inBlock.load()) watch_.destroyedInBlock = true;
    }

protected:
    BlockView _computeSamples(const SynthGraph&, int64_t count) override {
        _checkCount(count);
        if (watch_.stall.exchange(false)) {
            watch_.inBlock = true;
            std::this_thread::sleep_for(std::chrono::seconds(4));
            watch_.inBlock = false;
            watch_.blockEnded = true;
        }
        std::fill_n(_result.channel(0), count, 0.0);
        return _result.view(count);
    }

private:
    Watch& watch_;
};

} // namespace

// A server that goes away while the engine's block takes longer than the stop waits for it: the driver
// gives that thread up, and the engine stops without freeing what the block still uses.
TEST(JackServerLossInABlock, AStopThatOutwaitsTheBlockKeepsWhatTheBlockUses) {
    auto executor = std::make_shared<ManualMainExecutor>();
    setCurrentMainExecutor(executor);
    StallingGenerator::Watch watch;
    {
        auto driver = std::make_shared<JackAudioDriver>();
        auto engine = makeLiveEngine(driver, 256, 48000.0);
        JackTestServer server(48000, 256);
        ASSERT_TRUE(server.running()) << server.failure();
        engine->add(std::make_shared<ClosureSynthesizer>(
            ValidBus(0), [&] { return ValidGeneratorInput(make<StallingGenerator>(watch)); }));
        engine->start();
        ASSERT_TRUE(executor->runUntil([&] { return engine->elapsedSamples() > 48000 / 10; },
                                       QuenmoorTest::scaled(std::chrono::seconds(10))))
            << "the server does not call the engine";
        watch.stall = true;
        ASSERT_TRUE(executor->runUntil([&] { return watch.inBlock.load(); },
                                       QuenmoorTest::scaled(std::chrono::seconds(10))));
        ASSERT_EQ(kill(server.pid(), SIGKILL), 0);
        ASSERT_TRUE(executor->runUntil([&] { return !engine->isRunning(); },
                                       QuenmoorTest::scaled(std::chrono::seconds(10))));
        EXPECT_TRUE(driver->isRenderThreadAbandoned());
        EXPECT_FALSE(watch.destroyedInBlock.load()) << "the stop freed the generator under its block";
        // Once the block has ended, the engine and its driver can go.
        ASSERT_TRUE(executor->runUntil([&] { return watch.blockEnded.load(); },
                                       QuenmoorTest::scaled(std::chrono::seconds(20))));
        EXPECT_FALSE(watch.destroyedInBlock.load());
    }
    setCurrentMainExecutor(nullptr);
}

namespace {

/// Takes 30 ms over each block and counts the blocks begun and finished.
class SlowGenerator final : public GeneratorBase {
public:
    SlowGenerator(std::atomic<int>& begun, std::atomic<int>& finished)
        : GeneratorBase(GeneratorConformance::audioGenerator, 1)
        , begun_(begun)
        , finished_(finished) {}

protected:
    BlockView _computeSamples(const SynthGraph&, int64_t count) override {
        _checkCount(count);
        begun_.fetch_add(1);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
        while (std::chrono::steady_clock::now() < until) {
        }
        std::fill_n(_result.channel(0), count, 0.0);
        finished_.fetch_add(1);
        return _result.view(count);
    }

private:
    std::atomic<int>& begun_;
    std::atomic<int>& finished_;
};

} // namespace

// Stopping the engine while the server's thread is in the middle of a block lets the block finish, and the
// program goes on: a server that keeps time takes the late client out of its graph at once, and libjack
// then ends the client's thread by cancelling it.
TEST(JackAudioDriver, StoppingDuringABlockLetsTheBlockFinish) {
    InstalledMainExecutor mainThread;
    JackTestServer server(48000, 256, JackTestServer::Timing::keepsTime);
    ASSERT_TRUE(server.running()) << server.failure();
    std::atomic<int> begun{0}, finished{0};
    auto driver = std::make_shared<JackAudioDriver>();
    auto engine = makeLiveEngine(driver, 256, 48000.0);
    for (int stop = 0; stop < 3; ++stop) {
        // A stop empties the tree.
        engine->add(std::make_shared<ClosureSynthesizer>(
            ValidBus(0), [&] { return ValidGeneratorInput(make<SlowGenerator>(begun, finished)); }));
        engine->start();
        const int before = begun.load();
        const auto deadline =
            std::chrono::steady_clock::now() + QuenmoorTest::scaled(std::chrono::seconds(10));
        while (begun.load() == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_GT(begun.load(), before) << "no block began";
        engine->stop();
        EXPECT_EQ(finished.load(), begun.load()) << "a block was cut off";
    }
}

// The block the driver advises divides the server's period, so that every period carries the same work, and
// is as long as that allows up to 512: the period itself up to 512, and the largest divisor up to 512 above
// (blocks of 8 at a period of 1000 and of 1 at 441, the largest powers of two dividing them, spent the period
// on per-block work). No block is shorter than 32 unless the period is; a longer period with no divisor from
// 32 to 512 takes 512. Before a server answers, 64. The control block stays the driver's 64 where the block
// holds it, and the block itself below.
TEST(JackAudioDriver, TheAdvisedBlockDividesTheServersPeriod) {
    struct Case {
        std::optional<int64_t> period;
        int64_t block;
        int64_t controlBlock;
    };
    for (const Case& c :
         {Case{441, 441, 64}, Case{480, 480, 64}, Case{1000, 500, 64}, Case{96, 96, 64}, Case{2048, 512, 64},
          Case{32, 32, 32}, Case{512, 512, 64}, Case{1024, 512, 64}, Case{1536, 512, 64}, Case{882, 441, 64},
          Case{1920, 480, 64}, Case{3, 3, 3}, Case{48, 48, 48}, Case{1031, 512, 64}, Case{1054, 62, 62},
          Case{0, 64, 64}, Case{-256, 64, 64}, Case{std::nullopt, 64, 64}}) {
        const std::string name = "period " + (c.period ? std::to_string(*c.period) : std::string("none"));
        const int64_t block = JackAudioDriver::liveBlockSize(c.period);
        EXPECT_EQ(block, c.block) << name;
        EXPECT_EQ(JackAudioDriver::liveControlBlockSize(block), c.controlBlock) << name;
        if (c.period && *c.period > 0 && *c.period != 1031) {
            EXPECT_EQ(*c.period % block, 0) << name;
        }
        // The engine takes the pair as it is.
        auto engine = SynthesisEngine::make(block, JackAudioDriver::liveControlBlockSize(block), 96000, 2, 0,
                                            8, 8, 16, 16, std::make_shared<OfflineDriver>());
        EXPECT_EQ(engine->blockSize(), block) << name;
        EXPECT_EQ(engine->controlBlockSize(), c.controlBlock) << name;
    }
}

// An engine made before its server (or for a server of another period) takes the block that fits the
// server it starts on; one that runs, or plays through another driver, is left as it is.
TEST(JackAudioDriver, AnEngineMadeBeforeItsServerTakesTheServersPeriodAtItsStart) {
    InstalledMainExecutor mainThread;
    auto engine =
        makeLiveEngine(std::make_shared<JackAudioDriver>(), JackAudioDriver::liveBlockWithoutPeriod, 48000.0);
    auto offline = SynthesisEngine::make(512, std::nullopt, 48000, 2, 0, 8, 8, 16, 16,
                                         std::make_shared<OfflineDriver>());
    JackTestServer server(48000, 96, JackTestServer::Timing::waitsForClients);
    ASSERT_TRUE(server.running()) << server.failure();
    JackAudioDriver::fitBlockToServer(*offline);
    EXPECT_EQ(offline->blockSize(), 512);
    JackAudioDriver::fitBlockToServer(*engine);
    EXPECT_EQ(engine->blockSize(), 96);
    EXPECT_EQ(engine->controlBlockSize(), 64);
    engine->start();
    JackAudioDriver::fitBlockToServer(*engine);
    EXPECT_EQ(engine->blockSize(), 96);
    const int64_t startedAt = engine->currentTime();
    const auto deadline = std::chrono::steady_clock::now() + QuenmoorTest::scaled(std::chrono::seconds(10));
    while (engine->currentTime() < startedAt + 4800 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(engine->currentTime(), startedAt + 4800) << "the engine does not play on the server";
    engine->stop();
}

// Without a server there is no period to follow.
TEST(JackAudioDriver, NoServerHasNoPeriod) {
    setenv("JACK_NO_START_SERVER", "1", 1);
    const std::string name = "quenmoor-test-absent-" + std::to_string(getpid());
    setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
    EXPECT_EQ(JackAudioDriver::serverPeriod(), std::nullopt);
    unsetenv("JACK_DEFAULT_SERVER");
}
