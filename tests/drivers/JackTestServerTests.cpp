// The test JACK server ends with the test process that started it, also when that process never gets to
// stop it (a crash, ctest's time-out): left running, it would hold a slot of the registry the servers of
// later tests need. And however it ends, it leaves no entry of its own in /dev/shm, and touches no other's.

#include "tests/support/JackTestServer.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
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

/// Waits, generously, until ended(pid).
bool waitUntilEnded(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ended(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return ended(pid);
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

    const bool serverEnded = waitUntilEnded(server);
    if (!serverEnded) kill(server, SIGKILL);
    EXPECT_TRUE(serverEnded) << "jackd (process " << server << ") outlived the test process that started it";
}

namespace {

/// An entry in /dev/shm shaped like one of a server whose name begins like `name`'s; removed when done.
struct Decoy {
    std::filesystem::path path;
    explicit Decoy(const std::string& entry)
        : path(std::filesystem::path("/dev/shm") / entry) {
        std::ofstream(path) << "not a server's";
    }
    ~Decoy() {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
};

} // namespace

TEST(JackTestServer, LeavesNoEntryOfItsOwnBehindHoweverItEnds) {
    struct Case {
        const char* how;
        /// Sent to the server during the test; 0: it is stopped at the end as usual.
        int signal;
        /// A client hung until the end, which can leave the semaphore the server made for it.
        bool clientHung;
    };
    for (const Case c : {Case{"stopped", 0, false}, Case{"killed", SIGKILL, false},
                         Case{"stopped with a client hanging", 0, true}}) {
        SCOPED_TRACE(c.how);
        std::string name;
        std::optional<Decoy> socket;
        std::optional<Decoy> semaphore;
        {
            QuenmoorTest::JackTestServer server(48000, 256);
            ASSERT_TRUE(server.running()) << server.failure();
            name = server.name();
            ASSERT_NE(QuenmoorTest::JackTestServer::leftovers({name}), "")
                << "the check sees no running server";
            const std::string uid = std::to_string(getuid());
            socket.emplace("jack_" + name + "x_" + uid + "_0");
            semaphore.emplace("jack_sem." + uid + "_" + name + "x_system");
            if (c.clientHung) std::ofstream("/dev/shm/jack_sem." + uid + "_" + name + "_hung") << "";
            if (c.signal != 0) {
                ASSERT_EQ(kill(server.pid(), c.signal), 0);
                // Ended without its clean-up, it keeps its registry slot (unreaped, its pid is still taken).
                ASSERT_TRUE(waitUntilEnded(server.pid()));
                EXPECT_NE(QuenmoorTest::JackTestServer::leftovers({name}), "");
            }
        }
        EXPECT_EQ(QuenmoorTest::JackTestServer::leftovers({name}, std::chrono::seconds(10)), "");
        EXPECT_TRUE(std::filesystem::exists(socket->path)) << "another server's socket was removed";
        EXPECT_TRUE(std::filesystem::exists(semaphore->path)) << "another server's semaphore was removed";
    }
}
