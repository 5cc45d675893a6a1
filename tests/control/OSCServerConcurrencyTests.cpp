// The OSC server and client over real UDP on the loopback interface, with liblo's oscsend and oscdump as
// the peers, and hand-made datagrams where oscsend cannot go (bundles, malformed packets).

#include "ControlTestSupport.hpp"
#include "QuenmoorSynth/control/OSCClient.hpp"
#include "QuenmoorSynth/control/OSCServer.hpp"
#include "QuenmoorSynth/engine/QuenmoorMessageContext.hpp"
#include "tests/support/EngineTestSupport.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <pthread.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace QuenmoorSynth;
using ControlTest::waitUntil;

namespace {

/// Handler calls in the order they happened: which handler, which address.
struct Calls {
    std::mutex lock;
    std::vector<std::pair<std::string, OSCMessage>> calls;
    std::vector<std::string> threads;

    OSCServer::Handler handler(std::string name) {
        return [this, name](const OSCMessage& message, const QuenmoorMessageContext&) {
            char thread[16] = {};
            pthread_getname_np(pthread_self(), thread, sizeof thread);
            std::lock_guard guard(lock);
            calls.emplace_back(name, message);
            threads.emplace_back(thread);
        };
    }
    std::vector<std::pair<std::string, std::string>> addresses() {
        std::lock_guard guard(lock);
        std::vector<std::pair<std::string, std::string>> result;
        for (const auto& [name, message] : calls)
            result.emplace_back(name, message.address);
        return result;
    }
    size_t count() {
        std::lock_guard guard(lock);
        return calls.size();
    }
};

using Addresses = std::vector<std::pair<std::string, std::string>>;

/// The counts in every line of `output` that begins with `warning` and names `port`, added up: the reports of
/// servers of earlier tests may still be written meanwhile.
uint64_t reportedCount(const std::string& output, const std::string& warning, uint16_t port) {
    const std::string portNote = " (port " + std::to_string(port) + ")\n";
    uint64_t total = 0;
    for (size_t at = output.find(warning); at != std::string::npos; at = output.find(warning, at + 1)) {
        const size_t end = output.find('\n', at);
        if (end == std::string::npos ||
            output.compare(end + 1 - portNote.size(), portNote.size(), portNote) != 0)
            continue;
        total += std::stoull(output.substr(at + warning.size()));
    }
    return total;
}

/// The bytes the kernel holds unread for the UDP sockets bound to `port`, IPv4 and IPv6, as /proc lists
/// them (the local address and port, then the send and receive queues, in hexadecimal).
size_t unreadBytesOnPort(uint16_t port) {
    size_t total = 0;
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream lines(table);
        std::string line;
        std::getline(lines, line); // the heading
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            fields >> slot >> local >> remote >> state >> queues;
            const size_t portAt = local.rfind(':');
            const size_t receiveAt = queues.find(':');
            if (portAt == std::string::npos || receiveAt == std::string::npos ||
                std::stoul(local.substr(portAt + 1), nullptr, 16) != port)
                continue;
            total += std::stoul(queues.substr(receiveAt + 1), nullptr, 16);
        }
    }
    return total;
}

/// A UDP socket of the test's own on the loopback interface.
class Datagrams {
public:
    Datagrams() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        timeval timeout{20, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~Datagrams() { close(fd_); }
    uint16_t port() const {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }
    void sendTo(uint16_t port, const std::vector<uint8_t>& bytes) const {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    /// One datagram, or nothing after 20 s.
    std::vector<uint8_t> receive() const {
        std::vector<uint8_t> bytes(65536);
        const ssize_t received = recv(fd_, bytes.data(), bytes.size(), 0);
        bytes.resize(received > 0 ? static_cast<size_t>(received) : 0);
        return bytes;
    }

private:
    int fd_ = -1;
};

std::vector<uint8_t> bundleOf(const std::vector<std::vector<uint8_t>>& elements) {
    std::vector<uint8_t> bytes(oscBundlePrefix().begin(), oscBundlePrefix().end());
    bytes.insert(bytes.end(), {0, 0, 0, 0, 0, 0, 0, 1});
    for (const auto& element : elements) {
        const auto n = static_cast<uint32_t>(element.size());
        bytes.insert(bytes.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        bytes.insert(bytes.end(), element.begin(), element.end());
    }
    return bytes;
}

TEST(OSCServerConcurrency, OscsendReachesEveryHandlerWhosePatternMatches) {
    if (!ControlTest::haveProgram("oscsend")) GTEST_SKIP() << "oscsend (liblo-tools) is missing";
    OSCServer server(0, EngineTest::makeEngine());
    Calls calls;
    server.addHandler("/a", calls.handler("a"));
    server.addHandler("/*", calls.handler("star"));
    server.addHandler("/synth/{freq,amp}", calls.handler("synth"));
    server.start();
    const std::string port = std::to_string(server.port());
    ASSERT_EQ(QuenmoorTest::runTool({"oscsend", "127.0.0.1", port, "/a", "i", "1"}).exitCode, 0);
    ASSERT_TRUE(waitUntil([&] { return calls.count() == 2; }));
    ASSERT_EQ(QuenmoorTest::runTool({"oscsend", "127.0.0.1", port, "/synth/amp", "f", "0.5"}).exitCode, 0);
    ASSERT_TRUE(waitUntil([&] { return calls.count() == 3; }));
    ASSERT_EQ(QuenmoorTest::runTool({"oscsend", "127.0.0.1", port, "/synth/pan", "f", "0.5"}).exitCode, 0);
    ASSERT_EQ(QuenmoorTest::runTool({"oscsend", "127.0.0.1", port, "/b"}).exitCode, 0);
    ASSERT_TRUE(waitUntil([&] { return calls.count() == 4; }));
    EXPECT_EQ(calls.addresses(),
              (Addresses{{"a", "/a"}, {"star", "/a"}, {"synth", "/synth/amp"}, {"star", "/b"}}));
    std::lock_guard guard(calls.lock);
    EXPECT_EQ(calls.calls[2].second, OSCMessage("/synth/amp", {OSCArgument::float32(0.5f)}));
    EXPECT_EQ(server.handlerQueueLabel(), "quenmoor.osc.handlers");
    for (const std::string& thread : calls.threads)
        EXPECT_EQ(thread, SerialQueue::threadNameForLabel("quenmoor.osc.handlers"));
}

TEST(OSCServerConcurrency, AnUndecodablePacketIsReportedAndDropped) {
    if (!ControlTest::haveProgram("oscsend")) GTEST_SKIP() << "oscsend (liblo-tools) is missing";
    OSCServer server(0, EngineTest::makeEngine());
    Calls calls;
    server.addHandler("/*", calls.handler("star"));
    server.start();
    const std::string port = std::to_string(server.port());
    ControlTest::CapturedDescriptor captured(STDERR_FILENO);
    const auto printed = [&](const std::string& line) {
        return captured.text().find(line) != std::string::npos;
    };
    // A 64-bit integer, which this codec does not read. A failure alone since the last line is reported as it
    // is; the report writer writes a few lines a second at most.
    ASSERT_EQ(QuenmoorTest::runTool({"oscsend", "127.0.0.1", port, "/x", "h", "5"}).exitCode, 0);
    const std::string unknownTag = "[Quenmoor] OSC decode failed: unknownTypeTag(\"h\")\n";
    EXPECT_TRUE(waitUntil([&] { return printed(unknownTag); })) << captured.text();
    Datagrams peer;
    peer.sendTo(server.port(), bundleOf({oscEncodeMessage("/in-bad-bundle", {}), {'/', 'b', 'a', 'd'}}));
    peer.sendTo(server.port(), oscEncodeMessage("/after", {}));
    ASSERT_TRUE(waitUntil([&] { return calls.count() == 1; }));
    const std::string truncated = "[Quenmoor] OSC decode failed: insufficientData\n";
    EXPECT_TRUE(waitUntil([&] { return printed(truncated); })) << captured.text();
    EXPECT_EQ(server.malformedPacketCount(), 2u);
    // Nothing of the broken bundle reached the handlers; the packet after it did.
    EXPECT_EQ(calls.addresses(), (Addresses{{"star", "/after"}}));
}

TEST(OSCServerConcurrency, ABundleReachesTheHandlersInElementOrderAndDatagramsInSendingOrder) {
    OSCServer server(0, EngineTest::makeEngine());
    Calls calls;
    server.addHandler("/*", calls.handler("star"));
    server.addHandler("/2", calls.handler("two"));
    server.start();
    Datagrams peer;
    peer.sendTo(server.port(), bundleOf({oscEncodeMessage("/1", {}), oscEncodeMessage("/2", {}),
                                         bundleOf({oscEncodeMessage("/3", {OSCArgument::int32(3)})})}));
    peer.sendTo(server.port(), oscEncodeMessage("/4", {}));
    peer.sendTo(server.port(), oscEncodeMessage("/5", {}));
    ASSERT_TRUE(waitUntil([&] { return calls.count() == 6; }));
    EXPECT_EQ(
        calls.addresses(),
        (Addresses{
            {"star", "/1"}, {"star", "/2"}, {"two", "/2"}, {"star", "/3"}, {"star", "/4"}, {"star", "/5"}}));
}

TEST(OSCServerConcurrency, TokensStartAndStop) {
    OSCServer server(0, EngineTest::makeEngine());
    Calls calls;
    EXPECT_EQ(server.addHandler("/x", calls.handler("1")).id, 1u);
    const OSCHandlerToken two = server.addHandler("/x", calls.handler("2"));
    EXPECT_EQ(two.id, 2u);
    EXPECT_EQ(server.addHandler("/x", calls.handler("3")).id, 3u);
    server.removeHandler(two);
    server.removeHandler(OSCHandlerToken{99});
    server.start();
    const uint16_t port = server.port();
    ASSERT_NE(port, 0);
    server.start(); // a second start keeps the one listener
    EXPECT_EQ(server.port(), port);
    Datagrams peer;
    peer.sendTo(port, oscEncodeMessage("/x", {}));
    ASSERT_TRUE(waitUntil([&] { return calls.count() == 2; }));
    EXPECT_EQ(calls.addresses(), (Addresses{{"1", "/x"}, {"3", "/x"}}));

    // The port is ours while we listen.
    OSCServer rival(port, EngineTest::makeEngine());
    try {
        rival.start();
        ADD_FAILURE() << "two servers on one port";
    } catch (const OSCServerError& error) {
        EXPECT_EQ(error.errorNumber(), EADDRINUSE) << error.what();
    }

    server.stop();
    server.stop();
    peer.sendTo(port, oscEncodeMessage("/x", {})); // nobody listens
    server.start();
    EXPECT_EQ(server.port(), port);
    peer.sendTo(port, oscEncodeMessage("/x", {OSCArgument::int32(2)}));
    ASSERT_TRUE(waitUntil([&] { return calls.count() == 4; }));
    std::lock_guard guard(calls.lock);
    EXPECT_EQ(calls.calls[3].second, OSCMessage("/x", {OSCArgument::int32(2)}));
}

/// The local addresses (hex, as the kernel lists them) of the UDP sockets bound to `port`.
std::vector<std::string> boundAddresses(uint16_t port) {
    std::vector<std::string> addresses;
    char portText[8];
    std::snprintf(portText, sizeof portText, ":%04X", port);
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
        const auto bytes = QuenmoorTest::readFileBytes(table);
        std::istringstream lines(std::string(bytes.begin(), bytes.end()));
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local;
            fields >> slot >> local;
            if (local.size() > 5 && local.substr(local.size() - 5) == portText)
                addresses.push_back(local.substr(0, local.size() - 5));
        }
    }
    return addresses;
}

TEST(OSCServerConcurrency, ListensOnLoopbackUnlessAskedForEveryInterface) {
    OSCServer local(0, EngineTest::makeEngine());
    local.start();
    EXPECT_EQ(local.scope(), OSCListenScope::loopback);
    const std::vector<std::string> loopback = boundAddresses(local.port());
    ASSERT_FALSE(loopback.empty());
    for (const std::string& address : loopback)
        EXPECT_TRUE(address == "0100007F" || address == "00000000000000000000000001000000") << address;

    OSCServer everywhere(0, EngineTest::makeEngine(), OSCListenScope::allInterfaces);
    Calls calls;
    everywhere.addHandler("/*", calls.handler("star"));
    everywhere.start();
    const std::vector<std::string> wildcard = boundAddresses(everywhere.port());
    ASSERT_EQ(wildcard.size(), 1u);
    EXPECT_EQ(wildcard[0].find_first_not_of('0'), std::string::npos) << wildcard[0];
    // One dual-stack socket: IPv4 senders reach it too.
    Datagrams peer;
    peer.sendTo(everywhere.port(), oscEncodeMessage("/v4", {}));
    ASSERT_TRUE(waitUntil([&] { return calls.count() == 1; }));
}

TEST(OSCServerConcurrency, OscdumpReceivesWhatTheClientSends) {
    if (!ControlTest::haveProgram("oscdump")) GTEST_SKIP() << "oscdump (liblo-tools) is missing";
    uint16_t port = 0;
    {
        Datagrams free; // a port nobody uses, handed to oscdump
        port = free.port();
    }
    ControlTest::BackgroundProgram dump({"oscdump", "-L", std::to_string(port)});
    ASSERT_TRUE(dump.started());
    OSCClient client("127.0.0.1", port);
    EXPECT_EQ(client.sendQueueLabel(), "quenmoor.osc.client");
    // oscdump may not be listening yet: send until it prints.
    ASSERT_TRUE(waitUntil([&] {
        client.send("/freq", {OSCArgument::float32(440)});
        client.send(OSCMessage("/ping", {}));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return dump.output().find("/ping") != std::string::npos;
    })) << dump.output();
    const std::string output = dump.output();
    EXPECT_NE(output.find("/freq f 440.000000"), std::string::npos) << output;
    // An argument-less message: the address and nothing after it on its line.
    const size_t ping = output.find("/ping");
    const size_t lineEnd = output.find('\n', ping);
    ASSERT_NE(lineEnd, std::string::npos) << output;
    EXPECT_EQ(output.substr(ping, lineEnd - ping).find_first_not_of(' ', 5), std::string::npos) << output;
}

TEST(OSCServerConcurrency, TheClientSendsOneDatagramPerMessageInCallOrder) {
    Datagrams receiver;
    {
        OSCClient client("localhost", receiver.port());
        client.send("/none", {});
        client.send("/two", {OSCArgument::string("a"), OSCArgument::impulse()});
    } // released right after sending: what was sent still leaves
    const std::vector<uint8_t> first = receiver.receive();
    EXPECT_EQ(first, (std::vector<uint8_t>{'/', 'n', 'o', 'n', 'e', 0, 0, 0, ',', 0, 0, 0}));
    EXPECT_EQ(oscDecodeMessage(receiver.receive()),
              OSCMessage("/two", {OSCArgument::string("a"), OSCArgument::impulse()}));
    // A host that does not resolve is silent.
    OSCClient nowhere("no-such-host.invalid", 9);
    nowhere.send("/x", {});
}

} // namespace

TEST(OSCServerConcurrency, AFloodAgainstASlowHandlerIsBoundedDroppedAndReported) {
    OSCServer server(0, EngineTest::makeEngine());
    std::atomic<bool> release{false};
    std::atomic<size_t> handled{0};
    std::atomic<bool> lastHandled{false};
    server.addHandler("/flood", [&](const OSCMessage& message, const QuenmoorMessageContext&) {
        while (!release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (message.arguments == std::vector<OSCArgument>{OSCArgument::int32(2)})
            lastHandled = true;
        else
            ++handled;
    });
    server.start();
    ControlTest::CapturedDescriptor output(STDOUT_FILENO);
    Datagrams peer;
    const std::vector<uint8_t> packet = oscEncodeMessage("/flood", {OSCArgument::int32(1)});
    // The handler holds the first packet; the rest queue up to the bound and are dropped beyond it.
    ASSERT_TRUE(waitUntil(
        [&] {
            for (int i = 0; i < 200; ++i)
                peer.sendTo(server.port(), packet);
            return server.droppedPacketCount() > 0;
        },
        std::chrono::seconds(60)));
    // What the flood left unread in the socket would find room once the handler is let go, and be handled
    // beyond the bound: the receiving thread takes all of it (queueing or dropping each packet) first.
    ASSERT_TRUE(waitUntil([&] { return unreadBytesOnPort(server.port()) == 0; }, std::chrono::seconds(60)));
    release = true;
    // Once the queue has room again, a packet is taken and handled after everything queued before it.
    ASSERT_TRUE(waitUntil(
        [&] {
            peer.sendTo(server.port(), oscEncodeMessage("/flood", {OSCArgument::int32(2)}));
            return lastHandled.load();
        },
        std::chrono::seconds(60)));
    EXPECT_GT(handled.load(), 0u);
    EXPECT_LE(handled.load(), oscMaxQueuedPackets);
    // The drops are reported, at most once a second, until all of them have been.
    const std::string warning = "[Quenmoor] Warning: OSC handlers fell behind; ";
    EXPECT_TRUE(waitUntil(
        [&] { return reportedCount(output.text(), warning, server.port()) == server.droppedPacketCount(); },
        std::chrono::seconds(30)))
        << output.text();
    EXPECT_NE(output.text().find(" packets dropped (port "), std::string::npos) << output.text();
}

namespace {

/// A handler for every address that holds the first message it is given until released, then counts the
/// messages to /f and to /m.
struct HeldHandler {
    std::atomic<bool> release{false};
    std::atomic<size_t> entered{0};
    std::atomic<size_t> floods{0};
    std::atomic<size_t> marks{0};

    /// Releases the handler when it leaves scope. Declared after the server, it lets go of a message that a
    /// failed assertion left held before the server's end waits for the handler to return.
    struct ReleaseAtEnd {
        HeldHandler& held;
        ~ReleaseAtEnd() { held.release = true; }
    };

    OSCServer::Handler handler() {
        return [this](const OSCMessage& message, const QuenmoorMessageContext&) {
            ++entered;
            while (!release.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ++(message.address == "/m" ? marks : floods);
        };
    }
};

constexpr size_t messagesPerBundle = 100;

/// Sends bundles of messagesPerBundle messages to /f (12 bytes each, 1 216 bytes a datagram) until the
/// server drops one, then waits until it has taken or dropped all that the socket holds.
bool fillQueueWithBundles(OSCServer& server, const Datagrams& peer) {
    const std::vector<uint8_t> bundle =
        bundleOf(std::vector<std::vector<uint8_t>>(messagesPerBundle, oscEncodeMessage("/f", {})));
    return waitUntil(
               [&] {
                   for (int i = 0; i < 8; ++i)
                       peer.sendTo(server.port(), bundle);
                   return server.droppedPacketCount() > 0;
               },
               std::chrono::seconds(60)) &&
           waitUntil([&] { return unreadBytesOnPort(server.port()) == 0; }, std::chrono::seconds(60));
}

/// Starts the server with the held handler on every address and fills its queue as above.
bool startWithABacklog(OSCServer& server, HeldHandler& held, const Datagrams& peer) {
    server.addHandler("/*", held.handler());
    server.start();
    return fillQueueWithBundles(server, peer);
}

/// Sends messages to /m until the handler has counted one.
bool markHandled(const OSCServer& server, const Datagrams& peer, const HeldHandler& held) {
    return waitUntil(
        [&] {
            peer.sendTo(server.port(), oscEncodeMessage("/m", {}));
            return held.marks.load() > 0;
        },
        std::chrono::seconds(60));
}

/// Whether this process can bind the UDP port on 127.0.0.1, that is, whether the server has given it back.
bool portIsFree(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return bound;
}

} // namespace

TEST(OSCServerConcurrency, ABundleFloodIsBoundedInMessagesNotDatagrams) {
    HeldHandler held;
    OSCServer server(0, EngineTest::makeEngine());
    HeldHandler::ReleaseAtEnd releaseAtEnd{held};
    Datagrams peer;
    ASSERT_TRUE(startWithABacklog(server, held, peer));
    held.release = true;
    // A packet taken once the queue has room is handled after everything queued before it.
    ASSERT_TRUE(markHandled(server, peer, held));
    // Whole bundles waited, as many as the bundles' share of the message bound holds; the rest were dropped.
    EXPECT_EQ(held.floods.load(), oscMaxQueuedBundleMessages / messagesPerBundle * messagesPerBundle);
}

// Three datagrams of 5 457 messages each, then bundles of a hundred faster than a 5 ms handler takes them: a
// message oscsend sends after them waits behind no more messages than a flood of single messages leaves.
TEST(OSCServerConcurrency, AMessageAfterABundleFloodRunsSoonAndEveryDropIsCountedAndReported) {
    if (!ControlTest::haveProgram("oscsend")) GTEST_SKIP() << "oscsend (liblo-tools) is missing";
    OSCServer server(0, EngineTest::makeEngine());
    std::atomic<size_t> floods{0}, floodsBeforeMark{0};
    std::atomic<bool> marked{false};
    server.addHandler("/*", [&](const OSCMessage& message, const QuenmoorMessageContext&) {
        if (message.address == "/m") {
            floodsBeforeMark = floods.load();
            marked = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ++floods;
    });
    server.start();
    ControlTest::CapturedDescriptor output(STDOUT_FILENO);
    Datagrams peer;
    const std::vector<uint8_t> large =
        bundleOf(std::vector<std::vector<uint8_t>>(5457, oscEncodeMessage("/f", {})));
    ASSERT_EQ(large.size(), 65500u);
    const std::vector<uint8_t> small =
        bundleOf(std::vector<std::vector<uint8_t>>(messagesPerBundle, oscEncodeMessage("/f", {})));
    // Each datagram is taken (queued or dropped) before the next goes, so the socket drops none unseen.
    constexpr int smallBundles = 30;
    for (int i = 0; i < 3 + smallBundles; ++i) {
        peer.sendTo(server.port(), i < 3 ? large : small);
        ASSERT_TRUE(waitUntil([&] { return unreadBytesOnPort(server.port()) == 0; }));
    }
    const size_t floodsAtSend = floods.load();
    ASSERT_EQ(QuenmoorTest::runTool({"oscsend", "127.0.0.1", std::to_string(server.port()), "/m"}).exitCode,
              0);
    ASSERT_TRUE(waitUntil([&] { return marked.load(); })) << floods.load() << " flood messages handled";
    EXPECT_LE(floodsBeforeMark - floodsAtSend, oscMaxQueuedMessages)
        << "handler calls the message waited for";

    // Every bundle ran whole or was counted as dropped; the three large ones are dropped whatever the queue.
    EXPECT_EQ(server.droppedLargeBundleCount(), 3u);
    EXPECT_EQ(floodsBeforeMark % messagesPerBundle, 0u);
    EXPECT_EQ(floodsBeforeMark / messagesPerBundle + server.droppedPacketCount() - 3, size_t(smallBundles));
    EXPECT_GT(server.droppedPacketCount(), 3u);
    // And every drop is reported, at most once a second.
    const std::string behind = "[Quenmoor] Warning: OSC handlers fell behind; ";
    const std::string tooLarge = "[Quenmoor] Warning: OSC bundles of more than 768 messages dropped: ";
    EXPECT_TRUE(waitUntil([&] {
        const std::string text = output.text();
        return reportedCount(text, tooLarge, server.port()) == 3 &&
               reportedCount(text, behind, server.port()) + 3 == server.droppedPacketCount();
    })) << output.text();
}

TEST(OSCServerConcurrency, StopDropsTheBacklogAndTheHandlersStayForTheNextStart) {
    HeldHandler held;
    OSCServer server(0, EngineTest::makeEngine());
    HeldHandler::ReleaseAtEnd releaseAtEnd{held};
    Datagrams peer;
    ASSERT_TRUE(startWithABacklog(server, held, peer));
    server.stop();
    held.release = true;
    server.start();
    ASSERT_TRUE(markHandled(server, peer, held));
    // Only the message the handler held when the server stopped was handled.
    EXPECT_EQ(held.floods.load(), 1u);
}

TEST(OSCServerConcurrency, DestroyingAServerWithABacklogRunsNoneOfIt) {
    HeldHandler held;
    auto server = std::make_unique<OSCServer>(0, EngineTest::makeEngine());
    HeldHandler::ReleaseAtEnd releaseAtEnd{held};
    Datagrams peer;
    ASSERT_TRUE(startWithABacklog(*server, held, peer));
    const uint16_t port = server->port();
    std::thread destroying([&] { server.reset(); });
    // The server gives its port back once the backlog is dropped, while the handler still holds a message.
    EXPECT_TRUE(waitUntil([&] { return portIsFree(port); }, std::chrono::seconds(60)));
    held.release = true;
    destroying.join();
    EXPECT_EQ(held.floods.load(), 1u);
}

TEST(OSCServerConcurrency, ANilTagFloodIsBoundedByWhatItsMessagesHoldOnceDecoded) {
    HeldHandler held;
    OSCServer server(0, EngineTest::makeEngine());
    HeldHandler::ReleaseAtEnd releaseAtEnd{held};
    server.addHandler("/*", held.handler());
    server.start();
    Datagrams peer;
    // Datagrams as large as UDP carries, all "N" tags: one byte each on the wire, a whole argument each once
    // decoded.
    constexpr size_t tags = 65480;
    const std::vector<uint8_t> packet =
        oscEncodeMessage("/n", std::vector<OSCArgument>(tags, OSCArgument::nil()));
    ASSERT_EQ(packet.size(), 65488u);
    ASSERT_LE(tags * sizeof(OSCArgument), oscMaxQueuedBytes);
    // The handler holds the first datagram; one more would take what waits past the bound. Each datagram is
    // seen taken or dropped before the next goes.
    peer.sendTo(server.port(), packet);
    ASSERT_TRUE(waitUntil([&] { return held.entered.load() == 1; }));
    constexpr uint64_t more = 4;
    for (uint64_t sent = 1; sent <= more; ++sent) {
        peer.sendTo(server.port(), packet);
        ASSERT_TRUE(waitUntil([&] { return server.droppedPacketCount() == sent; }))
            << "datagram " << sent + 1 << " was queued behind " << tags << " arguments";
    }
    held.release = true;
    ASSERT_TRUE(markHandled(server, peer, held));
    EXPECT_EQ(held.floods.load(), 1u);
    EXPECT_EQ(server.droppedPacketCount(), more);
}

namespace {

using UnreadStandardError = QuenmoorTest::UnreadDescriptor;

} // namespace

TEST(OSCServerConcurrency, AMalformedFloodWithAnUnreadStandardErrorLeavesTheServerAnsweringAndStopsPromptly) {
    OSCServer server(0, EngineTest::makeEngine());
    Calls calls;
    server.addHandler("/ok", calls.handler("ok"));
    server.start();
    UnreadStandardError unread(STDERR_FILENO);
    ASSERT_TRUE(unread.ok());
    Datagrams peer;
    // An "i" tag without its four bytes. Each batch is taken before the next goes, so the socket drops none.
    const std::vector<uint8_t> truncated = {'/', 'x', 0, 0, ',', 'i', 0, 0};
    constexpr int malformed = 5000;
    bool taken = true;
    for (int sent = 0; sent < malformed && taken; sent += 100) {
        for (int i = 0; i < 100; ++i)
            peer.sendTo(server.port(), truncated);
        taken = waitUntil([&] { return unreadBytesOnPort(server.port()) == 0; });
    }
    peer.sendTo(server.port(), oscEncodeMessage("/ok", {}));
    const bool answered = waitUntil([&] { return calls.count() == 1; });
    std::atomic<bool> stopped{false};
    std::thread stopping([&] {
        server.stop();
        stopped = true;
    });
    const bool stoppedPromptly = waitUntil([&] { return stopped.load(); });
    // Reading the pipe lets a blocked writer go on, and the test end.
    const std::string reported = unread.release();
    stopping.join();
    EXPECT_TRUE(taken) << "the server stopped reading its socket";
    EXPECT_TRUE(answered) << "a valid message after the flood was not handled";
    EXPECT_TRUE(stoppedPromptly) << "stop() waited for standard error";
    EXPECT_EQ(server.malformedPacketCount(), uint64_t(malformed));
    // The first failure's line, which the report writer was blocked in, reached the pipe once it was read.
    EXPECT_EQ(reported.rfind("[Quenmoor] OSC decode failed: insufficientData", 0), 0u) << reported;
}

// Datagrams as large as UDP carries, all "N" tags, sent without pause: the socket never runs dry, and each
// datagram costs the listening thread its decoding. A stop reads no further datagram: it returns within a
// second, and no handler call starts once it has begun.
TEST(OSCServerConcurrency, StopDuringAFloodOfHeavyDatagramsReturnsPromptlyAndStartsNoHandler) {
    OSCServer server(0, EngineTest::makeEngine());
    std::atomic<size_t> calls{0};
    server.addHandler("/*", [&](const OSCMessage&, const QuenmoorMessageContext&) {
        ++calls;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    server.start();
    const uint16_t port = server.port();
    const std::vector<uint8_t> heavy =
        oscEncodeMessage("/n", std::vector<OSCArgument>(65480, OSCArgument::nil()));
    std::atomic<bool> sending{true};
    std::thread sender([&] {
        Datagrams peer;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (sending.load() && std::chrono::steady_clock::now() < end)
            peer.sendTo(port, heavy);
    });
    ASSERT_TRUE(waitUntil([&] { return calls.load() >= 3; })) << "the flood never reached the handler";
    std::atomic<bool> stopped{false};
    const size_t callsBeforeStop = calls.load();
    std::thread stopping([&] {
        server.stop();
        stopped = true;
    });
    const bool promptly = waitUntil([&] { return stopped.load(); }, std::chrono::seconds(1));
    sending = false;
    stopping.join();
    sender.join();
    EXPECT_TRUE(promptly) << "stop() waited for the flood";
    // The call under way when the stop began may finish; none starts after it.
    EXPECT_LE(calls.load(), callsBeforeStop + 1);
}

// A handler that throws is reported through the report writer: with standard output a full pipe nobody reads,
// the next messages are still handled and the server stops at once.
TEST(OSCServerConcurrency, AHandlerThatThrowsWhileStandardOutputIsFullStopsNoLaterMessage) {
    auto server = std::make_unique<OSCServer>(0, EngineTest::makeEngine());
    std::atomic<int> handled{0};
    server->addHandler("/*", [&](const OSCMessage& message, const QuenmoorMessageContext&) {
        ++handled;
        if (message.address == "/bad") throw std::runtime_error("bad address");
    });
    server->start();
    Datagrams peer;
    const uint16_t port = server->port();
    const ControlTest::UnreadOutputRun run = ControlTest::runWithStandardOutputUnread(
        server,
        [&] {
            peer.sendTo(port, oscEncodeMessage("/bad", {}));
            peer.sendTo(port, oscEncodeMessage("/bad", {}));
            peer.sendTo(port, oscEncodeMessage("/good", {}));
        },
        [&] { return handled.load() == 3; });
    EXPECT_TRUE(run.handled) << "the handlers stopped after a failure";
    EXPECT_TRUE(run.letGoPromptly) << "destroying the server waited for standard output";
    EXPECT_NE(run.written.find("[Quenmoor] Warning: an OSC handler failed: bad address"), std::string::npos)
        << run.written;
}
