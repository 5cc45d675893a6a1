#pragma once

// OSCClient: sends OSC messages as UDP datagrams to one host and port. Messages are encoded on the caller's
// thread and sent, in call order, from the serial queue "quenmoor.osc.client", which resolves the host and
// connects a UDP socket at the first send and keeps it. Sending never blocks the caller and reports nothing:
// a host that does not resolve or a datagram that cannot leave is silent, as UDP is. Messages sent just
// before the client is destroyed still leave.

#include "QuenmoorSynth/control/OSCCodec.hpp"
#include "QuenmoorSynth/platform/SerialQueue.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace QuenmoorSynth {

class OSCClient {
public:
    /// `host` is a name or a numeric address; nothing is resolved or connected until the first send.
    OSCClient(std::string host, uint16_t port);
    ~OSCClient();
    OSCClient(const OSCClient&) = delete;
    OSCClient& operator=(const OSCClient&) = delete;

    void send(const std::string& address, const std::vector<OSCArgument>& args);
    void send(const OSCMessage& message);

    const std::string& host() const noexcept { return host_; }
    uint16_t port() const noexcept { return port_; }
    const std::string& sendQueueLabel() const noexcept { return sendQueue_.label(); }

private:
    struct Connection;
    std::string host_;
    uint16_t port_;
    std::shared_ptr<Connection> connection_;
    /// Destroyed first: the sends it still holds run while the connection exists.
    SerialQueue sendQueue_;
};

} // namespace QuenmoorSynth
