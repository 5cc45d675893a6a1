#pragma once

// Spelled intervals: a diatonic number (unison 1, second 2, ..., octave 8 and beyond) with a quality. They
// measure the distance between note names and pitches and transpose them with correct spelling, so that C up
// a major third is E and not F♭. Transpose is the written-to-sounding transposition of an instrument part.
//
// Numbers of degree class 1, 4 and 5 (unisons, fourths, fifths and their compounds) take perfect,
// diminished and augmented; the others take major, minor, diminished and augmented.

#include "QuenmoorSynth/platform/Error.hpp"
#include "QuenmoorSynth/score/Pitch.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace QuenmoorSynth {

class IntervalQuality {
public:
    enum class Kind : uint8_t { diminished, minor, perfect, major, augmented };

    /// Diminished `times` times; an Interval refuses a count below 1.
    static constexpr IntervalQuality diminished(int64_t times) noexcept { return {Kind::diminished, times}; }
    static constexpr IntervalQuality minor() noexcept { return {Kind::minor, 0}; }
    static constexpr IntervalQuality perfect() noexcept { return {Kind::perfect, 0}; }
    static constexpr IntervalQuality major() noexcept { return {Kind::major, 0}; }
    /// Augmented `times` times; an Interval refuses a count below 1.
    static constexpr IntervalQuality augmented(int64_t times) noexcept { return {Kind::augmented, times}; }

    constexpr Kind kind() const noexcept { return kind_; }
    /// The count of `diminished` and `augmented`; 0 for the others.
    constexpr int64_t count() const noexcept { return count_; }
    bool isPerfectClassReference() const noexcept { return kind_ == Kind::perfect; }
    /// "m", "P", "M", "d" or "A" repeated by the count (at least once).
    std::string abbreviation() const;
    /// The case as code writes it: "diminished(2)", "minor", "augmented(1)".
    std::string description() const;

    friend constexpr bool operator==(const IntervalQuality&, const IntervalQuality&) noexcept = default;

private:
    constexpr IntervalQuality(Kind kind, int64_t count) noexcept
        : kind_(kind)
        , count_(count) {}

    Kind kind_;
    int64_t count_;
};

enum class IntervalDirection : uint8_t { up, down };

inline constexpr std::array<IntervalDirection, 2> allIntervalDirections{IntervalDirection::up,
                                                                        IntervalDirection::down};
/// +1 up, -1 down.
constexpr int64_t sign(IntervalDirection direction) noexcept {
    return direction == IntervalDirection::up ? 1 : -1;
}
constexpr IntervalDirection reversed(IntervalDirection direction) noexcept {
    return direction == IntervalDirection::up ? IntervalDirection::down : IntervalDirection::up;
}

/// The refusal of an interval or of a spelled operation. Carries the offending values; `what()` is the case
/// as code writes it, "qualityNumberMismatch(number: 3, quality: perfect)".
class IntervalError : public Error {
public:
    enum class Kind : uint8_t {
        /// An interval number below 1.
        invalidNumber,
        /// Perfect on a second, third, sixth or seventh; major or minor on a unison, fourth or fifth.
        qualityNumberMismatch,
        /// Diminished or augmented with a count below 1.
        invalidDegree,
        /// A transposed name would need an accidental beyond a double sharp or double flat.
        unrepresentableSpelling,
        /// A spelled operation met a quarter-tone accidental.
        quarterToneUnsupported,
    };

    static IntervalError invalidNumber(int64_t number);
    static IntervalError qualityNumberMismatch(int64_t number, IntervalQuality quality);
    static IntervalError invalidDegree(int64_t count);
    static IntervalError unrepresentableSpelling(double requiredAccidentalSemitones);
    static IntervalError quarterToneUnsupported();

    Kind kind() const noexcept { return kind_; }
    /// invalidNumber, qualityNumberMismatch: the number; invalidDegree: the count.
    int64_t number() const noexcept { return number_; }
    /// qualityNumberMismatch: the quality.
    IntervalQuality quality() const noexcept { return quality_; }
    /// unrepresentableSpelling: the accidental the spelling would need, in semitones.
    double requiredAccidentalSemitones() const noexcept { return required_; }

    friend bool operator==(const IntervalError& a, const IntervalError& b) noexcept {
        return a.kind_ == b.kind_ && a.number_ == b.number_ && a.quality_ == b.quality_ &&
               a.required_ == b.required_;
    }

private:
    IntervalError(Kind kind, std::string message, int64_t number, IntervalQuality quality, double required);

    Kind kind_;
    int64_t number_;
    IntervalQuality quality_;
    double required_;
};

class Interval {
public:
    /// Throws IntervalError: invalidNumber for a number below 1, qualityNumberMismatch for a perfect,
    /// major or minor quality of the other class, invalidDegree for a diminished or augmented count below 1.
    /// A diminished unison or an augmented third is accepted.
    Interval(int64_t number, IntervalQuality quality);

    static const Interval unison, augmentedUnison, minorSecond, majorSecond, augmentedSecond, minorThird,
        majorThird, perfectFourth, augmentedFourth, diminishedFifth, perfectFifth, augmentedFifth, minorSixth,
        majorSixth, augmentedSixth, diminishedSeventh, minorSeventh, majorSeventh, octave;

    int64_t number() const noexcept { return number_; }
    IntervalQuality quality() const noexcept { return quality_; }
    int64_t diatonicSteps() const noexcept { return number_ - 1; }
    /// The size in semitones: a major third 4, a diminished seventh 9, a major tenth 16.
    int64_t semitones() const;

    /// The ascending simple interval from `a` up to `b` (numbers 1 to 7): C to E a major third, E to C a
    /// minor sixth, B♯ to C a diminished second. Throws IntervalError (quarterToneUnsupported for a
    /// quarter-tone name).
    static Interval between(const NoteName& a, const NoteName& b);

    struct Directed;
    /// The spelled interval and its direction from one named pitch to another; the sounding difference
    /// decides the direction and the letters decide only between equal-sounding pitches (C4 to B♯3 is a
    /// diminished second down). Throws ScaleError::nonNamedPitch for a MIDI or frequency pitch and
    /// IntervalError otherwise.
    static Directed directed(const Pitch& from, const Pitch& to);

    friend bool operator==(const Interval&, const Interval&) noexcept = default;

private:
    struct Unchecked {};
    constexpr Interval(Unchecked, int64_t number, IntervalQuality quality) noexcept
        : number_(number)
        , quality_(quality) {}

    int64_t number_;
    IntervalQuality quality_;
};

struct Interval::Directed {
    Interval interval;
    IntervalDirection direction;
    friend bool operator==(const Directed&, const Directed&) noexcept = default;
};

/// An instrument part's written-to-sounding transposition: semitones, letter steps and extra octaves.
/// Stored unchecked.
struct Transpose {
    int64_t chromatic = 0;
    int64_t diatonic = 0;
    int64_t octaveChange = 0;

    static const Transpose bFlat, a, eFlat, fHorn;

    friend bool operator==(const Transpose&, const Transpose&) noexcept = default;
};

inline constexpr Transpose Transpose::bFlat{-2, -1, 0};
inline constexpr Transpose Transpose::a{-3, -2, 0};
inline constexpr Transpose Transpose::eFlat{-9, -5, 0};
inline constexpr Transpose Transpose::fHorn{-7, -4, 0};

} // namespace QuenmoorSynth

template <>
struct std::hash<QuenmoorSynth::IntervalQuality> {
    size_t operator()(const QuenmoorSynth::IntervalQuality& value) const noexcept;
};

/// The number, then the quality.
template <>
struct std::hash<QuenmoorSynth::Interval> {
    size_t operator()(const QuenmoorSynth::Interval& value) const noexcept;
};

template <>
struct std::hash<QuenmoorSynth::Transpose> {
    size_t operator()(const QuenmoorSynth::Transpose& value) const noexcept;
};

/// The case, then the payload.
template <>
struct std::hash<QuenmoorSynth::IntervalError> {
    size_t operator()(const QuenmoorSynth::IntervalError& value) const noexcept;
};
