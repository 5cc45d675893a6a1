#pragma once

// The beat clock: musical beats on one engine's sample counter. A beat turned into a sample time lies on the
// engine's own timeline, so a synthesizer scheduled there starts on the beat to the sample. The mapping is
// one straight line through an anchor (the creation, or the last tempo change): a tempo change re-anchors at
// the sample time of the change, so the sounding beat does not jump and only later beats move.
//
// Any thread but the audio thread may use a clock. Each operation reads the engine's counter and does its few
// steps of arithmetic inside the clock's lock, so a reader sees the tempo and anchor either before or after a
// change, never a mix. A routine on the engine's clock (or its hop to the main thread) reads its own logical
// time instead of the counter: its tempo changes anchor, and its readings stand, on the beat it waited for.
// The counter advances once per rendered block and stands still while the engine is stopped, and so does the
// clock.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace QuenmoorSynth {

class SynthesisEngine;

class QuenmoorClock {
public:
    /// The tempo and the anchor of the beat mapping.
    struct State {
        /// Beats per minute, always > 0.
        double bpm;
        /// The beat at the anchor.
        double beatOffset;
        /// The engine sample time of the anchor.
        int64_t tempoChangeSample;
    };

    /// Beat 0 falls at the engine's current sample time. A tempo that is not > 0 (NaN included) is a
    /// programming error and stops the program.
    QuenmoorClock(std::shared_ptr<SynthesisEngine> engine, double bpm);

    double bpm() const;
    /// Re-anchors at the engine's current sample time and then changes the tempo; the beat sounding now is
    /// the same before and after. A tempo that is not > 0 stops the program.
    void setBpm(double bpm);
    /// The engine's sample time when the clock was made.
    int64_t epoch() const noexcept { return epoch_; }
    /// The beat at the engine's current sample time.
    double currentBeat() const;
    /// The engine sample time at which `beat` falls at the current tempo, rounded to the nearest sample
    /// (halves away from zero); beats before the anchor give times before it. Throws EngineTimeError for a
    /// beat that is not finite or whose sample time does not fit the 64-bit counter.
    int64_t sampleTime(double beat) const;
    /// The sample time of the first whole beat strictly after `beat` (after the current beat when absent):
    /// after 3.0 and after 3.999 both come beat 4. Throws EngineTimeError as sampleTime() does.
    int64_t nextBeat(std::optional<double> beat = std::nullopt) const;

    const std::shared_ptr<SynthesisEngine>& engine() const noexcept { return engine_; }
    /// A consistent copy of the tempo and anchor.
    State state() const;

private:
    double beatAt(int64_t sampleTime) const noexcept;
    int64_t sampleTimeLocked(double beat) const;

    std::shared_ptr<SynthesisEngine> engine_;
    double sampleRate_;
    int64_t epoch_;
    mutable std::mutex lock_;
    State state_;
};

} // namespace QuenmoorSynth
