#pragma once

// Spreads a live session's requests to its engine over the engine's blocks. The engine applies at most
// maxEventsPerBlock requests due in one block and holds at most as many for later blocks; what lies beyond
// is discarded on the audio thread, where nothing may wait. A session that starts or stops hundreds of
// voices at once therefore asks here for the sample time of each request it sends:
// - An engine that renders on a thread of its own is waited for. A request is sent at the engine's current
//   time once its queue holds less than half a block's worth, so that what falls due in one block stays
//   within the limit; the other half is room for requests scheduled earlier that fall due meanwhile.
// - An engine that is stopped, or whose owner renders it (offline rendering, tests), cannot be waited for:
//   it takes its queue only later, all at once. Requests then go to consecutive blocks, maxEventsPerBlock to
//   a block, the one order in which the engine takes them all: each block's list is full before the next
//   block's is filled, so neither overflows. Requests queued by others are taken to be due at once.
//
// Owner thread of the engine (the main thread of a live engine) only.

#include "QuenmoorSynth/platform/Error.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

namespace QuenmoorSynth {
class SynthesisEngine;
} // namespace QuenmoorSynth

namespace QuenmoorLiveCompile {

/// The engine renders on a thread of its own but has rendered nothing for EventPacer::stallLimit: a request
/// sent now would not be applied, and when it would cannot be told.
class EngineStalledError : public QuenmoorSynth::Error {
public:
    EngineStalledError();
};

class EventPacer {
public:
    /// How long an engine that renders live may render nothing before waiting for it stops.
    static constexpr std::chrono::milliseconds stallLimit{2000};

    explicit EventPacer(QuenmoorSynth::SynthesisEngine& engine);

    /// The sample time at which to send `count` requests that belong together (a slot swap's add and
    /// removal), waiting for a live engine to take what it holds first. Throws EngineStalledError when a
    /// live engine has stopped rendering; at once while it stays where it stopped.
    int64_t reserve(int64_t count);
    /// The time at which the last of `count` more requests, reserved one by one from now, would be sent, as
    /// far as it can be foreseen: exactly for an engine that is not waited for; for a live engine from the
    /// rate at which it takes them (half a block's worth a block) and a block to spare.
    int64_t foreseenSendTime(int64_t count) const;
    /// The engine refused what the last reserve() was for (its queue full): the block keeps its room.
    void refused(int64_t count) noexcept;
    /// Waits until a live engine has applied every request queued so far. False when it stalled, or when the
    /// engine does not render on a thread of its own and so cannot be waited for.
    bool settle();
    /// Whether the engine renders on a thread of its own, which the pacer waits for.
    bool engineRendersLive() const;
    /// Whether the engine was found stalled and has not rendered since.
    bool engineStalled() const;

private:
    /// How many requests a live engine's queue may hold before a sender waits: half a block's worth, at most
    /// the queue. reserve() waits by it and foreseenSendTime() reckons with it, so the two agree.
    int64_t liveBound() const;
    template <class Ready>
    bool waitFor(Ready ready);

    QuenmoorSynth::SynthesisEngine& engine_;
    // An engine that is not waited for: the block whose requests are being sent, and how many it has.
    std::optional<int64_t> blockTime_;
    int64_t blockUsed_ = 0;
    /// The engine's time when it was found stalled.
    std::optional<int64_t> stalledAt_;
};

} // namespace QuenmoorLiveCompile
