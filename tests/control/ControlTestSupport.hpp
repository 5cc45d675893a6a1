#pragma once

// Outside programs that run beside a control test (jack_midi_dump, oscdump, a mido sender) and waiting for
// what they print or what handlers receive.

#include "tests/support/CapturedDescriptor.hpp"
#include "tests/support/MachineTimeScale.hpp"
#include "tests/support/OutsideTools.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace ControlTest {

/// Waits until `condition` holds or `timeout` passes, scaled by the machine's load; true when it held.
/// Generous deadlines: CI is loaded.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + QuenmoorTest::scaled(timeout);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

/// A program started without a shell, its standard output and error in a file of its own, stopped with
/// SIGTERM (then SIGKILL) and reaped when the object goes. A peer whose JACK backend breaks under load can
/// print one line per cycle without end: waiting stops a program whose output passes `outputLimit`, and
/// output() shows a large log by its head and tail, so that a failing test's report stays readable.
class BackgroundProgram {
public:
    explicit BackgroundProgram(const std::vector<std::string>& arguments)
        : logPath_(folder_ / "output.log") {
        std::vector<char*> argv;
        for (const auto& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~BackgroundProgram() { stop(); }
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;

    bool started() const { return pid_ > 0; }
    static constexpr uintmax_t outputLimit = 16 << 20;
    static constexpr size_t shownEnds = 16 << 10;

    std::string output() const {
        std::error_code error;
        const uintmax_t size = std::filesystem::file_size(logPath_, error);
        if (error || size <= 2 * shownEnds) {
            const auto bytes = QuenmoorTest::readFileBytes(logPath_);
            return std::string(bytes.begin(), bytes.end());
        }
        std::string head(shownEnds, '\0'), tail(shownEnds, '\0');
        if (FILE* file = std::fopen(logPath_.c_str(), "rb")) {
            head.resize(std::fread(head.data(), 1, shownEnds, file));
            std::fseek(file, -static_cast<long>(shownEnds), SEEK_END);
            tail.resize(std::fread(tail.data(), 1, shownEnds, file));
            std::fclose(file);
        }
        return head + "\n[... " + std::to_string(size - 2 * shownEnds) + " bytes left out ...]\n" + tail;
    }
    /// Waits for the program to end by itself, at most `timeout` scaled by the machine's load; its exit
    /// status, or -1 when it had to be stopped (the deadline passed, or its output grew past `outputLimit`).
    int wait(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + QuenmoorTest::scaled(timeout);
        while (pid_ > 0) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (std::chrono::steady_clock::now() >= deadline || outputSize() > outputLimit) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        stop();
        return -1;
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 250; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    uintmax_t outputSize() const {
        std::error_code error;
        const uintmax_t size = std::filesystem::file_size(logPath_, error);
        return error ? 0 : size;
    }

    QuenmoorTest::TemporaryFolder folder_;
    std::filesystem::path logPath_;
    pid_t pid_ = -1;
};

using QuenmoorTest::CapturedDescriptor;

/// What a control input did while standard output was a full pipe nobody read: whether its handlers went on
/// after what `send` sent (until `handled` held), whether letting go of it returned at once, and what reached
/// the pipe once it was read.
struct UnreadOutputRun {
    bool handled = false;
    bool letGoPromptly = false;
    std::string written;
};

template <typename Input>
UnreadOutputRun runWithStandardOutputUnread(std::unique_ptr<Input>& input, const std::function<void()>& send,
                                            const std::function<bool()>& handled) {
    UnreadOutputRun run;
    QuenmoorTest::UnreadDescriptor unread(STDOUT_FILENO);
    send();
    run.handled = waitUntil(handled);
    std::atomic<bool> destroyed{false};
    std::thread destroying([&] {
        input.reset();
        destroyed = true;
    });
    run.letGoPromptly = waitUntil([&] { return destroyed.load(); });
    run.written = unread.release();
    destroying.join();
    return run;
}

/// True when `program` is on PATH.
inline bool haveProgram(const std::string& program) {
    return QuenmoorTest::runTool({"sh", "-c", "command -v " + program}, std::chrono::seconds(10)).exitCode ==
           0;
}

} // namespace ControlTest
