#pragma once

// MIDIClockFollower: lets an outside MIDI clock set the tempo of a beat clock. Fed every incoming message
// (usually from a MIDI handler), it stamps each timing clock (24 per quarter note) with the engine's sample
// counter, averages the tick interval over a sliding window of up to `smoothingWindowTicks` intervals,
// clamps the tempo to minBPM...maxBPM and sets the clock's tempo when the estimate has moved by more than a
// hundredth of a beat per minute. Start and continue (re)start following with a fresh estimate; stop ends
// it. Following is on from construction.
//
// The engine's counter advances once per rendered block, so a single interval is quantised to the block
// length and the window average smooths that out; while the engine does not render, every stamp is the same
// and nothing changes. The sample rate is read once, at construction.
//
// Any thread may call every operation. The follower's lock guards its state and is released before the
// clock is touched. A tick allocates nothing: the history's storage is reserved at construction.

#include "QuenmoorSynth/control/MIDIMessage.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace QuenmoorSynth {

class QuenmoorClock;
class SynthesisEngine;

class MIDIClockFollower {
public:
    static constexpr int64_t ticksPerQuarterNote = 24;
    static constexpr double secondsPerMinute = 60.0;
    static constexpr double bpmUpdateEpsilon = 0.01;

    /// `smoothingWindowTicks` > 1 and 0 < minBPM <= maxBPM, or the program stops.
    MIDIClockFollower(std::shared_ptr<SynthesisEngine> engine, std::shared_ptr<QuenmoorClock> clock,
                      int64_t smoothingWindowTicks, double minBPM, double maxBPM);

    /// Takes any message; only clock, start, continue and stop act.
    void handle(const MIDIMessage& message);
    /// Clears the history and the estimates; following stays as it is.
    void reset();

    /// The last estimate, 0 before the first one after a start, continue, stop or reset().
    double estimatedBPM() const;
    bool isRunning() const;

    const std::shared_ptr<QuenmoorClock>& clock() const noexcept { return clock_; }
    int64_t smoothingWindowTicks() const noexcept { return smoothingWindowTicks_; }
    double minBPM() const noexcept { return minBPM_; }
    double maxBPM() const noexcept { return maxBPM_; }
    double sampleRate() const noexcept { return sampleRate_; }

private:
    void restart(bool running);
    void tick();

    std::shared_ptr<QuenmoorClock> clock_;
    double sampleRate_;
    int64_t smoothingWindowTicks_;
    double minBPM_;
    double maxBPM_;
    std::function<int64_t()> timeProvider_;

    mutable std::mutex lock_;
    std::vector<int64_t> tickHistory_;
    double estimatedBPM_ = 0;
    bool isRunning_ = true;
    double lastPushedBPM_ = 0;
};

} // namespace QuenmoorSynth
