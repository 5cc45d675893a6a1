// The tone instrument in a real LV2 host on a real JACK server: jalv hosts it on a dummy-backend server of
// the test's own, jack_midiseq plays it note 69 in a loop and jack_rec records its left output. A factory
// preset chosen at jalv's console sets the level the notes sound at.

#include "tests/control/ControlTestSupport.hpp"
#include "tests/plugins/LV2TestHost.hpp"
#include "tests/support/JackTestServer.hpp"
#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <sndfile.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace QuenmoorTest;

namespace {

const std::filesystem::path lv2Folder = std::filesystem::path(QUENMOOR_BINARY_DIR) / "lv2";

/// A console program fed through a pipe on its standard input, its output in a file of its own. Closing the
/// pipe asks it to end (end of input); one still running after that is stopped with SIGTERM, then SIGKILL,
/// and reaped.
class ConsoleProgram {
public:
    explicit ConsoleProgram(const std::vector<std::string>& arguments)
        : logPath_(folder_ / "output.log") {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return;
        std::vector<char*> argv;
        for (const auto& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(ends[0]);
        input_ = ends[1];
    }
    ~ConsoleProgram() {
        if (input_ >= 0) close(input_);
        if (pid_ <= 0) return;
        if (!ControlTest::waitUntil([this] { return waitpid(pid_, nullptr, WNOHANG) == pid_; },
                                    std::chrono::seconds(10))) {
            kill(pid_, SIGTERM);
            if (!ControlTest::waitUntil([this] { return waitpid(pid_, nullptr, WNOHANG) == pid_; },
                                        std::chrono::seconds(5))) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
    }
    ConsoleProgram(const ConsoleProgram&) = delete;
    ConsoleProgram& operator=(const ConsoleProgram&) = delete;

    bool started() const { return pid_ > 0 && input_ >= 0; }
    bool running() const { return pid_ > 0 && kill(pid_, 0) == 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    /// Types one line at the console; false when the program no longer reads.
    bool type(const std::string& line) {
        const std::string text = line + "\n";
        for (size_t written = 0; written < text.size();) {
            const ssize_t count = write(input_, text.data() + written, text.size() - written);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) return false;
            written += size_t(count);
        }
        return true;
    }
    std::string output() const {
        const auto bytes = readFileBytes(logPath_);
        return std::string(bytes.begin(), bytes.end());
    }

private:
    TemporaryFolder folder_;
    std::filesystem::path logPath_;
    pid_t pid_ = -1;
    int input_ = -1;
};

/// A JACK client of the test's own with a MIDI output "out", which plays a batch of events in one cycle, and
/// an audio input "in", whose peak it keeps for every cycle. Its callback takes its lock with try_lock only.
class BatchPlayer {
public:
    BatchPlayer() {
        client_ = jack_client_open("batch", JackNoStartServer, nullptr);
        if (!client_) return;
        out_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        in_ = jack_port_register(client_, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(client_, &BatchPlayer::process, this);
        jack_activate(client_);
    }
    ~BatchPlayer() {
        if (client_) jack_client_close(client_);
    }
    BatchPlayer(const BatchPlayer&) = delete;
    BatchPlayer& operator=(const BatchPlayer&) = delete;

    bool ok() const { return client_ && out_ && in_; }
    /// Plays the events at the start of one cycle, or none of them while they do not fit one.
    void play(std::vector<std::vector<uint8_t>> events) {
        std::lock_guard guard(lock_);
        pending_ = std::move(events);
        playedCycle_ = -1;
    }
    /// The cycle that played the last batch; -1 before it has been played.
    int64_t playedCycle() const { return playedCycle_.load(); }
    int64_t cycles() const { return cycles_.load(); }
    /// The peak heard in a cycle, among the last peaks.size() cycles.
    float peak(int64_t cycle) const { return peaks_[size_t(cycle) % peaks_.size()].load(); }

private:
    static int process(jack_nframes_t frames, void* argument) {
        auto& player = *static_cast<BatchPlayer*>(argument);
        const int64_t cycle = player.cycles_.load();
        const auto* heard = static_cast<const float*>(jack_port_get_buffer(player.in_, frames));
        float peak = 0;
        for (jack_nframes_t i = 0; i < frames; ++i)
            peak = std::max(peak, std::fabs(heard[i]));
        player.peaks_[size_t(cycle) % player.peaks_.size()].store(peak);
        void* out = jack_port_get_buffer(player.out_, frames);
        jack_midi_clear_buffer(out);
        std::unique_lock guard(player.lock_, std::try_to_lock);
        if (guard.owns_lock() && !player.pending_.empty()) {
            size_t written = 0;
            while (written < player.pending_.size() &&
                   jack_midi_event_write(out, 0, player.pending_[written].data(),
                                         player.pending_[written].size()) == 0)
                ++written;
            if (written == player.pending_.size()) {
                player.pending_.clear();
                player.playedCycle_.store(cycle);
            } else {
                jack_midi_clear_buffer(out); // not all in one cycle: try again in the next
            }
        }
        player.cycles_.store(cycle + 1);
        return 0;
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* out_ = nullptr;
    jack_port_t* in_ = nullptr;
    std::mutex lock_;
    std::vector<std::vector<uint8_t>> pending_;
    std::atomic<int64_t> playedCycle_{-1};
    std::atomic<int64_t> cycles_{0};
    std::array<std::atomic<float>, 1024> peaks_{};
};

bool portListed(const std::string& port) {
    const ToolResult listed = runTool({"jack_lsp"}, std::chrono::seconds(10));
    return listed.exitCode == 0 && listed.output.find(port + "\n") != std::string::npos;
}

} // namespace

TEST(LV2ToneOnJack, JalvPlaysTheNotesOfJackMidiseqAtTheLevelOfThePresetChosenAtItsConsole) {
    for (const char* program :
         {"jackd", "jalv", "jack_midiseq", "jack_rec", "jack_connect", "jack_lsp", "stdbuf"})
        if (!onPath(program)) GTEST_SKIP() << program << " is not installed (jackd2, jalv)";
#if defined(__SANITIZE_ADDRESS__)
    // This jalv hands the plug-in its MIDI sequence 4 bytes off the 8-byte alignment atoms must have; the
    // undefined-behaviour checks of this build stop the plug-in at its first event. The default build runs
    // it.
    GTEST_SKIP() << "jalv's event buffer is not 8-byte aligned, which the sanitizer build refuses";
#endif
    // A console whose reader has gone must fail the test, not end it.
    std::signal(SIGPIPE, SIG_IGN);
    setenv("LV2_PATH", lv2Folder.c_str(), 1);
    JackTestServer server(48000, 256);
    ASSERT_TRUE(server.running()) << server.failure();

    // jalv writes to a file through stdio: line buffering lets the test read each answer as it comes.
    ConsoleProgram jalv(
        LV2TestHost::hostCommand({"stdbuf", "-oL", "jalv", "-x", "-n", "tone", "urn:quenmoor:lv2:tone"}));
    ASSERT_TRUE(jalv.started());
    ASSERT_TRUE(ControlTest::waitUntil(
        [&] {
            return portListed("tone:midi_in") && jalv.output().find("level = 0.250000") != std::string::npos;
        },
        std::chrono::seconds(30)))
        << jalv.output() << server.serverOutput();

    // jalv lists the factory presets by name and applies the one chosen.
    ASSERT_TRUE(jalv.type("presets"));
    ASSERT_TRUE(ControlTest::waitUntil([&] {
        return jalv.output().find("urn:quenmoor:lv2:tone#preset_1 (Full)") != std::string::npos;
    })) << jalv.output();
    EXPECT_NE(jalv.output().find("urn:quenmoor:lv2:tone#preset_0 (Soft)"), std::string::npos);
    ASSERT_TRUE(jalv.type("preset urn:quenmoor:lv2:tone#preset_1"));
    ASSERT_TRUE(ControlTest::waitUntil([&] {
        return jalv.output().find("level = 0.800000") != std::string::npos;
    })) << jalv.output();

    // Note 69 at velocity 64 for 40000 of every 48000 frames.
    ControlTest::BackgroundProgram sequencer({"jack_midiseq", "sequencer", "48000", "0", "69", "40000"});
    ASSERT_TRUE(sequencer.started());
    ASSERT_TRUE(ControlTest::waitUntil([] { return portListed("sequencer:out"); }, std::chrono::seconds(30)))
        << sequencer.output();
    const ToolResult connected = runTool({"jack_connect", "sequencer:out", "tone:midi_in"});
    ASSERT_EQ(connected.exitCode, 0) << connected.output;

    // A cycle the server reports late may have lost a note-off, and then two voices sound together until the
    // next note-off, at most one loop later. So a recording counts only when no cycle was late while it ran,
    // and its first loop is left out; on a busy machine it is recorded again, at most three times.
    TemporaryFolder folder;
    const std::filesystem::path recording = folder / "tone.wav";
    ToolResult recorded;
    bool punctual = false;
    for (int attempt = 0; attempt < 3 && !punctual; ++attempt) {
        const int64_t lateBefore = server.xrunCount();
        recorded = runTool({"jack_rec", "-f", recording.string(), "-d", "3", "-b", "24", "tone:out_0_0"},
                           std::chrono::seconds(120));
        ASSERT_EQ(recorded.exitCode, 0) << recorded.output;
        punctual = server.xrunCount() == lateBefore;
    }
    ASSERT_TRUE(punctual) << "the server reported late cycles in three recordings; the machine is too busy "
                             "to judge live output:\n"
                          << server.serverOutput();
    EXPECT_TRUE(jalv.running()) << jalv.output();

    const LV2TestHost::SoundFile recordedFile = LV2TestHost::readSoundFile(recording);
    const std::vector<float>& whole = recordedFile.firstChannel;
    const double sampleRate = recordedFile.sampleRate;
    ASSERT_EQ(sampleRate, 48000.0);
    ASSERT_GE(whole.size(), size_t(3 * 48000)) << recorded.output;
    const std::vector<float> samples(whole.begin() + 48000, whole.end());
    float peak = 0;
    for (const float sample : samples)
        peak = std::max(peak, std::fabs(sample));
    // Velocity 64 at the preset's level 0.8; the default level 0.25 would give 0.126.
    EXPECT_NEAR(peak, 0.8f * 64.0f / 127.0f, 0.01f);
    EXPECT_NEAR(LV2TestHost::medianPeriodFrequency(samples, sampleRate), 440.0, 440.0 * 0.05);
}

TEST(LV2ToneOnJack, ANoteOffAfterAThousandControllersInOneJalvPeriodEndsTheNote) {
    for (const char* program : {"jackd", "jalv", "jack_connect", "jack_lsp", "stdbuf"})
        if (!onPath(program)) GTEST_SKIP() << program << " is not installed (jackd2, jalv)";
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "jalv's event buffer is not 8-byte aligned, which the sanitizer build refuses";
#endif
    std::signal(SIGPIPE, SIG_IGN);
    setenv("LV2_PATH", lv2Folder.c_str(), 1);
    // Periods of 4096 frames: a period's MIDI buffer carries some 1 360 short events, so 1 100 controllers
    // and the note-off come to the plug-in in one run.
    JackTestServer server(48000, 4096);
    ASSERT_TRUE(server.running()) << server.failure();
    ConsoleProgram jalv(
        LV2TestHost::hostCommand({"stdbuf", "-oL", "jalv", "-x", "-n", "tone", "urn:quenmoor:lv2:tone"}));
    ASSERT_TRUE(jalv.started());
    ASSERT_TRUE(ControlTest::waitUntil(
        [&] { return portListed("tone:midi_in") && portListed("tone:out_0_0"); }, std::chrono::seconds(30)))
        << jalv.output() << server.serverOutput();
    BatchPlayer player;
    ASSERT_TRUE(player.ok());
    ASSERT_EQ(runTool({"jack_connect", "batch:out", "tone:midi_in"}).exitCode, 0);
    ASSERT_EQ(runTool({"jack_connect", "tone:out_0_0", "batch:in"}).exitCode, 0);

    player.play({{0x90, 69, 127}});
    ASSERT_TRUE(ControlTest::waitUntil([&] {
        const int64_t played = player.playedCycle();
        return played >= 0 && player.cycles() > played + 1 && player.peak(player.cycles() - 1) > 0.2f;
    })) << jalv.output();
    std::vector<std::vector<uint8_t>> batch;
    for (int i = 0; i < 1100; ++i)
        batch.push_back({0xB0, 1, uint8_t(i % 128)});
    batch.push_back({0x80, 69, 0});
    player.play(batch);
    ASSERT_TRUE(ControlTest::waitUntil([&] { return player.playedCycle() >= 0; }))
        << "1101 events never fitted one period";
    const int64_t played = player.playedCycle();
    // The note ends within a few periods of the one that carried its note-off, and stays ended for a second.
    constexpr int64_t second = 12;
    ASSERT_TRUE(ControlTest::waitUntil([&] { return player.cycles() > played + 4 + second; },
                                       std::chrono::seconds(60)));
    for (int64_t cycle = played + 4; cycle <= played + 4 + second; ++cycle)
        EXPECT_EQ(player.peak(cycle), 0.0f) << "the note still sounds " << cycle - played << " periods later";
    EXPECT_TRUE(jalv.running()) << jalv.output();
}
