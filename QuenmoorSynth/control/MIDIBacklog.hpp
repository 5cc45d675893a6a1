#pragma once

// MIDIBacklog: the messages of a MIDI client that wait for its handlers, bounded in messages and in the bytes
// they hold, and kept in arrival order.
//
// A bound that drops whatever arrives once it is full hangs notes: behind a dense controller stream (a mod
// wheel, pressure, per-note expression) the note-off is as likely to be lost as any controller, and the key
// stays down. So what the bound gives up follows what a player loses least by:
// - A continuous value (a controller other than bank select, the parameter numbers and data entry; pitch
// bend;
//   channel and key pressure) that arrives while the queue is full replaces the value of the same controller,
//   channel (and key) that waits already: the handlers see its latest value in that one's place. With none
//   waiting it joins the queue past the bound, which such values, one per controller, channel and key, may
//   exceed by at most their number.
// - A note-on, note-off or channel-mode message (controllers 120 to 127) that finds the queue full takes the
//   place of the oldest waiting message of any other kind, which is dropped. It is dropped itself only when
//   nothing but notes and channel-mode messages waits.
// - Any other message (program changes, system messages, the controllers that select and enter parameters,
//   whose order carries their meaning) is dropped when the queue is full.
// Every value replaced and every message dropped is counted.
//
// The decoding thread pushes; the handler queue pops, one message at a time. A discard (the client stopping)
// empties the queue; a handler already running finishes.

#include "QuenmoorSynth/control/MIDIMessage.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace QuenmoorSynth {

class QuenmoorMessageContext;

class MIDIBacklog {
public:
    using Handler = std::function<void(const MIDIMessage&, const QuenmoorMessageContext&)>;
    /// The handlers registered when a message was decoded, which are the ones it is handed to.
    using Handlers = std::shared_ptr<const std::vector<std::pair<uint64_t, Handler>>>;

    struct Entry {
        MIDIMessage message;
        Handlers handlers;
    };

    MIDIBacklog(size_t maxMessages, size_t maxBytes);

    /// Queues the message (or replaces a waiting value, or drops it, as above). True when the queue had no
    /// drain under way and the caller must start one.
    bool push(MIDIMessage message, Handlers handlers);
    /// The oldest waiting message; none when the queue is empty, which ends the drain under way. The message
    /// returned counts against the bounds until the next call: the handlers have it.
    std::optional<Entry> pop();
    /// Drops everything waiting (uncounted: the client stopped); the message the handlers have, they finish.
    void discard();

    /// Messages dropped and values replaced so far.
    uint64_t droppedCount() const;
    /// What waits, and what the handlers have.
    size_t queuedMessages() const;
    /// The slots the queue holds, dropped ones not yet taken out among them: at most about twice the bound.
    size_t heldSlots() const;
    size_t queuedBytes() const;

    /// What a message weighs against the byte bound.
    static size_t weight(const MIDIMessage& message) noexcept;

private:
    struct Slot {
        MIDIMessage message;
        Handlers handlers;
        size_t bytes = 0;
        /// The coalescing key of a continuous value, else 0.
        uint32_t key = 0;
        bool essential = false;
        /// False once dropped to make room: the slot is skipped.
        bool live = true;
    };

    bool full(size_t incomingBytes) const noexcept;
    Slot* slotAt(uint64_t sequence) noexcept;
    void append(Slot slot);
    /// Drops the oldest waiting message that is neither a note nor channel mode; false when there is none.
    bool evictOne();
    /// Takes the dropped slots out, so that a queue that stays full while its handlers stall holds no more
    /// than its bound of live slots and about as many dropped ones.
    void compact();

    const size_t maxMessages_;
    const size_t maxBytes_;
    mutable std::mutex lock_;
    std::deque<Slot> slots_;
    /// The sequence number of slots_.front().
    uint64_t headSequence_ = 0;
    /// No slot before it is a live message that may be evicted.
    uint64_t evictCursor_ = 0;
    std::unordered_map<uint32_t, uint64_t> latestByKey_;
    /// Waiting messages, and the one the handlers have (until the drain asks for the next).
    size_t liveMessages_ = 0;
    size_t liveBytes_ = 0;
    bool inFlight_ = false;
    size_t inFlightBytes_ = 0;
    uint64_t dropped_ = 0;
    /// Slots dropped to make room that are still in slots_.
    size_t deadSlots_ = 0;
    bool draining_ = false;
};

} // namespace QuenmoorSynth
