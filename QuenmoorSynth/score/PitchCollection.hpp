#pragma once

// An ordered list of pitches with an optional reference scale: a melody, a chord's notes or a twelve-tone
// row. Whole-collection transformations (chromatic and diatonic transposition, inversion, octave reduction,
// mapping between scales) and the twelve-tone row forms, which keep the row's own spellings. Every operation
// returns a new collection; the first error met ends it and nothing partial is returned.

#include "QuenmoorSynth/platform/Error.hpp"
#include "QuenmoorSynth/score/Interval.hpp"
#include "QuenmoorSynth/score/Pitch.hpp"
#include "QuenmoorSynth/score/Scale.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace QuenmoorSynth {

/// The refusal of a tone-row operation. `what()` is the case as code writes it.
class ToneRowError : public Error {
public:
    enum class Kind : uint8_t {
        /// The collection does not hold 12 pitches of 12 different pitch classes.
        notTwelveToneRow,
        /// A pitch of the row is not named.
        nonNamedPitch,
    };

    static ToneRowError notTwelveToneRow(int64_t pitchCount, int64_t distinctClasses);
    static ToneRowError nonNamedPitch(Pitch pitch);

    Kind kind() const noexcept { return kind_; }
    /// notTwelveToneRow: the number of pitches and of different pitch classes among the named ones.
    int64_t pitchCount() const noexcept { return pitchCount_; }
    int64_t distinctClasses() const noexcept { return distinctClasses_; }
    /// nonNamedPitch: the offending pitch.
    Pitch pitch() const noexcept { return pitch_; }

    friend bool operator==(const ToneRowError& a, const ToneRowError& b) noexcept {
        return a.kind_ == b.kind_ && a.pitchCount_ == b.pitchCount_ &&
               a.distinctClasses_ == b.distinctClasses_ && a.pitch_ == b.pitch_;
    }

private:
    ToneRowError(Kind kind, std::string message, int64_t pitchCount, int64_t distinctClasses, Pitch pitch);

    Kind kind_;
    int64_t pitchCount_;
    int64_t distinctClasses_;
    Pitch pitch_;
};

struct PitchCollection {
    /// The octave in which tone-row results are written.
    static constexpr int64_t pitchClassOctave = 4;

    std::vector<Pitch> pitches;
    std::optional<Scale> referenceScale;

    explicit PitchCollection(std::vector<Pitch> pitches = {},
                             std::optional<Scale> referenceScale = std::nullopt)
        : pitches(std::move(pitches))
        , referenceScale(std::move(referenceScale)) {}

    int64_t count() const noexcept { return static_cast<int64_t>(pitches.size()); }
    /// The pitches in reverse order, the same reference scale.
    PitchCollection retrograde() const;

    /// Every pitch through Pitch::transposed; throws its IntervalError.
    PitchCollection transposedChromatic(const Interval& interval, IntervalDirection direction) const;
    /// Every pitch reflected about `axis`: spelled (a major third above becomes a major third below) when
    /// both are named without quarter tones; otherwise on MIDI values, a frequency staying a frequency and
    /// other pitches becoming MIDI numbers; pitches (or an axis) without a MIDI value pass unchanged.
    PitchCollection inverted(const Pitch& axis) const;
    /// Named pitches into octave 4; MIDI numbers into 60 ... 71 (a rest stays); frequencies with a MIDI value
    /// become MIDI numbers in 60 ... 71.
    PitchCollection octaveReduced() const;
    /// Every named pitch moved from its degree in `from` to the same degree of `to` (alterations kept, degree
    /// index carried over, so a smaller target wraps into its next octave); rests pass. The result refers to
    /// `to`. Throws ScaleError::nonNamedPitch for a MIDI or frequency pitch, IntervalError for a spelling
    /// that does not exist.
    PitchCollection mapped(const Scale& from, const Scale& to) const;

    /// True when the collection is a twelve-tone row: 12 named pitches of 12 different pitch classes.
    bool isToneRow() const;
    /// The row written back in octave 4 with its own spellings. Each tone-row operation throws
    /// ToneRowError for a collection that is not a row.
    PitchCollection toneRowPrime() const;
    PitchCollection toneRowInversion() const;
    PitchCollection toneRowRetrograde() const;
    PitchCollection toneRowRetrogradeInversion() const;
    /// The prime moved by `semitones` (any integer, negative included).
    PitchCollection toneRowTransposed(int64_t semitones) const;
    PitchCollection toneRowTransposedInversion(int64_t semitones) const;
    /// 12 rows of 12 names: row 0 is the prime, column 0 read downwards the inversion.
    std::vector<std::vector<NoteName>> toneRowMatrix() const;

    friend bool operator==(const PitchCollection&, const PitchCollection&) = default;
};

} // namespace QuenmoorSynth

/// The case, then the payload.
template <>
struct std::hash<QuenmoorSynth::ToneRowError> {
    size_t operator()(const QuenmoorSynth::ToneRowError& value) const noexcept;
};
