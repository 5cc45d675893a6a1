#pragma once

// Plays a Standard MIDI File in time on a routine of its own: it walks the file's merged events (by beat,
// then track, then file order), waits the time between consecutive events and hands each channel message to
// the caller's handler and each meta event to an optional second handler. The gaps are timed by the file's
// own tempo map, each at the tempo in force where it lies (120 beats per minute until the first tempo event,
// as the file format has it; a tempo of 0 microseconds is no tempo and changes nothing), so a file plays at
// the speed its author wrote, whatever its tempo changes. Tempo events, when applied (applyTempoMap), also
// set the tempo of a beat clock so that other users of that clock follow the file. The player makes no sound
// itself. Both handlers run on the routine's thread, one event at a time.

#include "QuenmoorSynth/control/MIDIFile.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorClock.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorRoutine.hpp"
#include "QuenmoorSynth/sequencing/RoutineTimeSource.hpp"

#include <functional>
#include <memory>
#include <mutex>

namespace QuenmoorSynth {

class SynthesisEngine;

class MIDIFilePlayer {
public:
    using Handler = std::function<void(const MIDIMessage&)>;
    /// Takes every kind but a channel message: tempi that are not applied, meters, keys, texts, end of track.
    using MetaHandler = std::function<void(const MIDIFileEvent::Kind&)>;

    /// A null time source means the monotonic clock.
    MIDIFilePlayer(MIDIFile file, std::shared_ptr<SynthesisEngine> engine,
                   std::shared_ptr<QuenmoorClock> clock, bool applyTempoMap,
                   std::shared_ptr<RoutineTimeSource> time = nullptr);

    /// Starts from the first event and returns at once. A playback still running is ended first, and this
    /// call waits until its thread has left.
    void play(Handler handler, MetaHandler metaHandler = {});
    /// Asks the current playback to stop and returns at once.
    void stop();
    /// Stops the current playback and waits until its thread has left; the state becomes idle.
    void reset();
    /// The state of the current playback; idle before the first play.
    QuenmoorRoutine::State state() const;

    const MIDIFile& file() const noexcept { return file_; }
    const std::shared_ptr<QuenmoorClock>& clock() const noexcept { return clock_; }
    bool applyTempoMap() const noexcept { return applyTempoMap_; }

private:
    MIDIFile file_;
    std::shared_ptr<SynthesisEngine> engine_;
    std::shared_ptr<QuenmoorClock> clock_;
    bool applyTempoMap_;
    std::shared_ptr<RoutineTimeSource> time_;
    mutable std::mutex lock_;
    std::shared_ptr<QuenmoorRoutine> routine_;
};

} // namespace QuenmoorSynth
