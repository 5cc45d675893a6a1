#pragma once

// The complete piece: initial tempo, meter, key, repeats, tempo changes, parts, rehearsal marks, per-measure
// barlines and an optional page layout.
//
// Every constructor normalises the parts: an offset becomes leading rests and each `fillMeasure` a real rest,
// so a built score holds only sounding material, rests and notation. A score written as sections is lowered
// into one meter map and one element list per part (parts joined across sections by id), every part holding
// exactly each section's span, so all parts stay aligned bar by bar.

#include "QuenmoorSynth/score/PageLayout.hpp"
#include "QuenmoorSynth/score/ScorePart.hpp"
#include "QuenmoorSynth/score/TimeSignature.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace QuenmoorSynth {

/// The tempo players take where a score or a MIDI file states none, in quarter notes a minute.
inline constexpr double unmarkedBPM = 120.0;

class Score {
public:
    /// The result of lowering sections.
    struct LoweredSections {
        MeterMap meterMap;
        KeySignature keySignature;
        RepeatStructure repeats;
        std::vector<TempoChange> tempoChanges;
        std::vector<ScorePart> parts;
        std::map<int64_t, std::string> rehearsalMarks;
        std::map<int64_t, BarlineStyle> measureBarlines;
    };

    /// Every field given. An absent meter map is one segment of `timeSignature`; a given one wins over it.
    /// Throws ScoreError::tempo for a tempo that is not a finite number greater than zero.
    Score(double bpm, TimeSignature timeSignature, std::optional<MeterMap> meterMap,
          KeySignature keySignature, RepeatStructure repeats, std::vector<TempoChange> tempoChanges,
          std::vector<ScorePart> parts, std::map<int64_t, std::string> rehearsalMarks = {},
          std::map<int64_t, BarlineStyle> measureBarlines = {},
          std::optional<PageLayout> pageLayout = std::nullopt);

    /// Parts from a block, in common time, C major, no repeats.
    static Score withParts(double bpm, TimeSignature timeSignature,
                           const std::function<std::vector<ScorePart>()>& parts,
                           std::optional<MeterMap> meterMap = std::nullopt,
                           KeySignature keySignature = KeySignature::cMajor,
                           RepeatStructure repeats = RepeatStructure::none,
                           std::vector<TempoChange> tempoChanges = {},
                           std::optional<PageLayout> pageLayout = std::nullopt);

    /// Lowers the sections. `timeSignature` serves sections without a meter map, `keySignature` a first
    /// section without a key. Throws ScoreError::tempo for a tempo not greater than zero or a shifted tempo
    /// change below measure 1, ScoreError::sections for no sections or measure numbers shifted below 1,
    /// NotationValueError for meter segments of two sections on one bar.
    static Score fromSections(std::vector<ScoreSection> sections, double bpm, TimeSignature timeSignature,
                              KeySignature keySignature = KeySignature::cMajor,
                              std::optional<PageLayout> pageLayout = std::nullopt);

    static LoweredSections lowerSections(const std::vector<ScoreSection>& sections,
                                         const TimeSignature& timeSignature,
                                         const KeySignature& keySignature);

    double bpm() const noexcept { return bpm_; }
    const TimeSignature& timeSignature() const noexcept { return meterMap_.initial(); }
    const MeterMap& meterMap() const noexcept { return meterMap_; }
    const KeySignature& keySignature() const noexcept { return keySignature_; }
    const RepeatStructure& repeats() const noexcept { return repeats_; }
    const std::vector<TempoChange>& tempoChanges() const noexcept { return tempoChanges_; }
    const std::vector<ScorePart>& parts() const noexcept { return parts_; }
    const std::map<int64_t, std::string>& rehearsalMarks() const noexcept { return rehearsalMarks_; }
    const std::map<int64_t, BarlineStyle>& measureBarlines() const noexcept { return measureBarlines_; }
    const std::optional<PageLayout>& pageLayout() const noexcept { return pageLayout_; }

    /// Each part with its events, in score order.
    std::vector<std::pair<ScorePart, std::vector<ScoreEvent>>> flatten() const;
    /// Every part's events, sorted stably by beat, then by channel.
    std::vector<ScoreEvent> allEvents() const;
    /// The largest performed end over the parts; 0 without events.
    double totalBeats() const;

private:
    double bpm_;
    MeterMap meterMap_;
    KeySignature keySignature_;
    RepeatStructure repeats_;
    std::vector<TempoChange> tempoChanges_;
    std::vector<ScorePart> parts_;
    std::map<int64_t, std::string> rehearsalMarks_;
    std::map<int64_t, BarlineStyle> measureBarlines_;
    std::optional<PageLayout> pageLayout_;
};

} // namespace QuenmoorSynth
