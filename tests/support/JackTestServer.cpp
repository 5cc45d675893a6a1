#include "tests/support/JackTestServer.hpp"

#include "tests/support/OutsideTools.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace QuenmoorTest {

namespace {

std::atomic<int> serverCounter{0};

/// The exit status of a child that could not become jackd.
constexpr int notStarted = 127;

/// Waits up to `timeout` for the child to exit; true when it was reaped.
bool reap(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace

JackTestServer::JackTestServer(int sampleRate, int period) {
    // JACK servers of one user share a registry in shared memory, and starting several at once (ctest runs
    // test processes in parallel) can turn clients away. One server at a time, across processes.
    const std::string lockPath =
        (std::filesystem::temp_directory_path() / "quenmoor-jack-tests.lock").string();
    lockFd_ = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ >= 0)
        while (flock(lockFd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    name_ = "quenmoor-test-" + std::to_string(getpid()) + "-" + std::to_string(serverCounter.fetch_add(1));
    logPath_ = (std::filesystem::temp_directory_path() / (name_ + ".log")).string();
    if (const char* previous = std::getenv("JACK_DEFAULT_SERVER")) previousServer_ = previous;
    setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
    // No client of ours may start a server behind the test's back, and the dummy backend needs no device.
    setenv("JACK_NO_START_SERVER", "1", 1);
    setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);

    // Synchronous mode: the server waits for its clients to finish a cycle before it completes the cycle,
    // so a machine busy with other work slows the graph down rather than dropping a client's period.
    const std::vector<std::string> arguments = {
        "jackd",
        "-n",
        name_,
        "--no-realtime",
        "--sync",
        "-d",
        "dummy",
        "-r",
        std::to_string(sampleRate),
        "-p",
        std::to_string(period),
    };
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // The server ends with this process: a test process that crashes or is killed by ctest's time-out
    // would otherwise leave its server running, holding a slot of the shared registry that later tests'
    // servers then miss. Only async-signal-safe calls between fork and exec.
    const pid_t parent = getpid();
    const char* log = logPath_.c_str();
    pid_ = fork();
    if (pid_ == 0) {
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(notStarted);
        const int input = open("/dev/null", O_RDONLY);
        const int output = open(log, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (input < 0 || output < 0 || dup2(input, 0) < 0 || dup2(output, 1) < 0 || dup2(output, 2) < 0)
            _exit(notStarted);
        execvp("jackd", argv.data());
        _exit(notStarted);
    }
    if (pid_ < 0) {
        failure_ = "jackd could not be started: fork failed with error " + std::to_string(errno);
        return;
    }

    // Ready once a client sees the dummy backend's playback ports.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            failure_ = WIFEXITED(status) && WEXITSTATUS(status) == notStarted
                           ? "jackd could not be started (is the jackd2 package installed?)"
                           : "jackd exited before it served; its output:\n" + serverOutput();
            return;
        }
        const ToolResult listed = runTool({"jack_lsp"}, std::chrono::seconds(5));
        if (listed.exitCode == 0 && listed.output.find("system:playback_1") != std::string::npos) {
            running_ = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    failure_ = "jackd did not answer jack_lsp within 10 s; its output:\n" + serverOutput();
}

JackTestServer::~JackTestServer() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        if (!reap(pid_, std::chrono::seconds(5))) {
            kill(pid_, SIGKILL);
            reap(pid_, std::chrono::seconds(5));
        }
    }
    std::error_code ignored;
    std::filesystem::remove(logPath_, ignored);
    if (previousServer_)
        setenv("JACK_DEFAULT_SERVER", previousServer_->c_str(), 1);
    else
        unsetenv("JACK_DEFAULT_SERVER");
    if (lockFd_ >= 0) close(lockFd_); // releases the lock
}

int64_t JackTestServer::xrunCount() const {
    const std::string output = serverOutput();
    int64_t count = 0;
    const std::string late = "was not finished";
    for (size_t at = output.find(late); at != std::string::npos; at = output.find(late, at + 1))
        ++count;
    return count;
}

std::string JackTestServer::serverOutput() const {
    const std::vector<unsigned char> bytes = readFileBytes(logPath_);
    return std::string(bytes.begin(), bytes.end());
}

} // namespace QuenmoorTest
