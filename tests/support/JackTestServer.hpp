#pragma once

// A JACK server of the tests' own: jackd with the dummy backend (no sound card, not real-time) under a name
// no other test uses. The constructor points this process and the tools it starts at the server
// (JACK_DEFAULT_SERVER), starts it and waits until jack_lsp sees its physical ports; the destructor stops
// and reaps it and restores the environment. A server that cannot start is a test failure: running() is
// false and failure() says why, with the server's own output.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

namespace QuenmoorTest {

class JackTestServer {
public:
    JackTestServer(int sampleRate, int period);
    ~JackTestServer();
    JackTestServer(const JackTestServer&) = delete;
    JackTestServer& operator=(const JackTestServer&) = delete;

    bool running() const { return running_; }
    const std::string& failure() const { return failure_; }
    const std::string& name() const { return name_; }
    /// The server's process; -1 when none was started.
    pid_t pid() const { return pid_; }
    /// What the server has printed so far.
    std::string serverOutput() const;
    /// The cycles in which the server has reported a client late so far ("client = ... was not finished"):
    /// that period's frames never reached the ports downstream. On a machine busy with other work this
    /// happens whatever the clients do. (The dummy backend waking late, "JackTimedDriver::Process XRun",
    /// loses nothing and is not counted.)
    int64_t xrunCount() const;

private:
    std::string name_;
    std::string logPath_;
    pid_t pid_ = -1;
    bool running_ = false;
    std::string failure_;
    std::optional<std::string> previousServer_;
    /// Held for the server's lifetime: one test server at a time on this machine.
    int lockFd_ = -1;
};

} // namespace QuenmoorTest
