/*
 * Keeps waiting messages in a deque where a slot's position follows from its sequence number minus
 * the head's, so the map from a controller's key to its latest slot stays valid while slots leave
 * at the front. Room is made by marking slots dead rather than erasing them; pop() skips dead
 * slots and compact() removes them in bulk. The live counters include the message the handlers are
 * working on, which pop() releases on its next call. One lock guards all of this, and the draining
 * flag keeps a single drain going between push() and pop().
 */
#include "QuenmoorSynth/control/MIDIBacklog.hpp"

#include <algorithm>

namespace QuenmoorSynth {

namespace {

constexpr uint8_t firstChannelModeController = 120;

bool isEssential(const MIDIMessage& message) noexcept {
    switch (message.kind()) {
    case MIDIMessage::Kind::noteOn:
    case MIDIMessage::Kind::noteOff:
        return true;
    case MIDIMessage::Kind::controlChange:
        return message.controller() >= firstChannelModeController;
    default:
        return false;
    }
}

/// Controllers whose values stand alone, so that only the latest matters. Bank select (0, 32), data entry
/// (6, 38), data increment and decrement (96, 97) and the parameter numbers (98 to 101) act in sequence.
bool isContinuousController(uint8_t controller) noexcept {
    // Channel-mode controllers get no key, so an essential message is never merged into another
    // and push() can test the key first.
    if (controller >= firstChannelModeController) return false;
    switch (controller) {
    case 0:
    case 32:
    case 6:
    case 38:
    case 96:
    case 97:
    case 98:
    case 99:
    case 100:
    case 101:
        return false;
    default:
        return true;
    }
}

/// A key unique to the continuous value the message carries (never 0), or 0 for any other message.
uint32_t coalescingKey(const MIDIMessage& message) noexcept {
    // The number in bits 16 and up separates the kinds and keeps the key from being 0. Controller
    // 7 on channel 2 gives 0x10207, and the same controller on channel 3 gives 0x10307.
    const uint32_t channel = message.channel() & 0x0F;
    switch (message.kind()) {
    case MIDIMessage::Kind::controlChange:
        if (!isContinuousController(message.controller())) return 0;
        return (1u << 16) | (channel << 8) | message.controller();
    case MIDIMessage::Kind::polyAftertouch:
        return (2u << 16) | (channel << 8) | message.note();
    case MIDIMessage::Kind::pitchBend:
        return (3u << 16) | (channel << 8);
    case MIDIMessage::Kind::aftertouch:
        return (4u << 16) | (channel << 8);
    default:
        return 0;
    }
}

} // namespace

MIDIBacklog::MIDIBacklog(size_t maxMessages, size_t maxBytes)
    : maxMessages_(maxMessages)
    , maxBytes_(maxBytes) {}

size_t MIDIBacklog::weight(const MIDIMessage& message) noexcept {
    // Capacity is counted rather than size, because that is the storage the data occupies while it
    // waits.
    return sizeof(MIDIMessage) + message.sysexBytes().capacity();
}

bool MIDIBacklog::full(size_t incomingBytes) const noexcept {
    // The oversized message is tested first: the subtraction after it is unsigned and would wrap
    // to a huge allowance.
    return liveMessages_ >= maxMessages_ || incomingBytes > maxBytes_ ||
           liveBytes_ > maxBytes_ - incomingBytes;
}

MIDIBacklog::Slot* MIDIBacklog::slotAt(uint64_t sequence) noexcept {
    // A number below the head belongs to a slot already popped. Testing it first keeps the
    // unsigned difference from wrapping.
    if (sequence < headSequence_ || sequence - headSequence_ >= slots_.size()) return nullptr;
    return &slots_[static_cast<size_t>(sequence - headSequence_)];
}

void MIDIBacklog::append(Slot slot) {
    // The number must be taken before the push: with head 10 and three slots held, the new slot
    // becomes 13.
    if (slot.key != 0) latestByKey_[slot.key] = headSequence_ + slots_.size();
    ++liveMessages_;
    liveBytes_ += slot.bytes;
    slots_.push_back(std::move(slot));
}

bool MIDIBacklog::evictOne() {
    // The scan resumes where the last one stopped, since what lies before the cursor is dead or
    // essential and new slots join at the end. pop() and discard() may have moved the head past
    // the cursor, hence the maximum.
    evictCursor_ = std::max(evictCursor_, headSequence_);
    for (; evictCursor_ < headSequence_ + slots_.size(); ++evictCursor_) {
        Slot& slot = *slotAt(evictCursor_);
        if (!slot.live || slot.essential) continue;
        if (slot.key != 0) {
            const auto latest = latestByKey_.find(slot.key);
            // The entry goes only if it names this slot; a newer value of the same controller may
            // own it by now.
            if (latest != latestByKey_.end() && latest->second == evictCursor_) latestByKey_.erase(latest);
        }
        // The slot stays in the deque, so the sequence numbers of those behind it hold. Its
        // message and handlers are let go at once, and a dead slot keeps neither alive.
        slot.live = false;
        ++deadSlots_;
        --liveMessages_;
        liveBytes_ -= slot.bytes;
        slot.message = MIDIMessage::clock();
        slot.handlers.reset();
        ++dropped_;
        ++evictCursor_;
        return true;
    }
    return false;
}

// Rebuilds the deque with live slots only, numbered afresh from the same head. With head 100 and
// slots dead, live, dead, live, the live ones go from 101 and 103 to 100 and 101.
void MIDIBacklog::compact() {
    std::deque<Slot> kept;
    uint64_t sequence = headSequence_;
    for (Slot& slot : slots_) {
        const uint64_t was = sequence++;
        if (!slot.live) continue;
        // The latest value of a controller is found by its sequence number, which the slot changes here.
        if (slot.key != 0)
            if (const auto latest = latestByKey_.find(slot.key);
                latest != latestByKey_.end() && latest->second == was)
                latest->second = headSequence_ + kept.size();
        kept.push_back(std::move(slot));
    }
    slots_.swap(kept);
    // The old cursor counted slots that are gone, so the search starts over from the head.
    evictCursor_ = headSequence_;
    deadSlots_ = 0;
}

bool MIDIBacklog::push(MIDIMessage message, Handlers handlers) {
    Slot slot{std::move(message), std::move(handlers)};
    slot.bytes = weight(slot.message);
    slot.key = coalescingKey(slot.message);
    slot.essential = isEssential(slot.message);
    // The slot is weighed and classified before the lock is taken, which keeps the time pop() can
    // be held up short.
    std::lock_guard guard(lock_);
    if (deadSlots_ > maxMessages_) compact();
    if (full(slot.bytes)) {
        if (slot.key != 0) {
            const auto latest = latestByKey_.find(slot.key);
            if (latest != latestByKey_.end()) {
                // The waiting slot keeps its place and its sequence number, so the map needs no
                // change; the handlers that came with the new value replace the old ones.
                if (Slot* waiting = slotAt(latest->second); waiting != nullptr && waiting->live) {
                    waiting->message = std::move(slot.message);
                    waiting->handlers = std::move(slot.handlers);
                    ++dropped_;
                    return false;
                }
            }
            // The first value of its controller while full: one per controller, channel and key at most.
        } else if (slot.essential) {
            // One eviction may not free enough bytes, so it repeats until the message fits or no
            // candidate is left.
            while (full(slot.bytes))
                if (!evictOne()) {
                    ++dropped_;
                    return false;
                }
        } else {
            ++dropped_;
            return false;
        }
    }
    append(std::move(slot));
    // Only the push that finds no drain under way returns true. The flag stays set until pop()
    // finds the queue empty, so two drains never overlap and messages stay in order.
    const bool start = !draining_;
    draining_ = true;
    return start;
}

std::optional<MIDIBacklog::Entry> MIDIBacklog::pop() {
    std::lock_guard guard(lock_);
    // The message the handlers had weighs until they are done with it.
    if (inFlight_) {
        --liveMessages_;
        liveBytes_ -= inFlightBytes_;
        inFlight_ = false;
    }
    while (!slots_.empty()) {
        Slot slot = std::move(slots_.front());
        slots_.pop_front();
        // The head advances for dead slots too, or the numbers in the map would point at the wrong
        // slots.
        const uint64_t sequence = headSequence_++;
        if (!slot.live) {
            --deadSlots_;
            continue;
        }
        inFlight_ = true;
        inFlightBytes_ = slot.bytes;
        if (slot.key != 0) {
            const auto latest = latestByKey_.find(slot.key);
            // Once the slot has left, a later value must not be written into it; the next one of
            // this controller queues anew.
            if (latest != latestByKey_.end() && latest->second == sequence) latestByKey_.erase(latest);
        }
        return Entry{std::move(slot.message), std::move(slot.handlers)};
    }
    // Cleared under the same lock that saw the queue empty: a push from another thread either came
    // before and was found here, or comes after and is told to start a drain.
    draining_ = false;
    return std::nullopt;
}

void MIDIBacklog::discard() {
    // Declared outside the locked block so that the messages and handlers are destroyed after the
    // lock is released.
    std::deque<Slot> dropped;
    {
        std::lock_guard guard(lock_);
        dropped.swap(slots_);
        headSequence_ += dropped.size();
        latestByKey_.clear();
        deadSlots_ = 0;
        // The message in the handlers' hands stays counted, because the next pop() subtracts it.
        // The draining flag is left alone for the same reason: that pop() ends the drain.
        liveMessages_ = inFlight_ ? 1 : 0;
        liveBytes_ = inFlight_ ? inFlightBytes_ : 0;
    }
}

uint64_t MIDIBacklog::droppedCount() const {
    std::lock_guard guard(lock_);
    return dropped_;
}

size_t MIDIBacklog::queuedMessages() const {
    std::lock_guard guard(lock_);
    return liveMessages_;
}

size_t MIDIBacklog::heldSlots() const {
    std::lock_guard guard(lock_);
    return slots_.size();
}

size_t MIDIBacklog::queuedBytes() const {
    std::lock_guard guard(lock_);
    return liveBytes_;
}

} // namespace QuenmoorSynth
