/*
 * Runs outside programs for tests and captures what they print, and provides the small file, text
 * and PATH helpers such tests need. A run spawns the program with its output on a pipe, drains
 * that pipe until end of file or the deadline, then reaps the child and fills in the result. The
 * helpers share no state, and failures come back as an exit code of -1, an empty value or false.
 */
#include "tests/support/OutsideTools.hpp"
#include "tests/support/MachineTimeScale.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace QuenmoorTest {

ToolResult runTool(const std::vector<std::string>& arguments, std::chrono::seconds timeout) {
    ToolResult result;
    if (arguments.empty()) return result;
    int pipeEnds[2];
    // Close-on-exec keeps both original pipe ends out of the program; the copies made by dup2 as
    // descriptors 1 and 2 lack the flag and survive.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 2);
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t child = -1;
    const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end has to go, or read would never report end of file after the program
    // exits.
    close(pipeEnds[1]);
    if (spawned != 0) {
        close(pipeEnds[0]);
        return result;
    }
    // A busy machine runs every tool slower: the deadline grows with its load.
    const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    bool timedOut = false;
    char chunk[4096];
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd descriptor{pipeEnds[0], POLLIN, 0};
        // Each wait is capped at one second and the remaining time is then worked out afresh: 2500
        // ms left gives waits of about 1000, 1000 and 500 ms.
        const int ready = poll(&descriptor, 1, int(std::min<int64_t>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        const ssize_t got = read(pipeEnds[0], chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        result.output.append(chunk, size_t(got));
    }
    close(pipeEnds[0]);
    // The kill comes before the wait, which would otherwise block on a program that is still
    // running. The child is not yet reaped, so its pid cannot belong to another process.
    if (timedOut) kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // After a time-out or a death by signal the code stays -1, but the output read so far is kept.
    if (!timedOut && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

std::map<std::string, std::string> keyValueLines(const std::string& text, char separator) {
    std::map<std::string, std::string> values;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        // Only the first separator splits, so "a = b=c" gives key "a" and value "b=c"; a line
        // without one is skipped.
        const size_t at = line.find(separator);
        if (at != std::string::npos) {
            auto trim = [](std::string s) {
                const auto first = s.find_first_not_of(" \t\r");
                const auto last = s.find_last_not_of(" \t\r");
                return first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
            };
            values.emplace(trim(line.substr(0, at)), trim(line.substr(at + 1)));
        }
        start = end + 1;
    }
    return values;
}

TemporaryFolder::TemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quenmoor-test-XXXXXX").string();
    // mkdtemp writes the chosen name into pattern itself. On failure path_ stays empty, and the
    // destructor then removes nothing.
    if (mkdtemp(pattern.data())) path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::vector<unsigned char> readFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFileBytes(const std::filesystem::path& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

bool onPath(const std::string& program) {
    std::stringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
    for (std::string folder; std::getline(path, folder, ':');)
        if (!folder.empty() && std::filesystem::exists(std::filesystem::path(folder) / program)) return true;
    return false;
}

} // namespace QuenmoorTest
