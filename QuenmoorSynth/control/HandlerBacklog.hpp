#pragma once

// HandlerBacklog: the bound on what waits for the OSC server's handlers (the MIDI client keeps a queue of its
// own, MIDIBacklog.hpp, which knows what a MIDI message means). Handlers slower than the input arrives would
// let their queue grow without end, and a message would wait behind everything queued before it; so at most a
// fixed number of entries, messages and bytes (what the queued messages hold in memory) wait, and messages
// that come in groups (OSC bundles) may fill only a share of the message bound, leaving room for single
// messages sent after a flood of groups. What does not fit is dropped whole and counted.
//
// One thread admits entries (the listener) and the handler queue lets them go. A discard
// (the input stopping) makes every entry admitted before it stale: its handlers are not called, so a stopped
// input's backlog is gone within one handler's time rather than run to its end.
//
// The admission and the entries' turns share the counts, which may outlive the owner: a handler may let go of
// the server whose queue it runs on.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace QuenmoorSynth {

class HandlerBacklog {
public:
    struct Bounds {
        size_t entries = 0;
        size_t messages = 0;
        /// The share of `messages` that grouped messages may take.
        size_t groupedMessages = 0;
        size_t bytes = 0;
    };
    /// What one entry weighs.
    struct Weight {
        size_t messages = 1;
        /// Of `messages`, how many came in a group.
        size_t groupedMessages = 0;
        size_t bytes = 0;
    };

    struct Counts;
    /// An admitted entry: copied into the task that runs its handlers.
    struct Admission {
        std::shared_ptr<Counts> counts;
        Weight weight;
        uint64_t discards = 0;
    };

    /// Inside the task of an admitted entry: counts the entry out when it ends.
    class Turn {
    public:
        explicit Turn(const Admission& admission) noexcept
            : admission_(admission) {}
        ~Turn();
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        /// False once a discard came after the entry was admitted: the rest of it is dropped.
        bool current() const noexcept;

    private:
        const Admission& admission_;
    };

    explicit HandlerBacklog(Bounds bounds);

    const Bounds& bounds() const noexcept { return bounds_; }
    /// True when an entry of `weight` would not fit now. Lets the admitting thread refuse a packet before it
    /// spends work on it, when even its least possible weight is too much.
    bool wouldOverflow(const Weight& weight) const noexcept;
    /// Counts the entry in when it fits; otherwise counts one drop and returns nothing. Admitting thread.
    std::optional<Admission> admit(const Weight& weight) noexcept;
    /// Counts one drop of an entry refused for a reason of the caller's.
    void countDrop() noexcept;
    /// Every entry admitted so far becomes stale.
    void discardQueued() noexcept;
    /// Entries dropped so far.
    uint64_t droppedCount() const noexcept;
    /// Entries, messages and bytes waiting now (or running).
    size_t queuedEntries() const noexcept;
    size_t queuedMessages() const noexcept;
    size_t queuedBytes() const noexcept;

private:
    Bounds bounds_;
    std::shared_ptr<Counts> counts_;
};

struct HandlerBacklog::Counts {
    std::atomic<size_t> entries{0};
    std::atomic<size_t> messages{0};
    std::atomic<size_t> groupedMessages{0};
    std::atomic<size_t> bytes{0};
    std::atomic<uint64_t> discards{0};
    std::atomic<uint64_t> dropped{0};
};

} // namespace QuenmoorSynth
