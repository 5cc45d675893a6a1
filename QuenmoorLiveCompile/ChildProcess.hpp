#pragma once

// Child processes of the live compile service: the C++ compiler, the formatter and the toolchain lookups.
// Every child is started directly (posix_spawn, or fork and exec when its address space is limited; no
// shell) from an absolute path, with standard input from
// /dev/null, in a process group of its own, with SIGPIPE back at its default. Standard output and standard
// error are drained together until both end, and the child is always reaped. A child still running at the
// time-out is killed with its whole group (a compiler driver's own children included) and reaped; so is
// every child still running when the program quits (endRunningChildProcesses), since the program's end
// does not reach children in groups of their own.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace QuenmoorLiveCompile {

struct ChildProcessResult {
    /// The errno of a failed start, else 0.
    int spawnError = 0;
    /// The child was still running at the time-out and was killed.
    bool timedOut = false;
    /// The exit status; -1 when the child was killed by a signal or never started.
    int exitStatus = -1;
    std::string standardOutput;
    std::string standardError;

    bool started() const noexcept { return spawnError == 0; }
    bool exitedWithZero() const noexcept { return spawnError == 0 && !timedOut && exitStatus == 0; }
};

/// Runs `program` (a path, not searched on the PATH) with `arguments` (argv[1...]) and waits at most
/// `timeout`. Output beyond `outputLimit` bytes per stream is read and dropped. A non-zero
/// `addressSpaceLimit` bounds the child's address space (RLIMIT_AS, in bytes), which its own children
/// inherit: a time-out bounds a runaway child's time, this its memory. The "NAME=value" entries of
/// `environment` are added to the child's environment (in place of this process's values of those names),
/// and its own children inherit them.
ChildProcessResult runChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                                   std::chrono::milliseconds timeout, size_t outputLimit = 16 << 20,
                                   uint64_t addressSpaceLimit = 0,
                                   const std::vector<std::string>& environment = {});

/// A server child we talk to: its standard input and output are pipes (returned, close-on-exec, in
/// `toChild` and `fromChild`), its standard error goes to /dev/null. Returns the child's id, or -1 with
/// errno set when it cannot start.
int spawnServerProcess(const std::string& program, const std::vector<std::string>& arguments, int& toChild,
                       int& fromChild);

/// For a program that quits while other threads wait in runChildProcess: from now on no child starts
/// (runChildProcess reports ECANCELED), and every running child is sent SIGTERM with its whole group, so
/// that a compiler removes its own temporary files, then SIGKILL for what of the groups has not ended after
/// `grace`. Returns once each child has been reaped by the thread waiting for it and no process of their
/// groups runs (what a child started ends with it), or at most `grace` after the SIGKILL.
void endRunningChildProcesses(std::chrono::milliseconds grace);

/// Ends the processes of this user whose environment holds the entry `entry` ("NAME=value", as given to
/// runChildProcess), each with its process group: children that a program which was killed left running
/// in groups of their own, found by what their program marked them with rather than by what they name, so
/// that nothing else (an editor open on one of their files) is touched. SIGTERM first, so that a compiler
/// driver removes its temporary files, then SIGKILL for what has not ended after `grace`. Never this
/// process or its own group. Returns how many processes held the entry.
int endProcessesMarked(const std::string& entry, std::chrono::milliseconds grace);

/// Stops a child: SIGTERM, up to `grace` for it to end, then SIGKILL; always reaped.
void stopChildProcess(int pid, std::chrono::milliseconds grace);

/// True when `path` names a regular file that this process may execute.
bool isExecutableFile(const std::string& path);

/// Leading and trailing white space and line ends removed.
std::string trimmed(std::string_view text);

} // namespace QuenmoorLiveCompile
