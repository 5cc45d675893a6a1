#pragma once

// Plays a score in real time on a routine: walks the score's flattened events in order, waits between
// distinct beats on the routine's own beat timeline (120 beats per minute, whatever the score's or the
// clock's tempo), and hands each event, or the MIDI note-on and note-off messages made from the events, to
// the caller's handler. The player makes no sound itself. One routine plays at a time; playing again stops
// and joins the running one first.
//
// Handlers run on the routine's thread, never on the main thread. Deadlines advance from the previous
// deadline, so time spent in a handler does not accumulate as drift.

#include "QuenmoorSynth/control/MIDIMessage.hpp"
#include "QuenmoorSynth/score/Score.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorClock.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorRoutine.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace QuenmoorSynth {

class RoutineTimeSource;
class SynthesisEngine;

class ScorePlayer {
public:
    /// One timed message of the MIDI playback.
    struct MIDIBeatEntry {
        double beat;
        MIDIMessage message;
    };

    /// A null time source means the monotonic clock; tests hand in a virtual one.
    ScorePlayer(Score score, std::shared_ptr<SynthesisEngine> engine, std::shared_ptr<QuenmoorClock> clock,
                std::shared_ptr<RoutineTimeSource> time = nullptr);

    const Score& score() const noexcept { return score_; }
    const std::shared_ptr<QuenmoorClock>& clock() const noexcept { return clock_; }

    /// Plays the score's events; with `applyScoreTempo` the clock takes the score's tempo when playback
    /// begins.
    void play(bool applyScoreTempo, std::function<void(const ScoreEvent&)> handler);
    /// Plays note-on and note-off messages made from the score's events.
    void playMIDI(bool applyScoreTempo, std::function<void(const MIDIMessage&)> handler);
    /// Asks the routine to stop at its next wait; returns at once.
    void stop();
    /// Stops the routine, waits for its thread to end and leaves the player without one.
    void reset();
    /// Idle without a routine, else the routine's state.
    QuenmoorRoutine::State state() const;

    /// The messages of `playMIDI`: for each event with a MIDI note, a note-on at its beat and a note-off at
    /// its performed end (a legato note's no later than the next note-on of its key, `midiNoteEnds`), sorted
    /// by beat with note-offs before note-ons at equal beats.
    static std::vector<MIDIBeatEntry> midiEntries(const std::vector<ScoreEvent>& events);

private:
    template <class Item>
    void start(bool applyScoreTempo, std::vector<Item> items, std::function<void(const Item&)> handler,
               double (*beatOf)(const Item&));

    Score score_;
    std::shared_ptr<SynthesisEngine> engine_;
    std::shared_ptr<QuenmoorClock> clock_;
    std::shared_ptr<RoutineTimeSource> time_;
    mutable std::mutex lock_;
    std::shared_ptr<QuenmoorRoutine> routine_;
};

} // namespace QuenmoorSynth
