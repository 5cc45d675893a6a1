#include "tests/support/JackTestServer.hpp"

#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <string_view>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace QuenmoorTest {

namespace {

std::atomic<int> serverCounter{0};

/// The exit status of a child that could not become jackd.
constexpr int notStarted = 127;

/// How long a server may take to come up, and to end after SIGTERM, on a machine busy with other work.
constexpr std::chrono::seconds serverDeadline{60};

/// Waits up to `timeout` for the child to exit; true, with its status, when it was reaped.
bool reap(pid_t pid, std::chrono::milliseconds timeout, int& status) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return true;
        if (done < 0 && errno != EINTR) {
            status = 0;
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

/// Every test server of a run adds its name here, so that the check at the end of the run
/// (tools/check-jack-leftovers.py) looks at the servers of this build folder only.
void addToTheRunsList(const std::string& name) {
    const int list =
        open(QUENMOOR_BINARY_DIR "/jack-test-servers.txt", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (list < 0) return;
    const std::string line = name + "\n";
    // One write of a short line with O_APPEND: lines of test processes running at once do not mix.
    [[maybe_unused]] const ssize_t written = write(list, line.data(), line.size());
    close(list);
}

/// Runs tools/check-jack-leftovers.py on the servers so named: what they left, empty when nothing.
/// `removeFiles`: their sockets and semaphores go first (the servers have ended).
std::string checkLeftovers(const std::vector<std::string>& names, std::chrono::seconds wait,
                           bool removeFiles) {
    std::vector<std::string> arguments = {"/usr/bin/python3",
                                          QUENMOOR_SOURCE_DIR "/tools/check-jack-leftovers.py", "--wait",
                                          std::to_string(wait.count())};
    if (removeFiles) arguments.emplace_back("--remove");
    arguments.insert(arguments.end(), names.begin(), names.end());
    const ToolResult checked = runTool(arguments, wait + std::chrono::seconds(60));
    if (checked.exitCode == 0) return {};
    if (checked.exitCode == 1) return checked.output;
    return "tools/check-jack-leftovers.py did not run: " + checked.output;
}

} // namespace

JackTestServer::JackTestServer(int sampleRate, int period, Timing timing) {
    if (const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        test != nullptr && std::string_view(test->test_suite_name()).find("Jack") == std::string_view::npos)
        ADD_FAILURE() << "the test suite " << test->test_suite_name()
                      << " starts a JACK server but has no \"Jack\" in its name; ctest gives the JACK lock "
                         "and the check for leftover servers to such suites by that name "
                         "(tests/CMakeLists.txt)";
    // JACK servers of one user share a registry in shared memory, and starting several at once (ctest runs
    // test processes in parallel) can turn clients away. One server at a time, across processes.
    const std::string lockPath =
        (std::filesystem::temp_directory_path() / "quenmoor-jack-tests.lock").string();
    lockFd_ = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ >= 0)
        while (flock(lockFd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    name_ = "quenmoor-test-" + std::to_string(getpid()) + "-" + std::to_string(serverCounter.fetch_add(1));
    addToTheRunsList(name_);
    logPath_ = (std::filesystem::temp_directory_path() / (name_ + ".log")).string();
    std::error_code ignored;
    std::filesystem::remove(logPath_, ignored);
    if (const char* previous = std::getenv("JACK_DEFAULT_SERVER")) previousServer_ = previous;
    setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
    // No client of ours may start a server behind the test's back, and the dummy backend needs no device.
    setenv("JACK_NO_START_SERVER", "1", 1);
    setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);

    // Synchronous mode: the server waits for its clients to finish a cycle before it completes the cycle,
    // so a machine busy with other work slows the graph down rather than dropping a client's period.
    arguments_ = {"jackd", "-n", name_, "--no-realtime"};
    if (timing == Timing::waitsForClients) arguments_.emplace_back("--sync");
    for (const std::string& argument :
         {std::string("-d"), std::string("dummy"), std::string("-r"), std::to_string(sampleRate),
          std::string("-p"), std::to_string(period)})
        arguments_.push_back(argument);
    running_ = launch();
}

bool JackTestServer::launch() {
    std::vector<char*> argv;
    for (auto& argument : arguments_)
        argv.push_back(argument.data());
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
        const int output = open(log, O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (input < 0 || output < 0 || dup2(input, 0) < 0 || dup2(output, 1) < 0 || dup2(output, 2) < 0)
            _exit(notStarted);
        execvp("jackd", argv.data());
        _exit(notStarted);
    }
    if (pid_ < 0) {
        failure_ = "jackd could not be started: fork failed with error " + std::to_string(errno);
        return false;
    }

    // Ready once a client sees the dummy backend's playback ports.
    const auto deadline = std::chrono::steady_clock::now() + serverDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            diedUncleanly_ = WIFSIGNALED(status);
            failure_ = WIFEXITED(status) && WEXITSTATUS(status) == notStarted
                           ? "jackd could not be started (is the jackd2 package installed?)"
                           : "jackd exited before it served; its output:\n" + serverOutput();
            return false;
        }
        const ToolResult listed = runTool({"jack_lsp"}, std::chrono::seconds(10));
        if (listed.exitCode == 0 && listed.output.find("system:playback_1") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    failure_ = "jackd did not answer jack_lsp within " + std::to_string(serverDeadline.count()) +
               " s; its output:\n" + serverOutput();
    return false;
}

void JackTestServer::waitForClientsToLeave() const {
    // A client still attached when the server stops has to be cut off by it, which a busy machine can make
    // slow; the test's own clients are usually gone already, and a stuck one is not waited for long.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        const ToolResult listed = runTool({"jack_lsp"}, std::chrono::seconds(10));
        if (listed.exitCode != 0) return;
        std::istringstream lines(listed.output);
        bool others = false;
        for (std::string line; std::getline(lines, line) && !others;)
            others = !line.empty() && !line.starts_with("system:");
        if (!others) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

bool JackTestServer::stop() {
    if (pid_ <= 0) return !diedUncleanly_;
    int status = 0;
    // A server that died during the test is reaped as it is.
    bool ended = waitpid(pid_, &status, WNOHANG) == pid_;
    if (!ended) {
        kill(pid_, SIGTERM);
        ended = reap(pid_, serverDeadline, status);
    }
    if (!ended) {
        kill(pid_, SIGKILL);
        reap(pid_, serverDeadline, status);
    }
    pid_ = -1;
    return ended && WIFEXITED(status);
}

JackTestServer::~JackTestServer() {
    if (running_) waitForClientsToLeave();
    if (!stop()) {
        // The killed server's registry slot, socket and semaphores are still there. A server of the same
        // name takes over the slot of one whose process is gone, and ending cleanly removes all of it (and
        // the shared memory the killed one held): jackd's own clean-up, for this server's entries only.
        launch();
        stop();
    }
    // A client that hung until the server stopped can leave its semaphore even so: this server's own
    // files go; a registry slot still held is a failure.
    const std::string left = checkLeftovers({name_}, std::chrono::seconds(0), true);
    if (!left.empty()) ADD_FAILURE() << "the JACK test server " << name_ << " left:\n" << left;
    running_ = false;
    std::error_code ignored;
    std::filesystem::remove(logPath_, ignored);
    if (previousServer_)
        setenv("JACK_DEFAULT_SERVER", previousServer_->c_str(), 1);
    else
        unsetenv("JACK_DEFAULT_SERVER");
    if (lockFd_ >= 0) close(lockFd_); // releases the lock
}

bool JackTestServer::endsCleanly(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return false;
    int status = 0;
    if (!reap(pid_, timeout, status)) return false;
    pid_ = -1;
    const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    diedUncleanly_ = !clean;
    return clean;
}

std::string JackTestServer::leftovers(const std::vector<std::string>& names, std::chrono::seconds wait) {
    return checkLeftovers(names, wait, false);
}

namespace {
int64_t occurrences(const std::string& text, const std::string& part) {
    int64_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}
} // namespace

int64_t JackTestServer::xrunCount() const {
    return occurrences(serverOutput(), "was not finished");
}

int64_t JackTestServer::xrunCount(const std::string& client) const {
    return occurrences(serverOutput(), "client = " + client + " was not finished");
}

std::string JackTestServer::serverOutput() const {
    const std::vector<unsigned char> bytes = readFileBytes(logPath_);
    return std::string(bytes.begin(), bytes.end());
}

} // namespace QuenmoorTest
