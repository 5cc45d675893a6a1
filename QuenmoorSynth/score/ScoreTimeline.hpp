#pragma once

// Elements placed at absolute positions turned into the sequential lists a part holds: rests fill every gap,
// and placed elements are spread over voices by given numbers or automatically. Positions are quarter notes
// from the start of the part, as doubles (taken on the beat grid) or BeatPositions resolved against a meter
// map; all arithmetic on them is exact.

#include "QuenmoorSynth/platform/Error.hpp"
#include "QuenmoorSynth/score/BeatPosition.hpp"
#include "QuenmoorSynth/score/ScoreElement.hpp"

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace QuenmoorSynth {

/// What to do when an element starts before the previous one in its voice has ended.
enum class ScoreTimelineOverlap : uint8_t { trap, truncatePrevious };

class ScoreTimelineError : public Error {
public:
    enum class Kind : uint8_t { overlap, negativeBeat, invalidVoice };

    static ScoreTimelineError overlap(double atBeat, double previousEndsAtBeat,
                                      std::string elementDescription);
    static ScoreTimelineError negativeBeat(double beat);
    static ScoreTimelineError invalidVoice(int64_t voice);

    Kind kind() const noexcept { return kind_; }
    double atBeat() const noexcept { return atBeat_; }
    double previousEndsAtBeat() const noexcept { return previousEndsAtBeat_; }
    /// The case name of the element being placed ("note", "tuplet", ...).
    const std::string& elementDescription() const noexcept { return elementDescription_; }
    /// The offending beat of negativeBeat.
    double beat() const noexcept { return atBeat_; }
    int64_t voice() const noexcept { return voice_; }

private:
    ScoreTimelineError(Kind kind, std::string message)
        : Error(std::move(message))
        , kind_(kind) {}

    Kind kind_;
    double atBeat_ = 0.0;
    double previousEndsAtBeat_ = 0.0;
    std::string elementDescription_;
    int64_t voice_ = 0;
};

/// The case name of an element kind: "note", "rest", ... "fillMeasure".
std::string_view caseName(ScoreElement::Kind kind) noexcept;

namespace ScoreTimeline {

using BeatEntry = std::pair<double, ScoreElement>;
using PositionEntry = std::pair<BeatPosition, ScoreElement>;
using VoicedBeatEntry = std::tuple<double, int64_t, ScoreElement>;
using VoicedPositionEntry = std::tuple<BeatPosition, int64_t, ScoreElement>;

/// One voice with rests in the gaps. Throws ScoreTimelineError.
ScoreElements fill(const std::vector<BeatEntry>& entries,
                   ScoreTimelineOverlap overlap = ScoreTimelineOverlap::trap);
ScoreElements fill(const std::vector<PositionEntry>& entries, const MeterMap& meter,
                   ScoreTimelineOverlap overlap = ScoreTimelineOverlap::trap);
/// One voice element per voice number used, ascending; an overlap inside a voice throws.
ScoreElements fillVoices(const std::vector<VoicedBeatEntry>& entries);
ScoreElements fillVoices(const std::vector<VoicedPositionEntry>& entries, const MeterMap& meter);
/// Each entry in the first voice that has ended by its position, else a new one; voices numbered 1, 2, ...
ScoreElements fillAutoVoiced(const std::vector<BeatEntry>& entries);
ScoreElements fillAutoVoiced(const std::vector<PositionEntry>& entries, const MeterMap& meter);

} // namespace ScoreTimeline

} // namespace QuenmoorSynth
