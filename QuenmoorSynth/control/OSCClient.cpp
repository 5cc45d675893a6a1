/*
 * Encodes each message into a byte vector and queues a task that writes those bytes to a UDP
 * socket held by a Connection. Only the tasks on the serial queue open or use the descriptor, so
 * it needs no lock. Each task carries its own copies of host, port and bytes and a weak reference
 * to the Connection, so it never reaches back into the client.
 */
#include "QuenmoorSynth/control/OSCClient.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace QuenmoorSynth {

struct OSCClient::Connection {
    // Stays -1 until a connect succeeds, which is what makes open() try again after a failure.
    int fd = -1;
    ~Connection() {
        if (fd >= 0) ::close(fd);
    }

    /// Resolves and connects at the first send; a failure is tried again at the next one.
    bool open(const std::string& host, uint16_t port) {
        if (fd >= 0) return true;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_DGRAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* found = nullptr;
        const std::string service = std::to_string(port);
        if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return false;
        for (addrinfo* candidate = found; candidate != nullptr && fd < 0; candidate = candidate->ai_next) {
            const int socket =
                ::socket(candidate->ai_family, candidate->ai_socktype | SOCK_CLOEXEC, candidate->ai_protocol);
            if (socket < 0) continue;
            // Connecting a datagram socket only fixes its peer and sends nothing, so success does
            // not show that anyone listens. The first candidate that connects ends the loop
            // through fd.
            if (::connect(socket, candidate->ai_addr, candidate->ai_addrlen) == 0)
                fd = socket;
            else
                ::close(socket);
        }
        ::freeaddrinfo(found);
        return fd >= 0;
    }
};

OSCClient::OSCClient(std::string host, uint16_t port)
    : host_(std::move(host))
    , port_(port)
    , connection_(std::make_shared<Connection>())
    , sendQueue_("quenmoor.osc.client", QualityOfService::userInteractive) {}

OSCClient::~OSCClient() = default;

void OSCClient::send(const std::string& address, const std::vector<OSCArgument>& args) {
    send(OSCMessage(address, args));
}

void OSCClient::send(const OSCMessage& message) {
    std::vector<uint8_t> bytes = oscEncodeMessage(message.address, message.arguments);
    sendQueue_.async([weak = std::weak_ptr<Connection>(connection_), host = host_, port = port_,
                      bytes = std::move(bytes)] {
        // Locked for the whole task, so the descriptor cannot be closed between open() and the
        // send.
        const std::shared_ptr<Connection> connection = weak.lock();
        if (!connection || !connection->open(host, port)) return;
        // The outcome is not observed: UDP reports nothing dependable about delivery anyway.
        (void)::send(connection->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    });
}

} // namespace QuenmoorSynth
