#pragma once

// OSCServer: receives OSC packets on a UDP port, decodes them (OSCCodec.hpp) and hands every message to each
// registered handler whose address pattern matches the message's address, with a QuenmoorMessageContext
// over the engine (its mutations run on the main thread).
//
// Threads. A listening thread ("quenmoor.osc.listener") waits on the sockets, reads each datagram and
// decodes it there; a packet that does not decode is dropped and counted. The count is reported on standard
// error at most four times a second by the process's report writer (ThrottledReport.hpp), never by the
// listening thread, so that a standard error nobody reads cannot stop the server: "[Quenmoor] OSC decode
// failed: " and the error, followed, when more than one packet failed since the previous line, by
// " (last of 5000 malformed packets)". The handler list is copied once per packet and the matching handlers
// run on the serial queue "quenmoor.osc.handlers": messages in decoding order (a bundle's in element
// order), and for each message every matching handler in registration order. Handlers may add and remove
// handlers; a handler added after a packet was decoded does not see it.
//
// Back-pressure (HandlerBacklog.hpp). Handlers slower than the packets arriving would let the queue grow
// without end, and a message would wait behind everything queued before it: at most oscMaxQueuedPackets
// packets, oscMaxQueuedMessages messages and oscMaxQueuedBytes bytes wait for the handlers, messages counted
// one by one so that a bundle weighs what it carries, and bytes counted as the decoded messages hold them (an
// "N", "T", "F" or "I" tag is one byte on the wire but a whole argument once decoded). Bundles may fill only
// oscMaxQueuedBundleMessages of the message bound, so that a flood of bundles leaves room for the single
// messages sent after it, and those wait behind at most oscMaxQueuedMessages messages. A packet that would
// take the queue past any bound is dropped whole and counted; so is a bundle of more than
// oscMaxQueuedBundleMessages messages, which no queue takes. The counts are reported on standard output at
// most once a second, by the report writer ("[Quenmoor] Warning: OSC handlers fell behind; 12 packets dropped
// (port 9000)", "[Quenmoor] Warning: OSC bundles of more than 768 messages dropped: 3 (port 9000)").
//
// What a packet weighs is read off its bytes before it is decoded, so that a flood of packets that no queue
// would take costs the listening thread a scan of each, not its decoding.
//
// Stopping. Once stop() (or the destructor) is called, what still waits for the handlers is dropped: a
// backlog of slow handlers would otherwise keep running long after the server was let go, and its destructor
// would wait for all of it. A handler already running finishes, and so does the decoding of the datagram
// under way; the listening thread reads no further datagram, however many wait.
//
// A handler that throws is counted and reported on standard output by the report writer ("[Quenmoor]
// Warning: an OSC handler failed: " and what it threw), at most once a second; the next handler still runs.
//
// Exposure. OSC carries no authentication, and a handler changes the engine, so the server listens on the
// loopback addresses (127.0.0.1 and ::1) unless the caller asks for every interface.

#include "QuenmoorSynth/control/HandlerBacklog.hpp"
#include "QuenmoorSynth/control/OSCCodec.hpp"
#include "QuenmoorSynth/platform/Error.hpp"
#include "QuenmoorSynth/platform/SerialQueue.hpp"
#include "QuenmoorSynth/platform/ThrottledReport.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace QuenmoorSynth {

class SynthesisEngine;
class QuenmoorMessageContext;

struct OSCHandlerToken {
    uint64_t id = 0;
    bool operator==(const OSCHandlerToken&) const = default;
};

/// Where the server listens.
enum class OSCListenScope {
    /// 127.0.0.1 and ::1: programs on this machine only.
    loopback,
    /// Every interface, IPv4 and IPv6: any host that can reach this one.
    allInterfaces,
};

/// A failure to listen: the socket call that failed and its errno value. what() reads "OSC server cannot
/// listen on UDP port 9000: Address already in use".
class OSCServerError : public Error {
public:
    OSCServerError(uint16_t port, int errorNumber);
    int errorNumber() const noexcept { return errorNumber_; }

private:
    int errorNumber_;
};

/// The most packets that wait for the handlers of one server, the most messages they may carry, how many of
/// those may come in bundles (and so the most messages of one bundle), and the most bytes their decoded
/// messages may hold (OSCMessage::heldBytes()). A message waits behind at most oscMaxQueuedMessages messages,
/// as it would behind a flood of single messages.
inline constexpr size_t oscMaxQueuedPackets = 1024;
inline constexpr size_t oscMaxQueuedMessages = 1024;
inline constexpr size_t oscMaxQueuedBundleMessages = 768;
inline constexpr size_t oscMaxQueuedBytes = size_t(4) << 20;

class OSCServer {
public:
    /// Called on "quenmoor.osc.handlers". A handler that throws is reported on standard output and the next
    /// handler still runs.
    using Handler = std::function<void(const OSCMessage&, const QuenmoorMessageContext&)>;

    /// Not listening yet. Port 0 lets the system choose a free port when the server starts.
    OSCServer(uint16_t port, std::shared_ptr<SynthesisEngine> engine,
              OSCListenScope scope = OSCListenScope::loopback);
    /// Stops listening and drops what still waits for the handlers; waits for a handler that is running.
    ~OSCServer();
    OSCServer(const OSCServer&) = delete;
    OSCServer& operator=(const OSCServer&) = delete;

    /// The UDP port; after a start with port 0, the one the system chose.
    uint16_t port() const noexcept { return port_.load(std::memory_order_acquire); }
    OSCListenScope scope() const noexcept { return scope_; }

    /// Registers a handler for an address pattern (matched by oscAddressMatches against each message's
    /// address); the first token is 1.
    OSCHandlerToken addHandler(std::string address, Handler handler);
    /// Removes every handler with that token; unknown tokens change nothing.
    void removeHandler(OSCHandlerToken token);

    /// Starts listening; a second start does nothing. Throws OSCServerError when the port cannot be bound
    /// (already in use, say).
    void start();
    /// Stops listening and drops the messages still waiting for the handlers (one running finishes). The
    /// handlers stay; a later start() listens again.
    void stop();

    const std::string& handlerQueueLabel() const noexcept { return handlerQueue_.label(); }
    /// Packets dropped so far: because the handlers were behind, or bundles too large for any queue.
    uint64_t droppedPacketCount() const noexcept { return backlog_.droppedCount(); }
    /// Of those, the bundles of more than oscMaxQueuedBundleMessages messages.
    uint64_t droppedLargeBundleCount() const noexcept { return largeBundleReport_.total(); }
    /// Handler calls that threw so far; reported on standard output at most once a second.
    uint64_t failedHandlerCount() const noexcept { return handlerFailedReport_->total(); }
    /// Packets that did not decode, so far.
    uint64_t malformedPacketCount() const noexcept { return malformedReport_.total(); }
    static constexpr const char* listenerLabel = "quenmoor.osc.listener";

private:
    struct Entry {
        OSCHandlerToken token;
        std::string address;
        Handler handler;
    };
    struct Listener;
    void receive(std::vector<uint8_t> packet);
    /// Listener thread: hands the drops counted since the last call to the report.
    void reportDroppedPackets();

    std::atomic<uint16_t> port_;
    const OSCListenScope scope_;
    std::shared_ptr<SynthesisEngine> engine_;
    std::mutex lock_;
    std::vector<Entry> handlers_;
    std::atomic<uint64_t> nextTokenID_{0};
    HandlerBacklog backlog_;
    ThrottledReport behindReport_;
    ThrottledReport largeBundleReport_;
    ThrottledReport malformedReport_;
    /// Shared with the handler tasks, which may outlive the server.
    std::shared_ptr<ThrottledReport> handlerFailedReport_;
    /// The listener thread's: the drops it handed to the report.
    uint64_t reportedDrops_ = 0;
    SerialQueue handlerQueue_;
    std::mutex listenerLock_;
    std::unique_ptr<Listener> listener_;
};

} // namespace QuenmoorSynth
