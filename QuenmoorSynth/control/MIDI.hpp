#pragma once

// MIDI: the library's MIDI client, a client of the JACK server. start() opens one JACK client with a MIDI
// input port "QuenmoorIn" and a MIDI output port "QuenmoorOut", lists the MIDI ports of the other clients
// (sources are their output ports, destinations their input ports) and connects every source to
// QuenmoorIn; a source that appears later is connected as soon as the server announces it. Virtual
// endpoints are further ports of the same client under the caller's names: a virtual input that other
// programs connect to and whose messages arrive like any source's, and a virtual output that
// sendVirtual() plays through.
//
// Each source's messages arrive once: a source connected to the virtual input is taken off QuenmoorIn (and
// joined to it again once it leaves the virtual input), so that no message comes on both roads.
//
// Threads. The JACK process callback only moves bytes: incoming events into one ring, outgoing ones from
// their rings into the ports; it never allocates, locks or waits. A decoding thread of our own
// ("quenmoor.midi.input") parses each port's bytes apart (MIDIPackets.hpp) and gathers its system-exclusive
// messages in an accumulator of its own, refreshes the port lists and connections when the server announces a
// change, and hands each message to the handler queue "quenmoor.midi". There every handler registered at the
// time the message was decoded is called, in registration order, with the message and a
// QuenmoorMessageContext over the engine, whose mutations run on the main thread. A slow handler delays every
// later message.
//
// Back-pressure (MIDIBacklog.hpp). Handlers slower than the messages arriving would let their queue grow
// without end, and a message would wait behind everything received before it: at most midiMaxQueuedMessages
// messages, holding at most midiMaxQueuedBytes bytes (system-exclusive data included), wait for the handlers.
// While the queue is full a controller's, pitch bend's or pressure's newest value replaces the one waiting,
// notes and channel-mode messages take the place of other waiting messages, and other messages are dropped,
// so that no note hangs for a full queue. What is dropped or replaced is counted and reported on standard
// output at most once a second ("[Quenmoor] Warning: MIDI handlers fell behind; 12 messages dropped (client
// Quenmoor)"). Every warning of the client, a failed handler's included, goes through the process's report
// writer (ThrottledReport.hpp), so a standard output nobody reads holds up neither the decoding thread, nor
// the handlers, nor stop().
//
// Stopping. Once stop() (or the destructor) is called, what still waits for the handlers is dropped: a
// backlog of slow handlers would otherwise keep running long after the client was let go, and its destructor
// would wait for all of it. A handler already running finishes.
//
// Sending to a destination keeps QuenmoorOut connected to that destination alone: a JACK output port
// reaches whatever it is connected to, so switching destinations first lets the messages already queued
// for the previous one leave, then moves the connection.
//
// The MIDI object stops itself when destroyed, so no JACK callback outlives it.

#include "QuenmoorSynth/control/MIDIBacklog.hpp"
#include "QuenmoorSynth/control/MIDIMessage.hpp"
#include "QuenmoorSynth/platform/Error.hpp"
#include "QuenmoorSynth/platform/SerialQueue.hpp"
#include "QuenmoorSynth/platform/ThrottledReport.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace QuenmoorSynth {

class SynthesisEngine;
class QuenmoorMessageContext;

/// The errors of the MIDI client. Status payloads are JACK's: the jack_status_t bits of a refused client,
/// the return value of a failed JACK call, or a negative errno value where JACK gives none (-1 when a port
/// could not be registered, -ENOBUFS when an outgoing message finds no room, -EINVAL for a message that is
/// no valid MIDI 1.0 byte message, -EMSGSIZE for one larger than a JACK MIDI buffer can carry). what() is
/// the case, "sendFailed(-22)" or "notStarted".
class MIDIError : public Error {
public:
    enum class Kind {
        clientCreateFailed,
        portCreateFailed,
        virtualPortFailed,
        sendFailed,
        notStarted,
        alreadyStarted,
        /// Never raised by the client.
        threadDidNotExit,
    };

    static MIDIError clientCreateFailed(int32_t status) {
        return MIDIError(Kind::clientCreateFailed, status);
    }
    static MIDIError portCreateFailed(int32_t status) { return MIDIError(Kind::portCreateFailed, status); }
    static MIDIError virtualPortFailed(int32_t status) { return MIDIError(Kind::virtualPortFailed, status); }
    static MIDIError sendFailed(int32_t status) { return MIDIError(Kind::sendFailed, status); }
    static MIDIError notStarted() { return MIDIError(Kind::notStarted, 0); }
    static MIDIError alreadyStarted() { return MIDIError(Kind::alreadyStarted, 0); }
    static MIDIError threadDidNotExit() { return MIDIError(Kind::threadDidNotExit, 0); }

    Kind kind() const noexcept { return kind_; }
    int32_t status() const noexcept { return status_; }
    /// Same case and equal status.
    bool operator==(const MIDIError& other) const noexcept {
        return kind_ == other.kind_ && status_ == other.status_;
    }

private:
    MIDIError(Kind kind, int32_t status);
    Kind kind_;
    int32_t status_;
};

/// A MIDI port of another client that sends: its full JACK name ("client:port") and its JACK identity.
struct MIDISource {
    std::string name;
    uint64_t endpointRef = 0;
    bool operator==(const MIDISource&) const = default;
};

/// A MIDI port of another client that receives.
struct MIDIDestination {
    std::string name;
    uint64_t endpointRef = 0;
    bool operator==(const MIDIDestination&) const = default;
};

struct MIDIHandlerToken {
    uint64_t id = 0;
    bool operator==(const MIDIHandlerToken&) const = default;
};

/// The most messages that wait for the handlers of one client, and the most bytes they may hold (a
/// system-exclusive message holds its data; quenmoorMaxSysexBytes caps one).
inline constexpr size_t midiMaxQueuedMessages = 1024;
inline constexpr size_t midiMaxQueuedBytes = size_t(4) << 20;

class MIDI {
public:
    /// Called on "quenmoor.midi" with each message. A handler that throws is reported on standard output (at
    /// most once a second, with the count of failures) and the next handler still runs.
    using Handler = std::function<void(const MIDIMessage&, const QuenmoorMessageContext&)>;

    /// Nothing is started.
    MIDI(std::shared_ptr<SynthesisEngine> engine, std::string clientName);
    /// Stops the client, dropping what still waits for the handlers; waits for a handler that is running.
    ~MIDI();
    MIDI(const MIDI&) = delete;
    MIDI& operator=(const MIDI&) = delete;

    /// Opens the JACK client (never starting a server), registers QuenmoorIn and QuenmoorOut, activates the
    /// client, refreshes the port lists and connects every source. Throws MIDIError: alreadyStarted,
    /// clientCreateFailed (with the jack_status_t bits), portCreateFailed; nothing stays open on failure.
    void start();
    /// Closes the client with its ports and virtual endpoints and drops the messages still waiting for the
    /// handlers (one running finishes). The port lists and the handlers stay. Harmless when not started.
    void stop();

    /// What the last refresh found, in the server's order; our own ports are not among them.
    std::vector<MIDISource> sources() const;
    std::vector<MIDIDestination> destinations() const;

    /// Registers a handler at the end of the list; the first token is 1. `name` only labels the call site.
    MIDIHandlerToken addHandler(const std::string& name, Handler onMessage);
    /// Removes every handler with that token; unknown tokens change nothing.
    void removeHandler(MIDIHandlerToken token);

    /// A MIDI input port named `name` on the client. A second call replaces (and closes) the first port.
    /// Throws MIDIError::notStarted without a client, virtualPortFailed when JACK refuses the port.
    void createVirtualInput(const std::string& name);
    /// A MIDI output port named `name` on the client, for sendVirtual(). Replaces an earlier one.
    void createVirtualOutput(const std::string& name);

    /// Sends through QuenmoorOut to `destination` alone. Throws MIDIError::notStarted, or sendFailed when the
    /// destination cannot be connected (JACK's code), the message is no valid byte message (-EINVAL), it is
    /// larger than one event of the port's buffer can be (-EMSGSIZE; a long system-exclusive message) or the
    /// outgoing ring has no room (-ENOBUFS). A system-exclusive message without bytes sends nothing.
    /// A new destination costs a few server cycles: what was queued for the previous one leaves first, and
    /// the message waits for a cycle that has the new connection.
    void send(const MIDIMessage& message, const MIDIDestination& destination);
    /// Sends through the virtual output to whatever is connected to it. Throws notStarted without one, and
    /// sendFailed as send() does.
    void sendVirtual(const MIDIMessage& message);

    const std::shared_ptr<SynthesisEngine>& engine() const noexcept { return engine_; }
    const std::string& clientName() const noexcept { return clientName_; }
    /// The name the server gave the client (it adds a suffix when `clientName` is taken); none while
    /// stopped.
    std::optional<std::string> platformClientName() const;
    /// The label of the queue the handlers run on.
    const std::string& handlerQueueLabel() const noexcept { return handlerQueue_.label(); }
    /// Messages dropped (or values replaced by newer ones) so far because the handlers were behind.
    uint64_t droppedMessageCount() const { return backlog_->droppedCount(); }
    /// Handler calls that threw so far.
    uint64_t failedHandlerCount() const noexcept { return handlerFailedReport_->total(); }

private:
    struct Session;
    void decodeLoop(Session& session);
    void refreshAndConnect(Session& session);
    void dispatch(MIDIMessage message);
    void enqueueOutgoing(Session& session, int slot, const MIDIMessage& message);

    std::shared_ptr<SynthesisEngine> engine_;
    std::string clientName_;
    std::atomic<uint64_t> nextTokenID_{0};

    /// Guards session_ and every JACK call made for a caller; never taken by the JACK callbacks.
    mutable std::mutex transportLock_;
    std::unique_ptr<Session> session_;

    mutable std::mutex messagingLock_;
    MIDIBacklog::Handlers handlers_;
    std::vector<MIDISource> sources_;
    std::vector<MIDIDestination> destinations_;

    std::shared_ptr<MIDIBacklog> backlog_;
    /// Shared with the handler queue's drain, which may outlive the client.
    std::shared_ptr<ThrottledReport> handlerFailedReport_;
    ThrottledReport behindReport_;
    ThrottledReport overrunReport_;
    ThrottledReport oversizedOutgoingReport_;
    ThrottledReport longSysexReport_;
    SerialQueue handlerQueue_;
};

} // namespace QuenmoorSynth
