#include "QuenmoorSynth/control/OSCServer.hpp"

#include "QuenmoorSynth/control/HandlerFailureReport.hpp"

#include "QuenmoorSynth/engine/QuenmoorMessageContext.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace QuenmoorSynth {

namespace {

/// The largest UDP payload.
constexpr size_t datagramBytes = 65536;
static_assert(oscMaxQueuedBundleMessages < oscMaxQueuedMessages, "bundles must leave room for messages");

/// A bound, non-blocking UDP socket, or -errno.
int bindSocket(int family, uint16_t port, bool any) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    int result = 0;
    if (family == AF_INET6) {
        const int v6only = any ? 0 : 1; // every interface: IPv4 too, through mapped addresses
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = any ? in6addr_any : in6addr_loopback;
        result = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
        result = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    if (result != 0) {
        const int error = errno;
        ::close(fd);
        return -error;
    }
    return fd;
}

uint16_t boundPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

} // namespace

OSCServerError::OSCServerError(uint16_t port, int errorNumber)
    : Error("OSC server cannot listen on UDP port " + std::to_string(port) + ": " +
            std::strerror(errorNumber))
    , errorNumber_(errorNumber) {}

struct OSCServer::Listener {
    std::vector<int> sockets;
    int wake = -1;
    /// Read between datagrams: a flood that keeps the sockets full never holds up a stop.
    std::atomic<bool> stopping{false};
    std::thread thread;

    /// Wakes the listening thread and waits for it to end; the sockets stay bound.
    void join() {
        if (!thread.joinable()) return;
        stopping.store(true, std::memory_order_release);
        const uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
        thread.join();
    }

    ~Listener() {
        join();
        for (const int fd : sockets)
            ::close(fd);
        if (wake >= 0) ::close(wake);
    }
};

OSCServer::OSCServer(uint16_t port, std::shared_ptr<SynthesisEngine> engine, OSCListenScope scope)
    : port_(port)
    , scope_(scope)
    , engine_(std::move(engine))
    , backlog_({oscMaxQueuedPackets, oscMaxQueuedMessages, oscMaxQueuedBundleMessages, oscMaxQueuedBytes})
    , behindReport_(STDOUT_FILENO, std::chrono::seconds(1),
                    [](uint64_t count, const std::string& port) {
                        return "[Quenmoor] Warning: OSC handlers fell behind; " + std::to_string(count) +
                               " packets dropped (port " + port + ")";
                    })
    , largeBundleReport_(STDOUT_FILENO, std::chrono::seconds(1),
                         [](uint64_t count, const std::string& port) {
                             return "[Quenmoor] Warning: OSC bundles of more than " +
                                    std::to_string(oscMaxQueuedBundleMessages) +
                                    " messages dropped: " + std::to_string(count) + " (port " + port + ")";
                         })
    , malformedReport_(STDERR_FILENO, std::chrono::milliseconds(250),
                       [](uint64_t count, const std::string& error) {
                           std::string line = "[Quenmoor] OSC decode failed: " + error;
                           if (count > 1)
                               line += " (last of " + std::to_string(count) + " malformed packets)";
                           return line;
                       })
    , handlerFailedReport_(std::make_shared<ThrottledReport>(STDOUT_FILENO, std::chrono::seconds(1),
                                                             handlerFailureFormat("an OSC handler")))
    , handlerQueue_("quenmoor.osc.handlers", QualityOfService::userInteractive) {}

OSCServer::~OSCServer() {
    stop();
}

OSCHandlerToken OSCServer::addHandler(std::string address, Handler handler) {
    uint64_t current = nextTokenID_.load();
    uint64_t next = 0;
    do {
        QM_PRECONDITION(current != UINT64_MAX, "OSC handler tokens are used up");
        next = current + 1;
    } while (!nextTokenID_.compare_exchange_weak(current, next));
    const OSCHandlerToken token{next};
    std::lock_guard guard(lock_);
    handlers_.push_back(Entry{token, std::move(address), std::move(handler)});
    return token;
}

void OSCServer::removeHandler(OSCHandlerToken token) {
    std::lock_guard guard(lock_);
    std::erase_if(handlers_, [&](const Entry& entry) { return entry.token == token; });
}

void OSCServer::start() {
    std::lock_guard guard(listenerLock_);
    if (listener_) return;
    auto listener = std::make_unique<Listener>();
    const bool any = scope_ == OSCListenScope::allInterfaces;
    uint16_t port = port_.load();
    // IPv6 first; on a machine without it, IPv4 alone.
    const int families[2] = {any ? AF_INET6 : AF_INET, any ? AF_INET : AF_INET6};
    int firstError = 0;
    for (const int family : families) {
        const int fd = bindSocket(family, port, any);
        if (fd < 0) {
            // The first family decides; the second one is a bonus (a machine may lack IPv6).
            if (listener->sockets.empty() && firstError == 0) firstError = -fd;
            continue;
        }
        if (port == 0) port = boundPort(fd);
        listener->sockets.push_back(fd);
        if (any) break; // the dual-stack socket takes IPv4 as well
    }
    if (listener->sockets.empty() || (firstError == EADDRINUSE || firstError == EACCES)) {
        throw OSCServerError(port, firstError != 0 ? firstError : EADDRNOTAVAIL);
    }
    listener->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (listener->wake < 0) throw OSCServerError(port, errno);
    port_.store(port, std::memory_order_release);

    std::vector<pollfd> watched;
    for (const int fd : listener->sockets)
        watched.push_back(pollfd{fd, POLLIN, 0});
    watched.push_back(pollfd{listener->wake, POLLIN, 0});
    listener->thread = std::thread([this, watched, stopping = &listener->stopping]() mutable {
        pthread_setname_np(pthread_self(), SerialQueue::threadNameForLabel(listenerLabel).c_str());
        std::vector<uint8_t> buffer(datagramBytes);
        for (;;) {
            for (pollfd& entry : watched)
                entry.revents = 0;
            if (::poll(watched.data(), watched.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (watched.back().revents != 0) return; // stop()
            for (size_t i = 0; i + 1 < watched.size(); ++i) {
                if (watched[i].revents == 0) continue;
                for (;;) {
                    if (stopping->load(std::memory_order_acquire)) return;
                    const ssize_t received = ::recv(watched[i].fd, buffer.data(), buffer.size(), 0);
                    if (received < 0) break;     // drained (or an error the next poll shows again)
                    if (received == 0) continue; // an empty datagram carries nothing
                    receive(std::vector<uint8_t>(buffer.begin(), buffer.begin() + received));
                }
            }
            reportDroppedPackets();
        }
    });
    listener_ = std::move(listener);
}

void OSCServer::stop() {
    std::unique_ptr<Listener> listener;
    {
        std::lock_guard guard(listenerLock_);
        listener = std::move(listener_);
    }
    // What waits is dropped at once, so that no more of it starts while the listening thread finishes the
    // datagram it decodes; once that thread has ended nothing more is queued, and what it queued meanwhile is
    // dropped too.
    backlog_.discardQueued();
    if (listener) listener->join();
    backlog_.discardQueued();
    // The port is given back last, when nothing the server received can reach a handler any more.
    listener.reset();
}

void OSCServer::reportDroppedPackets() {
    // Every large bundle is also counted among the dropped packets; both grow on this thread only.
    const uint64_t behind = backlog_.droppedCount() - largeBundleReport_.total();
    if (behind == reportedDrops_) return;
    behindReport_.add(behind - reportedDrops_, std::to_string(port()));
    reportedDrops_ = behind;
}

namespace {
/// What the decoded messages of a packet hold: the weight that counts against oscMaxQueuedBytes.
size_t heldBytes(const std::vector<OSCMessage>& messages) {
    size_t bytes = messages.capacity() * sizeof(OSCMessage);
    for (const OSCMessage& message : messages)
        bytes += message.heldBytes() - sizeof(OSCMessage);
    return bytes;
}
} // namespace

void OSCServer::receive(std::vector<uint8_t> packet) {
    // What a packet will weigh is read off its bytes before it is decoded: decoding one that no queue takes,
    // or that finds the queue full, would cost the listening thread as much as handling it, a flood of such
    // packets all of its time. A packet whose frame is malformed goes on to the decoder, which says how.
    const bool bundle = oscIsBundle(packet);
    size_t leastMessages = 1;
    size_t leastBytes = packet.size();
    if (const std::optional<OSCPacketSurvey> survey = oscSurveyPacket(packet)) {
        if (bundle && survey->messages > oscMaxQueuedBundleMessages) {
            largeBundleReport_.add(1, std::to_string(port()));
            backlog_.countDrop();
            return;
        }
        leastMessages = std::max<size_t>(survey->messages, 1);
        leastBytes = std::max(leastBytes, survey->leastHeldBytes());
    }
    if (backlog_.wouldOverflow({leastMessages, bundle ? leastMessages : 0, leastBytes})) {
        backlog_.countDrop();
        return;
    }
    std::vector<OSCMessage> messages;
    try {
        if (bundle)
            messages = oscDecodeBundle(packet, 0);
        else
            messages.push_back(oscDecodeMessage(packet));
    } catch (const OSCDecodeError& error) {
        malformedReport_.add(1, error.what());
        return;
    }
    std::vector<Entry> handlers;
    {
        std::lock_guard guard(lock_);
        handlers = handlers_;
    }
    if (handlers.empty() || messages.empty()) return;
    // A bundle weighs every message it carries: thousands of them in one datagram must not pass as one. Nor
    // may bundles fill the queue: a flood of them is dropped, not the messages that follow it.
    const size_t count = messages.size();
    if (bundle && count > oscMaxQueuedBundleMessages) {
        largeBundleReport_.add(1, std::to_string(port()));
        backlog_.countDrop();
        return;
    }
    const std::optional<HandlerBacklog::Admission> admission =
        backlog_.admit({count, bundle ? count : 0, heldBytes(messages)});
    if (!admission) return;
    handlerQueue_.async([admission = *admission, messages = std::move(messages),
                         handlers = std::move(handlers), failures = handlerFailedReport_, engine = engine_] {
        const HandlerBacklog::Turn turn(admission);
        const QuenmoorMessageContext context(engine);
        for (const OSCMessage& message : messages) {
            // A stop since this packet was queued drops what is left of it.
            if (!turn.current()) return;
            for (const Entry& entry : handlers)
                if (oscAddressMatches(entry.address, message.address))
                    callHandler(*failures, [&] { entry.handler(message, context); });
        }
    });
}

} // namespace QuenmoorSynth
