#pragma once

// A JACK server of the tests' own: jackd with the dummy backend (no sound card, not real-time) under a name
// no other test uses. The constructor points this process and the tools it starts at the server
// (JACK_DEFAULT_SERVER), starts it and waits until jack_lsp sees its physical ports; the destructor stops
// and reaps it and restores the environment. A server that cannot start is a test failure: running() is
// false and failure() says why, with the server's own output.
//
// The machine's JACK is left as it was found. Servers of one user share a registry with eight slots in
// /dev/shm, and a server that does not end cleanly keeps its slot, socket and semaphores there until they
// are removed by hand; seven such and no new server starts, the user's own included. So the destructor
// waits for the test's clients to leave, stops the server with SIGTERM and waits for it as long as a loaded
// machine needs; a server that had to be killed, or died, has its own entries removed (and only its own).
//
// A test that uses this server has "Jack" in its suite name: ctest runs those under one resource lock and
// checks after the run that none of their servers left an entry behind (tests/CMakeLists.txt). The
// constructor fails a test that does not follow that rule.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace QuenmoorTest {

class JackTestServer {
public:
    /// How the server treats a client that has not finished its period when the period is due.
    enum class Timing {
        /// The server waits for it: a machine busy with other work slows the graph down rather than
        /// dropping a client's period, so recordings of what the clients send stay whole.
        waitsForClients,
        /// The server goes on without it and reports the client late, as a server on a sound card does:
        /// for tests of whether a client keeps up.
        keepsTime,
    };

    JackTestServer(int sampleRate, int period, Timing timing = Timing::waitsForClients);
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
    /// For a server that was told to end (SIGTERM): waits up to `timeout` for it to end by itself and
    /// reaps it. True when it exited with status 0, having cleaned up; false when it died of a signal
    /// (the destructor then removes what it left) or still runs.
    bool endsCleanly(std::chrono::milliseconds timeout);
    /// The cycles in which the server has reported a client late so far ("client = ... was not finished"):
    /// that period's frames never reached the ports downstream. On a machine busy with other work this
    /// happens whatever the clients do. (The dummy backend waking late, "JackTimedDriver::Process XRun",
    /// loses nothing and is not counted.)
    int64_t xrunCount() const;
    /// The cycles in which the server has reported the client of that name late so far.
    int64_t xrunCount(const std::string& client) const;

    /// The entries in /dev/shm (registry slot, sockets, semaphores) of the servers so named, one line each,
    /// as tools/check-jack-leftovers.py names them; empty when nothing is left. `wait` gives a server that
    /// is still ending time to finish.
    static std::string leftovers(const std::vector<std::string>& names,
                                 std::chrono::seconds wait = std::chrono::seconds(0));

private:
    /// Starts jackd under name_ and waits until it serves; false, with failure_ said, when it does not.
    bool launch();
    /// Stops the server: SIGTERM and a wait, then SIGKILL. True when it ended by itself, cleanly.
    bool stop();
    /// Waits a while for every client but the server's own to close its ports.
    void waitForClientsToLeave() const;

    std::vector<std::string> arguments_;
    std::string name_;
    std::string logPath_;
    pid_t pid_ = -1;
    bool running_ = false;
    /// The server ended by a signal before it was stopped: it cleaned nothing up.
    bool diedUncleanly_ = false;
    std::string failure_;
    std::optional<std::string> previousServer_;
    /// Held for the server's lifetime: one test server at a time on this machine.
    int lockFd_ = -1;
};

} // namespace QuenmoorTest
