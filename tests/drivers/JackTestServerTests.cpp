// The test JACK server ends with the test process that started it, also when that process never gets to
// stop it (a crash, ctest's time-out): left running, it would hold a slot of the registry the servers of
// later tests need.

#include "tests/support/JackTestServer.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr const char* childVariable = "QUENMOOR_JACK_SERVER_TEST_FD";

/// True once `pid` is no process, or one that has ended and waits to be reaped.
bool ended(pid_t pid) {
    if (kill(pid, 0) != 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string field;
    for (int i = 0; i < 3 && stat >> field; ++i) {
    }
    return field == "Z";
}

} // namespace

TEST(JackTestServer, EndsWithTheProcessThatStartedIt) {
    if (const char* fd = std::getenv(childVariable)) {
        // The child: starts a server, says its process, and ends without stopping it. The server must not
        // inherit the channel, or its reader would wait for it.
        fcntl(std::atoi(fd), F_SETFD, FD_CLOEXEC);
        QuenmoorTest::JackTestServer server(48000, 256);
        const std::string pid = std::to_string(server.running() ? server.pid() : -1) + "\n";
        const ssize_t written = write(std::atoi(fd), pid.data(), pid.size());
        _exit(written == static_cast<ssize_t>(pid.size()) ? 0 : 1);
    }

    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, channel[0]);
    setenv(childVariable, std::to_string(channel[1]).c_str(), 1);
    std::string filter = "--gtest_filter=JackTestServer.EndsWithTheProcessThatStartedIt";
    std::string self = "/proc/self/exe";
    std::vector<char*> argv = {self.data(), filter.data(), nullptr};
    pid_t child = -1;
    const int spawned = posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
    unsetenv(childVariable);
    posix_spawn_file_actions_destroy(&actions);
    close(channel[1]);
    ASSERT_EQ(spawned, 0);

    std::string said;
    char buffer[64];
    ssize_t got = 0;
    while (said.find('\n') == std::string::npos &&
           ((got = read(channel[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)))
        if (got > 0) said.append(buffer, static_cast<size_t>(got));
    close(channel[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child test process failed";
    const pid_t server = static_cast<pid_t>(std::atol(said.c_str()));
    if (server <= 0) GTEST_SKIP() << "no JACK server could be started here";

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ended(server) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const bool serverEnded = ended(server);
    if (!serverEnded) kill(server, SIGKILL);
    EXPECT_TRUE(serverEnded) << "jackd (process " << server << ") outlived the test process that started it";
}
