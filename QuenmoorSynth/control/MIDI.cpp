#include "QuenmoorSynth/control/MIDI.hpp"

#include "QuenmoorSynth/control/HandlerFailureReport.hpp"
#include "QuenmoorSynth/control/MIDIPackets.hpp"
#include "QuenmoorSynth/engine/QuenmoorMessageContext.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"
#include "QuenmoorSynth/platform/Doorbell.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace QuenmoorSynth {

namespace {

std::string errorText(MIDIError::Kind kind, int32_t status) {
    switch (kind) {
    case MIDIError::Kind::clientCreateFailed:
        return "clientCreateFailed(" + std::to_string(status) + ")";
    case MIDIError::Kind::portCreateFailed:
        return "portCreateFailed(" + std::to_string(status) + ")";
    case MIDIError::Kind::virtualPortFailed:
        return "virtualPortFailed(" + std::to_string(status) + ")";
    case MIDIError::Kind::sendFailed:
        return "sendFailed(" + std::to_string(status) + ")";
    case MIDIError::Kind::notStarted:
        return "notStarted";
    case MIDIError::Kind::alreadyStarted:
        return "alreadyStarted";
    case MIDIError::Kind::threadDidNotExit:
        return "threadDidNotExit";
    }
    return "unknown";
}

/// A single-producer single-consumer ring of whole MIDI events: an 8-byte header (a tag, the length) and
/// the bytes. Neither side allocates, locks or waits; an event that does not fit is refused whole.
class EventRing {
public:
    explicit EventRing(size_t capacity)
        : bytes_(capacity)
        , mask_(capacity - 1) {}

    /// Producer side.
    bool push(uint32_t tag, const uint8_t* data, uint32_t size) noexcept {
        const uint64_t write = write_.load(std::memory_order_relaxed);
        const uint64_t read = read_.load(std::memory_order_acquire);
        if (sizeof(Header) + size > bytes_.size() - (write - read)) return false;
        const Header header{tag, size};
        copyIn(write, reinterpret_cast<const uint8_t*>(&header), sizeof header);
        copyIn(write + sizeof header, data, size);
        write_.store(write + sizeof header + size, std::memory_order_release);
        return true;
    }

    /// Consumer side: the header of the oldest event, or nothing when the ring is empty.
    bool peek(uint32_t& tag, uint32_t& size) const noexcept {
        const uint64_t read = read_.load(std::memory_order_relaxed);
        if (write_.load(std::memory_order_acquire) == read) return false;
        Header header{};
        copyOut(read, reinterpret_cast<uint8_t*>(&header), sizeof header);
        tag = header.tag;
        size = header.size;
        return true;
    }

    /// Consumer side: copies the oldest event's bytes (as peek() sized them) into `destination`, or drops
    /// it when `destination` is null.
    void pop(uint8_t* destination) noexcept {
        const uint64_t read = read_.load(std::memory_order_relaxed);
        Header header{};
        copyOut(read, reinterpret_cast<uint8_t*>(&header), sizeof header);
        if (destination != nullptr) copyOut(read + sizeof header, destination, header.size);
        read_.store(read + sizeof header + header.size, std::memory_order_release);
    }

    bool empty() const noexcept {
        return write_.load(std::memory_order_acquire) == read_.load(std::memory_order_acquire);
    }

private:
    struct Header {
        uint32_t tag;
        uint32_t size;
    };

    void copyIn(uint64_t at, const uint8_t* data, size_t count) noexcept {
        const size_t start = at & mask_;
        const size_t first = std::min(count, bytes_.size() - start);
        std::memcpy(bytes_.data() + start, data, first);
        std::memcpy(bytes_.data(), data + first, count - first);
    }
    void copyOut(uint64_t at, uint8_t* data, size_t count) const noexcept {
        const size_t start = at & mask_;
        const size_t first = std::min(count, bytes_.size() - start);
        std::memcpy(data, bytes_.data() + start, first);
        std::memcpy(data + first, bytes_.data(), count - first);
    }

    std::vector<uint8_t> bytes_;
    const uint64_t mask_;
    alignas(64) std::atomic<uint64_t> write_{0};
    alignas(64) std::atomic<uint64_t> read_{0};
};

// Room for a few seconds of dense input, or one system-exclusive message of the accumulator's full size.
constexpr size_t inputRingBytes = size_t(2) << 20;
constexpr size_t outputRingBytes = size_t(2) << 20;

enum PortSlot : int { mainSlot = 0, virtualSlot = 1, slotCount = 2 };

} // namespace

MIDIError::MIDIError(Kind kind, int32_t status)
    : Error(errorText(kind, status))
    , kind_(kind)
    , status_(status) {}

/// One started client: what the JACK callbacks and the decoding thread share.
struct MIDI::Session {
    jack_client_t* client = nullptr;
    // Input and output ports by slot (QuenmoorIn/QuenmoorOut, then the virtual endpoints). The process
    // callback reads them; a port is unregistered only after the callback has seen it gone.
    std::atomic<jack_port_t*> inputs[slotCount] = {nullptr, nullptr};
    std::atomic<jack_port_t*> outputs[slotCount] = {nullptr, nullptr};
    EventRing incoming{inputRingBytes};
    /// The process callback's own: an incoming event copied out of its port buffer before it joins the ring.
    /// No event larger than the ring could join it.
    std::vector<uint8_t> incomingEvent = std::vector<uint8_t>(inputRingBytes);
    EventRing outgoing[slotCount] = {EventRing(outputRingBytes), EventRing(outputRingBytes)};
    /// Serialises the producers of each outgoing ring (any caller thread).
    std::mutex sendLocks[slotCount];
    /// The destination QuenmoorOut is connected to for send().
    std::string sendDestination;
    /// Held for every request this client makes of the server once the decoding thread runs (connections,
    /// ports, deactivation). The JACK client library writes a request to its one socket in several pieces and
    /// then reads the answer: the decoding thread joining a new source while a caller's send() moves the
    /// output would interleave the two, and the server, reading garbage, drops the client.
    std::mutex serverRequests;

    Doorbell doorbell;
    std::atomic<bool> setupChanged{false};
    std::atomic<bool> quit{false};
    std::atomic<uint64_t> cycles{0};
    std::atomic<uint64_t> droppedIncoming{0};
    std::atomic<uint64_t> droppedOutgoing{0};
    /// The largest event each output port's buffer takes, as the process callback last found it on the empty
    /// buffer; 0 before its first cycle.
    std::atomic<uint32_t> largestEvent[slotCount] = {0, 0};
    std::thread decoder;

    /// Waits until the process callback has run two more cycles (so a cycle that began before the call has
    /// ended), or a second has passed.
    void waitForCycles() const {
        const uint64_t seen = cycles.load(std::memory_order_acquire);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (cycles.load(std::memory_order_acquire) < seen + 2 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    /// The one read of a JACK port buffer's bytes. JACK shares those buffers among the clients of a process
    /// and orders them through futexes of its own, which ThreadSanitizer cannot see, so its run suppresses
    /// races in this function by name (tests/sanitizers/tsan-suppressions.txt); it touches no other memory
    /// than the port buffer and the callback's own copy, so that no race of ours hides behind it.
    [[gnu::noinline]] static void copyOutOfPortBuffer(uint8_t* destination, const uint8_t* portBuffer,
                                                      size_t size) noexcept {
        std::memcpy(destination, portBuffer, size);
    }

    static int process(jack_nframes_t frames, void* argument) {
        auto& session = *static_cast<Session*>(argument);
        if (!onAudioThread()) setOnAudioThread(true);
        bool received = false;
        for (int slot = 0; slot < slotCount; ++slot) {
            jack_port_t* port = session.inputs[slot].load(std::memory_order_acquire);
            if (port == nullptr) continue;
            void* buffer = jack_port_get_buffer(port, frames);
            const uint32_t count = jack_midi_get_event_count(buffer);
            for (uint32_t index = 0; index < count; ++index) {
                jack_midi_event_t event;
                if (jack_midi_event_get(&event, buffer, index) != 0) continue;
                if (event.size <= session.incomingEvent.size() &&
                    (copyOutOfPortBuffer(session.incomingEvent.data(), event.buffer, event.size),
                     session.incoming.push(static_cast<uint32_t>(slot), session.incomingEvent.data(),
                                           static_cast<uint32_t>(event.size))))
                    received = true;
                else
                    session.droppedIncoming.fetch_add(1, std::memory_order_relaxed);
            }
        }
        if (received) session.doorbell.ring();
        for (int slot = 0; slot < slotCount; ++slot) {
            jack_port_t* port = session.outputs[slot].load(std::memory_order_acquire);
            if (port == nullptr) continue;
            void* buffer = jack_port_get_buffer(port, frames);
            jack_midi_clear_buffer(buffer);
            const size_t largest = jack_midi_max_event_size(buffer);
            session.largestEvent[slot].store(static_cast<uint32_t>(std::min<size_t>(largest, UINT32_MAX)),
                                             std::memory_order_relaxed);
            EventRing& ring = session.outgoing[slot];
            uint32_t tag = 0;
            uint32_t size = 0;
            while (ring.peek(tag, size)) {
                if (size > largest && largest > 0) {
                    // Larger than the port buffer can ever hold: it would block every later message.
                    ring.pop(nullptr);
                    session.droppedOutgoing.fetch_add(1, std::memory_order_relaxed);
                    continue;
                }
                jack_midi_data_t* room = jack_midi_event_reserve(buffer, 0, size);
                if (room == nullptr) break; // full for this cycle; the rest goes in the next
                ring.pop(room);
            }
        }
        session.cycles.fetch_add(1, std::memory_order_release);
        return 0;
    }

    static void portRegistered(jack_port_id_t, int, void* argument) {
        auto& session = *static_cast<Session*>(argument);
        session.setupChanged.store(true, std::memory_order_release);
        session.doorbell.ring();
    }

    /// A connection came or went: a source may have joined or left the virtual input.
    static void portConnected(jack_port_id_t, jack_port_id_t, int, void* argument) {
        portRegistered(0, 0, argument);
    }
};

MIDI::MIDI(std::shared_ptr<SynthesisEngine> engine, std::string clientName)
    : engine_(std::move(engine))
    , clientName_(std::move(clientName))
    , handlers_(std::make_shared<const std::vector<std::pair<uint64_t, Handler>>>())
    , backlog_(std::make_shared<MIDIBacklog>(midiMaxQueuedMessages, midiMaxQueuedBytes))
    , handlerFailedReport_(std::make_shared<ThrottledReport>(STDOUT_FILENO, std::chrono::seconds(1),
                                                             handlerFailureFormat("a MIDI handler")))
    , behindReport_(STDOUT_FILENO, std::chrono::seconds(1),
                    [client = clientName_](uint64_t count, const std::string&) {
                        return "[Quenmoor] Warning: MIDI handlers fell behind; " + std::to_string(count) +
                               " messages dropped (client " + client + ")";
                    })
    , overrunReport_(STDOUT_FILENO, std::chrono::seconds(1),
                     [](uint64_t count, const std::string&) {
                         return "[Quenmoor] Warning: MIDI input overran; " + std::to_string(count) +
                                " events dropped";
                     })
    , oversizedOutgoingReport_(
          STDOUT_FILENO, std::chrono::seconds(1),
          [](uint64_t count, const std::string&) {
              return "[Quenmoor] Warning: " + std::to_string(count) +
                     " outgoing MIDI events were larger than a JACK MIDI buffer and were "
                     "dropped";
          })
    , longSysexReport_(STDOUT_FILENO, std::chrono::seconds(1),
                       [](uint64_t count, const std::string&) {
                           const std::string cap = std::to_string(quenmoorMaxSysexBytes);
                           if (count == 1)
                               return "[Quenmoor] Warning: MIDI system-exclusive message longer than " + cap +
                                      " bytes dropped";
                           return "[Quenmoor] Warning: " + std::to_string(count) +
                                  " MIDI system-exclusive messages longer than " + cap + " bytes dropped";
                       })
    , handlerQueue_("quenmoor.midi", QualityOfService::userInteractive) {}

MIDI::~MIDI() {
    stop();
}

void MIDI::start() {
    std::lock_guard transport(transportLock_);
    if (session_) throw MIDIError::alreadyStarted();
    auto session = std::make_unique<Session>();

    jack_status_t status{};
    session->client = jack_client_open(clientName_.c_str(), JackNoStartServer, &status);
    if (session->client == nullptr) throw MIDIError::clientCreateFailed(static_cast<int32_t>(status));
    auto fail = [&](int32_t code) {
        jack_client_close(session->client); // unregisters the ports it has
        return MIDIError::portCreateFailed(code);
    };
    jack_port_t* input =
        jack_port_register(session->client, "QuenmoorIn", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (input == nullptr) throw fail(-1);
    jack_port_t* output =
        jack_port_register(session->client, "QuenmoorOut", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (output == nullptr) throw fail(-1);
    session->inputs[mainSlot].store(input);
    session->outputs[mainSlot].store(output);
    if (const int installed = jack_set_process_callback(session->client, &Session::process, session.get()))
        throw fail(installed);
    if (const int installed =
            jack_set_port_registration_callback(session->client, &Session::portRegistered, session.get()))
        throw fail(installed);
    if (const int installed =
            jack_set_port_connect_callback(session->client, &Session::portConnected, session.get()))
        throw fail(installed);
    if (const int activated = jack_activate(session->client)) throw fail(activated);

    refreshAndConnect(*session);
    Session* running = session.get();
    session->decoder = std::thread([this, running] { decodeLoop(*running); });
    session_ = std::move(session);
}

void MIDI::stop() {
    std::unique_ptr<Session> session;
    {
        std::lock_guard transport(transportLock_);
        session = std::move(session_);
    }
    if (!session) return;
    // No more callbacks after deactivation; the decoding thread then hands over what was received and ends
    // before the client (whose ports it lists) is closed.
    {
        std::lock_guard requests(session->serverRequests);
        jack_deactivate(session->client);
    }
    session->quit.store(true, std::memory_order_release);
    session->doorbell.ring();
    if (session->decoder.joinable()) session->decoder.join();
    // Nothing more is queued once the decoding thread has ended; what is queued then is dropped.
    backlog_->discard();
    jack_client_close(session->client);
}

std::optional<std::string> MIDI::platformClientName() const {
    std::lock_guard transport(transportLock_);
    if (!session_) return std::nullopt;
    return std::string(jack_get_client_name(session_->client));
}

std::vector<MIDISource> MIDI::sources() const {
    std::lock_guard messaging(messagingLock_);
    return sources_;
}

std::vector<MIDIDestination> MIDI::destinations() const {
    std::lock_guard messaging(messagingLock_);
    return destinations_;
}

MIDIHandlerToken MIDI::addHandler(const std::string&, Handler onMessage) {
    uint64_t current = nextTokenID_.load();
    uint64_t next = 0;
    do {
        QM_PRECONDITION(current != UINT64_MAX, "MIDI handler tokens are used up");
        next = current + 1;
    } while (!nextTokenID_.compare_exchange_weak(current, next));
    const MIDIHandlerToken token{next};
    std::lock_guard messaging(messagingLock_);
    auto handlers = std::make_shared<std::vector<std::pair<uint64_t, Handler>>>(*handlers_);
    handlers->emplace_back(token.id, std::move(onMessage));
    handlers_ = std::move(handlers);
    return token;
}

void MIDI::removeHandler(MIDIHandlerToken token) {
    std::lock_guard messaging(messagingLock_);
    auto handlers = std::make_shared<std::vector<std::pair<uint64_t, Handler>>>(*handlers_);
    std::erase_if(*handlers, [&](const auto& entry) { return entry.first == token.id; });
    handlers_ = std::move(handlers);
}

void MIDI::dispatch(MIDIMessage message) {
    MIDIBacklog::Handlers snapshot;
    {
        std::lock_guard messaging(messagingLock_);
        snapshot = handlers_;
    }
    if (snapshot->empty()) return;
    const uint64_t droppedBefore = backlog_->droppedCount();
    const bool startDrain = backlog_->push(std::move(message), std::move(snapshot));
    behindReport_.add(backlog_->droppedCount() - droppedBefore);
    if (!startDrain) return;
    // One drain at a time hands the queue to the handlers, message by message; a stop empties the queue
    // under it.
    handlerQueue_.async([backlog = backlog_, failures = handlerFailedReport_, engine = engine_] {
        const QuenmoorMessageContext context(engine);
        while (std::optional<MIDIBacklog::Entry> entry = backlog->pop())
            for (const auto& [token, handler] : *entry->handlers)
                callHandler(*failures, [&] { handler(entry->message, context); });
    });
}

void MIDI::refreshAndConnect(Session& session) {
    // Also keeps a port that createVirtualInput() replaces registered until this pass is done with it.
    std::lock_guard requests(session.serverRequests);
    std::vector<MIDISource> sources;
    std::vector<MIDIDestination> destinations;
    const auto listPorts = [&](unsigned long flags, auto&& take) {
        const char** names = jack_get_ports(session.client, nullptr, JACK_DEFAULT_MIDI_TYPE, flags);
        if (names == nullptr) return;
        for (const char** name = names; *name != nullptr; ++name) {
            jack_port_t* port = jack_port_by_name(session.client, *name);
            // Our own ports are neither sources nor destinations: connecting our virtual output to our own
            // input would echo everything sent back into the handlers.
            if (port == nullptr || jack_port_is_mine(session.client, port)) continue;
            std::string text = *name;
            if (text.empty()) text = "Unknown";
            take(std::move(text), static_cast<uint64_t>(jack_port_uuid(port)));
        }
        jack_free(names);
    };
    listPorts(JackPortIsOutput, [&](std::string name, uint64_t ref) {
        sources.push_back(MIDISource{std::move(name), ref});
    });
    listPorts(JackPortIsInput, [&](std::string name, uint64_t ref) {
        destinations.push_back(MIDIDestination{std::move(name), ref});
    });
    {
        std::lock_guard messaging(messagingLock_);
        sources_ = sources;
        destinations_ = std::move(destinations);
    }
    jack_port_t* input = session.inputs[mainSlot].load(std::memory_order_acquire);
    if (input == nullptr) return;
    const char* inputName = jack_port_name(input);
    // A JACK input port hears every port connected to it: a source that also reaches the virtual input
    // would be heard twice, so it reaches us through the virtual input alone.
    // The connections are read off our own ports rather than asked of each source by name: a source that
    // has just left would make that question fail (and the client library print about it).
    const auto connectionsOf = [&](jack_port_t* port) {
        std::vector<std::string> names;
        if (port == nullptr) return names;
        if (const char** connected = jack_port_get_all_connections(session.client, port)) {
            for (const char** name = connected; *name != nullptr; ++name)
                names.emplace_back(*name);
            jack_free(connected);
        }
        return names;
    };
    const std::vector<std::string> heardVirtually =
        connectionsOf(session.inputs[virtualSlot].load(std::memory_order_acquire));
    const std::vector<std::string> heardOnInput = connectionsOf(input);
    const auto among = [](const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    for (const MIDISource& source : sources) {
        const bool onInput = among(heardOnInput, source.name);
        if (among(heardVirtually, source.name)) {
            if (onInput) jack_disconnect(session.client, source.name.c_str(), inputName);
        } else if (!onInput) {
            jack_connect(session.client, source.name.c_str(), inputName);
        }
    }
}

void MIDI::decodeLoop(Session& session) {
    pthread_setname_np(pthread_self(), SerialQueue::threadNameForLabel("quenmoor.midi.input").c_str());
    // Each port's bytes are parsed and gathered apart: a system-exclusive message split over several
    // events of one port never takes in what another port delivers meanwhile.
    MIDIPacketDecoder decoders[slotCount];
    MIDIByteStreamParser parsers[slotCount];
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> words;
    uint64_t reportedIncoming = 0;
    uint64_t reportedOutgoing = 0;
    uint64_t reportedSysex = 0;
    const auto emit = [this](MIDIMessage message) { dispatch(std::move(message)); };
    // The server tells of a connection as soon as it has made it, but its clients read the graph it switches
    // to at the start of its next cycle, and a loaded server can be late past the client library's own short
    // wait for that. A pass that read the old graph would find a source just joined to the virtual input
    // still apart from it, and with nothing more to tell of, it would stay heard twice. So a pass waits
    // until two cycles of ours have run since the last change (the second began after the switch); incoming
    // messages are handed over meanwhile.
    std::optional<uint64_t> passAfterCycle;
    for (;;) {
        const bool quitting = session.quit.load(std::memory_order_acquire);
        if (!quitting && session.setupChanged.exchange(false, std::memory_order_acq_rel))
            passAfterCycle = session.cycles.load(std::memory_order_acquire) + 2;
        if (!quitting && passAfterCycle &&
            session.cycles.load(std::memory_order_acquire) >= *passAfterCycle) {
            passAfterCycle.reset();
            refreshAndConnect(session);
        }
        uint32_t slot = 0;
        uint32_t size = 0;
        while (session.incoming.peek(slot, size)) {
            bytes.resize(size);
            session.incoming.pop(bytes.data());
            words.clear();
            const uint32_t port = slot < slotCount ? slot : 0;
            parsers[port].parse(bytes, words);
            decoders[port].decodePacket(words, emit);
        }
        const uint64_t longSysex =
            decoders[mainSlot].droppedSysexCount() + decoders[virtualSlot].droppedSysexCount();
        longSysexReport_.add(longSysex - reportedSysex);
        reportedSysex = longSysex;
        const uint64_t overruns = session.droppedIncoming.load();
        overrunReport_.add(overruns - reportedIncoming);
        reportedIncoming = overruns;
        const uint64_t oversized = session.droppedOutgoing.load();
        oversizedOutgoingReport_.add(oversized - reportedOutgoing);
        reportedOutgoing = oversized;
        if (quitting) return;
        // The timeout bounds how long an overrun count, or a pass waiting for the server's cycles, may wait.
        session.doorbell.waitFor(std::chrono::milliseconds(passAfterCycle ? 2 : 250));
    }
}

void MIDI::createVirtualInput(const std::string& name) {
    std::lock_guard transport(transportLock_);
    if (!session_) throw MIDIError::notStarted();
    jack_port_t* port = nullptr;
    {
        std::lock_guard requests(session_->serverRequests);
        port = jack_port_register(session_->client, name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    }
    if (port == nullptr) throw MIDIError::virtualPortFailed(-1);
    jack_port_t* previous = session_->inputs[virtualSlot].exchange(port, std::memory_order_acq_rel);
    if (previous != nullptr) {
        session_->waitForCycles();
        std::lock_guard requests(session_->serverRequests);
        jack_port_unregister(session_->client, previous);
    }
}

void MIDI::createVirtualOutput(const std::string& name) {
    std::lock_guard transport(transportLock_);
    if (!session_) throw MIDIError::notStarted();
    jack_port_t* port = nullptr;
    {
        std::lock_guard requests(session_->serverRequests);
        port =
            jack_port_register(session_->client, name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    }
    if (port == nullptr) throw MIDIError::virtualPortFailed(-1);
    jack_port_t* previous = session_->outputs[virtualSlot].exchange(port, std::memory_order_acq_rel);
    if (previous != nullptr) {
        session_->waitForCycles();
        std::lock_guard requests(session_->serverRequests);
        jack_port_unregister(session_->client, previous);
    }
}

void MIDI::enqueueOutgoing(Session& session, int slot, const MIDIMessage& message) {
    const std::vector<uint32_t> words = midiUniversalPacketWords(message);
    if (words.empty()) return;
    const std::optional<std::vector<uint8_t>> bytes = midiEventBytes(words);
    if (!bytes) throw MIDIError::sendFailed(-EINVAL);
    // The process callback can put no event into the port that its buffer cannot hold: say so now rather
    // than drop the message later. Before the callback's first cycle the size is not known yet.
    uint32_t largest = session.largestEvent[slot].load(std::memory_order_relaxed);
    if (largest == 0) {
        session.waitForCycles();
        largest = session.largestEvent[slot].load(std::memory_order_relaxed);
    }
    if (largest > 0 && bytes->size() > largest) throw MIDIError::sendFailed(-EMSGSIZE);
    if (!session.outgoing[slot].push(0, bytes->data(), static_cast<uint32_t>(bytes->size())))
        throw MIDIError::sendFailed(-ENOBUFS);
}

void MIDI::send(const MIDIMessage& message, const MIDIDestination& destination) {
    std::lock_guard transport(transportLock_);
    if (!session_) throw MIDIError::notStarted();
    Session& session = *session_;
    jack_port_t* output = session.outputs[mainSlot].load(std::memory_order_acquire);
    std::lock_guard sending(session.sendLocks[mainSlot]);
    if (session.sendDestination != destination.name) {
        // What is queued was meant for the previous destination: let it leave before the connection moves.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!session.outgoing[mainSlot].empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        session.waitForCycles();
        {
            std::lock_guard requests(session.serverRequests);
            const char* outputName = jack_port_name(output);
            if (const char** connected = jack_port_get_all_connections(session.client, output)) {
                for (const char** name = connected; *name != nullptr; ++name)
                    if (destination.name != *name) jack_disconnect(session.client, outputName, *name);
                jack_free(connected);
            }
            const int joined = jack_connect(session.client, outputName, destination.name.c_str());
            if (joined != 0 && joined != EEXIST) throw MIDIError::sendFailed(joined);
        }
        // The server answers at once but its graph takes the change at the start of a cycle: a cycle already
        // under way still has the old connections, and a message written in it reaches the previous
        // destination. Queued after two more cycles, it is written in one that has the new ones.
        session.waitForCycles();
        session.sendDestination = destination.name;
    }
    enqueueOutgoing(session, mainSlot, message);
}

void MIDI::sendVirtual(const MIDIMessage& message) {
    std::lock_guard transport(transportLock_);
    if (!session_ || session_->outputs[virtualSlot].load(std::memory_order_acquire) == nullptr)
        throw MIDIError::notStarted();
    std::lock_guard sending(session_->sendLocks[virtualSlot]);
    enqueueOutgoing(*session_, virtualSlot, message);
}

} // namespace QuenmoorSynth
