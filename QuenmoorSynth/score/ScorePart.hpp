#pragma once

// One instrument's line of a score (a MIDI channel, notation settings and an element tree), where its
// material begins, the sections a score may be written in, tempo changes, and the timed events a part
// flattens into.
//
// Flattening walks the element tree summing positions exactly, emits one event per sounding pitch with beats
// and durations as doubles, then merges tied notes and tied chords into longer events. Voice layers and
// staves begin at the start of the part, wherever they stand in the list, and leave the position after them
// where it was: four quarter notes and then a layer of a half note sound the half note with the first
// quarter. A part's offset and the sections before a part's material do count for its layers: the score's
// constructors open every layer after them with a rest reaching where its material begins. The MusicXML
// writer places layers alike. Tuplets scale their children by normal ÷ actual.

#include "QuenmoorSynth/score/Barlines.hpp"
#include "QuenmoorSynth/score/Clef.hpp"
#include "QuenmoorSynth/score/Interval.hpp"
#include "QuenmoorSynth/score/KeySignature.hpp"
#include "QuenmoorSynth/score/MeterMap.hpp"
#include "QuenmoorSynth/score/ScoreElement.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace QuenmoorSynth {

/// Where a part's material begins: whole bars, quarter notes as a double (taken on the beat grid), or exact
/// quarter notes. The score's constructors turn it into leading rests.
class ScoreOffset {
public:
    static ScoreOffset measures(int64_t count) { return ScoreOffset(count); }
    static ScoreOffset beats(double quarters) { return ScoreOffset(quarters); }
    static ScoreOffset fraction(Fraction quarters) { return ScoreOffset(quarters); }

    const std::variant<int64_t, double, Fraction>& value() const noexcept { return value_; }

    /// The leading rests of this offset in `meter`: one whole-bar rest per bar, or rests split into notatable
    /// values; none for a count or length of zero or less (or a double that is not a number).
    ScoreElements leadingRests(const MeterMap& meter) const;

    /// Same case, equal payloads (a NaN offset equals nothing).
    friend bool operator==(const ScoreOffset&, const ScoreOffset&) = default;

private:
    template <class T>
    explicit ScoreOffset(T value)
        : value_(value) {}
    std::variant<int64_t, double, Fraction> value_;
};

/// One timed sounding pitch of a flattened part.
struct ScoreEvent {
    /// Start in quarter notes from the start of the part.
    double beat = 0.0;
    /// Written length in quarter notes, tuplet scaling applied.
    double duration = 0.0;
    Pitch pitch = Pitch::rest;
    /// 0 to 1.
    double velocity = 0.0;
    /// 0 when no voice was given anywhere above the note.
    int64_t voice = 0;
    Articulation articulation = Articulation::normal;
    int64_t channel = 0;

    /// The duration times the articulation's factor (staccato 0.5, legato 1.05, ...).
    double performedDuration() const noexcept;
    bool isRest() const noexcept { return pitch.isRest(); }

    friend bool operator==(const ScoreEvent&, const ScoreEvent&) = default;
};

/// How much of its written length an articulation sounds.
double performedDurationFactor(Articulation articulation) noexcept;

/// Where each event's MIDI note ends (beat + performed duration), except that a note lengthened past its
/// written end (legato) ends at the next onset of its key (channel clamped to 0 ... 15, MIDI note) when its
/// written length stops short of it: a receiver has one note per key, and the late note-off would cut the
/// next note short. Notes whose written lengths overlap on one key are left as they are.
std::vector<double> midiNoteEnds(const std::vector<ScoreEvent>& events);

class ScorePart {
public:
    /// Throws ScoreError::channel for a channel outside 0 ... 15. An absent id becomes the name.
    ScorePart(std::string name, int64_t channel, Clef clef = Clef::auto_,
              std::optional<KeySignature> keySignature = std::nullopt,
              std::optional<Transpose> transpose = std::nullopt,
              std::optional<MeterMap> meterMap = std::nullopt,
              std::optional<ScoreOffset> offset = std::nullopt, ScoreElements elements = {},
              std::optional<std::string> id = std::nullopt);

    const std::string& id() const noexcept { return id_; }
    const std::string& name() const noexcept { return name_; }
    int64_t channel() const noexcept { return channel_; }
    Clef clef() const noexcept { return clef_; }
    const std::optional<KeySignature>& keySignature() const noexcept { return keySignature_; }
    const std::optional<Transpose>& transpose() const noexcept { return transpose_; }
    const std::optional<MeterMap>& meterMap() const noexcept { return meterMap_; }
    const std::optional<ScoreOffset>& offset() const noexcept { return offset_; }
    const ScoreElements& elements() const noexcept { return elements_; }

    /// This part with other elements and no offset: what the score's constructors store.
    ScorePart normalised(ScoreElements elements) const;
    /// The offset's leading rests and the elements, whose layers open with a rest of the offset, with every
    /// `fillMeasure` resolved, in the part's own meter or else `fallback`.
    ScoreElements normalisedElements(const MeterMap& fallback) const;

    /// The walk: appends one event and one tie flag per sounding pitch, advancing `position`.
    static void flattenElements(const ScoreElements& elements, const Fraction& scale, Fraction& position,
                                int64_t voice, int64_t channel, std::vector<ScoreEvent>& events,
                                std::vector<bool>& tieFlags);
    /// Merges tied notes and tied chords into their first event; continuation events are dropped.
    static std::vector<ScoreEvent> mergeTiedEvents(const std::vector<ScoreEvent>& events,
                                                   const std::vector<bool>& tieFlags);
    /// The part's events in walk order, ties merged.
    std::vector<ScoreEvent> flatten() const;
    /// The largest beat + performed duration over the events; 0 when there are none.
    double lastBeat() const;

    friend bool operator==(const ScorePart&, const ScorePart&) = default;

private:
    std::string id_;
    std::string name_;
    int64_t channel_;
    Clef clef_;
    std::optional<KeySignature> keySignature_;
    std::optional<Transpose> transpose_;
    std::optional<MeterMap> meterMap_;
    std::optional<ScoreOffset> offset_;
    ScoreElements elements_;
};

/// From `offset` quarter notes after the bar line of `measure` on, the tempo is `bpm` quarter notes per
/// minute. A change between bar lines (a performance's tempo, a mark over a bar's third beat) keeps its
/// point in the bar.
class TempoChange {
public:
    /// Throws ScoreError::tempo for a measure below 1, an offset below zero or a tempo that is not a finite
    /// number above zero.
    TempoChange(int64_t measure, double bpm, Fraction offset = Fraction::zero);
    int64_t measure() const noexcept { return measure_; }
    double bpm() const noexcept { return bpm_; }
    const Fraction& offset() const noexcept { return offset_; }
    friend bool operator==(const TempoChange&, const TempoChange&) = default;

private:
    int64_t measure_;
    double bpm_;
    Fraction offset_;
};

/// A stretch of a score with its own meter, key, tempo changes, repeats, end barline and parts. Measure
/// numbers inside count from the section's first full bar; they are checked when a score is built from the
/// section.
struct ScoreSection {
    std::string name;
    std::optional<MeterMap> meterMap;
    std::optional<KeySignature> keySignature;
    std::vector<TempoChange> tempoChanges;
    RepeatStructure repeats;
    std::optional<BarlineStyle> endBarline;
    std::vector<ScorePart> parts;
};

/// The builder form of a part: the block is called first.
ScorePart Part(std::string name, int64_t channel, Clef clef, const std::function<ScoreElements()>& elements,
               std::optional<KeySignature> keySignature = std::nullopt,
               std::optional<Transpose> transpose = std::nullopt,
               std::optional<MeterMap> meterMap = std::nullopt,
               std::optional<ScoreOffset> offset = std::nullopt,
               std::optional<std::string> id = std::nullopt);

/// The builder form of a section: the parts block is called first.
ScoreSection Section(std::string name, const std::function<std::vector<ScorePart>()>& parts,
                     std::optional<MeterMap> meterMap = std::nullopt,
                     std::optional<KeySignature> keySignature = std::nullopt,
                     std::vector<TempoChange> tempoChanges = {},
                     RepeatStructure repeats = RepeatStructure::none,
                     std::optional<BarlineStyle> endBarline = std::nullopt);

} // namespace QuenmoorSynth
