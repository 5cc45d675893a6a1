#include "QuenmoorLiveCompile/ChildProcess.hpp"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/pidfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

extern char** environ;

namespace QuenmoorLiveCompile {

namespace {

/// The children runChildProcess is waiting for, each the leader of its own process group, so that a
/// program that quits while workers wait on compilers can end them with their groups. A child stays listed
/// until it is reaped: until then its id, and with it its group's, cannot name another process.
struct RunningChildren {
    std::mutex lock;
    std::condition_variable ended;
    std::vector<pid_t> children;
    /// Set for good when the program quits: no child starts any more.
    bool closed = false;

    /// Never destroyed: a compile or warm-up thread that is still running when the program exits (they are
    /// not joined) may list or reap a child after static objects are destroyed.
    static RunningChildren& shared() {
        static RunningChildren& running = *new RunningChildren;
        return running;
    }

    /// Waits for `child` to end without reaping it, then reaps it and takes it off the list; `status`
    /// receives its wait status.
    void reap(pid_t child, int& status) {
        siginfo_t info{};
        while (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        std::lock_guard guard(lock);
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        children.erase(std::remove(children.begin(), children.end(), child), children.end());
        ended.notify_all();
    }
};

void closeIfOpen(int& descriptor) {
    if (descriptor >= 0) close(descriptor);
    descriptor = -1;
}

/// This process's environment with the "NAME=value" entries of `additions` in place of its own values of
/// those names. The pointers point into `environ` and `additions`.
std::vector<char*> childEnvironment(const std::vector<std::string>& additions) {
    std::vector<char*> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const bool replaced =
            std::any_of(additions.begin(), additions.end(), [&](const std::string& addition) {
                const size_t name = addition.find('=');
                return name != std::string::npos && text.size() > name &&
                       text.substr(0, name + 1) == std::string_view(addition).substr(0, name + 1);
            });
        if (!replaced) entries.push_back(*entry);
    }
    for (const std::string& addition : additions)
        entries.push_back(const_cast<char*>(addition.c_str()));
    entries.push_back(nullptr);
    return entries;
}

/// Spawns `program` with the given file actions (consumed) in a process group of its own, with SIGPIPE back
/// at its default and no signal blocked, whatever this process set for itself. Returns posix_spawn's result.
int spawnInOwnGroup(const std::string& program, const std::vector<std::string>& arguments,
                    posix_spawn_file_actions_t& actions, pid_t& child, char** environment = environ) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t noMask;
    sigemptyset(&noMask);
    posix_spawnattr_setsigmask(&attributes, &noMask);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), environment);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return spawned;
}

/// The same start as spawnInOwnGroup with standard input from /dev/null and standard output and error on
/// `out` and `err`, and the address space limited, which posix_spawn cannot do: fork, then only
/// async-signal-safe calls in the child before exec. Returns 0 or the errno of the failed start.
int spawnLimited(const std::string& program, const std::vector<std::string>& arguments, int out, int err,
                 uint64_t addressSpaceLimit, char** environment, pid_t& child) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // The child reports a failed start through this pipe; a successful exec closes it unwritten.
    int report[2] = {-1, -1};
    if (pipe2(report, O_CLOEXEC) != 0) return errno;
    const rlimit limit{static_cast<rlim_t>(addressSpaceLimit), static_cast<rlim_t>(addressSpaceLimit)};
    child = fork();
    if (child < 0) {
        const int number = errno;
        closeIfOpen(report[0]), closeIfOpen(report[1]);
        return number;
    }
    if (child == 0) {
        int failure = 0;
        const int input = open("/dev/null", O_RDONLY);
        struct sigaction defaultAction {};
        defaultAction.sa_handler = SIG_DFL;
        sigset_t noMask;
        sigemptyset(&noMask);
        if (input < 0 || dup2(input, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || setpgid(0, 0) != 0 ||
            sigaction(SIGPIPE, &defaultAction, nullptr) != 0 ||
            sigprocmask(SIG_SETMASK, &noMask, nullptr) != 0 || setrlimit(RLIMIT_AS, &limit) != 0)
            failure = errno;
        if (failure == 0) {
            execve(program.c_str(), argv.data(), environment);
            failure = errno;
        }
        [[maybe_unused]] const ssize_t written = write(report[1], &failure, sizeof failure);
        _exit(127);
    }
    closeIfOpen(report[1]);
    int failure = 0;
    ssize_t got = 0;
    do {
        got = read(report[0], &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    closeIfOpen(report[0]);
    if (got == static_cast<ssize_t>(sizeof failure)) {
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        return failure != 0 ? failure : ECHILD;
    }
    return 0;
}

} // namespace

ChildProcessResult runChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                                   std::chrono::milliseconds timeout, size_t outputLimit,
                                   uint64_t addressSpaceLimit, const std::vector<std::string>& environment) {
    ChildProcessResult result;
    std::vector<char*> childEnvironmentEntries = childEnvironment(environment);
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        result.spawnError = errno;
        closeIfOpen(outPipe[0]), closeIfOpen(outPipe[1]);
        return result;
    }
    pid_t child = -1;
    int spawned = 0;
    RunningChildren& running = RunningChildren::shared();
    {
        // Started and listed in one step: a quit either finds the child or keeps it from starting.
        std::lock_guard guard(running.lock);
        if (running.closed) {
            spawned = ECANCELED;
        } else if (addressSpaceLimit > 0) {
            spawned = spawnLimited(program, arguments, outPipe[1], errPipe[1], addressSpaceLimit,
                                   childEnvironmentEntries.data(), child);
        } else {
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
            posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
            spawned = spawnInOwnGroup(program, arguments, actions, child, childEnvironmentEntries.data());
        }
        if (spawned == 0) running.children.push_back(child);
    }
    closeIfOpen(outPipe[1]);
    closeIfOpen(errPipe[1]);
    if (spawned != 0) {
        result.spawnError = spawned;
        closeIfOpen(outPipe[0]);
        closeIfOpen(errPipe[0]);
        return result;
    }

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char chunk[8192];
    while (outPipe[0] >= 0 || errPipe[0] >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            break;
        }
        pollfd descriptors[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
        const int ready = poll(descriptors, 2, int(std::min<int64_t>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (descriptors[i].fd < 0 || descriptors[i].revents == 0) continue;
            int& descriptor = i == 0 ? outPipe[0] : errPipe[0];
            std::string& sink = i == 0 ? result.standardOutput : result.standardError;
            const ssize_t got = read(descriptor, chunk, sizeof chunk);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) {
                closeIfOpen(descriptor);
                continue;
            }
            if (sink.size() < outputLimit)
                sink.append(chunk, std::min(size_t(got), outputLimit - sink.size()));
        }
    }
    closeIfOpen(outPipe[0]);
    closeIfOpen(errPipe[0]);

    int status = 0;
    if (!result.timedOut) {
        // Both streams ended; the child exits now or soon. Still bounded: a child that closed its output
        // and goes on running is killed at the deadline like any other.
        while (true) {
            siginfo_t info{};
            const int done = waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT);
            if (done == 0 && info.si_pid == child) break;
            if (done < 0 && errno != EINTR) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                result.timedOut = true;
                break;
            }
            usleep(2000);
        }
    }
    if (result.timedOut) {
        kill(-child, SIGKILL);
        kill(child, SIGKILL);
        running.reap(child, status);
        return result;
    }
    running.reap(child, status);
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    return result;
}

int spawnServerProcess(const std::string& program, const std::vector<std::string>& arguments, int& toChild,
                       int& fromChild) {
    int inPipe[2] = {-1, -1};
    int outPipe[2] = {-1, -1};
    if (pipe2(inPipe, O_CLOEXEC) != 0) return -1;
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        const int number = errno;
        closeIfOpen(inPipe[0]), closeIfOpen(inPipe[1]);
        errno = number;
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    const int spawned = spawnInOwnGroup(program, arguments, actions, child);
    closeIfOpen(inPipe[0]);
    closeIfOpen(outPipe[1]);
    if (spawned != 0) {
        closeIfOpen(inPipe[1]);
        closeIfOpen(outPipe[0]);
        errno = spawned;
        return -1;
    }
    toChild = inPipe[1];
    fromChild = outPipe[0];
    return child;
}

namespace {

/// True while a process of group `group` runs (its ended members, not yet reaped by whoever inherited
/// them, do not count).
bool groupHasRunningMembers(pid_t group) {
    if (kill(-group, 0) != 0) return false;
    DIR* processes = opendir("/proc");
    if (processes == nullptr) return true;
    bool found = false;
    while (const dirent* process = readdir(processes)) {
        const std::string_view name = process->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
        // /proc/<pid>/stat: "pid (name) state ppid pgrp ..."; the name may hold spaces and parentheses.
        std::ifstream stat("/proc/" + std::string(process->d_name) + "/stat");
        std::string text;
        if (!std::getline(stat, text)) continue;
        const size_t nameEnd = text.rfind(')');
        if (nameEnd == std::string::npos) continue;
        std::istringstream fields(text.substr(nameEnd + 1));
        char state = 0;
        long parent = 0;
        long processGroup = 0;
        if (!(fields >> state >> parent >> processGroup)) continue;
        if (processGroup == group && state != 'Z' && state != 'X') {
            found = true;
            break;
        }
    }
    closedir(processes);
    return found;
}

/// Waits until no process of `groups` runs, or until `deadline`; true when none runs.
bool waitForGroupsToEnd(const std::vector<pid_t>& groups, std::chrono::steady_clock::time_point deadline) {
    while (true) {
        if (std::none_of(groups.begin(), groups.end(), groupHasRunningMembers)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace

void endRunningChildProcesses(std::chrono::milliseconds grace) {
    RunningChildren& running = RunningChildren::shared();
    std::unique_lock guard(running.lock);
    running.closed = true;
    // Each child leads a group of its own: a compiler driver and the programs it started. A child ending
    // does not end them (they may ignore SIGTERM, or still be ending), so the quit waits for the groups.
    const std::vector<pid_t> groups = running.children;
    for (const pid_t group : groups)
        kill(-group, SIGTERM);
    const auto gone = [&] { return running.children.empty(); };
    const auto politeDeadline = std::chrono::steady_clock::now() + grace;
    const bool childrenEnded = running.ended.wait_until(guard, politeDeadline, gone);
    guard.unlock();
    if (waitForGroupsToEnd(groups, politeDeadline) && childrenEnded) return;
    guard.lock();
    for (const pid_t child : running.children)
        kill(child, SIGKILL);
    guard.unlock();
    for (const pid_t group : groups)
        if (groupHasRunningMembers(group)) kill(-group, SIGKILL);
    // Killed processes end at once; the children's waiting threads reap them.
    const auto killDeadline = std::chrono::steady_clock::now() + grace;
    guard.lock();
    running.ended.wait_until(guard, killDeadline, gone);
    guard.unlock();
    waitForGroupsToEnd(groups, killDeadline);
}

namespace {

/// The environment of process `pid`, its entries each ended by a NUL character; empty when unreadable (a
/// process of another user).
std::string environmentOf(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/environ";
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return {};
    std::string text;
    char chunk[4096];
    // Bounded by the system's argument space; a compiler's is a few kilobytes.
    while (text.size() < (size_t{4} << 20)) {
        const ssize_t got = read(descriptor, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(chunk, size_t(got));
    }
    close(descriptor);
    return text;
}

} // namespace

int endProcessesMarked(const std::string& entry, std::chrono::milliseconds grace) {
    // Entries are NUL-ended; the first has no NUL before it.
    const std::string marked = std::string(1, '\0') + entry + '\0';
    struct Found {
        int pidfd;
        pid_t group;
    };
    std::vector<Found> found;
    DIR* processes = opendir("/proc");
    if (processes == nullptr) return 0;
    const pid_t self = getpid();
    const pid_t ownGroup = getpgrp();
    while (const dirent* process = readdir(processes)) {
        char* end = nullptr;
        const long number = std::strtol(process->d_name, &end, 10);
        if (end == process->d_name || *end != '\0' || number <= 1 || number == self) continue;
        const pid_t pid = static_cast<pid_t>(number);
        // Held through a descriptor, the process cannot end and pass its id on unnoticed while it is read
        // and signalled.
        const int pidfd = pidfd_open(pid, 0);
        if (pidfd < 0) continue;
        const std::string environment = std::string(1, '\0') + environmentOf(pid);
        const pid_t group = getpgid(pid);
        if (entry.empty() || environment.find(marked) == std::string::npos || group <= 1 ||
            group == ownGroup || pidfd_send_signal(pidfd, 0, nullptr, 0) != 0) {
            close(pidfd);
            continue;
        }
        found.push_back({pidfd, group});
    }
    closedir(processes);

    for (const Found& process : found) {
        kill(-process.group, SIGTERM);
        pidfd_send_signal(process.pidfd, SIGTERM, nullptr, 0);
    }
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (const Found& process : found) {
        // A process descriptor turns readable when its process ends.
        pollfd ending{process.pidfd, POLLIN, 0};
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            const int ready = poll(&ending, 1, int(std::max<int64_t>(left.count(), 0)));
            if (ready >= 0 || errno != EINTR) break;
        }
        if (pidfd_send_signal(process.pidfd, 0, nullptr, 0) == 0 && (ending.revents & POLLIN) == 0) {
            kill(-process.group, SIGKILL);
            pidfd_send_signal(process.pidfd, SIGKILL, nullptr, 0);
        }
        close(process.pidfd);
    }
    return int(found.size());
}

void stopChildProcess(int pid, std::chrono::milliseconds grace) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    while (true) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) return;
        if (std::chrono::steady_clock::now() >= deadline) break;
        usleep(2000);
    }
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

bool isExecutableFile(const std::string& path) {
    struct stat info {};
    return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\v\f");
    return std::string(text.substr(first, last - first + 1));
}

} // namespace QuenmoorLiveCompile
